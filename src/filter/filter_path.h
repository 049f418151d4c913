// What the paths of the candidate filter share, for src/filter/ alone: the
// output a call fills, the byte patterns of the values looked for, the
// run's shape that picks a path's code once per call, and each path's entry
// for the table in candidate_filter.cc. Every entry has the type of
// FilterPath::filter and finds what plain_filter, the reference, finds.
//
// The vector paths test 16 to 128 tag positions at once. The values looked
// for, first to first + count - 1 (count at most 256), share at most two top
// bytes, so the tag byte and the byte four places after it reject almost
// every position of any file; the few that pass get the whole test on the
// same vectors, so a file dense in tag bytes or in run values costs about
// the same as one where they are rare. Value bytes are read one by one,
// least significant first, so the machine's byte order changes nothing.
#ifndef TAGRUN_FILTER_PATH_H_
#define TAGRUN_FILTER_PATH_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The x86-64 paths use GCC's and clang's target attributes and
// intrinsics; the table lists them under the same test that compiles them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAGRUN_X86_FILTERS 1
#else
#define TAGRUN_X86_FILTERS 0
#endif

// A second build of the portable path for s390x z13 and later, where the
// baseline itself lacks the vector facility; GCC's target pragma makes it.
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

namespace filter {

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

// The paths' entries, one file each (plain_path.cc, portable_path.cc,
// x86_paths.cc); each returns where the next call resumes.
std::size_t plain_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                         std::int32_t first, std::uint32_t count, FilterOutput& out);

namespace baseline {
std::size_t portable_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                            std::int32_t first, std::uint32_t count, FilterOutput& out);
}  // namespace baseline

#if TAGRUN_S390X_VECTOR_CLONE
namespace z13 {
std::size_t portable_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                            std::int32_t first, std::uint32_t count, FilterOutput& out);
}  // namespace z13
#endif

#if TAGRUN_X86_FILTERS
std::size_t avx2_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                        std::int32_t first, std::uint32_t count, FilterOutput& out);
std::size_t avx512_filter(const std::uint8_t* data, std::size_t from, std::size_t end,
                          std::int32_t first, std::uint32_t count, FilterOutput& out);
#endif

}  // namespace filter
}  // namespace tagrun

#endif  // TAGRUN_FILTER_PATH_H_
