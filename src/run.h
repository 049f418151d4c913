// One run of the tool on an open target file, from its memory to its last
// write: the gathering of its candidates (candidate_cap.h), the matching of
// each value (matcher.h) and, in rewrite mode, the writes (rewrite_plan.h).
// The run reads the file once and allocates nothing once it has started;
// a rewrite writes nothing until every value is matched (docs/design.md).
#ifndef TAGRUN_RUN_H_
#define TAGRUN_RUN_H_

#include <atomic>
#include <cstdint>

#include "env/env.h"
#include "request.h"
#include "scan_limits.h"
#include "status.h"
#include "stream_writer.h"

namespace tagrun {

// What a run tells of itself as it goes, for its progress line. The
// default does nothing.
class RunObserver {
 public:
  RunObserver() = default;
  RunObserver(const RunObserver&) = delete;
  RunObserver& operator=(const RunObserver&) = delete;
  virtual ~RunObserver() = default;

  // Where the run adds the bytes it reads from the file as it reads them,
  // from whichever thread reads; nullptr for nowhere. Asked once, before
  // the first read.
  virtual std::atomic<std::int64_t>* read_counter() { return nullptr; }
  // Once every candidate is gathered, before any value is matched.
  virtual void gathered() {}
  // Before a rewrite's first write, with the number of fields it is to
  // write; not at all when it has none.
  virtual void writing(int /*fields*/) {}
};

// One whole run of |request| on |target|, open for reading and writing and
// |file_size| bytes long, in the request's mode: allocates the run's
// memory, gathers, matches, and in rewrite mode writes, calling hold() on
// |interruptions| before the first write. Writes the report lines to
// |report|. Returns ok, or why the run ended early (out_of_memory before
// anything is read). |read_call| replaces env::read_once in the scans'
// reads (the gathering and the rereads), in tests.
Status execute_run(env::NativeHandle target, std::int64_t file_size, const Request& request,
                   const ScanLimits& limits, StreamWriter& report,
                   env::InterruptionHold& interruptions, RunObserver* observer = nullptr,
                   env::ReadCall read_call = env::read_once);

}  // namespace tagrun

#endif  // TAGRUN_RUN_H_
