// test_util.h's folders, files, handles and error codes on Windows, and
// fail() with GetLastError().
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "test_util.h"
#include "test_windows.h"

// After windows.h (test_windows.h), which it needs.
#include <winioctl.h>

namespace tagrun::testing {
namespace {

// Sharing read, write and delete lets a test open, rename or delete the file while this handle is
// still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file at path, created when missing, open for reading and writing and
// marked sparse where the file system has sparse files (NTFS, ReFS), so
// that what is never written is a hole.
WinHandle open_sparse(const std::string& path) {
  // OPEN_ALWAYS opens an existing file without truncating it, so bytes written earlier keep their
  // places across calls.
  WinHandle file(::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("CreateFileW " + path);
  DWORD returned = 0;
  // Elsewhere (FAT, Wine) it fails, and the unwritten bytes are zeros.
  ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  return file;
}

}  // namespace

// The last error is read before anything else so that no later call can replace it.
void fail(const std::string& what) { fail(what, static_cast<env::SystemError>(::GetLastError())); }

// An empty text returns early because MultiByteToWideChar rejects a length of zero.
std::wstring wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  // Each UTF-8 byte yields at most one UTF-16 unit, so the byte count is enough room; for example
  // "é" is 2 bytes and gives 1 unit, and out shrinks from 2 to 1.
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), size);
  if (length <= 0) fail("MultiByteToWideChar");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // ntdll exports wine_get_version only under Wine.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string temp_root() {
  std::error_code error;
  const std::u8string root = std::filesystem::temp_directory_path(error).u8string();
  if (error) fail("temp_directory_path");
  // The path is copied byte for byte, so the result is UTF-8.
  std::string path(root.begin(), root.end());
  // The loop stops at 3 characters so that a drive root such as "C:\" keeps its separator, while
  // "C:\Temp\" becomes "C:\Temp".
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
    path.pop_back();
  }
  return path;
}

TempDir::TempDir(const std::string& root) {
  std::random_device random;
  // Only a name clash is retried; any other CreateDirectoryW error aborts at once, and after 100
  // clashes the constructor gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<char, 32> name;
    // %08x pads the random value to 8 hex digits, so the name needs 12 + 8 + 1 bytes, well within
    // 32.
    std::snprintf(name.data(), name.size(), "tagrun-test-%08x", random());
    const std::string path = root + "\\" + name.data();
    if (::CreateDirectoryW(wide(path).c_str(), nullptr)) {
      path_ = path;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) fail("CreateDirectoryW " + path);
  }
  fail("CreateDirectoryW: no free name in " + root);
}

void write_bytes_at(const std::string& path, std::int64_t offset,
                    std::span<const std::uint8_t> bytes) {
  // The file is opened through open_sparse on every call, so it is already sparse before anything
  // is written, and the ranges skipped before offset stay holes.
  const WinHandle file = open_sparse(path);
  // WriteFile may write less than asked, so the loop resumes from done; treating zero written as
  // failure ensures each pass moves forward.
  for (std::size_t done = 0; done < bytes.size();) {
    const auto at = static_cast<std::uint64_t>(offset) + done;
    OVERLAPPED position{};
    // The 64-bit position is split into halves; for example 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                     &written, &position) ||
        written == 0) {
      fail("WriteFile " + path);
    }
    done += written;
  }
}

void set_file_size(const std::string& path, std::int64_t size) {
  const WinHandle file = open_sparse(path);
  LARGE_INTEGER end{};
  end.QuadPart = size;
  // Setting the end at size both truncates and extends; on a sparse file the extension is a hole.
  if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
    fail("SetEndOfFile " + path);
  }
}

// Only one scratch folder exists here, and scratch_dirs still filters it through writable.
std::vector<ScratchFolder> scratch_folders() { return {{"Disk", temp_root()}}; }

bool writable(const std::string& folder) {
  // Only the attributes are checked (the folder exists, is a directory and is not read-only);
  // nothing is written to test it.
  const DWORD attributes = ::GetFileAttributesW(wide(folder).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool reports_holes(const std::string& path) {
  const WinHandle file(::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !::GetFileSizeEx(file.get(), &size)) fail("open " + path);
  // An empty file has no range to query and counts as having no holes.
  if (size.QuadPart == 0) {
    return false;
  }
  FILE_ALLOCATED_RANGE_BUFFER whole{};
  whole.Length = size;
  // The first range is enough: a hole lies before it, or after it when it
  // ends before the file does; more ranges mean a hole between them.
  std::array<FILE_ALLOCATED_RANGE_BUFFER, 2> ranges{};
  DWORD returned = 0;
  if (!::DeviceIoControl(file.get(), FSCTL_QUERY_ALLOCATED_RANGES, &whole, sizeof(whole),
                         ranges.data(), sizeof(ranges), &returned, nullptr)) {
    // ERROR_MORE_DATA means more than two allocated ranges, so there must be a gap between them;
    // any other failure, such as a file system without sparse files, counts as no holes.
    return ::GetLastError() == ERROR_MORE_DATA;
  }
  // Returns true unless exactly one range covers [0, size). For example, the 1 MiB probe with
  // nothing written returns no ranges, so returned is 0 and the result is true.
  return returned != sizeof(ranges[0]) || ranges[0].FileOffset.QuadPart != 0 ||
         ranges[0].Length.QuadPart < size.QuadPart;
}

TestHandle::~TestHandle() {
  if (handle_ != env::kNoHandle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

TestHandle open_handle(const std::string& path, Access access) {
  const DWORD rights = access == Access::kRead    ? GENERIC_READ
                       : access == Access::kWrite ? GENERIC_WRITE
                                                  : GENERIC_READ | GENERIC_WRITE;
  // A failed open stores INVALID_HANDLE_VALUE in the TestHandle unchanged.
  const HANDLE file = ::CreateFileW(wide(path).c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  return TestHandle(reinterpret_cast<env::NativeHandle>(file));
}

env::SystemError read_on_write_only_error() { return ERROR_ACCESS_DENIED; }
env::SystemError disk_full_error() { return ERROR_DISK_FULL; }
// Empty here, because this platform gives no error code for an interrupted file call.
std::optional<env::SystemError> interrupted_error() { return std::nullopt; }

}  // namespace tagrun::testing
