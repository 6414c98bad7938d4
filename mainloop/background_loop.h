/* Internal: the library's background loop on the default context, as one
 * type over the platform parameter P, owning its whole lifecycle: the
 * phases, the count of starts, the generation of the loop, the word that
 * command sources read to route to it (with the leases of the commands
 * queued for its thread), what its thread drains as a loop closes, the
 * published loop object, the thread handle, and the body of that thread.
 * mainloop.cpp exports start, stop and the getter; command sources read
 * view(), take and return leases, and ask drain_filters().
 *
 * The whole picture, under `lock_` unless said otherwise:
 *
 *   phase_       Stopped -> Starting -> Running -> Closing -> Stopped, or
 *                Closing -> Ended -> Stopped when the loop was quit through
 *                its object with counts still out; Closing -> Starting when
 *                a start came during the last stop's close (`reopen_`): the
 *                same thread then runs a new loop. Written by start() and
 *                stop() on callers' threads, and by open(), quit_seen() and
 *                finish() on the loop thread.
 *   count_       starts not yet matched by a stop.
 *   generation_  the loop the thread runs or opens next.
 *   published_   (atomic, one reference) what mainloop_get_loop_object()
 *                returns: set when a generation starts, NULL from the moment
 *                its close begins (a stop, or its quit seen) and while none
 *                runs.
 *   service_     (atomic) whether the thread takes commands, for which
 *                generation, and how many are leased to it: a lease is out
 *                from the moment a caller queues a command for the thread
 *                until the command leaves the queue. The thread takes
 *                leases while a generation starts and runs, and while it
 *                closes holding the context; once it stops taking them it
 *                answers those out (waiting for the context if need be),
 *                except the ones queued after its close began, which it
 *                hands back to their callers to route again. Taking a lease
 *                races that only on this word.
 *   epoch_       (atomic) bumped as a close begins: commands are stamped
 *                with it when queued, and the closing thread drains only
 *                what was queued before (drain_filters()), so a stream of
 *                commands cannot hold a close.
 *   thread_      the loop thread's handle. Its only transitions: joined by
 *                the last stop (handed over in `reap_` as the thread ends,
 *                or from Ended), joined by a start that finds it in
 *                `reap_`, or detached by the thread itself when nobody
 *                waits to join it.
 *
 * Waits: a starter waits for open(), which the new thread does first
 * thing, needing only the lock. A last stopper waits until the thread has
 * finished the loop, unless it holds the default context, which the thread
 * may need to answer what is leased to it: then it returns at once and the
 * thread ends on its own. GLib can lose a quit that comes just before the
 * thread waits for the context's ownership, so a waiting stopper quits
 * again until the thread has seen it. The thread, closing without the
 * context, waits for its leases to come back (another thread iterating
 * the context answers them) or for the context, whose release nothing
 * announces: it looks again now and then. */
#ifndef LARKSPIN_MAINLOOP_BACKGROUND_LOOP_H
#define LARKSPIN_MAINLOOP_BACKGROUND_LOOP_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "commandsource/route.h"
#include "commandsource/thread_identity.h"

namespace larkspin {

template <class P>
struct Runtime;

enum class LoopPhase : uint8_t { kStopped, kStarting, kRunning, kClosing, kEnded };

template <class P>
class BackgroundLoop {
 public:
  using Loop = typename P::Loop;
  using Lock = std::unique_lock<typename P::Mutex>;

  enum class StartResult { kStarted, kThreadFailed };
  /* kRefused: the last stop on the loop thread; kRefusedCycle: the loop
   * thread waits, through other threads' waits, for the stopper. */
  enum class StopResult { kStopped, kNotRunning, kRefused, kRefusedCycle };

  /* How often a waiting last stopper quits the loop again while its thread
   * has not seen the quit, and how often the closing thread looks for the
   * context while another thread holds it. */
  static constexpr int64_t kRetryNs = 10 * 1000 * 1000;

  explicit BackgroundLoop(Runtime<P> &runtime) : runtime_(runtime) {}
  BackgroundLoop(const BackgroundLoop &) = delete;
  BackgroundLoop &operator=(const BackgroundLoop &) = delete;

