/* The background main loop: one shared, counted GMainLoop on the default
 * main context, run on a thread of the library's own. */
#ifndef LARKSPIN_MAINLOOP_H
#define LARKSPIN_MAINLOOP_H

#include <glib.h>

/**
 * SECTION:mainloop
 * @title: Background main loop
 * @short_description: one shared, counted main loop on the default context,
 *   run on a thread of the library's own
 * @include: larkspin/mainloop.h
 *
 * mainloop_start() runs a #GMainLoop on the default main context on a
 * thread of the library's own, so that command sources on the default
 * context, and any other source attached to it, are handled there. The loop
 * thread registers itself as the process's main-loop thread
 * (command_source_register_mainloop_thread()). Starts are counted: each
 * part of a program that needs the loop (a library, a plugin) calls
 * mainloop_start() once and mainloop_stop() once, and the loop runs from the
 * first start to the last stop.
 *
 * Threads: start and stop from any thread (on the loop thread itself, a
 * dispatcher, runner function or signal callback, the last stop is
 * refused), and do not iterate the default context yourself while the loop
 * runs.
 *
 * Ownership: the loop belongs to this module; mainloop_get_loop_object()
 * lends it, to attach sources to its context. Quitting it with
 * g_main_loop_quit() ends it for every user at once: its thread ends, and
 * sources on the default context are no longer dispatched until every count
 * has been given back and the loop started anew. To end one's own use, call
 * mainloop_stop().
 *
 * |[<!-- language="C" -->
 * if (!mainloop_start())  // logs "Failed to create thread!" on failure
 *   return FALSE;
 * CommandSource *commands = command_source_new(dispatch, state);
 * signal_source_attach(mainloop_get_loop_object(), on_signal, state);
 * ...
 * command_source_free(commands);  // torn down on the loop thread ...
 * mainloop_stop();                // ... before the last stop ends it
 * ]|
 */

G_BEGIN_DECLS

/**
 * mainloop_start:
 *
 * Starts the shared loop on the default main context, or counts one more
 * user of it if it already runs. The first start creates the loop and a
 * joinable thread that records itself as the process's main-loop thread
 * (see command_source_register_mainloop_thread()) and then runs the loop;
 * the call returns as soon as the loop is running on that thread. Every
 * successful start must be matched by one mainloop_stop().
 *
 * May be called from any thread. On the loop thread itself (a command
 * dispatcher, runner function or signal callback run by the loop) it only
 * counts, without waiting. While the last mainloop_stop() is closing the
 * loop, a start keeps the loop: its thread runs a new one once it has
 * closed the old one, and the start returns at once (the new loop object
 * is there already, and commands go to that thread). From a thread that
 * holds the default context (inside a loop of its own, or a dispatcher run
 * directly) the loop thread waits until that thread lets go of the
 * context. A quit through mainloop_get_loop_object() is never lost, even
 * one that comes before the loop thread first iterates.
 *
 * When the thread cannot be created, logs the critical "Failed to create
 * thread!", releases the loop and leaves the count unchanged.
 *
 * Returns: %TRUE if the loop runs (started now or already running); %FALSE
 * if its thread could not be created.
 */
gboolean mainloop_start(void);

/**
 * mainloop_stop:
 *
 * Gives back one count taken by mainloop_start(). The last one ends the
 * loop: it quits the loop, whose thread then handles what was pending on
 * the default context when the stop began, up to %G_PRIORITY_DEFAULT_IDLE
 * (the teardown of a command source freed just before, say, and commands
 * queued before the stop), then ends; the stop waits for that, joins the
 * thread and releases the loop. Commands queued after the stop began are
 * not the closing loop's: asynchronous ones wait for whoever iterates the
 * default context next, so a producer that keeps queuing cannot hold the
 * stop; synchronous ones are answered by the loop thread if a dispatcher
 * there runs a nested loop meanwhile, and otherwise handed back to their
 * callers as it ends, which send them to the thread then iterating the
 * default context, or run them, holding the context, after the critical of
 * command_source_execute(). The ending thread withdraws its main-loop
 * thread record (a newer registration by another thread stays). A start
 * that comes meanwhile keeps the loop thread, which runs a new loop once
 * this one has ended; the stop then returns at once.
 *
 * May be called from any thread. On the loop thread itself only a stop
 * that is not the last one is taken; the last one, which would wait for
 * the calling thread to end, logs the critical "Cannot stop the main loop
 * from its own thread: the last mainloop_stop() must come from another
 * thread" and returns %FALSE with the count unchanged. So does a last
 * stop whose loop thread waits, through synchronous calls, for the calling
 * thread (a dispatcher on the loop thread that called a loop of the
 * caller's own): it logs "Cannot stop the main loop: its thread waits for
 * this one" instead of waiting for ever. From a thread that
 * holds the default context (inside a loop of its own, or a dispatcher run
 * directly), the last stop does not wait for the loop thread, which may
 * need that context to answer the commands routed to it: the loop thread
 * ends on its own once they have been answered, there or by whoever
 * iterates the context. Logs nothing else.
 *
 * In a child of fork(), only the calling thread exists: the background
 * loop starts stopped there, its counts staying with the parent, and the
 * child starts and stops a loop of its own. The one exception is a fork()
 * from the loop's own thread (from a callback on it), whose child goes on
 * running that loop with the parent's counts.
 *
 * Returns: %TRUE if a running loop was released by one count (and ended if
 * that was the last); %FALSE if no loop was running.
 */
gboolean mainloop_stop(void);

/**
 * mainloop_get_loop_object:
 *
 * Returns the shared loop, for attaching sources to its context, for
 * instance. Any thread; takes no lock. The loop stays valid until the
 * mainloop_stop() that ends it returns; take a reference with
 * g_main_loop_ref() to keep it longer. Quitting it ends the loop thread
 * early (after it has answered the synchronous commands routed to it), even
 * before that thread first iterated: from then on this returns %NULL, the
 * loop does not run again (a start in between only counts), and the
 * remaining counts must still be given back with mainloop_stop() before a
 * new start runs a new loop.
 *
 * Returns: (transfer none) (nullable): the shared #GMainLoop, or %NULL while
 * no loop is running or starting: from the moment its close begins (the
 * last stop, or its quit) and after a start that failed.
 */
GMainLoop *mainloop_get_loop_object(void);

G_END_DECLS

#endif /* LARKSPIN_MAINLOOP_H */
