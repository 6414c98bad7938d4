/* A one-shot event a synchronous caller waits on, kept on its own stack.
 * The setting side makes one atomic exchange and enters the kernel only if
 * the waiter is already asleep; the waiter needs no lock to wake up. */
#ifndef LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H
#define LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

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

  /* The same, watching the state for a short while before sleeping: for
   * answers expected within microseconds, from a thread that is already
   * running on another CPU. */
  void spin_then_wait() {
    if (!spin_until_set())
      wait();
  }

  /* The waiter may return and release the event as soon as the exchange is
   * done; after it only the address goes to the kernel, which is harmless
   * for a futex that nobody waits on any more. */
  void set() {
    if (state_.exchange(kSet, std::memory_order_release) == kSleeping)
      futex_wake(state_, 1);
  }

 private:
  /* A round trip to a loop thread takes a few microseconds when nobody
   * sleeps, and several times that when the waiter has to be woken by the
   * kernel. So the waiter first watches the state for a bounded time: at
   * most kSpinLimit of CPU per call, and only where another CPU can be
   * running the setter. Returns TRUE if the event was set meanwhile. */
  bool spin_until_set() {
    static const bool worth_spinning = std::thread::hardware_concurrency() > 1;
    if (!worth_spinning)
      return false;
    const auto deadline = std::chrono::steady_clock::now() + kSpinLimit;
    for (unsigned i = 1;; i++) {
      if (state_.load(std::memory_order_acquire) == kSet)
        return true;
      cpu_relax();
      /* The clock is read through the vDSO, but not on every turn. */
      if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline)
        return false;
    }
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr std::chrono::microseconds kSpinLimit{20};
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kSet = 2;

  std::atomic<uint32_t> state_{kIdle};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_WAIT_EVENT_H */