  /* mainloop_start(). */
  StartResult start() {
    Lock held(lock_);
    for (;;) {
      switch (phase_) {
        case LoopPhase::kStopped:
          return create_thread(held);
        case LoopPhase::kStarting:
          changed_.wait(held, [this] { return phase_ != LoopPhase::kStarting; });
          continue;
        case LoopPhase::kRunning:
        case LoopPhase::kEnded:
          count_++;
          return StartResult::kStarted;
        case LoopPhase::kClosing:
          if (count_++ > 0)
            return StartResult::kStarted; /* closing after a quit: counts only */
          /* Closing for the last stop: its thread runs a new loop once it
           * has closed this one. That may take a callback of the program's
           * to return, or the context, so nobody waits for it. */
          reopen_ = true;
          next_ = P::loop_new(P::default_context());
          publish(P::loop_ref(next_));
          changed_.notify_all();
          return StartResult::kStarted;
      }
    }
  }

  /* mainloop_stop(). */
  StopResult stop() {
    const bool holds_context = P::is_owner(P::default_context());
    Lock held(lock_);
    changed_.wait(held, [this] { return phase_ != LoopPhase::kStarting; });
    if (phase_ == LoopPhase::kStopped || count_ == 0)
      return StopResult::kNotRunning;
    if (count_ > 1) {
      count_--;
      return StopResult::kStopped;
    }
    /* The last count, on the loop thread, which cannot see itself end. */
    if (on_loop_thread())
      return StopResult::kRefused;
    if (!holds_context)
      return stop_and_wait(held);
    return last_stop(held, false);
  }

  /* mainloop_get_loop_object(): no lock. */
  Loop *object() const { return published_.load(std::memory_order_acquire); }

  bool on_loop_thread() {
    return loop_thread_.load(std::memory_order_acquire) == runtime_.threads.self_id();
  }

 private:
  /* A last stop that waits for the close: published as a wait for the
   * loop thread, and refused if that thread waits for the stopper
   * (published_wait.h). */
  StopResult stop_and_wait(Lock &held);

  /* The last count, with `lock_` held; `waits` when the caller may wait
   * for the loop thread to end. */
  StopResult last_stop(Lock &held, bool waits) {
    count_ = 0;
    const uint32_t generation = generation_;
    /* Counted before the lock is let go of, so that the thread, ending,
     * leaves its handle to be joined. */
    if (waits && phase_ != LoopPhase::kEnded)
      joiners_++;
    switch (phase_) {
      case LoopPhase::kRunning: {
        phase_ = LoopPhase::kClosing;
        begin_closing_locked();
        publish(nullptr);
        Loop *running = P::loop_ref(running_);
        held.unlock();
        /* Wakes the thread in its poll, or waiting for the context. */
        P::loop_quit(running);
        P::loop_unref(running);
        held.lock();
        break;
      }
      case LoopPhase::kClosing:
        /* A start asked for a new loop after the last stop; not any more.
         * Or the loop closes after a quit through its object. */
        if (reopen_) {
          reopen_ = false;
          P::loop_unref(std::exchange(next_, nullptr));
          publish(nullptr);
        }
        break;
      case LoopPhase::kEnded: {
        phase_ = LoopPhase::kStopped;
        typename P::Thread ended = std::exchange(thread_, typename P::Thread{});
        Loop *retired = std::exchange(retired_, nullptr);
        held.unlock();
        join(ended);
        if (retired != nullptr)
          P::loop_unref(retired);
        return StopResult::kStopped;
      }
      case LoopPhase::kStopped:
      case LoopPhase::kStarting:
        break;
    }
    if (waits)
      wait_closed(held, generation);
    return StopResult::kStopped;
  }

 public:
  /* Command sources. */
  LoopView view() const {
    uint64_t word = service_.load(std::memory_order_acquire);
    return {accepting_of(word), loop_thread_.load(std::memory_order_acquire),
            generation_of(word)};
  }

  /* A lease for a command queued now for the thread of `generation`; FALSE
   * if it takes none any more. */
  bool take_lease(uint32_t generation) {
    uint64_t word = service_.load(std::memory_order_relaxed);
    do {
      if (!accepting_of(word) || generation_of(word) != (generation & kGenerationMask))
        return false;
    } while (!service_.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
    return true;
  }

  /* The last lease back wakes a closing thread that waits for them. */
  void return_lease() {
    if ((service_.fetch_sub(1, std::memory_order_seq_cst) & kLeaseMask) == 1 &&
        lease_watchers_.load(std::memory_order_seq_cst) != 0) {
      leases_back_.fetch_add(1, std::memory_order_seq_cst);
      P::futex_wake(leases_back_, INT_MAX);
    }
  }

  unsigned leases() const {
    return static_cast<unsigned>(service_.load(std::memory_order_seq_cst) & kLeaseMask);
  }

  uint32_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }

