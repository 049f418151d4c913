// The run's progress on standard error: what its line tells, and the
// built tool on a pseudo-terminal during runs made slow by delays that
// strace injects into the reads or the writes of the target file.
//
// The line shows only when standard error is a terminal and the process is
// in its foreground, and leaves no trace: what the terminal shows at the
// end is what it shows without it, and a standard output or standard error
// that is a file or a pipe gets exactly the bytes it gets without it.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

using std::chrono::milliseconds;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct LineCase {
  const char* name;
  ProgressState state;
  std::string line;
};

TEST(ProgressLineTest, TellsThePhaseTheDataReadAndTheTimeLeft) {
  const LineCase cases[] = {
      {"a third read",
       {3 * kMiB, 8 * kMiB, milliseconds(1000)},
       "tagrun: reading 3.0 MiB of 8.0 MiB (37%), 3.0 MiB/s, 2 s left"},
      {"nothing read yet: no rate, no time left",
       {0, 8 * kMiB, milliseconds(1000)},
       "tagrun: reading 0 B of 8.0 MiB (0%)"},
      {"one byte short of all: never 100%",
       {kGiB - 1, kGiB, milliseconds(4000)},
       "tagrun: reading 1023 MiB of 1.0 GiB (99%), 255 MiB/s, 1 s left"},
      {"all read",
       {kGiB, kGiB, milliseconds(4000)},
       "tagrun: reading 1.0 GiB of 1.0 GiB (100%), 256 MiB/s"},
      // Past the candidate cap a run reads parts again: no fraction over
      // 100%, no time left.
      {"more read than there is data",
       {5 * kGiB, 4 * kGiB, milliseconds(5000), -1, true},
       "tagrun: reading 5.0 GiB for 4.0 GiB of data, 1.0 GiB/s"},
      {"rereading, less read than there is data",
       {3 * kGiB, 4 * kGiB, milliseconds(3000), -1, true},
       "tagrun: reading 3.0 GiB for 4.0 GiB of data, 1.0 GiB/s"},
      // Within the cap, the readers of a file split among them read the
      // four bytes at each split twice, and the last read before a hole
      // reads on a byte: the one scan of the data is all read.
      {"a few bytes more read by the one scan",
       {4 * kMiB + 5, 4 * kMiB, milliseconds(1000)},
       "tagrun: reading 4.0 MiB of 4.0 MiB (100%), 4.0 MiB/s"},
      {"a file without data", {0, 0, milliseconds(1500)}, "tagrun: reading 0 B of 0 B (100%)"},
      {"bytes, and sizes cut down, never up",
       {1023, 2046, milliseconds(1000)},
       "tagrun: reading 1023 B of 1.9 KiB (50%), 1023 B/s, 1 s left"},
      {"whole units from 10 on, minutes rounded up",
       {10 * kGiB, 3 * kGiB * 1024, milliseconds(7000)},
       "tagrun: reading 10 GiB of 3.0 TiB (0%), 1.4 GiB/s, 36 min left"},
      {"hours",
       {kMiB, 11101 * kMiB, milliseconds(1000)},
       "tagrun: reading 1.0 MiB of 10 GiB (0%), 1.0 MiB/s, 3 h 5 min left"},
      {"minutes",
       {kMiB, 91 * kMiB, milliseconds(1000)},
       "tagrun: reading 1.0 MiB of 91 MiB (1%), 1.0 MiB/s, 2 min left"},
      {"a rewrite's fields",
       {8 * kMiB, 8 * kMiB, milliseconds(3000), 12},
       "tagrun: writing 12 fields"},
      {"one field", {8 * kMiB, 8 * kMiB, milliseconds(3000), 1}, "tagrun: writing 1 field"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, kLongestProgressLine> buffer;
    EXPECT_EQ(progress_line(c.state, buffer), c.line);
  }
  // The longest lines there can be fit the buffer the progress draws from:
  // the greatest sizes and rate, and the longest time left.
  for (const ProgressState& longest :
       {ProgressState{INT64_MAX - 1, INT64_MAX, milliseconds(1)},
        ProgressState{1, INT64_MAX, milliseconds(1000)},
        ProgressState{INT64_MAX, INT64_MAX - 1, milliseconds(1), -1, true}}) {
    std::array<char, 4 * kLongestProgressLine> wide;
    EXPECT_LE(progress_line(longest, wide).size(), kLongestProgressLine)
        << progress_line(longest, wide);
  }
  std::array<char, 10> narrow;
  EXPECT_EQ(progress_line({}, narrow), "tagrun: re");
}

// A terminal as the tests see it: what it shows after the bytes it
// received, each row without the blanks at its end, and without the empty
// rows at the bottom. It knows what the tool and the terminal's own echo
// may write: printable bytes, a carriage return, a line feed, "ESC [ K"
// (erase to the end of the row), "ESC [ J" (erase to the end of the
// screen) and "ESC [ n A" (n rows up). A row filled to the last column
// wraps with the next printable byte, as most terminals do, or at once, as
// some do. Narrowed, it wraps its lines again, as most terminals do now,
// or cuts its rows short, as others do.
class Terminal {
 public:
  enum class Wrap { kWithTheNextByte, kAtOnce };
  enum class Narrowing { kWrapsAgain, kCuts };

  explicit Terminal(std::size_t columns, Wrap wrap = Wrap::kWithTheNextByte,
                    Narrowing narrowing = Narrowing::kWrapsAgain)
      : columns_(columns), wrap_(wrap), narrowing_(narrowing) {}

  void receive(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char byte = bytes[i];
      if (byte == '\r') {
        column_ = 0;
        wrap_next_ = false;
      } else if (byte == '\n') {
        move_to(row_ + 1);
      } else if (byte == '\x1b') {
        i += escape(bytes.substr(i));
      } else if (byte >= 0x20 && byte < 0x7f) {
        put(byte);
      } else {
        ADD_FAILURE() << "a byte no terminal line should hold: " << int(byte) << " at " << i;
      }
    }
  }

  void resize(std::size_t columns) {
    if (narrowing_ == Narrowing::kCuts) {
      for (Row& row : rows_) {
        row.text.resize(std::min(row.text.size(), columns));
        row.wrapped = false;
      }
      column_ = std::min(column_, columns - 1);
    } else {
      wrap_again(columns);
    }
    columns_ = columns;
    wrap_next_ = false;
  }

  [[nodiscard]] std::vector<std::string> screen() const {
    std::vector<std::string> lines;
    for (const Row& row : rows_) {
      lines.push_back(row.text.substr(0, row.text.find_last_not_of(' ') + 1));
    }
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
    }
    return lines;
  }

 private:
  struct Row {
    std::string text;
    bool wrapped = false;  // its line goes on in the next row
  };

  void move_to(std::size_t row) {
    row_ = row;
    wrap_next_ = false;
    if (rows_.size() <= row_) {
      rows_.resize(row_ + 1);
    }
  }

  void put(char byte) {
    if (wrap_next_) {
      rows_[row_].wrapped = true;
      move_to(row_ + 1);
      column_ = 0;
    }
    std::string& text = rows_[row_].text;
    if (text.size() <= column_) {
      text.resize(column_ + 1, ' ');
    }
    text[column_] = byte;
    if (column_ + 1 < columns_) {
      ++column_;
    } else if (wrap_ == Wrap::kAtOnce) {
      rows_[row_].wrapped = true;
      move_to(row_ + 1);
      column_ = 0;
    } else {
      wrap_next_ = true;
    }
  }

  // The escape sequence at the start of |bytes|: returns its length less one.
  std::size_t escape(std::string_view bytes) {
    std::size_t end = 2;
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
      ++end;
    }
    if (!bytes.starts_with("\x1b[") || end == bytes.size()) {
      ADD_FAILURE() << "an escape sequence no terminal line should hold";
      return 0;
    }
    const std::string digits(bytes.substr(2, end - 2));
    Row& row = rows_[row_];
    switch (bytes[end]) {
      case 'K':
        // Its end erased, the row no longer goes on in the next one.
        row.text.resize(std::min(row.text.size(), column_));
        row.wrapped = false;
        break;
      case 'J':
        row.text.resize(std::min(row.text.size(), column_));
        row.wrapped = false;
        rows_.resize(row_ + 1);
        break;
      case 'A': {
        const std::size_t up = digits.empty() ? 1 : std::stoul(digits);
        row_ -= std::min(row_, up);
        wrap_next_ = false;
        break;
      }
      default:
        ADD_FAILURE() << "an escape sequence no terminal line should hold: " << bytes[end];
    }
    return end;
  }

  // Each line, the rows it wraps onto joined, wrapped again |columns| wide;
  // the cursor stays at its place in its line.
  void wrap_again(std::size_t columns) {
    std::vector<Row> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;
    for (std::size_t first = 0; first < rows_.size();) {
      std::size_t last = first;
      while (rows_[last].wrapped && last + 1 < rows_.size()) {
        ++last;
      }
      std::string line;
      for (std::size_t r = first; r <= last; ++r) {
        line += rows_[r].text;
        if (r < last) {
          line.resize((r - first + 1) * columns_, ' ');
        }
      }
      const std::size_t base = rows.size();
      std::size_t count = std::max<std::size_t>(1, (line.size() + columns - 1) / columns);
      if (first <= row_ && row_ <= last) {
        const std::size_t offset = (row_ - first) * columns_ + column_;
        cursor_row = base + offset / columns;
        cursor_column = offset % columns;
        count = std::max(count, offset / columns + 1);
      }
      for (std::size_t k = 0; k < count; ++k) {
        rows.push_back({line.substr(std::min(line.size(), k * columns), columns),
                        (k + 1) * columns < line.size()});
      }
      first = last + 1;
    }
    rows_ = std::move(rows);
    row_ = cursor_row;
    column_ = cursor_column;
  }

  std::size_t columns_;
  const Wrap wrap_;
  const Narrowing narrowing_;
  std::vector<Row> rows_{1};
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool wrap_next_ = false;
};

