/* The signal source: the GSource that turns pending signals into callbacks
 * on the loop's thread, and attach, register, unregister and free. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "common/export.h"
#include "common/log.h"
#include "signalsource/signal_state.h"
#include "signalsource/signalsource.h"

using namespace larkspin::signals;

namespace {

/* A GSource followed by the context it was attached to. Nothing else of
 * the source lives in its memory: the loop's thread may still be inside a
 * callback of a freed source when the last reference goes, and what it
 * reads then must not be memory GLib releases. */
struct SignalSourceRecord {
  GSource source;
  GMainContext *context; /* not a reference */
};

/* What attach records for the loop's thread, written under the signal lock
 * before `attached_source` is published; read through attachment_of(). */
std::atomic<SignalSourceCallback> signal_callback{nullptr};
std::atomic<gpointer> signal_user_data{nullptr};
/* The wake-up descriptor's poll entry; NULL while the source's handlers
 * wake its context instead. */
std::atomic<gpointer> wake_tag{nullptr};

struct Attachment {
  SignalSourceCallback callback;
  gpointer user_data;
  gpointer wake_tag;
  std::uint64_t generation;
};

/* Serialises attach, register, unregister and free, and guards
 * `saved_actions` and the writes of `registered` and `attached_source`.
 * Never held while logging or while GLib runs anything of the caller's. */
std::mutex signal_lock;
using SignalLock = std::lock_guard<std::mutex>;

struct sigaction saved_actions[SIGNAL_SLOTS];
/* The process that attached the source: in a child of fork() the source
 * is the parent's, in a copy of the parent's context. */
pid_t attached_pid = 0;

/* What a locked step found, logged by the caller once the lock is gone. */
enum class Outcome { done, invalid_number, not_attached, sigaction_failed };

struct StepResult {
  Outcome outcome;
  int error; /* errno of a failed sigaction */
};

bool signal_number_valid(int signum) { return signum >= 1 && signum <= MAX_SIGNAL; }

/* What attach recorded for `source`, if it is still the attached one;
 * FALSE for a source freed while its context was inside one of its
 * callbacks. The second test makes the four loads one consistent
 * reading: a value stored by a later attach comes after the free that
 * cleared `attached_source`, so that test would then fail. */
bool attachment_of(GSource *source, Attachment *attachment) {
  if (attached_source.load(std::memory_order_acquire) != source)
    return false;
  attachment->callback = signal_callback.load(std::memory_order_acquire);
  attachment->user_data = signal_user_data.load(std::memory_order_acquire);
  attachment->wake_tag = wake_tag.load(std::memory_order_acquire);
  attachment->generation = attach_generation.load(std::memory_order_acquire);
  return attached_source.load(std::memory_order_acquire) == source;
}

/* Arrivals a dispatch took for a source that turned out to be freed
 * meanwhile: those of signals still registered (with a source attached
 * since) go back to the pending set, and wake whichever source is
 * attached now. */
void signal_hand_back(std::uint64_t taken) {
  std::uint64_t still_registered = 0;
  for (int signum = 1; signum <= LAST_SYSTEM_SIGNAL; signum++)
    if ((taken & pending_bit(signum)) && registered[signum].load(std::memory_order_acquire))
      still_registered |= pending_bit(signum);
  if (still_registered != 0 &&
      pending_signals.fetch_or(still_registered, std::memory_order_acq_rel) == 0)
    wake_loop();
}

gboolean signal_source_prepare(GSource *source, gint *timeout) {
  *timeout = -1;
  if (attached_source.load(std::memory_order_acquire) != source)
    return FALSE;
  /* The loop may sleep after this: an arrival from now on wakes it. */
  awake_generation.store(0, std::memory_order_seq_cst);
  if (pending_signals.load(std::memory_order_seq_cst) == 0)
    return FALSE;
  /* Ready: dispatched without a sleep (unless freed meanwhile). */
  Attachment attachment;
  if (!attachment_of(source, &attachment))
    return FALSE;
  awake_generation.store(attachment.generation, std::memory_order_seq_cst);
  return TRUE;
}

gboolean signal_source_check(GSource *source) {
  Attachment attachment;
  if (!attachment_of(source, &attachment))
    return FALSE;
  /* Past the poll: the next prepare comes before any sleep. A source freed
   * since its reading above stores a generation no handler takes for the
   * attached source's. */
  awake_generation.store(attachment.generation, std::memory_order_seq_cst);
  /* Emptied whenever it polled readable, so that a stale wake-up (an
   * arrival dropped by unregister) does not keep the loop spinning. An
   * arrival from here on is seen by the read below or by the next
   * prepare, and needs no write. (GLib empties the context's own.) */
  if (attachment.wake_tag != nullptr &&
      (g_source_query_unix_fd(source, attachment.wake_tag) & G_IO_IN))
    wake_fd_drain();
  return pending_signals.load(std::memory_order_acquire) != 0;
}

