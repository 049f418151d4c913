// What env_posix.cc promises beyond env_test's contract that only the
// POSIX API can see: the whole-file lock is an open file description lock,
// which belongs to the open file it was taken on, and a descriptor that
// cannot hold a lock of the mode asked for is refused with EBADF.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "env/env.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// The lock belongs to the open file it was taken on, not to the process:
// closing another descriptor of the same file keeps it, and so does
// closing one of two descriptors of the open file; closing the last one
// releases it.
TEST(LockWholeFileTest, BelongsToItsOpenFile) {
  if (!kSeam.ofd_locks) {
    GTEST_SKIP() << "asks for open file description locks (TAGRUN_LINUX_EXTENSIONS)";
  }
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  write_file(path, tagged(100));
  for (const env::LockMode mode : {env::LockMode::kShared, env::LockMode::kExclusive}) {
    const short type = mode == env::LockMode::kExclusive ? F_WRLCK : F_RDLCK;
    SCOPED_TRACE(type == F_WRLCK ? "exclusive" : "shared");
    FileDescriptor locked(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(env::lock_whole_file(locked.get(), mode, false).taken);
    EXPECT_EQ(::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0);
    EXPECT_EQ(conflicting_lock(path).type, type);
    EXPECT_EQ(conflicting_lock(path).pid, -1);
    FileDescriptor copy(::dup(locked.get()));
    EXPECT_EQ(locked.close(), 0);
    EXPECT_EQ(conflicting_lock(path).type, type);
    EXPECT_EQ(copy.close(), 0);
    EXPECT_EQ(conflicting_lock(path).type, F_UNLCK);
  }
}

// A descriptor that cannot hold a lock of the mode asked for is refused
// with the system's error, whether the call may wait or not, and is not
// taken for busy. (A conflicting lock is env_test's.)
TEST(LockWholeFileTest, RefusedOnADescriptorThatCannotHoldIt) {
  const TempDir dir;
  const std::string path = dir.file("target.bin");
  write_file(path, tagged(100));
  struct FailureCase {
    const char* name;
    int open_flags;  // -1: no descriptor
    env::LockMode mode;
    int error;
  };
  const FailureCase cases[] = {
      {"no descriptor", -1, env::LockMode::kShared, EBADF},
      {"exclusive on a file open for reading only", O_RDONLY, env::LockMode::kExclusive, EBADF},
      {"shared on a file open for writing only", O_WRONLY, env::LockMode::kShared, EBADF},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A flock(2) lock of either kind is taken however the file was opened.
    if (!kSeam.ofd_locks && c.open_flags >= 0) {
      continue;
    }
    const FileDescriptor file(c.open_flags < 0 ? -1
                                               : ::open(path.c_str(), c.open_flags | O_CLOEXEC));
    for (const bool wait : {false, true}) {
      const env::LockResult result = env::lock_whole_file(file.get(), c.mode, wait);
      EXPECT_FALSE(result.taken);
      EXPECT_FALSE(result.busy);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
