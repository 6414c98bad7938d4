/* The wake-up descriptor of the signal source, one per process: an eventfd
 * opened by the process's first attach, replaced in a child of fork() so
 * that parent and child never share one, and written only by a handler of
 * the process that opened it. */
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

namespace {

/* The descriptor and the process it belongs to, in one word so that a
 * handler reads them together; 0 while the process has none. */
std::atomic<std::uint64_t> wake{0};

std::uint64_t wake_of(pid_t pid, int fd) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) |
         static_cast<std::uint32_t>(fd);
}
pid_t pid_of(std::uint64_t word) { return static_cast<pid_t>(word >> 32); }
int fd_of(std::uint64_t word) { return static_cast<int>(static_cast<std::uint32_t>(word)); }

/* The descriptor, if it is the calling process's; else -1. A child made
 * without fork handlers (_Fork(), clone()) holds the parent's number,
 * which it may since have closed and reused for a file of its own. */
int own_fd(std::uint64_t word) {
  return word != 0 && pid_of(word) == getpid() ? fd_of(word) : -1;
}

/* In a child of fork(), single-threaded, before fork() returns there: the
 * inherited number still names the parent's eventfd, which the child must
 * neither empty nor write. A new eventfd of the child's takes the number
 * at once, so that a source the child inherited polls something of its
 * own that stays silent; the library never writes, reads or closes it, as
 * the child may close the number and reuse it. The child's next attach
 * opens a descriptor of its own. Arrivals pending in the parent are not
 * the child's (the system gives it none either). Only async-signal-safe
 * calls. */
void let_go_in_child() {
  pending_signals.store(0, std::memory_order_relaxed);
  std::uint64_t word = wake.load(std::memory_order_relaxed);
  wake.store(0, std::memory_order_relaxed);
  /* A number that was not the parent's own (it came from a fork without
   * handlers) is not known to be ours: left alone. */
  if (word == 0 || pid_of(word) != getppid())
    return;
  int inherited = fd_of(word);
  int silent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (silent < 0 || dup3(silent, inherited, O_CLOEXEC) != inherited)
    close(inherited); /* no descriptor to spare: at least not the parent's */
  if (silent >= 0)
    close(silent);
}

[[maybe_unused]] const int let_go_at_fork = pthread_atfork(nullptr, nullptr, let_go_in_child);

}  // namespace

int wake_fd_open_locked() {
  int fd = own_fd(wake.load(std::memory_order_acquire));
  if (fd >= 0)
    return fd;
  /* None yet, or the parent's number in a child made without fork
   * handlers: left alone, it may be one of the child's files now. */
  fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0)
    wake.store(wake_of(getpid(), fd), std::memory_order_release);
  return fd;
}

void wake_fd_signal() {
  int fd = own_fd(wake.load(std::memory_order_acquire));
  if (fd < 0)
    return;
  std::uint64_t one = 1;
  /* Non-blocking: a full counter (EAGAIN) is readable already. */
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void wake_fd_drain() {
  int fd = own_fd(wake.load(std::memory_order_acquire));
  if (fd < 0)
    return;
  std::uint64_t count;
  /* One read empties an eventfd; EAGAIN means it is empty already. */
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace larkspin::signals
