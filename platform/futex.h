/* Internal: waiting on a 32-bit atomic word through the kernel's futex,
 * private to the process. Only the kernel sees these calls: the order
 * between threads is given by the atomic operations on the word itself. */
#ifndef LARKSPIN_PLATFORM_FUTEX_H
#define LARKSPIN_PLATFORM_FUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace larkspin {

/* Sleeps while `word` holds `expected` (or until a spurious wake-up). */
inline void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

/* The same, for at most `timeout_ns`. */
inline void futex_wait_for(std::atomic<uint32_t> &word, uint32_t expected, int64_t timeout_ns) {
  timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000),
                      static_cast<long>(timeout_ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout,
          nullptr, 0);
}

inline void futex_wake(std::atomic<uint32_t> &word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t> &word) { futex_wake(word, INT_MAX); }

}  // namespace larkspin

#endif /* LARKSPIN_PLATFORM_FUTEX_H */
