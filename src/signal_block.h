// Holds back, for the write phase of a rewrite, the signals that would end
// the process at once: the writes, the sync, the close and the report then
// run to their end, and the signal takes effect afterwards.
//
// Contract: nothing is held until hold() is called, so a run stopped
// before its first write still ends at once. From hold() to the
// destruction of the SignalBlock:
// - the catchable signals whose default action ends the process, apart
//   from those a fault raises, are blocked for the calling thread;
// - the signals a fault raises (SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS,
//   SIGFPE, SIGILL) cannot be blocked without hiding a real fault, so each
//   one still at its default action is caught instead: one raised by a
//   fault, or by this process itself (abort() on a failed assertion),
//   ends the process at once as its default action says; one sent by
//   another process is recorded and held back. One with a handler of its
//   own, or ignored, is left as it is.
// The destructor restores the actions and the mask that were in force
// before hold(); a signal that arrived meanwhile is then delivered with
// whatever action it has (by default the process ends as that signal
// says), a blocked one by the mask, a caught one sent again by the
// destructor. A signal the caller had blocked stays blocked throughout.
// SIGKILL and SIGSTOP can be neither blocked nor caught.
//
// One SignalBlock holds at a time, on the process's only thread: the
// record of a caught signal is shared by the whole process.
#ifndef TAGRUN_SIGNAL_BLOCK_H_
#define TAGRUN_SIGNAL_BLOCK_H_

#include <array>
#include <csignal>
#include <cstddef>

namespace tagrun {

class SignalBlock {
 public:
  SignalBlock() = default;
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  // Restores the actions and the mask saved by hold(), if it was called; a
  // signal held back meanwhile is delivered here, and may end the process.
  ~SignalBlock();

  // Holds the terminating signals until destruction. Calls after the first
  // change nothing. Cannot fail: the signals and actions are valid by
  // construction.
  void hold();

  [[nodiscard]] bool holding() const { return holding_; }

  // How many signals a fault can raise; hold() names them.
  static constexpr std::size_t kFaultSignalCount = 7;

 private:
  sigset_t previous_mask_{};
  // The actions of the fault signals before hold(), and which of them
  // hold() replaced: only those are put back.
  std::array<struct sigaction, kFaultSignalCount> previous_actions_{};
  std::array<bool, kFaultSignalCount> caught_{};
  bool holding_ = false;
};

}  // namespace tagrun

#endif  // TAGRUN_SIGNAL_BLOCK_H_
