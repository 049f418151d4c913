#include "gathering.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace tagrun {
namespace {

// The run's buffers may take this much, so that with the process's own
// memory (its code, the C library, the threads' stacks: about 3 MiB) its
// peak stays within 16 MiB.
constexpr std::size_t kBuffersMemory = std::size_t{12} << 20;
// The unit env::allocate_large takes memory in, 2 MiB aligned for huge
// pages: a buffer's last unit may be touched, and then counts whole.
constexpr std::size_t kLargeUnit = std::size_t{2} << 20;

std::size_t in_large_units(std::size_t bytes) {
  return (bytes + kLargeUnit - 1) / kLargeUnit * kLargeUnit;
}

// The read buffers and the candidate list of |workers| workers.
std::size_t buffers_memory(const ScanLimits& limits, int workers) {
  return in_large_units(static_cast<std::size_t>(workers) *
                        BlockReader::buffer_size(limits.block_size)) +
         in_large_units(RunCandidates::memory(limits.candidate_cap, workers));
}

// The threads of one gathering, joined before it returns. They are
// started for each gathering, not kept in a pool from the process's start:
// starting one costs tens of microseconds, against the milliseconds of a
// file long enough to be split, and no thread outlives the reading. That
// matters on POSIX, where a rewrite holds back signals by blocking them on
// its own thread only (env::InterruptionHold): another thread still alive
// would take them and end the process in the middle of the writes.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  // Starts |body| on a thread of its own. Returns false when the system
  // will not start one now (no memory for its stack, too many threads):
  // std::thread says so by throwing std::system_error, or std::bad_alloc,
  // the one place the tool meets an exception, caught right here. Fewer
  // workers then share the file: the ranges are laid out only once the
  // threads exist, so the outcome is the same, and the run goes on rather
  // than failing for want of what it can do without.
  template <class Body>
  bool start(Body&& body) {
    assert(size_ < threads_.size());
    try {
      threads_[size_] = std::thread(std::forward<Body>(body));
    } catch (const std::exception&) {
      return false;
    }
    ++size_;
    return true;
  }

  void join() {
    for (std::size_t i = 0; i < size_; ++i) {
      threads_[i].join();
    }
    size_ = 0;
  }

 private:
  std::array<std::thread, kMaxWorkers - 1> threads_;
  std::size_t size_ = 0;
};

}  // namespace

int gathering_workers(std::int64_t file_size, const ScanLimits& limits, int cpus) {
  int workers = std::clamp(limits.workers > 0 ? limits.workers : cpus, 1, kMaxWorkers);
  while (workers > 1 && buffers_memory(limits, workers) > kBuffersMemory) {
    --workers;
  }
  const std::int64_t worth = file_size / std::max<std::int64_t>(limits.min_worker_bytes, 1);
  return static_cast<int>(std::clamp<std::int64_t>(worth, 1, workers));
}

std::int64_t range_begin(std::int64_t file_size, std::size_t block_size, int workers, int w) {
  assert(0 <= w && w <= workers);
  const std::int64_t tag_positions = std::max<std::int64_t>(file_size - 4, 0);
  if (w == 0) {
    return 0;
  }
  if (w == workers) {
    return tag_positions;
  }
  // Even shares of the file's bytes, each split moved down to a multiple of
  // the block size, where one scan of the whole file begins a read.
  const std::int64_t share = file_size / workers;
  const std::int64_t split = share * w + std::min<std::int64_t>(w, file_size % workers);
  const auto block = static_cast<std::int64_t>(block_size);
  return std::clamp<std::int64_t>(split - split % block - 4, 0, tag_positions);
}

Gathering::Gathering(env::NativeHandle file, std::int64_t file_size, std::int32_t first,
                     const ScanLimits& limits, int workers, RunCandidates& candidates,
                     env::DataCall data_call, env::ReadCall read_call)
    : file_size_(file_size),
      first_(first),
      block_size_(limits.block_size),
      cap_(limits.candidate_cap),
      candidates_(candidates),
      read_buffers_(static_cast<std::size_t>(std::clamp(workers, 1, kMaxWorkers)) *
                    BlockReader::buffer_size(limits.block_size)) {
  if (read_buffers_.empty()) {
    return;
  }
  const std::size_t buffer_size = BlockReader::buffer_size(block_size_);
  workers_made_ = std::clamp(workers, 1, kMaxWorkers);
  for (int w = 0; w < workers_made_; ++w) {
    const std::span<std::byte> buffer(
        read_buffers_.data() + static_cast<std::size_t>(w) * buffer_size, buffer_size);
    workers_[static_cast<std::size_t>(w)].emplace(w, file, buffer, block_size_, data_call,
                                                  read_call);
  }
  ready_ = candidates.ready();
}

std::int64_t Gathering::bytes_read() const {
  std::int64_t bytes = 0;
  for (int w = 0; w < workers_made_; ++w) {
    bytes += workers_[static_cast<std::size_t>(w)]->scanner.bytes_read();
  }
  return bytes;
}

