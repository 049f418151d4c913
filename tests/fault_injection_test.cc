// The built executable under faults it cannot provoke itself: failed,
// interrupted and delayed system calls on the target file, injected with
// strace, a file truncated or overwritten by another process in the middle
// of a rewrite, the process killed or signalled at any point, and a file
// size or memory limit. (A report that cannot be delivered, or would land
// in the target, is lost_output_test.cc's; here only the sync after a lost
// line, which strace's log shows.)
//
// Whatever happens, a run never reports a failure as success, and the file
// afterwards holds exactly the fields named by the "to:" lines printed,
// rewritten, and every other byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_access.h"
#include "tagged_value.h"
#include "test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAGRUN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAGRUN_TEST_SANITIZED 1
#endif

namespace tagrun::testing {
namespace {

#ifdef TAGRUN_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The tool's block size: the file's layout is drawn on its blocks.
constexpr auto kBlock = static_cast<std::int64_t>(ScanLimits{}.block_size);
constexpr const char* kReadEio = "error reading target file: Input/output error\n";
constexpr const char* kWriteEio = "error writing target file: Input/output error\n";
constexpr const char* kWriteEnospc = "error writing target file: No space left on device\n";
constexpr const char* kWriteEfbig = "error writing target file: File too large\n";
constexpr const char* kChanged = "target file changed during the run\n";

// Tag offsets of the run values 100, 101, ... in the target file: in the
// first block, in the second, straddling the end of the second, in the
// third, and last in the file. The file is three blocks and a bit, so a
// scan makes four reads and a rewrite five more to check its fields.
constexpr std::int64_t kFileSize = 3 * kBlock + 100;
constexpr std::int64_t kFields[] = {10, kBlock + 7, 2 * kBlock - 2, 2 * kBlock + 500,
                                    kFileSize - 5};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// The calls a rewrite 100 -> 200 of that file makes on it, numbered as
// strace counts them (when=N): pread64 calls 1 to 4 scan its blocks, then
// for each field one pread64 checks it and one pwrite64 writes it; one
// sync follows the last write (fdatasync, or fsync in a build without it).
constexpr int kScanReads = 4;
// The pread64 call that makes read n (1 to kScanReads) of the scan.
constexpr int scan_read(int n) { return n; }
// The pread64 call that checks field i (from 0), just before its write.
constexpr int check_read(int field) { return kScanReads + 1 + field; }
// The pwrite64 call that writes field i (from 0).
constexpr int field_write(int field) { return field + 1; }
// The one sync call.
constexpr int kSync = 1;
const std::string kSyncCall = kSeam.sync_call;

// "inject=CALL:ACTION:when=N" for strace -e.
std::string inject(const std::string& call, const std::string& action, int when) {
  return "inject=" + call + ":" + action + ":when=" + std::to_string(when);
}

// "inject=SYNC:ACTION", on every sync call.
std::string inject_sync(const std::string& action) { return "inject=" + kSyncCall + ":" + action; }

std::string found_lines() {
  std::string out;
  for (int i = 0; i < kFieldCount; ++i) {
    out += "found " + std::to_string(100 + i) + " at location " + std::to_string(kFields[i] + 1) +
           " \n";
  }
  return out;
}

// The "to:" lines of the first count fields of a rewrite 100 -> 200.
std::string to_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "to: " + std::to_string(200 + i) + " \n";
  }
  return out;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_can_trace()) {
      GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    target_ = dir_.file("target.bin");
    original_ = with_fields_rewritten(0);
    write_file(target_, original_);
  }

  // The target file after the first count fields of a rewrite 100 -> 200.
  static Bytes with_fields_rewritten(int count) {
    Bytes bytes(static_cast<std::size_t>(kFileSize), 0x06);  // dense in tags, none a candidate
    for (int i = 0; i < kFieldCount; ++i) {
      const Bytes field = tagged(i < count ? 200 + i : 100 + i);
      std::copy(field.begin(), field.end(), bytes.begin() + kFields[i]);
    }
    return bytes;
  }

  // strace on the target file's calls only, with the given -e options,
  // its log written to |log|: the words before the tool's command.
  std::vector<std::string> traced(const std::vector<std::string>& options,
                                  const std::string& log = "/dev/null") const {
    std::vector<std::string> all{"trace=pread64,pwrite64," + kSyncCall + ",close"};
    all.insert(all.end(), options.begin(), options.end());
    return strace_before(log, target_, all);
  }

  // Rewrites 100 -> 200 on a fresh copy of the original file, held where
  // the strace injection |hold| stops the tool, with the -e options |more|
  // too: calls |while_held| with the held tool's process ID, then lets the
  // run go on. Returns the run's result, or nothing when the run was never
  // held. Its strace log is log().
  std::optional<CommandResult> rewrite_held(const std::string& hold,
                                            const std::function<void(pid_t)>& while_held,
                                            const std::vector<std::string>& more = {});

  std::string log() const { return dir_.file("strace.log"); }

  // Whether the strace log shows the file's data synced after the last
  // write to it (the sync tried, at least): a rewrite that wrote a field
  // syncs however its writes end.
  bool synced_after_last_write() const {
    const Bytes bytes = read_file(log());
    const std::string trace(bytes.begin(), bytes.end());
    const std::size_t sync = trace.rfind(kSyncCall + "(");
    const std::size_t write = trace.rfind("pwrite64(");
    return sync != std::string::npos && (write == std::string::npos || sync > write);
  }

  TempDir dir_;
  std::string target_;
  Bytes original_;
};

