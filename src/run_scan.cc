// The run: where its candidates come from (CandidateSource), how each
// value is matched against them (RunScan), and the writes of a rewrite
// (write_plan).
#include "run_scan.h"

#include <array>
#include <cassert>
#include <optional>
#include <span>

#include "block_scan.h"
#include "file_access.h"
#include "gathering.h"
#include "run_candidates.h"
#include "tagged_value.h"

namespace tagrun {
namespace {

// The candidates of one run and where they come from: the one place that
// knows of the candidate list's cap.
//
// gather() scans [0, file_size) once, split among workers (gathering.h).
// While the list holds every candidate gathered, the candidates of a run
// index come from it. Past its cap the gathering keeps only the last
// candidate of each run index, as the workers saw them or as a backward
// search from the end of the file finds them, usually within a few
// blocks; the candidates of k from `from` on then come from a reread of
// [from, last + 5) that looks for k's value alone.
//
// Those rereads are bounded and disjoint: in find mode the reread for k
// spans [c_k, last[k]] (c_k the cursor), and the next begins at
// max(c_k, last[k]), so they read the file at most once more; in rewrite
// mode the reread for k spans [untouched_from, match], and untouched_from
// then moves past the match, and since a reread's reads start at 4 KiB and
// double, each reads less than twice its span plus 4 KiB. Every byte from
// untouched_from on is as it was when the run was gathered, which is why
// the writes can wait until all scans are done.
class CandidateSource {
 public:
  // Allocates the read buffers of |workers| workers and the candidate list;
  // check ready(). Every read adds its bytes to |read_counter| too, unless
  // it is nullptr, and is made by |read_call|.
  CandidateSource(env::NativeHandle target, std::int64_t file_size, std::int32_t first,
                  const ScanLimits& limits, int workers, std::atomic<std::int64_t>* read_counter,
                  env::ReadCall read_call)
      : first_(first),
        candidates_(limits.candidate_cap, workers),
        gathering_(target, file_size, first, limits, workers, candidates_, env::next_data,
                   read_call) {
    gathering_.add_reads_to(read_counter);
  }

  [[nodiscard]] bool ready() const { return gathering_.ready(); }

  // The one scan of the file. Returns ok, or the scan's failure.
  Status gather() { return gathering_.gather(); }

  // Calls |visit|(tag_offset) for the candidates of run index |k| whose tag
  // lies at or after |from|, in file order, until |visit| returns false.
  // Returns ok, the failure of a reread, or file_changed when the file no
  // longer holds what the gathering saw.
  template <class Visit>
  Status for_each_occurrence(int k, std::int64_t from, Visit&& visit);

  [[nodiscard]] std::int64_t bytes_read() const { return gathering_.bytes_read(); }

 private:
  const std::int32_t first_;
  RunCandidates candidates_;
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

// Whether a write that ends at end (exclusive) keeps within the process's
// file size limit: the system refuses a write that begins past it, and
// cuts short one that crosses it, even inside an existing file.
bool within_size_limit(std::int64_t end) {
  const std::optional<std::int64_t> limit = env::file_size_limit();
  return !limit || end <= *limit;
}

// Writes the fields of |plan| in order, as write_plan tells, counting the
// fields written whole in |written|. Returns ok, or the failure that
// stopped it; a lost "to:" line is report_lost.
Status write_fields(env::NativeHandle target, std::span<const PlannedRewrite> plan, Report& report,
                    env::InterruptionHold& interruptions, int& written) {
  for (const PlannedRewrite& rewrite : plan) {
    std::array<std::uint8_t, TAGGED_VALUE_SIZE> field;
    const Transfer check =
        read_at(target, std::as_writable_bytes(std::span(field)), rewrite.tag_offset);
    if (check.error != 0) {
      return Status::read_error(check.error);
    }
    // A short read means the file now ends before the field: writing it
    // would extend the file.
    if (check.bytes < field.size() || field[0] != VALUE_TAG ||
        load_value(&field[1]) != rewrite.old_value) {
      return Status::file_changed();
    }
    // The limit can be lowered while the run goes on, and a write across it
    // would be cut short, leaving half a field written.
    if (!within_size_limit(rewrite.tag_offset + TAGGED_VALUE_SIZE)) {
      return Status::write_error(env::file_too_large_error());
    }
    interruptions.hold();
    std::array<std::uint8_t, 4> value_bytes;
    store_value(rewrite.new_value, value_bytes.data());
    const std::int64_t location = rewrite.tag_offset + 1;
    const Replacement write = replace_at(target, std::as_bytes(std::span(field).subspan<1>()),
                                         std::as_bytes(std::span(value_bytes)), location);
    if (write.error != 0) {
      return write.torn ? Status::write_error_in_field(write.error, location)
                        : Status::write_error(write.error);
    }
    ++written;
    // Out before the next field is written: the lines printed are the
    // record of what the run wrote, and a field written without its line
    // must stay the only one.
    report.rewritten(rewrite.new_value);
    if (const env::SystemError error = report.flush(); error != 0) {
      return Status::report_lost(error, written, location);
    }
  }
  return Status::ok();
}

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
// sync is write_error, which after a lost line takes the place of
// report_lost, and after any other failure follows it (with_failed_sync).
Status write_plan(env::NativeHandle target, std::span<const PlannedRewrite> plan, Report& report,
                  env::InterruptionHold& interruptions) {
  if (plan.empty()) {
    return Status::ok();
  }
  // The plan is in file order: if its last field can be written, all can.
  if (!within_size_limit(plan.back().tag_offset + TAGGED_VALUE_SIZE)) {
    return Status::write_error(env::file_too_large_error());
  }
  // A field whose value bytes lie in a hole needs new space to be written;
  // on a full file system its write would stop after a byte or two. Taken
  // before the first write, so that a lack of space writes nothing.
  for (const PlannedRewrite& rewrite : plan) {
    if (const env::SystemError error = env::reserve_space(target, rewrite.tag_offset + 1, 4);
        error != 0) {
      return Status::write_error(error);
    }
  }
  int written = 0;
  const Status stopped = write_fields(target, plan, report, interruptions, written);
  if (written == 0) {
    return stopped;
  }
  // Whatever stopped the writes, the "to:" lines printed name fields that
  // must stay written: they reach the disk before the run says it is done.
  const env::SystemError sync_error = env::sync_data(target);
  if (sync_error == 0) {
    return stopped;
  }
  if (stopped.is_ok() || stopped.is_report_lost()) {
    return Status::write_error(sync_error);
  }
  return stopped.with_failed_sync(sync_error);
}

// The run's scan state and its matching: each value's scan answered from
// the gathered candidates.
class RunScan {
 public:
  RunScan(env::NativeHandle target, std::int64_t file_size, std::int32_t first,
          CandidateSource& candidates)
      : state_{target, file_size}, first_(first), candidates_(candidates) {}

