// The run past the candidate cap, where the gathering stops at the cap, the
// last candidate of each value is searched for backwards from the end, and
// each value's candidates come from a reread: the bytes that costs, the
// hole edges of the backward search, a file changed between the gathering
// and a reread, and a read error met with exactly the cap before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_reader.h"
#include "env/env.h"
#include "file_access.h"
#include "model.h"
#include "run.h"
#include "stream_writer.h"
#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

struct Outcome {
  Status status = Status::ok();
  std::string out;
  // What the run added to the counter it was given (the progress's): every
  // read, the rereads too.
  std::int64_t bytes_read = 0;
  // What the run told before its first write: the fields it was to write
  // (-1 if it told nothing), and whether the file was as before then.
  int fields_told = -1;
  bool untouched_when_told = false;
};

// The run of |first| (|new_first|, 0 for find mode) on the file at |path|
// under |limits|, as execute_run makes it, with |between| called after the
// gathering and before the values are matched, its scans reading through
// |read_call|.
Outcome run_on(
    const std::string& path, std::int32_t first, std::int32_t new_first, const ScanLimits& limits,
    const std::function<void()>& between = [] {}, env::ReadCall read_call = env::read_once) {
  const TempDir dir;
  const std::string out_path = dir.file("out.txt");
  write_file(out_path, {});
  const TestHandle target = open_handle(path, Access::kReadWrite);
  const TestHandle out = open_handle(out_path, Access::kWrite);
  EXPECT_TRUE(target.is_open() && out.is_open());
  const Bytes before = read_file(path);
  // Calls |between| once the run is gathered, and keeps what it read and
  // what it told.
  struct Watch : RunObserver {
    Watch(const std::function<void()>& call, const std::string& target, const Bytes& bytes)
        : between(call), path(target), before(bytes) {}
    std::atomic<std::int64_t>* read_counter() override { return &counted; }
    void gathered() override { between(); }
    void writing(int fields) override {
      fields_told = fields;
      untouched = read_file(path) == before;
    }
    const std::function<void()>& between;
    const std::string& path;
    const Bytes& before;
    std::atomic<std::int64_t> counted{0};
    int fields_told = -1;
    bool untouched = false;
  } watch(between, path, before);
  Outcome outcome;
  env::InterruptionHold interruptions;
  StreamWriter report(out.get());
  outcome.status = execute_run(target.get(), static_cast<std::int64_t>(before.size()),
                               make_request("", first, new_first), limits, report, interruptions,
                               &watch, read_call);
  EXPECT_EQ(report.flush(), 0);
  outcome.bytes_read = watch.counted.load();
  outcome.fields_told = watch.fields_told;
  outcome.untouched_when_told = watch.untouched;
  const Bytes printed = read_file(out_path);
  outcome.out.assign(printed.begin(), printed.end());
  return outcome;
}

