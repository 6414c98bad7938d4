/* Internal: whether the library's background loop still serves the default
 * context, and the leases by which synchronous callers keep it serving
 * until their commands are answered.
 *
 * A caller that queues a synchronous command on a default-context source
 * and waits takes a lease first. The loop thread, once its loop has quit,
 * refuses new leases (closing), keeps iterating the default context while
 * leases are out, and only then lets go of the context (closed). So a
 * command queued under a lease is always handled or discarded, never left
 * to a thread that has stopped iterating; a caller refused while the loop
 * closes waits until it has closed and routes its command again. */
#ifndef LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H
#define LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H

#include "commandsource/mainloop_thread.h"

namespace larkspin {

/* On a new background loop thread, before it registers itself: it serves
 * the default context from now on. */
void background_loop_open(ThreadId loop_thread);

/* TRUE when `thread` ran a background loop that takes no new commands any
 * more (it is closing or has closed). Threads of the program's own never
 * count as ended. */
bool background_loop_has_ended(ThreadId thread);

/* The loop thread's side, in this order, after its loop has quit:
 * begin_close(), then serve_leases() if it holds the default context,
 * then end_close(). The last stop calls begin_close() too, ahead of the
 * quit; it changes nothing once the loop has closed. */
void background_loop_begin_close();
void background_loop_end_close();

/* With the default context held: iterates it while needs_service(). */
void background_loop_serve_leases(GMainContext *context);

/* TRUE on a thread inside serve_leases(): such a thread iterates the
 * context only for the moment, and no source may learn it as the thread
 * to send commands to. */
bool background_loop_serving_here();

/* Leases are out and no open loop will answer them: a thread of the
 * library that holds the default context must serve them before it lets
 * go (the loop thread could not get the context when it closed). */
bool background_loop_needs_service();

/* Returns once no background loop is closing. */
void background_loop_wait_until_closed();

class BackgroundLoopLease {
 public:
  enum class State { kTaken, kClosing, kClosed };

  BackgroundLoopLease() = default;
  ~BackgroundLoopLease();
  BackgroundLoopLease(const BackgroundLoopLease &) = delete;
  BackgroundLoopLease &operator=(const BackgroundLoopLease &) = delete;

  /* Takes a lease if the loop is open; otherwise tells why not. */
  State take();

 private:
  bool taken_ = false;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H */