  // Find mode: reports "found" lines for every value of the run, in run
  // order. Returns ok, or the failure of a reread of the file.
  Status find_run(Report& report);

  // Rewrite mode: plans the rewrite of every value of the run to the value
  // at the same place in the run of |new_first|, then carries the plan out
  // (see write_plan). Returns ok, or the first failure.
  // Tells |told| before the first write.
  Status rewrite_run(std::int32_t new_first, Report& report, env::InterruptionHold& interruptions,
                     RunObserver& told);

 private:
  // The run index of |value|, which must belong to the run.
  [[nodiscard]] int run_index(std::int32_t value) const {
    const std::uint32_t k = run_distance(first_, value);
    assert(k < RUN_LENGTH);
    return static_cast<int>(k);
  }

  // Reports "found" lines for every tagged value equal to |value| at or
  // after the cursor and moves the cursor to the last one. Fails only when
  // it must reread the file and that fails.
  Status find_value(std::int32_t value, Report& report);

  // Plans the rewrite of the first tagged value equal to |old_value| at or
  // after untouched_from_ into |plan|, and moves the cursor to its tag and
  // untouched_from_ just past it. Nothing is written. Fails only when it
  // must reread the file and that fails.
  Status rewrite_value(std::int32_t old_value, std::int32_t new_value, RewritePlan& plan);

  // The scan state: the open target file and its length, measured once
  // before the run, and the cursor, the tag offset of the last match of
  // the run (0 before the first), where find scans begin. Only the scans
  // of this run move the cursor.
  struct ScanState {
    const env::NativeHandle target;
    const std::int64_t file_size;
    std::int64_t cursor = 0;
  };
  ScanState state_;
  // Rewrite mode: the offset from which the file is untouched by the run,
  // just past the tagged value rewritten last; rewrite scans begin here.
  std::int64_t untouched_from_ = 0;
  const std::int32_t first_;
  CandidateSource& candidates_;
};

Status RunScan::find_value(std::int32_t value, Report& report) {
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

Status RunScan::rewrite_value(std::int32_t old_value, std::int32_t new_value, RewritePlan& plan) {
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

Status RunScan::find_run(Report& report) {
  for (int i = 0; i < RUN_LENGTH; ++i) {
    if (Status status = find_value(run_value(first_, i), report); !status.is_ok()) {
      return status;
    }
  }
  return Status::ok();
}

Status RunScan::rewrite_run(std::int32_t new_first, Report& report,
                            env::InterruptionHold& interruptions, RunObserver& told) {
  RewritePlan plan;
  for (int i = 0; i < RUN_LENGTH; ++i) {
    const Status status = rewrite_value(run_value(first_, i), run_value(new_first, i), plan);
    if (!status.is_ok()) {
      return status;
    }
  }
  if (!plan.items().empty()) {
    told.writing(static_cast<int>(plan.items().size()));
  }
  return write_plan(state_.target, plan.items(), report, interruptions);
}

}  // namespace

Status execute_run(env::NativeHandle target_fd, std::int64_t file_size, std::int32_t first,
                   std::int32_t new_first, const ScanLimits& limits, Report& report,
                   env::InterruptionHold& interruptions, RunObserver* observer,
                   env::ReadCall read_call) {
  // cppcheck-suppress unassignedVariable ; an observer with nothing to hold
  RunObserver nobody_watching;
  RunObserver& told = observer != nullptr ? *observer : nobody_watching;
  // Asked here, on the process's only thread, before any other starts.
  const int workers = gathering_workers(file_size, limits, env::available_cpus());
  std::optional<CandidateSource> source;
  source.emplace(target_fd, file_size, first, limits, workers, told.read_counter(), read_call);
  if (!source->ready() && workers > 1) {
    // One worker needs less memory: slower, but a run all the same.
    source.emplace(target_fd, file_size, first, limits, 1, told.read_counter(), read_call);
  }
  if (!source->ready()) {
    return Status::out_of_memory();
  }
  CandidateSource& candidates = *source;
  Status status = candidates.gather();
  if (status.is_ok()) {
    told.gathered();
    RunScan run(target_fd, file_size, first, candidates);
    status = is_find_mode(new_first) ? run.find_run(report)
                                     : run.rewrite_run(new_first, report, interruptions, told);
  }
  told.finished(candidates.bytes_read());
  return status;
}

}  // namespace tagrun
