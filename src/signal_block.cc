#include "signal_block.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>

namespace tagrun {
namespace {

// Every signal whose default action ends the process and that can be
// blocked, apart from those a fault raises. SIGPIPE and SIGXFSZ are ignored
// by main() instead: a write to a closed pipe or past the size limit must
// fail and be reported, not wait.
constexpr std::array kTerminating{SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,  SIGUSR2,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// The signals a fault raises. Blocked, a real fault would be hidden, or
// end the process anyway: the kernel unblocks and resets a fault signal it
// cannot deliver. They are caught instead, and told apart by where they
// came from.
constexpr std::array<int, SignalBlock::kFaultSignalCount> kFault{SIGABRT, SIGSEGV, SIGBUS, SIGTRAP,
                                                                 SIGSYS,  SIGFPE,  SIGILL};

// The first fault signal another process sent during the hold, or 0: the
// handler's one way to reach the SignalBlock, which sends it again on
// release.
std::atomic<int> held_fault_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

void on_fault_signal(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  // si_code > 0: the kernel raised it, for a fault or on its own account.
  // Otherwise a process sent it (kill, tgkill, sigqueue); this one's own,
  // abort() on a failed assertion included, is a fault of this process.
  if (info->si_code > 0 || info->si_pid == ::getpid()) {
    // The default action, as before hold(). The signal is blocked while
    // this handler runs, so raised here it takes effect as the handler
    // returns, before the faulting instruction would run again: a trap the
    // processor does not repeat (a breakpoint, a system call a seccomp
    // filter refused) ends the process just as surely.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)::sigaction(signal, &default_action, nullptr);
    (void)::raise(signal);
  } else {
    int none = 0;
    (void)held_fault_signal.compare_exchange_strong(none, signal);
  }
  errno = saved_errno;
}

}  // namespace

void SignalBlock::hold() {
  if (holding_) {
    return;
  }
  held_fault_signal.store(0);
  struct sigaction catcher {};
  catcher.sa_sigaction = on_fault_signal;
  // SA_RESTART: a held signal must not cut a write or the sync short.
  catcher.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&catcher.sa_mask);
  for (std::size_t i = 0; i < kFault.size(); ++i) {
    ::sigaction(kFault[i], nullptr, &previous_actions_[i]);
    // A handler installed by someone else (a sanitizer's, for one) decides
    // for itself, and an ignored signal has nothing to hold.
    caught_[i] = (previous_actions_[i].sa_flags & SA_SIGINFO) == 0 &&
                 previous_actions_[i].sa_handler == SIG_DFL;
    if (caught_[i]) {
      ::sigaction(kFault[i], &catcher, nullptr);
    }
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : kTerminating) {
    sigaddset(&blocked, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    sigaddset(&blocked, signal);  // real-time signals end a process by default too
  }
  [[maybe_unused]] const int error = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
  assert(error == 0);
  holding_ = true;
}

SignalBlock::~SignalBlock() {
  if (!holding_) {
    return;
  }
  // Actions first: a fault signal sent from here on takes its own action.
  for (std::size_t i = 0; i < kFault.size(); ++i) {
    if (caught_[i]) {
      ::sigaction(kFault[i], &previous_actions_[i], nullptr);
    }
  }
  // A blocked signal that arrived meanwhile is delivered here.
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  if (const int signal = held_fault_signal.exchange(0); signal != 0) {
    (void)::raise(signal);
  }
}

}  // namespace tagrun
