// The lock that serialises runs on one file: what it waits for and what
// not, the notice a waiting run prints, how long it is held, what happens
// where the system refuses it, and many runs started together on one file.
// Windows has the waits for another run's lock: the other kinds of lock,
// /proc/locks, strace and the shell are POSIX's.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "env/env.h"
#include "file_access.h"
#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// A run that neither ends nor waits by then has gone wrong: fail rather
// than hang the suite.
constexpr auto kPatience = std::chrono::seconds(60);

std::string notice(const std::string& path) {
  return lines("tagrun: waiting for another process to release its lock on " + path + "\n");
}

#ifndef _WIN32
// How many lock requests wait in /proc/locks on the file with this inode
// number. The device is left out of the match: a stacked file system can
// show one there other than the one stat gives.
int lock_waiters_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string file = ":";
  file += std::to_string(inode);
  file += ' ';
  int waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) {
      ++waiters;
    }
  }
  return waiters;
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}
#endif

// A lock on the target held by the test, as another program would hold it.
// Another run's is taken as the tool takes it (env::lock_whole_file): an
// open file description lock on POSIX, LockFileEx on Windows. POSIX record
// locks (F_SETLK) are the kind lockf(3) and many programs take, of the
// whole file or of a range (kLockfRange: bytes 9 to 13, the middle field
// of the tests' file); flock(2) locks are a separate kind.
enum class Holder {
  kRunWrite,
  kRunRead,
#ifndef _WIN32
  kPosixWrite,
  kPosixRead,
  kLockfRange,
  kFlock,
#endif
};

class HeldLock {
 public:
  HeldLock(const std::string& path, Holder holder) : file_(open_file(path)) {
    switch (holder) {
      case Holder::kRunWrite:
      case Holder::kRunRead:
        held_ = env::lock_whole_file(file_.handle(),
                                     holder == Holder::kRunWrite ? env::LockMode::kExclusive
                                                                 : env::LockMode::kShared,
                                     false)
                    .taken;
        break;
#ifndef _WIN32
      case Holder::kFlock:
        held_ = ::flock(descriptor(), LOCK_EX | LOCK_NB) == 0;
        break;
      case Holder::kLockfRange:
        held_ = ::lseek(descriptor(), 9, SEEK_SET) == 9 && ::lockf(descriptor(), F_TLOCK, 5) == 0;
        break;
      case Holder::kPosixWrite:
      case Holder::kPosixRead: {
        struct flock whole {};
        whole.l_type = holder == Holder::kPosixRead ? F_RDLCK : F_WRLCK;
        whole.l_whence = SEEK_SET;
        held_ = ::fcntl(descriptor(), F_SETLK, &whole) == 0;
        break;
      }
#endif
    }
  }

  [[nodiscard]] bool held() const { return held_; }

  // The file's bytes, read through the holder's own handle: opening and
  // closing another in this process would drop a POSIX lock.
  [[nodiscard]] Bytes contents() {
    if (file_.measure() != 0) return {};
    Bytes bytes(static_cast<std::size_t>(file_.size()));
    const Transfer read = read_at(file_.handle(), std::as_writable_bytes(std::span(bytes)), 0);
    bytes.resize(read.bytes);
    return bytes;
  }

  // Writes bytes at offset, as a holder changes the file under its lock.
  [[nodiscard]] bool write(std::int64_t offset, const Bytes& bytes) const {
    return write_at(file_.handle(), std::as_bytes(std::span(bytes)), offset).error == 0;
  }

  // Every kind of lock goes with the handle.
  void release() { (void)file_.close(); }

 private:
#ifndef _WIN32
  [[nodiscard]] int descriptor() const { return static_cast<int>(file_.handle()); }
#endif

  env::TargetFile file_;
  bool held_ = false;
};

enum class Watched { kEnded, kWaiting, kTimedOut };

