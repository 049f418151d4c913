// The gathering: the one scan of the target file that collects a run's
// candidates (run_candidates.h) before any value is matched, on as many
// CPUs as the file is worth.
//
// The file's tag positions are split, at multiples of the block size, into
// ranges that are scanned at once, each by a worker of its own: its own
// BlockScanner and read buffer, on a thread of its own, the calling thread
// being the first. A range begins four bytes before its split, so that the
// tagged values that straddle a split belong to the range after it, and
// each range makes the same reads as one scan of the whole file would
// there (see FirstRead). Each worker fills a RunCandidates::Range, and
// once every worker is done the ranges are assembled in file order.
// Everything after the gathering runs on the calling thread alone: the
// workers' threads end before gather() returns.
//
// The outcome is the one scan's:
// - Its candidates and the last candidate of every run index.
// - Past the cap the one scan stops at the candidate that passes it and
//   searches for the last candidates backwards from the end of the file.
//   A worker stops as soon as the candidates before it and its own pass
//   the cap; when all of the file after that candidate was scanned, the
//   workers know the last candidates already, and otherwise the same
//   backward search finds them, down to where the scanning stopped.
// - A failure (a read error, or a file shorter than measured) counts when
//   the one scan would have met it: the first in file order, unless the
//   candidates before it pass the cap, when it counts only if the backward
//   search meets it. On a file with holes, where the reads after a hole
//   grow from a small size, a range's reads can differ from the one scan's
//   there, so a failure within a block of the candidate that passes the
//   cap may count where the one scan's would not, or the other way round.
// - The one scan reads the end of the file last: a file cut while it is
//   read shows there. Once every range is read, one more read of the last
//   byte shows the same, since a later range may have read the end before
//   the cut.
#ifndef TAGRUN_GATHERING_H_
#define TAGRUN_GATHERING_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "block_scan.h"
#include "env.h"
#include "large_buffer.h"
#include "run_candidates.h"
#include "status.h"
#include "tagrun.h"

namespace tagrun {

// The most workers a gathering ever has.
inline constexpr int kMaxWorkers = 16;

// How many workers gather a run on a file of |file_size| bytes under
// |limits|, where the process may run on |cpus| CPUs: limits.workers, or
// one per CPU; no more than the file has limits.min_worker_bytes for, nor
// than the bound on the run's memory holds the read buffers and the
// candidate list of; at least 1.
int gathering_workers(std::int64_t file_size, const ScanLimits& limits, int cpus);

// The first tag position of range |w| (0 to |workers|) of a file of
// |file_size| bytes read in blocks of |block_size|: range w covers the tag
// positions [range_begin(w), range_begin(w + 1)), which may be none.
std::int64_t range_begin(std::int64_t file_size, std::size_t block_size, int workers, int w);

class Gathering {
 public:
  // Allocates the read buffers of |workers| workers (at most kMaxWorkers)
  // that gather the candidates of the run of |first| on |file|, |file_size|
  // bytes long, into |candidates|, made for as many ranges; check ready().
  // |data_call| and |read_call| replace env::next_data and env::read_once
  // in tests.
  Gathering(env::NativeHandle file, std::int64_t file_size, std::int32_t first,
            const ScanLimits& limits, int workers, RunCandidates& candidates,
            env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once);
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
  ~Gathering() = default;

  [[nodiscard]] bool ready() const { return ready_; }

  // The one scan of the file, at most once. Returns ok, or the scan's
  // failure.
  Status gather();

  // The first worker's scanner, which the run rereads the file with once
  // the gathering is done.
  [[nodiscard]] BlockScanner& scanner() { return workers_[0]->scanner; }

  // Has every worker's reads, and the rereads after, added to |counter|
  // too (for the run's progress), unless it is nullptr.
  void add_reads_to(std::atomic<std::int64_t>* counter) {
    // cppcheck-suppress constVariable ; add_reads_to changes the scanner
    for (std::optional<Worker>& worker : workers_) {
      if (worker) {
        worker->scanner.add_reads_to(counter);
      }
    }
  }

  // The bytes read from the file by every worker so far.
  [[nodiscard]] std::int64_t bytes_read() const;

 private:
  struct Worker {
    Worker(int index, env::NativeHandle file, std::span<std::byte> buffer, std::size_t block_size,
           env::DataCall data_call, env::ReadCall read_call)
        : scanner(file, buffer, block_size, data_call, read_call), index(index) {}

    // Its candidates so far, for the workers after it; its own cache line,
    // as it is stored while they read.
    alignas(64) std::atomic<std::uint64_t> published{0};
    BlockScanner scanner;
    std::optional<RunCandidates::Range> candidates;
    // Its range, as bytes of the file: the tag positions [begin, end - 4).
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // How it ended: done with its range (finished), failed (status), or
    // stopped past the cap. Every tag position in [begin, scanned_to) was
    // tested.
    std::int64_t scanned_to = 0;
    Status status = Status::ok();
    const int index;
    // False when the range holds no tag position and is not the last.
    bool scans = false;
    bool finished = false;
  };

  // Lays the file out in |workers| ranges, one per worker.
  void lay_out(int workers);
  // Scans the range of |worker|; on the thread of its own.
  void scan_range(Worker& worker);
  // The candidates that the workers before |worker| have published.
  [[nodiscard]] std::uint64_t counted_before(const Worker& worker) const;
  // Puts the outcome of the first |workers| workers together.
  Status finish(int workers);

  const std::int64_t file_size_;
  const std::int32_t first_;
  const std::size_t block_size_;
  const std::size_t cap_;
  RunCandidates& candidates_;
  LargeBuffer read_buffers_;
  int workers_made_ = 0;
  bool ready_ = false;
  std::array<std::optional<Worker>, kMaxWorkers> workers_;
};

}  // namespace tagrun

#endif  // TAGRUN_GATHERING_H_
