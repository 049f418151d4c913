// The gathering split among workers against the one scan of the whole
// file: the same candidates, the same last candidates, the same cap, and
// the same failure, on random files dense in candidates with read errors
// at places in them and files shorter than measured, or cut while they are
// read; how the file is split; how many workers a file gets.
#include "gathering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "candidate_cap.h"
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
};

Outcome gather(const env::TargetFile& file, std::int64_t file_size, std::int32_t first,
               const ScanLimits& limits, int workers, env::DataCall data_call) {
  std::unique_ptr<CandidateSource> source =
      CandidateSource::make(file.handle(), file_size, first, limits, workers, nullptr, data_call,
                            &read_failing_at_bad_bytes);
  Outcome outcome;
  if (!source) {
    ADD_FAILURE() << "no memory for the gathering";
    return outcome;
  }
  const Status status = source->gather();
  outcome.status = failure_text(status);
  if (!status.is_ok()) {
    return outcome;
  }
  const CandidateList& candidates = source->candidates();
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
#ifdef _WIN32
  // Under Wine each round's threads and file writes cost a thousand times
  // more; fewer rounds still reach every kind of split.
  constexpr int kRounds = 100;
#else
  constexpr int kRounds = 2000;
#endif
  for (int round = 0; round < kRounds; ++round) {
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
  EXPECT_GT(failed, kRounds / 10);
  EXPECT_GT(past_cap, kRounds / 20);
}

// A file cut short by another program while the gathering reads it, as the
// reads see it: from the cut on, nothing lies at or past cut_to. The first
// range's first read makes the cut, once a later range has read up to the
// measured end when the file is split: the one read of the end there is
// then over before the cut. The seam takes plain function pointers, so the
// cut is reached through a fixed place, set up by the test.
struct CutWhileRead {
  std::int64_t size = 0;
  std::int64_t cut_to = 0;
  bool split = false;
  std::atomic<bool> end_read{false};
  std::atomic<bool> cut{false};
};

CutWhileRead*& cut_while_read() {
  static CutWhileRead* cut = nullptr;
  return cut;
}

std::int64_t read_cut_while_read(env::NativeHandle file, void* buffer, std::size_t count,
                                 std::int64_t offset, env::SystemError* error) {
  CutWhileRead& cut = *cut_while_read();
  if (offset == 0 && !cut.cut) {
    // Bounded, so that a gathering that never reads the end fails the test
    // rather than hanging it.
    for (int i = 0; cut.split && !cut.end_read && i < 60000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cut.cut = true;
  }
  if (cut.cut) {
    count = static_cast<std::size_t>(
        std::clamp<std::int64_t>(cut.cut_to - offset, 0, static_cast<std::int64_t>(count)));
    if (count == 0) {
      return 0;
    }
  }
  const std::int64_t n = env::read_once(file, buffer, count, offset, error);
  if (n > 0 && offset + n == cut.size) {
    cut.end_read = true;
  }
  return n;
}

// The tail cut while the first range is still read, after the ranges
// behind the cut were read in full: none of them reads up to the measured
// end again, yet the gathering notices that the file no longer reaches it,
// as the one scan does by reading its end last.
TEST(GatheringTest, NoticesATailCutWhileTheFirstRangeIsRead) {
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  // 40 tagged values of the run, 200 bytes: in blocks of 16, two ranges
  // split at 92 and three at 60 and 124. The cut at 150 lies in the last.
  Bytes file;
  for (int i = 0; i < 40; ++i) {
    const Bytes value = tagged(100 + i);
    file.insert(file.end(), value.begin(), value.end());
  }
  write_file(path, file);
  const env::TargetFile target = open_file(path);
  for (const int workers : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const ScanLimits limits{.block_size = 16, .workers = workers, .min_worker_bytes = 1};
    CutWhileRead cut;
    cut.size = static_cast<std::int64_t>(file.size());
    cut.cut_to = 150;
    cut.split = workers > 1;
    cut_while_read() = &cut;
    std::unique_ptr<CandidateSource> source =
        CandidateSource::make(target.handle(), cut.size, 100, limits, workers, nullptr,
                              env::next_data, &read_cut_while_read);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->gather(), Status::file_changed());
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.end_read, workers > 1);
    cut_while_read() = nullptr;
  }
}

