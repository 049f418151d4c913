// The tool's entry: the request, the opening of the target file and the
// refusal of a target that is also a standard stream, the lock, one run
// (run.h) with its progress line (progress.h), the close, and how each way
// out is told.
#include "entry.h"

#include <array>
#include <optional>
#include <string_view>

#include "progress.h"
#include "request.h"
#include "run.h"
#include "status.h"
#include "stream_writer.h"

namespace tagrun {
namespace {

constexpr std::string_view kUsageMessage = "file not specified";
constexpr std::string_view kOpenMessage = "target file not found or no target specified";
constexpr std::string_view kOutIsTargetMessage = "tagrun: standard output is the target file";
constexpr std::string_view kErrIsTargetMessage = "standard error is the target file";
constexpr std::string_view kWaitingMessage =
    "tagrun: waiting for another process to release its lock on ";

// The tool's two standard streams.
struct Streams {
  StreamWriter& out;
  StreamWriter& err;
};

// How a command line ended: its exit status, the run's status and the
// close's, which the entry tells on standard error when standard output is
// lost.
struct Outcome {
  int exit_status = 0;
  Status status = Status::ok();
  Status close = Status::ok();
};

// Tells |status| on standard output; the run exits with status 1.
Outcome failed(const Status& status, StreamWriter& out) {
  print_failure(status, out);
  return {1, status};
}

// Discards each stream open on the file that the path names, before
// anything is written to it, to the end of the process: whatever fails, not
// a byte of a message lands in that file. Then refuses the run when either
// was (the report would be written into the file, appended or over its
// bytes), telling it on the stream that is not the file, if any.
std::optional<Outcome> refuse_streams_on_target(const env::TargetFile::Opened& opened,
                                                Streams streams) {
  const bool out_is_target = opened.named && env::is_open_on(streams.out.stream(), *opened.named);
  const bool err_is_target = opened.named && env::is_open_on(streams.err.stream(), *opened.named);
  if (out_is_target) {
    streams.out.discard();
  }
  if (err_is_target) {
    streams.err.discard();
  }
  if (!opened.file) {
    streams.out.text(kOpenMessage);
    streams.out.end_line();
    return Outcome{1};
  }
  if (out_is_target) {
    streams.err.text(kOutIsTargetMessage);
    streams.err.end_line();
    return Outcome{1};
  }
  if (err_is_target) {
    streams.out.text(kErrIsTargetMessage);
    streams.out.end_line();
    return Outcome{1};
  }
  return std::nullopt;
}

// Locks the target for the run: shared to find, exclusive to rewrite, so
// that two runs on one file never interleave (env::lock_whole_file). A run
// that must wait says so on standard error first, once: it never waits in
// silence. Where the file system keeps no locks the run goes on unlocked,
// as if alone: refusing would put such files out of reach for the sake of
// a guard that matters only when runs overlap. Then measures the file, as
// the lock finds it: a run waited for may have been another program's.
// Returns 0, or the error of that measuring.
env::SystemError lock_and_measure(env::TargetFile& target, const Request& request,
                                  StreamWriter& errors) {
  const env::LockMode mode =
      request.is_find_mode() ? env::LockMode::kShared : env::LockMode::kExclusive;
  if (env::lock_whole_file(target.handle(), mode, false).busy) {
    errors.text(kWaitingMessage);
    errors.text(request.path);
    errors.end_line();
    (void)errors.flush();
    (void)env::lock_whole_file(target.handle(), mode, true);
  }
  return target.measure();
}

// The run on the open, locked and measured target, with its progress line,
// which is gone when it returns: before the close and every message after
// it, and so before a signal held back during the writes takes effect.
Status run_with_progress(const env::TargetFile& target, const Request& request,
                         const ScanLimits& limits, Streams streams,
                         env::InterruptionHold& interruptions) {
  Progress progress(streams.out, streams.err, target.handle(), target.size());
  return execute_run(target.handle(), target.size(), request, limits, streams.out, interruptions,
                     &progress);
}

// The run with its progress line, then the close.
Outcome run_and_close(env::TargetFile& target, const Request& request, const ScanLimits& limits,
                      Streams streams, env::InterruptionHold& interruptions) {
  const Status status = run_with_progress(target, request, limits, streams, interruptions);
  // After a rewrite, a failed close can mean written data was lost: it is
  // told whatever else failed, after that.
  const env::SystemError close_error = target.close();
  const Status close = close_error == 0         ? Status::ok()
                       : request.is_find_mode() ? Status::read_error(close_error)
                                                : Status::write_error(close_error);
  if (status.is_ok() && close.is_ok()) {
    return {};
  }
  // A lost standard output is told on standard error, report_lost's lines
  // only there.
  print_failure(status, streams.out);
  print_failure(close, streams.out);
  return {1, status.is_ok() ? close : status, status.is_ok() ? Status::ok() : close};
}

Outcome run_tool(std::span<const char* const> args, const ScanLimits& limits, Streams streams,
                 env::InterruptionHold& interruptions) {
  const std::optional<Request> request = parse_request(args);
  if (!request) {
    streams.out.text(kUsageMessage);
    return {1};
  }
  env::TargetFile::Opened opened = env::TargetFile::open(request->path);
  if (std::optional<Outcome> refused = refuse_streams_on_target(opened, streams)) {
    return *refused;
  }
  env::TargetFile& target = *opened.file;
  if (const env::SystemError error = lock_and_measure(target, *request, streams.err); error != 0) {
    return failed(Status::read_error(error), streams.out);
  }
  return run_and_close(target, *request, limits, streams, interruptions);
}

// Standard output is gone: standard error is the only channel left, for
// the lost output and for what the report could not tell.
void tell_lost_output(env::SystemError error, const Status& status, const Status& close,
                      StreamWriter& errors) {
  std::array<char, 256> buffer;
  errors.text("tagrun: write error: ");
  errors.text(env::describe_error(error, buffer));
  errors.end_line();
  if (status.is_report_lost()) {
    errors.text("tagrun: the rewrite stopped there: ");
    errors.number(status.fields_written());
    errors.text(status.fields_written() == 1 ? " field was" : " fields were");
    errors.text(" written, the last at location ");
    errors.number(status.location());
    errors.text(", whose to: line may be missing");
    errors.end_line();
    if (status.sync_error() != 0) {
      print_failure(Status::write_error(status.sync_error()), errors, "tagrun: ");
    }
  } else {
    print_failure(status, errors, "tagrun: ");
  }
  print_failure(close, errors, "tagrun: ");
}

}  // namespace

int run_command_line(std::span<const char* const> args, env::NativeHandle out,
                     env::NativeHandle err, const ScanLimits& limits) {
  // Made first, so destroyed last: a signal held back during a rewrite's
  // writes is let through only once the sync, the close and every message
  // are done, and the process then ends as that signal says.
  env::InterruptionHold interruptions;
  StreamWriter report(out);
  StreamWriter errors(err);
  Outcome outcome = run_tool(args, limits, {report, errors}, interruptions);
  if (const env::SystemError error = report.flush(); error != 0) {
    tell_lost_output(error, outcome.status, outcome.close, errors);
    outcome.exit_status = 1;
  }
  (void)errors.flush();
  return outcome.exit_status;
}

}  // namespace tagrun
