// The matching: each value's scan of the run answered, in run order, from
// the run's candidates (candidate_cap.h), with the run's scan state. Find
// mode reports every match as it goes; rewrite mode plans its writes
// (rewrite_plan.h) and writes nothing. The rules are docs/design.md's
// "Find mode" and "Rewrite mode".
#ifndef TAGRUN_MATCHER_H_
#define TAGRUN_MATCHER_H_

#include <cassert>
#include <cstdint>

#include "candidate_cap.h"
#include "env/env.h"
#include "rewrite_plan.h"
#include "status.h"
#include "stream_writer.h"
#include "tagged_value.h"

namespace tagrun {

// The scan state of a run: the open target file; its length, measured
// once before the run; and the cursor, the tag offset of the last match of
// the run (0 before the first), where find scans begin. Only the run's
// matching moves the cursor.
struct ScanState {
  const env::NativeHandle target;
  const std::int64_t file_size;
  std::int64_t cursor = 0;
};

class RunMatcher {
 public:
  // Matches the run of |first| in |state| against |candidates|.
  RunMatcher(ScanState& state, std::int32_t first, CandidateSource& candidates)
      : state_(state), first_(first), candidates_(candidates) {}

  // Find mode: reports "found" lines for every value of the run, in run
  // order. Returns ok, or the failure of a reread of the file.
  Status find_run(StreamWriter& report);

  // Rewrite mode: plans into |plan| the rewrite of every value of the run
  // to the value at the same place in the run of |new_first|. Nothing is
  // written. Returns ok, or the failure of a reread of the file.
  Status plan_rewrite(std::int32_t new_first, RewritePlan& plan);

 private:
  // The run index of |value|, which must belong to the run.
  [[nodiscard]] int run_index(std::int32_t value) const {
    const std::uint32_t k = run_distance(first_, value);
    assert(k < RUN_LENGTH);
    return static_cast<int>(k);
  }

  // Reports "found" lines for every tagged value equal to |value| at or
  // after the cursor and moves the cursor to the last one.
  Status find_value(std::int32_t value, StreamWriter& report);

  // Plans the rewrite of the first tagged value equal to |old_value| at or
  // after untouched_from_, and moves the cursor to its tag and
  // untouched_from_ just past it, so that a run never takes its own output
  // as a match.
  Status rewrite_value(std::int32_t old_value, std::int32_t new_value, RewritePlan& plan);

  ScanState& state_;
  // Rewrite mode: the offset from which the file is untouched by the run,
  // just past the tagged value rewritten last; rewrite scans begin here.
  std::int64_t untouched_from_ = 0;
  const std::int32_t first_;
  CandidateSource& candidates_;
};

}  // namespace tagrun

#endif  // TAGRUN_MATCHER_H_
