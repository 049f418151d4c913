#include "filter/candidate_filter.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "env/env.h"
#include "tagged_value.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAGRUN_X86_FILTERS 1
#include <immintrin.h>
#else
#define TAGRUN_X86_FILTERS 0
#endif

#if defined(__s390x__) && defined(__GNUC__) && !defined(__clang__) && !defined(__VX__)
#define TAGRUN_S390X_VECTOR_CLONE 1
#else
#define TAGRUN_S390X_VECTOR_CLONE 0
#endif

namespace tagrun {

// Where a scan of one call stands: the output and how far it is filled.
struct FilterOutput {
  std::uint32_t* positions;
  std::size_t size;
  std::size_t used = 0;
};

namespace {

std::size_t plain_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                         std::int32_t first, std::uint32_t count, FilterOutput& out) {
  std::size_t i = from;
  while (i < end && out.used < out.size) {
    const void* const tag = std::memchr(data + i, VALUE_TAG, end - i);
    if (tag == nullptr) {
      return end;
    }
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(tag) - data);
    if (run_distance(first, load_value(data + i + 1)) < count) {
      out.positions[out.used++] = static_cast<std::uint32_t>(i);
    }
    ++i;
  }
  return i;
}

// How the values looked for differ in value bytes 2 to 4, which sets the
// work a vector path does on the positions that pass its cheap test. Every
// vector path's steps are a template on it, chosen once per call
// (with_shape). Value bytes are numbered by their position after the tag,
// 1 to 4, least significant first, here as in the vectors b1 to b4 of the
// paths.
enum class RunShape : std::uint8_t {
  // Bytes 2 to 4 are the same for every value: the run's byte 1 does not
  // wrap (80 runs of 177 values in 256).
  kOnePattern,
  // Two patterns of bytes 2 and 3, one byte 4: most runs.
  kTwoPatterns,
  // Two bytes 4 as well, the second the first plus one: the runs that cross
  // a multiple of 2^24, 176 in 2^24.
  kTwoTopBytes,
};

constexpr bool one_top_byte(RunShape shape) { return shape != RunShape::kTwoTopBytes; }

// The values of the run with one set of bytes 2 to 4: those whose byte 1,
// less offset, is at most width.
struct Pattern {
  std::uint8_t offset;
  std::uint8_t width;
  std::uint8_t b2;
  std::uint8_t b3;
  std::uint8_t b4;
};

// The byte patterns of the values looked for. A tag holds a value of the
// range iff its bytes 2 to 4 equal those of the lowest value (pattern low)
// or of the highest (pattern high), and its byte 1 is in that pattern's
// range; with one pattern, low and high are the same.
struct Patterns {
  Patterns(std::int32_t first, std::uint32_t count)
      : first(first), count(count), shape(shape_of(first, count)) {
    const auto low_value = static_cast<std::uint32_t>(first);
    const std::uint32_t high_value = low_value + count - 1;
    const bool one = shape == RunShape::kOnePattern;
    const std::uint8_t low_offset = value_byte(low_value, 1);
    const std::uint8_t high_offset = one ? low_offset : std::uint8_t{0};
    low = {low_offset,
           static_cast<std::uint8_t>((one ? value_byte(high_value, 1) : 0xFF) - low_offset),
           value_byte(low_value, 2), value_byte(low_value, 3), value_byte(low_value, 4)};
    high = {high_offset, static_cast<std::uint8_t>(value_byte(high_value, 1) - high_offset),
            value_byte(high_value, 2), value_byte(high_value, 3), value_byte(high_value, 4)};
  }

  static RunShape shape_of(std::int32_t first, std::uint32_t count) {
    const auto low_value = static_cast<std::uint32_t>(first);
    const std::uint32_t high_value = low_value + count - 1;
    if (low_value >> 8 == high_value >> 8) {
      return RunShape::kOnePattern;
    }
    return low_value >> 24 == high_value >> 24 ? RunShape::kTwoPatterns : RunShape::kTwoTopBytes;
  }

  // Byte |position| (1 to 4) after the tag of a tagged value holding value.
  static std::uint8_t value_byte(std::uint32_t value, int position) {
    return static_cast<std::uint8_t>(value >> (8 * (position - 1)));
  }

  // For the plain loop, which ends every vector path.
  std::int32_t first;
  std::uint32_t count;
  RunShape shape;
  Pattern low{};
  Pattern high{};
};

