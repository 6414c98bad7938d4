/* A one-shot event a synchronous caller waits on, kept on its own stack.
 * The setting side makes one atomic exchange and enters the kernel only if
 * the waiter is already asleep; the waiter needs no lock to wake up. */
#ifndef LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H
#define LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "commandsource/futex.h"

namespace larkspin {

class WaitEvent {
 public:
  WaitEvent() = default;
  WaitEvent(const WaitEvent &) = delete;
  WaitEvent &operator=(const WaitEvent &) = delete;

  /* Returns once set() was called; everything written before set() is
   * visible afterwards. */
  void wait() {
    uint32_t expected = kIdle;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire))
      expected = kSleeping;
    while (expected != kSet) {
      futex_wait(state_, kSleeping);
      expected = state_.load(std::memory_order_acquire);
    }
  }

  /* Watches the state for up to `limit_ns` before the caller sleeps: for
   * answers expected within microseconds, from a thread running on another
   * CPU. Returns TRUE if the event was set meanwhile; call wait() if not. */
  bool spin_for(uint32_t limit_ns) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit_ns);
    for (unsigned i = 1;; i++) {
      if (state_.load(std::memory_order_acquire) == kSet)
        return true;
      cpu_relax();
      /* The clock is read through the vDSO, but not on every turn. */
      if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline)
        return false;
    }
  }

  /* The waiter may return and release the event as soon as the exchange is
   * done; after it only the address goes to the kernel, which is harmless
   * for a futex that nobody waits on any more. */
  void set() {
    if (state_.exchange(kSet, std::memory_order_release) == kSleeping)
      futex_wake(state_, 1);
  }

 private:
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kSet = 2;

  std::atomic<uint32_t> state_{kIdle};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H */
