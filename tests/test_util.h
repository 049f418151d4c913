// Helpers shared by the tests: temporary folders and files, tagged value
// bytes, and running the built executable. Paths are UTF-8 on every
// platform. What differs between platforms is implemented twice:
// test_files_posix.cc and test_files_windows.cc (folders, files, handles,
// error codes), test_process_posix.cc and test_process_windows.cc (child
// processes, captured streams).
#ifndef TAGRUN_TESTS_TEST_UTIL_H_
#define TAGRUN_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/env.h"
#include "large_buffer.h"
#include "model.h"
#include "request.h"
#include "scan_limits.h"
#include "status.h"

namespace tagrun {

// How a test failure shows a Status: its message.
void PrintTo(const Status& status, std::ostream* out);

}  // namespace tagrun

namespace tagrun::testing {

// Ends the test program, saying what could not be set up and why: the
// system's last error (errno; GetLastError() on Windows), or |error|. For
// the helpers, whose failure leaves no test to run.
[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail(const std::string& what, env::SystemError error);

// What this build's platform seam does where the system offers a choice
// (cmake/env_checks.cmake on POSIX): a test whose promise rests on one of
// these expects the fallback where the build does without it, or skips and
// says so. A POSIX build with TAGRUN_LINUX_EXTENSIONS off leaves the Linux
// extensions out.
struct BuildSeam {
  // env::next_data and env::data_size ask where holes lie (SEEK_DATA,
  // FSCTL_QUERY_ALLOCATED_RANGES); without, every byte counts as data.
  bool asks_for_holes;
  // env::reserve_space sets space aside (fallocate); without, it does
  // nothing and a field in a hole on a full disk fails at its own write.
  bool reserves_space;
  // env::available_cpus counts the affinity mask (sched_getaffinity,
  // GetProcessAffinityMask); without, the CPUs online.
  bool counts_affinity;
  // On POSIX, the run's lock: an open file description lock (F_OFD_SETLK),
  // or else a flock(2) lock.
  bool ofd_locks;
  bool flock;
  // On POSIX, env::sync_data's call as strace names it: fdatasync, or
  // else fsync.
  const char* sync_call;
};
#ifdef _WIN32
inline constexpr BuildSeam kSeam{true, false, true, false, false, "FlushFileBuffers"};
#else
inline constexpr BuildSeam kSeam{TAGRUN_TEST_SEEK_DATA != 0,
                                 TAGRUN_TEST_FALLOCATE != 0,
                                 TAGRUN_TEST_SCHED_GETAFFINITY != 0,
                                 TAGRUN_TEST_OFD_LOCKS != 0,
                                 TAGRUN_TEST_FLOCK != 0,
                                 TAGRUN_TEST_FDATASYNC != 0 ? "fdatasync" : "fsync"};
#endif

// The read buffer of a BlockReader or BlockScanner of |block_size|, as
// the gathering gives each of its workers.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t block_size);
  [[nodiscard]] std::span<std::byte> bytes() const { return {memory_.data(), size_}; }

 private:
  std::size_t size_;
  LargeBuffer memory_;
};

// What the tool prints for |status| (print_failure), line ends included;
// empty when it prints nothing.
std::string failure_text(const Status& status);

using Bytes = std::vector<std::uint8_t>;

// |text| as the tool prints it on this platform: each "\n" the platform's
// line end (env::kLineEnd: "\n" on POSIX, CR LF on Windows).
std::string lines(std::string_view text);

// The system's text for error, as the tool gives it (env::describe_error).
std::string describe(env::SystemError error);

// A UTF-8 path as the standard library takes it on this platform.
std::filesystem::path fs_path(const std::string& path);

// The folder temporary folders are made in by default: /tmp on POSIX, the
// user's temporary folder on Windows.
std::string temp_root();

// A folder made fresh under root and removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& root = temp_root());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);

// Writes bytes at offset into the file at path, which is created when
// missing; a write past the end leaves a hole between, where the file
// system makes holes (on Windows the file is marked sparse first).
void write_bytes_at(const std::string& path, std::int64_t offset,
                    std::span<const std::uint8_t> bytes);

// Cuts or extends the file at path to size bytes; an extension is a hole.
void set_file_size(const std::string& path, std::int64_t size);

// A range of a file's bytes that is written, in a file that is otherwise
// holes.
struct Extent {
  std::size_t offset;
  std::size_t length;
};

// Makes path a file of bytes.size() bytes of which only the extents are
// written: the rest is left as holes, which read as zeros, so bytes must be
// zero outside the extents. Holes are made in whole pages on most file
// systems: extents at multiples of 4096 leave real holes between them.
void write_sparse_file(const std::string& path, const Bytes& bytes,
                       const std::vector<Extent>& extents);

Bytes read_file(const std::string& path);

// The scratch folders this machine has and lets the tests write, where
// sparse files are made.
std::vector<std::string> scratch_dirs();
// Those of them where sparse files get holes that the file system tells.
std::vector<std::string> dirs_with_holes();

// The existing regular file at path, open for reading and writing as the
// tool opens its target; ends the test program when it cannot be opened.
env::TargetFile open_file(const std::string& path);

// As env::next_data would answer if every zero byte of the file were a
// hole: holes of any length at any offset, shorter than a tagged value too,
// which no file system makes. The file holds zeros there, so it reads the
// same either way. A DataCall for the scan's tests.
env::DataQuery data_where_zeros_are_holes(env::NativeHandle file, std::int64_t offset,
                                          std::int64_t end);

// A folder the tests that care about file systems make files in, and its
// file system's name in test names.
struct ScratchFolder {
  const char* name;
  std::string path;
};

// A folder in GoogleTest's output: its path, in quotes.
inline void PrintTo(const ScratchFolder& folder, std::ostream* os) {
  *os << '"' << folder.path << '"';
}

// Tmpfs (/dev/shm) and the disk's file system (/tmp) on POSIX; the
// temporary folder's on Windows. A folder may be missing on some machines:
// writable() tells.
std::vector<ScratchFolder> scratch_folders();
bool writable(const std::string& folder);

// Whether the file system reports a hole in the file at path: false where
// it makes no holes or cannot tell where they are (FAT, Wine).
bool reports_holes(const std::string& path);

// How a test opens a file itself.
enum class Access { kRead, kWrite, kReadWrite };

// A handle that a test opened itself, closed when it goes.
class TestHandle {
 public:
  TestHandle() = default;
  explicit TestHandle(env::NativeHandle handle) : handle_(handle) {}
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  TestHandle(TestHandle&& other) noexcept : handle_(std::exchange(other.handle_, env::kNoHandle)) {}
  TestHandle& operator=(TestHandle&& other) noexcept;
  ~TestHandle();

