/*
 * Holds the helpers that both platforms' test files share. Setup errors go to fail(), which prints
 * the system's message and aborts the test binary instead of recording a gtest failure. Files are
 * written whole or sparsely; sparse files use the platform's write_bytes_at and set_file_size, and
 * scratch folders are probed for holes. The tool's command line is built from an optional wrapper,
 * the emulator and the binary, and is then run either as a child process or in this process with
 * captured streams. Fixtures supply random files of tagged values, sets of scan limits, and texts
 * with their expected values.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "block_reader.h"
#include "entry.h"
#include "tagged_value.h"

namespace tagrun {

// Lets gtest print a Status in a failed assertion as its failure text instead of raw bytes.
void PrintTo(const Status& status, std::ostream* out) {
  *out << (status.is_ok() ? std::string("ok") : testing::failure_text(status));
}

}  // namespace tagrun

namespace tagrun::testing {

std::string failure_text(const Status& status) {
  // Takes the text print_failure writes, as a StreamWriter would.
  struct TextWriter {
    std::string written;
    void text(std::string_view text) { written += text; }
    void number(std::int64_t number) { written += std::to_string(number); }
    void end_line() { written += env::kLineEnd; }
  } writer;
  print_failure(status, writer);
  return writer.written;
}

void fail(const std::string& what, env::SystemError error) {
  // A setup failure leaves nothing meaningful to test, so the run stops with the system's
  // description of the error rather than continuing.
  std::fprintf(stderr, "test setup failed: %s: %s\n", what.c_str(), describe(error).c_str());
  std::abort();
}

ReadBuffer::ReadBuffer(std::size_t block_size)
    : size_(BlockReader::buffer_size(block_size)), memory_(size_) {
  if (memory_.empty()) {
    fail("no memory for a read buffer");
  }
}

// Expected output can be written with '\n' and still match the platform's line end.
std::string lines(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += env::kLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe(env::SystemError error) {
  std::array<char, 256> buffer;
  return std::string(env::describe_error(error, buffer));
}

std::filesystem::path fs_path(const std::string& path) {
  // Building the path from char8_t makes std::filesystem read the bytes as UTF-8 on every
  // platform, not in Windows's ANSI code page.
  return {std::u8string(path.begin(), path.end())};
}

TempDir::~TempDir() {
  // With an error_code, the destructor never throws; a folder that cannot be removed is left
  // behind.
  std::error_code ignored;
  std::filesystem::remove_all(fs_path(path_), ignored);
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream stream(fs_path(path), std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  // Checking the stream after the write also catches a failed open, because writing to an unopened
  // stream sets failbit.
  if (!stream) {
    fail("write " + path);
  }
}

void write_sparse_file(const std::string& path, const Bytes& bytes,
                       const std::vector<Extent>& extents) {
  // Emptying the file first means only the extents are ever written; bytes outside them are never
  // written, so they read as zero whatever their values in bytes.
  write_file(path, {});
  for (const Extent& extent : extents) {
    // Each extent must lie within bytes, or setup aborts.
    if (extent.offset + extent.length > bytes.size()) fail("extent past the end of " + path);
    write_bytes_at(path, static_cast<std::int64_t>(extent.offset),
                   std::span(bytes).subspan(extent.offset, extent.length));
  }
  // The final size covers the unwritten tail; for example a 1 MiB file with one extent {4096, 10}
  // has 10 bytes written and is 1 MiB long.
  set_file_size(path, static_cast<std::int64_t>(bytes.size()));
}

std::vector<std::string> scratch_dirs() {
  std::vector<std::string> dirs;
  for (const ScratchFolder& folder : scratch_folders()) {
    if (writable(folder.path)) {
      dirs.push_back(folder.path);
    }
  }
  return dirs;
}

std::vector<std::string> dirs_with_holes() {
  std::vector<std::string> dirs;
  for (const std::string& dir : scratch_dirs()) {
    const TempDir probe(dir);
    const std::string path = probe.file("probe");
    // Nothing is written, so the file is only sized to 1 MiB, and a folder whose file system keeps
    // holes reports one. Each probe folder is removed as the loop moves on.
    write_sparse_file(path, Bytes(1 << 20, 0), {});
    if (reports_holes(path)) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

env::TargetFile open_file(const std::string& path) {
  env::TargetFile::Opened opened = env::TargetFile::open(path.c_str());
  if (!opened.file) {
    fail("open " + path);
  }
  return std::move(*opened.file);
}

Bytes read_file(const std::string& path) {
  std::ifstream stream(fs_path(path), std::ios::binary);
  if (!stream) {
    fail("read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

env::DataQuery data_where_zeros_are_holes(env::NativeHandle file, std::int64_t offset,
                                          std::int64_t /*end*/) {
  std::array<std::uint8_t, 4096> bytes;
  for (std::int64_t at = offset;;) {
    env::SystemError error = 0;
    // Answers a data query from the bytes alone: zeros count as holes and the first nonzero byte
    // is data. The end argument is ignored, reading is done in 4096-byte steps, and a read error
    // gives a default-constructed answer.
    const std::int64_t n = env::read_once(file, bytes.data(), bytes.size(), at, &error);
    if (n < 0) {
      return {};
    }
    if (n == 0) {
      return {env::DataQuery::Answer::kNoData, 0};
    }
    const auto end = bytes.begin() + n;
    const auto data = std::find_if(bytes.begin(), end, [](std::uint8_t byte) { return byte != 0; });
    if (data != end) {
      // For example, with zeros up to 5000 and offset 0, the first step is all zeros, at becomes
      // 4096, and index 904 of the second step gives data at 5000.
      return {env::DataQuery::Answer::kData, at + (data - bytes.begin())};
    }
    at += n;
  }
}

