/* The async-signal-safe side of the signal source: the per-signal states,
 * the handler with its storm switch, and the descriptor through which the
 * handler wakes the loop. */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

std::atomic<std::uint8_t> signal_states[SIGNAL_SLOTS];
std::atomic<int> restoring_thread{0};
std::atomic<bool> any_pending{false};
std::atomic<GSource *> attached_source{nullptr};

namespace {

/* -1 until the first attach, then open until the process ends. */
std::atomic<int> wake_fd{-1};

struct sigaction make_handler_action() {
  struct sigaction action = {};
  action.sa_sigaction = signal_handler;
  /* No SA_RESTART; SA_SIGINFO, the form the library has always installed. */
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return action;
}

/* Discards arrivals: ignored, or for the signals the system ignores by
 * default, their default (so SIGCHLD keeps its children to be waited
 * for, and a process spawned meanwhile gets what it would anyway). */
struct sigaction quiet_action(int signum) {
  struct sigaction action = {};
  bool ignored_by_default = signum == SIGCHLD || signum == SIGCONT || signum == SIGURG ||
                            signum == SIGWINCH;
  action.sa_handler = ignored_by_default ? SIG_DFL : SIG_IGN;
  sigemptyset(&action.sa_mask);
  return action;
}

}  // namespace

const struct sigaction handler_action = make_handler_action();

/* Runs in signal context on any thread: only lock-free atomics, write(2),
 * gettid(2) and sigaction(2), all async-signal-safe; no lock, no
 * allocation, errno kept. */
void signal_handler(int signum, siginfo_t *, void *) {
  if (signum < 1 || signum > MAX_SIGNAL)
    return;
  int saved_errno = errno;
  std::atomic<std::uint8_t> &state = signal_states[signum];
  std::uint8_t seen = state.load(std::memory_order_acquire);
  for (bool done = false; !done;) {
    switch (seen) {
      case kIdle:
        /* A first arrival wakes the loop: a burst costs one write. */
        if ((done = state.compare_exchange_weak(seen, kPending, std::memory_order_acq_rel))) {
          any_pending.store(true, std::memory_order_release);
          if (attached_source.load(std::memory_order_acquire) != nullptr)
            wake_fd_signal();
        }
        break;
      case kPending:
        done = state.compare_exchange_weak(seen, kPendingAgain, std::memory_order_acq_rel);
        break;
      case kRestoring:
        /* The system delivers the next arrivals to the dispatching thread
         * as soon as its sigaction() has put the handler back, again and
         * again before it gets on: there, quiet again, pending for the
         * next dispatch. On another thread the dispatch's call may not
         * have returned yet: coalesced. */
        if (gettid() != restoring_thread.load(std::memory_order_acquire)) {
          done = true;
          break;
        }
        [[fallthrough]];
      case kPendingAgain:
        /* A storm. The switch is marked first, so that neither the
         * dispatch nor unregister changes the disposition meanwhile. */
        if ((done = state.compare_exchange_weak(seen, kQuieting, std::memory_order_acq_rel))) {
          struct sigaction quiet = quiet_action(signum);
          sigaction(signum, &quiet, nullptr);
          state.store(kQuiet, std::memory_order_release);
          any_pending.store(true, std::memory_order_release);
          if (attached_source.load(std::memory_order_acquire) != nullptr)
            wake_fd_signal();
        }
        break;
      default:
        /* Quiet, or switching: coalesced. Not registered: dropped. */
        done = true;
        break;
    }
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
