// What the tests of the built executable share: a target file holding
// three tagged values, what a find and a rewrite make of it, and a table of
// runs on it that must leave it as it was.
#ifndef TAGRUN_TESTS_COMMAND_LINE_H_
#define TAGRUN_TESTS_COMMAND_LINE_H_

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace tagrun::testing {

// Texts with "\n" for the line end, which lines() turns into the platform's.
inline constexpr const char* kOpenFailure = "target file not found or no target specified\n";
inline constexpr const char* kFoundAll =
    "found 100 at location 5 \nfound 101 at location 10 \nfound 102 at location 15 \n";
// A rewrite 100 -> 200 of the target.
inline constexpr const char* kRewroteAll = "to: 200 \nto: 201 \nto: 202 \n";

struct Case {
  const char* name;
  std::vector<std::string> args;  // "TARGET" stands for the target file's path
  std::string out;                // "\n" for the line end
  int exit_status;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.file("target.bin");
    original_ = concat({text_bytes("head"), tagged(100), tagged(101), tagged(102)});
    rewritten_ = concat({text_bytes("head"), tagged(200), tagged(201), tagged(202)});
    write_file(target_, original_);
  }

  // Runs the tool on each case: its standard output as the case says,
  // nothing on standard error, its exit status, and the target unchanged.
  void expect_unchanged_by(std::span<const Case> cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = c.args;
      for (std::string& arg : args) {
        if (arg == "TARGET") arg = target_;
      }
      const CommandResult result = run_tagrun(args);
      EXPECT_EQ(result.out, lines(c.out));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_status, c.exit_status);
      EXPECT_EQ(read_file(target_), original_);
    }
  }

  TempDir dir_;
  std::string target_;
  Bytes original_;
  Bytes rewritten_;  // the target after kRewroteAll
};

}  // namespace tagrun::testing

#endif  // TAGRUN_TESTS_COMMAND_LINE_H_
