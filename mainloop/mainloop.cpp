/* The background main loop: the exported start, stop and getter, which
 * drive the loop's record (commandsource/background_loop.h), and the body
 * of the thread that runs the loops. */
#include <atomic>
#include <memory>

#include "commandsource/background_loop.h"
#include "commandsource/mainloop_thread.h"
#include "common/export.h"
#include "common/log.h"
#include "mainloop/mainloop.h"

namespace {

struct LoopUnref {
  void operator()(GMainLoop *main_loop) const { g_main_loop_unref(main_loop); }
};
using LoopRef = std::unique_ptr<GMainLoop, LoopUnref>;

/* An idle at the default idle priority: once it has run, nothing of a
 * higher priority that the closing loop thread handles is ready any more
 * (sources freed before the last stop have been torn down, commands
 * queued before it handled). Removed when it goes, run or not. */
class PassedIdle {
 public:
  explicit PassedIdle(GMainContext *context) : source_(g_idle_source_new()) {
    g_source_set_priority(source_, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(source_, &PassedIdle::mark, &passed_, nullptr);
    g_source_attach(source_, context);
  }
  ~PassedIdle() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  PassedIdle(const PassedIdle &) = delete;
  PassedIdle &operator=(const PassedIdle &) = delete;

  bool passed() const { return passed_.load(std::memory_order_acquire); }

 private:
  static gboolean mark(gpointer passed) {
    static_cast<std::atomic<bool> *>(passed)->store(true, std::memory_order_release);
    return G_SOURCE_REMOVE;
  }

  GSource *source_;
  std::atomic<bool> passed_{false};
};

/* After the loop has quit: handles what was routed to this thread, and,
 * closing for the last stop, what was queued before the stop, then returns
 * whether it holds the context. Without the context and with nothing
 * leased there is nothing to do; with leases out, it waits for the
 * context, which its holder lets go of without waiting for this thread. */
bool finish_closing_loop(GMainContext *context, bool owner, bool for_stop) {
  if (!owner)
    owner = g_main_context_acquire(context);
  if (!owner && larkspin::background_loop_leases() == 0)
    return false;
  std::unique_ptr<PassedIdle> before_stop;
  if (for_stop)
    before_stop = std::make_unique<PassedIdle>(context);
  larkspin::BackgroundLoopClosing closing;
  while ((before_stop != nullptr && !before_stop->passed()) ||
         larkspin::background_loop_leases() != 0) {
    g_main_context_iteration(context, TRUE);
    if (!owner)
      owner = g_main_context_acquire(context);
  }
  return owner;
}

/* The loop thread. It runs the loop with iterations of its own, not
 * g_main_loop_run(), which would lose a quit that came before it: the loop
 * is made running and runs until quit. It holds the default context from
 * the first iteration it gets it to the end of each loop; until then an
 * iteration waits for it (woken by the holder letting go, or by a quit). */
gpointer mainloop_thread_func(gpointer) {
  larkspin::ThreadId self = larkspin::become_background_loop_thread();
  GMainContext *context = g_main_context_default();
  do {
    LoopRef main_loop(larkspin::background_loop_open(self));
    bool owner = g_main_context_acquire(context);
    while (g_main_loop_is_running(main_loop.get())) {
      g_main_context_iteration(context, TRUE);
      if (!owner)
        owner = g_main_context_acquire(context);
    }
    bool for_stop = larkspin::background_loop_quit();
    if (finish_closing_loop(context, owner, for_stop))
      g_main_context_release(context);
    /* Whoever waits in an iteration for the context gets it now, and must
     * not sleep in its poll for a wake-up this thread consumed. */
    g_main_context_wakeup(context);
  } while (larkspin::background_loop_finish());
  return nullptr;
}

larkspin::LoopCaller current_caller() {
  return {larkspin::background_loop_is_current_thread(),
          g_main_context_is_owner(g_main_context_default()) != FALSE};
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean mainloop_start(void) {
  switch (larkspin::background_loop_start(current_caller(), mainloop_thread_func)) {
    case larkspin::LoopStartResult::kStarted:
      return TRUE;
    case larkspin::LoopStartResult::kThreadFailed:
      break;
  }
  larkspin_critical("%sFailed to create thread!", LOG_PREFIX);
  return FALSE;
}

LARKSPIN_EXPORT gboolean mainloop_stop(void) {
  switch (larkspin::background_loop_stop(current_caller())) {
    case larkspin::LoopStopResult::kStopped:
      return TRUE;
    case larkspin::LoopStopResult::kNotRunning:
      return FALSE;
    case larkspin::LoopStopResult::kRefused:
      break;
  }
  larkspin_critical("%sCannot stop the main loop from its own thread: the last "
                    "mainloop_stop() must come from another thread",
                    LOG_PREFIX);
  return FALSE;
}

LARKSPIN_EXPORT GMainLoop *mainloop_get_loop_object(void) {
  return larkspin::background_loop_object();
}

}  // extern "C"
