// The platform seam (env.h) on Linux and other POSIX systems: POSIX
// calls, and where configuring found them (env_config.h), the extensions
// that keep a promise better, each with the POSIX fallback beside it.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "env/env.h"
#include "env_config.h"

#if TAGRUN_HAVE_FLOCK && !TAGRUN_HAVE_OFD_LOCKS
#include <sys/file.h>
#endif
#if defined(__s390x__)
#include <sys/auxv.h>
#endif

namespace tagrun::env {

SystemError file_too_large_error() { return EFBIG; }
SystemError no_space_error() { return ENOSPC; }
bool is_interrupted(SystemError error) { return error == EINTR; }

namespace {

// strerror_r comes in two kinds, told apart by what it returns, and the C
// library declares one of them: an overload for each takes whichever it
// is. Neither allocates.
//
// The GNU one (glibc, whose C++ compilers define _GNU_SOURCE) returns a
// static text or fills buffer, cut short to fit it.
[[maybe_unused]] std::string_view error_text(const char* text, std::span<char> /*buffer*/,
                                             SystemError /*error*/) {
  return text;
}

// The XSI one (POSIX: musl, the BSDs, macOS) fills buffer and returns 0,
// or an error number (-1 and errno in old C libraries) for a code it does
// not know or a buffer too small, which some fill all the same.
[[maybe_unused]] std::string_view error_text(int result, std::span<char> buffer,
                                             SystemError error) {
  if (result != 0 && buffer[0] == '\0') {
    constexpr std::string_view kUnknown = "Unknown error ";
    const std::size_t prefix = std::min(kUnknown.size(), buffer.size() - 1);
    std::copy_n(kUnknown.data(), prefix, buffer.data());
    const auto [end, failed] =
        std::to_chars(buffer.data() + prefix, buffer.data() + buffer.size() - 1, error);
    *(failed == std::errc{} ? end : buffer.data() + prefix) = '\0';
  }
  buffer.back() = '\0';
  return {buffer.data(), std::strlen(buffer.data())};
}

}  // namespace

std::string_view describe_error(SystemError error, std::span<char> buffer) {
  if (buffer.empty()) {
    return {};
  }
  buffer[0] = '\0';
  return error_text(::strerror_r(error, buffer.data(), buffer.size()), buffer, error);
}

namespace {

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), 0, static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

// Anything that is not a regular file is refused by stat before it is
// opened, since opening a device can act on it. If the path is swapped for
// such a file between stat and open, O_NONBLOCK keeps the open from
// blocking (and a lease holder's file from stalling it) and fstat refuses
// it before anything is read.
TargetFile::Opened TargetFile::open(const char* path) {
  Opened opened;
  struct stat named;
  if (::stat(path, &named) != 0) {
    return opened;
  }
  opened.named = identity_of(named);
  if (!S_ISREG(named.st_mode)) {
    return opened;
  }
  int fd = -1;
  do {
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return opened;
  }
  // With a standard stream closed, open() hands out its number, and the
  // report written to standard output would land in the target file. Move
  // the target above them, so that a closed standard output stays closed.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (moved < 0) {
      return opened;
    }
    fd = moved;
  }
  struct stat status;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return opened;
  }
  opened.named = identity_of(status);
  opened.file.emplace(TargetFile(fd, static_cast<std::int64_t>(status.st_size)));
  return opened;
}

SystemError TargetFile::measure() {
  struct stat status;
  if (::fstat(static_cast<int>(handle_), &status) != 0) {
    return errno;
  }
  size_ = static_cast<std::int64_t>(status.st_size);
  return 0;
}

SystemError TargetFile::close() {
  const NativeHandle closing = std::exchange(handle_, kNoHandle);
  if (closing == kNoHandle) {
    return 0;
  }
  // Never retried, even after EINTR: on Linux the descriptor is gone, and
  // where POSIX leaves it open a retry could close another thread's.
  return ::close(static_cast<int>(closing)) == 0 ? 0 : errno;
}

