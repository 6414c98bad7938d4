/* Internal: what the library keeps about a main context its command
 * sources are on, for as long as one of them exists: the sources
 * themselves (so that a thread that will not answer the commands queued
 * for it can find them and hand them back), and who, if anyone, holds the
 * context to run a command directly.
 *
 * A caller with no thread to send its command to runs it itself, holding
 * the context meanwhile (GLib's ownership, as g_main_context_invoke()
 * takes it), so that no loop iterates the context at the same time. A
 * caller refused the context by such a run queues its command for that
 * run, which either dispatches it (a dispatcher that iterates the context)
 * or hands it back as it ends. Acquiring and releasing for a direct run
 * happen under the record's lock, together with setting and clearing
 * `runner`, so that a refused caller knows exactly which of the two holds
 * the context. */
#ifndef LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H
#define LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H

#include <atomic>
#include <mutex>
#include <new>

#include "commandsource/thread_identity.h"

namespace larkspin {

template <class P>
struct SourceCore;

template <class P>
struct ContextRecord {
  explicit ContextRecord(typename P::Context *context_) : context(context_) {}

  typename P::Context *context; /* no reference: the sources hold theirs */
  ContextRecord *next = nullptr;         /* the records' list, under its lock */
  unsigned references = 0;               /* under the records' lock */

  /* Taken with no other lock of the library held. Guards `sources` and
   * the transitions of `runner`. */
  typename P::Mutex lock;
  SourceCore<P> *sources = nullptr; /* linked through SourceCore::record_next */
  /* The caller holding the context for a direct run, 0 if none; read
   * without the lock by prepare, so that a direct run's own iteration
   * (a dispatcher running a nested loop) never makes its caller the
   * source's thread. */
  typename P::template Atomic<ThreadId> runner{0};
  /* Direct runs ended so far: the ticket of the run under way. */
  typename P::template Atomic<uint64_t> runs_ended{0};
  /* Commands queued for a direct run: only then does its end walk the
   * sources to hand them back. */
  typename P::template Atomic<uint32_t> runner_waiters{0};

  bool is_direct_runner(ThreadId thread) const {
    return runner.load(std::memory_order_relaxed) == thread;
  }
};

/* The records of a process, found at a source's creation in a short list. */
template <class P>
class ContextRecords {
 public:
  using Record = ContextRecord<P>;

  ContextRecords() = default;
  ContextRecords(const ContextRecords &) = delete;
  ContextRecords &operator=(const ContextRecords &) = delete;
  ~ContextRecords() {
    while (Record *record = records_) {
      records_ = record->next;
      record->~Record();
      P::free(record);
    }
  }

  /* The record of `context`, made for its first source; each call is one
   * reference, given back with release() (from any thread). */
  Record *acquire(typename P::Context *context) {
    std::lock_guard<typename P::Mutex> held(lock_);
    Record *record = find_locked(context);
    if (record == nullptr) {
      record = new (P::alloc(sizeof(Record))) Record(context);
      record->next = records_;
      records_ = record;
    }
    record->references++;
    return record;
  }

  void release(Record *record) {
    {
      std::lock_guard<typename P::Mutex> held(lock_);
      if (--record->references != 0)
        return;
      Record **link = &records_;
      while (*link != record)
        link = &(*link)->next;
      *link = record->next;
    }
    record->~Record();
    P::free(record);
  }

  /* The record of `context` with a reference, or NULL if it has no
   * sources. */
  Record *find(typename P::Context *context) {
    std::lock_guard<typename P::Mutex> held(lock_);
    Record *record = find_locked(context);
    if (record != nullptr)
      record->references++;
    return record;
  }

  /* A child of fork() must not find the list locked by a thread it does
   * not have: the forking thread holds the lock across the fork. */
  void fork_prepare() { lock_.lock(); }
  void fork_parent() { lock_.unlock(); }
  /* In the child, a direct run of another thread is not there. */
  void fork_child(ThreadId self) {
    for (Record *record = records_; record != nullptr; record = record->next) {
      ThreadId runner = record->runner.load(std::memory_order_relaxed);
      if (runner != 0 && runner != self) {
        record->runner.store(0, std::memory_order_relaxed);
        record->runner_waiters.store(0, std::memory_order_relaxed);
      }
    }
    lock_.unlock();
  }

 private:
  Record *find_locked(typename P::Context *context) const {
    Record *record = records_;
    while (record != nullptr && record->context != context)
      record = record->next;
    return record;
  }

  typename P::Mutex lock_;
  Record *records_ = nullptr;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H */
