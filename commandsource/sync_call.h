/* Internal: the synchronous path of command_source_execute() and
 * command_source_run(), over the platform parameter P: take a snapshot,
 * decide the route (route.h), and either run the command in the calling
 * thread or queue it, in the wait the caller publishes, and wait for the
 * thread that answers it. That thread either answers (dispatches or
 * discards it) or, when it will not (a background loop that ends, a direct
 * run that ends, an owner that never iterates), hands it back; the caller
 * then routes it again. No caller ever waits for another thread to change
 * state, only for its own command. */
#ifndef LARKSPIN_COMMANDSOURCE_SYNC_CALL_H
#define LARKSPIN_COMMANDSOURCE_SYNC_CALL_H

#include "commandsource/published_wait.h"
#include "commandsource/route.h"
#include "commandsource/source.h"

namespace larkspin {

/* One caller's attempt to run a command itself. The context is held from
 * a successful try_own() until end(), which hands back the commands that
 * other callers queued for this run and that its dispatcher did not
 * dispatch (by iterating the context itself). */
template <class P>
class DirectRun {
 public:
  DirectRun(ContextRecord<P> *record, ThreadId self) : record_(record), self_(self) {}
  ~DirectRun() { end(); }
  DirectRun(const DirectRun &) = delete;
  DirectRun &operator=(const DirectRun &) = delete;

  Attempt try_own() {
    std::lock_guard<typename P::Mutex> held(record_->lock);
    if (P::acquire(record_->context)) {
      record_->runner.store(self_, std::memory_order_relaxed);
      owned_ = true;
      return Attempt::kOwned;
    }
    runner_ = record_->runner.load(std::memory_order_relaxed);
    if (runner_ == 0)
      return Attempt::kOtherOwner;
    ticket_ = record_->runs_ended.load(std::memory_order_seq_cst);
    return Attempt::kRunner;
  }

  /* After Attempt::kRunner: the number of the run that refused, and its
   * thread. */
  uint64_t ticket() const { return ticket_; }
  ThreadId runner() const { return runner_; }

  /* Called with no lock of the library held. */
  void end() {
    if (!owned_)
      return;
    owned_ = false;
    uint64_t ended;
    {
      std::lock_guard<typename P::Mutex> held(record_->lock);
      P::release(record_->context);
      record_->runner.store(0, std::memory_order_relaxed);
      ended = record_->runs_ended.fetch_add(1, std::memory_order_seq_cst) + 1;
    }
    if (record_->runner_waiters.load(std::memory_order_seq_cst) != 0)
      hand_back_queued(record_, [ended](const CommandHolder<P> &holder) {
        return holder.server == Server::kRunner && holder.ticket < ended;
      });
  }

 private:
  ContextRecord<P> *record_;
  ThreadId self_;
  ThreadId runner_ = 0;
  bool owned_ = false;
  uint64_t ticket_ = 0;
};

template <class P>
class SyncCall {
 public:
  using Source = SourceCore<P>;
  using Lock = typename Source::Lock;
  using Holder = CommandHolder<P>;

  /* How often a caller waiting for a holder nobody knows looks again:
   * such a holder may let go of the context without ever iterating it. */
  static constexpr int64_t kOwnerPollNs = 10 * 1000 * 1000;

  /* command_source_execute() and command_source_run(), after their
   * preconditions: the call holds a count of the source from its start to
   * its return, so that its memory stays whatever the teardown does. A
   * runner's `data` is its RunnerData, released here if refused. */
  static gboolean call(Source *source, guint32 command, gpointer data) {
    SourceRef<P> ref(source);
    Lock lock(source->mutex);
    if (source->disposed)
      return refuse(source, lock, data);
    return execute(source, lock, command, data);
  }

  /* command_source_wait_for_mainloop(): the source may be freed and torn
   * down meanwhile. */
  static gboolean wait_for_thread(Source *source, int64_t patience_ns) {
    SourceRef<P> ref(source);
    return source->runtime->learning.wait_until_known(source->thread, patience_ns);
  }

