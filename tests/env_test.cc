// The platform layer's contract (env.h), the same on every platform: the
// test uses env.h and the standard library alone. Rows that only one
// platform has are marked so.
#include "env/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tagrun::env {
namespace {

namespace fs = std::filesystem;

// Whether this build asks where a file's holes lie: always on Windows, on
// POSIX where it has SEEK_DATA (tests/CMakeLists.txt). Without it,
// next_data answers that it cannot tell and data_size gives nothing, so
// that every byte is read.
#if defined(TAGRUN_TEST_SEEK_DATA) && !TAGRUN_TEST_SEEK_DATA
constexpr bool kAsksForHoles = false;
#else
constexpr bool kAsksForHoles = true;
#endif

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

fs::path from_utf8(std::string_view text) { return {std::u8string(text.begin(), text.end())}; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder for each test, removed with everything in it.
class EnvTest : public ::testing::Test {
 protected:
  EnvTest() {
    std::random_device random;
    folder_ = fs::temp_directory_path() /
              ("tagrun-env-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(folder_);
  }
  EnvTest(const EnvTest&) = delete;
  EnvTest& operator=(const EnvTest&) = delete;
  ~EnvTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A file named |name| (UTF-8) in the folder, holding |bytes|.
  fs::path make_file(std::string_view name, std::string_view bytes) const {
    const fs::path path = folder_ / from_utf8(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
  }

  // The path opened; the test fails (bad_optional_access) if it cannot be.
  static TargetFile open_file(const fs::path& path) {
    return std::move(TargetFile::open(utf8(path).c_str()).file.value());
  }

  fs::path folder_;
};

std::string read_at(NativeHandle file, std::size_t count, std::int64_t offset) {
  std::string bytes(count, '\0');
  SystemError error = 0;
  const std::int64_t read = read_once(file, bytes.data(), count, offset, &error);
  EXPECT_GE(read, 0) << "at " << offset << ": " << error;
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(read, 0)));
  return bytes;
}

void write_at(NativeHandle file, std::string_view bytes, std::int64_t offset) {
  SystemError error = 0;
  EXPECT_EQ(write_once(file, bytes.data(), bytes.size(), offset, &error),
            std::int64_t(bytes.size()))
      << "at " << offset << ": " << error;
}

TEST_F(EnvTest, OpenRefusesWhatIsNotAnExistingRegularFile) {
  struct Case {
    const char* name;
    std::string path;
    // Whether the path names something whose identity the open tells.
    bool named;
  };
  fs::create_directories(folder_ / "sub");
  const std::vector<Case> cases = {
      {"missing file", utf8(folder_ / "missing.bin"), false},
      {"missing folder on the way", utf8(folder_ / "no" / "missing.bin"), false},
      {"empty path", "", false},
      // Not UTF-8: no name on Windows, a missing file on POSIX.
      {"not UTF-8", utf8(folder_) + "/\xff\xfe.bin", false},
      {"folder", utf8(folder_ / "sub"), true},
#ifdef _WIN32
      // Devices, refused before anything opens them; some are the names
      // DOS reserved, in any folder and with any extension.
      {"NUL", "NUL", false},
      {"nul", "nul", false},
      {"CON", "CON", false},
      {"CONOUT$", "CONOUT$", false},
      {"COM1", "COM1", false},
      {"LPT1 in a folder", utf8(folder_ / "LPT1"), false},
      {"NUL with an extension", utf8(folder_ / "nul.bin"), false},
      {"device namespace", R"(\\.\NUL)", false},
      {"a volume", R"(\\.\C:)", false},
      {"a volume by GUID", R"(\\?\Volume{00000000-0000-0000-0000-000000000000})", false},
      {"a pipe", R"(\\.\pipe\tagrun-env-test)", false},
      {"a pipe through a server", R"(\\localhost\pipe\tagrun-env-test)", false},
      {"NT namespace", R"(\\?\GLOBALROOT\Device\Null)", false},
#else
      {"character device", "/dev/null", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetFile::Opened opened = TargetFile::open(c.path.c_str());
    EXPECT_FALSE(opened.file.has_value());
    EXPECT_EQ(opened.named.has_value(), c.named);
  }
  // Nothing was created, in the folder or in the current one.
  EXPECT_FALSE(fs::exists(folder_ / "missing.bin"));
  EXPECT_FALSE(fs::exists(folder_ / "no"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
#ifdef _WIN32
  EXPECT_FALSE(fs::exists("NUL.bin"));
#endif
}

TEST_F(EnvTest, OpensARegularFileByAnyName) {
  // Each name in UTF-8, as the command line gives it on every platform.
  const std::vector<std::string> names = {
      "plain.bin",
      "with space.bin",
      "caf\xc3\xa9.bin",               // é: two bytes
      "\xe6\x97\xa5\xe6\x9c\xac.bin",  // 日本: three bytes each
      "clef \xf0\x9d\x84\x9e.bin",     // U+1D11E: a surrogate pair in UTF-16
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = make_file(name, "hello world");
    TargetFile::Opened opened = TargetFile::open(utf8(path).c_str());
    ASSERT_TRUE(opened.file.has_value());
    EXPECT_EQ(opened.file->size(), 11);
    ASSERT_TRUE(opened.named.has_value());
    EXPECT_TRUE(is_open_on(opened.file->handle(), *opened.named));
    EXPECT_EQ(read_at(opened.file->handle(), 5, 6), "world");
    EXPECT_EQ(opened.file->close(), 0);
  }
}

TEST_F(EnvTest, ReadsAndWritesAtOffsets) {
  const fs::path path = make_file("data.bin", "0123456789");
  TargetFile file = open_file(path);
  // Reads: whole, in the middle, cut short by the end, at and past the end.
  EXPECT_EQ(read_at(file.handle(), 10, 0), "0123456789");
  EXPECT_EQ(read_at(file.handle(), 3, 4), "456");
  EXPECT_EQ(read_at(file.handle(), 8, 7), "789");
  EXPECT_EQ(read_at(file.handle(), 4, 10), "");
  EXPECT_EQ(read_at(file.handle(), 4, 1000), "");
  // Writes land where they are aimed, whatever the order, and one past the
  // end extends the file.
  write_at(file.handle(), "ab", 8);
  write_at(file.handle(), "X", 0);
  write_at(file.handle(), "yz", 12);
  // A read after a write is not moved by the write's position.
  EXPECT_EQ(read_at(file.handle(), 2, 3), "34");
  EXPECT_EQ(sync_data(file.handle()), 0);
  // The length measured at the open, until measured again.
  EXPECT_EQ(file.size(), 10);
  EXPECT_EQ(file.measure(), 0);
  EXPECT_EQ(file.size(), 14);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(read_all(path), std::string("X1234567ab\0\0yz", 14));
}

TEST_F(EnvTest, TransfersPastFourGiB) {
  // A file system without holes, NTFS among them unless a file is marked
  // sparse, gives the file 4 GiB of zeros, written.
  constexpr std::int64_t kOffset = (std::int64_t{1} << 32) + 3;
  if (fs::space(folder_).available < (std::uintmax_t{6} << 30)) {
    GTEST_SKIP() << "less than 6 GiB free in " << folder_
                 << ", which a file system without holes needs";
  }
  const fs::path path = make_file("large.bin", "abcdef");
  TargetFile file = open_file(path);
  write_at(file.handle(), "past 4 GiB", kOffset);
  EXPECT_EQ(read_at(file.handle(), 10, kOffset), "past 4 GiB");
  // An offset cut to 32 bits would have written at 3.
  EXPECT_EQ(read_at(file.handle(), 6, 0), "abcdef");
  EXPECT_EQ(read_at(file.handle(), 4, kOffset - 4), std::string(4, '\0'));
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(fs::file_size(path), std::uintmax_t(kOffset + 10));
  const TargetFile::Opened reopened = TargetFile::open(utf8(path).c_str());
  ASSERT_TRUE(reopened.file.has_value());
  EXPECT_EQ(reopened.file->size(), kOffset + 10);
}

TEST_F(EnvTest, IdentityTellsFilesApartWhateverTheirNames) {
  const fs::path first = make_file("first.bin", "same bytes");
  const fs::path second = make_file("second.bin", "same bytes");
  fs::create_directories(folder_ / "sub");
  fs::create_hard_link(first, folder_ / "link.bin");
  const TargetFile::Opened file = TargetFile::open(utf8(first).c_str());
  ASSERT_TRUE(file.named.has_value());
  const FileIdentity identity = *file.named;
  // Other names of the same file: another spelling, and another link.
  for (const fs::path& same : {folder_ / "sub" / ".." / "first.bin", folder_ / "link.bin"}) {
    SCOPED_TRACE(same);
    const TargetFile::Opened opened = TargetFile::open(utf8(same).c_str());
    ASSERT_TRUE(opened.file.has_value());
    EXPECT_EQ(opened.named, identity);
    EXPECT_TRUE(is_open_on(opened.file->handle(), identity));
  }
  const TargetFile::Opened other = TargetFile::open(utf8(second).c_str());
  ASSERT_TRUE(other.file.has_value());
  EXPECT_NE(other.named, identity);
  EXPECT_FALSE(is_open_on(other.file->handle(), identity));
  EXPECT_FALSE(is_open_on(kNoHandle, identity));
  // Standard output is the test's pipe or terminal, not this fresh file.
  EXPECT_FALSE(is_open_on(standard_stream(StandardStream::kOutput), identity));
  // A folder's identity is not that of a file in it.
  const TargetFile::Opened folder = TargetFile::open(utf8(folder_).c_str());
  ASSERT_TRUE(folder.named.has_value());
  EXPECT_NE(*folder.named, identity);
}

TEST_F(EnvTest, LockWholeFileSerialisesHandles) {
  struct Case {
    LockMode held;
    LockMode wanted;
    bool taken;
  };
  constexpr std::array kCases = {
      Case{LockMode::kExclusive, LockMode::kExclusive, false},
      Case{LockMode::kExclusive, LockMode::kShared, false},
      Case{LockMode::kShared, LockMode::kExclusive, false},
      Case{LockMode::kShared, LockMode::kShared, true},
  };
  const fs::path path = make_file("locked.bin", "0123456789");
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "held " << int(c.held) << ", wanted " << int(c.wanted));
    TargetFile holder = open_file(path);
    const TargetFile other = open_file(path);
    const LockResult held = lock_whole_file(holder.handle(), c.held, false);
    ASSERT_TRUE(held.taken);
    const LockResult wanted = lock_whole_file(other.handle(), c.wanted, false);
    EXPECT_EQ(wanted.taken, c.taken);
    EXPECT_EQ(wanted.busy, !c.taken);
    EXPECT_EQ(wanted.error, 0);
    // Held until the handle closes: then the other handle takes it.
    EXPECT_EQ(holder.close(), 0);
    if (!c.taken) {
      EXPECT_TRUE(lock_whole_file(other.handle(), c.wanted, false).taken);
    }
  }
}

TEST_F(EnvTest, NextDataNeverSkipsData) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const fs::path path = make_file("holes.bin", "head");
  {
    // Data at the start and at 3 MiB, nothing written between.
    TargetFile file = open_file(path);
    write_at(file.handle(), "tail", 3 * kMiB);
    EXPECT_EQ(file.close(), 0);
  }
  const std::string bytes = read_all(path);
  ASSERT_EQ(std::int64_t(bytes.size()), 3 * kMiB + 4);
  const auto zeros = [&](std::int64_t from, std::int64_t to) {
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](char b) { return b == 0; });
  };
  const TargetFile file = open_file(path);
  const std::int64_t size = file.size();
  const std::array<std::array<std::int64_t, 2>, 6> ranges = {{
      {0, size},
      {4, size},
      {4, 3 * kMiB},
      {kMiB, 2 * kMiB},
      {3 * kMiB - 1, size},
      {3 * kMiB + 2, size},
  }};
  for (const auto& [offset, end] : ranges) {
    SCOPED_TRACE(::testing::Message() << "[" << offset << ", " << end << ")");
    const DataQuery query = next_data(file.handle(), offset, end);
    if (!kAsksForHoles) {
      EXPECT_EQ(query.answer, DataQuery::Answer::kUnknown);
    }
    switch (query.answer) {
      case DataQuery::Answer::kData:
        EXPECT_GE(query.data_offset, offset);
        EXPECT_LT(query.data_offset, end);
        EXPECT_TRUE(zeros(offset, query.data_offset));
        break;
      case DataQuery::Answer::kNoData:
        EXPECT_TRUE(zeros(offset, end));
        break;
      case DataQuery::Answer::kUnknown:
        break;
    }
  }
}