TestHandle& TestHandle::operator=(TestHandle&& other) noexcept {
  if (this != &other) {
    // Takes other's handle and leaves other empty; the old handle moves into closing, whose
    // destructor closes it when the block ends.
    TestHandle closing(std::exchange(handle_, std::exchange(other.handle_, env::kNoHandle)));
  }
  return *this;
}

Bytes tagged(std::int32_t value) {
  // One tag byte followed by the four bytes that store_value writes.
  Bytes bytes(5);
  bytes[0] = VALUE_TAG;
  store_value(value, &bytes[1]);
  return bytes;
}

Bytes random_file(std::mt19937_64& random, std::int32_t first, std::size_t size) {
  Bytes file;
  while (file.size() < size) {
    // Pieces are chosen at random: a random byte, a lone tag, a tagged value for index 0 to 11
    // (cases 2 and 3, so twice as likely), a tagged value for index -2 to 178, or a cut-short one.
    switch (random() % 6) {
      case 0:
        file.push_back(static_cast<std::uint8_t>(random()));
        break;
      case 1:
        file.push_back(VALUE_TAG);
        break;
      case 2:
      case 3: {
        const Bytes value = tagged(run_value(first, static_cast<int>(random() % 12)));
        file.insert(file.end(), value.begin(), value.end());
        break;
      }
      case 4: {
        // The run's values and the two on either side of it.
        const Bytes value = tagged(run_value(first, static_cast<int>(random() % 181) - 2));
        file.insert(file.end(), value.begin(), value.end());
        break;
      }
      default: {
        // A tagged value cut short, so that the next piece overlaps it.
        const Bytes value = tagged(run_value(first, static_cast<int>(random() % 12)));
        // 1 + random() % 4 keeps the tag and 0 to 3 value bytes, never the whole value.
        file.insert(file.end(), value.begin(),
                    value.begin() + static_cast<std::ptrdiff_t>(1 + random() % 4));
        break;
      }
    }
  }
  // The last piece may run past size and is cut here; the same generator state and arguments
  // always give the same file.
  file.resize(size);
  return file;
}

std::span<const ScanLimits> fixture_limits() {
  // Static storage keeps the returned span valid for the whole run; the first entry leaves every
  // field at its default.
  static constexpr ScanLimits kLimits[] = {
      {},
      {.block_size = 1, .candidate_cap = 0},
      {.block_size = 3, .candidate_cap = 1},
      {.block_size = 5, .candidate_cap = 2},
      {.block_size = 6, .candidate_cap = 1000},
      // Split among workers: at every byte, so that ranges of a tag
      // position or none lie among the fixture's values.
      {.block_size = 1, .candidate_cap = 1, .workers = 5, .min_worker_bytes = 1},
      {.block_size = 1, .candidate_cap = 1000, .workers = 16, .min_worker_bytes = 1},
      {.block_size = 3, .candidate_cap = 2, .workers = 2, .min_worker_bytes = 1},
  };
  return kLimits;
}