struct FaultCase {
  const char* name;
  bool rewrite;
  std::vector<std::string> inject;  // -e options
  std::string out;
  int exit_status;
  int fields_written;
  std::string stdout_path = "";  // standard output, when not a pipe (RunOptions)
  std::string err = "";
};

// Failed and interrupted calls on the target file, and a "to:" line lost:
// what is printed where, the exit status, the file, and whether the run
// synced after its last write, which it must exactly when it wrote a field.
TEST_F(FaultInjectionTest, FailedAndInterruptedCalls) {
  // Standard error after the first "to:" line was lost on a full device.
  const std::string kStoppedAfterOneField =
      "tagrun: write error: No space left on device\n"
      "tagrun: the rewrite stopped there: 1 field was written, the last at location 11, whose "
      "to: line may be missing\n";
  const std::string found = found_lines();
  const std::string all = to_lines(kFieldCount);
  const FaultCase cases[] = {
      {"find: first read fails",
       false,
       {inject("pread64", "error=EIO", scan_read(1))},
       kReadEio,
       1,
       0},
      {"find: third read fails",
       false,
       {inject("pread64", "error=EIO", scan_read(3))},
       kReadEio,
       1,
       0},
      {"find: last read fails",
       false,
       {inject("pread64", "error=EIO", scan_read(kScanReads))},
       kReadEio,
       1,
       0},
      {"rewrite: first read fails",
       true,
       {inject("pread64", "error=EIO", scan_read(1))},
       kReadEio,
       1,
       0},
      {"rewrite: third read fails",
       true,
       {inject("pread64", "error=EIO", scan_read(3))},
       kReadEio,
       1,
       0},
      {"rewrite: the first check read fails",
       true,
       {inject("pread64", "error=EIO", check_read(0))},
       kReadEio,
       1,
       0},
      {"rewrite: the third check read fails",
       true,
       {inject("pread64", "error=EIO", check_read(2))},
       to_lines(2) + kReadEio,
       1,
       2},
      {"first write fails with EIO",
       true,
       {inject("pwrite64", "error=EIO", field_write(0))},
       kWriteEio,
       1,
       0},
      {"first write fails with ENOSPC",
       true,
       {inject("pwrite64", "error=ENOSPC", field_write(0))},
       kWriteEnospc,
       1,
       0},
      {"third write fails with EIO",
       true,
       {inject("pwrite64", "error=EIO", field_write(2))},
       to_lines(2) + kWriteEio,
       1,
       2},
      {"third write fails with ENOSPC",
       true,
       {inject("pwrite64", "error=ENOSPC", field_write(2))},
       to_lines(2) + kWriteEnospc,
       1,
       2},
      {"last write fails",
       true,
       {inject("pwrite64", "error=EIO", field_write(kFieldCount - 1))},
       to_lines(4) + kWriteEio,
       1,
       4},
      // The fields written before a failure are synced, and a failed sync
      // is told after the failure that stopped the writes.
      {"third write fails, then the sync",
       true,
       {inject("pwrite64", "error=ENOSPC", field_write(2)), inject_sync("error=EIO")},
       to_lines(2) + kWriteEnospc + kWriteEio,
       1,
       2},
      {"the third check read fails, then the sync",
       true,
       {inject("pread64", "error=EIO", check_read(2)), inject_sync("error=ENOSPC")},
       to_lines(2) + kReadEio + kWriteEnospc,
       1,
       2},
      // A "to:" line lost stops the rewrite after its field, which is
      // synced; a failed sync is told after how many fields were written.
      {"a lost to: line", true, {}, "", 1, 1, "/dev/full", kStoppedAfterOneField},
      {"a lost to: line, then the sync",
       true,
       {inject_sync("error=EIO")},
       "",
       1,
       1,
       "/dev/full",
       kStoppedAfterOneField + "tagrun: " + kWriteEio},
      // A failed close is told after whatever failed before it: after a
      // rewrite it can mean that written data was lost.
      {"third write fails, then the close",
       true,
       {inject("pwrite64", "error=ENOSPC", field_write(2)), "inject=close:error=EIO"},
       to_lines(2) + kWriteEnospc + kWriteEio,
       1,
       2},
      {"find: third read fails, then the close",
       false,
       {inject("pread64", "error=EIO", scan_read(3)), "inject=close:error=EIO"},
       std::string(kReadEio) + kReadEio,
       1,
       0},
      {"a lost to: line, then the close",
       true,
       {"inject=close:error=EIO"},
       "",
       1,
       1,
       "/dev/full",
       kStoppedAfterOneField + "tagrun: " + kWriteEio},
      // The writes were made, but the sync or the close says they may not
      // have reached the disk: the run must not succeed.
      {"sync fails with EIO", true, {inject_sync("error=EIO")}, all + kWriteEio, 1, 5},
      {"sync fails with ENOSPC", true, {inject_sync("error=ENOSPC")}, all + kWriteEnospc, 1, 5},
      {"rewrite: close fails", true, {"inject=close:error=EIO"}, all + kWriteEio, 1, 5},
      {"find: close fails", false, {"inject=close:error=EIO"}, found + kReadEio, 1, 0},
      // Every other call fails with EINTR: each read and write is retried.
      {"find: reads interrupted", false, {"inject=pread64:error=EINTR:when=1+2"}, found, 0, 0},
      {"rewrite: reads interrupted", true, {"inject=pread64:error=EINTR:when=1+2"}, all, 0, 5},
      {"rewrite: writes interrupted", true, {"inject=pwrite64:error=EINTR:when=1+2"}, all, 0, 5},
      {"rewrite: sync interrupted", true, {inject(kSyncCall, "error=EINTR", kSync)}, all, 0, 5},
      {"rewrite: everything interrupted",
       true,
       {"inject=pread64,pwrite64," + kSyncCall + ":error=EINTR:when=1+2"},
       all,
       0,
       5},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, original_);
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    const CommandResult result =
        run_tagrun(args, {.wrapper = traced(c.inject, log()), .stdout_path = c.stdout_path});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(read_file(target_), with_fields_rewritten(c.fields_written));
    EXPECT_EQ(synced_after_last_write(), c.fields_written > 0);
  }
}