 private:
  /* Entered with `lock` holding the source's mutex and the source not
   * disposed; returns with `lock` let go of. */
  static gboolean execute(Source *source, Lock &lock, guint32 command, gpointer data) {
    /* Declared first, so that it goes last: a direct run holds the context
     * until the dispatcher has returned and `lock` is let go of. */
    const typename ThreadRecords<P>::Self self = source->runtime->threads.self();
    DirectRun<P> direct(source->record, self.id);
    Attempt attempt = Attempt::kNotTried;
    WaitKind refused_through = WaitKind::kCommand;
    for (;;) {
      /* Here `lock` is held and the source is not disposed. */
      RouteSnapshot snapshot = snapshot_of(source, attempt, self.id);
      RouteDecision decision = decide_route(snapshot);
      if (decision.route != Route::kTryDirect)
        apply(source, snapshot, decision);
      Outcome outcome = Outcome::kHandedBack;
      switch (decision.route) {
        case Route::kRunHere:
        case Route::kRunDirectly:
          /* The calling thread holds the context: it iterates it, or
           * nothing else does. */
          lock.unlock();
          if (decision.unknown)
            P::critical_no_mainloop();
          source->dispatcher(command, data, source->user_data);
          return TRUE;
        case Route::kTryDirect:
          lock.unlock();
          attempt = direct.try_own();
          lock.lock();
          if (source->disposed)
            return refuse(source, lock, data);
          continue;
        case Route::kQueueForLoop:
          if (!source->runtime->loop.take_lease(snapshot.loop.generation))
            break; /* it no longer takes commands: look again */
          outcome = queue_and_wait(source, lock,
                                   {command, data, Server::kLoop, snapshot.loop.generation,
                                    decision.target, &refused_through, self});
          break;
        case Route::kQueueForThread:
          outcome = queue_and_wait(
              source, lock,
              {command, data, Server::kThread, 0, decision.target, &refused_through, self});
          break;
        case Route::kQueueForRunner:
          outcome = queue_and_wait(source, lock,
                                   {command, data, Server::kRunner, direct.ticket(),
                                    direct.runner(), &refused_through, self});
          break;
        case Route::kQueueForOwner:
          outcome = queue_and_wait(source, lock,
                                   {command, data, Server::kOwner, 0, 0, &refused_through, self});
          break;
      }
      switch (outcome) {
        case Outcome::kExecuted:
          return TRUE;
        case Outcome::kCancelled:
          return FALSE;
        case Outcome::kRefused:
          return refuse_cycle(source, data, refused_through);
        case Outcome::kPending:
        case Outcome::kHandedBack:
          break;
      }
      attempt = Attempt::kNotTried;
      if (!lock.owns_lock())
        lock.lock();
      if (source->disposed)
        return refuse(source, lock, data);
    }
  }

  /* What the caller can see now, with the mutex held. The background loop
   * is read only where it matters: on the default context, or for a
   * source that learnt a loop thread. */
  static RouteSnapshot snapshot_of(Source *source, Attempt attempt, ThreadId self) {
    RouteSnapshot snapshot{};
    snapshot.holds_context = attempt == Attempt::kNotTried && P::is_owner(source->context);
    snapshot.is_default = source->context_is_default;
    snapshot.self = self;
    snapshot.recorded = source->thread.load(std::memory_order_acquire);
    if (snapshot.is_default)
      snapshot.registered = source->runtime->registry.id();
    if (snapshot.is_default || is_background_loop_thread(snapshot.recorded))
      snapshot.loop = source->runtime->loop.view();
    snapshot.attempt = attempt;
    return snapshot;
  }

  static void apply(Source *source, const RouteSnapshot &snapshot,
                    const RouteDecision &decision) {
    if (decision.forget_recorded) {
      ThreadId expected = snapshot.recorded;
      source->thread.compare_exchange_strong(expected, 0);
    }
    if (decision.adopt_registered) {
      ThreadId expected = 0;
      if (source->thread.compare_exchange_strong(expected, snapshot.registered))
        source->runtime->learning.announce();
    }
  }

  /* A command refused after all: the source was disposed while its caller
   * routed it again. */
  static gboolean refuse(Source *source, Lock &lock, gpointer data) {
    lock.unlock();
    if (source->is_runner)
      P::free(data);
    return FALSE;
  }