// 600,000 tagged values cycling through the run fill 3,000,000 bytes: past
// the default cap, with every value's next match a few bytes on. The
// gathering and the backward search read the file once between them and
// the block where the cap was reached again at most. Find mode's rereads
// read the ranges between one value's last match and the next's, once
// more; rewrite mode's each need only a cycle of the run, and read less
// than twice that plus a first read of 4 KiB.
TEST(PastCapTest, RereadsReadWhatTheyNeed) {
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  constexpr std::int32_t kFirst = 0x12FFFFA0;  // the run crosses a top byte
  Bytes file;
  for (int i = 0; i < 600000; ++i) {
    const Bytes value = tagged(run_value(kFirst, i % RUN_LENGTH));
    file.insert(file.end(), value.begin(), value.end());
  }
  const ScanLimits limits;
  ASSERT_GT(600000u, limits.candidate_cap);
  const auto size = static_cast<std::int64_t>(file.size());
  const auto block = static_cast<std::int64_t>(limits.block_size);
  constexpr std::int64_t kCycle = RUN_LENGTH * TAGGED_VALUE_SIZE;
  const std::int64_t rewrite_reread =
      2 * (kCycle + TAGGED_VALUE_SIZE) + static_cast<std::int64_t>(BlockReader::kSmallFirstRead);
  for (const std::int32_t new_first : {0, run_value(kFirst, 1), 5}) {
    SCOPED_TRACE("new first " + std::to_string(new_first));
    const bool finds = make_request("", kFirst, new_first).is_find_mode();
    write_file(path, file);
    const Outcome run = run_on(path, kFirst, new_first, limits);
    ASSERT_TRUE(run.status.is_ok()) << failure_text(run.status);
    const ModelRun expected = model_run(file, kFirst, new_first);
    EXPECT_EQ(run.out, expected.output);
    EXPECT_EQ(read_file(path), expected.bytes);
    const std::int64_t rereads =
        finds ? size + RUN_LENGTH * TAGGED_VALUE_SIZE : RUN_LENGTH * rewrite_reread;
    EXPECT_LE(run.bytes_read, size + block + rereads)
        << "bytes read " << run.bytes_read << ", "
        << static_cast<double>(run.bytes_read) / static_cast<double>(size) << " times the file";
    // The gathering reads the cap's candidates at least, and find mode's
    // rereads all but the last cycle of the file again: a reread missing
    // from the count shows here.
    const auto gathered = static_cast<std::int64_t>(limits.candidate_cap) * TAGGED_VALUE_SIZE;
    EXPECT_GE(run.bytes_read, gathered + (finds ? size - kCycle : RUN_LENGTH * TAGGED_VALUE_SIZE));
    // A rewrite tells how many fields it writes, before the first.
    const auto lines = static_cast<int>(std::count(run.out.begin(), run.out.end(), '\n'));
    EXPECT_EQ(run.fields_told, finds ? -1 : lines);
    EXPECT_EQ(run.untouched_when_told, !finds);
  }
}

constexpr std::int32_t kFirst = -5;  // the run holds 0 and small values
constexpr std::size_t kPage = 4096;
// A page of candidates of the value 1 at the start, past any tiny cap; a
// page of data at kData, whose last byte is kLastData; holes elsewhere.
constexpr std::size_t kData = 16 * kPage;
constexpr std::size_t kLastData = kData + kPage - 1;
constexpr std::size_t kFileSize = 48 * kPage;

