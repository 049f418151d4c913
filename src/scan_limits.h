// The limits a run works within: its block size, the cap of its candidate
// list, and how many threads its gathering may use. The defaults are
// measured (docs/performance.md); tests set small ones to reach every edge.
#ifndef TAGRUN_SCAN_LIMITS_H_
#define TAGRUN_SCAN_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace tagrun {

struct ScanLimits {
  // Bytes read from the file per call: 512 KiB scans a cached file fastest.
  std::size_t block_size = std::size_t{512} << 10;
  // Candidates held in memory before the run falls back to rereading the
  // file (candidate_cap.h).
  std::size_t candidate_cap = std::size_t{1} << 19;
  // The workers the gathering splits the file among (gathering.h): 0 for
  // one per CPU this process may run on.
  int workers = 0;
  // The bytes of the file each worker must have at least: two workers
  // begin to gain on a cached file at about 1.5 MiB each.
  std::int64_t min_worker_bytes = std::int64_t{3} << 19;
};

}  // namespace tagrun

#endif  // TAGRUN_SCAN_LIMITS_H_