gboolean signal_source_dispatch(GSource *source, GSourceFunc, gpointer) {
  Attachment attachment;
  if (!attachment_of(source, &attachment))
    return TRUE;
  /* The whole set at once: the next arrival finds it empty, and the next
   * prepare sees it. */
  std::uint64_t taken = pending_signals.exchange(0, std::memory_order_acq_rel);
  while (taken != 0) {
    int signum = __builtin_ctzll(taken) + 1; /* lowest number first */
    taken &= taken - 1;
    /* Checked per signal, since the set was taken before the calls of
     * lower signals: their callbacks, or other threads meanwhile, may
     * have unregistered this one (its arrival is then dropped), or freed
     * this source and attached another. */
    if (!attachment_of(source, &attachment)) {
      signal_hand_back(taken | pending_bit(signum));
      break;
    }
    if (attachment.callback != nullptr && registered[signum].load(std::memory_order_acquire))
      attachment.callback(signum, attachment.user_data);
  }
  return TRUE;
}

/* The record holds nothing to release: the table is static, the context is
 * not referenced and a wake-up descriptor belongs to the process. */
GSourceFuncs signal_source_funcs = {
    signal_source_prepare, signal_source_check, signal_source_dispatch, nullptr, nullptr, nullptr,
};

/* Drops what is pending of `signum`; the system's numbers only, as no
 * other can have the handler. */
void clear_pending(int signum) {
  if (signum <= LAST_SYSTEM_SIGNAL)
    pending_signals.fetch_and(~pending_bit(signum), std::memory_order_acq_rel);
}

/* The disposition changes only here and in unregister: never while a
 * signal stays registered. */
StepResult signal_register_locked(int signum) {
  if (!signal_number_valid(signum))
    return {Outcome::invalid_number, 0};
  if (attached_source.load(std::memory_order_relaxed) == nullptr)
    return {Outcome::not_attached, 0};
  if (registered[signum].load(std::memory_order_relaxed))
    return {Outcome::done, 0};
  clear_pending(signum);
  /* Registered before the handler can run, so its first arrival is taken. */
  registered[signum].store(true, std::memory_order_release);
  struct sigaction previous;
  if (sigaction(signum, &handler_action, &previous) != 0) {
    int error = errno;
    registered[signum].store(false, std::memory_order_release);
    return {Outcome::sigaction_failed, error};
  }
  saved_actions[signum] = previous;
  return {Outcome::done, 0};
}

StepResult signal_unregister_locked(int signum) {
  if (!signal_number_valid(signum))
    return {Outcome::invalid_number, 0};
  if (attached_source.load(std::memory_order_relaxed) == nullptr)
    return {Outcome::not_attached, 0};
  if (!registered[signum].load(std::memory_order_relaxed))
    return {Outcome::done, 0};
  if (sigaction(signum, &saved_actions[signum], nullptr) != 0)
    return {Outcome::sigaction_failed, errno}; /* still registered, as it was */
  /* After the old disposition is back: an arrival a handler still marks
   * is dropped by the dispatch, which sees the signal unregistered. */
  registered[signum].store(false, std::memory_order_release);
  clear_pending(signum);
  return {Outcome::done, 0};
}

/* The texts in which register and unregister differ. */
struct StepMessages {
  const char *not_attached;
  const char *sigaction_failed; /* "%s" prefix, then the system's error text */
};

constexpr StepMessages register_messages = {
    "%sCannot register signal handler. Signal source is not attached to any main loop",
    "%sFailed to set-up signal action: %s"};
constexpr StepMessages unregister_messages = {
    "%sCannot unregister signal handler. Signal source is not attached to any main loop",
    "%sFailed to unregister signal action: %s"};

void log_step_result(int signum, StepResult result, const StepMessages &messages) {
  switch (result.outcome) {
    case Outcome::done:
      break;
    case Outcome::invalid_number:
      larkspin_warning("%sInvalid signal number (%d), should be between 1 and %d", LOG_PREFIX,
                       signum, MAX_SIGNAL);
      break;
    case Outcome::not_attached:
      larkspin_warning(messages.not_attached, LOG_PREFIX);
      break;
    case Outcome::sigaction_failed:
      larkspin_critical(messages.sigaction_failed, LOG_PREFIX, g_strerror(result.error));
      break;
  }
}

enum class AttachOutcome { attached, already_attached, null_loop, null_callback, wake_fd_failed };

