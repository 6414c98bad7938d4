/* How a signal handler wakes the loop: through the wake-up of the context
 * the source is attached to, which GLib makes safe to signal from a
 * handler. The loop then polls nothing of the library's. The context is
 * the program's, alive until signal_source_free(), which waits for the
 * handlers still waking it; a child of fork() wakes none it inherited. */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

namespace {

/* The attached source's context, NULL while none is attached, and the
 * process that attached it: a child made without fork handlers (_Fork(),
 * clone()) inherits both, and its copy of the context polls the parent's
 * wake-up or a number the child may since have reused for a file. */
std::atomic<GMainContext *> wake_context{nullptr};
std::atomic<pid_t> wake_pid{0};
/* Handlers between their read of `wake_context` and the end of its
 * wake-up; detach waits for none. */
std::atomic<int> handlers_waking{0};

/* In a child of fork(), single-threaded, before fork() returns there: the
 * contexts it inherited poll the parent's wake-ups (or numbers the child
 * may close and reuse), so its handler wakes none of them; its next
 * attach records a context of its own. A handler of another thread of the
 * parent, cut off in its wake-up, counts for nothing here. Arrivals
 * pending in the parent are not the child's (the system gives it none
 * either). */
void let_go_in_child() {
  pending_signals.store(0, std::memory_order_relaxed);
  wake_context.store(nullptr, std::memory_order_relaxed);
  handlers_waking.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const int let_go_at_fork = pthread_atfork(nullptr, nullptr, let_go_in_child);

}  // namespace

void wake_context_attach_locked(GMainContext *context) {
  wake_pid.store(getpid(), std::memory_order_relaxed);
  wake_context.store(context, std::memory_order_seq_cst);
}

void wake_context_detach_locked() {
  wake_context.store(nullptr, std::memory_order_seq_cst);
  /* A handler that counted itself before the store may still hold the
   * context: it is a few instructions from done, unless descheduled. */
  while (handlers_waking.load(std::memory_order_seq_cst) != 0)
    sched_yield();
}

void wake_loop() {
  handlers_waking.fetch_add(1, std::memory_order_seq_cst);
  GMainContext *context = wake_context.load(std::memory_order_seq_cst);
  if (context != nullptr && wake_pid.load(std::memory_order_relaxed) == getpid())
    g_main_context_wakeup(context);
  handlers_waking.fetch_sub(1, std::memory_order_release);
}

}  // namespace larkspin::signals
