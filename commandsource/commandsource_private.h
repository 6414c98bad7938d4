/* The command source record and the internal entry points shared by the
 * numbered commands (commandsource.cpp) and the function runner
 * (runner.cpp). */
#ifndef LARKSPIN_COMMANDSOURCE_PRIVATE_H
#define LARKSPIN_COMMANDSOURCE_PRIVATE_H

#include <atomic>
#include <memory>
#include <mutex>

#include "commandsource/command_queue.h"
#include "commandsource/commandsource.h"
#include "commandsource/context_record.h"
#include "commandsource/mainloop_thread.h"
#include "commandsource/spin_policy.h"

/* A GSource followed by the queue and its state. Built by placement new in
 * the memory g_source_new() returns and destroyed by the finalize callback.
 * `mutex` guards every field but the atomic ones.
 *
 * Lifetime: the library holds GLib's creation reference on behalf of
 * `refs`, one count for the source until its teardown and one for each
 * synchronous call inside the library; whoever drops the last count drops
 * that reference, and only then may GLib finalize the source. So a caller
 * that lets go of the mutex to wait, and locks it again, never touches
 * freed memory, whatever the teardown did meanwhile. */
struct _CommandSource {
  GSource source;
  /* What prepare reads on every iteration comes first, next to
   * the end of the GSource header that GLib reads anyway. */
  /* destroy_requested || !commands.empty(), updated under `mutex` by every
   * change of either, so that prepare need not take the lock. */
  std::atomic<bool> has_work{false};
  /* The thread iterating `context`, 0 until known; read without the lock.
   * Set by the first prepare, or from the main-loop record; put
   * back to 0 when it turns out stale (a background loop that has ended),
   * so that the next thread to iterate the context is learnt. */
  std::atomic<larkspin::ThreadId> thread{0};
  larkspin::CommandQueue commands;
  std::mutex mutex;
  CommandDispatcher dispatcher;
  gpointer user_data;
  /* Written under `mutex`; atomic so that submitters can refuse without
   * allocating before they take the lock. */
  std::atomic<gboolean> disposed{FALSE};
  gboolean destroy_requested = FALSE;
  std::atomic<unsigned> refs{1};
  /* How long synchronous callers watch for their answer; and where the
   * thread that dispatched last may run, published by it, so that callers
   * that could only share its one CPU do not watch at all. */
  larkspin::SpinBudget spin;
  std::atomic<larkspin::CpuSpan> dispatcher_cpus{larkspin::kSeveralCpus};
  GMainContext *context; /* one reference, owned */
  larkspin::ContextRecord *record; /* one reference, owned */
  gboolean context_is_default;
  gboolean is_runner; /* as given at creation, not reduced to TRUE/FALSE */

  _CommandSource(const GSource &base, CommandDispatcher dispatcher_, gpointer user_data_,
                 GMainContext *context_, gboolean is_runner_)
      : source(base), dispatcher(dispatcher_), user_data(user_data_), context(context_),
        record(larkspin::context_record_acquire(context_)),
        context_is_default(context_ == g_main_context_default()), is_runner(is_runner_) {}
};

namespace larkspin {

/* Code of every runner command. */
constexpr guint32 RUNNER_COMMAND = 0xDEADBEEF;

using SourceLock = std::unique_lock<std::mutex>;

/* Drops one count of `refs`, and with the last GLib's reference. */
void command_source_unref(CommandSource *command_source);

/* One count of `refs` for a synchronous call, from its start to its
 * return. Declared before the call's SourceLock, so it goes after it. */
class SourceRef {
 public:
  explicit SourceRef(CommandSource *command_source) : command_source_(command_source) {
    command_source_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ~SourceRef() { command_source_unref(command_source_); }
  SourceRef(const SourceRef &) = delete;
  SourceRef &operator=(const SourceRef &) = delete;

 private:
  CommandSource *command_source_;
};

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using HolderPtr = std::unique_ptr<CommandHolder, GFreeDeleter>;

/* The heap holder of an asynchronous command. Submitters make it before
 * they take the mutex, which the context's thread then waits less for. */
HolderPtr command_holder_new_async(guint32 command, gpointer data);

/* A first look at `disposed` without the lock, so that a call to a disposed
 * source is refused before allocating; the answer is final only under it. */
inline bool command_source_is_disposed_unlocked(CommandSource *command_source) {
  return command_source->disposed.load(std::memory_order_relaxed);
}

/* Both are entered with `lock` holding the source's mutex and the source
 * not disposed; they may return with `lock` held or not, and the caller's
 * SourceLock lets go of it if held. command_source_execute_internal()
 * needs a SourceRef held by its caller: it may let go of the mutex and
 * take it again. */
gboolean command_source_execute_internal(CommandSource *command_source, SourceLock &lock,
                                         guint32 command, gpointer data);
gboolean command_source_execute_async_internal(CommandSource *command_source, SourceLock &lock,
                                               HolderPtr command_holder);

/* The dispatcher of every runner source, and the release of a RunnerData
 * its command never reached. */
void runner_dispatcher(guint32 command, gpointer params, gpointer user_data);
void runner_data_free(gpointer params);

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_PRIVATE_H */
