// The run's progress, for a person watching it: once a run has lasted a
// second, one line on standard error, drawn again in place four times a
// second, that tells what the run does (reading, writing), how much of the
// file's data it has read of how much, at what rate, and the time left.
//
// Only when standard error is a terminal and standard output is no pipe:
// otherwise no thread is started and not a byte is written, so a run's
// output to files and pipes is what it would be without it. A pipe's
// reader may be writing to the same terminal (cat, a pager, which owns the
// terminal while it runs), and nothing tells when it does, so no line
// could be kept apart from its lines. Only while the process is in the
// terminal's foreground: a background job's line would land amid the
// shell's.
//
// The line never stays: it is erased before anything else is written to
// that terminal (each StreamWriter that writes to a terminal writes through the
// Progress, its StreamWriter::Guard, so drawing and printing never interleave),
// when the run ends, and when a signal ends or stops the process
// (env::TerminalLine, which also tells how it survives a narrowed
// terminal), so the terminal keeps exactly the lines it would keep without
// it.
#ifndef TAGRUN_PROGRESS_H_
#define TAGRUN_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "env/env.h"
#include "run.h"
#include "stream_writer.h"

namespace tagrun {

// What the progress line tells at one moment.
struct ProgressState {
  std::int64_t bytes_read = 0;
  // The bytes of the file that hold data: what a run reads once. A run
  // past the candidate cap reads parts of them again.
  std::int64_t data_size = 0;
  std::chrono::milliseconds elapsed{0};
  // The fields a rewrite writes, once it writes; -1 while the run reads.
  int fields = -1;
  // Whether the run reads parts of the file again, after its one scan:
  // past the candidate cap. Until then, the bytes read may pass the data
  // size by the few that the scan's readers share at their splits and that
  // the last read before a hole takes, and the line tells the data size.
  bool rereading = false;
};

// The longest line progress_line() makes.
inline constexpr std::size_t kLongestProgressLine = 96;
static_assert(kLongestProgressLine <= env::TerminalLine::kLongest);

// The line for |state|, without a line end, in |buffer|; cut short when
// the buffer is shorter than kLongestProgressLine.
std::string_view progress_line(const ProgressState& state, std::span<char> buffer);

class Progress final : public RunObserver, public StreamWriter::Guard {
 public:
  // When the line first shows, and how often it is drawn again.
  struct Timing {
    std::chrono::milliseconds first_draw{1000};
    std::chrono::milliseconds interval{250};
  };

  // Starts watching a run on |target| (|file_size| bytes), from now, when
  // |errors| writes to a terminal and |output| to no pipe; |output| and
  // |errors| then write through the progress while it lasts, |output| only
  // when it writes to a terminal too. Otherwise, or when no thread can be
  // started, it does nothing at all.
  Progress(StreamWriter& output, StreamWriter& errors, env::NativeHandle target,
           std::int64_t file_size, Timing timing);
  Progress(StreamWriter& output, StreamWriter& errors, env::NativeHandle target,
           std::int64_t file_size)
      : Progress(output, errors, target, file_size, Timing{}) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() override { stop(); }

  // Stops drawing and erases the line if it shows; from then on the
  // reports write as they would without it. Called before the target is
  // closed: the drawing thread asks the file for its data size.
  void stop();

  // RunObserver: the counter while the line may show, nullptr otherwise.
  std::atomic<std::int64_t>* read_counter() override {
    return thread_.started() ? &bytes_read_ : nullptr;
  }
  // The bytes read by then are the one scan's: any read after is a reread.
  void gathered() override {
    gathered_bytes_.store(bytes_read_.load(std::memory_order_relaxed), std::memory_order_release);
  }
  void writing(int fields) override { fields_.store(fields, std::memory_order_relaxed); }

  // StreamWriter::Guard: erases the line, if it shows, and holds the drawing
  // back until the report's write is done.
  std::unique_lock<std::mutex> clear() override;

 private:
  static void run_thread(void* progress);
  void draw_until_stopped();
  // With mutex_ held.
  void draw(std::int64_t data_size);

  StreamWriter& output_;
  StreamWriter& errors_;
  const env::NativeHandle target_;
  const std::int64_t file_size_;
  const Timing timing_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::int64_t> bytes_read_{0};
  std::atomic<int> fields_{-1};
  // The bytes read when the run had gathered its candidates, -1 until then.
  std::atomic<std::int64_t> gathered_bytes_{-1};

  // Held by whoever writes to the terminal: the drawing thread, or a
  // report through clear().
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Drawn and erased with mutex_ held.
  env::TerminalLine line_;

  // Last: started once everything it reads is set.
  env::HelperThread thread_;
};

}  // namespace tagrun

#endif  // TAGRUN_PROGRESS_H_
