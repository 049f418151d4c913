// The tool's entry: one command line, as main() runs it, from the
// argument check to the exit status.
#ifndef TAGRUN_ENTRY_H_
#define TAGRUN_ENTRY_H_

#include <span>

#include "env/env.h"
#include "scan_limits.h"

namespace tagrun {

// Runs the command line |args| (|args|[0] being the program name): writes
// the report lines and messages to |out|, and what |out| cannot take to
// |err|. Refuses, before reading the file, to run when |out| or |err| is
// the target file itself. Returns the exit status, 0 or 1; a terminating
// signal held back during a rewrite's writes ends the process on the way
// out instead.
int run_command_line(std::span<const char* const> args, env::NativeHandle out,
                     env::NativeHandle err, const ScanLimits& limits = ScanLimits{});

}  // namespace tagrun

#endif  // TAGRUN_ENTRY_H_
