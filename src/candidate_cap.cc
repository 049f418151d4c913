#include "candidate_cap.h"

#include <array>
#include <cassert>
#include <new>
#include <span>
#include <utility>

namespace tagrun {

std::unique_ptr<CandidateSource> CandidateSource::make(env::NativeHandle target,
                                                       std::int64_t file_size, std::int32_t first,
                                                       const ScanLimits& limits, int workers,
                                                       std::atomic<std::int64_t>* read_counter,
                                                       env::DataCall data_call,
                                                       env::ReadCall read_call) {
  std::optional<CandidateList::Room> room = CandidateList::allocate(limits.candidate_cap, workers);
  std::optional<LargeBuffer> read_buffers = Gathering::allocate(limits, workers);
  if ((!room || !read_buffers) && workers > 1) {
    // One worker needs less memory: slower, but a run all the same.
    workers = 1;
    room.reset();
    read_buffers.reset();
    room = CandidateList::allocate(limits.candidate_cap, workers);
    read_buffers = Gathering::allocate(limits, workers);
  }
  if (!room || !read_buffers) {
    return nullptr;
  }
  return std::unique_ptr<CandidateSource>(new (std::nothrow) CandidateSource(
      Key{}, target, file_size, first, limits, workers, std::move(*room), std::move(*read_buffers),
      read_counter, data_call, read_call));
}

CandidateSource::CandidateSource(Key /*key*/, env::NativeHandle target, std::int64_t file_size,
                                 std::int32_t first, const ScanLimits& limits, int workers,
                                 CandidateList::Room room, LargeBuffer read_buffers,
                                 std::atomic<std::int64_t>* read_counter, env::DataCall data_call,
                                 env::ReadCall read_call)
    : file_size_(file_size),
      first_(first),
      cap_(limits.candidate_cap),
      candidates_(limits.candidate_cap, workers, std::move(room)),
      // Past the cap the one scan stops at the candidate that passes it: the
      // gathering's workers need not read on.
      gathering_(target, file_size, first, limits, workers, candidates_, std::move(read_buffers),
                 cap_, data_call, read_call) {
  gathering_.add_reads_to(read_counter);
}

Status CandidateSource::gather() {
  const std::span<const Gathering::RangeOutcome> ranges = gathering_.gather();
  std::array<const CandidateList::Range*, kMaxWorkers> lists{};
  std::uint64_t total = 0;
  const Gathering::RangeOutcome* unfinished = nullptr;
  for (std::size_t w = 0; w < ranges.size(); ++w) {
    lists[w] = ranges[w].candidates;
    if (unfinished != nullptr) {
      continue;
    }
    total += ranges[w].candidates->count();
    if (!ranges[w].finished) {
      // Within the cap so far: the one scan would have read on to this
      // failure. (A range stops early only past the cap.)
      if (total <= cap_) {
        assert(!ranges[w].status.is_ok());
        return ranges[w].status;
      }
      unfinished = &ranges[w];
    }
  }
  candidates_.assemble(std::span(lists.data(), ranges.size()),
                       unfinished == nullptr && total <= cap_);
  if (unfinished == nullptr) {
    return Status::ok();
  }
  // Past the cap, with the file unscanned from unfinished->scanned_to on:
  // there, only the last candidate of each run index is still needed, and
  // the last candidates lie nearest the end. Each lies at or past every
  // candidate of its index that the ranges saw.
  std::array<std::int64_t, RUN_LENGTH> last;
  last.fill(-1);
  if (Status found =
          gathering_.scanner().find_last(unfinished->scanned_to, file_size_, first_, last);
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
