// The tool's entry: the whole command line, as main runs it, and the limits
// a run works within.
#ifndef TAGRUN_TAGRUN_H_
#define TAGRUN_TAGRUN_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "env/env.h"

namespace tagrun {

struct ScanLimits {
  // Bytes read from the file per call. Measured on cached files, 512 KiB
  // scans fastest: a block stays in the core's cache from the read that
  // copies it in to the filter that tests it, and the calls are still few.
  std::size_t block_size = std::size_t{512} << 10;
  // Candidates held in memory before the run falls back to rereading (see
  // CandidateSource in run_scan.cc).
  std::size_t candidate_cap = std::size_t{1} << 19;
  // The workers that the gathering scan splits the file among, each on a
  // thread of its own (see gathering.h): 0 for one per CPU this process
  // may run on. Fewer when the file is short or memory would run past its
  // bound; tests set more to split small files.
  int workers = 0;
  // The bytes of the file each worker must have at least: a shorter file
  // is split among fewer. Measured on cached files (the benchmark's
  // threshold section), two workers begin to gain at about 1.25 MiB each:
  // 0.9 times one scan's time on 3 MiB, 0.6 on 16 MiB, and 1.25 times on 1
  // MiB, where starting a thread costs more than it saves.
  std::int64_t min_worker_bytes = std::int64_t{3} << 19;
};

// A new first value of 0 stands for none: the run is in find mode, and
// rewrite mode otherwise.
constexpr bool is_find_mode(std::int32_t new_first) { return new_first == 0; }

// The whole tool on a command line (|args[0]| being the program name):
// writes the run's report lines and messages to |out|, and a write error of
// |out| to |err|. Refuses, before reading the file, to run when |out| or
// |err| is the target file itself. Returns the exit status, 0 or 1; a
// terminating signal held back during a rewrite ends the process on the way
// out instead.
int run_command_line(std::span<const char* const> args, env::NativeHandle out,
                     env::NativeHandle err, const ScanLimits& limits = ScanLimits{});

}  // namespace tagrun

#endif  // TAGRUN_TAGRUN_H_
