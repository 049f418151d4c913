// test_util.h's child processes and captured streams on Windows: a command
// is started by CreateProcessW with the handles it inherits as its
// standard streams, and its collected streams are files (under Wine a pipe
// can be held open by Wine's own services).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "test_util.h"
#include "test_windows.h"

namespace tagrun::testing {
namespace {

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

// Starts argv with standard input from NUL and |out| and |err| (nullptr:
// none) as its standard output and error, copies of which it inherits.
PROCESS_INFORMATION start_with_handles(const std::vector<std::string>& argv, HANDLE out,
                                       HANDLE err) {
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
  return process;
}

// Waits for the process to end, and returns its exit code.
int wait_for(HANDLE process) {
  DWORD code = 0;
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process, &code)) {
    fail("wait for a child");
  }
  return static_cast<int>(code);
}

}  // namespace

int run_with_handles(const std::vector<std::string>& argv, HANDLE out, HANDLE err) {
  const PROCESS_INFORMATION started = start_with_handles(argv, out, err);
  const WinHandle thread(started.hThread);
  const WinHandle process(started.hProcess);
  return wait_for(process.get());
}

struct StartedCommand::Process {
  TempDir folder;  // where the collected streams go
  bool out_collected = false;
  bool err_collected = false;
  WinHandle handle;
  std::string err_text;
  bool finished = false;
};

StartedCommand::StartedCommand(const std::vector<std::string>& argv, const RunOptions& options)
    : process_(std::make_unique<Process>()) {
  std::vector<std::string> words = options.wrapper;
  words.insert(words.end(), argv.begin(), argv.end());
  process_->out_collected = options.stdout_path.empty();
  process_->err_collected = options.stderr_path.empty();
  const WinHandle out = stream_for(options.stdout_path, process_->folder, "out");
  const WinHandle err = stream_for(options.stderr_path, process_->folder, "err");
  const PROCESS_INFORMATION started = start_with_handles(words, out.get(), err.get());
  const WinHandle thread(started.hThread);
  process_->handle = WinHandle(started.hProcess);
}

StartedCommand::StartedCommand(StartedCommand&&) noexcept = default;

StartedCommand::~StartedCommand() {
  if (process_ && !process_->finished) {
    ::TerminateProcess(process_->handle.get(), 1);
    ::WaitForSingleObject(process_->handle.get(), INFINITE);
  }
}

bool StartedCommand::ended() {
  return ::WaitForSingleObject(process_->handle.get(), 0) == WAIT_OBJECT_0;
}

const std::string& StartedCommand::err() {
  if (process_->err_collected) {
    process_->err_text = text_of(read_file(process_->folder.file("err")));
  }
  return process_->err_text;
}

CommandResult StartedCommand::finish() {
  CommandResult result;
  result.exit_status = wait_for(process_->handle.get());
  process_->finished = true;
  if (process_->out_collected) {
    result.out = text_of(read_file(process_->folder.file("out")));
  }
  result.err = err();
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
