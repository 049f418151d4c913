// The tool's entry and run control: the argument check, the opening of the
// target file, the refusal of a target that is also standard output or
// standard error, the lock that keeps runs on one file apart, the
// measuring, one run (see run_scan.h) and its progress (progress.h), the
// close and the exit status.
#include <array>
#include <optional>
#include <string_view>

#include "env.h"
#include "progress.h"
#include "run_scan.h"
#include "tagrun.h"
#include "value_text.h"

namespace tagrun {
namespace {

constexpr std::string_view kUsageMessage = "file not specified";
constexpr std::string_view kOpenMessage = "target file not found or no target specified";
constexpr std::string_view kOutIsTargetMessage = "tagrun: standard output is the target file";
constexpr std::string_view kErrIsTargetMessage = "standard error is the target file";
constexpr std::string_view kWaitingMessage =
    "tagrun: waiting for another process to release its lock on ";

// Prints why a run failed, each failure's line after |prefix|, without
// allocating: the failure may be that memory ran out.
void report_failure(const Status& status, Report& report, std::string_view prefix = {}) {
  report.text(prefix);
  report.text(status.headline());
  std::array<char, 256> buffer;
  if (const std::string_view reason = status.reason(buffer); !reason.empty()) {
    report.text(": ");
    report.text(reason);
  }
  report.end_line();
  if (status.location() >= 0) {
    report.text("the field at location ");
    report.number(status.location());
    report.text(" holds part of its new value");
    report.end_line();
  }
  if (status.sync_error() != 0) {
    // The fields written before the failure may not have reached the disk.
    report_failure(Status::write_error(status.sync_error()), report, prefix);
  }
}

// Locks the target for the run: shared to find, exclusive to rewrite, so
// that two runs on one file never interleave (env::lock_whole_file). A run
// that must wait says so on standard error first, once: it never waits in
// silence. Where the file system keeps no locks the run goes on unlocked,
// as if alone: refusing would put such files out of reach for the sake of
// a guard that matters only when runs overlap. Then measures the file, as
// the lock finds it: a run waited for may have been another program's.
// Returns 0, or the error of that measuring.
env::SystemError lock_and_measure(env::TargetFile& target, std::int32_t new_first,
                                  std::string_view path, Report& errors) {
  const env::LockMode mode =
      is_find_mode(new_first) ? env::LockMode::kShared : env::LockMode::kExclusive;
  if (env::lock_whole_file(target.handle(), mode, false).busy) {
    errors.text(kWaitingMessage);
    errors.text(path);
    errors.end_line();
    (void)errors.flush();
    (void)env::lock_whole_file(target.handle(), mode, true);
  }
  return target.measure();
}

// The tool's two standard streams. A stream open on the file that the path
// names is discarded before anything is written to it, and stays so to
// the end: whatever fails, not a byte of a message lands in that file.
struct Streams {
  Report& out;
  Report& err;
};

int run_tool(std::span<const char* const> args, const ScanLimits& limits, Streams streams,
             env::InterruptionHold& interruptions, Status& run_status) {
  Report& report = streams.out;
  if (args.size() < 3) {
    report.text(kUsageMessage);
    return 1;
  }
  env::TargetFile::Opened opened = env::TargetFile::open(args[1]);
  const bool out_is_target = opened.named && env::is_open_on(report.stream(), *opened.named);
  const bool err_is_target = opened.named && env::is_open_on(streams.err.stream(), *opened.named);
  if (out_is_target) {
    report.discard();
  }
  if (err_is_target) {
    streams.err.discard();
  }
  if (!opened.file) {
    report.text(kOpenMessage);
    report.end_line();
    return 1;
  }
  // Refused before anything is read: the report would be written into the
  // file (appended, growing it, or over its bytes). The message goes to
  // whichever stream is not the file; when both are, there is none.
  if (out_is_target) {
    streams.err.text(kOutIsTargetMessage);
    streams.err.end_line();
    return 1;
  }
  if (err_is_target) {
    report.text(kErrIsTargetMessage);
    report.end_line();
    return 1;
  }
  env::TargetFile& target = *opened.file;
  const std::int32_t first = parse_value(args[2]);
  const std::int32_t new_first = args.size() >= 4 ? parse_value(args[3]) : 0;
  if (const env::SystemError error = lock_and_measure(target, new_first, args[1], streams.err);
      error != 0) {
    run_status = Status::read_error(error);
    report_failure(run_status, report);
    return 1;
  }
  // From here to the run's end, a person watching standard error sees its
  // progress; it is gone before the close and every message after it, and
  // so before a signal held back during the writes takes effect.
  Progress progress(report, streams.err, target.handle(), target.size());
  run_status = execute_run(target.handle(), target.size(), first, new_first, limits, report,
                           interruptions, &progress);
  progress.stop();
  const env::SystemError close_error = target.close();
  if (run_status.is_report_lost()) {
    return 1;  // standard output is gone: run_command_line tells it on standard error
  }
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

int run_command_line(std::span<const char* const> args, env::NativeHandle out,
                     env::NativeHandle err, const ScanLimits& limits) {
  // Made first, so destroyed last: a signal held back during a rewrite's
  // writes is let through only once the sync, the close and every message
  // are done, and the process then ends as that signal says.
  env::InterruptionHold interruptions;
  Report report(out);
  Report errors(err);
  Status run_status = Status::ok();
  int exit_status = run_tool(args, limits, {report, errors}, interruptions, run_status);
  if (const env::SystemError error = report.flush(); error != 0) {
    // Standard output is gone: standard error is the only channel left,
    // for the lost output and for what the report could not tell.
    std::array<char, 256> buffer;
    errors.text("tagrun: write error: ");
    errors.text(env::describe_error(error, buffer));
    errors.end_line();
    if (run_status.is_report_lost()) {
      errors.text("tagrun: the rewrite stopped there: ");
      errors.number(run_status.fields_written());
      errors.text(run_status.fields_written() == 1 ? " field was" : " fields were");
      errors.text(" written, the last at location ");
      errors.number(run_status.location());
      errors.text(", whose to: line may be missing");
      errors.end_line();
    } else if (!run_status.is_ok()) {
      report_failure(run_status, errors, "tagrun: ");
    }
    exit_status = 1;
  }
  (void)errors.flush();
  return exit_status;
}

}  // namespace tagrun
