#include "progress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace tagrun {
namespace {

// Appends to a fixed buffer, cutting short what does not fit.
class LineBuilder {
 public:
  explicit LineBuilder(std::span<char> buffer) : buffer_(buffer) {}

  void text(std::string_view text) {
    const std::size_t n = std::min(text.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, text.data(), n);
    used_ += n;
  }

  void number(std::uint64_t number) {
    std::array<char, 24> digits;
    const char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text({digits.data(), static_cast<std::size_t>(end - digits.data())});
  }

  // In binary units, with one decimal below 10 of a unit: "512 B",
  // "4.0 GiB", "812 MiB". Cut down, never up: the line never tells more
  // than there is.
  void size(std::int64_t bytes) {
    constexpr std::array<std::string_view, 7> kUnits = {"B",   "KiB", "MiB", "GiB",
                                                        "TiB", "PiB", "EiB"};
    const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    std::size_t unit_index = 0;
    std::uint64_t unit = 1;
    while (value / unit >= 1024 && unit_index + 1 < kUnits.size()) {
      unit *= 1024;
      ++unit_index;
    }
    const std::uint64_t whole = value / unit;
    number(whole);
    if (unit_index > 0 && whole < 10) {
      text(".");
      number(value % unit * 10 / unit);
    }
    text(" ");
    text(kUnits[unit_index]);
  }

  // "4 s", "3 min", "2 h 5 min": rounded up, never promising too soon.
  void duration(std::uint64_t seconds) {
    if (seconds < 60) {
      number(seconds);
      text(" s");
      return;
    }
    const std::uint64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) {
      number(minutes);
      text(" min");
      return;
    }
    number(minutes / 60);
    text(" h ");
    number(minutes % 60);
    text(" min");
  }

  [[nodiscard]] std::string_view line() const { return {buffer_.data(), used_}; }

 private:
  std::span<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::string_view progress_line(const ProgressState& state, std::span<char> buffer) {
  LineBuilder line(buffer);
  if (state.fields >= 0) {
    line.text("tagrun: writing ");
    line.number(static_cast<std::uint64_t>(state.fields));
    line.text(state.fields == 1 ? " field" : " fields");
    return line.line();
  }
  const double seconds = static_cast<double>(state.elapsed.count()) / 1000;
  // Bounded, so that it converts back to an integer.
  const double rate =
      seconds > 0 ? std::min(static_cast<double>(state.bytes_read) / seconds, 0x1p62) : 0;
  line.text("tagrun: reading ");
  // The one scan's bytes, which pass the data size only by the few read
  // twice at its readers' splits and before a hole.
  const std::int64_t scanned = std::min(state.bytes_read, state.data_size);
  if (state.rereading) {
    // Past the candidate cap a run reads parts again: no fraction of the
    // data, and no time left, can be told.
    line.size(state.bytes_read);
    line.text(" for ");
    line.size(state.data_size);
    line.text(" of data");
  } else {
    line.size(scanned);
    line.text(" of ");
    line.size(state.data_size);
    line.text(" (");
    // Cut down: 100% only once every byte is read.
    const std::int64_t percent =
        scanned == state.data_size
            ? 100
            : std::clamp<std::int64_t>(
                  static_cast<std::int64_t>(100 * static_cast<double>(scanned) /
                                            static_cast<double>(state.data_size)),
                  0, 99);
    line.number(static_cast<std::uint64_t>(percent));
    line.text("%)");
  }
  if (rate < 1) {
    return line.line();
  }
  line.text(", ");
  line.size(static_cast<std::int64_t>(rate));
  line.text("/s");
  if (!state.rereading && scanned < state.data_size) {
    line.text(", ");
    line.duration(static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(state.data_size - scanned) / rate)));
    line.text(" left");
  }
  return line.line();
}

Progress::Progress(StreamWriter& output, StreamWriter& errors, env::NativeHandle target,
                   std::int64_t file_size, Timing timing)
    : output_(output),
      errors_(errors),
      target_(target),
      file_size_(file_size),
      timing_(timing),
      start_(std::chrono::steady_clock::now()),
      line_(errors.stream()) {
  if (!env::is_terminal(errors_.stream()) || env::is_pipe(output_.stream()) ||
      thread_.start(run_thread, this) != 0) {
    return;
  }
  line_.watch();
  errors_.guard_with(this);
  if (env::is_terminal(output_.stream())) {
    output_.guard_with(this);
  }
}

void Progress::stop() {
  if (!thread_.started()) {
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    line_.erase();
  }
  line_.unwatch();
  output_.guard_with(nullptr);
  errors_.guard_with(nullptr);
}

std::unique_lock<std::mutex> Progress::clear() {
  std::unique_lock<std::mutex> lock(mutex_);
  line_.erase();
  return lock;
}

void Progress::run_thread(void* progress) {
  static_cast<Progress*>(progress)->draw_until_stopped();
}

void Progress::draw_until_stopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_until(lock, start_ + timing_.first_draw, [this] { return stopping_; })) {
    return;
  }
  // Asked once, and only of a run that lasts: a file of many extents takes
  // many questions.
  lock.unlock();
  const std::int64_t data_size = env::data_size(target_, file_size_).value_or(file_size_);
  lock.lock();
  while (!stopping_) {
    draw(data_size);
    wake_.wait_for(lock, timing_.interval, [this] { return stopping_; });
  }
}

void Progress::draw(std::int64_t data_size) {
  // Read in this order: every byte counted by the time the run had gathered
  // is in the count read after.
  const std::int64_t gathered_at = gathered_bytes_.load(std::memory_order_acquire);
  const std::int64_t bytes_read = bytes_read_.load(std::memory_order_relaxed);
  const ProgressState state{
      .bytes_read = bytes_read,
      .data_size = data_size,
      .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start_),
      .fields = fields_.load(std::memory_order_relaxed),
      .rereading = gathered_at >= 0 && bytes_read > gathered_at,
  };
  std::array<char, kLongestProgressLine> text;
  line_.draw(progress_line(state, text));
}

}  // namespace tagrun
