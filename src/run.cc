#include "run.h"

#include <memory>

#include "candidate_cap.h"
#include "gathering.h"
#include "matcher.h"
#include "rewrite_plan.h"

namespace tagrun {

Status execute_run(env::NativeHandle target, std::int64_t file_size, const Request& request,
                   const ScanLimits& limits, StreamWriter& report,
                   env::InterruptionHold& interruptions, RunObserver* observer,
                   env::ReadCall read_call) {
  // cppcheck-suppress unassignedVariable ; an observer with nothing to hold
  RunObserver nobody_watching;
  RunObserver& told = observer != nullptr ? *observer : nobody_watching;
  ScanState state{target, file_size};
  // Asked here, on the process's only thread, before any other starts.
  const int workers = gathering_workers(state.file_size, limits, env::available_cpus());
  const std::unique_ptr<CandidateSource> source =
      CandidateSource::make(state.target, state.file_size, request.first, limits, workers,
                            told.read_counter(), env::next_data, read_call);
  if (!source) {
    return Status::out_of_memory();
  }
  if (Status gathered = source->gather(); !gathered.is_ok()) {
    return gathered;
  }
  told.gathered();
  RunMatcher matcher(state, request.first, *source);
  if (request.is_find_mode()) {
    return matcher.find_run(report);
  }
  RewritePlan plan;
  if (Status planned = matcher.plan_rewrite(*request.new_first, plan); !planned.is_ok()) {
    return planned;
  }
  if (!plan.items().empty()) {
    told.writing(static_cast<int>(plan.items().size()));
  }
  return write_plan(state.target, plan.items(), report, interruptions);
}

}  // namespace tagrun
