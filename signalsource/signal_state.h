/* State shared by the signal handler (signal context, any thread) and the
 * signal source (its own thread and the loop's thread), all lock-free. */
#ifndef LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H
#define LARKSPIN_SIGNALSOURCE_SIGNAL_STATE_H

#include <glib.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace larkspin::signals {

/* Valid signal numbers are 1 to MAX_SIGNAL; slot 0 of each table is unused. */
constexpr int MAX_SIGNAL = 127;
constexpr int SIGNAL_SLOTS = MAX_SIGNAL + 1;

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<GSource *>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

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

/* The handler installed for every registered signal (SA_SIGINFO form: it
 * needs the interrupted context's signal mask). */
void signal_handler(int signum, siginfo_t *info, void *context);

/* Storm deferral. An arrival that finds its pending flag still set came
 * before the loop dispatched the previous one. If it interrupted the
 * loop's thread, the handler leaves the signal blocked on that thread when
 * it returns, so the thread gets back to the loop instead of taking the
 * next arrival at once; the loop unblocks it before it polls again. While
 * it is blocked, the kernel holds further arrivals (coalesced, as the
 * pending flag does) or hands them to another thread.
 *
 * `loop_tid` is the thread that last prepared the source, 0 while no
 * deferral may start (written by the loop's thread and by free).
 * `deferred` holds, one bit per signal number, the signals the handler
 * has blocked on that thread and nobody has unblocked yet. */
extern std::atomic<pid_t> loop_tid;
extern std::atomic<std::uint64_t> deferred[2];

/* The kernel thread id of the calling thread, cached per thread (not for
 * signal context). */
pid_t current_thread_id();
/* From the prepare callback of `source`: records the calling thread as the
 * loop's and unblocks what the handler deferred on it. */
void deferral_prepare(GSource *source);
/* Takes out of `deferred` those of the signals in `mask` (bit signum % 64
 * of word signum / 64) that are set there, as a set; FALSE for none. */
bool deferral_take(const std::uint64_t mask[2], sigset_t *set);
constexpr std::uint64_t every_signal[2] = {~std::uint64_t{1}, ~std::uint64_t{0}};
/* Unblocks, on the calling thread, what deferral_take() finds of `mask`;
 * call it on the thread they were deferred on. */
void deferral_release_here(const std::uint64_t mask[2]);
/* Stops new deferrals; returns the thread that had them, 0 for none. */
pid_t deferral_stop();
/* Hands signals deferred on thread `tid` to a one-shot source on
 * `context`, which unblocks them once `tid` iterates that context. */
void deferral_release_later(pid_t tid, const sigset_t &set, GMainContext *context);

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