std::int64_t read_once(NativeHandle file, void* buffer, std::size_t count, std::int64_t offset,
                       SystemError* error) {
  const ssize_t n = ::pread(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
  if (n < 0) {
    *error = errno;
  }
  return n;
}

std::int64_t write_once(NativeHandle file, const void* buffer, std::size_t count,
                        std::int64_t offset, SystemError* error) {
  const ssize_t n = ::pwrite(static_cast<int>(file), buffer, count, static_cast<off_t>(offset));
  if (n < 0) {
    *error = errno;
  }
  return n;
}

SystemError sync_data(NativeHandle file) {
  const int fd = static_cast<int>(file);
#if TAGRUN_HAVE_FULLFSYNC
  // On macOS fsync and fdatasync hand the data to the drive, whose own
  // cache may still lose it; F_FULLFSYNC has the drive write that out too.
  // A file system that cannot (some network and FUSE ones) refuses it, and
  // gets the plain sync below.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) != -1) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY) {
      return errno;
    }
    break;
  }
#endif
  // fdatasync leaves out the metadata a read of the data does not need
  // (the times); fsync, where it is missing, writes that too.
#if TAGRUN_HAVE_FDATASYNC
  while (::fdatasync(fd) != 0) {
#else
  while (::fsync(fd) != 0) {
#endif
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

#if TAGRUN_HAVE_FALLOCATE
SystemError reserve_space(NativeHandle file, std::int64_t offset, std::int64_t length) {
  while (::fallocate(static_cast<int>(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) != 0) {
    switch (errno) {
      case EINTR:
        continue;
      case ENOSPC:
      case EDQUOT:
      case EIO:
        return errno;
      default:
        // EOPNOTSUPP and the like: the file system cannot set space aside;
        // its writes then report a lack of it themselves.
        return 0;
    }
  }
  return 0;
}
#else
// Nothing else sets space aside inside a file without changing its size or
// its bytes: macOS's F_PREALLOCATE adds space past the file's physical end,
// never in a hole within it, and posix_fallocate, where the file system
// cannot allocate, may write zeros into the file (glibc does), racing
// with its other writers. Without it a field in a hole on a full file
// system fails at its own write: the fields before it are written, and it
// is put back whole (write_plan, replace_at).
SystemError reserve_space(NativeHandle /*file*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
  return 0;
}
#endif

#if TAGRUN_HAVE_SEEK_DATA
// Asking is an lseek, which moves the descriptor's offset: harmless, since
// every transfer on the target is a pread or pwrite at an explicit offset.
DataQuery next_data(NativeHandle file, std::int64_t offset, std::int64_t end) {
  const off_t data = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) {
    return data < end ? DataQuery{DataQuery::Answer::kData, static_cast<std::int64_t>(data)}
                      : DataQuery{DataQuery::Answer::kNoData, 0};
  }
  if (errno == ENXIO) {
    return {DataQuery::Answer::kNoData, 0};  // no data from offset to the end of the file
  }
  // EINVAL or EOPNOTSUPP: this file system cannot say. Any other failure is
  // taken the same way: reading everything is always right, and a real read
  // error shows up in the reads.
  return {DataQuery::Answer::kUnknown, 0};
}

// Asked as next_data asks, from a thread of its own too: lseek's offset
// is the only state it moves, and no transfer relies on it.
std::optional<std::int64_t> data_size(NativeHandle file, std::int64_t file_size) {
  const int fd = static_cast<int>(file);
  std::int64_t total = 0;
  for (std::int64_t at = 0; at < file_size;) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {
        break;  // holes from at to the end of the file
      }
      return std::nullopt;
    }
    if (data >= file_size) {
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      return std::nullopt;
    }
    // A file grown meanwhile: the run reads up to file_size alone.
    const std::int64_t end = std::min<std::int64_t>(hole, file_size);
    // The hole lies past the data, unless the file changed meanwhile: no
    // answer may keep the count from moving on.
    if (end <= data) {
      break;
    }
    total += end - data;
    at = end;
  }
  return total;
}
#else
// Without SEEK_DATA no system call tells where a file's holes are: every
// byte counts as data and is read, and the progress line counts the file's
// size.
DataQuery next_data(NativeHandle /*file*/, std::int64_t /*offset*/, std::int64_t /*end*/) {
  return {DataQuery::Answer::kUnknown, 0};
}

std::optional<std::int64_t> data_size(NativeHandle /*file*/, std::int64_t /*file_size*/) {
  return std::nullopt;
}
#endif

std::optional<std::int64_t> file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
}

#if TAGRUN_HAVE_OFD_LOCKS || !TAGRUN_HAVE_FLOCK
// An open file description lock (F_OFD_SETLK): it belongs to the open file,
// not to the process, so it is released only when the target's descriptor
// is closed, after the writes, the sync and the close. On Linux it
// conflicts with other open file description locks and with POSIX record
// locks (F_SETLK, lockf), not with flock(2) locks, which are a kind apart.
//
// Where neither those nor flock(2) exist, a POSIX record lock (F_SETLK)
// stands in. It belongs to the process, and goes when the process closes
// any descriptor of the file; the tool opens the target once and closes it
// last, so it is held as long.
#if TAGRUN_HAVE_OFD_LOCKS
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kSetLockWait = F_OFD_SETLKW;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kSetLockWait = F_SETLKW;
#endif

LockResult lock_whole_file(NativeHandle file, LockMode mode, bool wait) {
  struct flock whole {};
  whole.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however far it grows
  whole.l_pid = 0;  // open file description locks must have 0 here
  while (::fcntl(static_cast<int>(file), wait ? kSetLockWait : kSetLock, &whole) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // Both answers mean a conflicting lock; which one comes depends on the
    // system.
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      return {false, true, 0};
    }
    return {false, false, errno};
  }
  return {true, false, 0};
}
#else
// flock(2), where open file description locks are missing (the BSDs,
// macOS): a lock of the whole file that belongs to the open file as well,
// released only when its last descriptor is closed. Whether it conflicts
// with POSIX record locks (F_SETLK, lockf) depends on the system: on Linux
// they are kinds apart, neither waiting for the other; the BSDs and macOS
// keep both kinds in one list per file, where they do.
LockResult lock_whole_file(NativeHandle file, LockMode mode, bool wait) {
  const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(static_cast<int>(file), operation) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (!wait && errno == EWOULDBLOCK) {
      return {false, true, 0};
    }
    return {false, false, errno};
  }
  return {true, false, 0};
}
#endif

