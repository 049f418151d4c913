// The platform under the tool: every call the tool makes to the operating
// system goes through here, and nothing else in src/ includes an operating
// system header. env_posix.cc implements it for Linux and other POSIX
// systems, env_windows.cc for Windows; the build compiles one of them.
//
// Errors are the system's own codes, errno values on POSIX and
// GetLastError() values on Windows, carried as SystemError (0 is none) and
// turned into text only by describe_error(). Files and streams are the
// system's own handles, a descriptor or a HANDLE, carried as NativeHandle.
//
// Nothing here allocates once a run has started, and nothing here throws.
#ifndef TAGRUN_ENV_H_
#define TAGRUN_ENV_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tagrun::env {

// A system error code: errno on POSIX, a Win32 error code on Windows.
using SystemError = int;

// A descriptor on POSIX, a HANDLE's bits on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// The line end of every report line and message: the platform's own, as a
// console program's text output has it.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// The codes the tool itself gives, for a write past the file size limit
// and for a write that moves nothing.
SystemError file_too_large_error();
SystemError no_space_error();

// Whether error is an interrupted call, which is retried, never reported
// (EINTR on POSIX; never on Windows).
bool is_interrupted(SystemError error);

// The system's text for error, written into buffer when it is not held
// elsewhere (strerror_r, FormatMessage), with no line end. Allocates
// nothing, so that it can describe a lack of memory.
std::string_view describe_error(SystemError error, std::span<char> buffer);

// Which file a handle or a path is, however it is named or opened: the
// device (volume) and the file's number (inode, file ID) on it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file_high = 0;
  std::uint64_t file_low = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The target file, open for reading and writing; the handle is closed by
// close() or, ignoring the result, by the destructor.
class TargetFile {
 public:
  // What opening a path gave: the file when it is an existing regular
  // file that could be opened for reading and writing (never created,
  // truncated or acted on as a device); and which file the path names,
  // when that is known even though it could not be opened.
  struct Opened;

  // Opens |path| (UTF-8 on every platform). Anything that is not a
  // regular file on a disk (a folder, a device, a FIFO or pipe, a socket)
  // is refused without being opened for I/O.
  static Opened open(const char* path);

  TargetFile(TargetFile&& other) noexcept;
  TargetFile& operator=(TargetFile&& other) = delete;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile();

  [[nodiscard]] NativeHandle handle() const { return handle_; }
  // The file's length, measured when it was opened or by measure().
  [[nodiscard]] std::int64_t size() const { return size_; }

  // Measures the file's length again, for size(). Returns 0 or the error.
  [[nodiscard]] SystemError measure();

  // Closes the handle. Returns 0, or the error of the close, which after a
  // write can mean that written data was lost. Never retried.
  [[nodiscard]] SystemError close();

 private:
  TargetFile(NativeHandle handle, std::int64_t size) : handle_(handle), size_(size) {}

  NativeHandle handle_ = kNoHandle;
  std::int64_t size_ = 0;
};

struct TargetFile::Opened {
  std::optional<TargetFile> file;
  std::optional<FileIdentity> named;
};

// One positional transfer: moves up to |count| bytes at |offset| without
// moving any file position that another transfer relies on. Returns the
// bytes moved (0 at the end of the file, for a read), or -1 with *error
// set. The loops that retry interrupted and short transfers are
// file_access.h's; tests replace these calls to drive them.
using ReadCall = std::int64_t (*)(NativeHandle file, void* buffer, std::size_t count,
                                  std::int64_t offset, SystemError* error);
using WriteCall = std::int64_t (*)(NativeHandle file, const void* buffer, std::size_t count,
                                   std::int64_t offset, SystemError* error);
std::int64_t read_once(NativeHandle file, void* buffer, std::size_t count, std::int64_t offset,
                       SystemError* error);
std::int64_t write_once(NativeHandle file, const void* buffer, std::size_t count,
                        std::int64_t offset, SystemError* error);

// Flushes the file's written data to the device (fdatasync, or fsync where
// it is missing; F_FULLFSYNC on macOS; FlushFileBuffers), retrying
// interruptions. Returns 0 or the error.
SystemError sync_data(NativeHandle file);

// Makes sure the device has space for the bytes [offset, offset + length)
// of the file, so that overwriting them cannot fail for lack of it: a range
// in a hole of a sparse file is allocated without changing the file's size
// or bytes. Returns 0 when the space is there or the file system or the
// system cannot set space aside (its writes then report a lack of it
// themselves), or the error that says it is not there.
SystemError reserve_space(NativeHandle file, std::int64_t offset, std::int64_t length);

