/* Command sources: hand numbered commands, or whole functions, from any
 * thread to the thread that iterates a GLib main context. */
#ifndef LARKSPIN_COMMANDSOURCE_H
#define LARKSPIN_COMMANDSOURCE_H

#include <glib.h>

/**
 * SECTION:commandsource
 * @title: Command sources
 * @short_description: hand commands or functions from any thread to the
 *   thread that iterates a main context
 * @include: larkspin/commandsource.h
 *
 * A #CommandSource is a #GSource with a queue. Any thread hands it a
 * numbered command (command_source_execute(),
 * command_source_execute_async()) or, on a runner source, a whole function
 * (command_source_run(), command_source_run_async()). The thread that
 * iterates the source's main context runs them in the order they were
 * submitted, one per dispatch, so the context's other sources get their turn
 * in between. The synchronous calls return once that thread has handled the
 * command; the asynchronous ones return at once.
 *
 * Threads: dispatchers and runner functions run on the thread iterating the
 * context, with no lock of the library held. Something must iterate it: for
 * the default context, the background loop of mainloop_start() or a loop of
 * the program's own whose thread called
 * command_source_register_mainloop_thread(); for another context, a thread
 * of the program's own running g_main_loop_run() on it. Until that thread
 * is known, a synchronous call logs the critical "No mainloop has been
 * registered, executing command directly" and runs in the calling thread;
 * command_source_wait_for_mainloop() waits until it is known.
 *
 * Waiting: a synchronous caller waits only for its own command, which the
 * thread it was sent to either answers or hands back (a background loop
 * that closes, a direct run that ends, a holder that never iterates), so
 * no caller waits for another thread to change state; a dispatcher that
 * runs a nested loop on its context gets the commands sent meanwhile.
 * Synchronous calls between loop threads do not deadlock either: when a
 * call is sent to a context held by a thread that is itself waiting inside
 * a synchronous call, and following what each thread waits for leads back
 * to the caller, that thread runs the command inside its wait (on itself,
 * holding the context, ahead of what is queued, as a call from the
 * context's own thread runs), answers, and goes on waiting. A cycle that
 * cannot be served so (through a thread waiting in the last
 * mainloop_stop(), or to a thread that does not hold the command's
 * context) is refused: the call that would close it returns %FALSE with
 * the critical "Refused a synchronous command: the thread that would run
 * it waits for this one to stop the main loop" (or "... without holding
 * the command's context"). Outside a cycle nothing runs nested, and the
 * check reads the target thread's record and, if that thread waits, the
 * records of the threads its waits lead to.
 *
 * Staying awake: while synchronous commands come back to back (the gap
 * from an answer to the next command shorter than a bound), the thread
 * iterating the context does not sleep between them: for up to the bound
 * after each answer, the source's prepare gives a zero timeout, so the
 * thread polls without sleeping and the context's other sources keep
 * their timing; a caller that finds the thread awake does not wake the
 * context. The bound is about twice what waking that thread has cost on
 * this source, at most 100 microseconds, so the thread sleeps in poll
 * within that of the last command. It stays awake only where its callers
 * could watch beside it (each on a CPU of its own, no CPU quota of the
 * process below two CPUs); a caller that sends now and then, slower than
 * the bound, finds it asleep as before.
 *
 * Ownership: the library owns a source from its creation until its teardown
 * on the context's thread after command_source_free(). The data handed over
 * with a command stays the caller's: commands still queued when the source
 * is freed are dropped with their data untouched. To let them run first,
 * stop submitting and send one last synchronous command: commands run in
 * order, so when it returns, every command queued before it has run.
 *
 * |[<!-- language="C" -->
 * enum { COMMAND_RELOAD = 1, COMMAND_SYNC };
 *
 * static void dispatch(guint32 command, gpointer data, gpointer user_data) {
 *   if (command == COMMAND_RELOAD)
 *     reload_settings(user_data, data);  // on the thread iterating the context
 * }
 *
 * // The background loop iterates the default context.
 * mainloop_start();
 * CommandSource *commands = command_source_new(dispatch, state);
 * command_source_execute(commands, COMMAND_RELOAD, path);        // any thread; waits
 * command_source_execute_async(commands, COMMAND_RELOAD, path);  // any thread; returns at once
 * ...
 * // At the end, one last synchronous command lets what is queued run first.
 * command_source_execute(commands, COMMAND_SYNC, NULL);  // dispatch() ignores it
 * command_source_free(commands);
 * mainloop_stop();
 * ]|
 */

G_BEGIN_DECLS

/**
 * CommandSource:
 *
 * A #GSource that carries a queue of commands for the thread iterating its
 * main context. Opaque; owned by the library from creation until its
 * teardown on the context's thread after command_source_free().
 */
