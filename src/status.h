// Why a run ended early, and the one way it is told: print_failure(). A
// run that ends early exits with status 1.
#ifndef TAGRUN_STATUS_H_
#define TAGRUN_STATUS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "env/env.h"

namespace tagrun {

class [[nodiscard]] Status {
 public:
  static Status ok() { return {Code::kOk, 0}; }
  // error is the system's code for the failed call on the target file.
  static Status read_error(env::SystemError error) { return {Code::kReadError, error}; }
  static Status write_error(env::SystemError error) { return {Code::kWriteError, error}; }
  // A write that failed midway through the field at |location| and whose
  // old bytes could not be put back either: the field holds part of its new
  // value.
  static Status write_error_in_field(env::SystemError error, std::int64_t location) {
    Status status{Code::kWriteError, error};
    status.location_ = location;
    return status;
  }
  // Standard output failed (error) after a rewrite wrote the field at
  // |location|, its |fields_written|th: the rewrite stopped there, since its
  // "to:" lines are the only record of what it wrote.
  static Status report_lost(env::SystemError error, int fields_written, std::int64_t location) {
    Status status{Code::kReportLost, error};
    status.fields_written_ = fields_written;
    status.location_ = location;
    return status;
  }
  // The target file is shorter than measured, or a field planned for a
  // rewrite no longer holds the value matched.
  static Status file_changed() { return {Code::kFileChanged, 0}; }
  // The memory a run needs could not be had before it started.
  static Status out_of_memory() { return {Code::kOutOfMemory, 0}; }

  // This failure, which stopped a rewrite after it had written fields,
  // followed by the failure (|error|) of the sync of those fields: both are
  // told, this one first.
  [[nodiscard]] Status with_failed_sync(env::SystemError error) const {
    Status status = *this;
    status.sync_error_ = error;
    return status;
  }

  [[nodiscard]] bool is_ok() const { return code_ == Code::kOk; }
  friend bool operator==(const Status&, const Status&) = default;
  [[nodiscard]] bool is_report_lost() const { return code_ == Code::kReportLost; }

  // report_lost: the fields written before the rewrite stopped.
  [[nodiscard]] int fields_written() const { return fields_written_; }
  // report_lost: the location of the last field written;
  // write_error_in_field: the location of the field written in part; -1
  // otherwise.
  [[nodiscard]] std::int64_t location() const { return location_; }
  // with_failed_sync: the sync's error; 0 otherwise.
  [[nodiscard]] env::SystemError sync_error() const { return sync_error_; }

  // The parts of its message, which need no memory, for a run that has
  // none to spare (print_failure puts them together). The reason's text
  // may be written into |buffer|.
  [[nodiscard]] std::string_view headline() const;
  [[nodiscard]] std::string_view reason(std::span<char> buffer) const;

 private:
  enum class Code { kOk, kReadError, kWriteError, kFileChanged, kOutOfMemory, kReportLost };

  Status(Code code, env::SystemError error) : code_(code), error_(error) {}

  Code code_;
  env::SystemError error_;
  int fields_written_ = 0;
  std::int64_t location_ = -1;
  env::SystemError sync_error_ = 0;
};

// Prints why a run failed to |out| (a StreamWriter, or any writer with
// text(), number() and end_line()): |prefix|, the headline, ": " and the
// reason when there is one; for a field written in part a line naming its
// location; and for a failed sync after the failure, that sync's line,
// after |prefix| too. Nothing for ok, nor for report_lost, which
// the entry tells on standard error. Allocates nothing: the failure may be
// that memory ran out.
template <class Writer>
void print_failure(const Status& status, Writer& out, std::string_view prefix = {}) {
  if (status.is_ok() || status.is_report_lost()) {
    return;
  }
  out.text(prefix);
  out.text(status.headline());
  std::array<char, 256> buffer;
  if (const std::string_view reason = status.reason(buffer); !reason.empty()) {
    out.text(": ");
    out.text(reason);
  }
  out.end_line();
  if (status.location() >= 0) {
    out.text("the field at location ");
    out.number(status.location());
    out.text(" holds part of its new value");
    out.end_line();
  }
  if (status.sync_error() != 0) {
    // The fields written before the failure may not have reached the disk.
    print_failure(Status::write_error(status.sync_error()), out, prefix);
  }
}

}  // namespace tagrun

#endif  // TAGRUN_STATUS_H_
