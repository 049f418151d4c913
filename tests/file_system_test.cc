// The built executable on file systems made for the test: full ones, on
// which a field lying in a hole cannot be given space, one that cannot set
// space aside at all (ramfs), and two fresh ones, whose first files have
// the same inode number. Mounting needs root (as in CI); elsewhere these
// tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tagged_value.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

// A file system of |type| mounted with |options| on a fresh folder,
// unmounted at the end.
class TestMount {
 public:
  TestMount(const char* type, const std::string& options)
      : folder_(), path_(folder_.file("mount")) {
    ::mkdir(path_.c_str(), 0755);
    if (::mount("tagrun-test", path_.c_str(), type, 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount() {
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

// The options of a tmpfs of 1 MiB, small enough to fill at once.
constexpr const char* kSmallTmpfs = "size=1048576";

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

// Writes at path the target of a rewrite 100 -> 200: three pages, page 0
// data and the rest a hole. The first field starts page 0; the second's
// tag lies at second_tag near its end, and its value, 101, runs into
// page 1, whose zeros are its last value bytes. Returns the file's bytes.
Bytes write_field_across_a_hole(const std::string& path, std::size_t second_tag) {
  Bytes bytes(3 * 4096, 0);
  const Bytes first = tagged(100);
  std::copy(first.begin(), first.end(), bytes.begin());
  bytes[second_tag] = 0x06;
  bytes[second_tag + 1] = 101;
  write_sparse_file(path, bytes, {{0, 4096}});
  return bytes;
}

// A rewrite whose second field's value bytes lie partly in a hole, on a file
// system with no space left: the run is refused before its first write,
// with nothing written. Were the space not taken first, the first field
// would be written, and the second's write would stop at the hole. The
// space taken is that of all four value bytes: the last of them alone in
// the hole refuses the run too.
TEST(FileSystemTest, FullFileSystemWritesNothing) {
  if (!kSeam.reserves_space) {
    GTEST_SKIP() << "needs fallocate to set space aside (TAGRUN_LINUX_EXTENSIONS); "
                    "WhichFailuresOfTheSpaceRequestRefuseTheRun tests the build without it";
  }
  struct HoleCase {
    const char* name;
    std::size_t second_tag;
  };
  const HoleCase cases[] = {
      {"the last three value bytes in the hole", 4094},
      {"the last value byte alone in the hole", 4092},
  };
  for (const HoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TestMount tmpfs("tmpfs", kSmallTmpfs);
    if (!tmpfs.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
    }
    const std::string target = tmpfs.file("target.bin");
    const Bytes bytes = write_field_across_a_hole(target, c.second_tag);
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
}

// Which failures of the request for space refuse the run. A lack of space
// (ENOSPC above, EDQUOT) or a failing device (EIO) refuses it with nothing
// written; an interrupted request is made again. A file system that cannot
// set space aside (EOPNOTSUPP, ENOSYS; ramfs, which has no fallocate) lets
// the run go on: on a full one, the second field's write then stops after
// its one byte of data, which is put back, so the field keeps its old
// value. The errors are injected into the request for the second field,
// the second request: the first field lies in data. A build that cannot
// set space aside (without fallocate) makes no request, and a full tmpfs
// gives what a file system that cannot does.
TEST(FileSystemTest, WhichFailuresOfTheSpaceRequestRefuseTheRun) {
  if (!strace_can_trace()) {
    GTEST_SKIP() << "strace is missing or cannot trace here";
  }
  const std::string no_space = "error writing target file: No space left on device\n";
  struct RequestCase {
    const char* file_system;  // a tmpfs is filled before the run; a ramfs cannot be
    const char* injected;     // the second request's error; nullptr: none
    std::string out;
    int fields_written;
  };
  const RequestCase cases[] = {
      {"tmpfs", "EIO", "error writing target file: Input/output error\n", 0},
      {"tmpfs", "EDQUOT", "error writing target file: Disk quota exceeded\n", 0},
      {"tmpfs", "EINTR", no_space, 0},  // made again, and refused for lack of space
      {"tmpfs", "EOPNOTSUPP", "to: 200 \n" + no_space, 1},
      {"tmpfs", "ENOSYS", "to: 200 \n" + no_space, 1},
      {"ramfs", nullptr, "to: 200 \nto: 201 \n", 2},
      {"tmpfs", nullptr, kSeam.reserves_space ? no_space : "to: 200 \n" + no_space,
       kSeam.reserves_space ? 0 : 1},
  };
  constexpr std::size_t kSecondTag = 4094;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.file_system) + ", " + (c.injected ? c.injected : "as it is"));
    if (c.injected && !kSeam.reserves_space) {
      continue;  // no request to inject into
    }
    const bool tmpfs = c.file_system == std::string("tmpfs");
    const TestMount mount(c.file_system, tmpfs ? kSmallTmpfs : "");
    if (!mount.mounted()) {
      GTEST_SKIP() << "cannot mount a " << c.file_system << " here: " << mount.error();
    }
    const std::string target = mount.file("target.bin");
    const Bytes bytes = write_field_across_a_hole(target, kSecondTag);
    if (tmpfs) {
      fill_file_system(mount.file("filler"));
    }
    std::vector<std::string> wrapper;
    if (c.injected) {
      wrapper = strace_before(
          "/dev/null", target,
          {"trace=fallocate", std::string("inject=fallocate:error=") + c.injected + ":when=2"});
    }
    const CommandResult result = run_tagrun({target, "100", "200"}, {.wrapper = wrapper});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, c.fields_written == 2 ? 0 : 1);
    Bytes expected = bytes;
    if (c.fields_written >= 1) store_value(200, &expected[1]);
    if (c.fields_written >= 2) store_value(201, &expected[kSecondTag + 1]);
    EXPECT_EQ(read_file(target), expected);
  }
}

// A file on another file system that happens to have the target's inode
// number is not the target: standard output may be such a file.
TEST(FileSystemTest, SameInodeOnAnotherDeviceIsNotTheTarget) {
  const TestMount first_tmpfs("tmpfs", kSmallTmpfs);
  const TestMount second_tmpfs("tmpfs", kSmallTmpfs);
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

  const CommandResult result = run_tagrun({target, "100", "200"}, {.stdout_path = report});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(report), text_bytes("to: 200 \n"));
  EXPECT_EQ(read_file(target), tagged(200));
}

}  // namespace
}  // namespace tagrun::testing
