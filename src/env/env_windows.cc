// env.h on Windows, over the Win32 API.
//
// The target is opened for synchronous I/O, and every transfer names its
// offset in an OVERLAPPED, as pread and pwrite do on POSIX. Such a
// transfer also moves the handle's file pointer, which nothing reads.
//
// Only a Windows build compiles it; elsewhere it is empty, so that the
// tools that take every src/*.cc (clang-tidy, cppcheck) pass over it.
#include "env/env.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <utility>

namespace tagrun::env {
namespace {

// A HANDLE's bits. INVALID_HANDLE_VALUE is -1, which is kNoHandle.
HANDLE to_handle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr): a handle's bits
}
NativeHandle to_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

SystemError last_error() { return static_cast<SystemError>(::GetLastError()); }

// Owns a handle for the length of one call.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) {
      ::CloseHandle(handle_);
    }
  }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Another opener may read, write, rename or delete the file meanwhile, as
// on POSIX; runs of the tool keep out of each other's way by their locks.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one ReadFile or WriteFile is asked to move: a DWORD holds the
// count, and the caller's loop goes on from where a transfer stopped. The
// same cap as one Linux read or write.
constexpr std::size_t kMaxTransfer = 0x7FFFF000;

DWORD transfer_size(std::size_t count) { return static_cast<DWORD>(std::min(count, kMaxTransfer)); }

OVERLAPPED at_offset(std::int64_t offset) {
  const auto bits = static_cast<std::uint64_t>(offset);
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(bits);
  position.OffsetHigh = static_cast<DWORD>(bits >> 32);
  return position;
}

// The longest path Windows takes, in UTF-16 units with the final null.
constexpr DWORD kMaxPath = 32768;
using WidePath = std::array<wchar_t, kMaxPath>;

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](wchar_t a, wchar_t b) { return ascii_lower(a) == ascii_lower(b); });
}

bool equals_ignoring_case(std::wstring_view text, std::wstring_view other) {
  return text.size() == other.size() && starts_with_ignoring_case(text, other);
}

// "X:\" and what follows: a path on a drive.
bool is_drive_path(std::wstring_view path) {
  return path.size() >= 3 && ascii_lower(path[0]) >= L'a' && ascii_lower(path[0]) <= L'z' &&
         path[1] == L':' && path[2] == L'\\';
}

// "server\share\..." after a UNC path's leading "\\": a share of files, not
// the "." and "?" of the device namespaces nor the pipes and mailslots that
// a server offers under the same form.
bool is_file_share_path(std::wstring_view path) {
  const std::size_t server_end = path.find(L'\\');
  if (server_end == 0 || server_end == std::wstring_view::npos) {
    return false;
  }
  const std::wstring_view server = path.substr(0, server_end);
  const std::wstring_view rest = path.substr(server_end + 1);
  const std::wstring_view share = rest.substr(0, rest.find(L'\\'));
  return server != L"." && server != L"?" && !share.empty() &&
         !equals_ignoring_case(share, L"pipe") && !equals_ignoring_case(share, L"mailslot");
}

// Whether |full|, a path as GetFullPathNameW gives it, names a file in a
// file system: on a drive (C:\...), on a share (\\server\share\...),
// either of them in the \\?\ form, or on a volume named by its GUID.
// Anything else is a device or a device's namespace: the names DOS
// reserved (NUL, CON, COM1... wherever they appear, GetFullPathNameW turns
// them into \\.\NUL and the like), disks and volumes (\\.\C:,
// \\.\PhysicalDrive0), pipes and mailslots. Even opening one of these only
// to ask what it is can act on it: it connects to a pipe's server, or
// takes a serial port.
bool names_a_file_system_path(std::wstring_view full) {
  if (is_drive_path(full)) {
    return true;
  }
  if (full.starts_with(LR"(\\?\)")) {
    const std::wstring_view rest = full.substr(4);
    if (is_drive_path(rest)) {
      return true;
    }
    if (starts_with_ignoring_case(rest, LR"(UNC\)")) {
      return is_file_share_path(rest.substr(4));
    }
    if (starts_with_ignoring_case(rest, L"Volume{")) {
      // \\?\Volume{...} without the backslash is the volume itself.
      const std::size_t close = rest.find(L'}');
      return close != std::wstring_view::npos && rest.substr(close + 1).starts_with(L'\\');
    }
    return false;
  }
  return full.starts_with(LR"(\\)") && is_file_share_path(full.substr(2));
}