// Watches run until it ends or waits for a lock on the file at path: until
// some process waits for one in /proc/locks; on Windows, which shows no
// one waiting, until it has said it waits (it says so before it waits)
// and has not ended a moment later, as a run that did not wait would.
Watched watch(StartedCommand& run, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.ended()) return Watched::kEnded;
#ifdef _WIN32
    if (run.err() == notice(path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return run.ended() ? Watched::kEnded : Watched::kWaiting;
    }
#else
    if (lock_waiters_on(inode_of(path)) > 0) return Watched::kWaiting;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Watched::kTimedOut;
}

// A run of the tool with args, watched while it runs: on POSIX a process
// group of its own, killed whole if still running at the end of the test,
// for a tool stopped under strace stays stopped once its tracer is gone.
StartedCommand start_watched(const std::vector<std::string>& args,
                             std::vector<std::string> wrapper = {}) {
  return start_tagrun(args, {.wrapper = std::move(wrapper), .own_group = true});
}

// The file holding 100, 101 and 102 after "head" (CommandLineTest's).
class FileLockTest : public CommandLineTest {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The rows below are of the open file description lock the tool takes
    // on Linux; a build without it takes a flock(2) lock, which other
    // programs' lockf and fcntl locks do not meet on Linux.
    if (!kSeam.ofd_locks) {
      GTEST_SKIP() << "needs open file description locks (TAGRUN_LINUX_EXTENSIONS)";
    }
#endif
    CommandLineTest::SetUp();
  }
};

// A rewrite waits for any lock another holds on any part of the file, a
// find only for a lock taken for writing, so that two finds share the
// file; a flock(2) lock is another kind and stops neither. A waiting run
// says so once on standard error, touches nothing, and goes on once the
// lock is released.
TEST_F(FileLockTest, WaitsForConflictingLocksOnly) {
  struct WaitCase {
    const char* name;
    Holder holder;
    bool rewrite;
    bool waits;
  };
  const WaitCase cases[] = {
      {"find, another run's write lock", Holder::kRunWrite, false, true},
      {"rewrite, another run's write lock", Holder::kRunWrite, true, true},
      {"find, another run's read lock", Holder::kRunRead, false, false},
      {"rewrite, another run's read lock", Holder::kRunRead, true, true},
#ifndef _WIN32
      {"find, a POSIX write lock", Holder::kPosixWrite, false, true},
      {"rewrite, a POSIX write lock", Holder::kPosixWrite, true, true},
      {"find, a POSIX read lock", Holder::kPosixRead, false, false},
      {"rewrite, a POSIX read lock", Holder::kPosixRead, true, true},
      // The run's lock covers the whole file, not only its start.
      {"find, a lockf lock on the middle of the file", Holder::kLockfRange, false, true},
      {"rewrite, a lockf lock on the middle of the file", Holder::kLockfRange, true, true},
      {"find, a flock lock", Holder::kFlock, false, false},
      {"rewrite, a flock lock", Holder::kFlock, true, false},
#endif
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, original_);
    HeldLock holder(target_, c.holder);
    ASSERT_TRUE(holder.held());
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    StartedCommand run = start_watched(args);
    const Watched watched = watch(run, target_);
    ASSERT_EQ(watched, c.waits ? Watched::kWaiting : Watched::kEnded);
    if (c.waits) {
      // The notice is written before the wait begins, so it is there now.
      EXPECT_EQ(run.err(), notice(target_));
      EXPECT_EQ(holder.contents(), original_);
      EXPECT_FALSE(run.ended());
    }
    holder.release();
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, lines(c.rewrite ? kRewroteAll : kFoundAll));
    EXPECT_EQ(result.err, c.waits ? notice(target_) : "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(target_), c.rewrite ? rewritten_ : original_);
  }
}

