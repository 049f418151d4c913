// The candidates of one run, gathered in one scan of the file, so that the
// run's RUN_LENGTH scans can be answered without reading the file again.
//
// The scan may be split into ranges of the file that are scanned at once,
// each on a thread of its own: each range is filled through a Range of its
// own, in file order, and assemble() puts them together in the order of
// the ranges once every one is done.
//
// The last candidate of every run index is always kept. The candidates
// themselves are kept, grouped by run index in file order, while the
// ranges hold no more than a cap of them; whether they do, and what the
// run does when not, is the cap's unit's to decide (candidate_cap.h).
#ifndef TAGRUN_CANDIDATE_LIST_H_
#define TAGRUN_CANDIDATE_LIST_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "large_buffer.h"
#include "tagged_value.h"

namespace tagrun {

class CandidateList {
 public:
  // The room for the candidates, allocated before the list is made, so
  // that a run allocates nothing once it has started.
  struct Room {
    LargeBuffer entries;
    // Per chunk of entries, the next chunk of the same range.
    std::unique_ptr<std::uint32_t[]> chunk_links;
  };

  // The room for |cap| candidates filled by up to |ranges| ranges at once;
  // nothing when the memory cannot be had.
  static std::optional<Room> allocate(std::size_t cap, int ranges);

  // The memory that a list of |cap| candidates filled by |ranges| ranges
  // allocates for its entries (and a few hundred bytes more for links).
  static std::size_t memory(std::size_t cap, int ranges);

  // A list of |cap| candidates filled by up to |ranges| ranges, in |room|,
  // which allocate(|cap|, |ranges|) gave.
  CandidateList(std::size_t cap, int ranges, Room room);
  CandidateList(const CandidateList&) = delete;
  CandidateList& operator=(const CandidateList&) = delete;
  ~CandidateList() = default;

  // The candidates of one range of the file, filled by one thread while
  // other ranges of the same list are filled by others.
  class Range {
   public:
    explicit Range(CandidateList& list) : list_(&list), used_(list.chunk_size_) { last_.fill(-1); }

    // Records the candidate whose tag lies at |tag_offset| and whose value
    // has run index |k|. Calls must come in ascending order of
    // |tag_offset|.
    void add(std::int64_t tag_offset, int k) {
      ++count_;
      last_[static_cast<std::size_t>(k)] = tag_offset;
      if (used_ == list_->chunk_size_ && !next_chunk()) {
        return;
      }
      list_->entries_[static_cast<std::size_t>(chunk_) * list_->chunk_size_ + used_++] =
          Entry::held(tag_offset, static_cast<std::uint32_t>(k));
    }

    // The candidates added so far.
    [[nodiscard]] std::uint64_t count() const { return count_; }

   private:
    friend class CandidateList;

    // Takes a chunk of the list's room for the candidates that follow.
    // Returns false, and holds no more candidates, once there is none left:
    // by then the ranges together have more candidates than the cap.
    bool next_chunk();

    CandidateList* list_;
    std::uint64_t count_ = 0;
    std::array<std::int64_t, RUN_LENGTH> last_{};
    // The chunks this range holds its candidates in, linked through the
    // list's chunk_next_; the candidates held in the last one. A range
    // starts with a full chunk of none.
    std::uint32_t first_chunk_ = kNone;
    std::uint32_t chunk_ = kNone;
    std::uint32_t used_;
    bool out_of_room_ = false;
  };

  // Puts together the candidates of |ranges|, which are all done, cover
  // the file's tag positions they were given in order, and were filled
  // from this list: last(k) is the last of them all, and when |hold_all|
  // (no more than the cap of candidates in all) the list is complete() and
  // holds every one.
  void assemble(std::span<const Range* const> ranges, bool hold_all);

  // The last candidate of run index |k|, past the cap (complete() is
  // false), as a search of the file beyond the ranges found it: at or past
  // every candidate of k that they held.
  void add_last(std::int64_t tag_offset, int k);

  // Whether every candidate of the ranges assembled is held.
  [[nodiscard]] bool complete() const { return complete_; }

  // The tag offset of the last candidate of run index |k|, if there is one.
  [[nodiscard]] std::optional<std::int64_t> last(int k) const;

  // Calls |visit|(tag_offset) for each held candidate of run index |k|, in
  // file order, until |visit| returns false. Requires complete().
  template <class Visit>
  void for_each(int k, Visit&& visit) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One entry per held candidate: its tag offset and the entry after it in
  // its list, together, so that a run with few candidates touches one page.
  // 12 bytes, not 16: the offset is split in two words. Until the ranges
  // are assembled, |next| holds the candidate's run index instead.
  struct Entry {
    std::uint32_t offset_low;
    std::uint32_t offset_high;
    std::uint32_t next;

    static Entry held(std::int64_t tag_offset, std::uint32_t k) {
      const auto bits = static_cast<std::uint64_t>(tag_offset);
      return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32), k};
    }
    [[nodiscard]] std::int64_t offset() const {
      return static_cast<std::int64_t>(std::uint64_t{offset_high} << 32 | offset_low);
    }
  };

  // The room, in chunks of chunk_size_ entries that the ranges take as
  // they fill. One chunk more per range than the cap needs: each range's
  // last chunk may be part empty, so ranges that run out of room have
  // more than the cap of candidates together, and ranges within the cap never
  // run out.
  std::uint32_t chunk_size_;
  std::uint32_t chunks_;
  std::atomic<std::uint32_t> chunks_taken_{0};

  bool complete_ = true;
  std::array<std::int64_t, RUN_LENGTH> last_{};
  // One singly linked list per run index, through entries_.
  std::array<std::uint32_t, RUN_LENGTH> head_{};
  std::array<std::uint32_t, RUN_LENGTH> tail_{};
  // The entries, allocated whole at construction. Pages that are never
  // touched cost no memory: a list of one range that stays within the cap
  // touches no more than the cap's entries.
  Room room_;
  Entry* entries_ = nullptr;
  // Per chunk, the next chunk of the same range (room_.chunk_links).
  std::uint32_t* chunk_next_ = nullptr;
};

template <class Visit>
void CandidateList::for_each(int k, Visit&& visit) const {
  for (std::uint32_t i = head_[static_cast<std::size_t>(k)]; i != kNone; i = entries_[i].next) {
    if (!visit(entries_[i].offset())) {
      return;
    }
  }
}

}  // namespace tagrun

#endif  // TAGRUN_CANDIDATE_LIST_H_