Bytes sparse_layout(const std::vector<std::pair<std::size_t, Bytes>>& puts) {
  Bytes file(kFileSize, 0);
  for (std::size_t at = 0; at + 5 <= kPage; at += 5) {
    const Bytes value = tagged(1);
    std::copy(value.begin(), value.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::fill(file.begin() + kData, file.begin() + kData + kPage, 0x07);
  for (const auto& [at, bytes] : puts) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

const std::vector<Extent> kExtents = {{0, kPage}, {kData, kPage}};

const ScanLimits kTinyCaps[] = {
    {.block_size = ScanLimits{}.block_size, .candidate_cap = 2},
    {.block_size = kPage, .candidate_cap = 2},
    {.block_size = 7, .candidate_cap = 2},
    // Split among workers: the ranges past the cap stop, and the backward
    // search begins where the scanning stopped.
    {.block_size = kPage, .candidate_cap = 2, .workers = 3, .min_worker_bytes = 1},
    {.block_size = 7, .candidate_cap = 2, .workers = 5, .min_worker_bytes = 1},
};

// The last candidate of a value can lie at the very end of an extent: its
// tag on the last data byte, its value the hole's zeros; or its value the
// last data bytes. The backward search finds it, in both modes.
TEST(PastCapTest, FindsTheLastCandidateAtTheEndOfAnExtent) {
  struct Case {
    const char* name;
    std::size_t tag;
    Bytes bytes;
  };
  const Bytes zero_in_hole = {0x06};
  const Case cases[] = {
      {"tag on the last data byte, value 0 in the hole", kLastData, zero_in_hole},
      {"value bytes the last data bytes", kLastData - 4, tagged(-2)},
      {"value bytes partly in the hole", kLastData - 2, {0x06, 0x03, 0x00}},
  };
  const std::vector<std::string> dirs = dirs_with_holes();
  if (dirs.empty()) {
    GTEST_SKIP() << "no file system here makes holes";
  }
  for (const std::string& dir : dirs) {
    for (const Case& c : cases) {
      const Bytes file = sparse_layout({{c.tag, c.bytes}});
      for (const ScanLimits& limits : kTinyCaps) {
        for (const std::int32_t new_first : {0, 1000}) {
          SCOPED_TRACE(dir + ": " + c.name + ", block " + std::to_string(limits.block_size) +
                       ", new first " + std::to_string(new_first));
          const ModelRun expected = model_run(file, kFirst, new_first);
          // The candidate decides the run: it is found, or rewritten.
          const auto tag = static_cast<std::ptrdiff_t>(c.tag);
          ASSERT_TRUE(make_request("", kFirst, new_first).is_find_mode()
                          ? expected.output.find("at location " + std::to_string(c.tag + 1) +
                                                 lines(" \n")) != std::string::npos
                          : !std::equal(file.begin() + tag, file.begin() + tag + 5,
                                        expected.bytes.begin() + tag));
          const InProcessRun run = run_in_process_sparse(
              file, kExtents, dir, {std::to_string(kFirst), std::to_string(new_first)}, limits);
          expect_same_as_model(run, expected);
        }
      }
    }
  }
}

// The file is cut short after the gathering, behind a hole: the reread of
// the value whose last candidate lay there, which reads no byte of the
// hole, still notices, and nothing is written. (A find run may have
// reported that candidate first, as the file held it when gathered.)
TEST(PastCapTest, NoticesAFileShortenedBehindAHole) {
  const Bytes file = sparse_layout({{kLastData, {0x06}}});  // 0 at kLastData, in the hole
  // Within the value's zeros, so that the tag no longer has four bytes
  // after it; and before the extent.
  const std::vector<std::string> dirs = dirs_with_holes();
  if (dirs.empty()) {
    GTEST_SKIP() << "no file system here makes holes";
  }
  for (const std::size_t new_size : {kLastData + 3, kData - kPage}) {
    for (const std::string& dir : dirs) {
      for (const ScanLimits& limits : kTinyCaps) {
        for (const std::int32_t new_first : {0, 1000}) {
          SCOPED_TRACE(dir + ": cut to " + std::to_string(new_size) + ", block " +
                       std::to_string(limits.block_size) + ", new first " +
                       std::to_string(new_first));
          const TempDir folder(dir);
          const std::string path = folder.file("target.bin");
          write_sparse_file(path, file, kExtents);
          const Outcome run = run_on(path, kFirst, new_first, limits, [&] {
            set_file_size(path, static_cast<std::int64_t>(new_size));
          });
          EXPECT_EQ(run.status, Status::file_changed());
          EXPECT_EQ(run.out.find("to: "), std::string::npos);
          Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(new_size));
          EXPECT_EQ(read_file(path), cut);
        }
      }
    }
  }
}

// A candidate that the gathering saw, overwritten before its reread: the
// reread does not end at the last candidate gathered, and the run stops
// there, before any write.
TEST(PastCapTest, NoticesACandidateOverwrittenBeforeItsReread) {
  // Candidates of the value 1 past the cap, then the only candidate of 2.
  Bytes file;
  for (int i = 0; i < 50; ++i) {
    const Bytes value = concat({tagged(1), text_bytes("ab")});
    file.insert(file.end(), value.begin(), value.end());
  }
  const std::size_t only_two = file.size() + 3;
  file = concat({file, text_bytes("xyz"), tagged(2), tagged(9), text_bytes("end")});
  struct Change {
    const char* name;
    std::size_t at;
    Bytes bytes;
  };
  const Change changes[] = {
      {"its value", only_two + 1, {0xF4, 0x01}},
      {"its tag byte", only_two, {0x07}},
  };
  for (const Change& change : changes) {
    for (const ScanLimits& limits :
         {ScanLimits{.candidate_cap = 2}, ScanLimits{.block_size = 7, .candidate_cap = 2},
          ScanLimits{.block_size = 7, .candidate_cap = 2, .workers = 4, .min_worker_bytes = 1}}) {
      for (const std::int32_t new_first : {0, 1000}) {
        SCOPED_TRACE(std::string(change.name) + ", block " + std::to_string(limits.block_size) +
                     ", new first " + std::to_string(new_first));
        const TempDir dir;
        const std::string path = dir.file("target.bin");
        write_file(path, file);
        Bytes changed = file;
        std::copy(change.bytes.begin(), change.bytes.end(),
                  changed.begin() + static_cast<std::ptrdiff_t>(change.at));
        const Outcome run = run_on(path, 0, new_first, limits, [&] { write_file(path, changed); });
        EXPECT_EQ(run.status, Status::file_changed());
        EXPECT_EQ(run.out.find("found 2 "), std::string::npos);
        EXPECT_EQ(run.out.find("to: "), std::string::npos);
        EXPECT_EQ(read_file(path), changed);
      }
    }
  }
}

// One read that fails, as a bad sector's would, but only the first time:
// a read of the same bytes again succeeds, so a run that took the failure
// for something else would go on. The seam takes plain function pointers,
// so the failure is reached through a fixed place, set up by the test.
struct FailOnce {
  std::int64_t offset = 0;  // the first read that covers it fails
  std::atomic<bool> failed{false};
};

FailOnce*& fail_once() {
  static FailOnce* failure = nullptr;
  return failure;
}

std::int64_t read_failing_once(env::NativeHandle file, void* buffer, std::size_t count,
                               std::int64_t offset, env::SystemError* error) {
  FailOnce& failure = *fail_once();
  if (offset <= failure.offset && failure.offset - offset < static_cast<std::int64_t>(count) &&
      !failure.failed.exchange(true)) {
    *error = EIO;
    return -1;
  }
  return env::read_once(file, buffer, count, offset, error);
}

// A file of exactly as many candidates as the cap, then one more: the read
// that would find the one more fails. The one scan meets the failure
// within the cap, so the run fails with it, in both modes: not a change of
// the file, nor a run that reads the bytes again, gets past the cap and
// goes on. Split, the failing worker's range holds nothing before the
// failure, and the candidates before it, in one range or two, are the cap.
TEST(PastCapTest, AReadErrorAtTheCapIsTheError) {
  // 20 candidates in [0, 100), zeros, then the one more at 200: in blocks
  // of 64, two ranges split at 124, three at 60 and 124.
  constexpr std::size_t kCap = 20;
  Bytes file(256, 0);
  for (std::size_t i = 0; i < kCap; ++i) {
    const Bytes value = tagged(100 + static_cast<std::int32_t>(i));
    std::copy(value.begin(), value.end(), file.begin() + static_cast<std::ptrdiff_t>(5 * i));
  }
  const Bytes one_more = tagged(150);
  std::copy(one_more.begin(), one_more.end(), file.begin() + 200);
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  for (const int workers : {1, 2, 3}) {
    for (const std::int32_t new_first : {0, 1000}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, new first " + std::to_string(new_first));
      write_file(path, file);
      FailOnce failure;
      failure.offset = 200;
      fail_once() = &failure;
      const ScanLimits limits{
          .block_size = 64, .candidate_cap = kCap, .workers = workers, .min_worker_bytes = 1};
      const Outcome run = run_on(
          path, 100, new_first, limits, [] {}, &read_failing_once);
      fail_once() = nullptr;
      EXPECT_TRUE(failure.failed);
      EXPECT_EQ(run.status, Status::read_error(EIO));
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(read_file(path), file);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