// The process killed or signalled at each point of a rewrite. While it
// scans and checks, before its first write, any of these signals ends it at
// once with the file as it was. From its first write on, SIGKILL ends it
// with the lines printed naming exactly the fields written (the kill comes
// as the call is entered, before it runs); SIGINT and SIGTERM are held back
// until the whole run is written, synced and reported, and then end it.
TEST_F(FaultInjectionTest, KilledOrSignalledAtAnyPoint) {
  struct Stage {
    const char* name;
    const char* call;
    int when;
    int fields_before;  // fields written before the call
  };
  const Stage stages[] = {
      {"the first scan read", "pread64", scan_read(1), 0},
      {"the second scan read", "pread64", scan_read(2), 0},
      {"the last scan read", "pread64", scan_read(kScanReads), 0},
      {"the first check, before any write", "pread64", check_read(0), 0},
      {"the first write", "pwrite64", field_write(0), 0},
      {"a middle write", "pwrite64", field_write(2), 2},
      {"the last write", "pwrite64", field_write(kFieldCount - 1), kFieldCount - 1},
      {"the sync", kSeam.sync_call, kSync, kFieldCount},
  };
  struct Signal {
    const char* name;
    int number;
  };
  for (const Signal signal :
       {Signal{"SIGKILL", SIGKILL}, Signal{"SIGINT", SIGINT}, Signal{"SIGTERM", SIGTERM}}) {
    for (const Stage& stage : stages) {
      SCOPED_TRACE(std::string(signal.name) + " at " + stage.name);
      write_file(target_, original_);
      const CommandResult result = run_tagrun(
          {target_, "100", "200"},
          {.wrapper =
               traced({inject(stage.call, std::string("signal=") + signal.name, stage.when)})});
      // strace ends by the signal that ended the tool, as a shell would see it.
      EXPECT_EQ(result.signal, signal.number);
      EXPECT_EQ(result.err, "");
      const bool writing = stage.call != std::string("pread64");
      const int fields = signal.number == SIGKILL || !writing ? stage.fields_before : kFieldCount;
      EXPECT_EQ(result.out, to_lines(fields));
      EXPECT_EQ(read_file(target_), with_fields_rewritten(fields));
    }
  }
}

