#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "entry.h"
#include "env/env.h"

namespace {

int run(std::span<const char* const> args) {
  tagrun::env::prepare_process();
  return tagrun::run_command_line(
      args, tagrun::env::standard_stream(tagrun::env::StandardStream::kOutput),
      tagrun::env::standard_stream(tagrun::env::StandardStream::kError));
}

}  // namespace

#ifdef _WIN32
// The wide entry point: a path with any characters reaches the tool whole,
// as UTF-8.
int wmain(int argc, wchar_t** argv) {
  const std::vector<std::string> arguments = tagrun::env::utf8_arguments(argc, argv);
  std::vector<const char*> args(arguments.size());
  std::transform(arguments.begin(), arguments.end(), args.begin(),
                 [](const std::string& argument) { return argument.c_str(); });
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
#endif
