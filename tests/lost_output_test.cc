// The report when it cannot be delivered, or would land in the target file:
// standard output closed, full, a pipe whose reader is gone, or past the
// file size limit; standard output or standard error open on the target
// itself, alone or with the other stream failing too; interruptions. Each
// case checks what was printed where, the exit status and the file's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// Marks the file at path append-only (chattr +a) while it lives: no one,
// not even root, can then open it for writing but to append. Where that is
// refused (a file system without the flag, or a process without
// CAP_LINUX_IMMUTABLE), refusal() says why.
class AppendOnly {
 public:
  explicit AppendOnly(const std::string& path)
      : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (!file_.is_open() || ::ioctl(file_.get(), FS_IOC_GETFLAGS, &flags_) != 0) {
      refusal_ = std::strerror(errno);
      return;
    }
    int append_only = flags_ | FS_APPEND_FL;
    if (::ioctl(file_.get(), FS_IOC_SETFLAGS, &append_only) != 0) {
      refusal_ = std::strerror(errno);
      return;
    }
    set_ = true;
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  // Cleared, or the file could not be removed.
  ~AppendOnly() {
    if (set_) {
      ::ioctl(file_.get(), FS_IOC_SETFLAGS, &flags_);
    }
  }

  [[nodiscard]] const std::string& refusal() const { return refusal_; }

 private:
  FileDescriptor file_;
  int flags_ = 0;
  bool set_ = false;
  std::string refusal_;
};

// The file holding 100, 101 and 102 after "head" (CommandLineTest's).
class LostOutputTest : public CommandLineTest {};

// Standard output that cannot be written: closed (the target must not take
// its descriptor, or the report would land in the file), full, a pipe whose
// reader is gone (no SIGPIPE), a file past the size limit (no SIGXFSZ).
// A find's report, longer than the tool's output buffer, is lost and told
// on standard error, the file untouched. A rewrite stops after its first
// field, whose "to:" line is lost: the lines are the record of what it
// wrote, and standard error names that field.
TEST_F(LostOutputTest, StandardOutputThatFails) {
  Bytes original = original_;
  for (int i = 0; i < 5000; ++i) {
    const Bytes value = tagged(100);
    original.insert(original.end(), value.begin(), value.end());
  }
  Bytes first_rewritten = original;
  store_value(200, &first_rewritten[5]);
  struct OutputCase {
    std::string stdout_path;
    const char* reason;
    std::vector<std::string> wrapper;  // words before the tool's command
    bool rewrite;  // whether a rewrite loses its first line (the limit lets three pass)
  };
  // A file size limit (in 512-byte blocks) binds standard output too, when
  // it is a file: its write must fail and be reported, not raise SIGXFSZ.
  const std::vector<std::string> size_limit{"/bin/sh", "-c", "ulimit -f 1 && exec \"$@\"", "sh"};
  const OutputCase cases[] = {
      {kClosedStdout, "Bad file descriptor", {}, true},
      {"/dev/full", "No space left on device", {}, true},
      {kClosedPipe, "Broken pipe", {}, true},
      {dir_.file("report.txt"), "File too large", size_limit, false},
  };
  for (const OutputCase& output : cases) {
    SCOPED_TRACE(output.stdout_path);
    const std::string write_error = std::string("tagrun: write error: ") + output.reason + "\n";
    write_file(target_, original);
    const RunOptions options{.wrapper = output.wrapper, .stdout_path = output.stdout_path};
    const CommandResult find = run_tagrun({target_, "100"}, options);
    EXPECT_EQ(find.err, write_error);
    EXPECT_EQ(find.exit_status, 1);
    EXPECT_EQ(read_file(target_), original);
    if (!output.rewrite) {
      continue;
    }
    const CommandResult rewrite = run_tagrun({target_, "100", "200"}, options);
    EXPECT_EQ(rewrite.err, write_error +
                               "tagrun: the rewrite stopped there: 1 field was written, the last "
                               "at location 5, whose to: line may be missing\n");
    EXPECT_EQ(rewrite.exit_status, 1);
    EXPECT_EQ(read_file(target_), first_rewritten);
  }
}

