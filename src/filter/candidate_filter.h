// The candidate filter: find_candidates, the one test of the file's bytes
// for the values a scan looks for. Its paths find the same candidates:
// plain_path.cc, the reference; portable_path.cc, for every machine;
// x86_paths.cc, for x86-64 CPUs with AVX2 or AVX-512BW. They are one table
// in the order of preference, and the first the CPU supports is chosen
// once, at the first call, so the binary assumes nothing beyond its
// architecture's baseline. What the paths share is in filter_path.h, which
// nothing outside src/filter/ includes.
#ifndef TAGRUN_CANDIDATE_FILTER_H_
#define TAGRUN_CANDIDATE_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tagrun {

// What the filter paths need of a CPU (and of its operating system, which
// must save the registers): all a path's predicate looks at, so that a test
// can hand it a CPU other than this one.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  // s390x's vector facility, z13 and later.
  bool vector_facility = false;
};

// This CPU's features, read at the first call.
CpuFeatures this_cpu();

// Where one call writes its candidates; known to the paths only.
struct FilterOutput;

// One entry of the table of paths.
struct FilterPath {
  // As TAGRUN_FILTER_PATH (CMake) spells it.
  std::string_view name;
  // Whether a CPU with these features can run the path.
  bool (*supported)(const CpuFeatures& cpu);
  // The path itself; called through find_candidates only.
  std::size_t (*filter)(const std::uint8_t* data, std::size_t from, std::size_t end,
                        std::int32_t first, std::uint32_t count, FilterOutput& out);
};

// Every path of this build, in the order of preference set by measurement
// (the benchmark's filter section), not by vector width. The plain loop,
// the reference, comes last: every CPU supports the portable path before it,
// so no CPU runs the plain loop unless a build forces it.
std::span<const FilterPath> filter_paths();

// The path a CPU with |cpu| runs: the entry named |forced| if there is one
// and the CPU supports it, else the first entry that it supports.
const FilterPath& choose_filter_path(const CpuFeatures& cpu, std::string_view forced = {});

// The path this CPU runs, chosen at the first call. A build may name one
// with TAGRUN_FORCED_FILTER_PATH ("portable", ...) for measurement; one the
// CPU cannot run is ignored.
const FilterPath& chosen_filter_path();

// Tests the tag positions |from| to |end| - 1 of |bytes|, which must hold
// at least |end| + 4 bytes (the value bytes of the last position), for a
// candidate: a tag whose value v has run_distance(|first|, v) < |count|
// (1 <= |count| <= 256). Writes the candidates' positions into |out| in
// ascending order until |out| is full, and returns the number written;
// sets *|next| to the position to resume from (|end| when every position
// was tested). Runs on |path|, which this CPU must support; by default on
// the chosen one, as every scan of the file does.
std::size_t find_candidates(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                            std::int32_t first, std::uint32_t count, std::span<std::uint32_t> out,
                            std::size_t* next, const FilterPath& path = chosen_filter_path());

}  // namespace tagrun

#endif  // TAGRUN_CANDIDATE_FILTER_H_