typedef struct _CommandSource CommandSource;

/**
 * CommandDispatcher:
 * @command: the command code given to the execute call
 * @data: the caller's data, unchanged
 * @user_data: the user data given at creation
 *
 * Handles one command. Runs on the thread iterating the source's context,
 * without any lock of the library held, so it may submit more commands.
 */
typedef void (*CommandDispatcher)(guint32 command, gpointer data, gpointer user_data);

/**
 * CommandRunnerFunc:
 * @data: the data given to the run call
 * @user_data: the user data given at creation
 *
 * A function handed to a runner source; runs on the thread iterating the
 * source's context, without any lock of the library held.
 */
typedef void (*CommandRunnerFunc)(gpointer data, gpointer user_data);

/**
 * command_source_new:
 * @dispatcher: handles every command; must not be %NULL
 * @user_data: third argument of every @dispatcher call
 *
 * Same as command_source_new_full(@dispatcher, @user_data, %FALSE, %NULL):
 * a command source on the default main context. Any thread.
 *
 * Returns: the new source, already attached, or %NULL on a failed
 * precondition.
 */
CommandSource *command_source_new(CommandDispatcher dispatcher,
                                  gpointer user_data) G_GNUC_WARN_UNUSED_RESULT;

/**
 * command_source_new_full:
 * @dispatcher: handles every command; may be %NULL only when @use_runner is
 *   %TRUE, and is ignored whenever @use_runner is not %FALSE
 * @user_data: passed to every dispatcher call (runner sources: second
 *   argument of every function)
 * @use_runner: %TRUE for a runner source, whose commands are functions
 *   (command_source_run()); %FALSE for numbered commands
 *   (command_source_execute())
 * @context: (nullable): the context to attach to; %NULL for the default one
 *
 * Creates a command source and attaches it to @context at
 * %G_PRIORITY_DEFAULT, taking one reference on @context. One command is
 * handled per dispatch. May be called from any thread.
 *
 * Logs "command_source_new_full: assertion 'dispatcher != NULL ||
 * use_runner == TRUE' failed" and returns %NULL when @dispatcher is %NULL
 * and @use_runner is not %TRUE.
 *
 * Returns: the new source; free it with command_source_free().
 */
CommandSource *command_source_new_full(CommandDispatcher dispatcher, gpointer user_data,
                                       gboolean use_runner,
                                       GMainContext *context) G_GNUC_WARN_UNUSED_RESULT;

/**
 * command_source_execute:
 * @command_source: a source made without @use_runner
 * @command: the command code
 * @data: (nullable): the caller's data, handed to the dispatcher
 *
 * Runs @command on the context's thread and waits for it. From a thread
 * that holds the context (the one iterating it: a dispatcher, say) the
 * dispatcher is called at once, ahead of queued commands. On the default
 * context, while the background loop runs (mainloop.h), starting or closing
 * included, the command goes to the loop's thread. Otherwise it goes to the
 * thread the source learnt, which is the one GLib prepared the source on
 * (holding the context, or running a command directly, never makes a
 * thread the source's), or, for a source on the default context that has
 * learnt none, to the registered main-loop thread
 * (command_source_register_mainloop_thread()). With no thread to send it
 * to, the caller tries to hold the context: if it can, the dispatcher runs
 * in the calling thread, which holds the context meanwhile (as
 * g_main_context_invoke() does), so that no loop iterates it at the same
 * time. If another caller holds it for a direct run, the command is
 * queued for that run: a dispatcher there that iterates the context runs
 * it, and as the run ends it hands back what is left. If a thread the
 * source does not know holds it, the command is queued for that thread,
 * and taken back if, 10 ms on, it still has not been taken while no thread
 * is known: a thread that holds the context without iterating it
 * (g_main_context_acquire() alone) does not keep it for ever. A command
 * handed back is routed again. Whenever the command runs in the calling
 * thread with no thread known at all, the critical "No mainloop has been
 * registered, executing command directly" is logged first. A thread that
 * ran the background loop and has ended is forgotten. Any thread; from
 * another one than the context's, the caller blocks until the command was
 * handled or discarded. When nothing is queued before its command and it
 * can run beside the context's thread on another CPU, it first watches for
 * the answer, for up to about twice the time answers on this source took
 * lately (at most 20 microseconds, and not at all where they take longer),
 * which saves it a wake-up by the kernel; otherwise it sleeps at once.
 *
 * A command routed to the background loop's thread is answered there
 * (once that thread gets the context, if another thread holds it), or,
 * when it was queued after the loop began to close and the closing thread
 * did not get to it, handed back to its caller, which routes it again. A
 * thread of the program's own that stops iterating the context leaves the
 * commands routed to it waiting until some thread iterates the context
 * again. After fork() the child has none of its parent's loop threads.
 * While the call is inside the library the source's memory stays, whatever
 * command_source_free() and its teardown do meanwhile.
 *
 * Returns: %TRUE once the dispatcher has run; %FALSE if the source is
 * disposed, the command was discarded by command_source_free(), its wait
 * would close a cycle of waits that cannot be served (see the section's
 * paragraph on waiting), or a precondition failed ("command_source !=
 * NULL", "command_source->is_runner == FALSE").
 */
