// The table of the filter's paths and the choice among them. This is the
// one file that knows every path and the one file TAGRUN_FORCED_FILTER_PATH
// reaches, so a build that forces a path recompiles only this file.
#include "filter/candidate_filter.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "env/env.h"
#include "filter/filter_path.h"

namespace tagrun {
namespace {

bool always(const CpuFeatures& /*cpu*/) { return true; }

// The paths in the order of preference, from the benchmark's filter section
// on 512 KiB blocks (see docs/performance.md): AVX-512BW came out ahead
// of AVX2 on every kind of block. Each names what it needs of the CPU.
constexpr FilterPath kPaths[] = {
#if TAGRUN_X86_FILTERS
    // Its last positions go through the AVX2 steps.
    {"avx512bw", [](const CpuFeatures& cpu) { return cpu.avx512f && cpu.avx512bw && cpu.avx2; },
     filter::avx512_filter},
    {"avx2", [](const CpuFeatures& cpu) { return cpu.avx2; }, filter::avx2_filter},
#endif
#if TAGRUN_S390X_VECTOR_CLONE
    {"portable_z13", [](const CpuFeatures& cpu) { return cpu.vector_facility; },
     filter::z13::portable_filter},
#endif
    {"portable", always, filter::baseline::portable_filter},
    {"plain", always, filter::plain_filter},
};

static_assert(kPaths[std::size(kPaths) - 1].name == "plain");

constexpr const FilterPath* path_named(std::string_view name) {
  const auto* const path = std::ranges::find(kPaths, name, &FilterPath::name);
  return path == std::end(kPaths) ? nullptr : path;
}

#ifdef TAGRUN_FORCED_FILTER_PATH
constexpr std::string_view kForcedPath = TAGRUN_FORCED_FILTER_PATH;
static_assert(path_named(kForcedPath) != nullptr,
              "TAGRUN_FILTER_PATH names no filter path of this build (kPaths)");
#else
constexpr std::string_view kForcedPath;
#endif

}  // namespace

CpuFeatures this_cpu() {
  static const CpuFeatures cpu = [] {
    CpuFeatures features;
#if TAGRUN_X86_FILTERS
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2");
    features.avx512f = __builtin_cpu_supports("avx512f");
    features.avx512bw = __builtin_cpu_supports("avx512bw");
#endif
#if defined(__s390x__)
    features.vector_facility = env::has_vector_facility();
#endif
    return features;
  }();
  return cpu;
}

std::span<const FilterPath> filter_paths() { return kPaths; }

const FilterPath& choose_filter_path(const CpuFeatures& cpu, std::string_view forced) {
  if (const FilterPath* const path = path_named(forced); path != nullptr && path->supported(cpu)) {
    return *path;
  }
  const auto* const path =
      std::ranges::find_if(kPaths, [&](const FilterPath& entry) { return entry.supported(cpu); });
  // Never the end: every CPU runs the portable path, and the plain loop last.
  return path == std::end(kPaths) ? kPaths[std::size(kPaths) - 1] : *path;
}

const FilterPath& chosen_filter_path() {
  static const FilterPath& chosen = choose_filter_path(this_cpu(), kForcedPath);
  return chosen;
}

std::size_t find_candidates(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                            std::int32_t first, std::uint32_t count, std::span<std::uint32_t> out,
                            std::size_t* next, const FilterPath& path) {
  assert(end + 4 <= bytes.size());
  assert(1 <= count && count <= 256);
  // this_cpu() reads the CPU's features once, at its first call.
  // cppcheck-suppress assertWithSideEffect
  assert(path.supported(this_cpu()));
  FilterOutput output{out.data(), out.size()};
  *next = path.filter(bytes.data(), from, end, first, count, output);
  return output.used;
}

}  // namespace tagrun
