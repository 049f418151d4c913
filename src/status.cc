#include "status.h"

#include <array>

namespace tagrun {

std::string_view Status::headline() const {
  switch (code_) {
    case Code::kOk:
      return {};
    case Code::kReadError:
      return "error reading target file";
    case Code::kWriteError:
      return "error writing target file";
    case Code::kFileChanged:
      return "target file changed during the run";
    case Code::kOutOfMemory:
      return "not enough memory for the run";
    case Code::kReportLost:
      return {};
  }
  return {};
}

std::string_view Status::reason(std::span<char> buffer) const {
  if (code_ == Code::kReadError || code_ == Code::kWriteError) {
    return env::describe_error(error_, buffer);
  }
  return {};
}

std::string Status::message() const {
  if (is_ok() || is_report_lost()) {
    return {};
  }
  std::string line(headline());
  std::array<char, 256> buffer;
  if (const std::string_view why = reason(buffer); !why.empty()) {
    line += ": ";
    line += why;
  }
  line += env::kLineEnd;
  if (sync_error_ != 0) {
    line += write_error(sync_error_).message();
  }
  return line;
}

}  // namespace tagrun