  /* TRUE for an iteration at `iteration_depth` (g_main_depth() outside
   * the dispatch of its sources) that drains a closing loop on its thread:
   * there only commands queued before the close are dispatched. Iterations
   * nested in a dispatcher dispatch everything, so that a dispatcher
   * waiting for another thread's command gets it. */
  bool drain_filters(int iteration_depth) const {
    return draining_threads_.load(std::memory_order_relaxed) != 0 && draining_ &&
           iteration_depth == 0;
  }

  /* The body of the loop thread; `runtime` is its Runtime<P>. */
  static void *thread_main(void *runtime) {
    static_cast<Runtime<P> *>(runtime)->loop.run_thread();
    return nullptr;
  }

  /* fork(): the forking thread holds the lock across it. */
  void fork_prepare() { lock_.lock(); }
  void fork_parent() { lock_.unlock(); }
  /* In the child only the forking thread exists. Unless that is the loop
   * thread, which goes on, the child's loop starts stopped: the parent's
   * counts are its threads' and stay with the parent. */
  void fork_child(ThreadId self) {
    new (&changed_) typename P::CondVar; /* its waiters are not here */
    joiners_ = 0;
    if (loop_thread_.load(std::memory_order_relaxed) == self) {
      lock_.unlock();
      return;
    }
    phase_ = LoopPhase::kStopped;
    count_ = 0;
    reopen_ = false;
    thread_ = typename P::Thread{}; /* not this process's to join */
    reap_ = typename P::Thread{};
    quit_seen_ = generation_;
    loop_thread_.store(0, std::memory_order_relaxed);
    service_.store(with_service(0, false, generation_), std::memory_order_relaxed);
    lease_watchers_.store(0, std::memory_order_relaxed);
    draining_threads_.store(0, std::memory_order_relaxed);
    for (Loop **loop : {&next_, &running_, &retired_})
      if (Loop *left = std::exchange(*loop, nullptr))
        P::loop_unref(left);
    publish(nullptr);
    lock_.unlock();
  }

 private:
  /* Low 32 bits: leases out. Then the generation (31 bits, compared for
   * equality), then whether the thread takes commands. */
  static constexpr uint64_t kLeaseMask = 0xffffffffu;
  static constexpr int kGenerationShift = 32;
  static constexpr uint32_t kGenerationMask = (uint32_t{1} << 31) - 1;
  static constexpr uint64_t kAccepting = uint64_t{1} << 63;

  static bool accepting_of(uint64_t word) { return (word & kAccepting) != 0; }
  static uint32_t generation_of(uint64_t word) {
    return static_cast<uint32_t>(word >> kGenerationShift) & kGenerationMask;
  }
  static uint64_t with_service(uint64_t word, bool accepting, uint32_t generation) {
    return (word & kLeaseMask) | (accepting ? kAccepting : 0) |
           (uint64_t{generation & kGenerationMask} << kGenerationShift);
  }

  /* With `lock_` held; the leases carry over. */
  void set_service(bool accepting) {
    uint64_t word = service_.load(std::memory_order_relaxed);
    while (!service_.compare_exchange_weak(word, with_service(word, accepting, generation_),
                                           std::memory_order_seq_cst))
      ;
  }

  /* With `lock_` held: commands queued from now on are stamped later than
   * those the closing thread drains. */
  void begin_closing_locked() { epoch_.fetch_add(1, std::memory_order_seq_cst); }

  /* With `lock_` held; `main_loop` comes with a reference for the record. */
  void publish(Loop *main_loop) {
    if (Loop *old = published_.exchange(main_loop, std::memory_order_acq_rel))
      P::loop_unref(old);
  }

  void join(typename P::Thread ended) {
    if (ended != typename P::Thread{})
      P::thread_join(ended);
  }

