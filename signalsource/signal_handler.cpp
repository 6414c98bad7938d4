/* The async-signal-safe side of the signal source: the pending flags, the
 * handler, and the descriptor through which the handler wakes the loop. */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

std::atomic<bool> pending[SIGNAL_SLOTS];
std::atomic<bool> any_pending{false};
std::atomic<bool> registered[SIGNAL_SLOTS];
std::atomic<GSource *> attached_source{nullptr};

namespace {

/* -1 until the first attach, then open until the process ends. */
std::atomic<int> wake_fd{-1};

}  // namespace

/* Runs in signal context on any thread: only lock-free atomics and one
 * write(2), both async-signal-safe; no lock, no allocation, errno kept. */
void signal_handler(int signum) {
  if (signum < 1 || signum > MAX_SIGNAL)
    return;
  int saved_errno = errno;
  /* A flag already set means its setter wakes the loop (or has): a burst
   * of one signal costs one write. */
  if (!pending[signum].exchange(true, std::memory_order_acq_rel)) {
    any_pending.store(true, std::memory_order_release);
    if (attached_source.load(std::memory_order_acquire) != nullptr)
      wake_fd_signal();
  }
  errno = saved_errno;
}

void wake_fd_signal() {
  int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd < 0)
    return;
  std::uint64_t one = 1;
  /* Non-blocking: a full counter (EAGAIN) is readable already. */
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int wake_fd_open_locked() {
  int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0)
    return fd;
  fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0)
    wake_fd.store(fd, std::memory_order_relaxed); /* published with the source */
  return fd;
}

void wake_fd_drain() {
  std::uint64_t count;
  /* One read empties an eventfd; EAGAIN means it is empty already. */
  while (read(wake_fd.load(std::memory_order_relaxed), &count, sizeof count) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace larkspin::signals