// Which file |file| is: the volume's serial number and the file's ID on
// it. FileIdInfo gives the 128-bit ID that ReFS needs; on NTFS it is the
// 64-bit file index, widened, so the two sources agree wherever both
// answer. Under Wine neither answers for a standard stream that the Unix
// shell handed down. |attributes|, when given, receives the file's.
bool identity_of(HANDLE file, FileIdentity& identity, DWORD* attributes = nullptr) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!::GetFileInformationByHandle(file, &information)) {
    return false;
  }
  if (attributes != nullptr) {
    *attributes = information.dwFileAttributes;
  }
  identity.device = information.dwVolumeSerialNumber;
  identity.file_high = 0;
  identity.file_low = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  FILE_ID_INFO id{};
  constexpr std::array<BYTE, sizeof(id.FileId.Identifier)> kNoId{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof(id)) &&
      std::memcmp(id.FileId.Identifier, kNoId.data(), kNoId.size()) != 0) {
    std::memcpy(&identity.file_low, id.FileId.Identifier, sizeof(identity.file_low));
    std::memcpy(&identity.file_high, id.FileId.Identifier + sizeof(identity.file_low),
                sizeof(identity.file_high));
  }
  return true;
}

// |point| (a Unicode scalar value, or a lone surrogate) in UTF-8's form.
void append_utf8(std::string& text, std::uint32_t point) {
  const auto byte = [](std::uint32_t bits) {
    return static_cast<char>(static_cast<unsigned char>(bits));
  };
  if (point < 0x80) {
    text += byte(point);
  } else if (point < 0x800) {
    text += byte(0xC0 | point >> 6);
    text += byte(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    text += byte(0xE0 | point >> 12);
    text += byte(0x80 | (point >> 6 & 0x3F));
    text += byte(0x80 | (point & 0x3F));
  } else {
    text += byte(0xF0 | point >> 18);
    text += byte(0x80 | (point >> 12 & 0x3F));
    text += byte(0x80 | (point >> 6 & 0x3F));
    text += byte(0x80 | (point & 0x3F));
  }
}

bool is_lead_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trail_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The system's text for |error| in |text|, or 0 when it has none. English
// first, as the tool's own messages and the POSIX build's (whose strerror
// speaks the C locale) are; the user's language when Windows has no
// English text. One line: FORMAT_MESSAGE_MAX_WIDTH_MASK joins the text's
// own line breaks with spaces, and leaves a space at its end.
DWORD system_message(SystemError error, std::span<wchar_t> text) {
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, static_cast<DWORD>(error), language, text.data(), static_cast<DWORD>(text.size()),
        nullptr);
    if (length != 0) {
      return length;
    }
  }
  return 0;
}

// The hold's state, which the console's handler thread reads and changes:
// kHeldBack once an event has come while holding.
enum HoldState : int { kNotHolding, kHolding, kHeldBack };
std::atomic<int> hold_state{kNotHolding};

BOOL WINAPI hold_console_event(DWORD event) {
  int state = kHolding;
  if (!hold_state.compare_exchange_strong(state, kHeldBack) && state != kHeldBack) {
    // Not holding (any longer): the next handler, by default the one that
    // ends the process, takes it.
    return FALSE;
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    return TRUE;  // the hold's end ends the process
  }
  // The console is closing, or the user logging off, or the system
  // shutting down: the process ends when this returns, so it returns when
  // the hold is over (the system waits about five seconds, then ends the
  // process anyway).
  while (hold_state.load() != kNotHolding) {
    ::Sleep(10);
  }
  return TRUE;
}

}  // namespace