  /* From Stopped, with `lock_` held: the loop and its thread, which opens
   * the loop first thing, needing only the lock. The loop is made running:
   * a quit before the thread gets to it is not lost, and the loop reports
   * running as soon as the start returns. */
  StartResult create_thread(Lock &held) {
    typename P::Thread ended = std::exchange(reap_, typename P::Thread{});
    Loop *main_loop = P::loop_new(P::default_context());
    typename P::Thread created = P::thread_create(&BackgroundLoop::thread_main, &runtime_);
    if (created == typename P::Thread{}) {
      P::loop_unref(main_loop);
      held.unlock();
      join(ended);
      return StartResult::kThreadFailed;
    }
    generation_++;
    count_ = 1;
    phase_ = LoopPhase::kStarting;
    thread_ = created;
    next_ = main_loop;
    publish(P::loop_ref(main_loop));
    set_service(true);
    changed_.wait(held, [this] { return phase_ != LoopPhase::kStarting; });
    held.unlock();
    join(ended);
    return StartResult::kStarted;
  }

  /* The rest of a last stop that may wait, with `lock_` held: returns once
   * the loop of `generation` has ended (joining its thread), or a later
   * start keeps its thread. */
  void wait_closed(Lock &held, uint32_t generation) {
    while (generation_ == generation && phase_ == LoopPhase::kClosing && !reopen_) {
      if (changed_.wait_for_ns(held, kRetryNs) || quit_seen_ == generation ||
          running_ == nullptr)
        continue;
      Loop *running = P::loop_ref(running_);
      held.unlock();
      P::loop_quit(running);
      P::loop_unref(running);
      held.lock();
    }
    joiners_--;
    typename P::Thread ended = phase_ == LoopPhase::kStopped
                                   ? std::exchange(reap_, typename P::Thread{})
                                   : typename P::Thread{};
    held.unlock();
    join(ended);
  }

  /* The loop thread opens the loop of the current generation; it keeps
   * the loop's reference. */
  Loop *open(ThreadId self) {
    Lock held(lock_);
    phase_ = LoopPhase::kRunning;
    Loop *main_loop = std::exchange(next_, nullptr);
    running_ = P::loop_ref(main_loop);
    loop_thread_.store(self, std::memory_order_release);
    runtime_.registry.register_current(self);
    set_service(true);
    /* Woken after the lock is let go of, which the starter takes at once. */
    held.unlock();
    changed_.notify_all();
    return main_loop;
  }

  /* The loop thread has seen its loop quit. A quit through the object
   * closes it here; the last stop has closed it already. */
  void quit_seen() {
    Lock held(lock_);
    if (phase_ == LoopPhase::kRunning) {
      phase_ = LoopPhase::kClosing;
      begin_closing_locked();
      if (Loop *quit = published_.exchange(nullptr, std::memory_order_acq_rel)) {
        /* Valid until the stop that gives back the last count. */
        if (retired_ != nullptr)
          P::loop_unref(retired_);
        retired_ = quit;
      }
    }
    quit_seen_ = generation_;
    held.unlock();
    changed_.notify_all();
  }

  void stop_taking_leases() {
    Lock held(lock_);
    set_service(false);
  }

  /* Closing without the context: waits until the leased commands have
   * been answered (by whichever thread iterates the context) or the
   * context can be had. TRUE when it holds the context. */
  bool wait_for_leases_or_context(typename P::Context *context) {
    stop_taking_leases();
    lease_watchers_.fetch_add(1, std::memory_order_seq_cst);
    bool owner = false;
    for (;;) {
      uint32_t seen = leases_back_.load(std::memory_order_seq_cst);
      if (leases() == 0)
        break;
      if ((owner = P::acquire(context)))
        break;
      P::futex_wait_for(leases_back_, seen, kRetryNs);
    }
    lease_watchers_.fetch_sub(1, std::memory_order_seq_cst);
    return owner;
  }