AttachOutcome signal_source_attach_locked(GMainLoop *loop, SignalSourceCallback callback,
                                          gpointer user_data, int *error) {
  if (attached_source.load(std::memory_order_relaxed) != nullptr)
    return AttachOutcome::already_attached;
  if (loop == nullptr)
    return AttachOutcome::null_loop;
  if (callback == nullptr)
    return AttachOutcome::null_callback;
  bool wakes_context = context_wake_allowed_locked();
  int wake_fd = -1;
  if (!wakes_context) {
    wake_fd = wake_fd_open_locked();
    if (wake_fd < 0) {
      *error = errno;
      return AttachOutcome::wake_fd_failed;
    }
  }

  /* Arrivals from before are forgotten; the new loop may be asleep. */
  pending_signals.store(0, std::memory_order_relaxed);
  attach_generation.fetch_add(1, std::memory_order_relaxed);

  GSource *source = g_source_new(&signal_source_funcs, sizeof(SignalSourceRecord));
  auto *record = reinterpret_cast<SignalSourceRecord *>(source);
  record->context = g_main_loop_get_context(loop);
  wake_tag.store(wakes_context ? nullptr : g_source_add_unix_fd(source, wake_fd, G_IO_IN),
                 std::memory_order_release);
  signal_callback.store(callback, std::memory_order_release);
  signal_user_data.store(user_data, std::memory_order_release);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attached_pid = getpid();
  attached_source.store(source, std::memory_order_release);
  g_source_attach(source, record->context);
  /* Once the context has the source: a handler's wake-up finds it there. */
  if (wakes_context)
    wake_context_attach_locked(record->context);
  return AttachOutcome::attached;
}

/* Around fork(), in the forking thread: the lock is held across it, so
 * that the child's copy of the state is not half-way through a step. */
void signal_before_fork() { signal_lock.lock(); }

void signal_after_fork_in_parent() { signal_lock.unlock(); }

/* Single-threaded, before fork() returns in the child: only
 * async-signal-safe calls. */
void signal_after_fork_in_child() {
  wake_let_go_in_child();
  signal_lock.unlock();
}

[[maybe_unused]] const int fork_handlers =
    pthread_atfork(signal_before_fork, signal_after_fork_in_parent, signal_after_fork_in_child);

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean signal_source_attach(GMainLoop *loop, SignalSourceCallback callback,
                                              gpointer user_data) {
  int error = 0;
  AttachOutcome outcome;
  {
    SignalLock lock(signal_lock);
    outcome = signal_source_attach_locked(loop, callback, user_data, &error);
  }
  switch (outcome) {
    case AttachOutcome::attached:
      return TRUE;
    case AttachOutcome::already_attached:
      larkspin_warning(
          "%sThe signal source is already attached to a main loop, cannot attach once more",
          LOG_PREFIX);
      break;
    case AttachOutcome::null_loop:
      larkspin_warning("%sCannot attach signal source to main loop NULL", LOG_PREFIX);
      break;
    case AttachOutcome::null_callback:
      larkspin_warning("%sCannot attach signal source without a callback", LOG_PREFIX);
      break;
    case AttachOutcome::wake_fd_failed:
      larkspin_critical("%sFailed to create the signal wake-up descriptor: %s", LOG_PREFIX,
                        g_strerror(error));
      break;
  }
  return FALSE;
}

LARKSPIN_EXPORT gboolean signal_source_register(int signum) {
  StepResult result;
  {
    SignalLock lock(signal_lock);
    result = signal_register_locked(signum);
  }
  log_step_result(signum, result, register_messages);
  return result.outcome == Outcome::done;
}

LARKSPIN_EXPORT gboolean signal_source_unregister(int signum) {
  StepResult result;
  {
    SignalLock lock(signal_lock);
    result = signal_unregister_locked(signum);
  }
  log_step_result(signum, result, unregister_messages);
  return result.outcome == Outcome::done;
}

LARKSPIN_EXPORT void signal_source_free(void) {
  std::array<StepResult, SIGNAL_SLOTS> results{};
  GSource *source;
  bool ours;
  {
    SignalLock lock(signal_lock);
    source = attached_source.load(std::memory_order_relaxed);
    if (source == nullptr)
      return;
    for (int signum = 1; signum <= MAX_SIGNAL; signum++)
      results[signum] = signal_unregister_locked(signum);
    attached_source.store(nullptr);
    ours = attached_pid == getpid();
    /* No handler wakes the context once the program may finalize it. */
    wake_context_detach_locked();
  }
  /* Nobody else can reach the source once it is unpublished. A child of
   * fork() leaves the parent's alone: a thread of the parent that is not
   * in the child may have held that context's lock at the fork. The copy
   * stays in the child's copy of the context, where it does nothing. */
  if (ours) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  for (int signum = 1; signum <= MAX_SIGNAL; signum++)
    log_step_result(signum, results[signum], unregister_messages);
}

}  // extern "C"
