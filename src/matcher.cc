#include "matcher.h"

#include <optional>

namespace tagrun {

Status RunMatcher::find_value(std::int32_t value, StreamWriter& report) {
  std::int64_t reported = -1;
  const Status status = candidates_.for_each_occurrence(run_index(value), state_.cursor,
                                                        [&](std::int64_t tag_offset) {
                                                          report.found(value, tag_offset + 1);
                                                          reported = tag_offset;
                                                          return true;
                                                        });
  if (status.is_ok() && reported >= 0) {
    state_.cursor = reported;
  }
  return status;
}

Status RunMatcher::rewrite_value(std::int32_t old_value, std::int32_t new_value,
                                 RewritePlan& plan) {
  std::optional<std::int64_t> match;
  const Status status = candidates_.for_each_occurrence(run_index(old_value), untouched_from_,
                                                        [&](std::int64_t tag_offset) {
                                                          match = tag_offset;
                                                          return false;
                                                        });
  if (status.is_ok() && match) {
    plan.add({*match, old_value, new_value});
    state_.cursor = *match;
    untouched_from_ = *match + TAGGED_VALUE_SIZE;
  }
  return status;
}

Status RunMatcher::find_run(StreamWriter& report) {
  for (int i = 0; i < RUN_LENGTH; ++i) {
    if (Status status = find_value(run_value(first_, i), report); !status.is_ok()) {
      return status;
    }
  }
  return Status::ok();
}

Status RunMatcher::plan_rewrite(std::int32_t new_first, RewritePlan& plan) {
  for (int i = 0; i < RUN_LENGTH; ++i) {
    const Status status = rewrite_value(run_value(first_, i), run_value(new_first, i), plan);
    if (!status.is_ok()) {
      return status;
    }
  }
  return Status::ok();
}

}  // namespace tagrun