SystemError file_too_large_error() { return ERROR_FILE_TOO_LARGE; }
SystemError no_space_error() { return ERROR_DISK_FULL; }
bool is_interrupted(SystemError /*error*/) { return false; }

std::string_view describe_error(SystemError error, std::span<char> buffer) {
  std::array<wchar_t, 1024> text;
  DWORD length = system_message(error, text);
  while (length > 0 &&
         (text[length - 1] == L' ' || text[length - 1] == L'\r' || text[length - 1] == L'\n')) {
    --length;
  }
  if (length > 0 && !buffer.empty()) {
    // Given no room at all, WideCharToMultiByte would only measure.
    const int written =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(length), buffer.data(),
                              static_cast<int>(buffer.size()), nullptr, nullptr);
    if (written > 0) {
      return {buffer.data(), static_cast<std::size_t>(written)};
    }
  }
  // No text (Wine has none for some codes), or none that fits: the code.
  std::array<char, 32> number;
  constexpr std::string_view kPrefix = "system error ";
  std::memcpy(number.data(), kPrefix.data(), kPrefix.size());
  const auto* const end =
      std::to_chars(number.data() + kPrefix.size(), number.data() + number.size(), error).ptr;
  const auto size = std::min(static_cast<std::size_t>(end - number.data()), buffer.size());
  std::memcpy(buffer.data(), number.data(), size);
  return {buffer.data(), size};
}

TargetFile::Opened TargetFile::open(const char* path) {
  Opened opened;
  // Strict UTF-8: text that is not UTF-8 (the three bytes of a lone
  // surrogate among them, which utf8_arguments() gives for one) would
  // otherwise be read with U+FFFD in its place, and name another file.
  WidePath wide;
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(),
                            static_cast<int>(wide.size())) <= 1) {
    return opened;
  }
  // CreateFileW takes a path that starts with \??\ as a name in the NT
  // namespace, as it stands, where GetFullPathNameW sees a folder "??" on
  // the current drive: refused first (no file system allows "?" in a name).
  const std::wstring_view typed(wide.data());
  if (typed.size() >= 4 && (typed[0] == L'\\' || typed[0] == L'/') && typed[1] == L'?' &&
      typed[2] == L'?' && (typed[3] == L'\\' || typed[3] == L'/')) {
    return opened;
  }
  WidePath full;
  const DWORD full_length = ::GetFullPathNameW(wide.data(), kMaxPath, full.data(), nullptr);
  if (full_length == 0 || full_length >= kMaxPath ||
      !names_a_file_system_path({full.data(), full_length})) {
    return opened;
  }
  // First opened for no access at all, which opens a folder too (with
  // FILE_FLAG_BACKUP_SEMANTICS) and denies no other opener: which file the
  // path names, and what it is, before it is opened for I/O.
  const OwnedHandle named(::CreateFileW(wide.data(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FileIdentity named_identity;
  DWORD attributes = 0;
  if (!named.valid() || ::GetFileType(named.get()) != FILE_TYPE_DISK ||
      !identity_of(named.get(), named_identity, &attributes)) {
    return opened;
  }
  opened.named = named_identity;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return opened;
  }
  // Reopened from that handle, not from the path, so that it is the same
  // file even if the path has been pointed elsewhere meanwhile.
  OwnedHandle file(::ReOpenFile(named.get(), GENERIC_READ | GENERIC_WRITE, kShareAll, 0));
  LARGE_INTEGER length{};
  if (!file.valid() || !::GetFileSizeEx(file.get(), &length)) {
    return opened;
  }
  opened.file.emplace(TargetFile(to_native(file.release()), length.QuadPart));
  return opened;
}

SystemError TargetFile::measure() {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(to_handle(handle_), &length)) {
    return last_error();
  }
  size_ = length.QuadPart;
  return 0;
}