// Text as a terminal receives it: each line end becomes a carriage return
// and a line feed (the terminal's output processing, ONLCR).
std::string as_terminal_gets_it(std::string_view text) {
  std::string out;
  for (const char byte : text) {
    if (byte == '\n') {
      out += '\r';
    }
    out += byte;
  }
  return out;
}

constexpr const char* kStrace = "/usr/bin/strace";

bool strace_can_trace() {
  return ::access(kStrace, X_OK) == 0 &&
         run_command({kStrace, "-f", "-o", "/dev/null", "/bin/true"}).exit_status == 0;
}

// tagrun |args| under strace, each |call| on |target| delayed by
// |delay_us| microseconds as it is entered. The tracer runs apart, in a
// process group of its own (-DD), so that tagrun is the process that the
// test or its shell started, and the terminal's job control and signals
// reach tagrun alone. The sanitizers' leak check cannot run under ptrace:
// it is turned off.
std::vector<std::string> slowed(const std::string& target, const std::string& call, int delay_us,
                                const std::vector<std::string>& args,
                                const std::string& more_calls = "",
                                const std::vector<std::string>& more_options = {}) {
  std::vector<std::string> argv{kStrace,
                                "-DD",
                                "-f",
                                "-o",
                                "/dev/null",
                                "-P",
                                target,
                                "-E",
                                "ASAN_OPTIONS=detect_leaks=0",
                                "-e",
                                "trace=" + call + more_calls,
                                "-e",
                                "inject=" + call + ":delay_enter=" + std::to_string(delay_us)};
  for (const std::string& option : more_options) {
    argv.push_back("-e");
    argv.push_back(option);
  }
  for (const std::string& word : tagrun_command(args)) {
    argv.push_back(word);
  }
  return argv;
}