// Calls body with the run's shape as a compile-time constant (an
// std::integral_constant): the one place where the shape chooses a path's
// code, once per call.
template <class Body>
std::size_t with_shape(RunShape shape, const Body& body) {
  switch (shape) {
    case RunShape::kOnePattern:
      return body(std::integral_constant<RunShape, RunShape::kOnePattern>{});
    case RunShape::kTwoPatterns:
      return body(std::integral_constant<RunShape, RunShape::kTwoPatterns>{});
    case RunShape::kTwoTopBytes:
      break;
  }
  return body(std::integral_constant<RunShape, RunShape::kTwoTopBytes>{});
}

// Writes position + each set bit of mask; returns false, with *next set to
// the first position not written, when out fills first.
inline bool emit(std::uint64_t mask, std::size_t position, FilterOutput& out, std::size_t* next) {
  while (mask != 0) {
    if (out.used == out.size) {
      *next = position + static_cast<std::size_t>(__builtin_ctzll(mask));
      return false;
    }
    out.positions[out.used++] =
        static_cast<std::uint32_t>(position + static_cast<std::size_t>(__builtin_ctzll(mask)));
    mask &= mask - 1;
  }
  return true;
}

// The portable path, for the machine's baseline: see portable_filter.inc.
namespace baseline {
#include "portable_filter.inc"
}  // namespace baseline

#if TAGRUN_S390X_VECTOR_CLONE
// Debian's s390x baseline (z196) has no vector facility, so the path above
// is scalar code there; z13 and later machines run this build of it, which
// the compiler lowers to the vector facility. Its code is compiled for z13
// as a whole: on s390x a function built for one target cannot be inlined
// into one built for another.
#pragma GCC push_options
#pragma GCC target("arch=z13")
namespace z13 {
#include "portable_filter.inc"
}  // namespace z13
#pragma GCC pop_options
#endif

#if TAGRUN_X86_FILTERS

char as_char(std::uint8_t byte) { return static_cast<char>(byte); }

#define TAGRUN_AVX2 __attribute__((target("avx2")))
#define TAGRUN_AVX512 __attribute__((target("avx512f,avx512bw")))

// Lambdas do not take on the target of the function around them, so the
// vector steps are functions of their own.

TAGRUN_AVX2 inline __m256i splat256(std::uint8_t byte) { return _mm256_set1_epi8(as_char(byte)); }