std::optional<CommandResult> FaultInjectionTest::rewrite_held(
    const std::string& hold, const std::function<void(pid_t)>& while_held,
    const std::vector<std::string>& more) {
  write_file(target_, original_);
  std::vector<std::string> options{hold};
  options.insert(options.end(), more.begin(), more.end());
  ::unlink(log().c_str());  // a log left by an earlier run would be read as this one's
  // Its own process group, killed whole if the run is never held: a held
  // tool stays stopped after its tracer is gone. Its standard output and
  // error are pipes: a held run prints far less than a pipe holds, and a
  // pipe, unlike a file, is not bound by a file size limit set on the run.
  StartedCommand run =
      start_tagrun({target_, "100", "200"}, {.wrapper = traced(options, log()), .own_group = true});
  const pid_t tool = wait_until_stopped(run, log());
  if (tool <= 0) {
    return std::nullopt;
  }
  while_held(tool);
  ::kill(tool, SIGCONT);
  return run.finish();
}

// Another process truncates the file while a rewrite is held: the fields
// that still lie whole inside the file are rewritten, the first that does
// not is reported as a change, and the file is never extended.
TEST_F(FaultInjectionTest, TruncatedDuringRewrite) {
  struct TruncateCase {
    const char* name;
    std::string hold;
    std::int64_t size;
    int fields_written;
  };
  const std::string after_scan = inject("pread64", "signal=SIGSTOP", scan_read(kScanReads));
  const std::string after_first_write = inject("pwrite64", "signal=SIGSTOP", field_write(0));
  const TruncateCase cases[] = {
      {"after the scan, before any check", after_scan, 0, 0},
      {"after the scan, inside the first field", after_scan, 12, 0},
      {"after the first write, before the second field", after_first_write, kFields[1], 1},
      {"after the first write, inside the second field", after_first_write, kFields[1] + 4, 1},
      {"after the first write, past the third field", after_first_write, kFields[2] + 5, 3},
  };
  for (const TruncateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CommandResult> result =
        rewrite_held(c.hold, [&](pid_t) { ASSERT_EQ(::truncate(target_.c_str(), c.size), 0); });
    ASSERT_TRUE(result) << "the run was not held";
    EXPECT_EQ(result->out, to_lines(c.fields_written) + kChanged);
    EXPECT_EQ(result->exit_status, 1);
    Bytes expected = with_fields_rewritten(c.fields_written);
    expected.resize(static_cast<std::size_t>(c.size));
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_EQ(synced_after_last_write(), c.fields_written > 0);
  }
}

