/* The signal source: the one source of the process that turns registered
 * POSIX signals into callbacks on a main loop's thread. */
#ifndef LARKSPIN_SIGNALSOURCE_H
#define LARKSPIN_SIGNALSOURCE_H

#include <glib.h>

/**
 * SECTION:signalsource
 * @title: Signal source
 * @short_description: POSIX signals turned into callbacks on a main loop's
 *   thread
 * @include: larkspin/signalsource.h
 *
 * The process has one signal source. signal_source_attach() attaches it,
 * with a callback, to the context of a loop; signal_source_register()
 * installs the library's handler for a signal. The handler only marks the
 * signal pending and wakes the loop; the callback then runs on the loop's
 * thread, never in signal context. Several arrivals of one signal between
 * two dispatches give one call, different signals one call each, lowest
 * number first. signal_source_unregister() and signal_source_free() put
 * back the disposition the signal had before.
 *
 * Threads: the callback runs on the thread iterating the loop's context,
 * with no lock of the library held. When signal_source_free() is called
 * from another thread, a callback already under way may still be running
 * after it returns: release the callback's data only once that thread has
 * moved on, for instance after a synchronous command on a command source of
 * the same context has returned.
 *
 * Interrupted system calls: the handler is installed without `SA_RESTART`,
 * so a system call that a registered signal interrupts, in any thread of
 * the process, fails with `EINTR` instead of resuming (a `read()` from a
 * pipe or socket, for instance). Retry such calls, or block the registered
 * signals with `pthread_sigmask` in the threads that must not see them; a
 * new thread inherits the mask of the thread that creates it.
 *
 * Ownership: the source belongs to this module; the callback's user data
 * stays the caller's and is never released by the library.
 *
 * |[<!-- language="C" -->
 * static void on_signal(int signum, gpointer user_data) {
 *   if (signum == SIGHUP)
 *     reload_settings(user_data);    // on the loop's thread
 *   else if (signum == SIGTERM)
 *     request_shutdown(user_data);   // wakes main, which stops everything
 * }
 *
 * signal_source_attach(mainloop_get_loop_object(), on_signal, state);
 * signal_source_register(SIGHUP);
 * signal_source_register(SIGTERM);
 * ...
 * signal_source_free();  // unregisters both, restoring their dispositions
 * ]|
 */

G_BEGIN_DECLS

/**
 * SignalSourceCallback:
 * @signum: the number of the signal that arrived
 * @user_data: the user data given to signal_source_attach()
 *
 * Handles the arrival of a registered signal. Runs on the thread iterating
 * the context of the loop the source is attached to, never in signal
 * context, and without any lock of the library held: it may call any
 * function of the library, signal_source_unregister() and
 * signal_source_free() included. Several arrivals of one signal between two
 * dispatches give one call.
 */
typedef void (*SignalSourceCallback)(int signum, gpointer user_data);

/**
 * signal_source_attach:
 * @loop: the loop whose context delivers the callbacks
 * @callback: called for every arrival of a registered signal
 * @user_data: second argument of every @callback call; never released by
 *   the library
 *
 * Creates the process's signal source and attaches it to the context of
 * @loop at %G_PRIORITY_DEFAULT. Takes no reference on @loop or its context:
 * keep the context alive until signal_source_free(). Arrivals from before
 * this call are forgotten; registrations are not touched. May be called
 * from any thread.
 *
 * Logs a warning and returns %FALSE, with nothing changed, when a source is
 * already attached ("The signal source is already attached to a main loop,
 * cannot attach once more"), when @loop is %NULL ("Cannot attach signal
 * source to main loop NULL") or when @callback is %NULL ("Cannot attach
 * signal source without a callback"), checked in that order.
 *
 * How handlers wake the loop: through the context's own wake-up (as
 * g_main_context_wakeup() does, which GLib makes safe in a signal
 * handler), so that the loop polls nothing more for the signal source.
 * A child of fork() has copies of its parent's contexts, which poll the
 * very wake-ups their originals poll; so in a child, handlers wake the
 * loop through a descriptor of the child's own instead, which the source
 * polls and the parent never does: opened by the child's first attach and
 * kept open until the child ends. If it cannot be opened, the critical
 * "Failed to create the signal wake-up descriptor: <error>" is logged and
 * %FALSE returned.
 *
 * Returns: %TRUE if the source is now attached, else %FALSE.
 */