gboolean command_source_execute(CommandSource *command_source, guint32 command, gpointer data);

/**
 * command_source_execute_async:
 * @command_source: a source made without @use_runner
 * @command: the command code
 * @data: (nullable): the caller's data, handed to the dispatcher; never
 *   released by the library
 *
 * Queues @command and returns at once, also on the context's own thread;
 * it runs on a later dispatch, in the order of submission. Any thread. One
 * allocation per call; the context is woken only when the queue was empty.
 *
 * Returns: %TRUE if queued; %FALSE if the source is disposed or a
 * precondition failed (as for command_source_execute()).
 */
gboolean command_source_execute_async(CommandSource *command_source, guint32 command,
                                      gpointer data);

/**
 * command_source_run:
 * @command_source: a runner source
 * @function: the function to run; must not be %NULL
 * @data: first argument of @function
 *
 * Runs @function on the context's thread and waits for it, with the same
 * routing, waiting and messages as command_source_execute(). Any thread.
 *
 * Returns: %TRUE once @function has run; %FALSE if the source is disposed,
 * the function was discarded, or a precondition failed ("command_source !=
 * NULL", "function != NULL", "command_source->is_runner == TRUE").
 */
gboolean command_source_run(CommandSource *command_source, CommandRunnerFunc function,
                            gpointer data);

/**
 * command_source_run_async:
 * @command_source: a runner source
 * @function: the function to run; must not be %NULL
 * @data: first argument of @function
 *
 * Queues @function and returns at once; it runs on a later dispatch, with
 * the source's user data as its second argument. Any thread.
 *
 * Returns: %TRUE if queued; %FALSE as for command_source_run().
 */
gboolean command_source_run_async(CommandSource *command_source, CommandRunnerFunc function,
                                  gpointer data);

/**
 * command_source_dispose:
 * @command_source: a source
 *
 * Refuses new commands from now on; queued commands still run. Any thread.
 */
void command_source_dispose(CommandSource *command_source);

/**
 * command_source_free:
 * @command_source: a source; not to be used after this call
 *
 * Refuses new commands and returns at once. On the context's thread, the
 * next dispatch discards the queued commands (their synchronous callers get
 * %FALSE; asynchronous ones are dropped, the caller's data untouched) and
 * destroys the source; a synchronous call still inside the library on it
 * (one that waits to route its command, say) keeps its memory until that
 * call returns %FALSE. Any thread may call it, also a dispatcher or runner
 * function of the source itself. A source whose context is never iterated
 * again is never torn down.
 */
void command_source_free(CommandSource *command_source);

/**
 * command_source_get_command_count:
 * @command_source: a source
 *
 * Any thread; constant time.
 *
 * Returns: the number of queued commands not yet taken by a dispatch; 0 on
 * a failed precondition ("command_source != NULL").
 */
guint command_source_get_command_count(CommandSource *command_source);

/**
 * command_source_wait_for_mainloop:
 * @command_source: a source
 *
 * Waits up to about one second until the thread iterating the source's
 * context is known (it is learnt on the context's next iteration), and
 * returns as soon as it is. Any thread but the context's own. A
 * command_source_free() meanwhile leaves the source's memory until the
 * wait returns.
 *
 * Returns: %TRUE once it is known, %FALSE if the wait ran out.
 */
gboolean command_source_wait_for_mainloop(CommandSource *command_source);

/**
 * command_source_register_mainloop_thread:
 *
 * Records the calling thread as the process's main-loop thread: sources on
 * the default context send their commands to it before that context has
 * been iterated. Call it from the thread that runs the default context's
 * loop; a later call replaces the record.
 */
void command_source_register_mainloop_thread(void);

/**
 * command_source_get_mainloop_thread:
 *
 * Tells which thread is recorded as the process's main-loop thread (see
 * command_source_register_mainloop_thread()). Any thread.
 *
 * Returns: (transfer none) (nullable): the registered main-loop thread, or
 * %NULL if none is registered.
 */
GThread *command_source_get_mainloop_thread(void);

G_END_DECLS

#endif /* LARKSPIN_COMMANDSOURCE_H */
