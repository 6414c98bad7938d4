/* Command sources: the GSource, its queue of numbered commands, synchronous
 * and asynchronous execution, and teardown on the context's thread. */
#include <new>
#include <utility>

#include "commandsource/background_loop.h"
#include "commandsource/commandsource_private.h"
#include "commandsource/context_record.h"
#include "commandsource/futex.h"
#include "commandsource/route.h"
#include "common/export.h"
#include "common/log.h"

using larkspin::CommandHolder;
using larkspin::DirectAttempt;
using larkspin::DirectRun;
using larkspin::LoopView;
using larkspin::Route;
using larkspin::RouteDecision;
using larkspin::RouteSnapshot;
using larkspin::SourceLock;
using larkspin::ThreadId;
using larkspin::WaitEvent;

namespace {

/* A new source reaches the context's thread through GLib's own lock, which
 * thread checkers cannot see. Bumping this after construction and reading
 * it before each use on the context's thread states that order in the
 * library's own terms; on x86 the read is a plain load of a line that
 * stays in the cache. */
std::atomic<unsigned> sources_published{0};

CommandSource *command_source_from(GSource *source) {
  sources_published.load(std::memory_order_acquire);
  return reinterpret_cast<CommandSource *>(source);
}

/* Callers of command_source_wait_for_mainloop() sleep on this count of
 * sources that learnt their thread; each learning bumps it, and wakes them
 * if there are any. Learning is rare, so the dispatch path never gets
 * here. */
std::atomic<uint32_t> threads_learnt{0};
std::atomic<uint32_t> learning_waiters{0};

void command_source_announce_thread() {
  threads_learnt.fetch_add(1, std::memory_order_seq_cst);
  if (learning_waiters.load(std::memory_order_seq_cst) != 0)
    larkspin::futex_wake_all(threads_learnt);
}

/* Only prepare calls this: GLib prepares a source on the thread that
 * iterates its context, so holding the context is never enough. */
void command_source_learn_thread(CommandSource *command_source) {
  if (command_source->thread.load(std::memory_order_relaxed) != 0)
    return;
  command_source->thread.store(larkspin::current_thread_id(), std::memory_order_seq_cst);
  command_source_announce_thread();
}

/* With the mutex held, on the background loop's thread while it closes a
 * loop: the next command is one that thread handles (a leased one, or one
 * queued before it began to close). Later ones wait for whoever iterates
 * the context next; a lease is never behind one of them, since leases are
 * taken only before the close and the queue is in order. */
bool command_source_next_is_for_closing_loop(CommandSource *command_source) {
  CommandHolder *next = command_source->commands.front();
  return next != nullptr && (next->leased || next->epoch != larkspin::background_loop_epoch());
}

/* Ready when there is work: a queued command or a requested teardown. The
 * flag is read without the lock, so the loop thread does not contend with
 * submitters once per iteration; a submitter that makes it true wakes the
 * context afterwards, so a stale FALSE only delays until the poll returns. */
bool command_source_has_work(CommandSource *command_source) {
  if (!command_source->has_work.load(std::memory_order_acquire))
    return false;
  if (!command_source->context_is_default || !larkspin::background_loop_closing_here())
    return true;
  SourceLock lock(command_source->mutex);
  return command_source->destroy_requested ||
         command_source_next_is_for_closing_loop(command_source);
}

/* The only callback GLib makes for an idle source on every iteration: a
 * load or two. There is no check callback, which would cost every source
 * a second call per iteration: a command queued while the context's thread
 * sleeps in poll() wakes it, and the next iteration's prepare finds it. */
gboolean command_source_prepare(GSource *source, gint *timeout) {
  auto *command_source = command_source_from(source);
  command_source_learn_thread(command_source);
  *timeout = -1;
  return command_source_has_work(command_source);
}

/* Called on the context's thread, with or without the mutex: the holder is
 * off the queue, so nobody else reaches it. It must not be touched
 * afterwards: a synchronous caller may return as soon as its event is set. */
void finish_command(CommandSource *command_source, CommandHolder *command_holder,
                    gboolean executed) {
  larkspin_assert(command_holder != NULL);
  if (command_source->is_runner)
    larkspin_assert(command_holder->data != NULL);
  command_holder->cancelled = !executed;
  command_holder->executed = executed;
  if (command_holder->free_on_finish) {
    g_free(command_holder);
    return;
  }
  if (executed && command_holder->queued_ns != 0)
    command_source->spin.observe(larkspin::monotonic_ns() - command_holder->queued_ns);
  command_holder->done->set();
}

/* The teardown branch of dispatch, entered with the mutex held: every
 * queued command is discarded and the source leaves its context. Callers
 * still inside hold counts of `refs`, so the memory stays until the last
 * of them has gone. */
void command_source_finish_all_commands(CommandSource *command_source, SourceLock &lock) {
  larkspin_assert(command_source->disposed);
  while (CommandHolder *command_holder = command_source->commands.pop_front()) {
    if (command_source->is_runner)
      larkspin::runner_data_free(command_holder->data);
    if (command_holder->leased)
      larkspin::background_loop_return_lease();
    finish_command(command_source, command_holder, FALSE);
  }
  command_source->has_work.store(false, std::memory_order_relaxed);
  lock.unlock();
  g_source_destroy(&command_source->source);
  larkspin::command_source_unref(command_source);
}

gboolean command_source_dispatch(GSource *source, GSourceFunc, gpointer) {
  auto *command_source = command_source_from(source);
  SourceLock lock(command_source->mutex);
  if (command_source->destroy_requested) {
    command_source_finish_all_commands(command_source, lock);
    return TRUE;
  }
  if (command_source->context_is_default && larkspin::background_loop_closing_here() &&
      !command_source_next_is_for_closing_loop(command_source))
    return TRUE;
  /* One command per dispatch, so other sources of the context get a turn. */
  CommandHolder *command_holder = command_source->commands.pop_front();
  if (command_source->commands.empty())
    command_source->has_work.store(false, std::memory_order_relaxed);
  lock.unlock();
  if (command_holder != nullptr) {
    if (command_holder->leased)
      larkspin::background_loop_return_lease();
    larkspin::CpuSpan cpus = larkspin::current_cpu_span();
    if (command_source->dispatcher_cpus.load(std::memory_order_relaxed) != cpus)
      command_source->dispatcher_cpus.store(cpus, std::memory_order_relaxed);
    command_source->dispatcher(command_holder->command, command_holder->data,
                               command_source->user_data);
    /* Without the lock: taking it again would only contend with submitters. */
    finish_command(command_source, command_holder, TRUE);
  }
  return TRUE;
}

void command_source_finalize(GSource *source) {
  auto *command_source = command_source_from(source);
  GMainContext *context = command_source->context;
  larkspin::ContextRecord *record = command_source->record;
  command_source->~_CommandSource();
  larkspin::context_record_release(record);
  g_main_context_unref(context);
}

GSourceFuncs command_source_funcs = {
    command_source_prepare, nullptr, command_source_dispatch,
    command_source_finalize, nullptr, nullptr,
};

/* Appends under the mutex. The context is woken only when the queue was
 * empty: a non-empty queue keeps the source ready, so the context's thread
 * comes back without sleeping, and a burst of commands costs one wake-up. */
void command_source_enqueue(CommandSource *command_source, CommandHolder *command_holder) {
  larkspin_assert(command_source->disposed == FALSE);
  if (command_source->context_is_default)
    command_holder->epoch = larkspin::background_loop_epoch();
  bool was_empty = command_source->commands.empty();
  command_source->commands.push_back(command_holder);
  if (was_empty) {
    command_source->has_work.store(true, std::memory_order_release);
    g_main_context_wakeup(command_source->context);
  }
}

/* What the caller can see now, with the mutex held. The background loop
 * is read only where it matters: on the default context, or for a source
 * that learnt the loop's thread. */
RouteSnapshot command_source_snapshot(CommandSource *command_source, DirectAttempt attempt,
                                      const larkspin::LoopView &attempt_loop) {
  RouteSnapshot snapshot{};
  snapshot.holds_context =
      attempt == DirectAttempt::kNotTried && g_main_context_is_owner(command_source->context);
  snapshot.is_default = command_source->context_is_default;
  snapshot.self = larkspin::current_thread_id();
  snapshot.recorded = command_source->thread.load(std::memory_order_acquire);
  if (snapshot.is_default)
    snapshot.registered = larkspin::mainloop_thread_id();
  if (snapshot.is_default || larkspin::is_background_loop_thread(snapshot.recorded))
    snapshot.loop = larkspin::background_loop_view();
  snapshot.attempt = attempt;
  snapshot.attempt_loop = attempt_loop;
  return snapshot;
}

void command_source_apply(CommandSource *command_source, const RouteSnapshot &snapshot,
                          const RouteDecision &decision) {
  if (decision.forget_recorded) {
    ThreadId expected = snapshot.recorded;
    command_source->thread.compare_exchange_strong(expected, 0);
  }
  if (decision.adopt_registered) {
    ThreadId expected = 0;
    if (command_source->thread.compare_exchange_strong(expected, snapshot.registered))
      command_source_announce_thread();
  }
}

/* A command refused after all: the source was disposed while its caller
 * waited to route it again. */
gboolean command_source_refuse(CommandSource *command_source, gpointer data) {
  if (command_source->is_runner)
    larkspin::runner_data_free(data);
  return FALSE;
}

/* Queues a holder in this frame and waits until the context's thread has
 * handled or discarded it. */
gboolean command_source_queue_and_wait(CommandSource *command_source, SourceLock &lock,
                                       guint32 command, gpointer data, bool leased) {
  WaitEvent done;
  unsigned ahead = command_source->commands.size();
  CommandHolder command_holder;
  command_holder.command = command;
  command_holder.data = data;
  command_holder.done = &done;
  command_holder.queued_ns = ahead == 0 ? larkspin::monotonic_ns() : 0;
  command_holder.leased = leased;
  command_source_enqueue(command_source, &command_holder);
  uint32_t spin_ns = command_source->spin.limit_ns(ahead);
  larkspin::CpuSpan answering_cpus = command_source->dispatcher_cpus.load(std::memory_order_relaxed);
  lock.unlock();
  /* Watch for the answer first, unless this thread could only share a CPU
   * with the one that answers. */
  bool answered = false;
  if (spin_ns != 0 && larkspin::can_spin_beside(answering_cpus)) {
    answered = done.spin_for(spin_ns);
    if (!answered)
      larkspin::spun_in_vain();
  }
  if (!answered)
    done.wait();
  return command_holder.executed;
}

}  // namespace