NativeHandle standard_stream(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

std::int64_t write_stream_once(NativeHandle stream, const void* data, std::size_t size,
                               SystemError* error) {
  const ssize_t n = ::write(static_cast<int>(stream), data, size);
  if (n < 0) {
    *error = errno;
  }
  return n;
}

bool is_open_on(NativeHandle stream, const FileIdentity& file) {
  struct stat status;
  return ::fstat(static_cast<int>(stream), &status) == 0 && identity_of(status) == file;
}

bool is_terminal(NativeHandle stream) { return ::isatty(static_cast<int>(stream)) == 1; }

bool is_pipe(NativeHandle stream) {
  struct stat status;
  return ::fstat(static_cast<int>(stream), &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

std::optional<int> foreground_columns(NativeHandle stream) {
  const int fd = static_cast<int>(stream);
  // tcgetpgrp fails on anything but a terminal, and on a terminal that is
  // not this process's controlling one, which no keyboard of this session
  // reaches either.
  const pid_t foreground = ::tcgetpgrp(fd);
  if (foreground < 0 || foreground != ::getpgrp()) {
    return std::nullopt;
  }
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return static_cast<int>(size.ws_col);
}

// --- Holding interruptions -------------------------------------------------
//
// From hold() to the destruction:
// - the catchable signals whose default action ends the process, apart
//   from those a fault raises, are blocked for the calling thread;
// - the signals a fault raises (SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS,
//   SIGFPE, SIGILL) cannot be blocked without hiding a real fault, so each
//   one still at its default action is caught instead: one raised by a
//   fault, or by this process itself (abort() on a failed assertion),
//   ends the process at once as its default action says; one sent by
//   another process is recorded and held back. One with a handler of its
//   own, or ignored, is left as it is.
// The destructor restores the actions and the mask that were in force
// before hold(); a signal that arrived meanwhile is then delivered with
// whatever action it has, a blocked one by the mask, a caught one sent
// again by the destructor. A signal the caller had blocked stays blocked
// throughout. SIGKILL and SIGSTOP can be neither blocked nor caught.
//
// One hold at a time, on the main thread: the record of a caught signal is
// shared by the whole process. The gathering's threads end before a run
// writes, and a helper thread has every signal but the fault signals
// blocked from its start (HelperThread), so what the hold blocks is never
// delivered to another thread instead.
namespace {

// Every signal whose default action ends the process and that can be
// blocked, apart from those a fault raises. SIGPIPE and SIGXFSZ are ignored
// by prepare_process() instead: a write to a closed pipe or past the size
// limit must fail and be reported, not wait. Those that only some systems
// define are named where they are.
constexpr std::array kTerminating{
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,  // the BSDs and macOS
#endif
};

// The signals a fault raises. Blocked, a real fault would be hidden, or
// end the process anyway: the kernel unblocks and resets a fault signal it
// cannot deliver. They are caught instead, and told apart by where they
// came from.
constexpr std::array kFault{SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, SIGFPE, SIGILL};

// What hold() saved, laid out in InterruptionHold's storage.
struct SavedSignals {
  sigset_t mask;
  // The actions of the fault signals before hold(), and which of them
  // hold() replaced: only those are put back.
  std::array<struct sigaction, kFault.size()> actions;
  std::array<bool, kFault.size()> caught;
};

// The first fault signal another process sent during the hold, or 0: the
// handler's one way to reach the hold, which sends it again on release.
std::atomic<int> held_fault_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// Whether a process sent the signal (kill, sigqueue, tgkill), rather than
// the kernel, for a fault or on its own account.
bool sent_by_a_process(const siginfo_t& info) {
#if TAGRUN_HAVE_SIGNED_SI_CODES
  // Every code a process sends is at or below 0, every one the kernel gives
  // above it.
  return info.si_code <= 0;
#else
  // Elsewhere SI_USER may lie above 0 (0x10001 on the BSDs and macOS),
  // among the kernel's codes: the codes of sending are named one by one.
  switch (info.si_code) {
    case SI_USER:
    case SI_QUEUE:
#ifdef SI_TKILL
    case SI_TKILL:  // tgkill, on Linux
#endif
#ifdef SI_LWP
    case SI_LWP:    // thr_kill and pthread_kill, on FreeBSD
#endif
      return true;
    default:
      return false;
  }
#endif
}

void on_fault_signal(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  // Raised by the kernel, for a fault or on its own account, or sent by
  // this process itself (abort() on a failed assertion included): a fault
  // of this process. Sent by another: held.
  if (!sent_by_a_process(*info) || info->si_pid == ::getpid()) {
    // The default action, as before hold(). The signal is blocked while
    // this handler runs, so raised here it takes effect as the handler
    // returns, before the faulting instruction would run again: a trap the
    // processor does not repeat (a breakpoint, a system call a seccomp
    // filter refused) ends the process just as surely.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)::sigaction(signal, &default_action, nullptr);
    (void)::raise(signal);
  } else {
    int none = 0;
    (void)held_fault_signal.compare_exchange_strong(none, signal);
  }
  errno = saved_errno;
}

// The SavedSignals that hold() made in |storage|.
SavedSignals& saved_in(std::span<std::byte> storage) {
  return *std::launder(reinterpret_cast<SavedSignals*>(storage.data()));
}

}  // namespace

void InterruptionHold::hold() {
  if (holding_) {
    return;
  }
  static_assert(sizeof(SavedSignals) <= sizeof(saved_) && alignof(SavedSignals) <= 16);
  new (saved_.data()) SavedSignals{};
  SavedSignals& saved = saved_in(saved_);
  held_fault_signal.store(0);
  struct sigaction catcher {};
  catcher.sa_sigaction = on_fault_signal;
  // SA_RESTART: a held signal must not cut a write or the sync short.
  catcher.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&catcher.sa_mask);
  for (std::size_t i = 0; i < kFault.size(); ++i) {
    ::sigaction(kFault[i], nullptr, &saved.actions[i]);
    // A handler installed by someone else (a sanitizer's, for one) decides
    // for itself, and an ignored signal has nothing to hold.
    saved.caught[i] =
        (saved.actions[i].sa_flags & SA_SIGINFO) == 0 && saved.actions[i].sa_handler == SIG_DFL;
    if (saved.caught[i]) {
      ::sigaction(kFault[i], &catcher, nullptr);
    }
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : kTerminating) {
    sigaddset(&blocked, signal);
  }
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    sigaddset(&blocked, signal);  // real-time signals end a process by default too
  }
#endif
  [[maybe_unused]] const int error = ::pthread_sigmask(SIG_BLOCK, &blocked, &saved.mask);
  assert(error == 0);
  holding_ = true;
}

InterruptionHold::~InterruptionHold() {
  if (!holding_) {
    return;
  }
  const SavedSignals& saved = saved_in(saved_);
  // Actions first: a fault signal sent from here on takes its own action.
  for (std::size_t i = 0; i < kFault.size(); ++i) {
    if (saved.caught[i]) {
      ::sigaction(kFault[i], &saved.actions[i], nullptr);
    }
  }
  // A blocked signal that arrived meanwhile is delivered here.
  ::pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
  if (const int signal = held_fault_signal.exchange(0); signal != 0) {
    (void)::raise(signal);
  }
}

// --- A line drawn in place ---------------------------------------------------
//
// The line's signals are every one the hold blocks, and those that stop the
// process: each still at its default action is caught while the line is
// watched. The handler erases the line, then lets the signal do what its
// default action does: ends the process as the signal says when it
// returns, or stops it there and, once continued, leaves the line to its
// thread again, which draws it if the process is still in the foreground.
// A signal the hold blocks never reaches the handler during the writes:
// the line is erased and unwatched before the hold lets it through.
//
// The handler calls only what a handler may call (write, tcgetpgrp,
// getpgrp, tcgetattr, sigaction, pthread_sigmask, raise, and ioctl for the
// width, a plain system call) and takes no lock: it waits out a drawing
// under way on another thread through Shared::writing, and a draw that
// begins after it has set Shared::ending writes nothing. An erase on the
// main thread runs with these signals blocked, so that the handler never
// waits for a write it interrupted.
namespace {

constexpr std::array kStopping{SIGTSTP, SIGTTIN, SIGTTOU};

// The line the handler erases, or nullptr: its one way to it.
std::atomic<TerminalLine::Shared*> watched_line{nullptr};
static_assert(std::atomic<TerminalLine::Shared*>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// The width taken when a terminal does not tell its own.
constexpr int kDefaultColumns = 80;

// The bytes of one drawing or erasing, made in place: nothing here may
// allocate, as a signal handler makes them too.
class Sequence {
 public:
  void put(char byte, std::size_t count = 1) {
    count = std::min(count, bytes_.size() - size_);
    std::memset(bytes_.data() + size_, byte, count);
    size_ += count;
  }
  void put(std::string_view text) {
    const std::size_t count = std::min(text.size(), bytes_.size() - size_);
    std::memcpy(bytes_.data() + size_, text.data(), count);
    size_ += count;
  }
  void put_number(std::size_t number) {
    std::array<char, 20> digits;
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0);
    while (count > 0) {
      put(digits[--count]);
    }
  }
  [[nodiscard]] std::span<const char> bytes() const { return {bytes_.data(), size_}; }

 private:
  // An erase of the longest line after a narrowing, then the longest line
  // and the blanks over a longer one before it.
  std::array<char, 4 * TerminalLine::kLongest> bytes_;
  std::size_t size_ = 0;
};

bool in_foreground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground >= 0 && foreground == ::getpgrp();
}

int columns_of(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return kDefaultColumns;
  }
  return size.ws_col;
}