// How a shell goes on with a job that stops (Ctrl-Z): in the foreground
// (fg) or in the background (bg).
enum class Resume { kNone, kInTheForeground, kInTheBackground };

// Where a command's standard output and standard error go on the terminal
// made for it: the terminal, or a file.
struct TerminalSetup {
  unsigned short columns = 80;
  std::string stdout_path;  // empty: the terminal
  std::string stderr_path;  // empty: the terminal
  // Standard output a pipe to cat, which writes to the terminal.
  bool stdout_to_cat = false;
  // Runs it in a process group of its own, as a shell runs a background
  // job: not the terminal's foreground.
  bool background = false;
  // Runs it as a shell runs a job in the foreground: a process group of its
  // own, given the terminal. When it stops, the shell says so and resumes
  // it as |resume| says; a job that stops a second time is killed.
  Resume resume = Resume::kNone;
  // stty tostop: a background job that writes to the terminal stops.
  bool tostop = false;
};

// Something done to the terminal while the run goes on, once the terminal
// has received |after| (after what the event before waited for) and then
// nothing more for a moment: keys typed, a signal sent to the terminal's
// foreground process group, or a new width.
struct TerminalEvent {
  std::string after{};
  std::string keys{};
  int signal = 0;
  unsigned short columns = 0;
};

struct TerminalRun {
  std::string received;  // every byte the terminal received
  // Where in |received| the terminal took each new width.
  std::vector<std::pair<std::size_t, unsigned short>> resized;
  // Where in |received| each event was done.
  std::vector<std::size_t> acted_at;
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
};

// What a shell says about a job that stopped, then does.
constexpr std::string_view kStoppedNotice = "\nstopped\n";
constexpr std::string_view kFgCommand = "fg\n";
constexpr std::string_view kBgCommand = "bg\n";

// The words a shell writes to the terminal (standard input, which nothing
// redirects).
void shell_says(std::string_view words) {
  (void)!::write(STDIN_FILENO, words.data(), words.size());
}

