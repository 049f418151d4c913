// test_util.h's child processes and captured streams on POSIX: a command
// is started by posix_spawn, its collected streams are pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_util.h"

// posix_spawnp passes this, so the child gets the test process's environment unchanged.
extern char** environ;

namespace tagrun::testing {
namespace {

// A pipe whose read end, kept here, never blocks, and whose write end
// becomes a stream of the command.
struct CollectingPipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

CollectingPipe collecting_pipe() {
  std::array<int, 2> ends{-1, -1};
  // O_CLOEXEC keeps both ends out of every child; the dup2 file action gives the child its own
  // copy without the flag.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) fail("pipe2");
  CollectingPipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  // F_SETFL replaces only the status flags, so close-on-exec, a descriptor flag, is kept; only the
  // read end stops blocking, and the child writes normally.
  if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK");
  return pipe;
}

// Appends what |pipe| holds now to |text|. Returns false at its end.
bool read_available(const FileDescriptor& pipe, std::string& text) {
  std::array<char, 65536> buffer;
  for (;;) {
    // Reads until the pipe is empty. EINTR is retried; EAGAIN returns true, meaning more may come;
    // 0, meaning every writer has closed, returns false, and so does any other error.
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

}  // namespace

struct StartedCommand::Process {
  // group records whether the child leads its own process group, so the destructor kills the whole
  // group through a negative pid.
  pid_t pid = -1;
  bool group = false;
  FileDescriptor out;  // the read ends of the collected streams
  FileDescriptor err;
  std::string out_text;
  std::string err_text;
  int status = 0;
  // Once set, waitpid is not called again, since the pid may then belong to another process.
  bool reaped = false;
};

StartedCommand::StartedCommand(const std::vector<std::string>& argv, const RunOptions& options)
    : process_(std::make_unique<Process>()) {
  // Wrapper words go first; for example wrapper {"strace", "-f"} and argv {"tagrun", "x"} give
  // strace -f tagrun x.
  std::vector<std::string> words = options.wrapper;
  words.insert(words.end(), argv.begin(), argv.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With input from /dev/null, the child never waits for input that never comes.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The write ends, closed here once the command has its own.
  FileDescriptor out_end;
  // The parent's copies close when the constructor returns. After that only the child and its
  // descendants hold write ends, which is what lets finish see the end of the stream.
  FileDescriptor err_end;
  if (options.stdout_path.empty()) {
    CollectingPipe pipe = collecting_pipe();
    process_->out = std::move(pipe.read_end);
    out_end = std::move(pipe.write_end);
    posix_spawn_file_actions_adddup2(&actions, out_end.get(), STDOUT_FILENO);
  } else if (options.stdout_path == kClosedStdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (options.stdout_path == kClosedPipe) {
    CollectingPipe pipe = collecting_pipe();
    // The read end closes when pipe leaves this block. Since SIGPIPE is reset to its default
    // below, the child's first write ends it by SIGPIPE unless it changes that action.
    out_end = std::move(pipe.write_end);  // its reader gone already
    posix_spawn_file_actions_adddup2(&actions, out_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.stderr_path.empty()) {
    CollectingPipe pipe = collecting_pipe();
    process_->err = std::move(pipe.read_end);
    err_end = std::move(pipe.write_end);
    posix_spawn_file_actions_adddup2(&actions, err_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  // Every signal returns to its default action and none is blocked, so actions the test process
  // ignores or blocks do not reach the child. SIGKILL and SIGSTOP are left out because their
  // actions cannot be changed.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // Group 0 makes the child's pid its group id, so its descendants can be killed with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
  // args points into words' buffers, so words must outlive the spawn call; the list ends in
  // nullptr as exec requires.
  std::vector<char*> args;
  for (std::string& word : words) {
    args.push_back(word.data());
  }
  args.push_back(nullptr);
  // posix_spawnp searches PATH for args[0], so a bare command name works.
  const int spawned =
      ::posix_spawnp(&process_->pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error instead of setting errno, so that error is passed to fail
  // explicitly.
  if (spawned != 0) {
    fail("posix_spawn(" + words[0] + ")", spawned);
  }
  process_->group = options.own_group;
}

StartedCommand::StartedCommand(StartedCommand&&) noexcept = default;

StartedCommand::~StartedCommand() {
  // process_ is null after a move. An unfinished child is killed and then reaped, retrying on
  // EINTR, so it never stays a zombie.
  if (process_ && !process_->reaped) {
    ::kill(process_->group ? -process_->pid : process_->pid, SIGKILL);
    while (::waitpid(process_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool StartedCommand::ended() {
  // WNOHANG returns 0 while the child runs; only a match with the pid records the status.
  if (!process_->reaped && ::waitpid(process_->pid, &process_->status, WNOHANG) == process_->pid) {
    process_->reaped = true;
  }
  return process_->reaped;
}

const std::string& StartedCommand::err() {
  // Appends only what is buffered now without waiting, so the text may be partial until finish
  // reads to the end.
  if (process_->err.is_open()) {
    (void)read_available(process_->err, process_->err_text);
  }
  return process_->err_text;
}

CommandResult StartedCommand::finish() {
  Process& process = *process_;
  // poll ignores entries with a negative fd, so a stream sent to a file, which has no open read
  // end, is simply skipped.
  std::array<pollfd, 2> fds{{{process.out.get(), POLLIN, 0}, {process.err.get(), POLLIN, 0}}};
  const std::array<FileDescriptor*, 2> pipes{&process.out, &process.err};
  const std::array<std::string*, 2> texts{&process.out_text, &process.err_text};
  // Both streams are drained together, so a child that fills one pipe while the test waits on the
  // other cannot stall. Each stream is closed and dropped from the set once it reaches its end.
  for (;;) {
    if (!process.out.is_open() && !process.err.is_open()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(*pipes[i], *texts[i])) {
        (void)pipes[i]->close();
        fds[i].fd = -1;
      }
    }
  }
  // The wait blocks only after both streams have ended; descendants still holding a write end keep
  // the loop above running first.
  while (!process.reaped) {
    if (::waitpid(process.pid, &process.status, 0) == process.pid) {
      process.reaped = true;
    } else if (errno != EINTR) {
      fail("waitpid");
    }
  }
  CommandResult result;
  result.out = process.out_text;
  result.err = process.err_text;
  // exit_status is set only for a normal exit and signal only for death by a signal; otherwise
  // both keep their CommandResult defaults.
  if (WIFEXITED(process.status)) {
    result.exit_status = WEXITSTATUS(process.status);
  } else if (WIFSIGNALED(process.status)) {
    result.signal = WTERMSIG(process.status);
  }
  return result;
}

// memfd_create makes an in-memory file with no path on disk; it is freed on the last close.
CapturedStream::CapturedStream() : handle_(::memfd_create("tagrun-test-output", MFD_CLOEXEC)) {
  if (handle_ < 0) fail("memfd_create");
}

CapturedStream::~CapturedStream() { ::close(static_cast<int>(handle_)); }

bool strace_can_trace() {
  // Merely having the binary is not enough, since tracing can be forbidden, so a short trace of
  // /bin/true must also succeed.
  if (::access(kStrace, X_OK) != 0) {
    return false;
  }
  const CommandResult probe = run_command({kStrace, "-f", "-o", "/dev/null", "/bin/true"});
  return probe.exit_status == 0;
}

std::vector<std::string> strace_before(const std::string& log, const std::string& path,
                                       const std::vector<std::string>& options) {
  // -f follows children and -o sends the log to a file; -P limits the trace to calls on path, and
  // each -e option is passed through as is.
  std::vector<std::string> words{kStrace, "-f", "-o", log};
  if (!path.empty()) {
    words.insert(words.end(), {"-P", path});
  }
  // -E sets the variable only in the traced program; LeakSanitizer's leak check cannot run under a
  // tracer.
  words.insert(words.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
  for (const std::string& option : options) {
    words.insert(words.end(), {"-e", option});
  }
  return words;
}

int wait_until_stopped(StartedCommand& run, const std::string& log) {
  // Rereads the whole log every 5 ms, for up to a minute or until the command ends, and returns -1
  // if neither finds the marker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!run.ended() && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stream(log, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>()};
    if (const auto at = text.find("--- stopped by SIGSTOP ---"); at != std::string::npos) {
      // With -f, each log line starts with the traced process's pid, so atoi reads it from that
      // line's start; for example "1234 --- stopped by SIGSTOP ---" gives 1234.
      const auto line = text.rfind('\n', at);
      return std::atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace tagrun::testing
