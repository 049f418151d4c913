// The built executable on what only Windows has: reserved device names,
// the device namespaces, names in any script (the arguments reach wmain
// as UTF-16), the read-only attribute, and standard streams that a parent
// hands down open on the target itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "test_util.h"
#include "test_windows.h"

namespace tagrun::testing {
namespace {

// Devices and device namespaces are refused without being opened for I/O,
// in either mode, whatever the spelling.
TEST_F(CommandLineTest, DevicesAreRefused) {
  const std::string folder = dir_.file("folder");
  ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr));
  const Case cases[] = {
      {"NUL", {"NUL", "100"}, kOpenFailure, 1},
      {"NUL in rewrite mode", {"NUL", "100", "200"}, kOpenFailure, 1},
      {"nul in lower case", {"nul", "100", "200"}, kOpenFailure, 1},
      {"CON", {"CON", "100"}, kOpenFailure, 1},
      {"CON in rewrite mode", {"CON", "100", "200"}, kOpenFailure, 1},
      {"COM1", {"COM1", "100", "200"}, kOpenFailure, 1},
      {"NUL with an extension in a folder", {folder + "\\nul.txt", "100", "200"}, kOpenFailure, 1},
      {"the device path of NUL", {"\\\\.\\NUL", "100", "200"}, kOpenFailure, 1},
      {"a volume", {"\\\\.\\C:", "100", "200"}, kOpenFailure, 1},
      {"a pipe nobody serves", {"\\\\.\\pipe\\tagrun-test-none", "100", "200"}, kOpenFailure, 1},
      {"a directory with a trailing backslash", {folder + "\\", "100", "200"}, kOpenFailure, 1},
      {"the file's path with a trailing backslash",
       {target_ + "\\", "100", "200"},
       kOpenFailure,
       1},
  };
  expect_unchanged_by(cases);
}

// The read-only attribute binds every user, administrators too.
TEST_F(CommandLineTest, ReadOnlyFileIsRefusedInBothModes) {
  ASSERT_TRUE(::SetFileAttributesW(wide(target_).c_str(), FILE_ATTRIBUTE_READONLY));
  if (const WinHandle writer(::CreateFileW(wide(target_).c_str(), GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      writer.valid()) {
    ::SetFileAttributesW(wide(target_).c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "the file opens for writing here all the same: Wine keeps the attribute as "
                    "the Unix file's permissions, which a process run as root is not held to";
  }
  const Case cases[] = {
      {"find mode", {"TARGET", "100"}, kOpenFailure, 1},
      {"rewrite mode", {"TARGET", "100", "200"}, kOpenFailure, 1},
  };
  expect_unchanged_by(cases);
  ASSERT_TRUE(::SetFileAttributesW(wide(target_).c_str(), FILE_ATTRIBUTE_NORMAL));
}

// A copy of the target under |name| in the test's folder, and its path.
std::string copy_as(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir.file(name);
  write_file(path, bytes);
  return path;
}

// Names in any script, with blanks, and with either separator: the path
// reaches the tool whole and names the file, in both modes.
TEST_F(CommandLineTest, NamesInAnyScriptOpen) {
  struct NameCase {
    const char* what;
    std::string name;  // UTF-8
  };
  const NameCase names[] = {
      {"Greek", "\xce\xb1\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf.bin"},
      {"Chinese", "\xe8\xb3\x87\xe6\x96\x99.bin"},
      {"a letter outside the first plane, two UTF-16 units", "\xf0\x9f\x98\x80.bin"},
      {"blanks", "a name with blanks.bin"},
      {"a quote's neighbours", "it's [1] & {2}; 50% #3.bin"},
  };
  const Bytes rewritten = concat({text_bytes("head"), tagged(-1), tagged(0), tagged(1)});
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.what);
    const std::string path = copy_as(dir_, c.name, original_);
    const CommandResult find = run_tagrun({path, "100"});
    EXPECT_EQ(find.out, lines(kFoundAll));
    EXPECT_EQ(find.err, "");
    EXPECT_EQ(find.exit_status, 0);
    EXPECT_EQ(read_file(path), original_);
    const CommandResult rewrite = run_tagrun({path, "100", "-1"});
    EXPECT_EQ(rewrite.out, lines("to: -1 \nto: 0 \nto: 1 \n"));
    EXPECT_EQ(rewrite.err, "");
    EXPECT_EQ(rewrite.exit_status, 0);
    EXPECT_EQ(read_file(path), rewritten);
  }
  std::string backslashed = target_;
  for (char& c : backslashed) {
    c = c == '/' ? '\\' : c;
  }
  std::string slashed = target_;
  for (char& c : slashed) {
    c = c == '\\' ? '/' : c;
  }
  const Case cases[] = {
      {"backslashes", {backslashed, "100"}, kFoundAll, 0},
      {"forward slashes", {slashed, "100"}, kFoundAll, 0},
  };
  expect_unchanged_by(cases);
}

// Standard output or standard error handed down open on the target file,
// under its own name or a hard link's: the run is refused before the file
// is read, and the message goes to the other stream (none when both are
// the file).
TEST_F(CommandLineTest, StandardStreamsOnTheTargetAreRefused) {
  const std::string hard_link = dir_.file("hard-link.bin");
  ASSERT_TRUE(::CreateHardLinkW(wide(hard_link).c_str(), wide(target_).c_str(), nullptr));
  const std::string out_path = dir_.file("out.txt");
  const std::string err_path = dir_.file("err.txt");
  // The file at path, open for writing at its end, as ">>" opens it.
  const auto appending = [](const std::string& path) {
    WinHandle file(::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(file.valid()) << path;
    return file;
  };
  struct StreamCase {
    const char* name;
    const std::string& out;  // the path standard output is open on
    const std::string& err;
    const char* out_text;
    const char* err_text;
  };
  const StreamCase cases[] = {
      {"standard output", target_, err_path, "", "tagrun: standard output is the target file\n"},
      {"standard output on a hard link", hard_link, err_path, "",
       "tagrun: standard output is the target file\n"},
      {"standard error", out_path, target_, "standard error is the target file\n", ""},
      {"both", target_, hard_link, "", ""},
  };
  for (const StreamCase& c : cases) {
    for (const bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rewrite ? ", rewrite" : ", find"));
      write_file(out_path, {});
      write_file(err_path, {});
      std::vector<std::string> args{target_, "100"};
      if (rewrite) args.push_back("200");
      int status = 0;
      {
        const WinHandle out = appending(c.out);
        const WinHandle err = appending(c.err);
        status = run_with_handles(tagrun_command(args), out.get(), err.get());
      }
      const Bytes out = read_file(out_path);
      const Bytes err = read_file(err_path);
      EXPECT_EQ(std::string(out.begin(), out.end()), lines(c.out_text));
      EXPECT_EQ(std::string(err.begin(), err.end()), lines(c.err_text));
      EXPECT_EQ(status, 1);
      EXPECT_EQ(read_file(target_), original_);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