// Another process overwrites one byte of a planned field while a rewrite
// is held: a field that no longer holds its value, or whose tag byte is
// gone, is not written, and neither are the fields after it. Those written
// before it are synced, and a failed sync is told after the change.
TEST_F(FaultInjectionTest, OverwrittenDuringRewrite) {
  const std::string before_writes = inject("pread64", "signal=SIGSTOP", scan_read(kScanReads));
  const std::string after_first_write = inject("pwrite64", "signal=SIGSTOP", field_write(0));
  struct OverwriteCase {
    const char* name;
    std::string hold;
    std::int64_t offset;  // of the byte overwritten
    std::uint8_t byte;
    int fields_written;
    bool sync_fails = false;
  };
  const OverwriteCase cases[] = {
      {"before any write, the first field's value", before_writes, kFields[0] + 1, 0x00, 0},
      {"before any write, the first field's tag", before_writes, kFields[0], 0x07, 0},
      {"before any write, the last field's top value byte", before_writes, kFields[4] + 4, 0x80,
       kFieldCount - 1},
      {"after the first write, the third field's value", after_first_write, kFields[2] + 1, 0x00,
       2},
      {"after the first write, the third field's tag", after_first_write, kFields[2], 0x00, 2},
      {"after the first write, the third field's value; the sync fails", after_first_write,
       kFields[2] + 1, 0x00, 2, true},
  };
  for (const OverwriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CommandResult> result = rewrite_held(
        c.hold,
        [&](pid_t) {
          const FileDescriptor file(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
          ASSERT_TRUE(file.is_open());
          ASSERT_EQ(::pwrite(file.get(), &c.byte, 1, c.offset), 1);
        },
        c.sync_fails ? std::vector<std::string>{inject_sync("error=EIO")}
                     : std::vector<std::string>{});
    ASSERT_TRUE(result) << "the run was not held";
    EXPECT_EQ(result->out, to_lines(c.fields_written) + kChanged + (c.sync_fails ? kWriteEio : ""));
    EXPECT_EQ(result->exit_status, 1);
    Bytes expected = with_fields_rewritten(c.fields_written);
    expected[static_cast<std::size_t>(c.offset)] = c.byte;
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_EQ(synced_after_last_write(), c.fields_written > 0);
  }
}

// The file size limit (ulimit -f), set on a held run: the kernel refuses a
// write past it, or cuts one across it short, even inside an existing file.
// Known before the first write, a limit that the plan does not fit whole
// refuses the run with nothing written; lowered between writes, it stops
// the run before the first field that does not fit, never halfway through
// one, and never by the signal SIGXFSZ. A field whose write stopped midway
// and whose old bytes could not be put back is named by its location, the
// first byte of its value: the write of the third field is made to report
// two bytes written without writing them, and the limit, lowered then,
// stops the rest of the write and the put-back after one byte.
TEST_F(FaultInjectionTest, FileSizeLimit) {
  const std::string before_writes = inject("pread64", "signal=SIGSTOP", scan_read(kScanReads));
  const std::string after_first_write = inject("pwrite64", "signal=SIGSTOP", field_write(0));
  const std::string third_write_cut = inject("pwrite64", "retval=2:signal=SIGSTOP", field_write(2));
  const std::string third_torn =
      "the field at location " + std::to_string(kFields[2] + 1) + " holds part of its new value\n";
  struct LimitCase {
    const char* name;
    std::string hold;
    std::int64_t limit;  // bytes
    int fields_written;
    bool fails;
    std::string torn = "";  // the line after the failure's
  };
  const LimitCase cases[] = {
      {"before any write, inside the first field", before_writes, kFields[0] + 3, 0, true},
      {"before any write, past three fields", before_writes, kFields[3], 0, true},
      {"before any write, one byte short of the end", before_writes, kFileSize - 1, 0, true},
      {"before any write, at the end of the file", before_writes, kFileSize, kFieldCount, false},
      {"after the first write, inside the third field", after_first_write, kFields[2] + 3, 2, true},
      {"after the first write, at the third field's end", after_first_write,
       kFields[2] + TAGGED_VALUE_SIZE, 3, true},
      {"the third field's write cut short, its put-back too", third_write_cut, kFields[2] + 2, 2,
       true, third_torn},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CommandResult> result = rewrite_held(c.hold, [&](pid_t tool) {
      const auto bytes = static_cast<rlim_t>(c.limit);
      const rlimit limit{bytes, bytes};
      ASSERT_EQ(::prlimit(tool, RLIMIT_FSIZE, &limit, nullptr), 0);
    });
    ASSERT_TRUE(result) << "the run was not held";
    EXPECT_EQ(result->out, to_lines(c.fields_written) + (c.fails ? kWriteEfbig : "") + c.torn);
    EXPECT_EQ(result->err, "");
    EXPECT_EQ(result->signal, 0);
    EXPECT_EQ(result->exit_status, c.fails ? 1 : 0);
    EXPECT_EQ(read_file(target_), with_fields_rewritten(c.fields_written));
    EXPECT_EQ(synced_after_last_write(), c.fields_written > 0);
  }
}

// An address space limit (ulimit -v) too small for the run's buffers: a
// message and status 1 before anything is read or written, never an abort.
// Between the limits the outcomes cross over; each is one or the other.
TEST(LimitsTest, TooLittleMemoryIsAMessage) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
  }
  if (running_under_emulator()) {
    GTEST_SKIP() << "the emulator itself needs more address space than any limit here";
  }
  const TempDir dir;
  const std::string target = dir.file("target.bin");
  Bytes original;
  for (int i = 0; i < RUN_LENGTH; ++i) {
    const Bytes value = tagged(100 + i);
    original.insert(original.end(), value.begin(), value.end());
  }
  std::string all_found;
  std::string all_rewritten;
  Bytes rewritten;
  for (int i = 0; i < RUN_LENGTH; ++i) {
    all_found +=
        "found " + std::to_string(100 + i) + " at location " + std::to_string(5 * i + 1) + " \n";
    all_rewritten += "to: " + std::to_string(200 + i) + " \n";
    const Bytes value = tagged(200 + i);
    rewritten.insert(rewritten.end(), value.begin(), value.end());
  }
  const char* const kNoMemory = "not enough memory for the run\n";
  // In KiB. The tool needs about 16 MiB of address space here; the first
  // limit leaves it none for its buffers, the last plenty.
  const int limits[] = {4000, 8000, 12000, 16000, 20000, 65536};
  for (const bool rewrite : {false, true}) {
    for (const int kib : limits) {
      SCOPED_TRACE(std::to_string(kib) + " KiB" + (rewrite ? ", rewrite" : ", find"));
      write_file(target, original);
      std::vector<std::string> args{target, "100"};
      if (rewrite) args.push_back("200");
      const CommandResult result = run_tagrun(
          args, {.wrapper = {"/bin/sh", "-c",
                             "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh"}});
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.err, "");
      if (kib == limits[0] || (kib != limits[std::size(limits) - 1] && result.out == kNoMemory)) {
        EXPECT_EQ(result.out, kNoMemory);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(read_file(target), original);
      } else {
        EXPECT_EQ(result.out, rewrite ? all_rewritten : all_found);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(read_file(target), rewrite ? rewritten : original);
      }
    }
  }
}

