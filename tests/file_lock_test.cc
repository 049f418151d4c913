// The lock that serialises runs on one file: what it waits for and what
// not, the notice a waiting run prints, how long it is held, what happens
// where the system refuses it, and many runs started together on one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env/env.h"
#include "file_access.h"
#include "tagged_value.h"
#include "test_util.h"

extern char** environ;

namespace tagrun::testing {
namespace {

// A run that neither ends nor waits by then has gone wrong: fail rather
// than hang the suite.
constexpr auto kPatience = std::chrono::seconds(60);

std::string notice(const std::string& path) {
  return "tagrun: waiting for another process to release its lock on " + path + "\n";
}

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

// The lock of the kind runs take (kSeam) that another open file finds on
// path: its type, F_WRLCK or F_RDLCK (F_UNLCK when none, -1 when the
// question fails), and whether it belongs to an open file rather than to a
// process. An open file description lock is asked for with F_OFD_GETLK,
// which gives a pid of -1 for one, its owner's for a POSIX record lock; a
// flock(2) lock, which always belongs to its open file, is found by trying
// to take one that conflicts, without waiting.
struct FoundLock {
  short type = -1;
  bool of_open_file = false;
};
FoundLock runs_lock_on(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.is_open()) return {};
  if (kSeam.ofd_locks) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(file.get(), F_OFD_GETLK, &query) != 0) return {};
    return {query.l_type, query.l_pid == -1};
  }
  // The probe's own lock goes with its descriptor.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return {F_UNLCK, true};
  if (errno != EWOULDBLOCK) return {};
  if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) return {F_RDLCK, true};
  return {errno == EWOULDBLOCK ? short{F_WRLCK} : short{-1}, true};
}

// A lock on the target held by the test, as another program would hold it.
// Open file description locks are the kind tagrun takes, or in a build
// without them (kSeam), flock(2) locks; POSIX record locks (F_SETLK) are
// the kind lockf(3) and many programs take, of the whole file or of a
// range (kLockfRange: bytes 9 to 13, the middle field of the tests' file).
// On Linux the flock(2) kind and the other two are kinds apart.
enum class Holder {
  kOfdWrite,
  kOfdRead,
  kPosixWrite,
  kPosixRead,
  kLockfRange,
  kFlockWrite,
  kFlockRead
};

// What another run holds while it writes.
constexpr Holder kRunsWriteLock = kSeam.ofd_locks ? Holder::kOfdWrite : Holder::kFlockWrite;

// The tests below are of a lock that belongs to the open file. A build with
// neither kind takes a POSIX record lock, which belongs to the process.
bool runs_lock_belongs_to_the_open_file() { return kSeam.ofd_locks || kSeam.flock; }
constexpr const char* kNoOpenFileLock =
    "needs open file description locks or flock(2); this build takes POSIX record locks";

class HeldLock {
 public:
  HeldLock(const std::string& path, Holder holder)
      : file_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (holder == Holder::kFlockWrite || holder == Holder::kFlockRead) {
      held_ =
          ::flock(file_.get(), (holder == Holder::kFlockWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
      return;
    }
    if (holder == Holder::kLockfRange) {
      held_ = ::lseek(file_.get(), 9, SEEK_SET) == 9 && ::lockf(file_.get(), F_TLOCK, 5) == 0;
      return;
    }
    struct flock whole {};
    whole.l_type = holder == Holder::kOfdRead || holder == Holder::kPosixRead ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool posix = holder == Holder::kPosixWrite || holder == Holder::kPosixRead;
    held_ = ::fcntl(file_.get(), posix ? F_SETLK : F_OFD_SETLK, &whole) == 0;
  }

  [[nodiscard]] bool held() const { return held_; }

  // The file's bytes, read through the holder's own descriptor: opening and
  // closing another in this process would drop a POSIX lock.
  [[nodiscard]] Bytes contents() const {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) return {};
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    const Transfer read = read_at(file_.get(), std::as_writable_bytes(std::span(bytes)), 0);
    bytes.resize(read.bytes);
    return bytes;
  }

  // Writes bytes at offset, as a holder changes the file under its lock.
  [[nodiscard]] bool write(std::int64_t offset, const Bytes& bytes) const {
    return write_at(file_.get(), std::as_bytes(std::span(bytes)), offset).error == 0;
  }