// The data size counts the data of the file's first |file_size| bytes and
// no more: all of a file without holes, none of a hole that next_data
// says holds none, and nothing past |file_size|.
TEST_F(EnvTest, DataSizeCountsTheDataAlone) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const TargetFile dense = open_file(make_file("dense.bin", "0123456789"));
  for (const auto& [file_size, data] : std::array<std::array<std::int64_t, 2>, 3>{{
           {10, 10},
           {4, 4},
           {0, 0},
       }}) {
    SCOPED_TRACE(file_size);
    const std::optional<std::int64_t> size = data_size(dense.handle(), file_size);
    if (!kAsksForHoles) {
      EXPECT_FALSE(size) << "a count the build cannot know";
    }
    if (size) {
      EXPECT_EQ(*size, data);
    }
  }
  const TargetFile empty = open_file(make_file("empty.bin", ""));
  EXPECT_EQ(data_size(empty.handle(), 0).value_or(0), 0);

  const fs::path path = make_file("holes.bin", "head");
  {
    // Data at the start and at 3 MiB, nothing written between.
    TargetFile file = open_file(path);
    write_at(file.handle(), "tail", 3 * kMiB);
    EXPECT_EQ(file.close(), 0);
  }
  const TargetFile file = open_file(path);
  const std::optional<std::int64_t> size = data_size(file.handle(), file.size());
  if (!size) {
    GTEST_SKIP() << (kAsksForHoles ? "this file system does not tell where data lies"
                                   : "needs SEEK_DATA (TAGRUN_LINUX_EXTENSIONS)");
  }
  // File systems allocate whole blocks: the data may be more than the
  // eight bytes written, never less, and never more than the file.
  EXPECT_GE(*size, 8);
  EXPECT_LE(*size, file.size());
  if (next_data(file.handle(), kMiB, 2 * kMiB).answer == DataQuery::Answer::kNoData) {
    EXPECT_LE(*size, file.size() - kMiB);
  }
  // The first 4 bytes are data, whatever lies past them.
  EXPECT_EQ(data_size(file.handle(), 4).value_or(4), 4);
}

