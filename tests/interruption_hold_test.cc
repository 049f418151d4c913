// The signals held back through a rewrite's writes: nothing is held before
// hold(); every signal that would end the process, sent while held, waits
// for the end of the env::InterruptionHold and then ends the process by itself; a
// real fault, or a fault signal the process raises itself, still ends it at
// once; the mask and the actions are as they were afterwards.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "env/env.h"
#include "test_util.h"

namespace tagrun {
namespace {

bool blocked(int signal) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool pending(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  return sigismember(&set, signal) == 1;
}

// The signals a fault raises, which cannot simply be blocked.
constexpr std::array kFaultSignals{SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, SIGFPE, SIGILL};

// Every signal a hold must keep from ending the process, named for the
// failure messages: the catchable signals whose default action ends it,
// the real-time ones included, and the fault signals as another process
// sends them. SIGPIPE and SIGXFSZ are left out: main() ignores them. Those
// only some systems define are named where they are.
std::vector<std::pair<std::string, int>> held_signals() {
  std::vector<std::pair<std::string, int>> all{
      {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
      {"SIGALRM", SIGALRM},     {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGXCPU", SIGXCPU},
      {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGIO", SIGIO},     {"SIGABRT", SIGABRT},
      {"SIGSEGV", SIGSEGV},     {"SIGBUS", SIGBUS},   {"SIGTRAP", SIGTRAP}, {"SIGSYS", SIGSYS},
      {"SIGFPE", SIGFPE},       {"SIGILL", SIGILL}};
#ifdef SIGPWR
  all.emplace_back("SIGPWR", SIGPWR);
#endif
#ifdef SIGSTKFLT
  all.emplace_back("SIGSTKFLT", SIGSTKFLT);
#endif
#ifdef SIGEMT
  all.emplace_back("SIGEMT", SIGEMT);
#endif
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    all.emplace_back("SIGRTMIN+" + std::to_string(signal - SIGRTMIN), signal);
  }
#endif
  return all;
}

// For a death test's child: the fault signals at their default action (a
// sanitizer installs handlers of its own for some, which a hold leaves
// alone), and no core file from the signals that dump one.
void default_crash_behaviour() {
  for (const int signal : kFaultSignals) {
    std::signal(signal, SIG_DFL);
  }
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

// Sends signal to this process from a child of its own, and waits until
// the child is gone: by then the signal has been handled or is pending.
void send_from_another_process(int signal) {
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(self, signal);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
}

TEST(InterruptionHoldTest, BlocksOnlyFromHoldUntilDestroyed) {
  ASSERT_FALSE(blocked(SIGINT));
  {
    env::InterruptionHold interruptions;
    EXPECT_FALSE(blocked(SIGINT));
    interruptions.hold();
    interruptions.hold();  // a second call changes nothing
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                             SIGVTALRM, SIGPROF, SIGRTMIN}) {
      EXPECT_TRUE(blocked(signal)) << signal;
    }
    // Faults and the signals main() ignores are left alone.
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGXFSZ, SIGTSTP}) {
      EXPECT_FALSE(blocked(signal)) << signal;
    }
  }
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGTERM));
}

