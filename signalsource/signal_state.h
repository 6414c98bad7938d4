/* State shared by the signal handler (signal context, any thread) and the
 * signal source (its own thread and the loop's thread), all lock-free. */
#ifndef LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H
#define LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H

#include <glib.h>

#include <atomic>

namespace larkspin::signals {

/* Valid signal numbers are 1 to MAX_SIGNAL; slot 0 of each table is unused. */
constexpr int MAX_SIGNAL = 127;
constexpr int SIGNAL_SLOTS = MAX_SIGNAL + 1;

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<GSource *>::is_always_lock_free);

/* Set by the handler, cleared by dispatch, register, unregister and attach. */
extern std::atomic<bool> pending[SIGNAL_SLOTS];
/* Set by the handler after a pending flag, cleared by dispatch before it
 * scans: lets prepare and check test one flag instead of 127. */
extern std::atomic<bool> any_pending;
/* TRUE while the library's handler is installed; written under the signal
 * lock, read by dispatch. */
extern std::atomic<bool> registered[SIGNAL_SLOTS];
/* The attached source, NULL while detached. Written under the signal lock;
 * published (release) only once the record is filled in. The handler only
 * tests it for NULL and never reads the record. */
extern std::atomic<GSource *> attached_source;

/* The handler installed for every registered signal. */
void signal_handler(int signum);

/* Opens, on first use, the non-blocking descriptor the handler writes to;
 * it stays open for the life of the process, so a handler still running
 * after a free never writes to a closed or reused descriptor. Call under
 * the signal lock. Returns it, or -1 with errno set. */
int wake_fd_open_locked();
/* Makes the descriptor readable (any thread, signal context included). */
void wake_fd_signal();
/* Empties the descriptor after it polled readable (loop's thread). */
void wake_fd_drain();

}  // namespace larkspin::signals

#endif /* LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H */
