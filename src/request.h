// What a command line asks of the tool: the target file, the run's first
// value and, for a rewrite, the new first value. The mode is read from the
// request everywhere, never derived again.
#ifndef TAGRUN_REQUEST_H_
#define TAGRUN_REQUEST_H_

#include <cstdint>
#include <optional>
#include <span>

namespace tagrun {

struct Request {
  // The target file's path, as given: UTF-8, NUL-terminated.
  const char* path = "";
  std::int32_t first = 0;
  // The first value of the run that a rewrite writes; none in find mode.
  std::optional<std::int32_t> new_first;

  [[nodiscard]] bool is_find_mode() const { return !new_first.has_value(); }
};

// The request of |path|, |first| and |new_first|: a new first value of 0
// stands for none, so it selects find mode, as on the command line.
Request make_request(const char* path, std::int32_t first, std::int32_t new_first);

// The request of a command line (|args|[0] being the program name): the
// path, then the values' texts (value_text.h); a missing third argument is
// find mode, and arguments after it are ignored. Nothing when the path or
// the first value is missing.
std::optional<Request> parse_request(std::span<const char* const> args);

}  // namespace tagrun

#endif  // TAGRUN_REQUEST_H_