TEST_F(EnvTest, ReserveSpaceKeepsSizeAndBytes) {
  const fs::path path = make_file("reserved.bin", "0123456789");
  TargetFile file = open_file(path);
  // Past the end too: space set aside there must not make the file longer.
  EXPECT_EQ(reserve_space(file.handle(), 2, 4), 0);
  EXPECT_EQ(reserve_space(file.handle(), 0, 1 << 20), 0);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(read_all(path), "0123456789");
}

TEST_F(EnvTest, StreamWritesGoOnFromTheStreamsPosition) {
  const fs::path path = make_file("stream.bin", "");
  TargetFile file = open_file(path);
  SystemError error = 0;
  EXPECT_EQ(write_stream_once(file.handle(), "first ", 6, &error), 6);
  EXPECT_EQ(write_stream_once(file.handle(), "second", 6, &error), 6);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(read_all(path), "first second");
}

TEST_F(EnvTest, ErrorsAreTheSystemsAndNamed) {
  const fs::path path = make_file("closed.bin", "0123456789");
  TargetFile file = open_file(path);
  const NativeHandle closed = file.handle();
  EXPECT_EQ(file.close(), 0);
  std::array<char, 16> byte{};
  std::vector<SystemError> errors = {file_too_large_error(), no_space_error()};
  EXPECT_NE(errors[0], errors[1]);
  // Calls on a handle that is no longer open fail, each with the system's
  // own code.
  for (const NativeHandle handle : {closed, kNoHandle}) {
    SystemError error = 0;
    EXPECT_EQ(read_once(handle, byte.data(), 1, 0, &error), -1);
    errors.push_back(error);
    error = 0;
    EXPECT_EQ(write_once(handle, byte.data(), 1, 0, &error), -1);
    errors.push_back(error);
    error = 0;
    EXPECT_EQ(write_stream_once(handle, byte.data(), 1, &error), -1);
    errors.push_back(error);
    errors.push_back(sync_data(handle));
    const LockResult lock = lock_whole_file(handle, LockMode::kShared, false);
    EXPECT_FALSE(lock.taken);
    EXPECT_FALSE(lock.busy);
    errors.push_back(lock.error);
  }
  // A code the system has no text for is named too.
  errors.push_back(0x7654321);
  for (const SystemError error : errors) {
    SCOPED_TRACE(error);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(is_interrupted(error));
    std::array<char, 256> buffer{};
    const std::string_view text = describe_error(error, buffer);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
    // A small buffer, or none, takes no more than it holds.
    std::array<char, 8> small{};
    EXPECT_FALSE(describe_error(error, small).empty());
    const std::string_view none = describe_error(error, std::span<char>());
    EXPECT_TRUE(none.empty() || none.data() != nullptr) << "text past an empty buffer";
  }
}