// Runs |args| as a shell runs a job in the foreground, and ends as it ends.
[[noreturn]] void run_as_job(char* const* args, Resume resume) {
  // The terminal's job control is for the job, not for the shell.
  constexpr std::array kJobSignals{SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT};
  for (const int signal : kJobSignals) {
    ::signal(signal, SIG_IGN);
  }
  const pid_t job = ::fork();
  if (job < 0) {
    ::_exit(126);
  }
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(STDIN_FILENO, ::getpid());
    for (const int signal : kJobSignals) {
      ::signal(signal, SIG_DFL);
    }
    ::execv(args[0], args);
    ::_exit(127);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(STDIN_FILENO, job);
  bool resumed = false;
  while (true) {
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::_exit(125);
    }
    if (WIFSTOPPED(status)) {
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      if (resumed) {
        shell_says("stopped again\n");
        ::kill(-job, SIGKILL);
        continue;
      }
      resumed = true;
      shell_says(kStoppedNotice);
      if (resume == Resume::kInTheForeground) {
        shell_says(kFgCommand);
        ::tcsetpgrp(STDIN_FILENO, job);
      } else {
        shell_says(kBgCommand);
      }
      ::kill(-job, SIGCONT);
      continue;
    }
    if (WIFSIGNALED(status)) {
      ::signal(WTERMSIG(status), SIG_DFL);
      ::raise(WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
}

[[noreturn]] void exec_in_child(const std::vector<std::string>& argv, const TerminalSetup& setup) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::signal(signal, SIG_DFL);
  }
  const auto redirect = [](const std::string& path, int stream) {
    if (path.empty()) {
      return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, stream) < 0) {
      ::_exit(126);
    }
    ::close(fd);
  };
  redirect(setup.stdout_path, STDOUT_FILENO);
  redirect(setup.stderr_path, STDERR_FILENO);
  if (setup.stdout_to_cat) {
    std::array<int, 2> pipe_ends{};
    if (::pipe(pipe_ends.data()) != 0) {
      ::_exit(126);
    }
    const pid_t cat = ::fork();
    if (cat < 0) {
      ::_exit(126);
    }
    if (cat == 0) {
      ::dup2(pipe_ends[0], STDIN_FILENO);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      ::execl("/bin/cat", "cat", nullptr);
      ::_exit(127);
    }
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
  if (setup.tostop) {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) {
      ::_exit(126);
    }
    settings.c_lflag |= TOSTOP;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
      ::_exit(126);
    }
  }
  if (setup.background) {
    // The child of forkpty leads its session and cannot leave its group:
    // a child of its own does.
    const pid_t job = ::fork();
    if (job < 0) {
      ::_exit(126);
    }
    if (job > 0) {
      int status = 0;
      while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    if (::setpgid(0, 0) != 0) {
      ::_exit(126);
    }
  }
  std::vector<char*> args;
  for (const std::string& word : argv) {
    args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);
  if (setup.resume != Resume::kNone) {
    run_as_job(args.data(), setup.resume);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Does |event| to the terminal whose master side is |terminal|.
void act(int terminal, const TerminalEvent& event, TerminalRun& run) {
  run.acted_at.push_back(run.received.size());
  if (!event.keys.empty()) {
    ASSERT_EQ(::write(terminal, event.keys.data(), event.keys.size()),
              static_cast<ssize_t>(event.keys.size()));
  }
  if (event.signal != 0) {
    const pid_t foreground = ::tcgetpgrp(terminal);
    ASSERT_GT(foreground, 0) << std::strerror(errno);
    ASSERT_EQ(::kill(-foreground, event.signal), 0) << std::strerror(errno);
  }
  if (event.columns != 0) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = event.columns;
    ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0) << std::strerror(errno);
    run.resized.emplace_back(run.received.size(), event.columns);
  }
}

// Runs |argv| on a new pseudo-terminal, as its controlling terminal, and
// collects what the terminal receives until every process on it is gone,
// doing each of |events| in turn.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, const TerminalSetup& setup,
                            const std::vector<TerminalEvent>& events = {}) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = setup.columns;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    exec_in_child(argv, setup);
  }
  TerminalRun run;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  std::size_t next_event = 0;
  std::size_t seen_to = 0;  // what the events before have waited for
  bool awaiting_quiet = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    pollfd ready{terminal, POLLIN, 0};
    const int polled = ::poll(&ready, 1, awaiting_quiet ? 20 : 1000);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run did not end within a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    if (polled == 0) {
      if (awaiting_quiet) {
        // The drawing that holds what the event waited for is all here.
        act(terminal, events[next_event++], run);
        awaiting_quiet = false;
      }
    } else {
      std::array<char, 4096> buffer;
      const ssize_t n = ::read(terminal, buffer.data(), buffer.size());
      if (n > 0) {
        run.received.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // EIO: the last process on the terminal has closed it
      }
    }
    if (next_event < events.size() && !awaiting_quiet) {
      const std::size_t found = run.received.find(events[next_event].after, seen_to);
      if (found != std::string::npos) {
        seen_to = found + events[next_event].after.size();
        awaiting_quiet = true;
      }
    }
  }
  EXPECT_EQ(next_event, events.size()) << "events left undone; the terminal got: " << run.received;
  ::close(terminal);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

