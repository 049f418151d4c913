// test_util.h's child processes and captured streams on Windows: a child
// is started by CreateProcessW with the handles it inherits as its
// standard streams, and its output is collected through files (under
// Wine a pipe can be held open by Wine's own services).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "test_util.h"
#include "test_windows.h"

namespace tagrun::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test setup failed: %s: system error %lu\n", what.c_str(), ::GetLastError());
  std::abort();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// |argument| as the C runtime's parser of a command line gives it back
// whole: in quotes, with a backslash before each quote, and the
// backslashes before a quote or before the closing quote doubled.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

// A copy of |handle| that a child inherits; none for none.
WinHandle inheritable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {};
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    fail("DuplicateHandle");
  }
  return WinHandle(copy);
}

// The file at path, created or truncated, open for writing.
WinHandle create_for_writing(const std::string& path) {
  WinHandle file(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("CreateFileW " + path);
  return file;
}

// Standard output or error as stdout_path and stderr_path name it, or a
// file in |folder| named |name| that collects it.
WinHandle stream_for(const std::string& path, const TempDir& folder, const char* name) {
  if (path == kClosedStdout) {
    return {};
  }
  if (path == kClosedPipe) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) fail("CreatePipe");
    ::CloseHandle(read_end);
    return WinHandle(write_end);
  }
  return create_for_writing(path.empty() ? folder.file(name) : path);
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

int run_with_handles(const std::vector<std::string>& argv, HANDLE out, HANDLE err) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const WinHandle input(::CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inherited, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) fail("CreateFileW NUL");
  const WinHandle child_out = inheritable(out);
  const WinHandle child_err = inheritable(err);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = child_out.get();
  startup.hStdError = child_err.get();
  std::wstring command_line;
  for (const std::string& argument : argv) {
    command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(argument));
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    fail("CreateProcessW " + argv[0]);
  }
  const WinHandle thread(process.hThread);
  const WinHandle child(process.hProcess);
  DWORD code = 0;
  if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(child.get(), &code)) {
    fail("wait for " + argv[0]);
  }
  return static_cast<int>(code);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdout_path,
                          const std::string& stderr_path) {
  const TempDir folder;
  CommandResult result;
  {
    const WinHandle out = stream_for(stdout_path, folder, "out");
    const WinHandle err = stream_for(stderr_path, folder, "err");
    result.exit_status = run_with_handles(argv, out.get(), err.get());
  }
  if (stdout_path.empty()) {
    result.out = text_of(read_file(folder.file("out")));
  }
  if (stderr_path.empty()) {
    result.err = text_of(read_file(folder.file("err")));
  }
  return result;
}

CapturedStream::CapturedStream() {
  // One call makes the file and one removes it (the close), where a
  // folder of its own would cost several: under Wine each is a round trip
  // to its server, and the differential tests make thousands.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<char, 48> name;
    std::snprintf(name.data(), name.size(), "\\tagrun-stream-%08x%08x", random(), random());
    const std::string path = temp_root() + name.data();
    const HANDLE file =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<env::NativeHandle>(file);
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) fail("CreateFileW " + path);
  }
  fail("CreateFileW: no free name in " + temp_root());
}

CapturedStream::~CapturedStream() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace tagrun::testing
