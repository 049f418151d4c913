#include "stream_writer.h"

#include <cassert>
#include <charconv>
#include <cstring>
#include <span>

#include "file_access.h"

namespace tagrun {

void StreamWriter::found(std::int32_t value, std::int64_t location) {
  make_room(kLongestLine);
  append("found ");
  append_number(value);
  append(" at location ");
  append_number(location);
  append(" ");
  append(env::kLineEnd);
}

void StreamWriter::rewritten(std::int32_t value) {
  make_room(kLongestLine);
  append("to: ");
  append_number(value);
  append(" ");
  append(env::kLineEnd);
}

void StreamWriter::text(std::string_view text) {
  if (text.size() > buffer_.size() - used_) {
    flush();
    if (text.size() > buffer_.size()) {
      write_out(text.data(), text.size());
      return;
    }
  }
  append(text);
}

void StreamWriter::number(std::int64_t number) {
  make_room(kLongestLine);
  append_number(number);
}

env::SystemError StreamWriter::flush() {
  write_out(buffer_.data(), used_);
  used_ = 0;
  return error_;
}

void StreamWriter::discard() {
  discarding_ = true;
  used_ = 0;
}

void StreamWriter::make_room(std::size_t bytes) {
  if (buffer_.size() - used_ < bytes) {
    flush();
  }
}

void StreamWriter::append(std::string_view text) {
  assert(text.size() <= buffer_.size() - used_);
  // An empty text may have no data at all (a status without a headline),
  // and memcpy from a null pointer is undefined even for no bytes.
  if (text.empty()) {
    return;
  }
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

void StreamWriter::append_number(std::int64_t number) {
  char* const begin = buffer_.data() + used_;
  const auto [end, status] = std::to_chars(begin, buffer_.data() + buffer_.size(), number);
  assert(status == std::errc());
  used_ += static_cast<std::size_t>(end - begin);
}

void StreamWriter::write_out(const char* data, std::size_t size) {
  if (size == 0 || error_ != 0 || discarding_) {
    return;
  }
  // Held until the write is done: the terminal is the report's till then.
  // cppcheck-suppress unreadVariable
  const std::unique_lock<std::mutex> cleared =
      guard_ != nullptr ? guard_->clear() : std::unique_lock<std::mutex>();
  error_ = write_to_stream(stream_, std::as_bytes(std::span(data, size))).error;
}

}  // namespace tagrun
