// One run of the tool on an open target file: how each of its values is
// matched, and the writes of a rewrite.
//
// A run handles the RUN_LENGTH values first, first + 1, ... in order. Find
// mode reports, for each value, every tagged value holding it from the
// cursor on, and leaves the cursor at the tag of the last one reported.
// Rewrite mode overwrites, for each value, the first tagged value holding it
// from where the file is still untouched by the run, and leaves the cursor
// at its tag; the scans that follow begin just past it, so a run never
// takes its own output as a match. Rewrite mode plans all its writes before
// the first one, so a run stopped while scanning leaves the file as it was.
//
// A run reads the file once: it gathers every candidate of the run in one
// scan, split among workers on threads of their own for a long enough
// file (gathering.h), and answers each value from them (run_scan.cc tells
// what happens past the cap of the candidate list). The workers' threads
// end before the first value is matched: the matching, the writes and the
// report run on the calling thread alone.
//
// A run allocates nothing once it has started: the read buffer and the
// candidate list are allocated before it reads, and the plan of a rewrite
// is a fixed array. From its first write to the end of the process's
// report, a rewrite holds back the interruptions that would end it (see
// env::InterruptionHold), and writes each field whole or not at all, each "to:"
// line out before the next field, so a run cut short still tells which
// fields were written.
#ifndef TAGRUN_RUN_SCAN_H_
#define TAGRUN_RUN_SCAN_H_

#include <atomic>
#include <cstdint>

#include "env.h"
#include "report.h"
#include "status.h"
#include "tagrun.h"

namespace tagrun {

// What a run tells of itself as it goes. The default does nothing.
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
  // When the run is done, with the bytes it read from the file in all.
  virtual void finished(std::int64_t /*bytes_read*/) {}
};

// One whole run of |first| on |target_fd|, open for reading and writing and
// |file_size| bytes long, in the mode that |new_first| selects: allocates
// the run's memory, gathers, matches, and in rewrite mode writes, calling
// hold() on |interruptions| before the first write. Writes the report lines
// to |report|. Returns ok, or why the run ended early (out_of_memory before
// anything is read). |read_call| replaces env::read_once in the scans'
// reads (the gathering and the rereads), in tests.
Status execute_run(env::NativeHandle target_fd, std::int64_t file_size, std::int32_t first,
                   std::int32_t new_first, const ScanLimits& limits, Report& report,
                   env::InterruptionHold& interruptions, RunObserver* observer = nullptr,
                   env::ReadCall read_call = env::read_once);

}  // namespace tagrun

#endif  // TAGRUN_RUN_SCAN_H_
