// The gathering split among workers against the one scan of the whole
// file: the same candidates, the same last candidates, the same cap, and
// the same failure, on random files dense in candidates with read errors
// at places in them and files shorter than measured; how the file is split;
// how many workers a file gets.
#include "gathering.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace tagrun::testing {
namespace {

// A byte that a read fails on: a read error at a place in the file, such
// as a bad sector gives, whichever reads cover it.
constexpr std::uint8_t kBadByte = 0xEE;

std::int64_t read_failing_at_bad_bytes(env::NativeHandle file, void* buffer, std::size_t count,
                                       std::int64_t offset, env::SystemError* error) {
  const std::int64_t n = env::read_once(file, buffer, count, offset, error);
  if (n > 0 && std::memchr(buffer, kBadByte, static_cast<std::size_t>(n)) != nullptr) {
    *error = EIO;
    return -1;
  }
  return n;
}

// What a gathering leaves for the run.
struct Outcome {
  std::string status;
  bool complete = false;
  std::vector<std::int64_t> last;
  // Per run index, when complete.
  std::vector<std::vector<std::int64_t>> candidates;
  std::int64_t bytes_read = 0;
};

Outcome gather(const env::TargetFile& file, std::int64_t file_size, std::int32_t first,
               const ScanLimits& limits, int workers, env::DataCall data_call) {
  RunCandidates candidates(limits.candidate_cap, workers);
  Gathering gathering(file.handle(), file_size, first, limits, workers, candidates, data_call,
                      &read_failing_at_bad_bytes);
  EXPECT_TRUE(gathering.ready());
  Outcome outcome;
  const Status status = gathering.gather();
  outcome.status = status.message();
  outcome.bytes_read = gathering.bytes_read();
  if (!status.is_ok()) {
    return outcome;
  }
  outcome.complete = candidates.complete();
  for (int k = 0; k < RUN_LENGTH; ++k) {
    outcome.last.push_back(candidates.last(k).value_or(-1));
    if (candidates.complete()) {
      std::vector<std::int64_t>& held = outcome.candidates.emplace_back();
      candidates.for_each(k, [&](std::int64_t tag_offset) {
        held.push_back(tag_offset);
        return true;
      });
    }
  }
  return outcome;
}

void expect_same(const Outcome& split, const Outcome& one) {
  EXPECT_EQ(split.status, one.status);
  EXPECT_EQ(split.complete, one.complete);
  EXPECT_EQ(split.last, one.last);
  EXPECT_EQ(split.candidates, one.candidates);
}

// Random files dense in candidates, split among 2 to 9 workers at tiny
// blocks, so that splits fall anywhere among tagged values; caps from none
// to more than the file holds; bad bytes now and then, and files shorter
// than measured (cut before the run, or while it reads: either way a read
// comes up short).
TEST(GatheringTest, SameOutcomeAsOneScan) {
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  std::mt19937_64 random(5150);
  int failed = 0;
  int past_cap = 0;
  for (int round = 0; round < 2000; ++round) {
    const auto first = static_cast<std::int32_t>(random() % 2 == 0 ? random() : 100);
    Bytes file = random_file(random, first, random() % 600);
    for (std::uint8_t& byte : file) {
      if (byte == kBadByte) {
        byte = 0;
      }
    }
    const int bad = static_cast<int>(random() % 5);
    for (int i = 0; i < bad && !file.empty() && i < 2; ++i) {
      file[random() % file.size()] = kBadByte;
    }
    const auto measured =
        static_cast<std::int64_t>(file.size() + (random() % 6 == 0 ? 1 + random() % 8 : 0));
    const ScanLimits limits{.block_size = 1 + random() % 24,
                            .candidate_cap = random() % 3 == 0 ? 1000 : random() % 40,
                            .workers = 2 + static_cast<int>(random() % 8),
                            .min_worker_bytes = 1};
    SCOPED_TRACE(
        "round " + std::to_string(round) + ": size " + std::to_string(file.size()) + ", measured " +
        std::to_string(measured) + ", block " + std::to_string(limits.block_size) + ", cap " +
        std::to_string(limits.candidate_cap) + ", workers " + std::to_string(limits.workers));
    write_file(path, file);
    const env::TargetFile target = open_file(path);
    const env::DataCall data_call =
        random() % 3 == 0 ? &data_where_zeros_are_holes : env::DataCall{env::next_data};
    const Outcome one = gather(target, measured, first, limits, 1, data_call);
    const Outcome split = gather(target, measured, first, limits, limits.workers, data_call);
    expect_same(split, one);
    if (::testing::Test::HasFailure()) {
      return;
    }
    failed += one.status.empty() ? 0 : 1;
    past_cap += !one.status.empty() || one.complete ? 0 : 1;
  }
  // The rounds are drawn to cover both.
  EXPECT_GT(failed, 200);
  EXPECT_GT(past_cap, 100);
}

}  // namespace
}  // namespace tagrun::testing
