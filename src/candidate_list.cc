#include "candidate_list.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

namespace tagrun {
namespace {

// A chunk is taken with one atomic step, so ranges filled at once seldom
// touch the same cache line; 4096 entries are 48 KiB. Small caps, which
// tests set, get chunks small enough that ranges run out of room too.
std::uint32_t chunk_size_for(std::size_t cap) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(cap / 16, 1, 4096));
}

std::uint32_t chunks_for(std::size_t cap, std::uint32_t chunk_size, int ranges) {
  assert(ranges >= 1);
  const std::size_t chunks =
      (cap + chunk_size - 1) / chunk_size + static_cast<std::size_t>(ranges) - 1;
  assert(chunks <= (UINT32_MAX - 1) / chunk_size);
  return static_cast<std::uint32_t>(chunks);
}

}  // namespace

std::size_t CandidateList::memory(std::size_t cap, int ranges) {
  const std::uint32_t chunk_size = chunk_size_for(cap);
  return std::size_t{chunks_for(cap, chunk_size, ranges)} * chunk_size * sizeof(Entry);
}

std::optional<CandidateList::Room> CandidateList::allocate(std::size_t cap, int ranges) {
  const std::uint32_t chunks = chunks_for(cap, chunk_size_for(cap), ranges);
  const std::size_t bytes = memory(cap, ranges);
  Room room{LargeBuffer(bytes),
            std::unique_ptr<std::uint32_t[]>(new (std::nothrow) std::uint32_t[chunks])};
  // A cap of 0 needs no room at all.
  if ((bytes > 0 && room.entries.empty()) || room.chunk_links == nullptr) {
    return std::nullopt;
  }
  return room;
}

CandidateList::CandidateList(std::size_t cap, int ranges, Room room)
    : chunk_size_(chunk_size_for(cap)),
      chunks_(chunks_for(cap, chunk_size_, ranges)),
      room_(std::move(room)),
      entries_(reinterpret_cast<Entry*>(room_.entries.data())),
      chunk_next_(room_.chunk_links.get()) {
  assert(room_.entries.size() >= memory(cap, ranges) && chunk_next_ != nullptr);
  last_.fill(-1);
  head_.fill(kNone);
  tail_.fill(kNone);
}

bool CandidateList::Range::next_chunk() {
  if (out_of_room_) {
    return false;
  }
  // Relaxed: the chunk's number is all a range takes from the others, and
  // assemble() runs after every range is done.
  const std::uint32_t chunk = list_->chunks_taken_.fetch_add(1, std::memory_order_relaxed);
  if (chunk >= list_->chunks_) {
    // The memory is kept: the run allocates nothing once it has started.
    out_of_room_ = true;
    return false;
  }
  list_->chunk_next_[chunk] = kNone;
  if (chunk_ == kNone) {
    first_chunk_ = chunk;
  } else {
    list_->chunk_next_[chunk_] = chunk;
  }
  chunk_ = chunk;
  used_ = 0;
  return true;
}

void CandidateList::assemble(std::span<const Range* const> ranges, bool hold_all) {
  for (const Range* range : ranges) {
    for (std::size_t k = 0; k < RUN_LENGTH; ++k) {
      if (range->last_[k] >= 0) {
        assert(range->last_[k] > last_[k]);
        last_[k] = range->last_[k];
      }
    }
  }
  complete_ = hold_all;
  if (!complete_) {
    return;
  }
  // Within the cap no range runs out of room: link every entry held, in
  // file order, into the list of its run index.
  for (const Range* range : ranges) {
    assert(range->list_ == this && !range->out_of_room_);
    for (std::uint32_t chunk = range->first_chunk_; chunk != kNone; chunk = chunk_next_[chunk]) {
      const std::uint32_t held = chunk == range->chunk_ ? range->used_ : chunk_size_;
      const std::uint32_t first_entry = chunk * chunk_size_;
      for (std::uint32_t entry = first_entry; entry < first_entry + held; ++entry) {
        const std::uint32_t k = std::exchange(entries_[entry].next, kNone);
        if (tail_[k] == kNone) {
          head_[k] = entry;
        } else {
          entries_[tail_[k]].next = entry;
        }
        tail_[k] = entry;
      }
    }
  }
}

void CandidateList::add_last(std::int64_t tag_offset, int k) {
  assert(!complete_);
  const auto index = static_cast<std::size_t>(k);
  assert(tag_offset >= last_[index]);
  last_[index] = tag_offset;
}

std::optional<std::int64_t> CandidateList::last(int k) const {
  const std::int64_t offset = last_[static_cast<std::size_t>(k)];
  if (offset < 0) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace tagrun
