// Reads and writes that retry interrupted and short transfers: positioned
// ones of the target file, with the all-or-nothing write of a field, and
// the writes to the standard streams.
//
// Nothing here buffers: every call is one or more calls of the platform's
// (env.h) on the file's handle. The call the transfer loops make can be
// replaced, so that tests can drive short transfers and interruptions
// through them.
#ifndef TAGRUN_FILE_ACCESS_H_
#define TAGRUN_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "env/env.h"

namespace tagrun {

// The outcome of a transfer: how many bytes moved, and the error that ended
// it early (0 when none did).
struct Transfer {
  std::size_t bytes = 0;
  env::SystemError error = 0;
};

// Reads buffer.size() bytes at offset, retrying interruptions and short
// reads. Stops early only at the end of the file (error 0, fewer bytes) or
// on an error (error set, bytes holds what was read before it).
[[nodiscard]] Transfer read_at(env::NativeHandle file, std::span<std::byte> buffer,
                               std::int64_t offset, env::ReadCall call = env::read_once);

// Writes all of data at offset, retrying interruptions and short writes.
// Stops early only on an error (error set, bytes holds what was written
// before it). A call that writes nothing without an error counts as a lack
// of space, so the loop always ends.
[[nodiscard]] Transfer write_at(env::NativeHandle file, std::span<const std::byte> data,
                                std::int64_t offset, env::WriteCall call = env::write_once);

// Writes all of data to |stream| at its own position, as write_at does.
[[nodiscard]] Transfer write_to_stream(env::NativeHandle stream, std::span<const std::byte> data);

// The outcome of replace_at.
struct Replacement {
  // 0 when the new bytes were written whole; otherwise the error that
  // stopped the write.
  env::SystemError error = 0;
  // With error set: whether the bytes hold some of new_bytes and some of
  // old_bytes, the write having stopped midway and the old bytes not being
  // put back. When false, they hold old_bytes whole.
  bool torn = false;
};

// Writes new_bytes at offset over old_bytes, which the caller has just read
// there: all or nothing. A write that stops midway (a full file system
// after the first bytes, say) has the bytes it wrote put back from
// old_bytes; only when that fails too is the result torn.
[[nodiscard]] Replacement replace_at(env::NativeHandle file, std::span<const std::byte> old_bytes,
                                     std::span<const std::byte> new_bytes, std::int64_t offset,
                                     env::WriteCall call = env::write_once);

}  // namespace tagrun

#endif  // TAGRUN_FILE_ACCESS_H_
