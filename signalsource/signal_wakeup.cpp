/* How a handler wakes the loop, one of two ways:
 *
 * - the attached context's own wake-up, which GLib makes safe to signal
 *   from a handler, so that the loop polls nothing of the library's: in
 *   the process of the library's first attach.
 * - an eventfd of the library's, one per process, in the source's poll
 *   set: in a child of fork() (or of a fork without handlers). The child
 *   has copies of its parent's contexts, whose copies poll the very
 *   wake-ups the originals poll; its own descriptor is one the parent
 *   never polls. It stays open until the process ends; a grandchild
 *   replaces the inherited one at once, and a handler writes only to a
 *   descriptor of its own process. */
#include <fcntl.h>
#include <sched.h>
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

/* The context a handler wakes, NULL unless the attached source wakes its
 * context, and the process that attached it (a child made without fork
 * handlers inherits both). */
std::atomic<GMainContext *> wake_context{nullptr};
std::atomic<pid_t> wake_context_pid{0};
/* Handlers between their read of `wake_context` and the end of their
 * wake-up; letting go of the context waits until there are none. */
std::atomic<int> handlers_waking{0};

/* The process in which a handler may wake a context: the one of the first
 * attach (0 before it); -1 in a child of fork(). */
pid_t context_wake_pid = 0;

void wake_fd_signal() {
  int fd = own_fd(wake.load(std::memory_order_acquire));
  if (fd < 0)
    return;
  std::uint64_t one = 1;
  /* Non-blocking: a full counter (EAGAIN) is readable already. */
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool context_wake_allowed_locked() {
  if (context_wake_pid == 0)
    context_wake_pid = getpid();
  return context_wake_pid == getpid();
}

void wake_context_attach_locked(GMainContext *context) {
  wake_context_pid.store(getpid(), std::memory_order_relaxed);
  wake_context.store(context, std::memory_order_seq_cst);
}

void wake_context_detach_locked() {
  if (wake_context.load(std::memory_order_relaxed) == nullptr)
    return;
  wake_context.store(nullptr, std::memory_order_seq_cst);
  /* A handler that counted itself before the store may still hold the
   * context: it is a few instructions from done, unless descheduled. */
  while (handlers_waking.load(std::memory_order_seq_cst) != 0)
    sched_yield();
}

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

void wake_loop() {
  handlers_waking.fetch_add(1, std::memory_order_seq_cst);
  GMainContext *context = wake_context.load(std::memory_order_seq_cst);
  if (context != nullptr) {
    if (wake_context_pid.load(std::memory_order_relaxed) == getpid())
      g_main_context_wakeup(context);
  } else {
    wake_fd_signal();
  }
  handlers_waking.fetch_sub(1, std::memory_order_release);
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

/* In a child of fork(), single-threaded, before fork() returns there: the
 * inherited number still names the parent's eventfd, which the child must
 * neither empty nor write. A new eventfd of the child's takes the number
 * at once, so that a source the child inherited polls something of its
 * own that stays silent; the library never writes, reads or closes it, as
 * the child may close the number and reuse it. The child's next attach
 * opens a descriptor of its own. Arrivals pending in the parent are not
 * the child's (the system gives it none either). Only async-signal-safe
 * calls. */
void wake_let_go_in_child() {
  pending_signals.store(0, std::memory_order_relaxed);
  wake_context.store(nullptr, std::memory_order_relaxed);
  handlers_waking.store(0, std::memory_order_relaxed); /* those cut off in the parent's threads */
  context_wake_pid = -1;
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

}  // namespace larkspin::signals
