// The tool's entry and run control: the argument check, the opening and
// measuring of the target file, the refusal of a target that is also
// standard output or standard error, one run (see run_scan.h), the close
// and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "file_access.h"
#include "run_scan.h"
#include "tagrun.h"
#include "value_text.h"

namespace tagrun {
namespace {

constexpr std::string_view kUsageMessage = "file not specified";
constexpr std::string_view kOpenMessage = "target file not found or no target specified\n";
constexpr std::string_view kOutIsTargetMessage = "tagrun: standard output is the target file\n";
constexpr std::string_view kErrIsTargetMessage = "standard error is the target file\n";

// Which file a descriptor or path is: the device and the inode, as the
// same file may be reached by other names and other descriptors.
struct FileIdentity {
  dev_t device;
  ino_t inode;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino};
}

// Whether fd is open on the file |file|, under whatever name or open mode:
// whatever is written to it lands in that file.
bool is_open_on(int fd, const FileIdentity& file) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && identity_of(status) == file;
}

struct Target {
  FileDescriptor fd;
  std::int64_t size;
};

// What opening the path gave: the target, and which file the path named
// even when it could not be opened.
struct Opened {
  std::optional<Target> target;
  std::optional<FileIdentity> named;
};

// Prints why a run failed, without allocating: the failure may be that
// memory ran out.
void report_failure(const Status& status, Report& report) {
  report.text(status.headline());
  if (!status.reason().empty()) {
    report.text(": ");
    report.text(status.reason());
  }
  report.text("\n");
  if (status.location() >= 0) {
    report.text("the field at location ");
    report.number(status.location());
    report.text(" holds part of its new value\n");
  }
}

// Opens path for reading and writing if it names an existing regular file;
// never creates or truncates it. Anything else is refused by stat before it
// is opened, since opening a device can act on it. If the path is swapped
// for such a file between stat and open, O_NONBLOCK keeps the open from
// blocking and fstat refuses it before anything is read.
Opened open_target(const char* path) {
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
  FileDescriptor target(fd);
  // With a standard stream closed, open() hands out its number, and the
  // report written to standard output would land in the target file. Move
  // the target above them, so that a closed standard output stays closed.
  if (target.get() <= STDERR_FILENO) {
    FileDescriptor moved(::fcntl(target.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.is_open()) {
      return opened;
    }
    target = std::move(moved);
  }
  struct stat status;
  if (::fstat(target.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return opened;
  }
  opened.named = identity_of(status);
  const int flags = ::fcntl(target.get(), F_GETFL);
  if (flags < 0 || ::fcntl(target.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return opened;
  }
  opened.target = Target{std::move(target), static_cast<std::int64_t>(status.st_size)};
  return opened;
}

// The tool's two standard streams. A stream open on the file that the path
// names is discarded before anything is written to it, and stays so to
// the end: whatever fails, not a byte of a message lands in that file.
struct Streams {
  Report& out;
  Report& err;
};

int run_tool(std::span<const char* const> args, const ScanLimits& limits, Streams streams,
             SignalBlock& hold_signals, Status& run_status) {
  Report& report = streams.out;
  if (args.size() < 3) {
    report.text(kUsageMessage);
    return 1;
  }
  Opened opened = open_target(args[1]);
  const bool out_is_target = opened.named && is_open_on(report.fd(), *opened.named);
  const bool err_is_target = opened.named && is_open_on(streams.err.fd(), *opened.named);
  if (out_is_target) {
    report.discard();
  }
  if (err_is_target) {
    streams.err.discard();
  }
  if (!opened.target) {
    report.text(kOpenMessage);
    return 1;
  }
  // Refused before anything is read: the report would be written into the
  // file (appended, growing it, or over its bytes). The message goes to
  // whichever stream is not the file; when both are, there is none.
  if (out_is_target) {
    streams.err.text(kOutIsTargetMessage);
    return 1;
  }
  if (err_is_target) {
    report.text(kErrIsTargetMessage);
    return 1;
  }
  Target& target = *opened.target;
  const std::int32_t first = parse_value(args[2]);
  const std::int32_t new_first = args.size() >= 4 ? parse_value(args[3]) : 0;
  run_status =
      execute_run(target.fd.get(), target.size, first, new_first, limits, report, hold_signals);
  const int close_error = target.fd.close();
  if (!run_status.is_ok()) {
    report_failure(run_status, report);
    return 1;
  }
  if (close_error != 0) {
    // After a rewrite, a failed close can mean written data was lost.
    run_status = is_find_mode(new_first) ? Status::read_error(close_error)
                                         : Status::write_error(close_error);
    report_failure(run_status, report);
    return 1;
  }
  return 0;
}

}  // namespace

int run_command_line(std::span<const char* const> args, int out, int err,
                     const ScanLimits& limits) {
  // Made first, so destroyed last: a signal held back during a rewrite's
  // writes is let through only once the sync, the close and every message
  // are done, and the process then ends as that signal says.
  SignalBlock hold_signals;
  Report report(out);
  Report errors(err);
  Status run_status = Status::ok();
  int exit_status = run_tool(args, limits, {report, errors}, hold_signals, run_status);
  if (const int error = report.flush(); error != 0) {
    // Standard output is gone: standard error is the only channel left,
    // for the lost output and for what the report could not tell.
    errors.text("tagrun: write error: ");
    errors.text(std::strerror(error));
    errors.text("\n");
    if (run_status.is_report_lost()) {
      errors.text("tagrun: the rewrite stopped there: ");
      errors.number(run_status.fields_written());
      errors.text(run_status.fields_written() == 1 ? " field was" : " fields were");
      errors.text(" written, the last at location ");
      errors.number(run_status.location());
      errors.text(", whose to: line may be missing\n");
    } else if (!run_status.is_ok()) {
      errors.text("tagrun: ");
      report_failure(run_status, errors);
    }
    exit_status = 1;
  }
  (void)errors.flush();
  return exit_status;
}

}  // namespace tagrun