// The target: 2 MiB of data, then a hole up to 8 MiB, then 4 KiB of data;
// the values 1000 to 1004 tagged in the first 2 MiB, the rest tag bytes
// that hold no value of the run. A run reads it in five reads of the data
// alone, four of a whole block and one after the hole.
constexpr std::int64_t kFileSize = 8 * kMiB;
constexpr std::int64_t kDataSize = 2 * kMiB;
constexpr int kFields = 5;
constexpr std::int64_t kFieldAt[kFields] = {10, 600000, 1200000, 1500000, 2000000};

Bytes target_bytes() {
  Bytes bytes(static_cast<std::size_t>(kFileSize), 0);
  std::fill(bytes.begin(), bytes.begin() + kDataSize, VALUE_TAG);
  std::fill(bytes.end() - 4096, bytes.end(), VALUE_TAG);
  for (int i = 0; i < kFields; ++i) {
    const Bytes field = tagged(1000 + i);
    std::copy(field.begin(), field.end(), bytes.begin() + kFieldAt[i]);
  }
  return bytes;
}

const std::vector<Extent> kExtents = {{0, static_cast<std::size_t>(kDataSize)},
                                      {static_cast<std::size_t>(kFileSize) - 4096, 4096}};

struct TerminalCase {
  const char* name = "";
  bool rewrite = false;  // rewrite 1000 -> 5000 with slow writes; else find with slow reads
  unsigned short columns = 80;
  bool stdout_to_file = false;
  bool stderr_to_file = false;
  bool background = false;
  // SIGTERM comes at the sync, after the writes: held back until the run
  // is done, it ends the process then.
  bool held_signal = false;
  // What the terminal must receive while the line shows, or nothing when
  // no line may be drawn at all.
  std::vector<std::string> drawn{};
  // Standard output a pipe to cat, which prints the report on the terminal.
  bool stdout_to_cat = false;
  // What a shell does when the run stops, and stty tostop.
  Resume resume = Resume::kNone;
  bool tostop = false;
  // What a person, a shell or the test does meanwhile.
  std::vector<TerminalEvent> events{};
  // What the terminal shows besides the report, after the report's lines
  // out before the first key typed or signal sent: the key's echo, a
  // shell's lines.
  std::string interjection{};
  // The signal that ends the run before it reports anything, or 0.
  int ended_by = 0;
  Terminal::Wrap wrap = Terminal::Wrap::kWithTheNextByte;
  Terminal::Narrowing narrowing = Terminal::Narrowing::kWrapsAgain;
  // SIGSTOP cannot be caught: the line it stops stays on the screen.
  bool line_stays = false;
};

// What |run|'s terminal shows at the end, as |terminal| takes its bytes
// and its new widths.
// |bytes| without the complaints strace itself writes to the terminal (such
// as "dispatch_event: ... delayed wait data" when a signal races its own
// bookkeeping): they are the tracer's, not the tool's.
std::string without_tracer_messages(std::string_view bytes) {
  const std::string prefix = std::string(kStrace) + ": ";
  std::string kept;
  for (std::size_t at = bytes.find(prefix); at != std::string_view::npos; at = bytes.find(prefix)) {
    kept += bytes.substr(0, at);
    const std::size_t line_end = bytes.find('\n', at);
    bytes.remove_prefix(line_end == std::string_view::npos ? bytes.size() : line_end + 1);
  }
  return kept += bytes;
}

std::vector<std::string> final_screen(const TerminalRun& run, Terminal terminal) {
  std::size_t done = 0;
  for (const auto& [at, columns] : run.resized) {
    terminal.receive(
        without_tracer_messages(std::string_view(run.received).substr(done, at - done)));
    terminal.resize(columns);
    done = at;
  }
  terminal.receive(without_tracer_messages(std::string_view(run.received).substr(done)));
  return terminal.screen();
}

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class TerminalProgressTest : public ::testing::TestWithParam<TerminalCase> {
 protected:
  void SetUp() override {
    if (!strace_can_trace()) {
      GTEST_SKIP() << "strace is missing or cannot trace here";
    }
  }

  TempDir dir_;
};