  // Every kind of lock goes with the descriptor.
  void release() { (void)file_.close(); }

 private:
  FileDescriptor file_;
  bool held_ = false;
};

// A command started in the background, its standard output and error
// collected through pipes, to be watched while it runs. It is made a
// process group of its own, killed whole if still running when destroyed:
// a tool stopped under strace stays stopped once its tracer is gone.
class StartedRun {
 public:
  explicit StartedRun(const std::vector<std::string>& argv) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (::pipe2(out.data(), O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    out_ = FileDescriptor(out[0]);
    err_ = FileDescriptor(err[0]);
    const FileDescriptor out_end(out[1]);
    const FileDescriptor err_end(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_end.get(), STDERR_FILENO);
    // As from a shell in the foreground: no signal blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const std::string& word : argv) {
      args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;
  ~StartedRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Whether it has ended (and is reaped).
  bool ended() {
    if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
    }
    return reaped_;
  }

  // Standard error so far.
  const std::string& err() {
    (void)read_available(err_, err_text_);
    return err_text_;
  }

  // Waits for the end, reading both pipes to their end first, so that a
  // full pipe never keeps the command from ending.
  CommandResult finish() {
    std::array<pollfd, 2> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out_text_, &err_text_};
    for (int open_pipes = 2; open_pipes > 0;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0 &&
            !read_available(i == 0 ? out_ : err_, *sinks[i])) {
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    while (!reaped_ && ::waitpid(pid_, &status_, 0) != pid_ && errno == EINTR) {
    }
    reaped_ = true;
    CommandResult result;
    result.out = out_text_;
    result.err = err_text_;
    result.exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    return result;
  }

 private:
  // Appends what the pipe holds now to text. Returns false at its end.
  static bool read_available(const FileDescriptor& pipe, std::string& text) {
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
      if (n > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EAGAIN;
      }
    }
  }

  pid_t pid_ = -1;
  FileDescriptor out_;
  FileDescriptor err_;
  std::string out_text_;
  std::string err_text_;
  int status_ = 0;
  bool reaped_ = false;
};

enum class Watched { kEnded, kWaiting, kTimedOut };

// Watches run until it ends or some process waits for a lock on the file.
Watched watch(StartedRun& run, ino_t inode) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run.ended()) return Watched::kEnded;
    if (lock_waiters_on(inode) > 0) return Watched::kWaiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Watched::kTimedOut;
}

// strace -f around tagrun args, tracing |calls| on path's descriptor only,
// with the -e options given, its log written to log.
std::vector<std::string> traced(const std::string& path, const std::string& log,
                                const std::string& calls, const std::vector<std::string>& options,
                                const std::vector<std::string>& args) {
  // In a sanitizer build the leak check cannot run under ptrace.
  std::vector<std::string> argv{
      kStrace,         "-f", "-o", log, "-P", path, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
      "trace=" + calls};
  for (const std::string& option : options) {
    argv.push_back("-e");
    argv.push_back(option);
  }
  argv = tagrun_command_after(std::move(argv), args);
  return argv;
}