namespace larkspin {

void command_source_unref(CommandSource *command_source) {
  if (command_source->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    g_source_unref(&command_source->source);
}

gboolean command_source_execute_internal(CommandSource *command_source, SourceLock &lock,
                                         guint32 command, gpointer data) {
  /* Declared first: a direct run holds the context until the dispatcher
   * has returned, or until this call returns otherwise. */
  DirectRun direct(command_source->record);
  DirectAttempt attempt = DirectAttempt::kNotTried;
  LoopView attempt_loop;
  for (;;) {
    /* Here `lock` is held and the source is not disposed. */
    RouteSnapshot snapshot = command_source_snapshot(command_source, attempt, attempt_loop);
    RouteDecision decision = decide_route(snapshot);
    if (decision.route != Route::kTryDirect)
      command_source_apply(command_source, snapshot, decision);
    switch (decision.route) {
      case Route::kRunHere:
      case Route::kRunDirectly:
        /* The calling thread holds the context: it iterates it, or nothing
         * else does. */
        lock.unlock();
        if (decision.unknown)
          larkspin_critical("%sNo mainloop has been registered, executing command directly",
                            LOG_PREFIX);
        command_source->dispatcher(command, data, command_source->user_data);
        return TRUE;
      case Route::kQueueForLoop:
        if (!background_loop_take_lease(snapshot.loop)) {
          attempt = DirectAttempt::kNotTried; /* it began to close: look again */
          continue;
        }
        return command_source_queue_and_wait(command_source, lock, command, data, true);
      case Route::kQueueForThread:
      case Route::kQueueForOwner:
        return command_source_queue_and_wait(command_source, lock, command, data, false);
      case Route::kTryDirect:
        attempt_loop = snapshot.loop;
        lock.unlock();
        attempt = direct.try_own();
        lock.lock();
        if (command_source->disposed)
          return command_source_refuse(command_source, data);
        continue;
      case Route::kWaitForLoop:
        lock.unlock();
        background_loop_wait_while_settling();
        break;
      case Route::kWaitForRunner:
        lock.unlock();
        direct.wait_for_runner();
        break;
    }
    attempt = DirectAttempt::kNotTried;
    lock.lock();
    if (command_source->disposed)
      return command_source_refuse(command_source, data);
  }
}

HolderPtr command_holder_new_async(guint32 command, gpointer data) {
  HolderPtr command_holder(g_new(CommandHolder, 1));
  *command_holder = CommandHolder{};
  command_holder->command = command;
  command_holder->data = data;
  command_holder->free_on_finish = TRUE;
  return command_holder;
}

gboolean command_source_execute_async_internal(CommandSource *command_source, SourceLock &lock,
                                               HolderPtr command_holder) {
  command_source_enqueue(command_source, command_holder.release());
  lock.unlock();
  return TRUE;
}

}  // namespace larkspin

extern "C" {

LARKSPIN_EXPORT CommandSource *command_source_new(CommandDispatcher dispatcher,
                                                  gpointer user_data) {
  return command_source_new_full(dispatcher, user_data, FALSE, NULL);
}

LARKSPIN_EXPORT CommandSource *command_source_new_full(CommandDispatcher dispatcher,
                                                       gpointer user_data, gboolean use_runner,
                                                       GMainContext *context) {
  larkspin_return_val_if_fail(dispatcher != NULL || use_runner == TRUE, NULL);

  if (use_runner != FALSE)
    dispatcher = larkspin::runner_dispatcher;
  if (context == NULL)
    context = g_main_context_default();
  g_main_context_ref(context);

  GSource *source = g_source_new(&command_source_funcs, sizeof(CommandSource));
  GSource base = *source;
  auto *command_source =
      new (source) CommandSource(base, dispatcher, user_data, context, use_runner);
  sources_published.fetch_add(1, std::memory_order_release);
  g_source_attach(source, context);
  return command_source;
}

LARKSPIN_EXPORT gboolean command_source_execute(CommandSource *command_source, guint32 command,
                                                gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == FALSE, FALSE);

  larkspin::SourceRef ref(command_source);
  SourceLock lock(command_source->mutex);
  if (command_source->disposed)
    return FALSE;
  return larkspin::command_source_execute_internal(command_source, lock, command, data);
}

LARKSPIN_EXPORT gboolean command_source_execute_async(CommandSource *command_source,
                                                      guint32 command, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == FALSE, FALSE);