// Erases a line of |shown| columns that begins at the cursor, in the first
// column, on a terminal now |columns| wide, and brings the cursor back there.
// A line that still fits on its row is covered with blanks. Narrowed to
// |shown| columns or fewer, a terminal that wraps its lines again holds the
// line on several rows, from the cursor's down; one that cuts them holds
// what is left on the cursor's row. Each of those rows is erased to its end
// and left by a line feed, never by blanks run past its last column: a
// terminal marks a row it wraps as going on in the next one, and once
// widened again would join the lines printed there later into one, or
// lose one to a shell's redrawn prompt. A line feed on the last row scrolls
// as a wrap would, so the cursor goes back up the rows it went down.
void put_erase(Sequence& out, std::size_t shown, int columns) {
  if (shown == 0) {
    return;
  }
  const auto width = static_cast<std::size_t>(std::max(columns, 2));
  out.put('\r');
  if (shown < width) {
    out.put(' ', shown);
    out.put('\r');
    return;
  }
  const std::size_t rows_down = (shown - 1) / width;
  for (std::size_t row = 0; row < rows_down; ++row) {
    out.put("\x1b[K\n");
  }
  out.put("\x1b[K");
  if (rows_down > 0) {
    out.put("\x1b[");
    out.put_number(rows_down);
    out.put('A');
  }
}

