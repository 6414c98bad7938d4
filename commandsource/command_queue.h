/* The queue of a command source: an intrusive FIFO of command holders.
 * The link lives in the holder, so queuing allocates nothing, and append,
 * removal and the length are O(1). Not thread-safe: the source's mutex
 * guards it. */
#ifndef LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H
#define LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H

#include <glib.h>

#include "commandsource/wait_event.h"

namespace larkspin {

/* One submitted command. A synchronous holder lives in the waiting caller's
 * frame and has `done`; an asynchronous one is heap-allocated, has no
 * `done`, and is released when finished. */
struct CommandHolder {
  CommandHolder *next = nullptr;
  guint32 command = 0;
  gpointer data = nullptr;
  gboolean executed = FALSE;
  gboolean free_on_finish = FALSE;
  gboolean cancelled = FALSE;
  WaitEvent *done = nullptr;
  /* When a synchronous holder with nothing queued before it was queued,
   * for the source's spin budget; 0 when not measured. */
  gint64 queued_ns = 0;
  /* On the default context: the background loop's epoch when queued, and
   * whether a lease on that loop is out for it. */
  guint32 epoch = 0;
  bool leased = false;
};

class CommandQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  CommandHolder *front() const { return head_; }
  guint size() const { return size_; }

  void push_back(CommandHolder *holder) {
    holder->next = nullptr;
    if (tail_ != nullptr)
      tail_->next = holder;
    else
      head_ = holder;
    tail_ = holder;
    ++size_;
  }

  /* Returns NULL when empty. */
  CommandHolder *pop_front() {
    CommandHolder *holder = head_;
    if (holder == nullptr)
      return nullptr;
    head_ = holder->next;
    if (head_ == nullptr)
      tail_ = nullptr;
    --size_;
    return holder;
  }

 private:
  CommandHolder *head_ = nullptr;
  CommandHolder *tail_ = nullptr;
  guint size_ = 0;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_COMMAND_QUEUE_H */
