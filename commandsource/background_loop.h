/* Internal: the library's background loop on the default context, as one
 * process-wide record: its lifecycle (loop_lifecycle.h) under one lock,
 * the loop objects and the thread, and what command sources read without
 * the lock to route to it.
 *
 * mainloop/ drives it: mainloop_start() and mainloop_stop() call
 * background_loop_start() and background_loop_stop(), and the loop thread
 * calls open, quit, finish in turn for each loop it runs. Command sources
 * read background_loop_view(), take a lease for each synchronous command
 * they queue for the loop thread, and wait while a loop starts or closes.
 *
 * Leases: a lease is out from the moment a caller decides to queue for the
 * loop thread until its command has left the queue (handled or discarded).
 * Leases are taken only while the loop is open, so once it closes their
 * number only falls: the loop thread does not end before it is 0. */
#ifndef LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H
#define LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H

#include <glib.h>

#include <cstdint>

#include "commandsource/loop_lifecycle.h"
#include "commandsource/route.h"

namespace larkspin {

/* mainloop_start(): TRUE unless the thread could not be created.
 * `thread_body` is the loop thread's function. */
enum class LoopStartResult { kStarted, kThreadFailed };
LoopStartResult background_loop_start(const LoopCaller &caller, GThreadFunc thread_body);

enum class LoopStopResult { kStopped, kNotRunning, kRefused };
LoopStopResult background_loop_stop(const LoopCaller &caller);

/* The loop of the last start, for mainloop_get_loop_object(); no lock. */
GMainLoop *background_loop_object();
/* TRUE on the loop thread. */
bool background_loop_is_current_thread();

/* The loop thread's side, for each loop it runs: open() returns the loop,
 * with a reference for the thread; quit() once it has seen the loop quit
 * (TRUE when closing for the last stop, whose thread first handles the
 * work queued before it); finish() once nothing is leased (TRUE: run a new
 * loop, open() again). */
GMainLoop *background_loop_open(ThreadId self);
bool background_loop_quit();
bool background_loop_finish();
unsigned background_loop_leases();

/* Command sources. */
LoopView background_loop_view();
/* Takes a lease on the loop of `view`; FALSE if it no longer takes one. */
bool background_loop_take_lease(const LoopView &view);
void background_loop_return_lease();
/* Returns once no loop is starting or closing. */
void background_loop_wait_while_settling();

/* Closing a loop, its thread handles only the commands queued before it
 * began to close, and leased ones: the rest wait for whoever iterates the
 * context next, so a stream of asynchronous commands cannot hold the stop.
 * A command is stamped with the epoch when it is queued. */
uint32_t background_loop_epoch();
/* TRUE on the loop thread while it finishes a closing loop's work; then a
 * command stamped with the current epoch, unleased, waits. */
bool background_loop_closing_here();

class BackgroundLoopClosing {
 public:
  BackgroundLoopClosing();
  ~BackgroundLoopClosing();
  BackgroundLoopClosing(const BackgroundLoopClosing &) = delete;
  BackgroundLoopClosing &operator=(const BackgroundLoopClosing &) = delete;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_BACKGROUND_LOOP_H */
