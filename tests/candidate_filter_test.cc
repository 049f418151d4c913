// The candidate filter on every path of the table that this CPU supports
// against a byte-at-a-time rule, on random bytes dense in tag bytes and in
// run values, at every start offset and at lengths around the vector
// widths; and the choice of path at run time.
#include "candidate_filter.h"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Paths, FilterPathTest, ::testing::ValuesIn(filter_paths()),
                         [](const ::testing::TestParamInfo<FilterPath>& info) {
                           return std::string(info.param.name);
                         });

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

}  // namespace
}  // namespace testing
}  // namespace tagrun
