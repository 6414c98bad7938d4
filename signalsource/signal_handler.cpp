/* The async-signal-safe side of the signal source: the shared state and
 * the handler, which marks an arrival and wakes the loop when nothing was
 * pending yet. */
#include <cerrno>
#include <cstdint>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

std::atomic<std::uint64_t> pending_signals{0};
std::atomic<std::uint64_t> attach_generation{0};
std::atomic<std::uint64_t> awake_generation{0};
std::atomic<bool> registered[SIGNAL_SLOTS];
std::atomic<GSource *> attached_source{nullptr};

namespace {

struct sigaction make_handler_action() {
  struct sigaction action = {};
  action.sa_handler = signal_handler;
  action.sa_flags = 0; /* no SA_RESTART, no SA_SIGINFO */
  sigemptyset(&action.sa_mask);
  return action;
}

}  // namespace

const struct sigaction handler_action = make_handler_action();

/* Runs in signal context on any thread: one lock-free atomic operation on
 * the pending set and, for the first arrival since the loop took the set,
 * two loads and, if the loop may be asleep, getpid(2) and one write(2)
 * (the context's wake-up or the library's descriptor); all
 * async-signal-safe. No lock, no allocation, no change of any mask or
 * disposition; errno kept. Under a storm the arrivals after the first
 * coalesce here until the loop's dispatch takes them, and a loop that
 * keeps running is not written to. */
void signal_handler(int signum) {
  if (signum < 1 || signum > LAST_SYSTEM_SIGNAL)
    return;
  int saved_errno = errno;
  if (pending_signals.fetch_or(pending_bit(signum), std::memory_order_seq_cst) == 0 &&
      awake_generation.load(std::memory_order_seq_cst) !=
          attach_generation.load(std::memory_order_seq_cst))
    wake_loop();
  errno = saved_errno;
}

}  // namespace larkspin::signals
