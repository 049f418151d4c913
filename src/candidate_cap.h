// The candidate cap: the one unit that knows that the candidate list holds
// at most ScanLimits::candidate_cap candidates, and what a run does past it
// (docs/design.md, "One pass, bounded memory"). CandidateSource tells the
// gathering how many candidates are enough, decides from the ranges'
// outcomes which failure counts and whether the list holds every
// candidate, and past the cap finds each value's last candidate by a
// search backwards from the end and answers each value's scan by rereading
// only the part of the file that can hold its matches.
#ifndef TAGRUN_CANDIDATE_CAP_H_
#define TAGRUN_CANDIDATE_CAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "candidate_list.h"
#include "env/env.h"
#include "gathering.h"
#include "large_buffer.h"
#include "scan_limits.h"
#include "status.h"
#include "tagged_value.h"

namespace tagrun {

class CandidateSource {
  // Only make() constructs one.
  class Key {
    friend class CandidateSource;
    Key() = default;
  };

 public:
  // The source of the candidates of the run of |first| on |target|,
  // |file_size| bytes long, gathered by |workers| workers under |limits|,
  // or by one when the memory for more cannot be had; nothing when not even
  // one's read buffer and list can. On the heap, workers' state and all:
  // a run keeps to the stack a process starts with, even a small one. Every read adds its bytes to
  // |read_counter| too, unless it is nullptr. |data_call| and |read_call|
  // replace env::next_data and env::read_once in tests.
  static std::unique_ptr<CandidateSource> make(env::NativeHandle target, std::int64_t file_size,
                                               std::int32_t first, const ScanLimits& limits,
                                               int workers, std::atomic<std::int64_t>* read_counter,
                                               env::DataCall data_call = env::next_data,
                                               env::ReadCall read_call = env::read_once);

  CandidateSource(Key key, env::NativeHandle target, std::int64_t file_size, std::int32_t first,
                  const ScanLimits& limits, int workers, CandidateList::Room room,
                  LargeBuffer read_buffers, std::atomic<std::int64_t>* read_counter,
                  env::DataCall data_call, env::ReadCall read_call);
  CandidateSource(const CandidateSource&) = delete;
  CandidateSource& operator=(const CandidateSource&) = delete;
  ~CandidateSource() = default;

  // The one scan of the file. Returns ok, or the failure that the one scan
  // of the whole file would have met: the first in file order, unless the
  // candidates before it pass the cap, when it counts only if the backward
  // search meets it.
  Status gather();

  // Calls |visit|(tag_offset) for the candidates of run index |k| whose tag
  // lies at or after |from|, in file order, until |visit| returns false:
  // from the list while it holds every candidate, and otherwise from a
  // reread of [from, last + 5) that looks for k's value alone. Returns ok,
  // the failure of a reread, or file_changed when the file no longer
  // holds what the gathering saw.
  template <class Visit>
  Status for_each_occurrence(int k, std::int64_t from, Visit&& visit);

  // The list as the gathering left it: a test seam, for comparing
  // gatherings split in different ways.
  [[nodiscard]] const CandidateList& candidates() const { return candidates_; }

 private:
  const std::int64_t file_size_;
  const std::int32_t first_;
  const std::size_t cap_;
  CandidateList candidates_;
  Gathering gathering_;
};

// A reread whose visits all return true must end at the last candidate the
// gathering saw; when it does not, the file changed in between.
template <class Visit>
Status CandidateSource::for_each_occurrence(int k, std::int64_t from, Visit&& visit) {
  const std::optional<std::int64_t> last = candidates_.last(k);
  if (!last || *last < from) {
    return Status::ok();
  }
  std::int64_t visited = -1;
  bool stopped = false;
  const auto visit_from = [&](std::int64_t tag_offset) {
    if (tag_offset < from) {
      return true;
    }
    visited = tag_offset;
    stopped = !visit(tag_offset);
    return !stopped;
  };
  if (candidates_.complete()) {
    candidates_.for_each(k, visit_from);
  } else {
    // A rewrite's reread stops at its first match, often a few bytes on:
    // its reads start small.
    const Status status = gathering_.scanner().scan(
        from, *last + TAGGED_VALUE_SIZE, run_value(first_, k), 1,
        [&](std::int64_t tag_offset, int) { return visit_from(tag_offset); }, FirstRead::kSmall);
    if (!status.is_ok()) {
      return status;
    }
  }
  if (!stopped && visited != *last) {
    return Status::file_changed();  // the reread disagrees with the gathering
  }
  return Status::ok();
}

}  // namespace tagrun

#endif  // TAGRUN_CANDIDATE_CAP_H_