  [[nodiscard]] env::NativeHandle get() const { return handle_; }
  [[nodiscard]] bool is_open() const { return handle_ != env::kNoHandle; }

 private:
  env::NativeHandle handle_ = env::kNoHandle;
};

// The existing file at path, opened for access and nothing else; not open
// when that fails.
TestHandle open_handle(const std::string& path, Access access);

// The system's codes for what the tests provoke or fake: a read through a
// handle opened for writing only (EBADF; ERROR_ACCESS_DENIED); a full disk
// (ENOSPC; ERROR_DISK_FULL); an interrupted call, which the tool retries
// (EINTR; none on Windows, whose calls are never interrupted).
env::SystemError read_on_write_only_error();
env::SystemError disk_full_error();
std::optional<env::SystemError> interrupted_error();

#ifndef _WIN32
// Owns a descriptor that a test opened itself (open(2), pipe(2)), for the
// tests of what only POSIX has.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Closes it now: 0, or the errno of close(2).
  int close();

 private:
  int fd_ = -1;
};

// A lock that another open file holds on a file, as F_OFD_GETLK tells it.
struct LockSeen {
  int type;  // F_RDLCK, F_WRLCK; F_UNLCK when none, -1 when the question fails
  int pid;   // -1 for an open file description lock
};

// The lock another open file holds on the file at path that a lock for
// writing would conflict with: a lock of the tool's kind, or a POSIX
// record lock.
LockSeen conflicting_lock(const std::string& path);
#endif

// The five bytes of a tagged value.
Bytes tagged(std::int32_t value);
// Concatenation of byte strings.
Bytes concat(std::initializer_list<Bytes> parts);
// Bytes of a text, as they stand.
Bytes text_bytes(std::string_view text);

// |size| random bytes made of pieces for the run of |first|: noise, bare
// tag bytes, and tagged values of the run and of its neighbours, some cut
// short so that the next piece overlaps them.
Bytes random_file(std::mt19937_64& random, std::int32_t first, std::size_t size);

// The limits a small fixture is run at: the default, and limits small
// enough to split every tagged value across blocks and ranges of workers
// and to overflow the candidate list.
std::span<const ScanLimits> fixture_limits();

// A value text and what it converts to.
struct ValueText {
  const char* name;
  std::string text;
  std::int32_t value;
  // Whether the tests of the whole tool run it too, in both value places.
  bool end_to_end;
};

// The value texts every test of their conversion uses.
std::vector<ValueText> value_texts();

struct CommandResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, 0 when it exited
};

// Special values of RunOptions::stdout_path.
inline constexpr const char* kClosedStdout = "-";
inline constexpr const char* kClosedPipe = "|";  // a pipe whose reader is gone