// Where the file's data lies, as the file system tells it.
struct DataQuery {
  enum class Answer {
    kData,     // the first data byte in [offset, end) is at data_offset
    kNoData,   // [offset, end) holds no data: a hole up to end or beyond
    kUnknown,  // the file system cannot tell; every byte counts as data
  };
  Answer answer = Answer::kUnknown;
  std::int64_t data_offset = 0;
};
using DataCall = DataQuery (*)(NativeHandle file, std::int64_t offset, std::int64_t end);
// lseek(SEEK_DATA) on POSIX, kUnknown where the system lacks it;
// FSCTL_QUERY_ALLOCATED_RANGES on Windows.
DataQuery next_data(NativeHandle file, std::int64_t offset, std::int64_t end);

// The largest file offset a write may reach (RLIMIT_FSIZE), or nothing
// when there is no limit. Asked again before each write: it can be lowered
// while the run goes on.
std::optional<std::int64_t> file_size_limit();

// The whole-file lock that serialises runs on one file: shared for a
// find, exclusive for a rewrite, held until the handle is closed, and seen
// by other programs that take locks (open file description locks on Linux,
// flock(2) where those are missing, LockFileEx on Windows).
enum class LockMode { kShared, kExclusive };
struct LockResult {
  bool taken = false;
  // Not taken because another holder's lock conflicts (only when not
  // waiting).
  bool busy = false;
  // Not taken for another reason: the file system cannot lock.
  SystemError error = 0;
};
LockResult lock_whole_file(NativeHandle file, LockMode mode, bool wait);

// The process's standard output and standard error, as they were handed
// to it.
enum class StandardStream { kOutput, kError };
NativeHandle standard_stream(StandardStream stream);

// Whether |stream| is a terminal that a person may be watching: a terminal
// device on POSIX (isatty), a console on Windows (GetConsoleMode answers).
// False for a file, a pipe, a closed stream.
bool is_terminal(NativeHandle stream);

// The width in columns of the terminal |stream| while this process is in
// its foreground (the process group its keyboard reaches), 0 when the
// terminal does not tell; nothing when |stream| is no terminal or the
// process runs in the background, where a line drawn in place would land
// amid the shell's.
std::optional<int> foreground_columns(NativeHandle stream);

// The bytes of the file's first |file_size| that hold data, its holes not
// counted (SEEK_DATA and SEEK_HOLE, FSCTL_QUERY_ALLOCATED_RANGES): what a
// run reads. Nothing when the file system or the system cannot tell; a run
// then reads every byte.
std::optional<std::int64_t> data_size(NativeHandle file, std::int64_t file_size);

// Whether |stream| is a pipe or a socket (a FIFO included): what is written
// there goes to another program, which may be writing to a terminal itself.
// False for a terminal, a file, a device, a closed stream.
bool is_pipe(NativeHandle stream);

// A line drawn in place on a terminal for a person watching it (the run's
// progress), which the terminal never keeps: each drawing replaces the one
// before, erase() removes it, and from watch() to unwatch() a signal that
// ends or stops the process erases it first (POSIX: every one that can be
// caught and comes from outside, the keyboard's Ctrl-C, Ctrl-\ and Ctrl-Z
// included; a fault's are left to the process's fault handling; Windows:
// the console's Ctrl-C, Ctrl-Break and close). Nothing is drawn or erased
// while the process is not in the terminal's foreground, where the shell's
// lines have moved on and a write could stop the process (SIGTTOU).
//
// The line is cut one column short of the width, so it never wraps, and the
// cursor rests at its first column: where the next output goes, and where
// the line still begins after the terminal is narrowed, whether the
// terminal then wraps the line onto more rows or cuts it. An erase after a
// narrowing clears every row the line now takes and comes back to its
// first row. Carriage returns and blanks do all of it, which every
// terminal and console takes, but for that way back up: ESC [ n A on
// POSIX, which every terminal that wraps lines again knows, and a console
// that fills its cells in place on Windows.
//
// One thread draws, another erases, never at once (the caller's lock); a
// signal handler erases on any thread, without a lock: the state they
// share is lock-free. One line is watched at a time.
class TerminalLine {
 public:
  // The longest text a line shows; longer texts are cut.
  static constexpr std::size_t kLongest = 128;

  explicit TerminalLine(NativeHandle terminal) { shared_.terminal = terminal; }
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;
  ~TerminalLine() { unwatch(); }

  void watch();
  // The signals' earlier actions again; the line is left as it is.
  void unwatch();

