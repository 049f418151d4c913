// The candidate filter on every path of the table that this CPU supports
// against a byte-at-a-time rule, on random bytes dense in tag bytes and in
// run values, at every start offset and at lengths around the vector
// widths, and on tags made to mix the byte patterns of a run's lowest and
// highest values; and the choice of path, on this CPU and on others.
#include "filter/candidate_filter.h"

#include <gtest/gtest.h>

#if defined(__s390x__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tagged_value.h"
#include "test_util.h"

namespace tagrun {

// A path by its name in test output: GoogleTest would print its bytes.
void PrintTo(const FilterPath& path, std::ostream* os) { *os << path.name; }

namespace testing {
namespace {

// First values whose runs wrap, cross a top byte, or are made of tag bytes.
constexpr std::int32_t kFirsts[] = {
    0x12FFFFA0, 0x06060606, 0x06060606 - 176, 0x060605F0, 0x0605FFF0,
    0,          -1,         INT_MAX - 48,     INT_MIN,    0x12345678};

// The rule, one position at a time.
std::vector<std::uint32_t> expected_candidates(const Bytes& bytes, std::size_t from,
                                               std::size_t tags, std::int32_t first,
                                               std::uint32_t count) {
  std::vector<std::uint32_t> found;
  for (std::size_t i = from; i < tags; ++i) {
    if (bytes[i] == 0x06 && run_distance(first, load_value(&bytes[i + 1])) < count) {
      found.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return found;
}

// Every candidate of [from, tags) through path, out_size at a time.
std::vector<std::uint32_t> filter_candidates(const FilterPath& path, const Bytes& bytes,
                                             std::size_t from, std::size_t tags, std::int32_t first,
                                             std::uint32_t count, std::size_t out_size) {
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> out(out_size);
  for (std::size_t at = from; at < tags;) {
    const std::size_t before = at;
    const std::size_t n = find_candidates(bytes, at, tags, first, count, out, &at, path);
    found.insert(found.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0 && at == before) {
      ADD_FAILURE() << "no progress at " << at;
      break;
    }
  }
  return found;
}

class FilterPathTest : public ::testing::TestWithParam<FilterPath> {
 protected:
  void SetUp() override {
    if (!GetParam().supported(this_cpu())) {
      GTEST_SKIP() << GetParam().name << " is not supported on this CPU";
    }
  }
};

TEST_P(FilterPathTest, MatchesTheRuleAtEveryOffsetAndLength) {
  std::mt19937_64 random(7);
  const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  31,  32,  33,  36,  63,
                                 64, 65, 68, 95, 96, 97, 127, 128, 129, 191, 300};
  for (const std::int32_t first : kFirsts) {
    const Bytes bytes = random_file(random, first, 512);
    for (const std::uint32_t count : {std::uint32_t{RUN_LENGTH}, std::uint32_t{1}, 2u, 100u}) {
      for (std::size_t from = 0; from < 70; ++from) {
        for (const std::size_t length : lengths) {
          const std::size_t tags = from + length;
          // Exactly the bytes the call may read, so a sanitizer build sees
          // any read past them.
          const Bytes exact(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(tags + 4));
          ASSERT_EQ(filter_candidates(GetParam(), exact, from, tags, first, count, 1024),
                    expected_candidates(exact, from, tags, first, count))
              << "first " << first << " count " << count << " from " << from << " length "
              << length;
        }
      }
    }
  }
}

TEST_P(FilterPathTest, ResumesWhereTheOutputFilled) {
  std::mt19937_64 random(8);
  for (const std::int32_t first : kFirsts) {
    const Bytes bytes = random_file(random, first, 4096);
    const std::size_t tags = bytes.size() - 4;
    const auto expected = expected_candidates(bytes, 3, tags, first, RUN_LENGTH);
    ASSERT_GT(expected.size(), 100u);  // the data is dense enough to fill out often
    for (const std::size_t out_size : {1u, 2u, 3u, 63u, 64u, 65u}) {
      EXPECT_EQ(filter_candidates(GetParam(), bytes, 3, tags, first, RUN_LENGTH, out_size),
                expected)
          << "first " << first << " out " << out_size;
    }
  }
}

TEST_P(FilterPathTest, FindsOnlyRunValuesInAFileOfTagBytes) {
  // 06 06 06 ...: every position is a tag holding 0x06060606.
  const Bytes bytes(200, 0x06);
  for (const std::int32_t first : {0x06060606, 0x06060606 - 176, 0x06060607, 0x06060506}) {
    EXPECT_EQ(filter_candidates(GetParam(), bytes, 0, 196, first, RUN_LENGTH, 1024),
              expected_candidates(bytes, 0, 196, first, RUN_LENGTH))
        << first;
  }
}

// Tags whose value bytes are each one of the run's lowest value's (low),
// its highest value's (high) or next to them: bytes 2 to 4 mixed from the
// two, byte 1 at the edges of both of their ranges. Where the run has two
// patterns, most of these hold neither, as 0x01FFFFA0 (high's byte 4, low's
// bytes 1 to 3) does not for the run 0x00FFFFA0 to 0x01000050.
Bytes mixed_tags(std::uint32_t low, std::uint32_t high) {
  const auto byte = [](std::uint32_t value, int i) {
    return static_cast<std::uint8_t>(value >> (8 * i));
  };
  const auto add = [](std::uint8_t b, int d) { return static_cast<std::uint8_t>(b + d); };
  Bytes bytes;
  for (const std::uint8_t b4 :
       {byte(low, 3), byte(high, 3), add(byte(low, 3), -1), add(byte(high, 3), 1)}) {
    for (const std::uint8_t b3 : {byte(low, 2), byte(high, 2), add(byte(high, 2), 1)}) {
      for (const std::uint8_t b2 : {byte(low, 1), byte(high, 1), add(byte(low, 1), -1)}) {
        for (const std::uint8_t b1 : {std::uint8_t{0}, byte(high, 0), add(byte(high, 0), 1),
                                      add(byte(low, 0), -1), byte(low, 0), std::uint8_t{0xFF}}) {
          bytes.insert(bytes.end(), {VALUE_TAG, b1, b2, b3, b4});
        }
      }
    }
  }
  return bytes;
}

TEST_P(FilterPathTest, MatchesTheRuleOnTagsThatMixTheTwoPatterns) {
  struct Run {
    std::uint32_t first;
    std::uint32_t count;
  };
  const Run runs[] = {
      // Two top bytes (byte 4 of low and high differ): across 2^24, from
      // INT_MAX to INT_MIN, from -1 to 0; the shortest such run, and the
      // longest, whose high pattern has one value.
      {0x00FFFFA0, RUN_LENGTH},
      {0x7FFFFFA0, RUN_LENGTH},
      {0xFFFFFFA0, RUN_LENGTH},
      {0x00FFFFFF, 2},
      {0x00FFFF01, 256},
      // One top byte, two patterns: bytes 2 and 3 differ, byte 2 only.
      {0x1234FFA0, RUN_LENGTH},
      {0x123456A0, RUN_LENGTH},
      // One pattern, with byte 1's whole range.
      {0x12345600, 256},
  };
  for (const Run& run : runs) {
    const auto first = static_cast<std::int32_t>(run.first);
    const Bytes tags = mixed_tags(run.first, run.first + run.count - 1);
    // Each tag at every position of the widest path's step of 128.
    for (std::size_t shift = 0; shift < 130; ++shift) {
      Bytes bytes(shift, 0x5A);
      bytes.insert(bytes.end(), tags.begin(), tags.end());
      const std::size_t end = bytes.size() - 4;
      const auto expected = expected_candidates(bytes, 0, end, first, run.count);
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(filter_candidates(GetParam(), bytes, 0, end, first, run.count, 1024), expected)
          << std::hex << "first 0x" << run.first << std::dec << " count " << run.count << " shift "
          << shift;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FilterPathTest, ::testing::ValuesIn(filter_paths()),
                         [](const ::testing::TestParamInfo<FilterPath>& info) {
                           return std::string(info.param.name);
                         });

// What each path needs of the CPU, stated apart from the table's own
// predicates. The AVX-512 path ends each call with the AVX2 steps.
bool can_run(std::string_view path, const CpuFeatures& cpu) {
  if (path == "avx512bw") {
    return cpu.avx512f && cpu.avx512bw && cpu.avx2;
  }
  if (path == "avx2") {
    return cpu.avx2;
  }
  if (path == "portable_z13") {
    return cpu.vector_facility;
  }
  return path == "portable" || path == "plain";
}

std::string describe(const CpuFeatures& cpu) {
  return std::string("avx2 ") + (cpu.avx2 ? "on" : "off") + ", avx512f " +
         (cpu.avx512f ? "on" : "off") + ", avx512bw " + (cpu.avx512bw ? "on" : "off") +
         ", vector facility " + (cpu.vector_facility ? "on" : "off");
}

// The first entry of the table that a CPU with cpu can run.
const FilterPath& first_runnable(const CpuFeatures& cpu) {
  const auto paths = filter_paths();
  const auto found = std::find_if(paths.begin(), paths.end(),
                                  [&](const FilterPath& path) { return can_run(path.name, cpu); });
  EXPECT_NE(found, paths.end());
  return *found;
}

// Every combination of the features the paths look at.
std::vector<CpuFeatures> every_cpu() {
  std::vector<CpuFeatures> cpus;
  for (unsigned bits = 0; bits < 16; ++bits) {
    cpus.push_back({.avx2 = (bits & 1) != 0,
                    .avx512f = (bits & 2) != 0,
                    .avx512bw = (bits & 4) != 0,
                    .vector_facility = (bits & 8) != 0});
  }
  return cpus;
}

TEST(FilterPathChoice, TheFirstEntryTheCpuCanRunOnEveryCpu) {
  for (const CpuFeatures& cpu : every_cpu()) {
    const FilterPath& chosen = choose_filter_path(cpu);
    EXPECT_EQ(chosen.name, first_runnable(cpu).name) << describe(cpu);
    EXPECT_NE(chosen.name, "plain") << describe(cpu);
  }
  // On x86-64, the AVX-512 path is the choice when the CPU has it all.
#if defined(__x86_64__)
  EXPECT_EQ(choose_filter_path({.avx2 = true, .avx512f = true, .avx512bw = true}).name, "avx512bw");
  EXPECT_EQ(choose_filter_path({.avx2 = true, .avx512f = true}).name, "avx2");
#endif
}

TEST(FilterPathChoice, AForcedPathOnlyWhereTheCpuCanRunIt) {
  for (const CpuFeatures& cpu : every_cpu()) {
    for (const FilterPath& forced : filter_paths()) {
      const FilterPath& chosen = choose_filter_path(cpu, forced.name);
      EXPECT_EQ(chosen.name, can_run(forced.name, cpu) ? forced.name : first_runnable(cpu).name)
          << "forced " << forced.name << ", " << describe(cpu);
    }
    // A name of no entry forces nothing.
    EXPECT_EQ(choose_filter_path(cpu, "sse9").name, first_runnable(cpu).name) << describe(cpu);
  }
}

#ifdef TAGRUN_FORCED_FILTER_PATH
constexpr std::string_view kForcedPath = TAGRUN_FORCED_FILTER_PATH;
#else
constexpr std::string_view kForcedPath;
#endif

TEST(FilterPathChoice, ChosenOnThisCpuIsTheFirstItSupports) {
  const FilterPath& chosen = chosen_filter_path();
  EXPECT_EQ(&chosen_filter_path(), &chosen);
  const auto paths = filter_paths();
  const auto forced = std::find_if(paths.begin(), paths.end(), [](const FilterPath& path) {
    return path.name == kForcedPath && path.supported(this_cpu());
  });
  if (forced != paths.end()) {
    // A build for measurement that fixes the path.
    EXPECT_EQ(chosen.name, forced->name);
  } else {
    const auto supported = std::find_if(paths.begin(), paths.end(), [](const FilterPath& path) {
      return path.supported(this_cpu());
    });
    ASSERT_NE(supported, paths.end());
    EXPECT_EQ(chosen.name, supported->name);
    EXPECT_NE(chosen.name, "plain");
  }
}

TEST(FilterPathChoice, ThisCpuHasWhatTheChosenPathNeeds) {
  // As the CPU itself reports it, not through this_cpu().
  const std::string_view chosen = chosen_filter_path().name;
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512f = __builtin_cpu_supports("avx512f");
  const bool avx512bw = __builtin_cpu_supports("avx512bw");
  EXPECT_EQ(this_cpu().avx2, avx2);
  EXPECT_EQ(this_cpu().avx512f, avx512f);
  EXPECT_EQ(this_cpu().avx512bw, avx512bw);
  if (chosen == "avx512bw") {
    EXPECT_TRUE(avx512f && avx512bw && avx2);
  }
  if (chosen == "avx2") {
    EXPECT_TRUE(avx2);
  }
#endif
#if defined(__s390x__)
  const bool vector_facility = (getauxval(AT_HWCAP) & HWCAP_S390_VX) != 0;
  EXPECT_EQ(this_cpu().vector_facility, vector_facility);
  if (chosen == "portable_z13") {
    EXPECT_TRUE(vector_facility);
  }
#endif
  EXPECT_TRUE(can_run(chosen, this_cpu())) << chosen;
}

}  // namespace
}  // namespace testing
}  // namespace tagrun