std::string text_of(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Waits until the traced run has stopped itself with SIGSTOP, and returns
// the stopped process's ID from the log, or -1 if the run ended first.
pid_t wait_until_stopped(StartedRun& run, const std::string& log) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!run.ended() && std::chrono::steady_clock::now() < deadline) {
    const std::string text = text_of(log);
    if (const auto at = text.find("--- stopped by SIGSTOP ---"); at != std::string::npos) {
      const auto line = text.rfind('\n', at);
      return static_cast<pid_t>(
          std::atol(text.c_str() + (line == std::string::npos ? 0 : line + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runs_lock_belongs_to_the_open_file()) {
      GTEST_SKIP() << kNoOpenFileLock;
    }
    target_ = dir_.file("target.bin");
    write_file(target_, original_);
  }

  TempDir dir_;
  std::string target_;
  const Bytes original_ = concat({text_bytes("head"), tagged(100), tagged(101), tagged(102)});
  const Bytes rewritten_ = concat({text_bytes("head"), tagged(200), tagged(201), tagged(202)});
  const std::string found_ =
      "found 100 at location 5 \nfound 101 at location 10 \nfound 102 at location 15 \n";
  const std::string to_lines_ = "to: 200 \nto: 201 \nto: 202 \n";
};

// A rewrite waits for any lock another holds on any part of the file, a
// find only for a lock taken for writing: with open file description
// locks, those and POSIX record locks, not flock(2) locks, which are
// another kind; with flock(2) locks (a build without the others), on Linux
// flock(2) locks alone. A waiting run says so once on standard error,
// touches nothing, and goes on once the lock is released.
TEST_F(FileLockTest, WaitsForConflictingLocksOnly) {
  struct WaitCase {
    const char* name;
    Holder holder;
    bool rewrite;
    bool waits;             // where runs take open file description locks
    bool waits_with_flock;  // where they take flock(2) locks
  };
  const WaitCase cases[] = {
      {"find, an open file description write lock", Holder::kOfdWrite, false, true, false},
      {"rewrite, an open file description write lock", Holder::kOfdWrite, true, true, false},
      {"find, an open file description read lock", Holder::kOfdRead, false, false, false},
      {"rewrite, an open file description read lock", Holder::kOfdRead, true, true, false},
      {"find, a POSIX write lock", Holder::kPosixWrite, false, true, false},
      {"rewrite, a POSIX write lock", Holder::kPosixWrite, true, true, false},
      {"find, a POSIX read lock", Holder::kPosixRead, false, false, false},
      {"rewrite, a POSIX read lock", Holder::kPosixRead, true, true, false},
      // The run's lock covers the whole file, not only its start.
      {"find, a lockf lock on the middle of the file", Holder::kLockfRange, false, true, false},
      {"rewrite, a lockf lock on the middle of the file", Holder::kLockfRange, true, true, false},
      {"find, a flock write lock", Holder::kFlockWrite, false, false, true},
      {"rewrite, a flock write lock", Holder::kFlockWrite, true, false, true},
      {"find, a flock read lock", Holder::kFlockRead, false, false, false},
      {"rewrite, a flock read lock", Holder::kFlockRead, true, false, true},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool waits = kSeam.ofd_locks ? c.waits : c.waits_with_flock;
    write_file(target_, original_);
    HeldLock holder(target_, c.holder);
    ASSERT_TRUE(holder.held());
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    StartedRun run(tagrun_command(args));
    ASSERT_TRUE(run.started());
    const Watched watched = watch(run, inode_of(target_));
    ASSERT_EQ(watched, waits ? Watched::kWaiting : Watched::kEnded);
    if (waits) {
      // The notice is written before the wait begins, so it is there now.
      EXPECT_EQ(run.err(), notice(target_));
      EXPECT_EQ(holder.contents(), original_);
      EXPECT_FALSE(run.ended());
    }
    holder.release();
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, c.rewrite ? to_lines_ : found_);
    EXPECT_EQ(result.err, waits ? notice(target_) : "");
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
    HeldLock holder(target_, kRunsWriteLock);
    ASSERT_TRUE(holder.held());
    std::vector<std::string> args{target_, "100"};
    if (rewrite) args.push_back("200");
    StartedRun run(tagrun_command(args));
    ASSERT_EQ(watch(run, inode_of(target_)), Watched::kWaiting);
    ASSERT_TRUE(holder.write(9, tagged(555)));
    ASSERT_TRUE(holder.write(static_cast<std::int64_t>(original_.size()), tagged(103)));
    holder.release();
    const CommandResult result = run.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, notice(target_));
    if (rewrite) {
      EXPECT_EQ(result.out, "to: 200 \nto: 202 \nto: 203 \n");
      EXPECT_EQ(read_file(target_),
                concat({text_bytes("head"), tagged(200), tagged(555), tagged(202), tagged(203)}));
    } else {
      EXPECT_EQ(result.out,
                "found 100 at location 5 \nfound 102 at location 15 \nfound 103 at location 20 \n");
      EXPECT_EQ(read_file(target_), concat({changed, tagged(103)}));
    }
  }
}