// Too little address space for two readers, with exactly two planned (a
// 4 MiB file on two CPUs): the run reads with one rather than refusing.
// The least limit (to 256 KiB) that a run on one CPU, planned with one
// reader, needs is found first. A run on two CPUs gets 1 MiB more, too
// little for two readers' buffers and candidate list (2 MiB more than
// one's), and then 5 MiB more, enough for those but not for the second
// thread's stack (8 MiB, as the stack limit is set).
TEST(LimitsTest, TooLittleMemoryForTwoReadersGivesOne) {
  constexpr const char* kTaskset = "/usr/bin/taskset";
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
  }
  if (running_under_emulator()) {
    GTEST_SKIP() << "the emulator itself needs more address space than any limit here";
  }
  if (::access(kTaskset, X_OK) != 0 || env::available_cpus() < 2) {
    GTEST_SKIP() << "taskset is missing, or this process has one CPU";
  }
  if (!kSeam.counts_affinity) {
    GTEST_SKIP() << "needs sched_getaffinity to count the CPUs taskset leaves "
                    "(TAGRUN_LINUX_EXTENSIONS)";
  }
  const TempDir dir;
  const std::string target = dir.file("target.bin");
  Bytes file(std::size_t{4} << 20, 0x07);
  std::string found;
  for (int k = 0; k < 20; ++k) {
    const std::size_t at = file.size() / 20 * static_cast<std::size_t>(k) + 7;
    const Bytes value = tagged(100 + k);
    std::copy(value.begin(), value.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    found += "found " + std::to_string(100 + k) + " at location " + std::to_string(at + 1) + " \n";
  }
  write_file(target, file);
  const auto run_within = [&](int kib, const char* cpus) {
    return run_tagrun({target, "100"}, {.wrapper = {kTaskset, "-c", cpus, "/bin/sh", "-c",
                                                    "ulimit -s 8192 && ulimit -v " +
                                                        std::to_string(kib) + " && exec \"$@\"",
                                                    "sh"}});
  };
  int too_little = 4000;  // KiB: no run has its buffers within it
  int enough = 65536;
  ASSERT_EQ(run_within(enough, "0").out, found);
  while (enough - too_little > 256) {
    const int middle = too_little + (enough - too_little) / 2;
    (run_within(middle, "0").exit_status == 0 ? enough : too_little) = middle;
  }
  for (const int more : {1024, 5 * 1024}) {
    SCOPED_TRACE(std::to_string(enough) + " + " + std::to_string(more) + " KiB");
    const CommandResult two = run_within(enough + more, "0,1");
    EXPECT_EQ(two.out, found);
    EXPECT_EQ(two.err, "");
    EXPECT_EQ(two.exit_status, 0);
  }
}