// What the terminal echoed for the key that sent |signal| (Ctrl-C,
// Ctrl-\, Ctrl-Z), at the cursor, on the line: the erase took it too, and
// without the line it would stand there.
void put_typed_key(Sequence& out, int signal, const siginfo_t& info, int fd) {
#ifdef SI_KERNEL
  // The terminal's signals come from the kernel; a process's kill does not
  // type anything.
  if (info.si_code != SI_KERNEL) {
    return;
  }
  int key_index = 0;
  switch (signal) {
    case SIGINT:
      key_index = VINTR;
      break;
    case SIGQUIT:
      key_index = VQUIT;
      break;
    case SIGTSTP:
      key_index = VSUSP;
      break;
    default:
      return;
  }
  struct termios settings {};
  if (::tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ECHO) == 0) {
    return;
  }
  const cc_t key = settings.c_cc[key_index];
  if (key == _POSIX_VDISABLE) {
    return;
  }
  // As the terminal shows a control character with ECHOCTL: ^C, ^\, ^Z.
  if ((settings.c_lflag & ECHOCTL) != 0 && (key < 0x20 || key == 0x7f) && key != '\t') {
    out.put('^');
    out.put(static_cast<char>(key ^ 0x40));
  } else {
    out.put(static_cast<char>(key));
  }
