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
  command_source_register_mainloop_thread();
  {
    /* High priority: the starter is released by the first iteration. */
    OwnedSource ready_source = attach_idle(g_main_loop_get_context(main_loop),
                                           G_PRIORITY_HIGH, mainloop_ready_cb, &ready, nullptr);
    g_main_loop_run(main_loop);
    /* Leaving the scope removes the idle if the loop was quit through its
     * object before the first dispatch. */
  }
  /* That early quit must not leave the starter waiting for good. */
  release_starter(ready);
  /* Commands must not be routed to a thread that iterates nothing any
   * more; a newer registration stays. */
  larkspin::command_source_forget_mainloop_thread();
  return nullptr;
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean mainloop_start(void) {
  std::lock_guard<std::mutex> lock(loop_lock);
  if (loop.load(std::memory_order_relaxed) != nullptr) {
    start_count++;
    return TRUE;
  }

  LoopRef main_loop(g_main_loop_new(g_main_context_default(), FALSE));
  /* The wait needs no lock, so `loop_lock` stays the only one held. */
  larkspin::WaitEvent ready;
  LoopThreadStart start = {main_loop.get(), &ready};
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("mainloop", mainloop_thread_func, &start, &error);
  if (thread == nullptr) {
    g_error_free(error);
    larkspin_critical("%sFailed to create thread!", LOG_PREFIX);
    g_main_loop_quit(main_loop.get());
    return FALSE; /* `main_loop` is released on the way out */
  }

  /* Stored once the thread exists, so the getter never hands out a loop
   * that a failed start is about to release. */
  loop.store(main_loop.release(), std::memory_order_release);
  loop_thread = thread;
  start_count++;
  ready.wait();
  return TRUE;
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
