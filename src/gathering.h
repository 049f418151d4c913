// The gathering: the one scan of the target file that collects a run's
// candidates into a CandidateList before any value is matched, split among
// workers, each on a thread of its own, for a file long enough to be worth
// it (docs/design.md, "The gathering on every CPU").
//
// The file's tag positions are split, at multiples of the block size, into
// ranges that are scanned at once. A range begins four bytes before its
// split, so that a tagged value straddling a split belongs to the range
// after it, and makes the same reads as one scan of the whole file would
// there. Workers may stop early once the ranges before a position hold more
// candidates than they were told to gather: what that count is, and what
// the outcome of each range then means for the run, is the cap's unit's
// (candidate_cap.h). The threads end before gather() returns.
#ifndef TAGRUN_GATHERING_H_
#define TAGRUN_GATHERING_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "block_scan.h"
#include "candidate_list.h"
#include "env/env.h"
#include "large_buffer.h"
#include "scan_limits.h"
#include "status.h"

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
  // How one range's scan ended.
  struct RangeOutcome {
    // Its candidates, in file order.
    const CandidateList::Range* candidates = nullptr;
    // Every tag position of the range before this was tested.
    std::int64_t scanned_to = 0;
    // Why it ended early, when a read failed or the file ended before the
    // range; ok otherwise.
    Status status = Status::ok();
    // Scanned to its end, without a failure and without stopping early.
    bool finished = false;
  };

  // The read buffers of |workers| workers (at most kMaxWorkers) under
  // |limits|; nothing when the memory cannot be had.
  static std::optional<LargeBuffer> allocate(const ScanLimits& limits, int workers);

  // The gathering of the run of |first| on |file|, |file_size| bytes long,
  // by |workers| workers reading through |read_buffers|, which
  // allocate(|limits|, |workers|) gave, into |candidates|, made for as many
  // ranges. A worker may stop once the candidates before a position are
  // more than |enough|. |data_call| and |read_call| replace env::next_data
  // and env::read_once in tests.
  Gathering(env::NativeHandle file, std::int64_t file_size, std::int32_t first,
            const ScanLimits& limits, int workers, CandidateList& candidates,
            LargeBuffer read_buffers, std::uint64_t enough,
            env::DataCall data_call = env::next_data, env::ReadCall read_call = env::read_once);
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;
  ~Gathering() = default;

  // The one scan of the file, at most once: the outcome of each range, in
  // file order. When every range was scanned to its end, the file is read
  // once more where it ends: ranges end in any order, and a cut that only
  // a later range's bytes would show, made after that range read them,
  // shows there, as at the end of one scan; the last range's outcome is
  // that read's failure then.
  std::span<const RangeOutcome> gather();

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

 private:
  struct Worker {
    Worker(Gathering& owner, int index, env::NativeHandle file, std::span<std::byte> buffer,
           std::size_t block_size, env::DataCall data_call, env::ReadCall read_call)
        : scanner(file, buffer, block_size, data_call, read_call),
          gathering(&owner),
          index(index) {}

    // Its candidates so far, for the workers after it; its own cache line,
    // as it is stored while they read.
    alignas(64) std::atomic<std::uint64_t> published{0};
    BlockScanner scanner;
    std::optional<CandidateList::Range> candidates;
    // Its range, as bytes of the file: the tag positions [begin, end - 4).
    std::int64_t begin = 0;
    std::int64_t end = 0;
    RangeOutcome outcome;
    Gathering* const gathering;
    const int index;
    // False when the range holds no tag position and is not the last.
    bool scans = false;
  };

  // Lays the file out in ranges, one per worker.
  void lay_out();
  // Scans the range of |worker|, on whichever thread.
  void scan_range(Worker& worker);
  // scan_range() as a helper thread's body, |worker| being a Worker.
  static void scan_on_thread(void* worker);
  // The candidates that the workers before |worker| have published.
  [[nodiscard]] std::uint64_t counted_before(const Worker& worker) const;

  const std::int64_t file_size_;
  const std::int32_t first_;
  const std::size_t block_size_;
  const std::uint64_t enough_;
  CandidateList& candidates_;
  const LargeBuffer read_buffers_;
  const int workers_made_;
  std::array<std::optional<Worker>, kMaxWorkers> workers_;
  std::array<RangeOutcome, kMaxWorkers> outcomes_;
};

}  // namespace tagrun

#endif  // TAGRUN_GATHERING_H_
