/* The async-signal-safe side of the signal source: the pending flags, the
 * handler, its storm deferral, and the descriptor through which the handler
 * wakes the loop. */
#include <sys/eventfd.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

std::atomic<bool> pending[SIGNAL_SLOTS];
std::atomic<bool> any_pending{false};
std::atomic<bool> registered[SIGNAL_SLOTS];
std::atomic<GSource *> attached_source{nullptr};
std::atomic<pid_t> loop_tid{0};
std::atomic<std::uint64_t> deferred[2];

namespace {

/* -1 until the first attach, then open until the process ends. */
std::atomic<int> wake_fd{-1};

/* A repeated arrival on the loop's thread: block the signal there until
 * the loop prepares again. Without this, a sender faster than one signal
 * delivery keeps the thread in the kernel: every return from the handler
 * unblocks the signal, finds it sent again and delivers it again, and the
 * interrupted loop never gets to run.
 *
 * Free and the loop's thread pair with this through `loop_tid` and
 * `deferred` (sequentially consistent, as a store then a load on each
 * side): either the second load here sees the thread withdrawn, and the
 * signal is not blocked, or the one who withdrew it sees the bit and
 * unblocks it. */
void defer_on_loop_thread(int signum, ucontext_t *context) {
  /* The mask the kernel restores holds the system's signals only (the
   * others cannot be registered anyway). */
  if (signum >= NSIG)
    return;
  pid_t loop = loop_tid.load();
  if (loop == 0 || gettid() != loop)
    return;
  std::uint64_t bit = std::uint64_t{1} << (signum % 64);
  deferred[signum / 64].fetch_or(bit);
  if (loop_tid.load() != loop) {
    deferred[signum / 64].fetch_and(~bit);
    return;
  }
  sigaddset(&context->uc_sigmask, signum);
}

}  // namespace

/* Runs in signal context on any thread: only lock-free atomics, write(2),
 * gettid(2) and sigaddset(3), all async-signal-safe; no lock, no
 * allocation, errno kept. */
void signal_handler(int signum, siginfo_t *, void *context) {
  if (signum < 1 || signum > MAX_SIGNAL)
    return;
  int saved_errno = errno;
  /* A flag already set means its setter wakes the loop (or has): a burst
   * of one signal costs one write. */
  if (!pending[signum].exchange(true, std::memory_order_acq_rel)) {
    any_pending.store(true, std::memory_order_release);
    if (attached_source.load(std::memory_order_acquire) != nullptr)
      wake_fd_signal();
  } else if (context != nullptr) {
    defer_on_loop_thread(signum, static_cast<ucontext_t *>(context));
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
