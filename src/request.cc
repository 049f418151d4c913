#include "request.h"

#include "value_text.h"

namespace tagrun {

Request make_request(const char* path, std::int32_t first, std::int32_t new_first) {
  Request request{path, first, std::nullopt};
  if (new_first != 0) {
    request.new_first = new_first;
  }
  return request;
}

std::optional<Request> parse_request(std::span<const char* const> args) {
  if (args.size() < 3) {
    return std::nullopt;
  }
  return make_request(args[1], parse_value(args[2]), args.size() >= 4 ? parse_value(args[3]) : 0);
}

}  // namespace tagrun
