#include "gathering.h"

#include <algorithm>
#include <cassert>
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
         in_large_units(CandidateList::memory(limits.candidate_cap, workers));
}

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

std::optional<LargeBuffer> Gathering::allocate(const ScanLimits& limits, int workers) {
  LargeBuffer buffers(static_cast<std::size_t>(std::clamp(workers, 1, kMaxWorkers)) *
                      BlockReader::buffer_size(limits.block_size));
  if (buffers.empty()) {
    return std::nullopt;
  }
  return buffers;
}

Gathering::Gathering(env::NativeHandle file, std::int64_t file_size, std::int32_t first,
                     const ScanLimits& limits, int workers, CandidateList& candidates,
                     LargeBuffer read_buffers, std::uint64_t enough, env::DataCall data_call,
                     env::ReadCall read_call)
    : file_size_(file_size),
      first_(first),
      block_size_(limits.block_size),
      enough_(enough),
      candidates_(candidates),
      read_buffers_(std::move(read_buffers)),
      workers_made_(std::clamp(workers, 1, kMaxWorkers)) {
  const std::size_t buffer_size = BlockReader::buffer_size(block_size_);
  assert(read_buffers_.size() >= static_cast<std::size_t>(workers_made_) * buffer_size);
  for (int w = 0; w < workers_made_; ++w) {
    const std::span<std::byte> buffer(
        read_buffers_.data() + static_cast<std::size_t>(w) * buffer_size, buffer_size);
    workers_[static_cast<std::size_t>(w)].emplace(*this, w, file, buffer, block_size_, data_call,
                                                  read_call);
  }
}

std::span<const Gathering::RangeOutcome> Gathering::gather() {
  lay_out();
  // Every range but the first on a thread of its own, started per
  // gathering and joined before it returns: no thread outlives the reading.
  // A helper thread blocks the signals that a rewrite holds back for the
  // main thread (env::HelperThread), so none can end the process on one.
  // A range whose thread will not start (no memory for its stack, a limit
  // on threads) is scanned on the calling thread after the first: the
  // outcome is the same, only slower.
  std::array<env::HelperThread, kMaxWorkers> threads;
  std::array<Worker*, kMaxWorkers> on_calling_thread{};
  std::size_t left = 0;
  on_calling_thread[left++] = &*workers_[0];
  for (int w = 1; w < workers_made_; ++w) {
    Worker& worker = *workers_[static_cast<std::size_t>(w)];
    if (threads[static_cast<std::size_t>(w)].start(&Gathering::scan_on_thread, &worker) != 0) {
      on_calling_thread[left++] = &worker;
    }
  }
  for (Worker* const worker : std::span(on_calling_thread.data(), left)) {
    scan_range(*worker);
  }
  for (env::HelperThread& thread : threads) {
    thread.join();
  }
  bool all_finished = true;
  for (int w = 0; w < workers_made_; ++w) {
    const Worker& worker = *workers_[static_cast<std::size_t>(w)];
    outcomes_[static_cast<std::size_t>(w)] = worker.outcome;
    all_finished = all_finished && worker.outcome.finished;
  }
  RangeOutcome& last = outcomes_[static_cast<std::size_t>(workers_made_ - 1)];
  if (all_finished && workers_made_ > 1 && file_size_ > 0) {
    if (Status reaches = scanner().check_reaches(file_size_); !reaches.is_ok()) {
      last.finished = false;
      last.status = reaches;
    }
  }
  return {outcomes_.data(), static_cast<std::size_t>(workers_made_)};
}

void Gathering::scan_on_thread(void* worker) {
  Worker& scanning = *static_cast<Worker*>(worker);
  scanning.gathering->scan_range(scanning);
}

void Gathering::lay_out() {
  for (int w = 0; w < workers_made_; ++w) {
    Worker& worker = *workers_[static_cast<std::size_t>(w)];
    const bool last = w == workers_made_ - 1;
    worker.begin = range_begin(file_size_, block_size_, workers_made_, w);
    const std::int64_t tag_end = range_begin(file_size_, block_size_, workers_made_, w + 1);
    worker.end = last ? file_size_ : tag_end + 4;
    // The last range scans even with no tag position: it checks that the
    // file reaches its measured end, as one scan of it would.
    worker.scans = last || tag_end > worker.begin;
    worker.candidates.emplace(candidates_);
    worker.outcome = {&*worker.candidates, worker.begin, Status::ok(), false};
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
  RangeOutcome& outcome = worker.outcome;
  if (!worker.scans) {
    outcome.finished = true;
    return;
  }
  CandidateList::Range& range = *worker.candidates;
  std::uint64_t before = counted_before(worker);
  bool stopped = false;
  outcome.status = worker.scanner.scan_blocks(
      worker.begin, worker.end, first_, RUN_LENGTH,
      [&](std::int64_t tag_offset, int k) {
        range.add(tag_offset, k);
        // Enough, as the file before this candidate has that many at
        // least: the one scan stops here or before.
        if (range.count() + before > enough_) {
          stopped = true;
          outcome.scanned_to = tag_offset + 1;
          return false;
        }
        return true;
      },
      [&](std::int64_t tag_end) {
        outcome.scanned_to = tag_end;
        worker.published.store(range.count(), std::memory_order_relaxed);
        before = counted_before(worker);
        // The ranges before have enough: whatever this one holds, the one
        // scan would not have read it forwards.
        stopped = before > enough_;
        return !stopped;
      },
      FirstRead::kWholeBlock);
  outcome.finished = outcome.status.is_ok() && !stopped;
  worker.published.store(range.count(), std::memory_order_relaxed);
}

}  // namespace tagrun
