// Windows' own helpers for the tests that only Windows has, and for the
// Windows implementations of test_util.h.
#ifndef TAGRUN_TESTS_TEST_WINDOWS_H_
#define TAGRUN_TESTS_TEST_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace tagrun::testing {

// |text| (UTF-8) in UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide(const std::string& text);

// Owns a handle that a test opened itself.
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE handle) : handle_(handle) {}
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    WinHandle closing(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
    return *this;
  }
  ~WinHandle() {
    if (valid()) {
      ::CloseHandle(handle_);
    }
  }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = nullptr;
};

// Whether this process runs under Wine rather than Windows itself.
bool running_under_wine();

// Runs argv (argv[0] a path) with standard input from NUL and |out| and
// |err| as its standard output and standard error (nullptr: none, as a
// closed stream), which the child inherits; waits for it to end and
// returns its exit code.
int run_with_handles(const std::vector<std::string>& argv, HANDLE out, HANDLE err);

}  // namespace tagrun::testing

#endif  // TAGRUN_TESTS_TEST_WINDOWS_H_
