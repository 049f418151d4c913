// The built executable on file systems made for the test: a full one, on
// which a field lying in a hole cannot be given space, and two fresh ones,
// whose first files have the same inode number. Mounting needs root (as in
// CI); elsewhere these tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "test_util.h"

namespace tagrun::testing {
namespace {

// A tmpfs of |size| mounted on a fresh folder, unmounted at the end.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::size_t size) : folder_(), path_(folder_.file("mount")) {
    ::mkdir(path_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(size);
    if (::mount("tagrun-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir folder_;
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system that holds path with a file of its own, until a
// write fails for lack of space.
void fill_file_system(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  // Down to the last byte: a write of a page's part can still fit.
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

// A rewrite whose second field's value bytes lie in a hole, on a file
// system with no space left: the run is refused before its first write,
// with nothing written. Were the space not taken first, the first field
// would be written, and the second's write would stop after its one byte
// of data.
TEST(FileSystemTest, FullFileSystemWritesNothing) {
  const TmpfsMount tmpfs(std::size_t{1} << 20);
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  }
  const std::string target = tmpfs.file("target.bin");
  // Page 0 is data: the first field, then the second's tag and first value
  // byte at its end; page 1 is a hole holding the second's other three
  // value bytes, zeros: the second value is 101.
  Bytes bytes(3 * 4096, 0);
  const Bytes first = tagged(100);
  std::copy(first.begin(), first.end(), bytes.begin());
  bytes[4094] = 0x06;
  bytes[4095] = 101;
  write_sparse_file(target, bytes, {{0, 4096}});
  fill_file_system(tmpfs.file("filler"));

  const CommandResult result = run_tagrun({target, "100", "200"});
  EXPECT_EQ(result.out, "error writing target file: No space left on device\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(read_file(target), bytes);

  // With the space given back the same run writes both.
  ASSERT_EQ(::unlink(tmpfs.file("filler").c_str()), 0);
  const CommandResult rerun = run_tagrun({target, "100", "200"});
  EXPECT_EQ(rerun.out, "to: 200 \nto: 201 \n");
  EXPECT_EQ(rerun.exit_status, 0);
}

// A file on another file system that happens to have the target's inode
// number is not the target: standard output may be such a file.
TEST(FileSystemTest, SameInodeOnAnotherDeviceIsNotTheTarget) {
  const TmpfsMount first_tmpfs(std::size_t{1} << 20);
  const TmpfsMount second_tmpfs(std::size_t{1} << 20);
  if (!first_tmpfs.mounted() || !second_tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << first_tmpfs.error() << second_tmpfs.error();
  }
  const std::string target = first_tmpfs.file("target.bin");
  const std::string report = second_tmpfs.file("report.txt");
  write_file(target, tagged(100));
  write_file(report, {});
  struct stat target_status;
  struct stat report_status;
  ASSERT_EQ(::stat(target.c_str(), &target_status), 0);
  ASSERT_EQ(::stat(report.c_str(), &report_status), 0);
  if (target_status.st_ino != report_status.st_ino) {
    GTEST_SKIP() << "the fresh file systems gave different inode numbers";
  }
  ASSERT_NE(target_status.st_dev, report_status.st_dev);

  const CommandResult result = run_tagrun({target, "100", "200"}, report);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(report), text_bytes("to: 200 \n"));
  EXPECT_EQ(read_file(target), tagged(200));
}

}  // namespace
}  // namespace tagrun::testing
