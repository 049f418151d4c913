// The built executable on targets that only POSIX systems have: FIFOs,
// sockets, devices and symbolic links; and a file the user may not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "test_util.h"

namespace tagrun::testing {
namespace {

TEST_F(CommandLineTest, SpecialFilesAreRefused) {
  const std::string missing = dir_.file("missing");
  const std::string folder = dir_.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string fifo = dir_.file("fifo");
  const std::string link = dir_.file("link");
  const std::string dangling = dir_.file("dangling");
  const std::string socket_path = dir_.file("socket");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target_.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
  const std::string folder_link = dir_.file("folder-link");
  const std::string loop = dir_.file("loop");
  ASSERT_EQ(::symlink(folder.c_str(), folder_link.c_str()), 0);
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // A writer waits in its open of the FIFO until a reader opens it: were
  // the tool to open the FIFO at all, even to refuse it after, the writer's
  // open would return. It must still be waiting after the table.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::_exit(::open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  }
  const auto waiting_in_open = [writer] {
    std::ifstream wchan("/proc/" + std::to_string(writer) + "/wchan");
    std::string where;
    wchan >> where;
    return where == "wait_for_partner";
  };
  for (int tries = 0; tries < 500 && !waiting_in_open(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const Case cases[] = {
      {"a FIFO, which must not block", {fifo, "100", "200"}, kOpenFailure, 1},
      {"a socket", {socket_path, "100"}, kOpenFailure, 1},
      {"/dev/null", {"/dev/null", "100"}, kOpenFailure, 1},
      {"/dev/zero", {"/dev/zero", "6"}, kOpenFailure, 1},
      {"a dangling symbolic link", {dangling, "100"}, kOpenFailure, 1},
      {"a symbolic link to the file", {link, "100"}, kFoundAll, 0},
      {"a symbolic link to a directory", {folder_link, "100", "200"}, kOpenFailure, 1},
      {"a symbolic link to itself", {loop, "100", "200"}, kOpenFailure, 1},
  };
  expect_unchanged_by(cases);
  ::close(listener);
  EXPECT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the FIFO was opened: its writer went on";
  // Open it for reading to let the writer go.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(reader);
}

TEST_F(CommandLineTest, ReadOnlyFileIsRefusedInBothModes) {
  // Root may write to any file: as root, run the tool as nobody instead.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "running as root without setpriv to drop privileges";
    }
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(target_.c_str(), 0444), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{target_, "100"}, {target_, "100", "200"}}) {
    const CommandResult result = run_tagrun(args, {.wrapper = as_user});
    EXPECT_EQ(result.out, lines(kOpenFailure));
    EXPECT_EQ(result.exit_status, 1);
  }
  EXPECT_EQ(read_file(target_), original_);
}

}  // namespace
}  // namespace tagrun::testing