SystemError TargetFile::close() {
  const NativeHandle closing = std::exchange(handle_, kNoHandle);
  if (closing == kNoHandle) {
    return 0;
  }
  return ::CloseHandle(to_handle(closing)) ? 0 : last_error();
}

std::int64_t read_once(NativeHandle file, void* buffer, std::size_t count, std::int64_t offset,
                       SystemError* error) {
  if (offset < 0) {
    *error = ERROR_NEGATIVE_SEEK;
    return -1;
  }
  OVERLAPPED position = at_offset(offset);
  DWORD moved = 0;
  if (!::ReadFile(to_handle(file), buffer, transfer_size(count), &moved, &position)) {
    const SystemError code = last_error();
    if (code == ERROR_HANDLE_EOF) {
      return 0;  // at or past the end of the file
    }
    *error = code;
    return -1;
  }
  return moved;
}

std::int64_t write_once(NativeHandle file, const void* buffer, std::size_t count,
                        std::int64_t offset, SystemError* error) {
  if (offset < 0) {
    *error = ERROR_NEGATIVE_SEEK;
    return -1;
  }
  OVERLAPPED position = at_offset(offset);
  DWORD moved = 0;
  if (!::WriteFile(to_handle(file), buffer, transfer_size(count), &moved, &position)) {
    *error = last_error();
    return -1;
  }
  return moved;
}

SystemError sync_data(NativeHandle file) {
  return ::FlushFileBuffers(to_handle(file)) ? 0 : last_error();
}