gboolean signal_source_attach(GMainLoop *loop, SignalSourceCallback callback,
                              gpointer user_data);

/**
 * signal_source_register:
 * @signum: the signal number, 1 to 127
 *
 * Installs the library's handler for @signum (the one-argument form with
 * no flags: neither `SA_RESTART` nor `SA_SIGINFO`, and nothing added to
 * the mask), keeping the disposition the signal had before, so that
 * signal_source_unregister() can put it back. From then on every arrival
 * of @signum is marked pending and wakes the loop, and the attached
 * callback is called for it on the loop's thread. A second registration
 * of a registered signal changes nothing. May be called from any thread.
 *
 * The disposition changes only here, in signal_source_unregister() and in
 * signal_source_free(), and no thread's signal mask ever does: what
 * `sigaction` reports, what `system` saves and puts back, what a handler
 * the program installs itself replaces, what a child of fork() inherits
 * and what a program executed later starts with (the default, as for any
 * handler) are what the program sees at any other time.
 *
 * Storms: arrivals of @signum before the loop has dispatched the first one
 * coalesce in the handler, which wakes the loop only for the first (and
 * not at all while the loop is running anyway). Each arrival still costs
 * a signal delivery by the system to the thread that takes it, as with
 * any handler. If that is the loop's thread and the sender is faster than
 * one delivery, the system keeps the thread in back-to-back deliveries
 * and the loop hardly runs: it does so when every other thread blocks
 * @signum, and often when the loop's thread merely leaves it unblocked
 * too. To keep the loop going under a storm, block @signum in the loop's
 * thread (a thread inherits the mask of the thread that creates it: block
 * it around mainloop_start() or the creation of the loop's thread) and
 * leave it unblocked in a thread that does little else, the main thread
 * waiting for shutdown, say: the system then delivers every arrival
 * there, or holds it, coalesced, while that thread is busy.
 *
 * Logs the warning "Invalid signal number (<signum>), should be between 1
 * and 127" when @signum is out of range, the warning "Cannot register
 * signal handler. Signal source is not attached to any main loop" when no
 * source is attached, and the critical "Failed to set-up signal action:
 * <error>" with the system's error text when the system refuses the
 * handler (for SIGKILL, SIGSTOP or a number above the system's last
 * signal); the registration state is then unchanged.
 *
 * Do not register the signals of a fault (SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE): the handler returns, the faulting instruction runs again and
 * faults again, for ever; the callback never gets to run.
 *
 * Returns: %TRUE if @signum is now registered (also if it already was),
 * else %FALSE.
 */
gboolean signal_source_register(int signum);

/**
 * signal_source_unregister:
 * @signum: the signal number, 1 to 127
 *
 * Puts back the disposition @signum had before it was registered and
 * drops an arrival of it that is still pending, so the callback is not
 * called for it, even by a dispatch under way that took it already;
 * nothing of it reaches the disposition put back. May be called from any
 * thread, the callback included.
 *
 * Logs the warning "Invalid signal number (<signum>), should be between 1
 * and 127" when @signum is out of range, the warning "Cannot unregister
 * signal handler. Signal source is not attached to any main loop" when no
 * source is attached, and the critical "Failed to unregister signal
 * action: <error>" with the system's error text when the system refuses
 * the old disposition; the signal then stays registered.
 *
 * Returns: %TRUE if @signum is now unregistered (also if it never was
 * registered), else %FALSE.
 */
gboolean signal_source_unregister(int signum);

/**
 * signal_source_free:
 *
 * Unregisters every registered signal, in ascending order, as
 * signal_source_unregister() does (a failure is logged and the other
 * signals are still processed), then detaches and releases the source.
 * Once this returns, the callback is called no more, except by a dispatch
 * already under way on the loop's thread at that moment (never when this
 * is called on the loop's thread), and no handler wakes the context any
 * more: the program may let it go. Nothing the library took of an arrival
 * reaches the dispositions put back. In a child of fork(), the source
 * inherited from the parent is left in its context untouched, doing
 * nothing there. Afterwards signal_source_attach() may be called again.
 * Does nothing when no source is attached. May be called from any thread,
 * the callback included.
 */
void signal_source_free(void);

G_END_DECLS

#endif /* LARKSPIN_SIGNALSOURCE_H */