// Neither a file nor a handle that is not open is a terminal, nor a pipe:
// nothing is ever drawn there. (A terminal itself, and a pipe, are in
// tests/progress_test.cc.)
TEST_F(EnvTest, AFileIsNoTerminal) {
  TargetFile file = open_file(make_file("not-a-terminal.bin", "0123456789"));
  EXPECT_FALSE(is_terminal(file.handle()));
  EXPECT_FALSE(foreground_columns(file.handle()).has_value());
  EXPECT_FALSE(is_pipe(file.handle()));
  const NativeHandle closed = file.handle();
  EXPECT_EQ(file.close(), 0);
  for (const NativeHandle handle : {closed, kNoHandle}) {
    EXPECT_FALSE(is_terminal(handle));
    EXPECT_FALSE(foreground_columns(handle).has_value());
    EXPECT_FALSE(is_pipe(handle));
  }
}

// The body runs once, with its context, on a thread of its own, and has
// ended once join() or the destructor returns.
TEST(EnvHelperThreadTest, RunsItsBodyOnAnotherThreadUntilJoined) {
  struct Seen {
    std::thread::id starter;
    std::atomic<int> runs{0};
    std::atomic<bool> on_another_thread{false};
  };
  const HelperThread::Body body = [](void* context) {
    auto* const seen = static_cast<Seen*>(context);
    // Slow, so that an end not waited for shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen->on_another_thread = std::this_thread::get_id() != seen->starter;
    seen->runs.fetch_add(1);
  };
  Seen joined;
  joined.starter = std::this_thread::get_id();
  HelperThread helper;
  EXPECT_FALSE(helper.started());
  ASSERT_EQ(helper.start(body, &joined), 0);
  EXPECT_TRUE(helper.started());
  helper.join();
  EXPECT_FALSE(helper.started());
  EXPECT_EQ(joined.runs.load(), 1);
  EXPECT_TRUE(joined.on_another_thread.load());
  helper.join();  // a second join waits for nothing

  Seen destroyed;
  destroyed.starter = std::this_thread::get_id();
  {
    HelperThread scoped;
    ASSERT_EQ(scoped.start(body, &destroyed), 0);
  }
  EXPECT_EQ(destroyed.runs.load(), 1);
}