// A run that waited works on the file as the holder left it: a field the
// holder changed, and one it appended, which lies past the length the file
// had when the run opened it.
TEST_F(FileLockTest, WaitingRunSeesTheFileAsTheHolderLeftIt) {
  const Bytes changed = concat({text_bytes("head"), tagged(100), tagged(555), tagged(102)});
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "find");
    write_file(target_, original_);
    HeldLock holder(target_, Holder::kRunWrite);
    ASSERT_TRUE(holder.held());
    std::vector<std::string> args{target_, "100"};
    if (rewrite) args.push_back("200");
    StartedCommand run = start_watched(args);
    ASSERT_EQ(watch(run, target_), Watched::kWaiting);
    ASSERT_TRUE(holder.write(9, tagged(555)));
    ASSERT_TRUE(holder.write(static_cast<std::int64_t>(original_.size()), tagged(103)));
    holder.release();
    const CommandResult result = run.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, notice(target_));
    if (rewrite) {
      EXPECT_EQ(result.out, lines("to: 200 \nto: 202 \nto: 203 \n"));
      EXPECT_EQ(read_file(target_),
                concat({text_bytes("head"), tagged(200), tagged(555), tagged(202), tagged(203)}));
    } else {
      EXPECT_EQ(result.out, lines("found 100 at location 5 \nfound 102 at location 15 \n"
                                  "found 103 at location 20 \n"));
      EXPECT_EQ(read_file(target_), concat({changed, tagged(103)}));
    }
  }
}

#ifndef _WIN32
// strace before the tool, tracing |calls| on path's descriptor only, with
// the -e options given, its log written to log.
std::vector<std::string> traced(const std::string& path, const std::string& log,
                                const std::string& calls, const std::vector<std::string>& options) {
  std::vector<std::string> all{"trace=" + calls};
  all.insert(all.end(), options.begin(), options.end());
  return strace_before(log, path, all);
}

