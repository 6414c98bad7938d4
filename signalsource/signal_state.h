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

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<GSource *>::is_always_lock_free);

/* What the library knows of one signal; one word, so that the handler,
 * the loop's dispatch and unregister agree on it without a lock.
 *
 * Storms: an arrival that finds the signal pending twice already came
 * before the loop dispatched the first one. Rather than let the system
 * interrupt a thread for each of a stream of repeats (a sender faster
 * than one delivery keeps the thread it picks in back-to-back deliveries,
 * and the interrupted loop never runs), the handler gives the signal its
 * quiet disposition: the system then discards further arrivals when they
 * are sent, as the pending state coalesces them anyway. The dispatch puts
 * the library's handler back before it takes the arrival, so no arrival
 * after it is lost. No thread's signal mask is ever changed. */
enum SignalState : std::uint8_t {
  kUnregistered, /* the library's handler is not installed */
  kIdle,         /* registered, nothing pending */
  kPending,      /* arrived since the loop last dispatched it */
  kPendingAgain, /* arrived again */
  kQuieting,     /* a third time: the handler is switching it to its quiet disposition */
  kQuiet,        /* quiet: the system discards its arrivals until the dispatch */
  kRestoring,    /* the dispatch is putting the library's handler back; an arrival
                    on the dispatching thread makes it quiet again */
  kRetiring,     /* unregister is putting the saved disposition back */
};

extern std::atomic<std::uint8_t> signal_states[SIGNAL_SLOTS];
/* The thread whose dispatch is putting the library's handler back (its
 * kernel thread id), 0 when none is: only an arrival on that thread, once
 * its sigaction() has returned, makes the signal quiet again, and
 * unregister waits until that call has returned. */
extern std::atomic<int> restoring_thread;
/* Set by the handler after a first arrival, cleared by dispatch before it
 * scans: lets prepare and check test one flag instead of 127. */
extern std::atomic<bool> any_pending;
/* The attached source, NULL while detached. Written under the signal lock;
 * published (release) only once the record is filled in. The handler only
 * tests it for NULL and never reads the record. */
extern std::atomic<GSource *> attached_source;

inline bool signal_registered(std::uint8_t state) {
  return state != kUnregistered && state != kRetiring;
}
inline bool signal_pending(std::uint8_t state) { return state >= kPending && state <= kRestoring; }

/* The handler installed for every registered signal. */
void signal_handler(int signum, siginfo_t *info, void *context);
extern const struct sigaction handler_action;

/* On the loop's thread, dispatching: takes what is pending of `signum`,
 * putting the library's handler back first if it was quiet. TRUE if
 * something was pending. */
bool signal_take(int signum);
/* Under the signal lock, unregistering: waits out a switch of disposition
 * under way, marks the signal retiring and returns the state it had. */
std::uint8_t signal_retire(int signum);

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