// The line shows during a slow run, and the terminal ends up showing what
// it shows without it; a stream that is a file gets the same bytes as
// without a terminal, and a background job draws nothing at all.
TEST_P(TerminalProgressTest, ShowsWhileTheRunGoesOnAndLeavesNoTrace) {
  const TerminalCase& c = GetParam();
  const Bytes original = target_bytes();
  std::vector<std::string> values{"1000"};
  if (c.rewrite) {
    values.emplace_back("5000");
  }
  // The run without a terminal: what each stream and the file get.
  const std::string plain_target = dir_.file("plain.bin");
  write_sparse_file(plain_target, original, kExtents);
  std::vector<std::string> plain_args{plain_target};
  plain_args.insert(plain_args.end(), values.begin(), values.end());
  const CommandResult plain = run_tagrun(plain_args);
  ASSERT_EQ(plain.exit_status, 0) << plain.out << plain.err;
  ASSERT_EQ(plain.err, "");

  const std::string target = dir_.file("target.bin");
  write_sparse_file(target, original, kExtents);
  std::vector<std::string> args{target};
  args.insert(args.end(), values.begin(), values.end());
  TerminalSetup setup;
  setup.columns = c.columns;
  setup.stdout_path = c.stdout_to_file ? dir_.file("out.txt") : "";
  setup.stderr_path = c.stderr_to_file ? dir_.file("err.txt") : "";
  setup.background = c.background;
  setup.stdout_to_cat = c.stdout_to_cat;
  setup.resume = c.resume;
  setup.tostop = c.tostop;
  // About 1.5 seconds: five reads or five writes of 300 ms.
  const TerminalRun run = run_on_terminal(
      c.rewrite
          ? slowed(target, "pwrite64", 300000, args, std::string(",") + kSeam.sync_call,
                   c.held_signal ? std::vector<std::string>{std::string("inject=") +
                                                            kSeam.sync_call + ":signal=SIGTERM"}
                                 : std::vector<std::string>{})
          : slowed(target, "pread64", 300000, args),
      setup, c.events);
  if (c.held_signal) {
    EXPECT_EQ(run.signal, SIGTERM);
  } else if (c.ended_by != 0) {
    EXPECT_EQ(run.signal, c.ended_by);
  } else {
    EXPECT_EQ(run.exit_status, 0);
  }
  EXPECT_EQ(read_file(target), read_file(plain_target));

  std::string report = c.ended_by != 0 ? "" : plain.out;
  if (!setup.stdout_path.empty()) {
    EXPECT_EQ(read_file(setup.stdout_path), text_bytes(report));
    report.clear();
  }
  if (!setup.stderr_path.empty()) {
    EXPECT_EQ(read_file(setup.stderr_path), text_bytes(plain.err));
  }
  std::size_t split = 0;
  for (std::size_t e = 0; e < c.events.size() && e < run.acted_at.size(); ++e) {
    if (!c.events[e].keys.empty() || c.events[e].signal != 0) {
      const std::string_view before = std::string_view(run.received).substr(0, run.acted_at[e]);
      for (auto lines = std::count(before.begin(), before.end(), '\n'); lines > 0; --lines) {
        split = report.find('\n', split) + 1;
      }
      break;
    }
  }
  const std::string expected =
      as_terminal_gets_it(report.substr(0, split) + c.interjection + report.substr(split));
  if (c.drawn.empty()) {
    EXPECT_EQ(run.received, expected);
  }
  for (const std::string& fragment : c.drawn) {
    EXPECT_NE(run.received.find(fragment), std::string::npos) << fragment << " in " << run.received;
  }
  // A job resumed in the background writes its report and nothing else.
  if (c.resume == Resume::kInTheBackground) {
    const std::string resumed = as_terminal_gets_it(kBgCommand);
    const std::size_t at = run.received.find(resumed);
    ASSERT_NE(at, std::string::npos) << run.received;
    EXPECT_EQ(run.received.substr(at), expected.substr(expected.find(resumed)));
  }
  const std::size_t final_columns = run.resized.empty() ? setup.columns : run.resized.back().second;
  Terminal without_line(final_columns, c.wrap, c.narrowing);
  without_line.receive(expected);
  if (!c.line_stays) {
    EXPECT_EQ(final_screen(run, Terminal(setup.columns, c.wrap, c.narrowing)),
              without_line.screen())
        << run.received;
  }
  // Widened again after the run, a terminal that wraps its lines anew
  // joins the rows it took as one line: the line's erase must leave none
  // joined that would not be without it.
  if (!c.line_stays && !run.resized.empty()) {
    TerminalRun widened = run;
    widened.resized.emplace_back(run.received.size(), setup.columns);
    Terminal without_line_widened(final_columns, c.wrap, c.narrowing);
    without_line_widened.receive(expected);
    without_line_widened.resize(setup.columns);
    EXPECT_EQ(final_screen(widened, Terminal(setup.columns, c.wrap, c.narrowing)),
              without_line_widened.screen())
        << run.received;
  }
}

// The data is 2 MiB and 4 KiB, the file 8 MiB: the line tells the data,
// or in a build that cannot tell where holes are (without SEEK_DATA), the
// file's size, as every byte is read.
const std::string kOfTheData = kSeam.asks_for_holes ? " of 2.0 MiB (" : " of 8.0 MiB (";

