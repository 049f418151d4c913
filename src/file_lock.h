// The lock that keeps two runs on one file from interleaving: a rewrite
// takes the whole file exclusively, a find shares it, before either reads
// a byte.
//
// It is an open file description lock (fcntl F_OFD_SETLK): it belongs to
// the open file, not to the process, so it is released only when the last
// descriptor of that open file is closed, after the writes, the sync and
// the close, and never because some other descriptor on the same file was
// closed. On Linux it conflicts with other open file description locks and
// with POSIX record locks (F_SETLK, lockf) that other programs take on the
// file, but not with flock(2) locks, which are a separate kind. Like every
// such lock it is advisory: a program that writes without locking is not
// stopped.
#ifndef TAGRUN_FILE_LOCK_H_
#define TAGRUN_FILE_LOCK_H_

#include <string_view>

namespace tagrun {

enum class LockMode {
  kShared,     // for reading: any number at once
  kExclusive,  // for writing: no other lock at the same time
};

// Locks the whole file open as |fd| (for reading and writing) in |mode|.
// Tries once without waiting; if another open file holds a conflicting
// lock, writes "tagrun: waiting for another process to release its lock on
// PATH" and a line end to |notice_fd|, once, so that a run never waits in
// silence, then waits for the lock through interrupted calls. Returns 0
// once the lock is held, or the errno of a failure that is not a conflict
// (ENOLCK or EINVAL, for instance, where the file system keeps no locks).
[[nodiscard]] int lock_whole_file(int fd, LockMode mode, int notice_fd, std::string_view path);

}  // namespace tagrun

#endif  // TAGRUN_FILE_LOCK_H_
