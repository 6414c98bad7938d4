/* A one-shot event a synchronous caller waits on, kept on its own stack.
 * The setting side makes one atomic exchange and enters the kernel only if
 * the waiter is already asleep; the waiter needs no lock to wake up.
 * Written over the platform parameter P (platform/glib_platform.h). */
#ifndef LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H
#define LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H

#include <cstdint>

namespace larkspin {

template <class P>
class WaitEvent {
 public:
  WaitEvent() = default;
  WaitEvent(const WaitEvent &) = delete;
  WaitEvent &operator=(const WaitEvent &) = delete;

  /* Returns once set() was called; everything written before set() is
   * visible afterwards. */
  void wait() {
    while (!wait_for(-1)) {
    }
  }

  /* The same, for at most `timeout_ns` (-1: no limit); TRUE if set. */
  bool wait_for(int64_t timeout_ns) {
    uint32_t expected = kIdle;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire))
      expected = kSleeping;
    if (expected == kSet)
      return true;
    if (timeout_ns < 0)
      P::futex_wait(state_, kSleeping);
    else
      P::futex_wait_for(state_, kSleeping, timeout_ns);
    return state_.load(std::memory_order_acquire) == kSet;
  }

  /* Watches the state for up to `limit_ns` before the caller sleeps: for
   * answers expected within microseconds, from a thread running on another
   * CPU. Returns TRUE if the event was set meanwhile; call wait() if not. */
  bool spin_for(uint32_t limit_ns) {
    const int64_t deadline = P::now_ns() + limit_ns;
    for (unsigned i = 1;; i++) {
      if (state_.load(std::memory_order_acquire) == kSet)
        return true;
      P::relax();
      /* The clock is read through the vDSO, but not on every turn. */
      if (i % 64 == 0 && P::now_ns() > deadline)
        return false;
    }
  }

  /* The waiter may return and release the event as soon as the exchange is
   * done; after it only the address goes to the kernel, which is harmless
   * for a futex that nobody waits on any more. */
  void set() {
    if (state_.exchange(kSet, std::memory_order_release) == kSleeping)
      P::futex_wake(state_, 1);
  }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kSet = 2;

  typename P::template Atomic<uint32_t> state_{kIdle};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H */
