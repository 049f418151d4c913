// What env_windows.cc promises beyond env_test's contract that only the
// Windows API can see: a device path is refused without being opened.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "env/env.h"

namespace tagrun::env {
namespace {

// Opening a pipe by its name connects to its server, which then takes the
// open for a client: the refusal must come before any open.
TEST(EnvWindowsTest, APipeIsRefusedWithoutConnectingToIt) {
  std::random_device random;
  const std::string name = "tagrun-env-test-" + std::to_string(random());
  const std::vector<std::string> paths = {
      R"(\\.\pipe\)" + name,                         // the device namespace
      R"(\\?\pipe\)" + name,                         // taken as it stands
      R"(\\?\GLOBALROOT\Device\NamedPipe\)" + name,  // the NT namespace, from its root
      R"(\??\pipe\)" + name,                         // the NT namespace, as CreateFileW takes it
      R"(//./pipe/)" + name,                         // with slashes
      R"(//?/pipe/)" + name,
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::wstring wide = LR"(\\.\pipe\)" + std::wstring(name.begin(), name.end());
    const HANDLE server =
        ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
    const TargetFile::Opened opened = TargetFile::open(path.c_str());
    EXPECT_FALSE(opened.file.has_value());
    EXPECT_FALSE(opened.named.has_value());
    // No client came: the server still waits for its first. One that came
    // and went gives ERROR_NO_DATA; one still there, ERROR_PIPE_CONNECTED.
    OVERLAPPED wait{};
    wait.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(::ConnectNamedPipe(server, &wait));
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_IO_PENDING});
    ::CancelIo(server);
    ::CloseHandle(wait.hEvent);
    ::CloseHandle(server);
  }
}

}  // namespace
}  // namespace tagrun::env
