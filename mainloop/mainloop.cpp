/* The background main loop: start and stop of the shared, counted loop on
 * the default main context, and the body of the thread that runs it. */
#include <atomic>
#include <memory>
#include <mutex>

#include "commandsource/commandsource.h"
#include "commandsource/mainloop_thread.h"
#include "commandsource/wait_event.h"
#include "common/export.h"
#include "common/log.h"
#include "mainloop/mainloop.h"

namespace {

/* Serialises start and stop; guards `loop_thread`, `start_count` and every
 * write of `loop`. Never taken on the loop thread: the last stop holds it
 * while it joins that thread. */
std::mutex loop_lock;
/* The shared loop, one reference owned here; NULL while stopped. Read
 * without the lock by mainloop_get_loop_object(). */
std::atomic<GMainLoop *> loop{nullptr};
GThread *loop_thread = nullptr; /* joinable; NULL while stopped */
int start_count = 0;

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

/* What the starter hands to the loop thread. `ready` lives in the
 * starter's frame; it is set once, when the loop runs (or has already
 * ended), and not touched afterwards, as the starter may return at once. */
struct LoopThreadStart {
  GMainLoop *loop;
  larkspin::WaitEvent *ready;
  /* Set by the loop thread before it releases the starter without waiting
   * for the first iteration: another thread owns the default context. */
  bool context_busy;
};

/* Set the starter's event, once. */
void release_starter(larkspin::WaitEvent *&ready) {
  if (ready != nullptr) {
    larkspin::WaitEvent *event = ready;
    ready = nullptr;
    event->set();
  }
}

/* Runs inside the loop, so the loop reports that it is running. `data` is
 * the loop thread's pointer to the starter's event. */
gboolean mainloop_ready_cb(gpointer data) {
  release_starter(*static_cast<larkspin::WaitEvent **>(data));
  return G_SOURCE_REMOVE;
}

void mainloop_unref_cb(gpointer data) { g_main_loop_unref(static_cast<GMainLoop *>(data)); }

gboolean mainloop_quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

/* The loop thread. The loop outlives it: the stopper releases the loop
 * only after the join. */
gpointer mainloop_thread_func(gpointer data) {
  auto *start = static_cast<LoopThreadStart *>(data);
  GMainLoop *main_loop = start->loop;
  larkspin::WaitEvent *ready = start->ready; /* copied: `start` is in the starter's frame */
  GMainContext *context = g_main_loop_get_context(main_loop);
  command_source_register_mainloop_thread();
  /* While another thread owns the context (the starter may, from inside a
   * loop of its own), no iteration comes: the starter is released at once
   * and waits for the loop to report running instead. */
  const bool owner = g_main_context_acquire(context);
  if (!owner) {
    start->context_busy = true;
    release_starter(ready);
  }
  {
    /* High priority: the starter is released by the first iteration. */
    OwnedSource ready_source =
        attach_idle(context, G_PRIORITY_HIGH, mainloop_ready_cb, &ready, nullptr);
    g_main_loop_run(main_loop);
    /* Leaving the scope removes the idle if the loop was quit through its
     * object before the first dispatch. */
  }
  if (owner)
    g_main_context_release(context);
  /* That early quit must not leave the starter waiting for good. */
  release_starter(ready);
  /* Commands must not be routed to a thread that iterates nothing any
   * more; a newer registration stays. */
  larkspin::command_source_forget_mainloop_thread();
  return nullptr;
}

/* mainloop_start() but for the message: FALSE when the thread could not be
 * created, with nothing left behind. */
bool mainloop_start_locked() {
  std::lock_guard<std::mutex> lock(loop_lock);
  if (loop.load(std::memory_order_relaxed) != nullptr) {
    start_count++;
    return true;
  }

  LoopRef main_loop(g_main_loop_new(g_main_context_default(), FALSE));
  /* The wait needs no lock, so `loop_lock` stays the only one held. */
  larkspin::WaitEvent ready;
  LoopThreadStart start = {main_loop.get(), &ready, false};
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("mainloop", mainloop_thread_func, &start, &error);
  if (thread == nullptr) {
    g_error_free(error);
    g_main_loop_quit(main_loop.get());
    return false; /* `main_loop` is released on the way out */
  }

  /* Stored once the thread exists, so the getter never hands out a loop
   * that a failed start is about to release. */
  loop.store(main_loop.release(), std::memory_order_release);
  loop_thread = thread;
  start_count++;
  ready.wait();
  if (start.context_busy) {
    GMainLoop *running = loop.load(std::memory_order_relaxed);
    while (!g_main_loop_is_running(running))
      g_usleep(100);
  }
  return true;
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean mainloop_start(void) {
  if (mainloop_start_locked())
    return TRUE;
  /* Logged with `loop_lock` released, so a log handler may use the loop. */
  larkspin_critical("%sFailed to create thread!", LOG_PREFIX);
  return FALSE;
}

LARKSPIN_EXPORT gboolean mainloop_stop(void) {
  std::lock_guard<std::mutex> lock(loop_lock);
  GMainLoop *main_loop = loop.load(std::memory_order_relaxed);
  if (main_loop == nullptr)
    return FALSE;
  if (--start_count > 0)
    return TRUE;

  /* Default idle priority: sources at the default priority that are ready
   * (a command source's teardown, say) are dispatched before the quit. The
   * idle holds a loop reference of its own, and is removed after the join:
   * if the loop was quit through its object, the thread has already ended
   * and the idle would otherwise stay behind on the default context. */
  OwnedSource quit = attach_idle(g_main_loop_get_context(main_loop), G_PRIORITY_DEFAULT_IDLE,
                                 mainloop_quit_cb, g_main_loop_ref(main_loop), mainloop_unref_cb);
  g_thread_join(loop_thread);
  loop_thread = nullptr;
  quit.reset();
  loop.store(nullptr, std::memory_order_release);
  g_main_loop_unref(main_loop);
  return TRUE;
}

LARKSPIN_EXPORT GMainLoop *mainloop_get_loop_object(void) {
  return loop.load(std::memory_order_acquire);
}

}  // extern "C"