  if (larkspin::command_source_is_disposed_unlocked(command_source))
    return FALSE;
  larkspin::HolderPtr command_holder = larkspin::command_holder_new_async(command, data);
  SourceLock lock(command_source->mutex);
  if (command_source->disposed)
    return FALSE;
  return larkspin::command_source_execute_async_internal(command_source, lock,
                                                         std::move(command_holder));
}

LARKSPIN_EXPORT void command_source_dispose(CommandSource *command_source) {
  larkspin_return_if_fail(command_source != NULL);

  SourceLock lock(command_source->mutex);
  command_source->disposed = TRUE;
}

LARKSPIN_EXPORT void command_source_free(CommandSource *command_source) {
  larkspin_return_if_fail(command_source != NULL);

  SourceLock lock(command_source->mutex);
  command_source->disposed = TRUE;
  command_source->destroy_requested = TRUE;
  command_source->has_work.store(true, std::memory_order_release);
  g_main_context_wakeup(command_source->context);
}

LARKSPIN_EXPORT guint command_source_get_command_count(CommandSource *command_source) {
  larkspin_return_val_if_fail(command_source != NULL, 0);

  SourceLock lock(command_source->mutex);
  return command_source->commands.size();
}

LARKSPIN_EXPORT gboolean command_source_wait_for_mainloop(CommandSource *command_source) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);

  constexpr int64_t kPatienceNs = 1000000000;
  if (command_source->thread.load(std::memory_order_acquire) != 0)
    return TRUE;
  const int64_t deadline = larkspin::monotonic_ns() + kPatienceNs;
  learning_waiters.fetch_add(1, std::memory_order_seq_cst);
  gboolean known = FALSE;
  for (;;) {
    uint32_t learnt = threads_learnt.load(std::memory_order_seq_cst);
    if (command_source->thread.load(std::memory_order_seq_cst) != 0) {
      known = TRUE;
      break;
    }
    int64_t left = deadline - larkspin::monotonic_ns();
    if (left <= 0)
      break;
    larkspin::futex_wait_for(threads_learnt, learnt, left);
  }
  learning_waiters.fetch_sub(1, std::memory_order_seq_cst);
  return known;
}

}  // extern "C"