// A signal the caller had blocked stays blocked while held and afterwards,
// whether the hold blocks it too (SIGUSR1) or catches it (SIGABRT) or
// neither (SIGCHLD); one that arrives meanwhile is still pending after the
// release, not delivered.
TEST(InterruptionHoldDeathTest, KeepsAMaskThatWasAlreadySet) {
  EXPECT_EXIT(
      {
        default_crash_behaviour();
        sigset_t callers;
        sigemptyset(&callers);
        for (const int signal : {SIGUSR1, SIGABRT, SIGCHLD}) {
          sigaddset(&callers, signal);
        }
        pthread_sigmask(SIG_BLOCK, &callers, nullptr);
        bool kept = true;
        {
          env::InterruptionHold interruptions;
          interruptions.hold();
          kept = kept && blocked(SIGUSR1) && blocked(SIGABRT) && blocked(SIGCHLD);
          send_from_another_process(SIGUSR1);
          send_from_another_process(SIGABRT);
        }
        kept = kept && blocked(SIGUSR1) && blocked(SIGABRT) && blocked(SIGCHLD);
        kept = kept && pending(SIGUSR1) && pending(SIGABRT) && !blocked(SIGTERM);
        std::fputs(kept ? "kept\n" : "lost\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^kept\n$");
}

// The actions a hold replaces are put back exactly, and an action of the
// caller's own (a handler, or SIG_IGN) is left in place while held.
TEST(InterruptionHoldTest, RestoresTheFaultSignalsActions) {
  std::array<struct sigaction, kFaultSignals.size()> saved{};
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    ASSERT_EQ(sigaction(kFaultSignals[i], nullptr, &saved[i]), 0);
  }
  struct sigaction own {};
  own.sa_handler = [](int) {};
  own.sa_flags = SA_RESTART | SA_NODEFER;
  sigemptyset(&own.sa_mask);
  sigaddset(&own.sa_mask, SIGUSR2);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  // SIGABRT and SIGSYS keep the caller's actions; the rest are at default.
  for (const int signal : kFaultSignals) {
    const struct sigaction& action =
        signal == SIGABRT ? own : (signal == SIGSYS ? ignored : by_default);
    ASSERT_EQ(sigaction(signal, &action, nullptr), 0);
  }
  std::array<struct sigaction, kFaultSignals.size()> before{};
  std::array<struct sigaction, kFaultSignals.size()> during{};
  std::array<struct sigaction, kFaultSignals.size()> after{};
  {
    env::InterruptionHold interruptions;
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
      sigaction(kFaultSignals[i], nullptr, &before[i]);
    }
    interruptions.hold();
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
      sigaction(kFaultSignals[i], nullptr, &during[i]);
    }
  }
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    sigaction(kFaultSignals[i], nullptr, &after[i]);
    sigaction(kFaultSignals[i], &saved[i], nullptr);
  }
  const auto same = [](const struct sigaction& a, const struct sigaction& b) {
    bool equal = a.sa_flags == b.sa_flags && a.sa_handler == b.sa_handler;
    for (int signal = 1; signal < SIGRTMAX; ++signal) {
      equal = equal && sigismember(&a.sa_mask, signal) == sigismember(&b.sa_mask, signal);
    }
    return equal;
  };
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    const int signal = kFaultSignals[i];
    SCOPED_TRACE(signal);
    EXPECT_TRUE(same(after[i], before[i]));
    if (signal == SIGABRT || signal == SIGSYS) {
      EXPECT_TRUE(same(during[i], before[i]));
    } else {
      EXPECT_NE(during[i].sa_flags & SA_SIGINFO, 0);
    }
  }
}

// Whether the real-time signal, sent to this process, reaches it. The
// emulator of a cross build keeps the highest ones for itself: a guest's
// kill() with one of them sends nothing.
bool reaches_this_process(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &only, &previous);
  kill(getpid(), signal);
  const timespec now{0, 0};
  const bool reached = sigtimedwait(&only, nullptr, &now) == signal;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return reached;
}

// Whether this thread can block |signal| here at all.
bool blockable(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &one, &saved);
  const bool took = blocked(signal);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return took;
}

// A helper thread has every signal blocked from its start but those a
// fault raises, which must reach the thread that faults.
TEST(HelperThreadTest, BlocksEverySignalButTheFaultSignals) {
  struct Mask {
    std::vector<std::pair<std::string, int>> signals = held_signals();
    std::vector<bool> blocked;
  };
  Mask mask;
  mask.signals.insert(mask.signals.end(), {{"SIGTSTP", SIGTSTP},
                                           {"SIGTTOU", SIGTTOU},
                                           {"SIGWINCH", SIGWINCH},
                                           {"SIGCHLD", SIGCHLD},
                                           {"SIGPIPE", SIGPIPE}});
  env::HelperThread helper;
  ASSERT_EQ(helper.start(
                [](void* context) {
                  auto* const seen = static_cast<Mask*>(context);
                  for (const auto& [name, signal] : seen->signals) {
                    seen->blocked.push_back(blocked(signal));
                  }
                },
                &mask),
            0);
  helper.join();
  ASSERT_EQ(mask.blocked.size(), mask.signals.size());
  for (std::size_t i = 0; i < mask.signals.size(); ++i) {
    const auto& [name, signal] = mask.signals[i];
    const bool fault =
        std::find(kFaultSignals.begin(), kFaultSignals.end(), signal) != kFaultSignals.end();
    if (!fault && !blockable(signal)) {
      continue;  // an emulator (qemu-user) keeps some real-time signals for itself
    }
    EXPECT_EQ(mask.blocked[i], !fault) << name;
  }
  EXPECT_FALSE(blocked(SIGTERM)) << "the starting thread's mask is as it was";
}

// A signal another process sends while a hold is on waits for the release
// even with a helper thread running, which the system would otherwise pick
// to deliver it to, ending the process there.
TEST(InterruptionHoldDeathTest, AHelperThreadNeverTakesAHeldSignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          default_crash_behaviour();
          std::signal(signal, SIG_DFL);
          std::atomic<bool> released{false};
          env::HelperThread helper;
          if (helper.start(
                  [](void* done) {
                    while (!static_cast<std::atomic<bool>*>(done)->load()) {
                      usleep(1000);
                    }
                  },
                  &released) != 0) {
            std::exit(2);
          }
          {
            env::InterruptionHold interruptions;
            interruptions.hold();
            send_from_another_process(signal);
            std::fputs("went on while held\n", stderr);
            released = true;
            helper.join();
          }
          std::fputs("went on after the release\n", stderr);
          std::exit(0);
        },
        ::testing::KilledBySignal(signal), "^went on while held\n");
  }
}