SystemError reserve_space(NativeHandle /*file*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
  // Windows has no call that allocates a range of a file without writing
  // it: SetFileValidData extends a file (and needs a privilege), and
  // clearing a file's sparse flag allocates all of its holes at once. A
  // write into a hole of a sparse or compressed NTFS file that finds no
  // space fails as a whole with ERROR_DISK_FULL, which the writes report;
  // the bytes of other files are already allocated.
  return 0;
}

DataQuery next_data(NativeHandle file, std::int64_t offset, std::int64_t end) {
  if (offset >= end) {
    return {DataQuery::Answer::kNoData, 0};
  }
  FILE_ALLOCATED_RANGE_BUFFER range{};
  range.FileOffset.QuadPart = offset;
  range.Length.QuadPart = end - offset;
  // One range is enough: the first. With more to tell, the call fails with
  // ERROR_MORE_DATA and has written that one.
  FILE_ALLOCATED_RANGE_BUFFER first{};
  DWORD returned = 0;
  if (!::DeviceIoControl(to_handle(file), FSCTL_QUERY_ALLOCATED_RANGES, &range, sizeof(range),
                         &first, sizeof(first), &returned, nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    // FAT and exFAT cannot tell, nor can Wine (ERROR_NOT_SUPPORTED).
    return {};
  }
  if (returned < sizeof(first) || first.FileOffset.QuadPart >= end) {
    return {DataQuery::Answer::kNoData, 0};
  }
  return {DataQuery::Answer::kData, std::max(first.FileOffset.QuadPart, offset)};
}

std::optional<std::int64_t> data_size(NativeHandle file, std::int64_t file_size) {
  std::int64_t total = 0;
  std::array<FILE_ALLOCATED_RANGE_BUFFER, 64> ranges{};
  for (std::int64_t at = 0; at < file_size;) {
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = at;
    query.Length.QuadPart = file_size - at;
    DWORD returned = 0;
    // With more ranges than fit, the call fails with ERROR_MORE_DATA and
    // has written those that fit; the next asks from the last one's end.
    const bool all =
        ::DeviceIoControl(to_handle(file), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof(query),
                          ranges.data(), sizeof(ranges), &returned, nullptr) != FALSE;
    if (!all && ::GetLastError() != ERROR_MORE_DATA) {
      return std::nullopt;  // FAT and exFAT cannot tell, nor can Wine
    }
    const std::size_t count = returned / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    if (count == 0) {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t begin = std::max(ranges[i].FileOffset.QuadPart, at);
      const std::int64_t end =
          std::min(ranges[i].FileOffset.QuadPart + ranges[i].Length.QuadPart, file_size);
      total += std::max<std::int64_t>(end - begin, 0);
    }
    const std::int64_t next =
        ranges[count - 1].FileOffset.QuadPart + ranges[count - 1].Length.QuadPart;
    if (all || next <= at) {
      break;
    }
    at = next;
  }
  return total;
}

std::optional<std::int64_t> file_size_limit() { return std::nullopt; }

LockResult lock_whole_file(NativeHandle file, LockMode mode, bool wait) {
  DWORD flags = 0;
  if (mode == LockMode::kExclusive) {
    flags |= LOCKFILE_EXCLUSIVE_LOCK;
  }
  if (!wait) {
    flags |= LOCKFILE_FAIL_IMMEDIATELY;
  }
  // Every byte a file can have, from offset 0: the range past the end too,
  // so that the lock holds whatever the file grows to.
  OVERLAPPED from_start{};
  if (::LockFileEx(to_handle(file), flags, 0, MAXDWORD, MAXDWORD, &from_start)) {
    return {.taken = true};
  }
  const SystemError error = last_error();
  if (!wait && (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)) {
    return {.busy = true};
  }
  return {.error = error};
}

NativeHandle standard_stream(StandardStream stream) {
  void* const handle =
      ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // No handle at all (a process started without one) is nullptr.
  return handle == nullptr ? kNoHandle : to_native(handle);
}

std::int64_t write_stream_once(NativeHandle stream, const void* data, std::size_t size,
                               SystemError* error) {
  DWORD written = 0;
  if (!::WriteFile(to_handle(stream), data, transfer_size(size), &written, nullptr)) {
    *error = last_error();
    return -1;
  }
  return written;
}

bool is_terminal(NativeHandle stream) {
  DWORD mode = 0;
  return stream != kNoHandle && ::GetConsoleMode(to_handle(stream), &mode) != FALSE;
}

// A console has no background: every process attached to it may draw.
std::optional<int> foreground_columns(NativeHandle stream) {
  if (!is_terminal(stream)) {
    return std::nullopt;
  }
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!::GetConsoleScreenBufferInfo(to_handle(stream), &screen)) {
    return 0;
  }
  return screen.srWindow.Right - screen.srWindow.Left + 1;
}

bool is_pipe(NativeHandle stream) {
  return stream != kNoHandle && ::GetFileType(to_handle(stream)) == FILE_TYPE_PIPE;
}

// --- A line drawn in place ---------------------------------------------------
//
// A console has no background and nothing stops a process in it: every
// event that reaches the line's handler ends the process (the hold's
// handler, added after it, sees each event first and keeps those it holds
// back). The handler runs on a thread the system makes for it, so it may
// wait out a drawing under way and erase as any thread does.
namespace {

std::atomic<TerminalLine::Shared*> watched_line{nullptr};

constexpr int kDefaultColumns = 80;

int console_columns(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!::GetConsoleScreenBufferInfo(console, &screen)) {
    return kDefaultColumns;
  }
  return std::max(screen.srWindow.Right - screen.srWindow.Left + 1, 1);
}

void write_to_console(HANDLE console, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(console, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

// Blanks over the |shown| columns of the line from the first column of the
// cursor's row, on as many rows as a console narrowed since (which wraps
// its lines again) holds them, the cursor left where it is.
void erase_line(HANDLE console, std::size_t shown) {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  DWORD filled = 0;
  if (::GetConsoleScreenBufferInfo(console, &screen) &&
      ::FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(shown),
                                    COORD{0, screen.dwCursorPosition.Y}, &filled)) {
    return;
  }
  std::array<char, 2 + TerminalLine::kLongest> blanks;
  const std::size_t count = std::min(shown, TerminalLine::kLongest);
  blanks.fill(' ');
  blanks[0] = '\r';
  blanks[count + 1] = '\r';
  write_to_console(console, {blanks.data(), count + 2});
}

BOOL WINAPI line_console_event(DWORD /*event*/) {
  if (TerminalLine::Shared* const line = watched_line.load(); line != nullptr) {
    line->ending.store(true);
    while (line->writing.load()) {
      ::Sleep(1);
    }
    if (const std::size_t shown = line->shown.exchange(0); shown > 0) {
      erase_line(to_handle(line->terminal), shown);
    }
  }
  return FALSE;  // the next handler, by default the one that ends the process
}

}  // namespace