// A run keeps to a small stack, well within the 128 KiB at least that the
// kernel maps for a process at its start: under a tight address space
// limit a stack that must grow later cannot, and the process would die of
// it in the middle of a run. A stack limit of 64 KiB makes any growth past
// it a fault at once.
TEST(LimitsTest, TheStartingStackIsEnough) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' own stack frames are far larger";
  }
  if (running_under_emulator()) {
    GTEST_SKIP() << "the emulator runs the tool on a stack of its own";
  }
  const TempDir dir;
  const std::string target = dir.file("target.bin");
  Bytes file(std::size_t{4} << 20, 0x07);
  std::string found;
  std::string rewritten;
  for (int k = 0; k < 20; ++k) {
    const std::size_t at = file.size() / 20 * static_cast<std::size_t>(k) + 7;
    const Bytes value = tagged(100 + k);
    std::copy(value.begin(), value.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    found += "found " + std::to_string(100 + k) + " at location " + std::to_string(at + 1) + " \n";
    rewritten += "to: " + std::to_string(300 + k) + " \n";
  }
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "find");
    write_file(target, file);
    std::vector<std::string> args{target, "100"};
    if (rewrite) args.push_back("300");
    const CommandResult run =
        run_tagrun(args, {.wrapper = {"/bin/sh", "-c", "ulimit -s 64 && exec \"$@\"", "sh"}});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, rewrite ? rewritten : found);
    EXPECT_EQ(run.exit_status, 0);
  }
}

