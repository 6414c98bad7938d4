/* The event a synchronous caller waits on: set once by whoever answers its
 * command, and nudged by a sender that hands it a command to run inside
 * its wait (thread_records.h). The setting side makes one atomic
 * read-modify-write and enters the kernel only if the waiter is asleep;
 * the waiter needs no lock to wake up. Written over the platform parameter
 * P (platform/glib_platform.h). */
#ifndef LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H
#define LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H

#include <cstdint>

namespace larkspin {

template <class P>
class WaitEvent {
 public:
  enum class Woken { kSet, kNudged, kTimedOut };

  WaitEvent() = default;
  WaitEvent(const WaitEvent &) = delete;
  WaitEvent &operator=(const WaitEvent &) = delete;

  /* By the waiter, before anyone may set it. */
  void reset() { state_.store(0, std::memory_order_relaxed); }

  /* Returns once set (everything written before set() is visible then),
   * or nudged (the nudge is taken), or after `timeout_ns` (-1: none). */
  Woken wait_for(int64_t timeout_ns) {
    const int64_t deadline = timeout_ns < 0 ? -1 : P::now_ns() + timeout_ns;
    for (;;) {
      uint32_t state = state_.load(std::memory_order_acquire);
      if ((state & kSet) != 0)
        return Woken::kSet;
      if ((state & kNudged) != 0) {
        state_.fetch_and(~kNudged, std::memory_order_acq_rel);
        return Woken::kNudged;
      }
      if ((state & kSleeping) == 0 &&
          !state_.compare_exchange_strong(state, state | kSleeping, std::memory_order_acq_rel))
        continue;
      if (deadline < 0) {
        P::futex_wait(state_, state | kSleeping);
        continue;
      }
      int64_t left = deadline - P::now_ns();
      if (left <= 0)
        return Woken::kTimedOut;
      P::futex_wait_for(state_, state | kSleeping, left);
    }
  }

  /* Watches the state for up to `limit_ns` before the caller sleeps: for
   * answers expected within microseconds, from a thread running on another
   * CPU. Returns TRUE if the event was set or nudged meanwhile. */
  bool spin_for(uint32_t limit_ns) {
    const int64_t deadline = P::now_ns() + limit_ns;
    for (unsigned i = 1;; i++) {
      if ((state_.load(std::memory_order_acquire) & (kSet | kNudged)) != 0)
        return true;
      P::relax();
      /* The clock is read through the vDSO, but not on every turn. */
      if (i % 64 == 0 && P::now_ns() > deadline)
        return false;
    }
  }

  /* The waiter may return as soon as the bit is set; after it only the
   * address goes to the kernel, which is harmless for a futex that nobody
   * waits on any more (and the events of published waits are never
   * freed). */
  void set() { raise(kSet); }
  void nudge() { raise(kNudged); }

 private:
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;
  static constexpr uint32_t kNudged = 4;

  void raise(uint32_t bit) {
    if ((state_.fetch_or(bit, std::memory_order_acq_rel) & kSleeping) != 0)
      P::futex_wake(state_, 1);
  }

  typename P::template Atomic<uint32_t> state_{0};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H */
