/* The queue of a command source: an intrusive FIFO of command holders.
 * The links live in the holder, so queuing allocates nothing, and append,
 * removal from anywhere and the length are O(1). Not thread-safe: the
 * source's mutex guards it. */
#ifndef LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H
#define LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H

#include <glib.h>

#include <cstdint>

#include "commandsource/thread_identity.h"
#include "commandsource/wait_event.h"

namespace larkspin {

/* What became of a synchronous command. */
enum class Outcome : uint8_t {
  kPending,
  kExecuted,   /* its dispatcher ran */
  kCancelled,  /* discarded by the teardown */
  kHandedBack, /* taken off the queue by the thread it waited for, which will not
                  answer it: its caller routes it again */
  kRefused,    /* handed to a thread in a cycle of waits that cannot run it */
};

/* Who a queued synchronous command waits for: the thread that answers it
 * or hands it back. */
enum class Server : uint8_t {
  kNone,   /* an asynchronous command: nobody waits */
  kLoop,   /* the background loop of generation `ticket`, under a lease */
  kThread, /* a thread of the program's own that the source knows */
  kRunner, /* the direct run whose number is `ticket` */
  kOwner,  /* whoever holds the context now, not known to iterate it */
};

template <class P>
class WaitLevel;

/* One submitted command. A synchronous holder lives in the wait its caller
 * published (thread_records.h), beside the event its answer sets; an
 * asynchronous one comes from GLib's allocator, has no `level`, and is
 * released when finished. What the answering thread reads and writes comes
 * first. */
template <class P>
struct CommandHolder {
  CommandHolder *prev = nullptr;
  CommandHolder *next = nullptr;
  guint32 command = 0;
  bool free_on_finish = false;
  bool queued = false;
  Server server = Server::kNone;
  Outcome outcome = Outcome::kPending;
  gpointer data = nullptr;
  /* Synchronous: the wait whose event the answer sets, and which the
   * thread that takes the command to run it names as the one waited for
   * unless it is `target`, the one published. */
  WaitLevel<P> *level = nullptr;
  ThreadId target = 0;
  /* When a synchronous holder with nothing queued before it was queued,
   * for the source's spin budget; 0 when not measured. */
  int64_t queued_ns = 0;
  /* On the default context: the background loop's epoch when queued. */
  uint32_t epoch = 0;
  /* kLoop: the generation leased; kRunner: the direct run's number. */
  uint64_t ticket = 0;
  /* Synchronous: its source (a SourceCore<P>), for a thread that runs it
   * inside its own wait. */
  void *source = nullptr;
};

template <class P>
class CommandQueue {
 public:
  using Holder = CommandHolder<P>;

  bool empty() const { return head_ == nullptr; }
  Holder *front() const { return head_; }
  guint size() const { return size_; }

  void push_back(Holder *holder) {
    holder->next = nullptr;
    holder->prev = tail_;
    if (tail_ != nullptr)
      tail_->next = holder;
    else
      head_ = holder;
    tail_ = holder;
    holder->queued = true;
    ++size_;
  }

  void unlink(Holder *holder) {
    if (holder->prev != nullptr)
      holder->prev->next = holder->next;
    else
      head_ = holder->next;
    if (holder->next != nullptr)
      holder->next->prev = holder->prev;
    else
      tail_ = holder->prev;
    holder->prev = holder->next = nullptr;
    holder->queued = false;
    --size_;
  }

 private:
  Holder *head_ = nullptr;
  Holder *tail_ = nullptr;
  guint size_ = 0;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H */