#else
  (void)out, (void)signal, (void)info, (void)fd;
#endif
}

// Writes |bytes| whole, or as much as the terminal takes: the line is for a
// person, and nothing depends on it reaching the screen.
void write_to_terminal(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

bool is_stopping(int signal) {
  return std::find(kStopping.begin(), kStopping.end(), signal) != kStopping.end();
}

// Every signal the line is watched for, that can be numbered in
// TerminalLine::taken_: those the hold blocks, and those that stop the
// process.
template <class Visit>
void for_each_line_signal(Visit&& visit) {
  for (const int signal : kTerminating) {
    visit(signal);
  }
  for (int signal = SIGRTMIN; signal <= std::min(SIGRTMAX, 64); ++signal) {
    visit(signal);
  }
  for (const int signal : kStopping) {
    visit(signal);
  }
}

sigset_t line_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for_each_line_signal([&](int signal) { sigaddset(&signals, signal); });
  return signals;
}

void on_line_signal(int signal, siginfo_t* info, void* /*context*/);

struct sigaction line_catcher() {
  struct sigaction catcher {};
  catcher.sa_sigaction = on_line_signal;
  // SA_RESTART: a process stopped and continued goes on with its reads and
  // writes. The line's other signals wait while one is handled.
  catcher.sa_flags = SA_SIGINFO | SA_RESTART;
  catcher.sa_mask = line_signals();
  return catcher;
}