// Another process sends a signal while a rewrite writes. A fault signal,
// which the tool cannot block without hiding a real fault, is held back
// like a terminating one: every field is written, the file synced and
// closed and every line printed, a failure's message included, and only
// then does the signal end the process.
TEST_F(FaultInjectionTest, SignalSentDuringTheWritesIsHeld) {
  struct Sent {
    const char* name;
    int number;
  };
  const Sent signals[] = {{"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},
                          {"SIGTRAP", SIGTRAP}, {"SIGSYS", SIGSYS},   {"SIGFPE", SIGFPE},
                          {"SIGILL", SIGILL},   {"SIGTERM", SIGTERM}};
  const std::string after_first_write = inject("pwrite64", "signal=SIGSTOP", field_write(0));
  for (const bool sync_fails : {false, true}) {
    for (const Sent signal : signals) {
      SCOPED_TRACE(std::string(signal.name) + (sync_fails ? ", the sync fails" : ""));
      // AddressSanitizer catches the first three itself, and a hold leaves
      // a handler it did not install alone: the report would come at once.
      // qemu-user takes all four, sent by another process, for faults of
      // its own, and at times dies of SIGSEGV.
      const bool fault_like = signal.number == SIGSEGV || signal.number == SIGBUS ||
                              signal.number == SIGFPE || signal.number == SIGILL;
      if ((kSanitized && fault_like && signal.number != SIGILL) ||
          (running_under_emulator() && fault_like)) {
        continue;
      }
      const std::optional<CommandResult> result = rewrite_held(
          after_first_write,
          [&](pid_t tool) {
            const rlimit no_core{0, 0};  // most of these dump core
            ASSERT_EQ(::prlimit(tool, RLIMIT_CORE, &no_core, nullptr), 0);
            ASSERT_EQ(::kill(tool, signal.number), 0);
          },
          sync_fails ? std::vector<std::string>{inject_sync("error=EIO")}
                     : std::vector<std::string>{});
      ASSERT_TRUE(result) << "the run was not held";
      EXPECT_EQ(result->signal, signal.number);
      EXPECT_EQ(result->out, to_lines(kFieldCount) + (sync_fails ? kWriteEio : ""));
      // A cross build's emulator tells of a signal that dumps core.
      EXPECT_TRUE(result->err.empty() || (running_under_emulator() &&
                                          result->err.starts_with("qemu: uncaught target signal")))
          << result->err;
      EXPECT_EQ(read_file(target_), with_fields_rewritten(kFieldCount));
      // The sync was made before the signal took effect, not skipped.
      const Bytes trace_bytes = read_file(log());
      const std::string trace(trace_bytes.begin(), trace_bytes.end());
      const std::size_t sync = trace.find(kSyncCall + "(");
      EXPECT_NE(sync, std::string::npos);
      EXPECT_LT(sync, trace.find(std::string("+++ killed by ") + signal.name));
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