std::string text_of(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Standard error open on the target file is refused before the lock is
// asked for: the notice would be written into the file.
TEST_F(FileLockTest, StandardErrorOnTheTargetIsRefusedBeforeWaiting) {
  HeldLock holder(target_, Holder::kRunWrite);
  ASSERT_TRUE(holder.held());
  StartedCommand run =
      start_watched({target_, "100", "200"},
                    {"/bin/sh", "-c", "t=$1; shift; exec \"$@\" 2>>\"$t\"", "sh", target_});
  ASSERT_EQ(watch(run, target_), Watched::kEnded);
  EXPECT_EQ(holder.contents(), original_);
  holder.release();
  const CommandResult result = run.finish();
  EXPECT_EQ(result.out, "standard error is the target file\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(target_), original_);
}

// Many runs on one file at once, rewrites of the run of 1000 to 5000 and
// back and finds of both: each must act as if it ran alone, in some order.
// The file holds the run of 1000 (state X) or of 5000 (state Y), one field
// per value, spread over 8 MiB so that a scan takes a while. Run
// alone, a rewrite prints every "to:" line and turns X into Y (or Y into
// X), or finds nothing and prints nothing; a find prints every field or
// none. The runs are started while the test holds the file, then let go
// all at once; and started with nothing held.
TEST_F(FileLockTest, ManyRunsAtOnceActAsIfOneAfterAnother) {
  constexpr std::int64_t kSpacing = 47381;
  constexpr std::int32_t kX = 1000;
  constexpr std::int32_t kY = 5000;
  const auto state = [&](std::int32_t first) {
    Bytes bytes(static_cast<std::size_t>(kSpacing * RUN_LENGTH), 0);
    for (int i = 0; i < RUN_LENGTH; ++i) {
      const Bytes field = tagged(first + i);
      std::copy(field.begin(), field.end(), bytes.begin() + kSpacing * i + 11);
    }
    return bytes;
  };
  const auto to_lines = [](std::int32_t first) {
    std::string lines;
    for (int i = 0; i < RUN_LENGTH; ++i) lines += "to: " + std::to_string(first + i) + " \n";
    return lines;
  };
  const auto found_lines = [&](std::int32_t first) {
    std::string lines;
    for (int i = 0; i < RUN_LENGTH; ++i) {
      lines += "found " + std::to_string(first + i) + " at location " +
               std::to_string(kSpacing * i + 12) + " \n";
    }
    return lines;
  };
  const Bytes x = state(kX);
  const Bytes y = state(kY);
  // What a run prints alone on the file when it acts on it (all) or finds
  // nothing to act on, and which of these needs Y to be there.
  struct Kind {
    std::vector<std::string> values;
    std::string all;
    bool all_needs_y;
    bool none_needs_y;
  };
  const Kind x_to_y{{std::to_string(kX), std::to_string(kY)}, to_lines(kY), false, true};
  // Its Y is counted by the alternation below.
  const Kind y_to_x{{std::to_string(kY), std::to_string(kX)}, to_lines(kX), false, false};
  const Kind find_x{{std::to_string(kX)}, found_lines(kX), false, true};
  const Kind find_y{{std::to_string(kY)}, found_lines(kY), true, false};
  const Kind* const round_kinds[] = {&x_to_y, &y_to_x, &find_x, &x_to_y, &y_to_x, &find_y};
  constexpr int kRounds = 3;  // 12 rewrites and 6 finds
  for (const bool held_first : {true, false}) {
    SCOPED_TRACE(held_first ? "let go all at once" : "started together");
    write_file(target_, x);
    std::unique_ptr<HeldLock> holder;
    if (held_first) {
      holder = std::make_unique<HeldLock>(target_, Holder::kRunWrite);
      ASSERT_TRUE(holder->held());
    }
    std::vector<const Kind*> run_kinds;
    std::vector<StartedCommand> runs;
    for (int round = 0; round < kRounds; ++round) {
      for (const Kind* kind : round_kinds) {
        std::vector<std::string> args{target_};
        args.insert(args.end(), kind->values.begin(), kind->values.end());
        run_kinds.push_back(kind);
        runs.push_back(start_watched(args));
      }
    }
    if (held_first) {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      const auto waiting = static_cast<int>(runs.size());
      while (lock_waiters_on(inode_of(target_)) < waiting &&
             std::chrono::steady_clock::now() < deadline &&
             std::none_of(runs.begin(), runs.end(), [](auto& run) { return run.ended(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(lock_waiters_on(inode_of(target_)), waiting);
      // Each run printed its notice before it began to wait.
      for (auto& run : runs) {
        ASSERT_EQ(run.err(), notice(target_));
      }
      EXPECT_EQ(holder->contents(), x);
      holder->release();
    }
    // Whether the outcomes fit one order: the rewrites that acted turn X
    // into Y, then Y into X, and so on, so they alternate from X; any other
    // outcome fits where the file held X, or, if it needs Y, once Y was made.
    int made_y = 0;
    int made_x = 0;
    bool needs_y = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      const CommandResult result = runs[i].finish();
      const Kind* const kind = run_kinds[i];
      EXPECT_EQ(result.exit_status, 0);
      if (held_first) {
        EXPECT_EQ(result.err, notice(target_));
      } else {
        EXPECT_TRUE(result.err.empty() || result.err == notice(target_)) << result.err;
      }
      const bool all = result.out == kind->all;
      EXPECT_TRUE(all || result.out.empty())
          << "a run acted on a file another was changing: it printed "
          << std::count(result.out.begin(), result.out.end(), '\n') << " of its " << RUN_LENGTH
          << " lines";
      if (all && kind == &x_to_y) ++made_y;
      if (all && kind == &y_to_x) ++made_x;
      needs_y = needs_y || (all ? kind->all_needs_y : kind->none_needs_y);
    }
    const Bytes after = read_file(target_);
    ASSERT_TRUE(after == x || after == y) << "the file is neither all X nor all Y";
    EXPECT_EQ(made_y - made_x, after == y ? 1 : 0)
        << made_y << " rewrites of X to Y and " << made_x << " of Y to X";
    if (needs_y) {
      EXPECT_GE(made_y, 1) << "a run saw Y, which no run made";
    }
  }
}

// The lock is taken before the first read and held until the close: the
// run is stopped just after its first read, its first write and its sync,
// and another open file then finds the run's lock on the file.
TEST_F(FileLockTest, HeldFromTheFirstReadToTheClose) {
  if (!strace_can_trace()) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  struct HoldCase {
    const char* name;
    bool rewrite;
    const char* call;
    bool waits_first;  // for a lock the test holds at its start
  };
  const HoldCase cases[] = {
      {"find, after its first read", false, "pread64", false},
      {"rewrite, after its first read", true, "pread64", false},
      {"rewrite, after its first write", true, "pwrite64", false},
      {"rewrite, after its sync", true, "fdatasync", false},
      {"find that waited, after its first read", false, "pread64", true},
      {"rewrite that waited, after its sync", true, "fdatasync", true},
  };
  const std::string log = dir_.file("strace.log");
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, original_);
    ::unlink(log.c_str());
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    HeldLock holder(target_, Holder::kRunWrite);
    ASSERT_TRUE(holder.held());
    if (!c.waits_first) holder.release();
    StartedCommand run =
        start_watched(args, traced(target_, log, "pread64,pwrite64,fdatasync,close",
                                   {std::string("inject=") + c.call + ":signal=SIGSTOP:when=1"}));
    if (c.waits_first) {
      ASSERT_EQ(watch(run, target_), Watched::kWaiting);
      holder.release();
    }
    const pid_t tool = wait_until_stopped(run, log);
    ASSERT_GT(tool, 0) << "the run was not held";
    const LockSeen held = conflicting_lock(target_);
    EXPECT_EQ(held.type, c.rewrite ? F_WRLCK : F_RDLCK);
    EXPECT_EQ(held.pid, -1) << "not an open file description lock";
    ::kill(tool, SIGCONT);
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, lines(c.rewrite ? kRewroteAll : kFoundAll));
    EXPECT_EQ(result.err, c.waits_first ? notice(target_) : "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(conflicting_lock(target_).type, F_UNLCK);
  }
}

// Where the system refuses the lock for a reason other than a conflict (a
// file system that keeps no locks), the run goes on unlocked and says
// nothing of it. An interrupted attempt or wait is made again.
TEST_F(FileLockTest, RefusedOrInterruptedLockCalls) {
  if (!strace_can_trace()) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  // Which fcntl call on the file is the attempt; a wait is the one after it.
  const std::string log = dir_.file("strace.log");
  ASSERT_EQ(run_tagrun({target_, "100", "200"}, {.wrapper = traced(target_, log, "fcntl", {})})
                .exit_status,
            0);
  int attempt = 0;
  {
    std::istringstream lines(text_of(log));
    int calls = 0;
    for (std::string line; attempt == 0 && std::getline(lines, line);) {
      if (line.find("fcntl(") == std::string::npos) continue;
      ++calls;
      if (line.find("F_OFD_SETLK,") != std::string::npos) attempt = calls;
    }
  }
  ASSERT_GT(attempt, 0) << text_of(log);
  struct CallCase {
    const char* name;
    bool held;  // by another open file
    std::string inject;
    bool waits;
  };
  const auto inject = [](const char* error, int when) {
    return std::string("inject=fcntl:error=") + error + ":when=" + std::to_string(when);
  };
  const CallCase cases[] = {
      {"no locks on the file system (ENOLCK)", false, inject("ENOLCK", attempt), false},
      {"no locks on the file system (EINVAL)", false, inject("EINVAL", attempt), false},
      {"the attempt interrupted", true, inject("EINTR", attempt), true},
      {"the wait interrupted", true, inject("EINTR", attempt + 1), true},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, original_);
    std::optional<HeldLock> holder;
    if (c.held) {
      holder.emplace(target_, Holder::kRunWrite);
      ASSERT_TRUE(holder->held());
    }
    StartedCommand run =
        start_watched({target_, "100", "200"}, traced(target_, "/dev/null", "fcntl", {c.inject}));
    if (c.held) {
      ASSERT_EQ(watch(run, target_), Watched::kWaiting);
      EXPECT_EQ(holder->contents(), original_);
      holder->release();
    }
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, lines(kRewroteAll));
    EXPECT_EQ(result.err, c.waits ? notice(target_) : "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(target_), rewritten_);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tagrun::testing