// Standard error open on the target file is refused before the lock is
// asked for: the notice would be written into the file.
TEST_F(FileLockTest, StandardErrorOnTheTargetIsRefusedBeforeWaiting) {
  HeldLock holder(target_, kRunsWriteLock);
  ASSERT_TRUE(holder.held());
  std::vector<std::string> argv{"/bin/sh", "-c", "t=$1; shift; exec \"$@\" 2>>\"$t\"", "sh",
                                target_};
  argv = tagrun_command_after(std::move(argv), {target_, "100", "200"});
  StartedRun run(argv);
  ASSERT_EQ(watch(run, inode_of(target_)), Watched::kEnded);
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
      holder = std::make_unique<HeldLock>(target_, kRunsWriteLock);
      ASSERT_TRUE(holder->held());
    }
    std::vector<const Kind*> run_kinds;
    std::vector<std::unique_ptr<StartedRun>> runs;
    for (int round = 0; round < kRounds; ++round) {
      for (const Kind* kind : round_kinds) {
        std::vector<std::string> args{target_};
        args.insert(args.end(), kind->values.begin(), kind->values.end());
        run_kinds.push_back(kind);
        runs.push_back(std::make_unique<StartedRun>(tagrun_command(args)));
        ASSERT_TRUE(runs.back()->started());
      }
    }
    if (held_first) {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      const auto waiting = static_cast<int>(runs.size());
      while (lock_waiters_on(inode_of(target_)) < waiting &&
             std::chrono::steady_clock::now() < deadline &&
             std::none_of(runs.begin(), runs.end(), [](const auto& run) { return run->ended(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(lock_waiters_on(inode_of(target_)), waiting);
      // Each run printed its notice before it began to wait.
      for (const auto& run : runs) {
        ASSERT_EQ(run->err(), notice(target_));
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
      const CommandResult result = runs[i]->finish();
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
      {"rewrite, after its sync", true, kSeam.sync_call, false},
      {"find that waited, after its first read", false, "pread64", true},
      {"rewrite that waited, after its sync", true, kSeam.sync_call, true},
  };
  const std::string log = dir_.file("strace.log");
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, original_);
    ::unlink(log.c_str());
    std::vector<std::string> args{target_, "100"};
    if (c.rewrite) args.push_back("200");
    HeldLock holder(target_, kRunsWriteLock);
    ASSERT_TRUE(holder.held());
    if (!c.waits_first) holder.release();
    StartedRun run(traced(target_, log, std::string("pread64,pwrite64,close,") + kSeam.sync_call,
                          {std::string("inject=") + c.call + ":signal=SIGSTOP:when=1"}, args));
    if (c.waits_first) {
      ASSERT_EQ(watch(run, inode_of(target_)), Watched::kWaiting);
      holder.release();
    }
    const pid_t tool = wait_until_stopped(run, log);
    ASSERT_GT(tool, 0) << "the run was not held";
    const FoundLock held = runs_lock_on(target_);
    EXPECT_EQ(held.type, c.rewrite ? F_WRLCK : F_RDLCK);
    EXPECT_TRUE(held.of_open_file) << "not a lock of the open file";
    ::kill(tool, SIGCONT);
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, c.rewrite ? to_lines_ : found_);
    EXPECT_EQ(result.err, c.waits_first ? notice(target_) : "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(runs_lock_on(target_).type, F_UNLCK);
  }
}

// Where the system refuses the lock for a reason other than a conflict (a
// file system that keeps no locks), the run goes on unlocked and says
// nothing of it. An interrupted attempt or wait is made again.
TEST_F(FileLockTest, RefusedOrInterruptedLockCalls) {
  if (!strace_can_trace()) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  // Which call on the file is the attempt, the one that does not wait (an
  // fcntl with F_OFD_SETLK, or a flock with LOCK_NB); a wait is the one
  // after it.
  const std::string call = kSeam.ofd_locks ? "fcntl" : "flock";
  const std::string attempt_mark = kSeam.ofd_locks ? "F_OFD_SETLK," : "LOCK_NB";
  const std::string log = dir_.file("strace.log");
  ASSERT_EQ(run_command(traced(target_, log, call, {}, {target_, "100", "200"})).exit_status, 0);
  int attempt = 0;
  {
    std::istringstream lines(text_of(log));
    int calls = 0;
    for (std::string line; attempt == 0 && std::getline(lines, line);) {
      if (line.find(call + "(") == std::string::npos) continue;
      ++calls;
      if (line.find(attempt_mark) != std::string::npos) attempt = calls;
    }
  }
  ASSERT_GT(attempt, 0) << text_of(log);
  struct CallCase {
    const char* name;
    bool held;  // by another open file
    std::string inject;
    bool waits;
  };
  const auto inject = [&](const char* error, int when) {
    return "inject=" + call + ":error=" + error + ":when=" + std::to_string(when);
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
      holder.emplace(target_, kRunsWriteLock);
      ASSERT_TRUE(holder->held());
    }
    StartedRun run(traced(target_, "/dev/null", call, {c.inject}, {target_, "100", "200"}));
    if (c.held) {
      ASSERT_EQ(watch(run, inode_of(target_)), Watched::kWaiting);
      EXPECT_EQ(holder->contents(), original_);
      holder->release();
    }
    const CommandResult result = run.finish();
    EXPECT_EQ(result.out, to_lines_);
    EXPECT_EQ(result.err, c.waits ? notice(target_) : "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(target_), rewritten_);
  }
}

// The lock belongs to the open file it was taken on, not to the process:
// closing another descriptor of the same file keeps it, and so does
// closing one of two descriptors of the open file; closing the last one
// releases it.
TEST(LockWholeFileTest, BelongsToItsOpenFile) {
  if (!runs_lock_belongs_to_the_open_file()) {
    GTEST_SKIP() << kNoOpenFileLock;
  }
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  write_file(path, tagged(100));
  for (const env::LockMode mode : {env::LockMode::kShared, env::LockMode::kExclusive}) {
    const short type = mode == env::LockMode::kExclusive ? F_WRLCK : F_RDLCK;
    SCOPED_TRACE(type == F_WRLCK ? "exclusive" : "shared");
    FileDescriptor locked(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(env::lock_whole_file(locked.get(), mode, false).taken);
    EXPECT_EQ(::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0);
    EXPECT_EQ(runs_lock_on(path).type, type);
    EXPECT_TRUE(runs_lock_on(path).of_open_file);
    FileDescriptor copy(::dup(locked.get()));
    EXPECT_EQ(locked.close(), 0);
    EXPECT_EQ(runs_lock_on(path).type, type);
    EXPECT_EQ(copy.close(), 0);
    EXPECT_EQ(runs_lock_on(path).type, F_UNLCK);
  }
}

// A conflicting lock is told as busy when the call may not wait; a failure
// that is not a conflict is returned as the system's error.
TEST(LockWholeFileTest, BusyOrFailed) {
  if (!runs_lock_belongs_to_the_open_file()) {
    GTEST_SKIP() << kNoOpenFileLock;
  }
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  write_file(path, tagged(100));
  {
    const FileDescriptor holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(env::lock_whole_file(holder.get(), env::LockMode::kShared, false).taken);
    const FileDescriptor other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    const env::LockResult busy =
        env::lock_whole_file(other.get(), env::LockMode::kExclusive, false);
    EXPECT_FALSE(busy.taken);
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.error, 0);
    EXPECT_TRUE(env::lock_whole_file(other.get(), env::LockMode::kShared, false).taken);
  }
  struct FailureCase {
    const char* name;
    int open_flags;  // -1: no descriptor
    env::LockMode mode;
    int error;
    // flock(2) does not ask how the file was opened.
    int error_with_flock;
  };
  const FailureCase cases[] = {
      {"no descriptor", -1, env::LockMode::kShared, EBADF, EBADF},
      {"exclusive on a file open for reading only", O_RDONLY, env::LockMode::kExclusive, EBADF, 0},
      {"shared on a file open for writing only", O_WRONLY, env::LockMode::kShared, EBADF, 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int error = kSeam.ofd_locks ? c.error : c.error_with_flock;
    const FileDescriptor file(c.open_flags < 0 ? -1
                                               : ::open(path.c_str(), c.open_flags | O_CLOEXEC));
    for (const bool wait : {false, true}) {
      const env::LockResult result = env::lock_whole_file(file.get(), c.mode, wait);
      EXPECT_EQ(result.taken, error == 0);
      EXPECT_FALSE(result.busy);
      EXPECT_EQ(result.error, error);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