// Standard output or standard error open on the target file itself, by any
// name and in any mode: the run is refused before the file is read, with
// the file untouched, and the message goes to the other stream. So too
// when the tool cannot open the file at all (append-only, which the shell
// can still open to append): its message, which goes to standard output,
// goes nowhere.
TEST_F(LostOutputTest, ReportAimedAtTheTargetIsRefused) {
  const std::string hard_link = dir_.file("hard-link.bin");
  ASSERT_EQ(::link(target_.c_str(), hard_link.c_str()), 0);
  constexpr const char* kOutIsTarget = "tagrun: standard output is the target file\n";
  constexpr const char* kErrIsTarget = "standard error is the target file\n";
  struct RedirectCase {
    const char* redirect;  // shell redirections; $t is the target, $l a hard link to it
    bool rewrite;
    const char* out;
    const char* err;
    bool append_only = false;  // the target marked append-only
  };
  const RedirectCase cases[] = {
      {">>\"$t\"", true, "", kOutIsTarget},
      {">>\"$t\"", false, "", kOutIsTarget},
      {"1<>\"$t\"", true, "", kOutIsTarget},
      {"1<>\"$t\"", false, "", kOutIsTarget},
      {">>\"$l\"", true, "", kOutIsTarget},
      {"2>>\"$t\"", true, kErrIsTarget, ""},
      {"2<>\"$l\"", false, kErrIsTarget, ""},
      {">>\"$t\" 2>&1", true, "", ""},
      // The stream that carries the message fails, and the other one is the
      // file: nothing is said at all.
      {">&- 2<>\"$t\"", true, "", ""},
      {">&- 2>>\"$t\"", false, "", ""},
      {">/dev/full 2>>\"$t\"", true, "", ""},
      {"2>&- >>\"$t\"", true, "", ""},
      {"2>/dev/full 1<>\"$t\"", false, "", ""},
      {">>\"$t\"", true, "", "", true},
      {">>\"$t\"", false, "", "", true},
  };
  std::string append_only_refusal;
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(std::string(c.redirect) + (c.rewrite ? ", rewrite" : ", find") +
                 (c.append_only ? ", append-only" : ""));
    write_file(target_, original_);
    std::optional<AppendOnly> append_only;
    if (c.append_only) {
      append_only.emplace(target_);
      if (!append_only->refusal().empty()) {
        append_only_refusal = append_only->refusal();
        continue;
      }
    }
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    const CommandResult result = run_tagrun(
        args,
        {.wrapper = {"/bin/sh", "-c", std::string("t=$1 l=$2; shift 2; exec \"$@\" ") + c.redirect,
                     "sh", target_, hard_link}});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_file(target_), original_);
  }
  if (!append_only_refusal.empty()) {
    GTEST_SKIP() << "the append-only rows: chattr +a is refused here: " << append_only_refusal;
  }
}

// Standard output that fills up in the middle of a rewrite: each field's
// line is out before the next field is written, so the rewrite stops at
// the first line that cannot be written, and standard error names how many
// fields were written and where the last one lies.
TEST_F(LostOutputTest, ReportThatFillsUpStopsTheWrites) {
  const std::string report = dir_.file("report.txt");
  constexpr int kFields = 100;
  Bytes original;
  for (int i = 0; i < kFields; ++i) {
    const Bytes value = tagged(100 + i);
    original.insert(original.end(), value.begin(), value.end());
  }
  write_file(target_, original);
  // 512 bytes of report: 56 lines of 9 bytes, and 8 bytes of the 57th.
  const CommandResult result = run_tagrun(
      {target_, "100", "300"},
      {.wrapper = {"/bin/sh", "-c", "ulimit -f 1 && exec \"$@\"", "sh"}, .stdout_path = report});
  constexpr int kWritten = 57;
  std::string lines;
  Bytes expected = original;
  for (int i = 0; i < kWritten; ++i) {
    lines += "to: " + std::to_string(300 + i) + " \n";
    store_value(300 + i, &expected[static_cast<std::size_t>(5 * i + 1)]);
  }
  const Bytes printed = read_file(report);
  EXPECT_EQ(std::string(printed.begin(), printed.end()), lines.substr(0, 512));
  EXPECT_EQ(result.err,
            "tagrun: write error: File too large\n"
            "tagrun: the rewrite stopped there: 57 fields were written, the last at "
            "location 281, whose to: line may be missing\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(target_), expected);
}

// Interruptions of the writes to standard output are retried, not taken
// for lost output; standard error may be closed, as it is used only when
// something fails.
TEST_F(LostOutputTest, InterruptedOrMissingStreamsLoseNothing) {
  struct StreamCase {
    const char* name;
    std::vector<std::string> wrapper;  // words before the tool's command
  };
  const StreamCase cases[] = {
      {"every other write to standard output interrupted",
       strace_before("/dev/null", "", {"trace=write", "inject=write:error=EINTR:when=1+2"})},
      {"standard error closed", {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wrapper[0] == kStrace && !strace_can_trace()) {
      continue;
    }
    for (const bool rewrite : {false, true}) {
      write_file(target_, original_);
      std::vector<std::string> args{target_, "100"};
      if (rewrite) args.push_back("200");
      const CommandResult result = run_tagrun(args, {.wrapper = c.wrapper});
      EXPECT_EQ(result.out, rewrite ? kRewroteAll : kFoundAll);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(read_file(target_), rewrite ? rewritten_ : original_);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