  /* The loop thread has closed its loop: TRUE to run a new one. It stops
   * taking commands for it, and hands back those still queued for it. */
  bool finish(ThreadId self) {
    Lock held(lock_);
    const uint32_t ended = generation_;
    const bool again = reopen_;
    typename P::Thread detach{};
    Loop *finished = std::exchange(running_, nullptr);
    Loop *retired = nullptr;
    if (again) {
      reopen_ = false;
      generation_++;
      phase_ = LoopPhase::kStarting;
      set_service(true);
    } else {
      set_service(false);
      loop_thread_.store(0, std::memory_order_release);
      runtime_.registry.forget_current(self);
      phase_ = count_ == 0 ? LoopPhase::kStopped : LoopPhase::kEnded;
      if (phase_ == LoopPhase::kStopped) {
        retired = std::exchange(retired_, nullptr);
        if (joiners_ > 0)
          reap_ = std::exchange(thread_, typename P::Thread{});
        else
          detach = std::exchange(thread_, typename P::Thread{});
      }
    }
    held.unlock();
    changed_.notify_all();
    P::loop_unref(finished);
    if (retired != nullptr)
      P::loop_unref(retired);
    if (leases() != 0)
      hand_back_leased(ended);
    /* Never joined now: the thread is detached once it ends. */
    if (detach != typename P::Thread{})
      P::thread_detach(detach);
    return again;
  }

  void hand_back_leased(uint32_t generation);

  /* Drains what was pending on the context when the loop began to close,
   * up to the default idle priority (the teardowns of sources freed
   * before, the commands queued before), holding the context. */
  void drain(typename P::Context *context) {
    typename P::IdleMarker marker(context);
    draining_ = true;
    draining_threads_.fetch_add(1, std::memory_order_relaxed);
    while (!marker.passed())
      P::iterate(context, true);
    draining_threads_.fetch_sub(1, std::memory_order_relaxed);
    draining_ = false;
  }

  /* The loop thread. It iterates the loop itself rather than with
   * g_main_loop_run(), which would lose a quit that came before it: the
   * loop is made running and runs until quit. It holds the default context
   * from the first iteration that gets it to the end of each loop; until
   * then an iteration waits for it (woken by the holder letting go, or by
   * a quit), and a QuitWatch keeps the iteration that gets it from
   * sleeping in its poll once the loop has been quit. */
  void run_thread() {
    const ThreadId self = runtime_.threads.become_background_loop_thread();
    typename P::Context *context = P::default_context();
    do {
      Loop *main_loop = open(self);
      bool owner = P::acquire(context);
      {
        typename P::QuitWatch watch;
        if (!owner)
          watch.attach(context, main_loop);
        while (P::loop_is_running(main_loop)) {
          P::iterate(context, true);
          if (!owner && (owner = P::acquire(context)))
            watch.detach();
        }
      }
      quit_seen();
      if (!owner && !(owner = P::acquire(context)))
        owner = wait_for_leases_or_context(context);
      if (owner) {
        drain(context);
        P::release(context);
      }
      /* Whoever waits in an iteration for the context gets it now, and must
       * not sleep in its poll for a wake-up this thread consumed. */
      P::wakeup(context);
      P::loop_unref(main_loop);
    } while (finish(self));
  }

  Runtime<P> &runtime_;
  /* Guards everything here but the atomics, which it writes. Held for
   * short steps only: every wait on `changed_` lets go of it, and nothing
   * holds it while it waits for another thread or calls into a loop. The
   * one exception is fork(), whose prepare handler takes it, then the
   * context records' lock (context_record.h), then the thread records'
   * (thread_records.h), which nothing else takes with it. */
  typename P::Mutex lock_;
  typename P::CondVar changed_;
  LoopPhase phase_ = LoopPhase::kStopped;
  int count_ = 0;
  uint32_t generation_ = 0;
  bool reopen_ = false;
  uint32_t quit_seen_ = 0;
  int joiners_ = 0;
  Loop *next_ = nullptr;    /* the loop the thread opens next, one reference */
  Loop *running_ = nullptr; /* the loop the thread runs, one reference */
  Loop *retired_ = nullptr; /* quit through its object, until the last stop */
  typename P::Thread thread_{};
  typename P::Thread reap_{};
  typename P::template Atomic<Loop *> published_{nullptr};
  typename P::template Atomic<ThreadId> loop_thread_{0};
  typename P::template Atomic<uint64_t> service_{0};
  typename P::template Atomic<uint32_t> epoch_{0};
  /* The closing thread waits on `leases_back_` for its leases while it
   * counts in `lease_watchers_`. */
  typename P::template Atomic<uint32_t> leases_back_{0};
  typename P::template Atomic<uint32_t> lease_watchers_{0};
  std::atomic<int> draining_threads_{0};
  static inline thread_local bool draining_ __attribute__((tls_model("initial-exec"))) = false;
};

}  // namespace larkspin

#endif /* LARKSPIN_MAINLOOP_BACKGROUND_LOOP_H */
