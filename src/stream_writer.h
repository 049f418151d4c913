// A standard stream of the tool: report lines and messages, formatted into
// a fixed buffer and written out when it fills and at flush(). Every line
// ends with the platform's line end (env::kLineEnd).
//
// A failed write is remembered, everything after it is dropped, and the
// caller decides what the failure means: find mode and the messages go on
// and report it at the end; a rewrite stops before its next field, since
// its "to:" lines are the only record of what it wrote.
//
// A report on a stream that is the target file itself is discarded: not a
// byte of it is written, and discarding is no failure.
//
// A report that shares a terminal with another writer (the progress line,
// progress.h) writes through that writer's Guard.
#ifndef TAGRUN_STREAM_WRITER_H_
#define TAGRUN_STREAM_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "env/env.h"

namespace tagrun {

class StreamWriter {
 public:
  // Keeps another writer's output on the same terminal apart from the
  // report's: clear() takes the lock that both write under and clears the
  // terminal for the report's bytes (erasing a line drawn in place); the
  // report holds the lock until its write is done.
  class Guard {
   public:
    virtual std::unique_lock<std::mutex> clear() = 0;

   protected:
    Guard() = default;
    Guard(const Guard&) = default;
    Guard& operator=(const Guard&) = default;
    ~Guard() = default;
  };

  explicit StreamWriter(env::NativeHandle stream) : stream_(stream) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // "found VALUE at location LOCATION " and the line end.
  void found(std::int32_t value, std::int64_t location);
  // "to: VALUE " and the line end.
  void rewritten(std::int32_t value);
  // Any text, as it stands.
  void text(std::string_view text);
  // The line end.
  void end_line() { text(env::kLineEnd); }
  // A number in signed decimal.
  void number(std::int64_t number);

  // Writes out what is buffered. Returns the error of the first failed
  // write since the report was made, or 0.
  env::SystemError flush();

  // Drops what is buffered and everything written from now on, without a
  // failure: for a stream open on the target file, where every byte
  // written would land in the file.
  void discard();

  // The stream written to.
  [[nodiscard]] env::NativeHandle stream() const { return stream_; }

  // Every write from now on goes through |guard|; nullptr for none.
  void guard_with(Guard* guard) { guard_ = guard; }

 private:
  // Longest line: "found " + 11 + " at location " + 20 + " " + line end.
  static constexpr std::size_t kLongestLine = 64;

  void make_room(std::size_t bytes);
  void append(std::string_view text);
  void append_number(std::int64_t number);
  void write_out(const char* data, std::size_t size);

  env::NativeHandle stream_;
  Guard* guard_ = nullptr;
  bool discarding_ = false;
  env::SystemError error_ = 0;
  std::size_t used_ = 0;
  // Small enough that both streams' writers stay within the stack the
  // process starts with: under a tight address space limit, a stack that
  // must grow later cannot, and the process would die of it.
  std::array<char, std::size_t{8} * 1024> buffer_;
};

}  // namespace tagrun

#endif  // TAGRUN_STREAM_WRITER_H_