void TerminalLine::watch() {
  Shared* none = nullptr;
  if (watching_ || !watched_line.compare_exchange_strong(none, &shared_)) {
    return;
  }
  taken_ = ::SetConsoleCtrlHandler(line_console_event, TRUE) ? 1 : 0;
  watching_ = true;
}

void TerminalLine::unwatch() {
  if (!watching_) {
    return;
  }
  if (taken_ != 0) {
    ::SetConsoleCtrlHandler(line_console_event, FALSE);
  }
  taken_ = 0;
  watched_line.store(nullptr);
  watching_ = false;
}

void TerminalLine::draw(std::string_view text) {
  if (!shared_.begin_write()) {
    return;
  }
  HANDLE console = to_handle(shared_.terminal);
  const int columns = console_columns(console);
  text = text.substr(0, std::min<std::size_t>(static_cast<std::size_t>(columns - 1), kLongest));
  std::size_t shown = shared_.shown.load();
  if (shown >= static_cast<std::size_t>(columns)) {
    erase_line(console, shown);  // narrowed since it was drawn
    shown = 0;
  }
  std::array<char, 2 * kLongest + 2> drawn;
  const std::size_t blanks = shown > text.size() ? shown - text.size() : 0;
  drawn[0] = '\r';
  std::memcpy(drawn.data() + 1, text.data(), text.size());
  std::memset(drawn.data() + 1 + text.size(), ' ', blanks);
  drawn[1 + text.size() + blanks] = '\r';
  write_to_console(console, {drawn.data(), text.size() + blanks + 2});
  shared_.shown.store(text.size());
  shared_.writing.store(false);
}

void TerminalLine::erase() {
  if (shared_.shown.load() == 0 || !shared_.begin_write()) {
    return;
  }
  erase_line(to_handle(shared_.terminal), shared_.shown.load());
  shared_.shown.store(0);
  shared_.writing.store(false);
}

bool is_open_on(NativeHandle stream, const FileIdentity& file) {
  if (stream == kNoHandle) {
    return false;
  }
  FileIdentity identity;
  return ::GetFileType(to_handle(stream)) == FILE_TYPE_DISK &&
         identity_of(to_handle(stream), identity) && identity == file;
}

void InterruptionHold::hold() {
  if (holding_) {
    return;
  }
  [[maybe_unused]] const int previous = hold_state.exchange(kHolding);
  assert(previous == kNotHolding);  // one hold at a time: the state is the process's
  // The handler added last is called first, so it sees every event before
  // the one that ends the process. It fails only for lack of memory, and
  // then nothing is held, as before hold().
  [[maybe_unused]] const BOOL added = ::SetConsoleCtrlHandler(hold_console_event, TRUE);
  assert(added);
  holding_ = true;
}