TEST(EnvMemoryTest, LargeMemoryIsAlignedAndWritable) {
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  for (const std::size_t bytes : {std::size_t{1}, kAlign, kAlign + 1, 64 * kAlign}) {
    SCOPED_TRACE(bytes);
    void* const memory = allocate_large(bytes);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % kAlign, 0u);
    std::memset(memory, 0xA5, bytes);
    EXPECT_EQ(static_cast<unsigned char*>(memory)[bytes - 1], 0xA5);
    release_large(memory, bytes);
  }
}

// What a second process sends a hold is for the tests of the whole tool;
// here, a hold that held nothing back lets the process go on, and a later
// hold starts afresh.
// The CPUs the process may run on: one at least, and no more than the
// machine has. (A process pinned to fewer is tested from outside, in
// command_line_test: the test itself cannot pin itself here with the
// standard library alone.)
TEST(EnvCpuTest, AvailableCpusAreAmongTheMachines) {
  const int cpus = available_cpus();
  EXPECT_GE(cpus, 1);
  if (const unsigned machine = std::thread::hardware_concurrency(); machine != 0) {
    EXPECT_LE(cpus, static_cast<int>(machine));
  }
}

TEST(EnvInterruptionTest, AHoldThatHeldNothingBackEndsNothing) {
  for (int round = 0; round < 2; ++round) {
    InterruptionHold hold;
    hold.hold();
    hold.hold();
  }
  SUCCEED() << "still running";
}

#ifdef _WIN32
TEST(EnvArgumentsTest, WideArgumentsBecomeUtf8) {
  const std::array<const wchar_t*, 6> argv = {
      L"tagrun",
      L"caf\u00e9",
      L"\U0001D11E",
      L"",
      // Lone surrogates, which NTFS allows in a name: each keeps its own
      // three bytes, not U+FFFD's.
      L"a\xD800z",
      L"\xDC00",
  };
  const std::vector<std::string> expected = {
      "tagrun", "caf\xc3\xa9", "\xf0\x9d\x84\x9e", "", "a\xed\xa0\x80z", "\xed\xb0\x80",
  };
  EXPECT_EQ(utf8_arguments(static_cast<int>(argv.size()), argv.data()), expected);
}

TEST_F(EnvTest, ALoneSurrogateNamesNoOtherFile) {
  // The names a lone surrogate's bytes would turn into if read with U+FFFD
  // for what is not UTF-8: one U+FFFD for the three bytes, or one for each
  // byte after the first, or one for each (Wine gives two).
  for (const char* replaced : {"a\xef\xbf\xbd.bin", "a\xef\xbf\xbd\xef\xbf\xbd.bin",
                               "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.bin"}) {
    make_file(replaced, "not this file");
  }
  const std::wstring wide = (folder_ / L"a\xD800.bin").wstring();
  const std::array<const wchar_t*, 1> argv = {wide.c_str()};
  const std::vector<std::string> arguments = utf8_arguments(1, argv.data());
  const TargetFile::Opened opened = TargetFile::open(arguments[0].c_str());
  EXPECT_FALSE(opened.file.has_value());
}
#endif

}  // namespace
}  // namespace tagrun::env