  /* A command refused because its wait would close a cycle that cannot be
   * served: the critical names what the thread it went to waits for. */
  static gboolean refuse_cycle(Source *source, gpointer data, WaitKind kind) {
    if (kind == WaitKind::kStop)
      P::critical_cycle_through_stop();
    else
      P::critical_cycle_without_context();
    if (source->is_runner)
      P::free(data);
    return FALSE;
  }

  struct Queued {
    guint32 command;
    gpointer data;
    Server server;
    uint64_t ticket;
    ThreadId target; /* the thread that answers, 0 if not known */
    /* Set for an Outcome::kRefused: what the thread it went to waits for. */
    WaitKind *refused_through;
    typename ThreadRecords<P>::Self self;
  };

  /* Queues the caller's holder (in its published wait) for its server and
   * waits until it has been answered or handed back; returns with `lock`
   * let go of. The wait is published first; a wait that would close a
   * cycle hands the command to the thread it goes to instead, or is
   * refused. */
  static Outcome queue_and_wait(Source *source, Lock &lock, const Queued &queued) {
    Runtime<P> &runtime = *source->runtime;
    PublishedWait<P> wait(queued.self.record, queued.target, WaitKind::kCommand);
    unsigned ahead = source->commands.size();
    Holder &holder = wait.holder();
    holder = Holder{};
    holder.command = queued.command;
    holder.data = queued.data;
    holder.source = source;
    holder.level = wait.own_level();
    holder.target = queued.target;
    holder.server = queued.server;
    holder.ticket = queued.ticket;
    if (wait.published() && queued.target != 0) {
      CycleLook<P> look = look_for_cycle(runtime.threads, queued.target, queued.self.id);
      if (look.verdict == CycleLook<P>::kRefuse) {
        if (queued.server == Server::kLoop)
          runtime.loop.return_lease();
        lock.unlock();
        *queued.refused_through = look.kind;
        return Outcome::kRefused;
      }
      if (look.verdict == CycleLook<P>::kServe) {
        holder.server = Server::kNone;
        if (look.level->deliver(&holder, look.stamp)) {
          if (queued.server == Server::kLoop)
            runtime.loop.return_lease();
          lock.unlock();
          wait.wait(-1);
          return holder.outcome;
        }
        holder.server = queued.server; /* it stopped waiting: queue as usual */
      }
    }
    holder.queued_ns = ahead == 0 ? P::now_ns() : 0;
    source->enqueue_locked(&holder);
    /* A direct run that ended before this command was queued may not have
     * seen it; the ticket tells. */
    if (queued.server == Server::kRunner &&
        source->record->runs_ended.load(std::memory_order_seq_cst) != queued.ticket) {
      source->unlink_locked(&holder);
      lock.unlock();
      return Outcome::kHandedBack;
    }
    uint32_t spin_ns = source->spin.limit_ns(ahead);
    CpuSpan answering_cpus = source->dispatcher_cpus.load(std::memory_order_relaxed);
    lock.unlock();
    /* Watch for the answer first, unless this thread could only share a CPU
     * with the one that answers; which that thread learns, to stay awake
     * between commands only beside its callers. */
    bool beside = P::can_spin_beside(answering_cpus);
    if (source->callers_beside.load(std::memory_order_relaxed) != beside)
      source->callers_beside.store(beside, std::memory_order_relaxed);
    if (spin_ns != 0 && beside && !wait.event().spin_for(spin_ns))
      P::spun_in_vain();
    if (queued.server == Server::kOwner)
      wait_for_unknown_owner(source, lock, holder, wait);
    else
      wait.wait(-1);
    return holder.outcome;
  }

  /* Nothing tells when a thread the source does not know lets go of the
   * context, so the caller looks again now and then: a command still
   * queued is taken back and routed again, to the thread the source has
   * learnt meanwhile (published then as the one waited for, which a cycle
   * of waits needs), or to the context once its holder has let go. */
  static void wait_for_unknown_owner(Source *source, Lock &lock, Holder &holder,
                                     PublishedWait<P> &wait) {
    if (wait.wait(kOwnerPollNs))
      return;
    lock.lock();
    if (!holder.queued) {
      /* Taken by a dispatch: its answer comes. */
      lock.unlock();
      wait.wait(-1);
      return;
    }
    source->unlink_locked(&holder);
    holder.outcome = Outcome::kHandedBack;
    lock.unlock();
  }
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_SYNC_CALL_H */