// The ranges: every tag position in exactly one, in order, each split at
// a multiple of the block size, four bytes before it; at offsets far past
// 4 GiB too.
TEST(GatheringTest, RangesCoverEveryTagPositionOnce) {
  const auto check = [](std::int64_t size, std::size_t block, int workers) {
    SCOPED_TRACE("size " + std::to_string(size) + ", block " + std::to_string(block) + ", " +
                 std::to_string(workers) + " workers");
    const std::int64_t tag_positions = std::max<std::int64_t>(size - 4, 0);
    EXPECT_EQ(range_begin(size, block, workers, 0), 0);
    EXPECT_EQ(range_begin(size, block, workers, workers), tag_positions);
    for (int w = 1; w < workers; ++w) {
      const std::int64_t begin = range_begin(size, block, workers, w);
      EXPECT_LE(range_begin(size, block, workers, w - 1), begin);
      if (begin != 0 && begin != tag_positions) {
        EXPECT_EQ((begin + 4) % static_cast<std::int64_t>(block), 0) << "range " << w;
      }
    }
  };
  for (std::int64_t size = 0; size < 70; ++size) {
    for (const std::size_t block : {1U, 2U, 5U, 8U, 64U}) {
      for (int workers = 1; workers <= kMaxWorkers; ++workers) {
        check(size, block, workers);
      }
    }
  }
  for (const std::int64_t size : {std::int64_t{1} << 40, INT64_MAX}) {
    for (int workers = 1; workers <= kMaxWorkers; ++workers) {
      check(size, ScanLimits{}.block_size, workers);
    }
  }
  // Even shares: of 1 GiB in 512 KiB blocks among 3, splits a block apart
  // at most from a third.
  const std::int64_t third = range_begin(std::int64_t{1} << 30, 512 << 10, 3, 1) + 4;
  EXPECT_LE((std::int64_t{1} << 30) / 3 - third, 512 << 10);
}

// How many workers a file gets: one per CPU, fewer for a short file and
// within the memory bound, as many as a test asks for.
TEST(GatheringTest, WorkersForAFile) {
  const ScanLimits defaults;
  const std::int64_t enough = defaults.min_worker_bytes;
  struct Case {
    const char* name;
    std::int64_t size;
    ScanLimits limits;
    int cpus;
    int workers;
  };
  const Case cases[] = {
      {"one CPU", std::int64_t{1} << 40, {}, 1, 1},
      {"two CPUs", std::int64_t{1} << 40, {}, 2, 2},
      {"an empty file", 0, {}, 4, 1},
      {"a file too short for two", 2 * enough - 1, {}, 4, 1},
      {"a file long enough for two", 2 * enough, {}, 4, 2},
      {"a file long enough for three", 3 * enough + 1, {}, 4, 3},
      // 7 read buffers of 512 KiB take 4 MiB in 2 MiB units, the list's
      // 6 MiB and its chunks 8 MiB: 12 MiB. An eighth would take 14.
      {"many CPUs, within the memory bound", std::int64_t{1} << 40, {}, 64, 7},
      {"larger blocks, fewer workers", std::int64_t{1} << 40, {.block_size = 1 << 20}, 64, 3},
      {"workers asked for", 100, {.workers = 5, .min_worker_bytes = 1}, 1, 5},
      {"no more than kMaxWorkers",
       1000,
       {.block_size = 1, .candidate_cap = 0, .workers = 99, .min_worker_bytes = 1},
       1,
       kMaxWorkers},
      {"no more than the file has bytes for", 3, {.workers = 5, .min_worker_bytes = 1}, 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gathering_workers(c.size, c.limits, c.cpus), c.workers) << c.name;
  }
}

#ifndef _WIN32
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAGRUN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAGRUN_TEST_SANITIZED 1
#endif
#ifdef TAGRUN_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kTaskset = "/usr/bin/taskset";