namespace {

// Holds the workers' threads until the ranges are laid out. A mutex and a
// condition variable rather than std::latch, whose wait MinGW-w64's
// runtime never wakes under Wine.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace

Status Gathering::gather() {
  assert(ready_);
  // The threads are started first, each held at the gate until the ranges
  // are laid out: every thread exists before the first read, and a thread
  // that cannot be started only makes the ranges fewer.
  Gate gate;
  WorkerThreads threads;
  int workers = 1;
  while (workers < workers_made_) {
    Worker& worker = *workers_[static_cast<std::size_t>(workers)];
    if (!threads.start([this, &worker, &gate] {
          gate.wait();
          scan_range(worker);
        })) {
      break;
    }
    ++workers;
  }
  lay_out(workers);
  gate.open();
  Worker& calling_thread = *workers_[0];
  scan_range(calling_thread);
  threads.join();
  return finish(workers);
}

void Gathering::lay_out(int workers) {
  for (int w = 0; w < workers; ++w) {
    Worker& worker = *workers_[static_cast<std::size_t>(w)];
    const bool last = w == workers - 1;
    worker.begin = range_begin(file_size_, block_size_, workers, w);
    const std::int64_t tag_end = range_begin(file_size_, block_size_, workers, w + 1);
    worker.end = last ? file_size_ : tag_end + 4;
    // The last range scans even with no tag position: it checks that the
    // file reaches its measured end, as one scan of it would.
    worker.scans = last || tag_end > worker.begin;
    worker.candidates.emplace(candidates_);
    worker.scanned_to = worker.begin;
  }
}

std::uint64_t Gathering::counted_before(const Worker& worker) const {
  std::uint64_t count = 0;
  for (int w = 0; w < worker.index; ++w) {
    // Relaxed: a count only grows, so one read late is still a lower
    // bound, and a lower bound is all a worker stops on.
    count += workers_[static_cast<std::size_t>(w)]->published.load(std::memory_order_relaxed);
  }
  return count;
}

void Gathering::scan_range(Worker& worker) {
  if (!worker.scans) {
    worker.finished = true;
    return;
  }
  RunCandidates::Range& range = *worker.candidates;
  std::uint64_t before = counted_before(worker);
  bool stopped = false;
  worker.status = worker.scanner.scan_blocks(
      worker.begin, worker.end, first_, RUN_LENGTH,
      [&](std::int64_t tag_offset, int k) {
        range.add(tag_offset, k);
        // Past the cap, as the file before this candidate has that many
        // at least: the one scan stops here or before.
        if (range.count() + before > cap_) {
          stopped = true;
          worker.scanned_to = tag_offset + 1;
          return false;
        }
        return true;
      },
      [&](std::int64_t tag_end) {
        worker.scanned_to = tag_end;
        worker.published.store(range.count(), std::memory_order_relaxed);
        before = counted_before(worker);
        // The ranges before have passed the cap: whatever this one holds,
        // the one scan would not have read it forwards.
        stopped = before > cap_;
        return !stopped;
      },
      FirstRead::kWholeBlock);
  worker.finished = worker.status.is_ok() && !stopped;
  worker.published.store(range.count(), std::memory_order_relaxed);
}

Status Gathering::finish(int workers) {
  std::array<const RunCandidates::Range*, kMaxWorkers> ranges{};
  std::uint64_t total = 0;
  const Worker* unfinished = nullptr;
  for (int w = 0; w < workers; ++w) {
    const Worker& worker = *workers_[static_cast<std::size_t>(w)];
    ranges[static_cast<std::size_t>(w)] = &*worker.candidates;
    if (unfinished != nullptr) {
      continue;
    }
    total += worker.candidates->count();
    if (!worker.finished) {
      // Within the cap so far: the one scan would have read on to this
      // failure. (A worker stops only past the cap.)
      if (total <= cap_) {
        assert(!worker.status.is_ok());
        return worker.status;
      }
      unfinished = &worker;
    }
  }
  // The one scan reads the file's end last, so a cut while it reads
  // anywhere shows there. Ranges read at once end in any order: the first
  // can still be read when the last has read the end, and a cut then, of
  // bytes that only later ranges held, would go unnoticed. One byte read
  // once every range is done shows the same as the one scan's last read.
  // (Past the cap, the backward search reads the end after that too.)
  if (unfinished == nullptr && workers > 1 && file_size_ > 0) {
    if (Status reaches = scanner().check_reaches(file_size_); !reaches.is_ok()) {
      return reaches;
    }
  }
  candidates_.assemble(std::span(ranges.data(), static_cast<std::size_t>(workers)));
  if (unfinished == nullptr) {
    return Status::ok();
  }
  // Past the cap, with the file unscanned from unfinished->scanned_to on:
  // there, only the last candidate of each run index is still needed, and
  // the last candidates lie nearest the end. Each lies at or past every
  // candidate of its index that the workers saw.
  std::array<std::int64_t, RUN_LENGTH> last;
  last.fill(-1);
  if (Status found = scanner().find_last(unfinished->scanned_to, file_size_, first_, last);
      !found.is_ok()) {
    return found;
  }
  for (int k = 0; k < RUN_LENGTH; ++k) {
    if (last[static_cast<std::size_t>(k)] >= 0) {
      candidates_.add_last(last[static_cast<std::size_t>(k)], k);
    }
  }
  return Status::ok();
}

}  // namespace tagrun
