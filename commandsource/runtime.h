/* Internal: the process-wide state of the library's concurrency core, over
 * the platform parameter P. The library keeps one Runtime<GlibPlatform>
 * (runtime.cpp); the protocol check makes one per explored run.
 *
 *  - `threads`: a record of each thread that calls in, with its identity
 *    and the waits it is in (thread_records.h).
 *  - `loop`: the background loop (mainloop/background_loop.h), one type
 *    that owns its whole lifecycle under its own lock.
 *  - `records`: the main contexts with command sources (context_record.h).
 *  - `registry`: the process's main-loop thread, which command sources on
 *    the default context route to before they know better.
 *  - `learning`: the wake-ups of command_source_wait_for_mainloop().
 *
 * Each part has its own lock or none; no function holds two of them (but
 * the fork handlers, which hold the loop's, the records' and the thread
 * records' across fork()), and none is held while a dispatcher, runner
 * function or callback runs. */
#ifndef LARKSPIN_COMMANDSOURCE_RUNTIME_H
#define LARKSPIN_COMMANDSOURCE_RUNTIME_H

#include <climits>
#include <cstdint>

#include "commandsource/context_record.h"
#include "commandsource/source.h"
#include "commandsource/thread_identity.h"
#include "commandsource/thread_records.h"
#include "mainloop/background_loop.h"

namespace larkspin {

/* The registered main-loop thread: its id for routing and its handle for
 * command_source_get_mainloop_thread(). Written by registration and by the
 * ending loop thread, read anywhere without a lock. */
template <class P>
class MainLoopRegistry {
 public:
  void register_current(ThreadId self) {
    handle_.store(P::self_handle(), std::memory_order_release);
    id_.store(self, std::memory_order_release);
  }

  ThreadId id() const { return id_.load(std::memory_order_acquire); }
  typename P::ThreadHandle handle() const { return handle_.load(std::memory_order_acquire); }

  /* Called by the background loop's thread as it ends: clears the record
   * if it still names the calling thread (a newer registration stays), so
   * that no command is routed to a thread that no longer iterates. */
  void forget_current(ThreadId self) {
    if (id_.compare_exchange_strong(self, 0, std::memory_order_acq_rel)) {
      typename P::ThreadHandle handle = P::self_handle();
      handle_.compare_exchange_strong(handle, typename P::ThreadHandle{},
                                      std::memory_order_acq_rel);
    }
  }

  /* In a child of fork(): a registered background loop thread is not
   * there, unless it is the one that forked. */
  void fork_child(ThreadId self) {
    ThreadId id = id_.load(std::memory_order_relaxed);
    if (is_background_loop_thread(id) && id != self) {
      id_.store(0, std::memory_order_relaxed);
      handle_.store(typename P::ThreadHandle{}, std::memory_order_relaxed);
    }
  }

 private:
  typename P::template Atomic<ThreadId> id_{0};
  typename P::template Atomic<typename P::ThreadHandle> handle_{};
};

/* Callers of command_source_wait_for_mainloop() sleep on this count of
 * sources that learnt their thread; each learning bumps it, and wakes them
 * if there are any. Learning is rare, so the dispatch path never gets
 * here. */
template <class P>
class ThreadLearning {
 public:
  void announce() {
    learnt_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0)
      P::futex_wake(learnt_, INT_MAX);
  }

  /* Returns TRUE once `thread` is non-zero, FALSE after `patience_ns`. */
  bool wait_until_known(const typename P::template Atomic<ThreadId> &thread,
                        int64_t patience_ns) {
    if (thread.load(std::memory_order_acquire) != 0)
      return true;
    const int64_t deadline = P::now_ns() + patience_ns;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool known = false;
    for (;;) {
      uint32_t learnt = learnt_.load(std::memory_order_seq_cst);
      if (thread.load(std::memory_order_seq_cst) != 0) {
        known = true;
        break;
      }
      int64_t left = deadline - P::now_ns();
      if (left <= 0)
        break;
      P::futex_wait_for(learnt_, learnt, left);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return known;
  }

 private:
  typename P::template Atomic<uint32_t> learnt_{0};
  typename P::template Atomic<uint32_t> waiters_{0};
};

template <class P>
struct Runtime {
  Runtime() : loop(*this) {}
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  ThreadRecords<P> threads;
  BackgroundLoop<P> loop;
  ContextRecords<P> records;
  MainLoopRegistry<P> registry;
  ThreadLearning<P> learning;

  /* fork(): the forking thread holds the locks a child could otherwise
   * find held by a thread it does not have, in this order, which is the
   * only place the library holds more than one lock at a time. */
  void fork_prepare() {
    loop.fork_prepare();
    records.fork_prepare();
    threads.fork_prepare();
  }
  void fork_parent() {
    threads.fork_parent();
    records.fork_parent();
    loop.fork_parent();
  }
  void fork_child() {
    threads.fork_child();
    const ThreadId self = threads.self_id();
    records.fork_child(self);
    registry.fork_child(self);
    loop.fork_child(self);
  }
};

/* The loop thread has stopped taking commands for `generation`: those
 * still queued for it go back to their callers. */
template <class P>
void BackgroundLoop<P>::hand_back_leased(uint32_t generation) {
  ContextRecord<P> *record = runtime_.records.find(P::default_context());
  if (record == nullptr)
    return;
  const uint64_t leased = generation & kGenerationMask;
  hand_back_queued(record, [leased](const CommandHolder<P> &holder) {
    return holder.server == Server::kLoop && holder.ticket == leased;
  });
  runtime_.records.release(record);
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_RUNTIME_H */
