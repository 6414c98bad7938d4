/* State shared by the signal handler (signal context, any thread) and the
 * signal source (its own thread and the loop's thread), all lock-free. */
#ifndef LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H
#define LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

namespace larkspin::signals {

/* Valid signal numbers are 1 to MAX_SIGNAL; slot 0 of each table is unused. */
constexpr int MAX_SIGNAL = 127;
constexpr int SIGNAL_SLOTS = MAX_SIGNAL + 1;

/* The system's signals are 1 to NSIG - 1 (64 on Linux); it refuses a
 * handler for any other number, so the pending set of every signal the
 * handler can see fits in one word. */
static_assert(NSIG - 1 <= 64);
constexpr int LAST_SYSTEM_SIGNAL = NSIG - 1;
constexpr std::uint64_t pending_bit(int signum) { return std::uint64_t{1} << (signum - 1); }

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<GSource *>::is_always_lock_free);

/* Arrivals not yet dispatched, one bit per signal (pending_bit). Set by the
 * handler; cleared at attach, by register and unregister for their signal,
 * and taken whole by the loop's dispatch. Empty exactly when the loop
 * needs a wake-up for the next arrival. */
extern std::atomic<std::uint64_t> pending_signals;
/* The attach the loop's source belongs to, counted from 1; written under
 * the signal lock before `attached_source` is published. */
extern std::atomic<std::uint64_t> attach_generation;
/* The attach whose loop is awake, from the moment its poll returned until
 * its next prepare (0 while it may sleep): the loop reads
 * `pending_signals` again before it can sleep, so an arrival meanwhile
 * needs no wake-up. Written by prepare and check on the loop's thread,
 * read by the handler beside `attach_generation`, so that a source freed
 * meanwhile cannot speak for the one attached since; sequentially
 * consistent on both sides, as is the handler's operation on
 * `pending_signals`, so that either prepare sees the arrival or the
 * handler sees the loop may sleep. */
extern std::atomic<std::uint64_t> awake_generation;
/* TRUE while the library's handler is installed for the signal; written
 * under the signal lock, read by the dispatch before each callback. */
extern std::atomic<bool> registered[SIGNAL_SLOTS];
/* The attached source, NULL while detached. Written under the signal lock;
 * published (release) only once the record is filled in. The handler
 * never reads it. */
extern std::atomic<GSource *> attached_source;

/* The handler installed for every registered signal, and that disposition:
 * the one-argument form, no flags, nothing added to the mask. */
void signal_handler(int signum);
extern const struct sigaction handler_action;

/* How the handler wakes the loop (signal_wakeup.cpp): through the
 * attached context's wake-up in the process of the first attach, else (in
 * a child of fork()) through a descriptor of the process's own in the
 * source's poll set. The *_locked functions are called under the signal
 * lock. */

/* TRUE when the source attached now may wake its context. */
bool context_wake_allowed_locked();
/* Handlers wake `context` from now on; call once it has the source. */
void wake_context_attach_locked(GMainContext *context);
/* Handlers wake no context from now on; returns once none is still
 * waking one. */
void wake_context_detach_locked();
/* Opens the calling process's descriptor if it has none; it stays open
 * until the process ends, so a handler still running after a free never
 * writes to a closed one. Returns it, or -1 with errno set. */
int wake_fd_open_locked();
/* Wakes the loop (any thread, signal context included); changes errno.
 * Writes no descriptor of another process. */
void wake_loop();
/* Empties the descriptor after it polled readable (loop's thread). */
void wake_fd_drain();
/* In a child of fork() before it returns there: the inherited descriptor
 * is replaced by a silent one and the context wake-up let go of. */
void wake_let_go_in_child();

}  // namespace larkspin::signals

#endif /* LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H */
