#include "file_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "report.h"

namespace tagrun {
namespace {

constexpr std::string_view kWaitingMessage =
    "tagrun: waiting for another process to release its lock on ";

// One fcntl lock call on the whole file, retried when interrupted. Returns
// 0 or the errno of the failure.
int lock_call(int fd, int command, LockMode mode) {
  struct flock whole {};
  whole.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however far it grows
  whole.l_pid = 0;  // open file description locks must have 0 here
  while (::fcntl(fd, command, &whole) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

int lock_whole_file(int fd, LockMode mode, int notice_fd, std::string_view path) {
  const int error = lock_call(fd, F_OFD_SETLK, mode);
  // Both answers mean a conflicting lock; which one comes depends on the
  // system.
  if (error != EAGAIN && error != EACCES) {
    return error;
  }
  {
    // One write, so that the line is not cut by other writers to the same
    // stream. A notice that cannot be written is let go: the stream it was
    // for is the only place its failure could be told.
    Report notice(notice_fd);
    notice.text(kWaitingMessage);
    notice.text(path);
    notice.text("\n");
    (void)notice.flush();
  }
  return lock_call(fd, F_OFD_SETLKW, mode);
}

}  // namespace tagrun