void on_line_signal(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  TerminalLine::Shared* const line = watched_line.load();
  if (line != nullptr) {
    line->ending.store(true);
    // A drawing under way on another thread: a moment's wait, after which
    // the line is whole, and erased whole.
    while (line->writing.load()) {
    }
    const int fd = static_cast<int>(line->terminal);
    if (const std::size_t shown = line->shown.exchange(0); shown > 0 && in_foreground(fd)) {
      Sequence out;
      put_erase(out, shown, columns_of(fd));
      put_typed_key(out, signal, *info, fd);
      write_to_terminal(fd, out.bytes());
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)::sigaction(signal, &default_action, nullptr);
  if (is_stopping(signal)) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    (void)::raise(signal);  // stopped here, until continued
    // cppcheck-suppress unreachableCode ; raise() returns, here once continued
    const struct sigaction catcher = line_catcher();
    (void)::sigaction(signal, &catcher, nullptr);
    if (line != nullptr) {
      line->ending.store(false);
    }
  } else {
    // Blocked while this runs: it takes effect as the handler returns.
    (void)::raise(signal);
  }
  errno = saved_errno;
}

}  // namespace

void TerminalLine::watch() {
  Shared* none = nullptr;
  if (watching_ || !watched_line.compare_exchange_strong(none, &shared_)) {
    return;
  }
  const struct sigaction catcher = line_catcher();
  for_each_line_signal([&](int signal) {
    struct sigaction earlier {};
    // A signal ignored (nohup's SIGHUP, a script's background job's
    // SIGINT) or handled by someone else is left as it is.
    if (::sigaction(signal, nullptr, &earlier) == 0 && (earlier.sa_flags & SA_SIGINFO) == 0 &&
        earlier.sa_handler == SIG_DFL && ::sigaction(signal, &catcher, nullptr) == 0) {
      taken_ |= std::uint64_t{1} << (signal - 1);
    }
  });
  watching_ = true;
}