INSTANTIATE_TEST_SUITE_P(
    Runs, TerminalProgressTest,
    ::testing::Values(
        // name, rewrite, columns, stdout to a file, stderr to a file,
        // background, signal held, what the terminal must receive
        TerminalCase{"FindOnTheTerminal",
                     false,
                     80,
                     false,
                     false,
                     false,
                     false,
                     {"\rtagrun: reading ", kOfTheData}},
        TerminalCase{"FindReportToAFile",
                     false,
                     80,
                     true,
                     false,
                     false,
                     false,
                     {"\rtagrun: reading ", kOfTheData}},
        // Each "to:" line is printed while the line shows.
        TerminalCase{"RewriteOnTheTerminal",
                     true,
                     80,
                     false,
                     false,
                     false,
                     false,
                     {"\rtagrun: writing 5 fields"}},
        TerminalCase{"RewriteSignalledWhileHeld",
                     true,
                     80,
                     false,
                     false,
                     false,
                     true,
                     {"\rtagrun: writing 5 fields"}},
        // Cut to 19 columns, and so never wrapped: the screen shows it.
        TerminalCase{
            "NarrowTerminal", false, 20, false, false, false, false, {"\rtagrun: reading "}},
        TerminalCase{"BackgroundJob", false, 80, false, false, true, false, {}},
        TerminalCase{"RewriteInTheBackground", true, 80, false, false, true, false, {}},
        TerminalCase{"ErrorsToAFile", false, 80, false, true, false, false, {}},
        TerminalCase{"RewriteErrorsToAFile", true, 80, false, true, false, false, {}},
        // The report through a pipe to a program that prints it on the
        // same terminal, while the line would show: no line at all.
        TerminalCase{.name = "RewriteThroughCat",
                     .rewrite = true,
                     .columns = 80,
                     .drawn = {},
                     .stdout_to_cat = true},
        // A line that filled the last column would leave the cursor on
        // the next row of a terminal that wraps at once.
        TerminalCase{.name = "NarrowTerminalThatWrapsAtOnce",
                     .columns = 20,
                     .drawn = {"\rtagrun: reading "},
                     .wrap = Terminal::Wrap::kAtOnce},
        // The line drawn 80 wide takes several rows once narrowed, or its
        // first columns on one row: all of it goes, and nothing else.
        TerminalCase{.name = "NarrowedWhileReading",
                     .columns = 80,
                     .drawn = {"\rtagrun: reading "},
                     .events = {{.after = "tagrun: reading ", .columns = 20}}},
        TerminalCase{.name = "NarrowedWhileReadingOnATerminalThatCuts",
                     .columns = 80,
                     .drawn = {"\rtagrun: reading "},
                     .events = {{.after = "tagrun: reading ", .columns = 10}},
                     .narrowing = Terminal::Narrowing::kCuts},
        TerminalCase{.name = "NarrowedWhileWriting",
                     .rewrite = true,
                     .columns = 80,
                     .drawn = {"\rtagrun: writing 5 fields"},
                     .events = {{.after = "tagrun: writing 5 fields", .columns = 10}}},
        // The run ends at once; the terminal shows the key's echo alone.
        TerminalCase{.name = "CtrlCWhileReading",
                     .columns = 80,
                     .drawn = {"\rtagrun: reading "},
                     .events = {{.after = "tagrun: reading ", .keys = "\x03"}},
                     .interjection = "^C",
                     .ended_by = SIGINT},
        TerminalCase{.name = "TerminatedWhileReading",
                     .columns = 80,
                     .drawn = {"\rtagrun: reading "},
                     .events = {{.after = "tagrun: reading ", .signal = SIGTERM}},
                     .ended_by = SIGTERM},
        // Ctrl-Z while the line shows between "to:" lines; back in the
        // foreground, the line is drawn again.
        TerminalCase{.name = "StoppedWhileWritingThenFg",
                     .rewrite = true,
                     .columns = 80,
                     .drawn = {"\rtagrun: writing 5 fields"},
                     .resume = Resume::kInTheForeground,
                     .events = {{.after = "tagrun: writing 5 fields", .keys = "\x1a"},
                                {.after = "fg\r\n"},
                                {.after = "tagrun: writing 5 fields"}},
                     .interjection = "^Z\nstopped\nfg\n"},
        TerminalCase{.name = "StoppedWhileWritingThenBg",
                     .rewrite = true,
                     .columns = 80,
                     .drawn = {"\rtagrun: writing 5 fields"},
                     .resume = Resume::kInTheBackground,
                     .events = {{.after = "tagrun: writing 5 fields", .keys = "\x1a"}},
                     .interjection = "^Z\nstopped\nbg\n"},
        // With stty tostop a write from the background, the erase at the
        // end included, would stop the run again, holding the file locked.
        TerminalCase{.name = "StoppedWithTostopThenBg",
                     .rewrite = true,
                     .columns = 80,
                     .stdout_to_file = true,
                     .drawn = {"\rtagrun: writing 5 fields"},
                     .resume = Resume::kInTheBackground,
                     .tostop = true,
                     .events = {{.after = "tagrun: writing 5 fields", .keys = "\x1a"}},
                     .interjection = "^Z\nstopped\nbg\n"},
        TerminalCase{.name = "SigstopWithTostopThenBg",
                     .rewrite = true,
                     .columns = 80,
                     .stdout_to_file = true,
                     .drawn = {"\rtagrun: writing 5 fields"},
                     .resume = Resume::kInTheBackground,
                     .tostop = true,
                     .events = {{.after = "tagrun: writing 5 fields", .signal = SIGSTOP}},
                     .interjection = "\nstopped\nbg\n",
                     .line_stays = true}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

// Reads what |terminal| receives into |received| until it holds |text|,
// or the terminal is closed, or a minute has passed. Returns whether it
// holds |text|.
bool read_until(int terminal, std::string& received, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) {
      continue;
    }
    std::array<char, 4096> buffer;
    const ssize_t n = ::read(terminal, buffer.data(), buffer.size());
    if (n > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The progress of a run, in a process of its own on a new terminal, told
// by the test when to read on: once the run has gathered, a few bytes read
// twice by its one scan leave its data read, and only a read after that is
// a reread, told as one.
TEST(ProgressTest, TellsTheDataReadOnceUntilTheRunReadsAgain) {
  const TempDir dir;
  const std::string path = dir.file("data.bin");
  write_file(path, Bytes(static_cast<std::size_t>(kMiB), VALUE_TAG));
  std::array<int, 2> go{};
  ASSERT_EQ(::pipe(go.data()), 0);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::close(go[1]);
    const auto wait_for_go = [&] {
      char byte = 0;
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
    };
    env::TargetFile::Opened opened = env::TargetFile::open(path.c_str());
    const int nowhere = ::open("/dev/null", O_WRONLY);
    if (!opened.file || nowhere < 0) {
      ::_exit(2);
    }
    StreamWriter output(nowhere);
    StreamWriter errors(STDERR_FILENO);
    Progress progress(output, errors, opened.file->handle(), kMiB,
                      {.first_draw = milliseconds(0), .interval = milliseconds(10)});
    std::atomic<std::int64_t>* const counter = progress.read_counter();
    if (counter == nullptr) {
      ::_exit(3);
    }
    // Two readers' splits and a read on into a hole.
    counter->store(kMiB + 5);
    progress.gathered();
    wait_for_go();
    counter->fetch_add(4096);
    wait_for_go();
    progress.stop();
    ::_exit(0);
  }
  ::close(go[0]);
  std::string received;
  EXPECT_TRUE(read_until(terminal, received, "tagrun: reading 1.0 MiB of 1.0 MiB (100%)"))
      << received;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_TRUE(read_until(terminal, received, "tagrun: reading 1.0 MiB for 1.0 MiB of data"))
      << received;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  read_until(terminal, received, "the terminal's end");
  ::close(go[1]);
  ::close(terminal);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Terminal shown(80);
  shown.receive(received);
  EXPECT_EQ(shown.screen(), std::vector<std::string>{}) << received;
}

// Without a terminal anywhere, a slow run writes to its pipes exactly what
// a quick one does.
TEST(NoTerminalProgressTest, PipesGetTheSameBytesFromASlowRun) {
  if (!strace_can_trace()) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  const TempDir dir;
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "find");
    std::vector<std::string> values{"1000"};
    if (rewrite) {
      values.emplace_back("5000");
    }
    const std::string quick_target = dir.file("quick.bin");
    write_sparse_file(quick_target, target_bytes(), kExtents);
    std::vector<std::string> quick_args{quick_target};
    quick_args.insert(quick_args.end(), values.begin(), values.end());
    const CommandResult quick = run_tagrun(quick_args);

    const std::string slow_target = dir.file("slow.bin");
    write_sparse_file(slow_target, target_bytes(), kExtents);
    std::vector<std::string> slow_args{slow_target};
    slow_args.insert(slow_args.end(), values.begin(), values.end());
    const CommandResult slow =
        run_command(rewrite ? slowed(slow_target, "pwrite64", 300000, slow_args)
                            : slowed(slow_target, "pread64", 300000, slow_args));
    EXPECT_EQ(slow.out, quick.out);
    EXPECT_EQ(slow.err, quick.err);
    EXPECT_EQ(slow.err, "");
    EXPECT_EQ(slow.exit_status, quick.exit_status);
    EXPECT_EQ(read_file(slow_target), read_file(quick_target));
  }
}

}  // namespace
}  // namespace tagrun::testing
