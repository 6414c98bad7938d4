/* The other side of the storm switch (see signal_state.h): the dispatch
 * takes a pending signal and puts the library's handler back, unregister
 * waits out a switch under way, and a forked child gets the library's
 * handler back for a signal that was quiet when it was forked. */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

namespace {

/* A switch of disposition by a handler on another thread, or by the
 * loop's dispatch, lasts one system call: wait it out. The wait never
 * happens on the switching thread, which finishes before it returns to
 * whatever it interrupted (a dispatch found restoring here is another
 * thread's). */
std::uint8_t settled_state(std::atomic<std::uint8_t> &state) {
  for (;;) {
    std::uint8_t seen = state.load(std::memory_order_acquire);
    if (seen != kQuieting && seen != kRestoring &&
        restoring_thread.load(std::memory_order_acquire) == 0)
      return seen;
    sched_yield();
  }
}

/* In a child of fork(), single-threaded. The parent's disposition for a
 * registered signal is the library's handler; a storm had it quiet for a
 * moment, which the child must not keep (and pass on through exec). */
void restore_handlers_in_child() {
  /* The parent's thread that was putting a handler back is not here. */
  restoring_thread.store(0, std::memory_order_relaxed);
  for (int signum = 1; signum <= MAX_SIGNAL; signum++) {
    std::uint8_t state = signal_states[signum].load(std::memory_order_relaxed);
    if (state == kQuieting || state == kQuiet || state == kRestoring) {
      sigaction(signum, &handler_action, nullptr);
      signal_states[signum].store(kPending, std::memory_order_relaxed);
    }
  }
}

[[maybe_unused]] const int child_handlers_restored =
    pthread_atfork(nullptr, nullptr, restore_handlers_in_child);

}  // namespace

bool signal_take(int signum) {
  std::atomic<std::uint8_t> &state = signal_states[signum];
  for (;;) {
    std::uint8_t seen = settled_state(state);
    switch (seen) {
      case kPending:
      case kPendingAgain:
        if (state.compare_exchange_weak(seen, kIdle, std::memory_order_acq_rel))
          return true;
        break;
      case kQuiet:
        if (state.compare_exchange_weak(seen, kRestoring, std::memory_order_acq_rel)) {
          /* Back before the arrival is taken: a later one is then a first
           * one again, and is not lost. It cannot fail: the action is
           * valid, and so is the signal, which was installed. An arrival
           * meanwhile may have made it quiet again, for the next dispatch. */
          restoring_thread.store(gettid(), std::memory_order_release);
          sigaction(signum, &handler_action, nullptr);
          std::uint8_t restoring = kRestoring;
          state.compare_exchange_strong(restoring, kIdle, std::memory_order_acq_rel);
          restoring_thread.store(0, std::memory_order_release);
          return true;
        }
        break;
      default:
        return false;
    }
  }
}

std::uint8_t signal_retire(int signum) {
  std::atomic<std::uint8_t> &state = signal_states[signum];
  for (;;) {
    std::uint8_t seen = settled_state(state);
    if (state.compare_exchange_weak(seen, kRetiring, std::memory_order_acq_rel))
      return seen;
  }
}

}  // namespace larkspin::signals