// The built tool as a process: the threads it starts, seen by strace.
class GatheringProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_can_trace()) {
      GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    if (running_under_emulator() || kSanitized) {
      GTEST_SKIP() << "the emulator's or the sanitizer's own threads would be counted";
    }
    // Long enough for two workers, a few run values in it.
    std::mt19937_64 random(77);
    Bytes file(static_cast<std::size_t>(2 * ScanLimits{}.min_worker_bytes + 4096));
    for (std::uint8_t& byte : file) {
      byte = static_cast<std::uint8_t>(random());
    }
    for (int k = 0; k < 20; ++k) {
      const Bytes value = tagged(100 + k);
      std::copy(value.begin(), value.end(),
                file.begin() + static_cast<std::ptrdiff_t>(
                                   file.size() / 20 * static_cast<std::size_t>(k) + 7));
    }
    target_ = dir_.file("target.bin");
    write_file(target_, file);
    expected_ = run_tagrun({target_, "100"});
    ASSERT_EQ(expected_.exit_status, 0);
    ASSERT_NE(expected_.out.find("found 119 "), std::string::npos);
  }

  // Runs the tool on the target in find mode under strace with the -e
  // options |strace_options| too, after the words of |before| (a command that runs
  // the rest, as taskset does). Returns the run, and sets |threads| to the
  // threads it started.
  CommandResult traced_run(const std::vector<std::string>& before, int& threads,
                           const std::vector<std::string>& strace_options = {}) {
    const std::string log = dir_.file("strace.log");
    std::vector<std::string> options{"trace=clone,clone3"};
    options.insert(options.end(), strace_options.begin(), strace_options.end());
    std::vector<std::string> wrapper = before;
    for (std::string& word : strace_before(log, "", options)) {
      wrapper.push_back(std::move(word));
    }
    const CommandResult result = run_tagrun({target_, "100"}, {.wrapper = wrapper});
    const Bytes trace = read_file(log);
    threads = 0;
    const std::string text(trace.begin(), trace.end());
    for (std::size_t at = text.find("clone"); at != std::string::npos;
         at = text.find("clone", at + 1)) {
      // A call that started a thread returns its ID; one refused returns -1.
      const std::size_t line_end = text.find('\n', at);
      const std::string line = text.substr(at, line_end - at);
      if (line.find("CLONE_THREAD") != std::string::npos &&
          line.find("= -1") == std::string::npos && line.find("resumed") == std::string::npos) {
        ++threads;
      }
    }
    return result;
  }

  TempDir dir_;
  std::string target_;
  CommandResult expected_;
};

// A process pinned to one CPU runs the one scan: no thread is started. On
// more CPUs, the same file is split: a thread per CPU but the first.
TEST_F(GatheringProcessTest, AThreadPerCpuItMayRunOn) {
  if (::access(kTaskset, X_OK) != 0) {
    GTEST_SKIP() << "taskset is missing";
  }
  if (!kSeam.counts_affinity) {
    GTEST_SKIP() << "needs sched_getaffinity to count the CPUs taskset leaves "
                    "(TAGRUN_LINUX_EXTENSIONS)";
  }
  int threads = -1;
  const CommandResult pinned = traced_run({kTaskset, "-c", "0"}, threads);
  EXPECT_EQ(pinned.out, expected_.out);
  EXPECT_EQ(pinned.exit_status, 0);
  EXPECT_EQ(threads, 0);
  if (env::available_cpus() >= 2) {
    const CommandResult free = traced_run({kTaskset, "-c", "0,1"}, threads);
    EXPECT_EQ(free.out, expected_.out);
    EXPECT_EQ(free.exit_status, 0);
    EXPECT_EQ(threads, 1);
  }
}

// Threads that the system will not start leave their ranges to the calling
// thread, with the same outcome.
TEST_F(GatheringProcessTest, ThreadsThatCannotStartLeaveTheFileToTheCallingThread) {
  if (env::available_cpus() < 2) {
    GTEST_SKIP() << "one CPU: no thread would be started";
  }
  int threads = -1;
  const CommandResult limited = traced_run({}, threads, {"inject=clone,clone3:error=EAGAIN"});
  EXPECT_EQ(limited.out, expected_.out);
  EXPECT_EQ(limited.err, "");
  EXPECT_EQ(limited.exit_status, 0);
  EXPECT_EQ(threads, 0);
}

#endif  // _WIN32: strace, ulimit and taskset are POSIX's

}  // namespace
}  // namespace tagrun::testing