std::vector<ValueText> value_texts() {
  // Expected values reduce the whole number mod 2^32 and read it as a signed 32-bit value; for
  // example 4294967297 is 2^32 + 1 and gives 1, and 2147483648 gives INT32_MIN.
  return {
      {"zero", "0", 0, false},
      {"digits", "12", 12, false},
      {"a plus sign", "+7", 7, true},
      {"a minus sign", "-7", -7, true},
      {"a minus sign before one digit", "-5", -5, false},
      {"minus zero", "-0", 0, true},
      {"plus zero", "+0", 0, false},
      {"an empty text", "", 0, true},
      {"a plus sign alone", "+", 0, true},
      {"a minus sign alone", "-", 0, true},
      {"two signs", "+-5", 0, true},
      {"two minus signs", "--5", 0, true},
      {"minus then plus", "-+5", 0, true},
      {"a sign and a blank", "- 5", 0, true},
      {"a plus sign and a blank", "+ 5", 0, false},
      {"a plus sign and a tab", "+\t5", 0, true},
      {"a blank alone", " ", 0, true},
      {"leading zeros", "000000000000000000000000000042", 42, true},
      {"leading zeros, fewer", "00000000000000000000123", 123, false},
      {"2^31 - 1", "2147483647", 2147483647, true},
      {"2^31 wraps to the least value", "2147483648", INT32_MIN, true},
      {"-2^31", "-2147483648", INT32_MIN, true},
      {"-2^31 - 1 wraps to the greatest value", "-2147483649", INT32_MAX, true},
      {"2^32 - 1", "4294967295", -1, true},
      {"2^32 spelled out", "4294967296", 0, true},
      {"2^32 + 1", "4294967297", 1, true},
      {"minus 2^32", "-4294967296", 0, true},
      {"minus 2^32 + 1", "-4294967297", -1, false},
      {"2^64 + 7", "18446744073709551623", 7, true},
      // 10^20 mod 2^32 = 1661992960: every digit wraps, nothing is clamped.
      {"10^20", "100000000000000000000", 1661992960, false},
      {"thirty digits", "123456789012345678901234567890", 1312754386, true},
      {"a hundred nines", std::string(100, '9'), -1, true},
      {"minus a hundred nines", "-" + std::string(100, '9'), 1, true},
      {"twenty thousand ones", std::string(20000, '1'), -954437177, true},
      {"a tab", "\t5", 5, true},
      {"a line feed", "\n5", 5, true},
      {"a vertical tab", "\v5", 5, true},
      {"a form feed", "\f5", 5, true},
      {"a carriage return", "\r5", 5, true},
      {"a blank", " 5", 5, true},
      {"all six kinds of white space", " \t\n\v\f\r42", 42, false},
      {"all six kinds of white space, then a sign", "\t\n\v\f\r -5", -5, true},
      {"a blank after the digits", "42 ", 42, false},
      {"white space after the digits", "5 \t\n", 5, true},
      {"a blank between digits", "4 2", 4, false},
      {"a byte 0x1C is not white space",
       "\x1c"
       "5",
       0, true},
      {"a byte 0x80", "\x80", 0, true},
      {"a byte 0x80 before digits",
       "\x80"
       "5",
       0, true},
      // No byte of 0x80 or above is white space.
      {"a byte 0xA0 before digits",
       "\xa0"
       "5",
       0, false},
      {"a byte 0xA0 after digits", "5\xa0", 5, false},
      {"a byte 0xFF after digits", "5\xff", 5, true},
      {"a no-break space in UTF-8",
       "\xc2\xa0"
       "5",
       0, true},
      {"a full-width digit", "\xef\xbc\x95", 0, true},
      {"digits after a full-width digit",
       "4\xef\xbc\x95"
       "5",
       4, true},
      {"hexadecimal", "0x10", 0, true},
      {"an exponent", "1e3", 1, true},
      {"a fraction", "5.9", 5, true},
      {"a trailing word", "12abc", 12, true},
      {"a word", "abc", 0, false},
  };
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// TAGRUN_EMULATOR is a build-time string, and being empty means the tool runs natively.
bool running_under_emulator() { return !std::string_view(TAGRUN_EMULATOR).empty(); }

std::vector<std::string> tagrun_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const char* wrapper = std::getenv("TAGRUN_TEST_WRAPPER");
  if (wrapper != nullptr && running_under_emulator()) {
    // A wrapper such as valgrind would check the emulator, not the tool.
    static const bool noted = [] {
      std::fprintf(stderr, "TAGRUN_TEST_WRAPPER ignored: the tool runs under %s\n",
                   TAGRUN_EMULATOR);
      return true;
    }();
    static_cast<void>(noted);
    wrapper = nullptr;
  }
  const char* const word_lists[] = {wrapper, TAGRUN_EMULATOR};
  for (const char* words_text : word_lists) {
    if (words_text == nullptr) {
      continue;
    }
    // Words are split on white space with no quoting, so a wrapper word cannot contain a blank.
    // For example a wrapper of "valgrind -q" with no emulator gives valgrind, -q, the binary, then
    // args.
    std::istringstream words(words_text);
    for (std::string word; words >> word;) {
      argv.push_back(word);
    }
  }
  argv.push_back(TAGRUN_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

StartedCommand start_tagrun(const std::vector<std::string>& args, const RunOptions& options) {
  return StartedCommand(tagrun_command(args), options);
}

CommandResult run_command(const std::vector<std::string>& argv, const RunOptions& options) {
  // finish reaps the child, so the temporary's destructor then kills nothing.
  return StartedCommand(argv, options).finish();
}

CommandResult run_tagrun(const std::vector<std::string>& args, const RunOptions& options) {
  return run_command(tagrun_command(args), options);
}

std::string CapturedStream::contents() const {
  std::string all;
  std::array<char, 65536> buffer;
  for (std::int64_t at = 0;;) {
    env::SystemError error = 0;
    // Reads by position from offset 0 rather than from the stream's current position, so it gets
    // everything written however far the writes advanced it; a read error aborts.
    const std::int64_t n = env::read_once(handle_, buffer.data(), buffer.size(), at, &error);
    if (n < 0) {
      fail("read a captured stream", error);
    }
    if (n == 0) {
      return all;
    }
    all.append(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

namespace {

// Runs the tool's command line on path, a copy of the target made by the
// caller.
InProcessRun run_on_copy(const std::string& path, const std::vector<std::string>& values,
                         const ScanLimits& limits) {
  // "tagrun" stands as the program name; the pointers refer to path and values, which outlive the
  // call.
  std::vector<const char*> args{"tagrun", path.c_str()};
  for (const std::string& value : values) {
    args.push_back(value.c_str());
  }
  const CapturedStream out;
  const CapturedStream err;
  InProcessRun run;
  run.exit_status = run_command_line(args, out.handle(), err.handle(), limits);
  run.out = out.contents();
  run.err = err.contents();
  // The target is read back after the run, so tests compare the file as the tool left it.
  run.bytes = read_file(path);
  return run;
}

}  // namespace

void expect_same_as_model(const InProcessRun& run, const ModelRun& expected) {
  // Standard error is not compared, but exit status 0 is always required.
  EXPECT_EQ(run.out, expected.output);
  EXPECT_EQ(run.bytes, expected.bytes);
  EXPECT_EQ(run.exit_status, 0);
}

InProcessRun run_in_process(const Bytes& file, const std::vector<std::string>& values,
                            const ScanLimits& limits) {
  // The folder and its copy are removed on return, after run_on_copy has read everything it needs.
  const TempDir dir;
  const std::string path = dir.file("target");
  write_file(path, file);
  return run_on_copy(path, values, limits);
}

InProcessRun run_in_process_sparse(const Bytes& file, const std::vector<Extent>& extents,
                                   const std::string& dir, const std::vector<std::string>& values,
                                   const ScanLimits& limits) {
  // dir is where the sparse copy is made, such as one of the folders dirs_with_holes returns.
  const TempDir folder(dir);
  const std::string path = folder.file("target");
  write_sparse_file(path, file, extents);
  return run_on_copy(path, values, limits);
}

}  // namespace tagrun::testing