  // Draws |text| in place of the line shown, when the process is in the
  // terminal's foreground. Called by a thread that has every signal from
  // outside blocked (HelperThread).
  void draw(std::string_view text);
  // Erases the line shown, when the process is in the terminal's
  // foreground; forgets it either way.
  void erase();

  // What a signal handler shares with draw() and erase(): a write to the
  // terminal under way, a signal that erased the line and has not let the
  // process go on yet, and the columns of the line shown (0 for none).
  struct Shared {
    NativeHandle terminal = kNoHandle;
    std::atomic<bool> writing{false};
    std::atomic<bool> ending{false};
    std::atomic<std::size_t> shown{0};

    // Marks a write to the terminal under way, unless a signal has begun to
    // end the line: then the write must not start. Returns whether it may.
    bool begin_write() {
      writing.store(true);
      if (ending.load()) {
        writing.store(false);
        return false;
      }
      return true;
    }
  };

 private:
  Shared shared_;
  bool watching_ = false;
  // Which signals (bit n - 1 for signal n) or console events watch() took
  // from their default action.
  std::uint64_t taken_ = 0;
};

// One write to a stream at its own position: returns the bytes written, or
// -1 with *error set.
std::int64_t write_stream_once(NativeHandle stream, const void* data, std::size_t size,
                               SystemError* error);

// Whether |stream| is open on the file |file| (so whatever is written to it
// lands in that file). False when the stream is closed, is not a file, or
// the system cannot say.
bool is_open_on(NativeHandle stream, const FileIdentity& file);

// Holds back, from hold() to its destruction, whatever would end the
// process at once from outside (signals on POSIX; Ctrl-C, Ctrl-Break and
// the console's close on Windows), so that the writes, the sync, the close
// and the report run to their end; what arrived meanwhile then takes
// effect and ends the process as it says. A fault of the process itself is
// never held. Before hold(), nothing is held.
class InterruptionHold {
 public:
  InterruptionHold() = default;
  InterruptionHold(const InterruptionHold&) = delete;
  InterruptionHold& operator=(const InterruptionHold&) = delete;
  ~InterruptionHold();

  // Calls after the first change nothing.
  void hold();

 private:
  bool holding_ = false;
  // What hold() replaced (the signal mask and actions), restored by the
  // destructor; its layout is the platform's.
  alignas(16) std::array<std::byte, 2048> saved_{};
};

// The CPUs this process may run on: those of its affinity mask
// (sched_getaffinity, GetProcessAffinityMask), so that a process pinned to
// some CPUs (taskset, start /affinity) counts those alone. At least 1: when
// the system cannot say, the CPUs online, or 1.
int available_cpus();

// A thread of the tool's own beside the main one, for work that must not
// hold the run up (drawing its progress). It starts with every signal that
// comes from outside blocked, so that those reach the main thread alone,
// which holds them back during a rewrite's writes or not (InterruptionHold):
// a helper thread must never be the one such a signal ends the process on.
// Its stack is small (kStackSize), so that it costs the run's address space
// little. Joined by join() or by the destructor; neither copied nor moved,
// as the thread refers to it.
class HelperThread {
 public:
  using Body = void (*)(void* context);
  static constexpr std::size_t kStackSize = std::size_t{256} << 10;

  HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread() { join(); }

  // Runs |body|(|context|) on a new thread. Returns 0, or the system's
  // error (a lack of memory, a limit on threads) with nothing started.
  [[nodiscard]] SystemError start(Body body, void* context);
  [[nodiscard]] bool started() const { return started_; }
  // Waits for the thread to end; nothing when none was started or it was
  // joined already.
  void join();

  // What the new thread runs, as the platform's thread entry receives it.
  struct Entry {
    Body body = nullptr;
    void* context = nullptr;
  };

 private:
  Entry entry_;
  bool started_ = false;
  // pthread_t or HANDLE, as the platform has it.
  std::uint64_t thread_ = 0;
};

// Memory for the run's large buffers, aligned to 2 MiB and backed by huge
// pages where the system offers them. Returns nullptr when it cannot be
// had; never ends the process.
void* allocate_large(std::size_t bytes);
void release_large(void* memory, std::size_t bytes);

#if defined(__s390x__)
// Whether the machine has the vector facility (z13 and later), which
// Debian's s390x baseline does not assume.
bool has_vector_facility();
#endif

#ifdef _WIN32
// The arguments of wmain as UTF-8, so that a path with any characters
// opens and values convert by the same rule as on POSIX.
std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv);
#endif

// Sets up the process before anything else: a write to a closed pipe or
// past the file size limit must fail and be reported, not end the process.
void prepare_process();

}  // namespace tagrun::env

#endif  // TAGRUN_ENV_H_
