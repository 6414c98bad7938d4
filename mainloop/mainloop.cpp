/* The background main loop: start and stop of the shared, counted loop on
 * the default main context, and the body of the thread that runs it. */
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "commandsource/background_loop.h"
#include "commandsource/commandsource.h"
#include "commandsource/mainloop_thread.h"
#include "commandsource/wait_event.h"
#include "common/export.h"
#include "common/log.h"
#include "mainloop/mainloop.h"

namespace {

/* Guards `loop_thread`, `start_count`, `phase` and every write of `loop`.
 * Held only for short steps, never while waiting for another thread: a
 * start waits for its loop to run, and the last stop for the loop thread to
 * end, with the lock released and `phase` telling others to wait on
 * `loop_settled`. So the loop thread itself may take it at any time. */
std::mutex loop_lock;
std::condition_variable loop_settled;
enum class Phase { kSettled, kStarting, kStopping };
Phase phase = Phase::kSettled;
/* The shared loop, one reference owned here; NULL while stopped. Read
 * without the lock by mainloop_get_loop_object(). */
std::atomic<GMainLoop *> loop{nullptr};
GThread *loop_thread = nullptr; /* joinable; NULL while stopped */
int start_count = 0;
/* The loop thread's id, written by that thread as it begins. */
std::atomic<larkspin::ThreadId> loop_thread_id{0};

using LoopLock = std::unique_lock<std::mutex>;

struct LoopUnref {
  void operator()(GMainLoop *main_loop) const { g_main_loop_unref(main_loop); }
};
using LoopRef = std::unique_ptr<GMainLoop, LoopUnref>;

/* Detaches the source from its context (if still attached) and drops our
 * reference on it. */
struct SourceDestroy {
  void operator()(GSource *source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using OwnedSource = std::unique_ptr<GSource, SourceDestroy>;

OwnedSource attach_idle(GMainContext *context, gint priority, GSourceFunc callback,
                        gpointer data, GDestroyNotify notify) {
  OwnedSource source(g_idle_source_new());
  g_source_set_priority(source.get(), priority);
  g_source_set_callback(source.get(), callback, data, notify);
  g_source_attach(source.get(), context);
  return source;
}

/* What the starter hands to the loop thread, in the starter's frame: valid
 * until `ready` is set, which the loop thread does once, when the loop
 * runs (or has already ended), touching nothing of it afterwards. */
struct LoopThreadStart {
  GMainLoop *loop = nullptr;
  larkspin::WaitEvent ready;
  /* Set before `ready`: another thread owns the default context, so the
   * first iteration cannot come yet. */
  bool context_busy = false;
};

/* Releases the starter, once; only ever called on the loop thread. */
void release_starter(LoopThreadStart *&start) {
  if (start != nullptr) {
    LoopThreadStart *released = start;
    start = nullptr;
    released->ready.set();
  }
}

/* Dispatched on the loop thread by its first iteration. `data` is the loop
 * thread's pointer to the starter's record. */
gboolean mainloop_ready_cb(gpointer data) {
  release_starter(*static_cast<LoopThreadStart **>(data));
  return G_SOURCE_REMOVE;
}

void mainloop_unref_cb(gpointer data) { g_main_loop_unref(static_cast<GMainLoop *>(data)); }

gboolean mainloop_quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

/* After the loop has quit: no new synchronous command is routed here, and
 * the ones already routed are handled before the context is let go of, by
 * iterating it while their callers hold leases. An owner that kept the
 * context meanwhile handles them instead: a loop of the program's own by
 * iterating, a caller running a command directly before it lets go. */
void mainloop_close(GMainContext *context, bool owner) {
  larkspin::background_loop_begin_close();
  larkspin::command_source_forget_mainloop_thread();
  /* The owner that kept the context while the loop waited for it may have
   * let go since. */
  if (!owner)
    owner = g_main_context_acquire(context);
  if (owner) {
    larkspin::background_loop_serve_leases(context);
    g_main_context_release(context);
  }
  larkspin::background_loop_end_close();
}

/* The loop thread. The loop outlives it: the stopper releases the loop
 * only after the join. */
gpointer mainloop_thread_func(gpointer data) {
  auto *start = static_cast<LoopThreadStart *>(data);
  GMainLoop *main_loop = start->loop;
  GMainContext *context = g_main_loop_get_context(main_loop);
  larkspin::ThreadId self = larkspin::become_background_loop_thread();
  loop_thread_id.store(self, std::memory_order_release);
  larkspin::background_loop_open(self);
  command_source_register_mainloop_thread();
  const bool owner = g_main_context_acquire(context);
  {
    /* Without the context the starter is released at once and waits for
     * the loop to report running instead. With it, by the first
     * iteration, at high priority; only this thread dispatches it. */
    OwnedSource ready_source;
    if (owner) {
      ready_source = attach_idle(context, G_PRIORITY_HIGH, mainloop_ready_cb, &start, nullptr);
    } else {
      start->context_busy = true;
      release_starter(start);
    }
    g_main_loop_run(main_loop);
    /* Leaving the scope removes the idle if the loop was quit through its
     * object before the first dispatch. */
  }
  /* That early quit must not leave the starter waiting for good. */
  release_starter(start);
  mainloop_close(context, owner);
  return nullptr;
}

bool on_loop_thread() {
  return larkspin::current_thread_id() == loop_thread_id.load(std::memory_order_acquire);
}

/* Waits, with `lock` held around the wait, until no start or last stop is
 * under way. */
void wait_until_settled(LoopLock &lock) {
  loop_settled.wait(lock, [] { return phase == Phase::kSettled; });
}

void settle(LoopLock &lock) {
  if (!lock.owns_lock())
    lock.lock();
  phase = Phase::kSettled;
  lock.unlock();
  loop_settled.notify_all();
}

enum class StartResult { kStarted, kThreadFailed, kLoopEnding };

StartResult mainloop_start_locked(LoopLock &lock) {
  if (on_loop_thread()) {
    /* A start from the loop thread only counts; it cannot wait for itself,
     * and cannot keep a loop whose last stop is already joining it. */
    if (phase == Phase::kStopping)
      return StartResult::kLoopEnding;
    start_count++;
    return StartResult::kStarted;
  }
  wait_until_settled(lock);
  if (loop.load(std::memory_order_relaxed) != nullptr) {
    start_count++;
    return StartResult::kStarted;
  }

  LoopRef main_loop(g_main_loop_new(g_main_context_default(), FALSE));
  LoopThreadStart start;
  start.loop = main_loop.get();
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("mainloop", mainloop_thread_func, &start, &error);
  if (thread == nullptr) {
    g_error_free(error);
    g_main_loop_quit(main_loop.get());
    return StartResult::kThreadFailed; /* `main_loop` is released on the way out */
  }

  /* Stored once the thread exists, so the getter never hands out a loop
   * that a failed start is about to release. */
  GMainLoop *running = main_loop.release();
  loop.store(running, std::memory_order_release);
  loop_thread = thread;
  start_count++;
  phase = Phase::kStarting;
  lock.unlock();
  start.ready.wait();
  /* The loop thread waits inside g_main_loop_run() for the context's owner
   * to let go; it reports running as soon as it is in there, which takes
   * only the steps up to that wait. */
  if (start.context_busy) {
    while (!g_main_loop_is_running(running))
      g_usleep(100);
  }
  settle(lock);
  return StartResult::kStarted;
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean mainloop_start(void) {
  LoopLock lock(loop_lock);
  StartResult result = mainloop_start_locked(lock);
  if (lock.owns_lock())
    lock.unlock();
  /* Logged with `loop_lock` released, so a log handler may use the loop. */
  switch (result) {
    case StartResult::kStarted:
      return TRUE;
    case StartResult::kThreadFailed:
      larkspin_critical("%sFailed to create thread!", LOG_PREFIX);
      return FALSE;
    case StartResult::kLoopEnding:
      larkspin_critical("%sCannot start the main loop from its own thread while it is being stopped",
                        LOG_PREFIX);
      return FALSE;
  }
  return FALSE;
}

LARKSPIN_EXPORT gboolean mainloop_stop(void) {
  LoopLock lock(loop_lock);
  if (on_loop_thread()) {
    /* The last stop waits for the loop thread to end: refused here. */
    if (phase == Phase::kStopping || loop.load(std::memory_order_relaxed) == nullptr)
      return FALSE;
    if (start_count > 1) {
      start_count--;
      return TRUE;
    }
    lock.unlock();
    larkspin_critical("%sCannot stop the main loop from its own thread: the last "
                      "mainloop_stop() must come from another thread",
                      LOG_PREFIX);
    return FALSE;
  }
  wait_until_settled(lock);
  GMainLoop *main_loop = loop.load(std::memory_order_relaxed);
  if (main_loop == nullptr)
    return FALSE;
  if (--start_count > 0)
    return TRUE;
  phase = Phase::kStopping;
  GThread *thread = loop_thread;
  lock.unlock();

  /* From now on no new synchronous command is routed to the loop thread
   * (callers wait until it has closed, then route again); the ones already
   * routed are answered. So a steady stream of synchronous calls cannot
   * keep the queue full and the quit below from ever getting its turn. */
  larkspin::background_loop_begin_close();
  GMainContext *context = g_main_loop_get_context(main_loop);
  OwnedSource quit;
  if (g_main_context_is_owner(context)) {
    /* This thread holds the context (from inside a loop of its own), so
     * the loop thread never got it and waits for it inside
     * g_main_loop_run(): no idle could reach it, but a quit wakes it. */
    g_main_loop_quit(main_loop);
  } else {
    /* Default idle priority: sources at the default priority that are
     * ready (a command source's teardown, say) are dispatched before the
     * quit. The idle holds a loop reference of its own, and is removed
     * after the join: if the loop was quit through its object, the thread
     * has already ended and the idle would otherwise stay behind. */
    quit = attach_idle(context, G_PRIORITY_DEFAULT_IDLE, mainloop_quit_cb,
                       g_main_loop_ref(main_loop), mainloop_unref_cb);
  }
  g_thread_join(thread);
  quit.reset();

  lock.lock();
  loop_thread = nullptr;
  loop_thread_id.store(0, std::memory_order_release);
  loop.store(nullptr, std::memory_order_release);
  g_main_loop_unref(main_loop);
  settle(lock);
  return TRUE;
}

LARKSPIN_EXPORT GMainLoop *mainloop_get_loop_object(void) {
  return loop.load(std::memory_order_acquire);
}

}  // extern "C"
