/* Internal: one command source, over the platform parameter P. The record
 * begins with the platform's source header (a GSource in the library); its
 * queue, flags and counts follow, with what prepare reads on every
 * iteration first. The GSource callbacks (commandsource.cpp) call
 * prepare() and dispatch(); the synchronous path is sync_call.h.
 *
 * Lock: `mutex` guards the queue, the holders in it, `destroy_requested`
 * and the writes of `disposed`; it is taken with no other lock of the
 * library held, and never held while a dispatcher runs.
 *
 * Lifetime: the library holds the platform's creation reference on behalf
 * of `refs`: one count for the source until its teardown and one for each
 * synchronous call inside the library (and each walk that hands commands
 * back). Whoever drops the last count drops that reference; only then may
 * the platform finalize the source. So a caller that lets go of the mutex
 * to wait, and locks it again, never touches freed memory. */
#ifndef LARKSPIN_COMMANDSOURCE_SOURCE_H
#define LARKSPIN_COMMANDSOURCE_SOURCE_H

#include <glib.h>

#include <atomic>
#include <mutex>
#include <new>

#include "commandsource/command_queue.h"
#include "commandsource/commandsource.h"
#include "commandsource/context_record.h"
#include "commandsource/hot_loop.h"
#include "commandsource/spin_budget.h"
#include "commandsource/thread_identity.h"
#include "commandsource/thread_records.h"
#include "common/log.h"

namespace larkspin {

template <class P>
struct Runtime;

/* Code of every runner command. */
constexpr guint32 RUNNER_COMMAND = 0xDEADBEEF;

template <class P>
struct SourceCore {
  using Holder = CommandHolder<P>;
  using Lock = std::unique_lock<typename P::Mutex>;
  template <class T>
  using Atomic = typename P::template Atomic<T>;

  /* `base_` is the header the platform made; it is kept as it is. */
  SourceCore(const typename P::SourceBase &base_, Runtime<P> *runtime_,
             CommandDispatcher dispatcher_, gpointer user_data_,
             typename P::Context *context_, gboolean is_runner_)
      : base(base_), dispatcher(dispatcher_), user_data(user_data_), runtime(runtime_),
        context(context_), context_is_default(context_ == P::default_context()),
        is_runner(is_runner_) {}

  typename P::SourceBase base;
  /* destroy_requested || !commands.empty(), updated under `mutex` by every
   * change of either, so that prepare need not take the lock. */
  Atomic<bool> has_work{false};
  /* The thread iterating `context`, 0 until known; read without the lock.
   * Set by the first prepare (never by a direct run's own iteration), or
   * from the main-loop record; put back to 0 when it turns out stale. */
  Atomic<ThreadId> thread{0};
  /* Whether that thread stays awake between commands: read by prepare too. */
  HotLoop<P> hot;
  CommandQueue<P> commands;
  typename P::Mutex mutex;
  CommandDispatcher dispatcher;
  gpointer user_data;
  /* Written under `mutex`; atomic so that submitters can refuse without
   * allocating before they take the lock. */
  Atomic<gboolean> disposed{FALSE};
  bool destroy_requested = false;
  Atomic<unsigned> refs{1};
  /* How long synchronous callers watch for their answer, and where the
   * thread that dispatched last may run (published by it), so that callers
   * that could only share its one CPU do not watch at all. */
  SpinBudget spin;
  std::atomic<CpuSpan> dispatcher_cpus{kSeveralCpus};
  /* Whether the last synchronous caller could watch beside that thread
   * (published by the caller); only then does the thread stay awake
   * between commands (`hot`). */
  std::atomic<bool> callers_beside{false};
  Runtime<P> *runtime;
  typename P::Context *context; /* one reference, owned */
  ContextRecord<P> *record = nullptr; /* one reference, owned */
  /* The record's list of its sources, under the record's lock. */
  SourceCore *record_prev = nullptr;
  SourceCore *record_next = nullptr;
  gboolean context_is_default;
  gboolean is_runner; /* as given at creation, not reduced to TRUE/FALSE */

  /* Attaching: joins the record of its context. */
  void join_record() {
    record = runtime->records.acquire(context);
    std::lock_guard<typename P::Mutex> held(record->lock);
    record_next = record->sources;
    if (record_next != nullptr)
      record_next->record_prev = this;
    record->sources = this;
  }

  /* Finalizing: leaves it. */
  void leave_record() {
    {
      std::lock_guard<typename P::Mutex> held(record->lock);
      if (record_prev != nullptr)
        record_prev->record_next = record_next;
      else
        record->sources = record_next;
      if (record_next != nullptr)
        record_next->record_prev = record_prev;
    }
    runtime->records.release(record);
  }

