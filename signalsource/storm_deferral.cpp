/* The loop's side of storm deferral: which thread is the loop's, and
 * unblocking there what the handler left blocked (see signal_state.h). */
#include <pthread.h>
#include <unistd.h>

#include <new>

#include "signalsource/signal_state.h"

namespace larkspin::signals {

namespace {

/* What deferral_release_later() hands to the loop's thread. GLib's own
 * hand-over of the source orders it too; `tid` (stored last, release)
 * makes that visible to race detectors, which do not see GLib's. */
struct LaterRelease {
  std::atomic<pid_t> tid;
  sigset_t set;
};

gboolean release_on_loop_thread(gpointer data) {
  auto *release = static_cast<LaterRelease *>(data);
  /* Another thread iterating the context cannot unblock them for it. */
  if (current_thread_id() == release->tid.load(std::memory_order_acquire))
    pthread_sigmask(SIG_UNBLOCK, &release->set, nullptr);
  return G_SOURCE_REMOVE;
}

void free_later_release(gpointer data) {
  static_cast<LaterRelease *>(data)->~LaterRelease();
  g_free(data);
}

}  // namespace

pid_t current_thread_id() {
  static thread_local pid_t tid = gettid();
  return tid;
}

bool deferral_take(const std::uint64_t mask[2], sigset_t *set) {
  sigemptyset(set);
  bool any = false;
  for (int word = 0; word < 2; word++) {
    /* Sequentially consistent, as the pairing with the handler needs. */
    if ((deferred[word].load() & mask[word]) == 0)
      continue;
    std::uint64_t bits = deferred[word].fetch_and(~mask[word]) & mask[word];
    for (int bit = 0; bit < 64; bit++)
      if (bits & (std::uint64_t{1} << bit)) {
        sigaddset(set, word * 64 + bit);
        any = true;
      }
  }
  return any;
}

void deferral_release_here(const std::uint64_t mask[2]) {
  sigset_t set;
  if (deferral_take(mask, &set))
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void deferral_prepare(GSource *source) {
  pid_t self = current_thread_id();
  if (loop_tid.load(std::memory_order_relaxed) == self) {
    /* The cheap read first: outside a storm nothing is deferred. */
    if (deferred[0].load(std::memory_order_relaxed) != 0 ||
        deferred[1].load(std::memory_order_relaxed) != 0)
      deferral_release_here(every_signal);
    return;
  }
  /* The first prepare after an attach, or another thread iterating the
   * context now. Anything still deferred belongs to the thread before,
   * which keeps it blocked: no thread can unblock signals for another. */
  for (std::atomic<std::uint64_t> &word : deferred)
    word.store(0);
  loop_tid.store(self);
  /* A source being freed: free may have stopped deferrals before the store
   * above, so withdraw (the same pairing as the handler's). */
  if (attached_source.load() != source) {
    loop_tid.compare_exchange_strong(self, 0);
    deferral_release_here(every_signal);
  }
}

pid_t deferral_stop() { return loop_tid.exchange(0); }

void deferral_release_later(pid_t tid, const sigset_t &set, GMainContext *context) {
  auto *release = new (g_new(LaterRelease, 1)) LaterRelease;
  release->set = set;
  release->tid.store(tid, std::memory_order_release);
  GSource *source = g_idle_source_new();
  /* Before the quit callback of a loop being stopped (idle priority). */
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, release_on_loop_thread, release, free_later_release);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace larkspin::signals
