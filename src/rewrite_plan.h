// The writes of a rewrite: the plan that the matching makes before the
// first write (matcher.h), and write_plan(), which carries it out field by
// field, each field whole or not at all, each "to:" line out before the
// next field is written (docs/design.md, "Writing").
#ifndef TAGRUN_REWRITE_PLAN_H_
#define TAGRUN_REWRITE_PLAN_H_

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "env/env.h"
#include "status.h"
#include "stream_writer.h"
#include "tagged_value.h"

namespace tagrun {

// One rewrite planned by the matching and carried out by write_plan.
struct PlannedRewrite {
  std::int64_t tag_offset;
  std::int32_t old_value;
  std::int32_t new_value;
};

// The rewrites of one run, in file order: at most one per value of the
// run, so they fit a fixed array and planning allocates nothing.
class RewritePlan {
 public:
  void add(const PlannedRewrite& rewrite) {
    assert(size_ < items_.size());
    items_[size_++] = rewrite;
  }
  [[nodiscard]] std::span<const PlannedRewrite> items() const { return {items_.data(), size_}; }

 private:
  std::array<PlannedRewrite, RUN_LENGTH> items_{};
  std::size_t size_ = 0;
};

// Carries out |plan| on |target| in order: checks that each field still
// holds its old value, writes the new one whole or not at all, and writes
// its "to:" line out before the next field. Before the first write it
// checks that the whole plan lies within the process's file size limit and
// that the file system has space for every field (write_error, nothing
// written, if not), and calls hold() on |interruptions|, which the caller
// destroys once its report is out. Stops at the first failure: a field
// that no longer holds its old value, or lies past the file's current end,
// is file_changed and is not written; a field whose write fails keeps its
// old value (or the failure is write_error_in_field); a "to:" line that
// cannot be written stops the run, as report_lost. Once a field is
// written, the file's data is synced however the writes end. A failed
// sync is write_error, or after any other failure, a lost line included,
// follows it (with_failed_sync).
Status write_plan(env::NativeHandle target, std::span<const PlannedRewrite> plan,
                  StreamWriter& report, env::InterruptionHold& interruptions);

}  // namespace tagrun

#endif  // TAGRUN_REWRITE_PLAN_H_