  void ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  /* A count for a walk that found the source in its record: none once the
   * last count has gone (the source is being finalized). */
  bool try_ref() {
    unsigned count = refs.load(std::memory_order_relaxed);
    do {
      if (count == 0)
        return false;
    } while (!refs.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    return true;
  }
  /* Drops one count, and with the last the platform's reference. */
  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      P::source_unref(&base);
  }

  /* A first look at `disposed` without the lock, so that a call to a
   * disposed source is refused before allocating; the answer is final only
   * under it. */
  bool disposed_at_a_glance() const { return disposed.load(std::memory_order_relaxed); }

  /* GLib prepares a source on the thread that iterates its context, so
   * holding the context is never enough to be learnt; nor is iterating it
   * inside a direct run, which ends with the run. */
  void learn_thread() {
    if (thread.load(std::memory_order_relaxed) != 0)
      return;
    ThreadId self = runtime->threads.self_id();
    if (record->is_direct_runner(self))
      return;
    thread.store(self, std::memory_order_seq_cst);
    runtime->learning.announce();
  }

  /* With the mutex held, on the background loop's thread while it drains a
   * closing loop: the next command is one it handles there, queued before
   * the loop began to close. Later ones are handed back, or wait for
   * whoever iterates the context next. */
  bool next_is_for_closing_loop_locked() const {
    Holder *next = commands.front();
    return next != nullptr && next->epoch != runtime->loop.epoch();
  }

  /* Ready when there is work: a queued command or a requested teardown.
   * The flag is read without the lock, so the loop thread does not
   * contend with submitters once per iteration; a submitter that makes it
   * true wakes the context afterwards unless the thread stays awake
   * (hot_loop.h), so a stale FALSE only delays until the poll returns.
   * `*timeout` is 0 while the thread stays awake, -1 otherwise. */
  bool prepare(int *timeout) {
    learn_thread();
    *timeout = hot.stays_awake() ? 0 : -1;
    if (!has_work.load(std::memory_order_seq_cst))
      return false;
    if (!context_is_default || !runtime->loop.drain_filters(P::depth()))
      return true;
    std::lock_guard<typename P::Mutex> held(mutex);
    return destroy_requested || next_is_for_closing_loop_locked();
  }

  /* With the mutex held: takes `holder` off the queue, with what it held
   * (its lease, its place among a direct run's waiters). */
  void unlink_locked(Holder *holder) {
    commands.unlink(holder);
    if (commands.empty())
      has_work.store(destroy_requested, std::memory_order_relaxed);
    if (holder->server == Server::kLoop)
      runtime->loop.return_lease();
    else if (holder->server == Server::kRunner)
      record->runner_waiters.fetch_sub(1, std::memory_order_seq_cst);
    holder->server = Server::kNone;
  }

  /* Appends under the mutex. The context is woken only when the queue was
   * empty: a non-empty queue keeps the source ready, so the context's
   * thread comes back without sleeping, and a burst of commands costs one
   * wake-up. */
  void enqueue_locked(Holder *holder) {
    larkspin_assert(disposed == FALSE);
    if (context_is_default)
      holder->epoch = runtime->loop.epoch();
    bool was_empty = commands.empty();
    commands.push_back(holder);
    if (holder->server == Server::kRunner)
      record->runner_waiters.fetch_add(1, std::memory_order_seq_cst);
    if (was_empty) {
      has_work.store(true, std::memory_order_seq_cst);
      if (!hot.awake())
        P::wakeup(context);
    }
  }

  /* Called with or without the mutex: the holder is off the queue, so
   * nobody else reaches it. It must not be touched afterwards: a
   * synchronous caller may return as soon as its event is set. */
  void finish(Holder *holder, Outcome outcome) {
    finish(holder, outcome, holder->queued_ns != 0 ? P::now_ns() : 0);
  }

  /* The same, answered at `now_ns` (read only when needed). */
  void finish(Holder *holder, Outcome outcome, int64_t now_ns) {
    larkspin_assert(holder != NULL);
    if (is_runner)
      larkspin_assert(holder->data != NULL);
    if (holder->free_on_finish) {
      P::free(holder);
      return;
    }
    holder->outcome = outcome;
    if (outcome == Outcome::kExecuted && holder->queued_ns != 0)
      spin.observe(now_ns - holder->queued_ns);
    holder->level->event.set();
  }

  /* The teardown branch of dispatch, entered with the mutex held: every
   * queued command is discarded and the source leaves its context. */
  void finish_all_commands(Lock &lock) {
    larkspin_assert(disposed);
    while (Holder *holder = commands.front()) {
      unlink_locked(holder);
      if (is_runner)
        P::free(holder->data); /* the RunnerData its command never reached */
      finish(holder, Outcome::kCancelled);
    }
    has_work.store(false, std::memory_order_relaxed);
    lock.unlock();
    P::source_destroy(&base);
    unref();
  }

