// The candidate filter's paths for x86-64 CPUs with AVX2 or AVX-512BW.
// Only the functions marked TAGRUN_AVX2 or TAGRUN_AVX512 use those
// instructions, so the binary keeps to the x86-64 baseline and runs them
// only where the table's choice (candidate_filter.cc) finds the CPU has them.
#include "filter/filter_path.h"

#if TAGRUN_X86_FILTERS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tagged_value.h"

namespace tagrun::filter {
namespace {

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

}  // namespace

std::size_t avx2_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                        std::int32_t first, std::uint32_t count, FilterOutput& out) {
  const Patterns p(first, count);
  return with_shape(p.shape, [&](auto shape) {
    return avx2_steps<decltype(shape)::value>(data, from, end, p, out);
  });
}

std::size_t avx512_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                          std::int32_t first, std::uint32_t count, FilterOutput& out) {
  const Patterns p(first, count);
  return with_shape(p.shape, [&](auto shape) {
    return avx512_steps<decltype(shape)::value>(data, from, end, p, out);
  });
}

}  // namespace tagrun::filter

#endif  // TAGRUN_X86_FILTERS
