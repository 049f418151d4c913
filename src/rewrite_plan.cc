#include "rewrite_plan.h"

#include <optional>

#include "file_access.h"

namespace tagrun {
namespace {

bool within_size_limit(std::int64_t end) {
  const std::optional<std::int64_t> limit = env::file_size_limit();
  return !limit || end <= *limit;
}

// Writes the fields of |plan| in order, as write_plan tells, counting the
// fields written whole in |written|. Returns ok, or the failure that
// stopped it; a lost "to:" line is report_lost.
Status write_fields(env::NativeHandle target, std::span<const PlannedRewrite> plan,
                    StreamWriter& report, env::InterruptionHold& interruptions, int& written) {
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

}  // namespace

Status write_plan(env::NativeHandle target, std::span<const PlannedRewrite> plan,
                  StreamWriter& report, env::InterruptionHold& interruptions) {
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
  if (stopped.is_ok()) {
    return Status::write_error(sync_error);
  }
  return stopped.with_failed_sync(sync_error);
}

}  // namespace tagrun