#if defined(__x86_64__) || defined(__i386__)
// A breakpoint trap: the processor goes on after it, so a handler that
// only returns would let the process run on.
void breakpoint() { asm volatile("int3"); }
#endif

// The signal __builtin_trap() raises here.
constexpr int kTrapSignal =
#if defined(__aarch64__)
    SIGTRAP;
#else
    SIGILL;
#endif

// Who raises a signal while a hold is on.
enum class Sender {
  kProcessor,       // a real fault
  kItself,          // the process itself: raise(), abort(), kill(getpid())
  kAnotherProcess,  // another process, with kill(), twice: the first does not end the hold
};

// A signal raised or sent while held: either the process goes on to the
// release and then ends by it, as its default action says, or it ends at
// once, by that signal, before it reaches the next statement (one that
// went on, still held, exits with status 0). Every signal that would end
// the process, the real-time and fault signals included, is held when
// another process sends it, and so is a terminating one that the process
// raises itself; a real fault, or a fault signal that the process raises
// itself (a failed assertion calls abort()), ends it at once. The emulator
// of a cross build adds a line of its own on standard error when a signal
// dumps core: a held signal's comes after the process's own line, and
// that of one that ends it at once is not checked.
TEST(InterruptionHoldDeathTest, HeldUntilReleasedButAFaultEndsAtOnce) {
  struct Delivery {
    std::string name;
    int signal;
    Sender sender;
    bool held;
    std::function<void()> cause = {};  // none: raise(signal), or kill() from another process
  };
  std::vector<Delivery> deliveries {
    {"a write to a page that allows none", SIGSEGV, Sender::kProcessor, false,
     [] {
       void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       *static_cast<volatile int*>(page) = 1;
     }},
        {"a read of a mapping past the end of its file", SIGBUS, Sender::kProcessor, false,
         [] {
           const testing::TempDir dir;
           const std::string path = dir.file("empty");
           testing::write_file(path, {});
           FILE* const file = std::fopen(path.c_str(), "r");
           void* const page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
           (void)*static_cast<volatile const int*>(page);
         }},
        {"a trap instruction", kTrapSignal, Sender::kProcessor, false, [] { __builtin_trap(); }},
#if defined(__x86_64__) || defined(__i386__)
        {"a breakpoint", SIGTRAP, Sender::kProcessor, false, [] { breakpoint(); }},
#endif
        {"abort()", SIGABRT, Sender::kItself, false, [] { std::abort(); }},
        {"raise(SIGABRT)", SIGABRT, Sender::kItself, false},
        {"kill(getpid(), SIGSEGV)", SIGSEGV, Sender::kItself, false,
         [] { kill(getpid(), SIGSEGV); }},
        {"raise(SIGBUS)", SIGBUS, Sender::kItself, false},
        {"raise(SIGTRAP)", SIGTRAP, Sender::kItself, false},
        {"raise(SIGSYS)", SIGSYS, Sender::kItself, false},
        {"raise(SIGFPE)", SIGFPE, Sender::kItself, false},
        {"raise(SIGILL)", SIGILL, Sender::kItself, false},
        {"raise(SIGINT)", SIGINT, Sender::kItself, true},
        {"raise(SIGTERM)", SIGTERM, Sender::kItself, true},
        {"raise(SIGHUP)", SIGHUP, Sender::kItself, true},
  };
  for (const auto& [name, signal] : held_signals()) {
    deliveries.push_back({name + " from another process", signal, Sender::kAnotherProcess, true});
  }
  for (const Delivery& delivery : deliveries) {
    SCOPED_TRACE(delivery.name);
    const int signal = delivery.signal;
    if (delivery.sender == Sender::kAnotherProcess) {
      if (signal >= SIGRTMIN && !reaches_this_process(signal)) {
        EXPECT_TRUE(testing::running_under_emulator()) << "the signal cannot be sent";
        continue;
      }
      // qemu-user takes these, sent by another process, for faults of its
      // own, and at times dies of SIGSEGV with a handler of the guest's
      // set, whatever that handler does.
      if (testing::running_under_emulator() &&
          (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)) {
        continue;
      }
    }
    EXPECT_EXIT(
        {
          default_crash_behaviour();
          std::signal(signal, SIG_DFL);
          {
            env::InterruptionHold interruptions;
            interruptions.hold();
            if (delivery.cause) {
              delivery.cause();
            } else if (delivery.sender == Sender::kAnotherProcess) {
              send_from_another_process(signal);
              send_from_another_process(signal);
            } else {
              std::raise(signal);
            }
            std::fputs("went on while held\n", stderr);
            if (!delivery.held) {
              std::exit(0);  // still held: the release would let it take effect
            }
          }
          std::fputs("went on after the release\n", stderr);
          std::exit(0);
        },
        ::testing::KilledBySignal(signal),
        delivery.held ? "^went on while held\n(qemu: [^\n]*\n)?$" : "");
  }
}

}  // namespace
}  // namespace tagrun
