/* The background loop's service of the default context: open, closing or
 * closed, with the count of leases held by waiting callers, in one atomic
 * word so that taking a lease and closing exclude each other. */
#include "commandsource/background_loop.h"

#include "commandsource/futex.h"

#include <atomic>
#include <cstdint>

namespace {

/* Low 32 bits: leases out. Above them: the state. */
constexpr uint64_t kLeaseMask = 0xffffffffu;
constexpr uint64_t kOpen = uint64_t{1} << 32;
constexpr uint64_t kClosing = uint64_t{2} << 32;
constexpr uint64_t kStateMask = uint64_t{3} << 32;

std::atomic<uint64_t> service{0}; /* closed, no leases */
/* The thread of the loop that opened last; it stays after the close, as
 * `service` then tells that it has ended. */
std::atomic<larkspin::ThreadId> serving_thread{0};
thread_local bool serving_here = false;
/* Bumped by every close, for callers that wait until it is done. */
std::atomic<uint32_t> closes{0};

uint64_t with_state(uint64_t word, uint64_t state) { return (word & ~kStateMask) | state; }

void set_state(uint64_t state) {
  uint64_t word = service.load(std::memory_order_relaxed);
  while (!service.compare_exchange_weak(word, with_state(word, state), std::memory_order_seq_cst))
    ;
}

}  // namespace

namespace larkspin {

void background_loop_open(ThreadId loop_thread) {
  serving_thread.store(loop_thread, std::memory_order_seq_cst);
  set_state(kOpen);
  /* A caller answering an earlier loop's leases may sleep in the default
   * context's poll: it leaves the context to this loop now. */
  g_main_context_wakeup(g_main_context_default());
}

bool background_loop_has_ended(ThreadId thread) {
  if (!is_background_loop_thread(thread))
    return false;
  return (service.load(std::memory_order_seq_cst) & kStateMask) != kOpen ||
         serving_thread.load(std::memory_order_seq_cst) != thread;
}

void background_loop_begin_close() {
  /* Only an open loop starts to close: a last stop that comes after the
   * loop was quit through its object (and closed by itself) must not leave
   * it closing for good. */
  uint64_t word = service.load(std::memory_order_relaxed);
  while ((word & kStateMask) == kOpen &&
         !service.compare_exchange_weak(word, with_state(word, kClosing), std::memory_order_seq_cst))
    ;
}

void background_loop_serve_leases(GMainContext *context) {
  serving_here = true;
  /* A lease is out while its command is queued (the source is ready) or
   * just answered; the last one returned wakes the context, and so does a
   * new loop, which serves the rest. */
  while (background_loop_needs_service())
    g_main_context_iteration(context, TRUE);
  serving_here = false;
}

bool background_loop_serving_here() { return serving_here; }

bool background_loop_needs_service() {
  uint64_t word = service.load(std::memory_order_seq_cst);
  return (word & kLeaseMask) != 0 && (word & kStateMask) != kOpen;
}

void background_loop_end_close() {
  set_state(0);
  closes.fetch_add(1, std::memory_order_seq_cst);
  larkspin::futex_wake_all(closes);
}

void background_loop_wait_until_closed() {
  uint32_t seen = closes.load(std::memory_order_seq_cst);
  while ((service.load(std::memory_order_seq_cst) & kStateMask) == kClosing &&
         closes.load(std::memory_order_seq_cst) == seen)
    larkspin::futex_wait(closes, seen);
}

BackgroundLoopLease::State BackgroundLoopLease::take() {
  uint64_t word = service.load(std::memory_order_relaxed);
  do {
    if ((word & kStateMask) == kClosing)
      return State::kClosing;
    if ((word & kStateMask) != kOpen)
      return State::kClosed;
  } while (!service.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  taken_ = true;
  return State::kTaken;
}

BackgroundLoopLease::~BackgroundLoopLease() {
  if (!taken_)
    return;
  uint64_t before = service.fetch_sub(1, std::memory_order_seq_cst);
  /* The thread serving the leases may be asleep waiting for the last. */
  if ((before & kStateMask) != kOpen && (before & kLeaseMask) == 1)
    g_main_context_wakeup(g_main_context_default());
}

}  // namespace larkspin
