/* Internal: a wait published in the waiting thread's record, and the
 * cycles of such waits, over the platform parameter P.
 *
 * A synchronous caller, before it queues its command, publishes that it
 * waits and for which thread; then it looks at that thread's record. If
 * that thread waits too, and following what each waits for leads back to
 * the caller, the caller's wait would close a cycle: nobody in it could
 * move. If the thread it sends to waits for a command's answer, the caller
 * hands it the command instead of queuing it, and that thread runs it
 * inside its wait, on itself, holding the command's context (as a
 * synchronous call from the context's own thread runs at once), answers,
 * and goes on waiting. Any other cycle (one through a wait for the last
 * stop of the background loop, or to a thread that does not hold the
 * command's context) is refused: the call that would close it returns
 * FALSE with a critical.
 *
 * Both sides publish before they look, so when two threads send to each
 * other at once at least one sees the other wait. Outside a cycle the
 * look reads the target's record and, if the target waits, the records
 * of the threads its waits lead to (at most 16). */
#ifndef LARKSPIN_COMMANDSOURCE_PUBLISHED_WAIT_H
#define LARKSPIN_COMMANDSOURCE_PUBLISHED_WAIT_H

#include "commandsource/runtime.h"
#include "commandsource/source.h"
#include "commandsource/thread_records.h"

namespace larkspin {

/* What a caller found at the end of the waits it followed. */
template <class P>
struct CycleLook {
  enum Verdict { kNone, kServe, kRefuse } verdict = kNone;
  WaitLevel<P> *level = nullptr; /* kServe: the target's wait */
  uint16_t stamp = 0;
  WaitKind kind = WaitKind::kCommand; /* kRefuse: the target's wait */
};

/* From `target`, through what each thread waits for, back to `self`? At
 * most this many threads are followed: a longer chain is taken for none. */
template <class P>
CycleLook<P> look_for_cycle(ThreadRecords<P> &threads, ThreadId target, ThreadId self) {
  constexpr int kMaxHops = 16;
  CycleLook<P> look;
  ThreadId hop = target;
  for (int i = 0; i < kMaxHops && hop != 0; i++) {
    ThreadRecord<P> *record = threads.find(hop);
    WaitLevel<P> *level = record != nullptr ? record->innermost() : nullptr;
    if (level == nullptr)
      return {};
    uint64_t inbox = level->inbox_word();
    if (!WaitLevel<P>::is_open(inbox))
      return {};
    if (i == 0) {
      look.level = level;
      look.stamp = WaitLevel<P>::stamp_of(inbox);
      look.kind = level->kind();
    }
    hop = level->waits_for();
    if (hop == self) {
      look.verdict = look.kind == WaitKind::kCommand ? CycleLook<P>::kServe : CycleLook<P>::kRefuse;
      return look;
    }
  }
  return {};
}

/* A wait of the calling thread, published from construction to
 * destruction (if its record has a level left; unpublished otherwise),
 * with the event its answer sets. */
template <class P>
class PublishedWait {
 public:
  using Holder = CommandHolder<P>;

  /* The store of the new depth is the one barrier: what the caller reads
   * of other threads' records after it comes after its own wait is seen. */
  PublishedWait(ThreadRecord<P> *record, ThreadId waits_for, WaitKind kind) : record_(record) {
    uint32_t depth = record_ != nullptr ? record_->depth.load(std::memory_order_relaxed) : 0;
    if (record_ != nullptr && depth < ThreadRecord<P>::kLevels) {
      level_ = &record_->levels[depth];
      level_->open(waits_for, kind);
      record_->depth.store(depth + 1, std::memory_order_seq_cst);
    } else {
      record_ = nullptr;
      level_ = &unpublished_;
      level_->open(waits_for, kind);
    }
  }

  ~PublishedWait() {
    Holder *left = level_->close();
    if (record_ != nullptr)
      record_->depth.store(record_->depth.load(std::memory_order_relaxed) - 1,
                           std::memory_order_release);
    /* Delivered after the answer came: their callers route them again. */
    while (left != nullptr) {
      Holder *holder = left;
      left = holder->next;
      holder->outcome = Outcome::kHandedBack;
      holder->level->event.set();
    }
  }

  PublishedWait(const PublishedWait &) = delete;
  PublishedWait &operator=(const PublishedWait &) = delete;

  bool published() const { return record_ != nullptr; }
  WaitEvent<P> &event() { return level_->event; }
  /* The caller's own command, which lives in the wait. */
  Holder &holder() { return level_->holder; }
  WaitLevel<P> *own_level() { return level_; }

  /* Waits until the event is set or `timeout_ns` (-1: none) runs out,
   * running the commands handed to this wait meanwhile. TRUE if set. */
  bool wait(int64_t timeout_ns) {
    for (;;) {
      switch (level_->event.wait_for(timeout_ns)) {
        case WaitEvent<P>::Woken::kSet:
          return true;
        case WaitEvent<P>::Woken::kTimedOut:
          return false;
        case WaitEvent<P>::Woken::kNudged:
          run_delivered();
          break;
      }
    }
  }

 private:
  /* On the waiting thread, with no lock of the library held: the
   * commands senders in a cycle handed to it, in the order they came. */
  void run_delivered() {
    Holder *holder = level_->take_delivered();
    while (holder != nullptr) {
      Holder *next = holder->next;
      auto *source = static_cast<SourceCore<P> *>(holder->source);
      if (P::is_owner(source->context)) {
        source->dispatcher(holder->command, holder->data, source->user_data);
        source->finish(holder, Outcome::kExecuted);
      } else {
        /* The cycle cannot be served here: this thread does not hold the
         * command's context, so nothing iterates it while it waits. */
        holder->outcome = Outcome::kRefused;
        holder->level->event.set();
      }
      holder = next;
    }
  }

  ThreadRecord<P> *record_;
  WaitLevel<P> *level_ = nullptr;
  WaitLevel<P> unpublished_;
};

template <class P>
typename BackgroundLoop<P>::StopResult BackgroundLoop<P>::stop_and_wait(Lock &held) {
  const ThreadId loop_thread = loop_thread_.load(std::memory_order_acquire);
  const auto self = runtime_.threads.self();
  PublishedWait<P> wait(self.record, loop_thread, WaitKind::kStop);
  if (wait.published() && loop_thread != 0 &&
      look_for_cycle(runtime_.threads, loop_thread, self.id).verdict != CycleLook<P>::kNone)
    return StopResult::kRefusedCycle;
  return last_stop(held, true);
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_PUBLISHED_WAIT_H */