  void dispatch() {
    Lock lock(mutex);
    if (destroy_requested) {
      finish_all_commands(lock);
      return;
    }
    if (context_is_default && runtime->loop.drain_filters(P::depth() - 1) &&
        !next_is_for_closing_loop_locked())
      return;
    /* One command per dispatch, so other sources of the context get a turn. */
    Holder *holder = commands.front();
    if (holder == nullptr)
      return;
    unlink_locked(holder);
    lock.unlock();
    /* Its caller waits for this thread now, wherever it was sent. Most
     * often it was sent here: the caller's record is then left alone. */
    if (holder->level != nullptr) {
      ThreadId self = runtime->threads.self_id();
      if (holder->target != self)
        holder->level->answered_by(self);
    }
    CpuSpan cpus = P::current_cpu_span();
    if (dispatcher_cpus.load(std::memory_order_relaxed) != cpus)
      dispatcher_cpus.store(cpus, std::memory_order_relaxed);
    bool synchronous = holder->level != nullptr;
    if (synchronous)
      hot.command_taken(holder->queued_ns);
    dispatcher(holder->command, holder->data, user_data);
    /* Finished without the lock: taking it again would only contend with
     * submitters. */
    if (!synchronous) {
      finish(holder, Outcome::kExecuted);
      return;
    }
    int64_t answered_ns = P::now_ns();
    finish(holder, Outcome::kExecuted, answered_ns);
    hot.answered(answered_ns, callers_beside.load(std::memory_order_relaxed));
  }

  /* command_source_free(): refuses new commands, and the next dispatch on
   * the context's thread tears the source down. */
  void request_teardown() {
    Lock lock(mutex);
    disposed = TRUE;
    destroy_requested = true;
    has_work.store(true, std::memory_order_release);
    P::wakeup(context);
  }

  void dispose() {
    Lock lock(mutex);
    disposed = TRUE;
  }

  guint command_count() {
    Lock lock(mutex);
    return commands.size();
  }

  /* The holder of an asynchronous command, from the platform's allocator.
   * Submitters make it before they take the mutex, which the context's
   * thread then waits less for. */
  static Holder *new_async_holder(guint32 command, gpointer data) {
    auto *holder = new (P::alloc(sizeof(Holder))) Holder;
    holder->command = command;
    holder->data = data;
    holder->free_on_finish = true;
    return holder;
  }

  /* An asynchronous command, with a holder from new_async_holder(). */
  gboolean submit_async(Holder *holder) {
    Lock lock(mutex);
    if (disposed) {
      P::free(holder);
      return FALSE;
    }
    enqueue_locked(holder);
    return TRUE;
  }
};

/* One count of a source's `refs`, for a call from its start to its return. */
template <class P>
class SourceRef {
 public:
  explicit SourceRef(SourceCore<P> *source) : source_(source) { source_->ref(); }
  ~SourceRef() { source_->unref(); }
  SourceRef(const SourceRef &) = delete;
  SourceRef &operator=(const SourceRef &) = delete;

 private:
  SourceCore<P> *source_;
};

/* Hands back to their callers the synchronous commands queued on the
 * sources of `record` for which `mine` holds: the thread they waited for
 * (a background loop that ends, a direct run that ends) will not answer
 * them. Each caller finds its command off the queue and routes it again.
 * Takes the record's lock and then each source's mutex, one at a time;
 * a source found in the record is held by a count meanwhile. */
template <class P, class Mine>
void hand_back_queued(ContextRecord<P> *record, Mine mine) {
  GPtrArray *sources = g_ptr_array_new();
  {
    std::lock_guard<typename P::Mutex> held(record->lock);
    for (SourceCore<P> *source = record->sources; source != nullptr; source = source->record_next)
      if (source->try_ref())
        g_ptr_array_add(sources, source);
  }
  for (guint i = 0; i < sources->len; i++) {
    auto *source = static_cast<SourceCore<P> *>(g_ptr_array_index(sources, i));
    CommandHolder<P> *handed = nullptr;
    {
      std::lock_guard<typename P::Mutex> held(source->mutex);
      CommandHolder<P> *holder = source->commands.front();
      while (holder != nullptr) {
        CommandHolder<P> *next = holder->next;
        if (holder->level != nullptr && mine(*holder)) {
          source->unlink_locked(holder);
          holder->outcome = Outcome::kHandedBack;
          holder->next = handed; /* off the queue: the link is free */
          handed = holder;
        }
        holder = next;
      }
    }
    /* Woken outside the mutex, which each caller takes again at once. */
    while (handed != nullptr) {
      CommandHolder<P> *holder = handed;
      handed = holder->next;
      holder->level->event.set();
    }
    source->unref();
  }
  g_ptr_array_free(sources, TRUE);
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_SOURCE_H */