InterruptionHold::~InterruptionHold() {
  if (!holding_) {
    return;
  }
  // From here an event reaches the next handler; one that came meanwhile
  // ends the process as Ctrl-C does (a handler waiting for a close returns
  // now, and the system ends the process too).
  if (hold_state.exchange(kNotHolding) == kHeldBack) {
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
  ::SetConsoleCtrlHandler(hold_console_event, FALSE);
}

// The mask covers the processor group the process runs in. One whose
// threads run in several groups gets a mask of 0, and then counts the
// processors of its group as GetSystemInfo tells them.
int available_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 &&
      process_mask != 0) {
    return std::popcount(static_cast<std::uint64_t>(process_mask));
  }
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  return std::max(static_cast<int>(system.dwNumberOfProcessors), 1);
}

namespace {

DWORD WINAPI run_helper(void* entry) {
  const auto* const start = static_cast<const HelperThread::Entry*>(entry);
  start->body(start->context);
  return 0;
}

}  // namespace

// Console events come on a thread the system makes for them, and nothing
// else from outside picks a thread: there is nothing to block.
SystemError HelperThread::start(Body body, void* context) {
  assert(!started_);
  entry_ = {body, context};
  HANDLE thread = ::CreateThread(nullptr, kStackSize, run_helper, &entry_,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return last_error();
  }
  thread_ = static_cast<std::uint64_t>(to_native(thread));
  started_ = true;
  return 0;
}

void HelperThread::join() {
  if (!started_) {
    return;
  }
  HANDLE thread = to_handle(static_cast<NativeHandle>(thread_));
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  started_ = false;
}

void* allocate_large(std::size_t bytes) {
  // VirtualAlloc aligns to 64 KiB: a region 2 MiB larger is reserved to
  // find an aligned address in it, then given back and the aligned part
  // taken, which another thread could take first, so it is tried again.
  // Windows offers large pages only with SeLockMemoryPrivilege, locked in
  // memory; these are ordinary pages, committed but given physical memory
  // only when first touched.
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  if (bytes == 0 || bytes > SIZE_MAX - kAlign) {
    return nullptr;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    void* const region = ::VirtualAlloc(nullptr, bytes + kAlign, MEM_RESERVE, PAGE_NOACCESS);
    if (region == nullptr) {
      return nullptr;
    }
    const std::size_t skip = (kAlign - reinterpret_cast<std::uintptr_t>(region) % kAlign) % kAlign;
    void* const aligned = static_cast<std::byte*>(region) + skip;
    ::VirtualFree(region, 0, MEM_RELEASE);
    void* const memory = ::VirtualAlloc(aligned, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory != nullptr) {
      return memory;
    }
  }
  return nullptr;
}

void release_large(void* memory, std::size_t /*bytes*/) {
  if (memory != nullptr) {
    ::VirtualFree(memory, 0, MEM_RELEASE);
  }
}

std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv) {
  // Converted by hand, not by WideCharToMultiByte: that puts U+FFFD in
  // place of a lone surrogate, which NTFS allows in a name, and the path
  // would name another file. Here a lone surrogate keeps its own three
  // bytes, which are not UTF-8: TargetFile::open refuses them.
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  for (int i = 0; i < argc; ++i) {
    std::string& argument = arguments.emplace_back();
    for (const wchar_t* unit = argv[i]; *unit != 0; ++unit) {
      std::uint32_t point = static_cast<std::uint16_t>(*unit);
      const std::uint32_t next = static_cast<std::uint16_t>(unit[1]);
      if (is_lead_surrogate(point) && is_trail_surrogate(next)) {
        point = 0x10000 + ((point - 0xD800) << 10) + (next - 0xDC00);
        ++unit;
      }
      append_utf8(argument, point);
    }
  }
  return arguments;
}

void prepare_process() {
  // A path on a drive with no medium in it (a card reader, an empty DVD
  // drive) fails with an error instead of showing a dialog box that waits
  // for someone to click it. Nothing else needs setting up: a write to a
  // closed pipe fails with ERROR_NO_DATA, and there is no file size limit
  // that a signal enforces.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS);
}

}  // namespace tagrun::env

#endif  // _WIN32
