// The built executable as a user runs it: standard output byte for byte,
// standard error, the exit status, and the target file's bytes afterwards.
// The targets that only one platform has are tried in
// command_line_posix_test.cc and command_line_windows_test.cc; runs on one
// file at once in file_lock_test.cc.
#include "command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "test_util.h"
#ifdef _WIN32
#include "test_windows.h"
#endif

namespace tagrun::testing {
namespace {

TEST_F(CommandLineTest, ArgumentsAndTargets) {
  const std::string missing = dir_.file("missing");
  const std::string folder = dir_.file("folder");
  std::error_code error;
  ASSERT_TRUE(std::filesystem::create_directory(fs_path(folder), error)) << error.message();
  const std::string too_long = dir_.path() + "/" + std::string(5000, 'x');
  const Case cases[] = {
      {"no arguments", {}, "file not specified", 1},
      {"the path alone", {"TARGET"}, "file not specified", 1},
      {"a missing file", {missing, "100"}, kOpenFailure, 1},
      {"a missing file in rewrite mode", {missing, "100", "200"}, kOpenFailure, 1},
      {"an empty path", {"", "100"}, kOpenFailure, 1},
      {"a directory", {folder, "100"}, kOpenFailure, 1},
      {"a directory in rewrite mode", {folder, "100", "200"}, kOpenFailure, 1},
      {"the file's path with a trailing slash", {target_ + "/", "100", "200"}, kOpenFailure, 1},
      {"a path longer than the system takes", {too_long, "100", "200"}, kOpenFailure, 1},
      {"a path through the file", {target_ + "/x", "100", "200"}, kOpenFailure, 1},
      {"find mode", {"TARGET", "100"}, kFoundAll, 0},
      {"a run that finds nothing", {"TARGET", "5000"}, "", 0},
  };
  expect_unchanged_by(cases);
}

TEST_F(CommandLineTest, RewritesInPlace) {
  const CommandResult result = run_tagrun({target_, "101", "-7"});
  EXPECT_EQ(result.out, lines("to: -7 \nto: -6 \n"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(target_), concat({text_bytes("head"), tagged(100), tagged(-7), tagged(-6)}));
}

TEST_F(CommandLineTest, EmptyFileFindsNothing) {
  write_file(target_, {});
  const CommandResult result = run_tagrun({target_, "100", "200"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(target_), Bytes{});
}

#ifdef _WIN32
// A lost standard output is a failure, reported on standard error. (On
// POSIX, lost_output_test.cc holds these cases and more.)
TEST_F(CommandLineTest, LostStandardOutput) {
  // The "to:" lines are the record of what a rewrite wrote: once one cannot
  // be printed, the rewrite stops after that field, and standard error
  // names it.
  const Bytes first_rewritten = concat({text_bytes("head"), tagged(200), tagged(101), tagged(102)});
  struct OutputCase {
    const char* stdout_path;
    std::string reason;
  };
  // A pipe whose reader is gone must not kill the process by SIGPIPE.
  const OutputCase outputs[] = {
      // Windows has no device that is always full. A process without a
      // standard output writes to no handle; the reasons are the system's
      // texts, which Wine words otherwise.
      {kClosedStdout, describe(ERROR_INVALID_HANDLE)},
      {kClosedPipe, describe(ERROR_NO_DATA)},
  };
  for (const OutputCase& output : outputs) {
    SCOPED_TRACE(output.stdout_path);
    write_file(target_, original_);
    const std::string write_error = lines("tagrun: write error: " + output.reason + "\n");
    const CommandResult find = run_tagrun({target_, "100"}, {.stdout_path = output.stdout_path});
    EXPECT_EQ(find.err, write_error);
    EXPECT_EQ(find.exit_status, 1);
    const CommandResult rewrite =
        run_tagrun({target_, "100", "200"}, {.stdout_path = output.stdout_path});
    EXPECT_EQ(rewrite.err,
              write_error + lines("tagrun: the rewrite stopped there: 1 field was written, the "
                                  "last at location 5, whose to: line may be missing\n"));
    EXPECT_EQ(rewrite.exit_status, 1);
    EXPECT_EQ(read_file(target_), first_rewritten);
  }
}
#endif

// How the value texts select the mode and which arguments are read, at
// every limit a small fixture is run at.
struct ArgumentFixture {
  const char* name;
  Bytes file;
  std::vector<std::string> values;
  std::string out;
  Bytes after;  // the file afterwards; empty means unchanged
};

TEST(CommandLineArgumentsTest, ModeAndExtraArgumentsAtEveryLimit) {
  const ArgumentFixture fixtures[] = {
      {"new first value 0 is find mode",
       tagged(100),
       {"100", "0"},
       "found 100 at location 1 \n",
       {}},
      {"new first value -0 is find mode",
       tagged(100),
       {"100", "-0"},
       "found 100 at location 1 \n",
       {}},
      {"new first value abc is find mode",
       tagged(100),
       {"100", "abc"},
       "found 100 at location 1 \n",
       {}},
      {"new first value 2^32 is find mode",
       tagged(100),
       {"100", "4294967296"},
       "found 100 at location 1 \n",
       {}},
      {"arguments after the third are ignored",
       tagged(100),
       {"100", "0", "300", "7"},
       "found 100 at location 1 \n",
       {}},
      {"arguments after the third are ignored in rewrite mode too",
       tagged(100),
       {"100", "200", "300", "7"},
       "to: 200 \n",
       tagged(200)},
  };
  for (const ArgumentFixture& fixture : fixtures) {
    for (const ScanLimits& limit : fixture_limits()) {
      SCOPED_TRACE(std::string(fixture.name) + ", block " + std::to_string(limit.block_size) +
                   ", cap " + std::to_string(limit.candidate_cap));
      const InProcessRun run = run_in_process(fixture.file, fixture.values, limit);
      EXPECT_EQ(run.out, lines(fixture.out));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.bytes, fixture.after.empty() ? fixture.file : fixture.after);
    }
  }
}

}  // namespace
}  // namespace tagrun::testing