void TerminalLine::unwatch() {
  if (!watching_) {
    return;
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for_each_line_signal([&](int signal) {
    if ((taken_ & (std::uint64_t{1} << (signal - 1))) != 0) {
      (void)::sigaction(signal, &default_action, nullptr);
    }
  });
  taken_ = 0;
  watched_line.store(nullptr);
  watching_ = false;
}

void TerminalLine::draw(std::string_view text) {
  if (!shared_.begin_write()) {
    return;  // a signal erased the line, and holds it until the process goes on
  }
  if (const int fd = static_cast<int>(shared_.terminal); in_foreground(fd)) {
    const int columns = columns_of(fd);
    text = text.substr(0, std::min<std::size_t>(static_cast<std::size_t>(columns - 1), kLongest));
    Sequence out;
    std::size_t shown = shared_.shown.load();
    if (shown >= static_cast<std::size_t>(columns)) {
      put_erase(out, shown, columns);  // narrowed since it was drawn
      shown = 0;
    }
    out.put('\r');
    out.put(text);
    out.put(' ', shown > text.size() ? shown - text.size() : 0);
    out.put('\r');
    write_to_terminal(fd, out.bytes());
    shared_.shown.store(text.size());
  }
  shared_.writing.store(false);
}

void TerminalLine::erase() {
  if (shared_.shown.load() == 0) {
    return;
  }
  sigset_t saved;
  const sigset_t signals = line_signals();
  if (watching_) {
    (void)::pthread_sigmask(SIG_BLOCK, &signals, &saved);
  }
  if (shared_.begin_write()) {
    const int fd = static_cast<int>(shared_.terminal);
    if (in_foreground(fd)) {
      Sequence out;
      put_erase(out, shared_.shown.load(), columns_of(fd));
      write_to_terminal(fd, out.bytes());
    }
    shared_.shown.store(0);
    shared_.writing.store(false);
  }
  if (watching_) {
    (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

// --- Helper threads -----------------------------------------------------------

namespace {

void* run_helper(void* entry) {
  const auto* const start = static_cast<const HelperThread::Entry*>(entry);
  start->body(start->context);
  return nullptr;
}

}  // namespace

// The new thread takes the signal mask of the thread that creates it:
// every signal but those a fault raises (which must reach the thread that
// faults) is blocked around the creation, so that the helper has them
// blocked from its first instruction, with no moment in which a signal sent
// to the process could be delivered to it.
SystemError HelperThread::start(Body body, void* context) {
  assert(!started_);
  entry_ = {body, context};
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return error;
  }
  // Refused below the system's minimum: the default size is kept then.
  (void)::pthread_attr_setstacksize(&attributes, kStackSize);
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int signal : kFault) {
    sigdelset(&blocked, signal);
  }
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  pthread_t thread{};
  const int error = ::pthread_create(&thread, &attributes, run_helper, &entry_);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    return error;
  }
  static_assert(sizeof(pthread_t) <= sizeof(thread_));
  std::memcpy(&thread_, &thread, sizeof(thread));
  started_ = true;
  return 0;
}

void HelperThread::join() {
  if (!started_) {
    return;
  }
  pthread_t thread{};
  std::memcpy(&thread, &thread_, sizeof(thread));
  [[maybe_unused]] const int error = ::pthread_join(thread, nullptr);
  assert(error == 0);
  started_ = false;
}

// --- Memory ---------------------------------------------------------------

// In whole 2 MiB units, 2 MiB aligned, that the system is asked to back
// with huge pages. A run's first touch of its buffers costs one page fault
// per 4 KiB otherwise, and on a virtual machine a fault can cost more than
// scanning the page; with huge pages it is one per 2 MiB. Pages never
// touched cost nothing either way.
void* allocate_large(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (size == 0) {
    return nullptr;
  }
  void* const memory = std::aligned_alloc(kHugePage, size);
  if (memory == nullptr) {
    return nullptr;
  }
#if TAGRUN_HAVE_MADV_HUGEPAGE
  ::madvise(memory, size, MADV_HUGEPAGE);  // only advice: ignoring failure is fine
#endif
  return memory;
}

void release_large(void* memory, std::size_t /*bytes*/) { std::free(memory); }

// --- The process -------------------------------------------------------------

int available_cpus() {
#if TAGRUN_HAVE_SCHED_GETAFFINITY
  // The calling thread's mask, which is the process's as taskset or a
  // parent's sched_setaffinity left it: the tool calls this before it
  // starts any thread. A machine with more CPUs than cpu_set_t holds
  // refuses it with EINVAL; a set sized for it is then allocated.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(CPU_COUNT(&set), 1);
  }
  for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* const large = CPU_ALLOC(cpus);
    if (large == nullptr) {
      break;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, large);
    const bool known = ::sched_getaffinity(0, size, large) == 0;
    const int count = known ? CPU_COUNT_S(size, large) : 0;
    CPU_FREE(large);
    if (known) {
      return std::max(count, 1);
    }
  }
#endif
  // Without an affinity mask to ask, the CPUs online (a name POSIX leaves
  // out, which every system this builds on has).
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min(online, long{1} << 16)) : 1;
}

void prepare_process() {
  // A closed pipe on standard output must not kill the process halfway
  // through its writes to the target file; the write error is reported
  // instead.
  (void)::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file size limit must fail with EFBIG and be
  // reported, not kill the process after some fields are written.
  (void)::signal(SIGXFSZ, SIG_IGN);
}

#if defined(__s390x__)
bool has_vector_facility() { return (::getauxval(AT_HWCAP) & HWCAP_S390_VX) != 0; }
#endif

}  // namespace tagrun::env