// How a test starts a command.
struct RunOptions {
  // Words before the command: a shell that sets a limit or redirects a
  // stream, strace (strace_before), taskset...
  std::vector<std::string> wrapper{};
  // Standard output: collected when empty; else the file at this path,
  // created or truncated, or one of the special values above.
  std::string stdout_path{};
  // Standard error: collected when empty; else the file at this path,
  // created or truncated.
  std::string stderr_path{};
  // POSIX: the command leads a process group of its own, all of which is
  // killed if it is still running when the test lets it go: a tool that
  // strace holds stopped stays stopped once strace is gone.
  bool own_group = false;
};

// A command the test started and lets run while it watches, signals or
// changes the file: the one way the tests start a process. argv[0] is a
// path; standard input is the null device; on POSIX every signal is at its
// default action and none blocked, as from a shell in the foreground,
// whatever the test runner left (a runner started in the background
// ignores SIGINT and SIGQUIT). The streams it collects are pipes on POSIX,
// whose ends in this process never block, and files on Windows. Still
// running when it goes, it is killed and waited for.
class StartedCommand {
 public:
  explicit StartedCommand(const std::vector<std::string>& argv, const RunOptions& options = {});
  StartedCommand(const StartedCommand&) = delete;
  StartedCommand& operator=(const StartedCommand&) = delete;
  StartedCommand(StartedCommand&&) noexcept;
  StartedCommand& operator=(StartedCommand&&) = delete;
  ~StartedCommand();

  // Whether it has ended, without waiting for it.
  bool ended();
  // What it has written to a collected standard error so far.
  const std::string& err();
  // Reads the collected streams to their end, so that a full pipe never
  // keeps it from ending, and waits for it to end. On Windows exit_status
  // is the process's exit code.
  CommandResult finish();

 private:
  struct Process;  // what each platform keeps of it
  std::unique_ptr<Process> process_;
};

// Runs argv as StartedCommand starts it, to its end.
CommandResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether this is a cross build whose programs run under an emulator
// (qemu-user): the tool then runs as the emulator's guest. Never on
// Windows: under Wine the test programs are Windows programs themselves,
// and start the tool as any Windows program does.
bool running_under_emulator();

// The built tagrun, preceded by the words of $TAGRUN_TEST_WRAPPER when set
// (for instance "valgrind -q --error-exitcode=1") and by the cross build's
// emulator, then args. Under an emulator the wrapper is left out, with a
// note on standard error: it would check the emulator, not the tool.
std::vector<std::string> tagrun_command(const std::vector<std::string>& args);

// Starts the built tagrun with args, as tagrun_command makes it.
StartedCommand start_tagrun(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the built tagrun with args to its end.
CommandResult run_tagrun(const std::vector<std::string>& args, const RunOptions& options = {});

#ifndef _WIN32
// strace, for the tests that inject faults into the tool's system calls.
inline constexpr const char* kStrace = "/usr/bin/strace";

// Whether strace is there and can trace a child here (not, for instance,
// inside a container that forbids ptrace).
bool strace_can_trace();

// strace's words before a command (RunOptions::wrapper): it follows every
// process and thread, writes its log to |log|, shows only the calls on
// |path| when that is not empty, and takes each of |options| after an
// "-e" (trace=..., inject=...). In a sanitizer build the leak check cannot
// run under ptrace and would fail every run: it is turned off.
std::vector<std::string> strace_before(const std::string& log, const std::string& path,
                                       const std::vector<std::string>& options);

// Waits until a run under strace has stopped itself with SIGSTOP (an
// injected signal=SIGSTOP), and returns the stopped process's ID from
// strace's log at |log|, which must not be left by an earlier run; -1 when
// the run ended first, or a minute went by.
int wait_until_stopped(StartedCommand& run, const std::string& log);
#endif

// A file that collects what the tool writes to a stream in this process:
// a memory file on Linux, a temporary file deleted on close on Windows.
class CapturedStream {
 public:
  CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream();

  [[nodiscard]] env::NativeHandle handle() const { return handle_; }
  [[nodiscard]] std::string contents() const;

 private:
  env::NativeHandle handle_ = env::kNoHandle;
};

// A run of the tool in this process, on a temporary copy of file.
struct InProcessRun {
  std::string out;
  std::string err;
  int exit_status = -1;
  Bytes bytes;  // the file afterwards
};

// Runs the tool's command line with the path of a copy of file followed by
// values, under limits.
// Expects a whole run to match the model's: its report, the file
// afterwards, exit status 0.
void expect_same_as_model(const InProcessRun& run, const ModelRun& expected);

InProcessRun run_in_process(const Bytes& file, const std::vector<std::string>& values,
                            const ScanLimits& limits = ScanLimits{});

// The same on a sparse copy made by write_sparse_file in a folder under dir.
InProcessRun run_in_process_sparse(const Bytes& file, const std::vector<Extent>& extents,
                                   const std::string& dir, const std::vector<std::string>& values,
                                   const ScanLimits& limits = ScanLimits{});

}  // namespace tagrun::testing

#endif  // TAGRUN_TESTS_TEST_UTIL_H_