TAGRUN_AVX2 inline __m256i load256(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Of the tags in top_eq (those whose byte 4 matches pattern's), those whose
// bytes 1 to 3 match it.
TAGRUN_AVX2 inline __m256i pattern256(__m256i top_eq, __m256i b1, __m256i b2, __m256i b3,
                                      const Pattern& pattern) {
  const __m256i d = _mm256_sub_epi8(b1, splat256(pattern.offset));
  const __m256i in_range = _mm256_cmpeq_epi8(_mm256_min_epu8(d, splat256(pattern.width)), d);
  return _mm256_and_si256(_mm256_and_si256(top_eq, in_range),
                          _mm256_and_si256(_mm256_cmpeq_epi8(b3, splat256(pattern.b3)),
                                           _mm256_cmpeq_epi8(b2, splat256(pattern.b2))));
}

// Tests positions from i on, 32 at a time, then the last few with the plain
// loop. p is a copy of its own: the writes to out could change the bytes of
// a Patterns it refers to, and every broadcast of them would be made again
// after each write.
template <RunShape kShape>
TAGRUN_AVX2 std::size_t avx2_steps(const std::uint8_t* data, std::size_t i, std::size_t end,
                                   Patterns p, FilterOutput& out) {
  const __m256i tag = splat256(VALUE_TAG);
  const __m256i top_low = splat256(p.low.b4);
  const __m256i top_high = splat256(p.high.b4);
  std::size_t next = 0;
  for (; i + 32 <= end; i += 32) {
    const std::uint8_t* const at = data + i;
    const __m256i b4 = load256(at + 4);
    const __m256i tags_eq = _mm256_cmpeq_epi8(load256(at), tag);
    // With one top byte, the tags of both patterns are these.
    const __m256i top_low_eq = _mm256_and_si256(tags_eq, _mm256_cmpeq_epi8(b4, top_low));
    __m256i top_high_eq = top_low_eq;
    if constexpr (!one_top_byte(kShape)) {
      top_high_eq = _mm256_and_si256(tags_eq, _mm256_cmpeq_epi8(b4, top_high));
    }
    const __m256i coarse = _mm256_or_si256(top_low_eq, top_high_eq);
    if (_mm256_testz_si256(coarse, coarse)) {
      continue;
    }
    const __m256i b1 = load256(at + 1);
    const __m256i b2 = load256(at + 2);
    const __m256i b3 = load256(at + 3);
    __m256i exact = pattern256(top_low_eq, b1, b2, b3, p.low);
    if constexpr (kShape != RunShape::kOnePattern) {
      exact = _mm256_or_si256(exact, pattern256(top_high_eq, b1, b2, b3, p.high));
    }
    if (!emit(static_cast<std::uint32_t>(_mm256_movemask_epi8(exact)), i, out, &next)) {
      return next;
    }
  }
  // Fewer than 32 positions are left.
  return plain_filter(data, i, end, p.first, p.count, out);
}

std::size_t avx2_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                        std::int32_t first, std::uint32_t count, FilterOutput& out) {
  const Patterns p(first, count);
  return with_shape(p.shape, [&](auto shape) {
    return avx2_steps<decltype(shape)::value>(data, from, end, p, out);
  });
}

TAGRUN_AVX512 inline __m512i splat512(std::uint8_t byte) { return _mm512_set1_epi8(as_char(byte)); }

TAGRUN_AVX512 inline __mmask64 pattern512(__mmask64 top_eq, __m512i b1, __m512i b2, __m512i b3,
                                          const Pattern& pattern) {
  __mmask64 m = _mm512_mask_cmpeq_epi8_mask(top_eq, b3, splat512(pattern.b3));
  m = _mm512_mask_cmpeq_epi8_mask(m, b2, splat512(pattern.b2));
  const __m512i d = _mm512_sub_epi8(b1, splat512(pattern.offset));
  return _mm512_mask_cmple_epu8_mask(m, d, splat512(pattern.width));
}

// The tags in |tags| whose byte 4 (in |top|) is a top byte of the run's
// values: with two top bytes, the second is the first plus one, so one
// unsigned compare of the difference tests both.
template <RunShape kShape>
TAGRUN_AVX512 inline __mmask64 top_byte_matches(__mmask64 tags, __m512i top, __m512i top_low) {
  if constexpr (one_top_byte(kShape)) {
    return _mm512_mask_cmpeq_epi8_mask(tags, top, top_low);
  } else {
    return _mm512_mask_cmple_epu8_mask(tags, _mm512_sub_epi8(top, top_low), splat512(1));
  }
}

// The dwords (qwords) of high:low shifted down by kCount: the masked form
// with every lane kept, since GCC 12 warns of an uninitialized variable
// inside the plain form's own header code.
template <int kCount>
TAGRUN_AVX512 inline __m512i alignr32(__m512i high, __m512i low) {
  return _mm512_maskz_alignr_epi32(__mmask16{0xFFFF}, high, low, kCount);
}

template <int kCount>
TAGRUN_AVX512 inline __m512i alignr64(__m512i high, __m512i low) {
  return _mm512_maskz_alignr_epi64(__mmask8{0xFF}, high, low, kCount);
}

// Value bytes 1 to 3 of the 64 positions whose byte 4 begins |top|, |before|
// holding the 64 bytes before those: the two vectors' bytes shifted down by
// 3, 2 and 1, so no byte is loaded again at another offset. alignr_epi8
// shifts within 16-byte lanes, so each lane is paired with the lane below it,
// which alignr_epi64 brings into place across the vector.
struct ValueBytes512 {
  TAGRUN_AVX512 ValueBytes512(__m512i before, __m512i top)
      : below(alignr64<6>(top, before)),
        b1(_mm512_alignr_epi8(top, below, 13)),
        b2(_mm512_alignr_epi8(top, below, 14)),
        b3(_mm512_alignr_epi8(top, below, 15)) {}
  __m512i below, b1, b2, b3;
};

// The candidates among the 64 positions whose byte 4 begins |top|, |before|
// holding the 64 bytes before those, given those whose tag and top byte
// match (|top_eq|). It has no early exit when none does: where the pair's
// cheap test passes, as it does for nearly every pair in a file dense in
// the run's top byte, about one vector in 14 still fails it on its own, and
// a branch on that costs more in mispredictions than the test it would skip
// (measured on whole scans).
template <RunShape kShape>
TAGRUN_AVX512 inline __mmask64 exact512(__m512i before, __m512i top, __mmask64 top_eq,
                                        __m512i top_low, const Patterns& p) {
  const ValueBytes512 v(before, top);
  if constexpr (kShape == RunShape::kOnePattern) {
    return pattern512(top_eq, v.b1, v.b2, v.b3, p.low);
  } else if constexpr (kShape == RunShape::kTwoPatterns) {
    // With one top byte, bytes 2 and 3 still tell the two patterns apart.
    return pattern512(top_eq, v.b1, v.b2, v.b3, p.low) |
           pattern512(top_eq, v.b1, v.b2, v.b3, p.high);
  } else {
    const __mmask64 top_low_eq = _mm512_mask_cmpeq_epi8_mask(top_eq, top, top_low);
    return pattern512(top_low_eq, v.b1, v.b2, v.b3, p.low) |
           pattern512(top_eq & ~top_low_eq, v.b1, v.b2, v.b3, p.high);
  }
}

// Tests positions from i on, 128 at a time, the cheap test on two vectors
// at once: in most files neither holds a tag with a top byte of the run's.
// The last positions, fewer than 128, go through the AVX2 steps, which
// every CPU with AVX-512 has.
//
// Each byte is loaded once, in the vector of top bytes (byte 4) of the
// positions 4 before it; the tag bytes and value bytes 1 to 3 are made from
// two such vectors by shifting, not loaded again from the four offsets
// between. The scan's blocks are read to aligned addresses after the four
// carried bytes, so in a scan these loads are aligned from the second block
// on, and none crosses a cache line.
//
// p is a copy of its own, as in avx2_steps.
template <RunShape kShape>
TAGRUN_AVX512 std::size_t avx512_steps(const std::uint8_t* data, std::size_t i, std::size_t end,
                                       Patterns p, FilterOutput& out) {
  const __m512i tag = splat512(VALUE_TAG);
  const __m512i top_low = splat512(p.low.b4);
  std::size_t next = 0;
  if (i + 128 <= end) {
    // Only the last four bytes of the vector before the first matter: the
    // first position's tag and value bytes 1 to 3, in every dword.
    std::int32_t first_bytes = 0;
    std::memcpy(&first_bytes, data + i, sizeof first_bytes);
    __m512i a4 = _mm512_set1_epi32(first_bytes);
    for (; i + 128 <= end; i += 128) {
      const std::uint8_t* const at = data + i;
      const __m512i b4 = _mm512_loadu_si512(at + 4);
      const __m512i c4 = _mm512_loadu_si512(at + 68);
      // Bytes at to at + 63: the last dword of a4, then b4 less its last dword.
      const __mmask64 b_tags = _mm512_cmpeq_epi8_mask(alignr32<15>(b4, a4), tag);
      const __mmask64 c_tags = _mm512_cmpeq_epi8_mask(alignr32<15>(c4, b4), tag);
      const __mmask64 b_top = top_byte_matches<kShape>(b_tags, b4, top_low);
      const __mmask64 c_top = top_byte_matches<kShape>(c_tags, c4, top_low);
      const __m512i before = a4;
      a4 = c4;
      if ((b_top | c_top) == 0) {
        continue;
      }
      if (!emit(exact512<kShape>(before, b4, b_top, top_low, p), i, out, &next) ||
          !emit(exact512<kShape>(b4, c4, c_top, top_low, p), i + 64, out, &next)) {
        return next;
      }
    }
  }
  return avx2_steps<kShape>(data, i, end, p, out);
}

std::size_t avx512_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                          std::int32_t first, std::uint32_t count, FilterOutput& out) {
  const Patterns p(first, count);
  return with_shape(p.shape, [&](auto shape) {
    return avx512_steps<decltype(shape)::value>(data, from, end, p, out);
  });
}

#endif  // TAGRUN_X86_FILTERS

bool always(const CpuFeatures& /*cpu*/) { return true; }

// The paths in the order of preference, from the benchmark's filter section
// on 512 KiB blocks (see docs/performance.md): AVX-512BW came out ahead
// of AVX2 on every kind of block. Each names what it needs of the CPU.
constexpr FilterPath kPaths[] = {
#if TAGRUN_X86_FILTERS
    // Its last positions go through the AVX2 steps.
    {"avx512bw", [](const CpuFeatures& cpu) { return cpu.avx512f && cpu.avx512bw && cpu.avx2; },
     avx512_filter},
    {"avx2", [](const CpuFeatures& cpu) { return cpu.avx2; }, avx2_filter},
#endif
#if TAGRUN_S390X_VECTOR_CLONE
    {"portable_z13", [](const CpuFeatures& cpu) { return cpu.vector_facility; },
     z13::portable_filter},
#endif
    {"portable", always, baseline::portable_filter},
    {"plain", always, plain_filter},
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
