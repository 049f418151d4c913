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
       {5 * kGiB, 4 * kGiB, milliseconds(5000)},
       "tagrun: reading 5.0 GiB for 4.0 GiB of data, 1.0 GiB/s"},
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
  for (const ProgressState& longest : {ProgressState{INT64_MAX - 1, INT64_MAX, milliseconds(1)},
                                       ProgressState{1, INT64_MAX, milliseconds(1000)},
                                       ProgressState{INT64_MAX, INT64_MAX - 1, milliseconds(1)}}) {
    std::array<char, 4 * kLongestProgressLine> wide;
    EXPECT_LE(progress_line(longest, wide).size(), kLongestProgressLine)
        << progress_line(longest, wide);
  }
  std::array<char, 10> narrow;
  EXPECT_EQ(progress_line({}, narrow), "tagrun: re");
}

// What a terminal |columns| wide shows after |bytes|: its lines, each
// without the blanks at its end, and without the empty lines at the
// bottom. It knows what the tool may write: printable bytes, a carriage
// return, a line feed and "ESC [ K" (erase to the end of the line); a line
// that reaches the last column wraps with the next byte, as terminals do.
std::vector<std::string> screen(std::string_view bytes, std::size_t columns) {
  std::vector<std::string> rows(1);
  std::size_t row = 0;
  std::size_t column = 0;
  bool wrap_next = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    if (byte == '\r') {
      column = 0;
      wrap_next = false;
    } else if (byte == '\n') {
      ++row;
      wrap_next = false;
    } else if (bytes.substr(i).starts_with("\x1b[K")) {
      if (rows[row].size() > column) {
        rows[row].resize(column);
      }
      i += 2;
    } else if (byte >= 0x20 && byte < 0x7f) {
      if (wrap_next) {
        ++row;
        column = 0;
        wrap_next = false;
      }
      if (rows.size() <= row) {
        rows.resize(row + 1);
      }
      if (rows[row].size() <= column) {
        rows[row].resize(column + 1, ' ');
      }
      rows[row][column] = byte;
      if (column + 1 == columns) {
        wrap_next = true;
      } else {
        ++column;
      }
    } else {
      ADD_FAILURE() << "a byte no terminal line should hold: " << int(byte) << " at " << i;
    }
    if (rows.size() <= row) {
      rows.resize(row + 1);
    }
  }
  for (std::string& line : rows) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  while (!rows.empty() && rows.back().empty()) {
    rows.pop_back();
  }
  return rows;
}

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
// |delay_us| microseconds as it is entered. The sanitizers' leak check
// cannot run under ptrace: it is turned off.
std::vector<std::string> slowed(const std::string& target, const std::string& call, int delay_us,
                                const std::vector<std::string>& args,
                                const std::string& more_calls = "",
                                const std::vector<std::string>& more_options = {}) {
  std::vector<std::string> argv{
      kStrace, "-f",
      "-o",    "/dev/null",
      "-P",    target,
      "-E",    "ASAN_OPTIONS=detect_leaks=0",
      "-e",    "trace=" + call + more_calls,
      "-e",    "inject=" + call + ":delay_enter=" + std::to_string(delay_us)};
  for (const std::string& option : more_options) {
    argv.push_back("-e");
    argv.push_back(option);
  }
  for (const std::string& word : tagrun_command(args)) {
    argv.push_back(word);
  }
  return argv;
}

// Where a command's standard output and standard error go on the terminal
// made for it: the terminal, or a file.
struct TerminalSetup {
  unsigned short columns = 80;
  std::string stdout_path;  // empty: the terminal
  std::string stderr_path;  // empty: the terminal
  // Runs it in a process group of its own, as a shell runs a background
  // job: not the terminal's foreground.
  bool background = false;
};

struct TerminalRun {
  std::string received;  // every byte the terminal received
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
};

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
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Runs |argv| on a new pseudo-terminal, as its controlling terminal, and
// collects what the terminal receives until every process on it is gone.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, const TerminalSetup& setup) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    pollfd ready{terminal, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 1000);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the run did not end within a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    if (polled == 0) {
      continue;
    }
    std::array<char, 4096> buffer;
    const ssize_t n = ::read(terminal, buffer.data(), buffer.size());
    if (n > 0) {
      run.received.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the last process on the terminal has closed it
    }
  }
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
  const char* name;
  bool rewrite;  // rewrite 1000 -> 5000 with slow writes; else find with slow reads
  unsigned short columns;
  bool stdout_to_file;
  bool stderr_to_file;
  bool background;
  // SIGTERM comes at the sync, after the writes: held back until the run
  // is done, it ends the process then.
  bool held_signal;
  // What the terminal must receive while the line shows, or nothing when
  // no line may be drawn at all.
  std::vector<std::string> drawn;
};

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
  // About 1.5 seconds: five reads or five writes of 300 ms.
  const TerminalRun run = run_on_terminal(
      c.rewrite
          ? slowed(target, "pwrite64", 300000, args, std::string(",") + kSeam.sync_call,
                   c.held_signal ? std::vector<std::string>{std::string("inject=") +
                                                            kSeam.sync_call + ":signal=SIGTERM"}
                                 : std::vector<std::string>{})
          : slowed(target, "pread64", 300000, args),
      setup);
  if (c.held_signal) {
    EXPECT_EQ(run.signal, SIGTERM);
  } else {
    EXPECT_EQ(run.exit_status, 0);
  }
  EXPECT_EQ(read_file(target), read_file(plain_target));

  std::string to_terminal;
  if (setup.stdout_path.empty()) {
    to_terminal += plain.out;
  } else {
    EXPECT_EQ(read_file(setup.stdout_path), text_bytes(plain.out));
  }
  if (!setup.stderr_path.empty()) {
    EXPECT_EQ(read_file(setup.stderr_path), text_bytes(plain.err));
  }
  const std::string expected = as_terminal_gets_it(to_terminal);
  if (c.drawn.empty()) {
    EXPECT_EQ(run.received, expected);
  }
  for (const std::string& fragment : c.drawn) {
    EXPECT_NE(run.received.find(fragment), std::string::npos) << fragment << " in " << run.received;
  }
  EXPECT_EQ(screen(run.received, setup.columns), screen(expected, setup.columns)) << run.received;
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
        TerminalCase{"RewriteErrorsToAFile", true, 80, false, true, false, false, {}}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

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
