#include "file_access.h"

#include <cassert>

namespace tagrun {
namespace {

// The one transfer loop, shared by the file's reads and writes and the
// streams' writes: retries interruptions and short transfers until |size|
// bytes have moved, the call fails, or it moves nothing. A read that moves
// nothing is the end of the file; a write that moves nothing would loop
// forever, so it ends the transfer as a lack of space. |once|(done, &error)
// moves bytes from |done| on.
template <class Once>
Transfer transfer_all(std::size_t size, env::SystemError error_when_nothing_moves, Once once) {
  Transfer done;
  while (done.bytes < size) {
    env::SystemError error = 0;
    const std::int64_t n = once(done.bytes, &error);
    if (n < 0) {
      if (env::is_interrupted(error)) {
        continue;
      }
      done.error = error;
      break;
    }
    if (n == 0) {
      done.error = error_when_nothing_moves;
      break;
    }
    done.bytes += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Transfer read_at(env::NativeHandle file, std::span<std::byte> buffer, std::int64_t offset,
                 env::ReadCall call) {
  return transfer_all(buffer.size(), 0, [&](std::size_t done, env::SystemError* error) {
    return call(file, buffer.data() + done, buffer.size() - done,
                offset + static_cast<std::int64_t>(done), error);
  });
}

Transfer write_at(env::NativeHandle file, std::span<const std::byte> data, std::int64_t offset,
                  env::WriteCall call) {
  return transfer_all(data.size(), env::no_space_error(),
                      [&](std::size_t done, env::SystemError* error) {
                        return call(file, data.data() + done, data.size() - done,
                                    offset + static_cast<std::int64_t>(done), error);
                      });
}

Transfer write_to_stream(env::NativeHandle stream, std::span<const std::byte> data) {
  return transfer_all(
      data.size(), env::no_space_error(), [&](std::size_t done, env::SystemError* error) {
        return env::write_stream_once(stream, data.data() + done, data.size() - done, error);
      });
}

Replacement replace_at(env::NativeHandle file, std::span<const std::byte> old_bytes,
                       std::span<const std::byte> new_bytes, std::int64_t offset,
                       env::WriteCall call) {
  assert(old_bytes.size() == new_bytes.size());
  const Transfer write = write_at(file, new_bytes, offset, call);
  if (write.error == 0) {
    return {};
  }
  if (write.bytes == 0) {
    return {write.error, false};
  }
  // The bytes written back lie in space the file system has just given the
  // first write, so they need none.
  const Transfer restore = write_at(file, old_bytes.first(write.bytes), offset, call);
  return {write.error, restore.error != 0};
}

}  // namespace tagrun
