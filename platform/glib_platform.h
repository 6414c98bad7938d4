/* Internal: the platform the library's concurrency core runs on: the
 * system's atomics, mutexes, condition variables and futexes, and GLib's
 * main contexts, loops, sources and threads.
 *
 * The core (commandsource/source.h, sync_call.h, runtime.h and
 * mainloop/background_loop.h) is written over a platform parameter P that
 * has exactly the members below, the way a lock-free structure is written
 * over its atomic type: the library instantiates it with GlibPlatform, and
 * the protocol check (tests/protocol/) with a platform of its own whose
 * every operation is a step its scheduler chooses, over a model of GLib's
 * context ownership and iteration. So the check runs the core as the
 * library ships it; what it does not check is the members below
 * themselves, GLib beyond its model, and the code outside the core. */
#ifndef LARKSPIN_PLATFORM_GLIB_PLATFORM_H
#define LARKSPIN_PLATFORM_GLIB_PLATFORM_H

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "common/log.h"
#include "platform/futex.h"
#include "platform/spin_policy.h"

namespace larkspin {

struct GlibPlatform {
  /* Memory and synchronisation. */
  template <class T>
  using Atomic = std::atomic<T>;
  /* A thread's record (commandsource/thread_records.h) goes back to the
   * pool as the thread ends. */
  static constexpr bool kThreadsGiveBackRecords = true;
  using Mutex = std::mutex;
  class CondVar {
   public:
    template <class Pred>
    void wait(std::unique_lock<Mutex> &held, Pred done) {
      cond_.wait(held, done);
    }
    /* TRUE if woken before `timeout_ns` ran out. */
    bool wait_for_ns(std::unique_lock<Mutex> &held, int64_t timeout_ns) {
      return cond_.wait_for(held, std::chrono::nanoseconds(timeout_ns)) ==
             std::cv_status::no_timeout;
    }
    void notify_all() { cond_.notify_all(); }

   private:
    std::condition_variable cond_;
  };

  static void futex_wait(Atomic<uint32_t> &word, uint32_t expected) {
    larkspin::futex_wait(word, expected);
  }
  static void futex_wait_for(Atomic<uint32_t> &word, uint32_t expected, int64_t timeout_ns) {
    larkspin::futex_wait_for(word, expected, timeout_ns);
  }
  static void futex_wake(Atomic<uint32_t> &word, int count) { larkspin::futex_wake(word, count); }

  static void *alloc(size_t size) { return g_malloc(size); }
  static void free(void *memory) { g_free(memory); }

  static int64_t now_ns() { return monotonic_ns(); }
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  /* Where threads run, for the callers' watch for their answers. */
  static CpuSpan current_cpu_span() { return larkspin::current_cpu_span(); }
  static bool can_spin_beside(CpuSpan answering) { return larkspin::can_spin_beside(answering); }
  static void spun_in_vain() { larkspin::spun_in_vain(); }

  /* Main contexts. */
  using Context = GMainContext;
  static Context *default_context() { return g_main_context_default(); }
  static bool is_owner(Context *context) { return g_main_context_is_owner(context); }
  static bool acquire(Context *context) { return g_main_context_acquire(context); }
  static void release(Context *context) { g_main_context_release(context); }
  static void wakeup(Context *context) { g_main_context_wakeup(context); }
  static bool iterate(Context *context, bool may_block) {
    return g_main_context_iteration(context, may_block);
  }
  /* g_main_depth(): how many dispatches the calling thread is inside. */
  static int depth() { return g_main_depth(); }

  /* An idle source at the default idle priority, attached while this
   * lives: once it has run, nothing of a higher priority was ready. */
  class IdleMarker {
   public:
    explicit IdleMarker(Context *context) : source_(g_idle_source_new()) {
      g_source_set_callback(source_, &IdleMarker::mark, &passed_, nullptr);
      g_source_attach(source_, context);
    }
    ~IdleMarker() {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    IdleMarker(const IdleMarker &) = delete;
    IdleMarker &operator=(const IdleMarker &) = delete;

    bool passed() const { return passed_.load(std::memory_order_acquire); }

   private:
    static gboolean mark(gpointer passed) {
      static_cast<std::atomic<bool> *>(passed)->store(true, std::memory_order_release);
      return G_SOURCE_REMOVE;
    }

    GSource *source_;
    std::atomic<bool> passed_{false};
  };

  /* A source on `context` that is ready only for the calling thread, and
   * only once `loop` has been quit. A thread that waits in an iteration for
   * the context's ownership, for a loop it runs itself, gets it ready
   * after the wait: GLib's wake-up of that quit may have been taken by the
   * poll of the thread that held the context meanwhile. */
  class QuitWatch {
   public:
    QuitWatch() = default;
    ~QuitWatch() { detach(); }
    QuitWatch(const QuitWatch &) = delete;
    QuitWatch &operator=(const QuitWatch &) = delete;

    void attach(Context *context, GMainLoop *loop) {
      source_ = g_source_new(&funcs, sizeof(Source));
      auto *source = new (source_) Source{*source_};
      /* Read by whichever thread prepares the source, which gets it
       * through GLib's lock: stated here, where thread checkers see it. */
      source->loop.store(loop, std::memory_order_release);
      source->thread.store(g_thread_self(), std::memory_order_release);
      g_source_attach(source_, context);
    }
    void detach() {
      if (source_ == nullptr)
        return;
      g_source_destroy(source_);
      g_source_unref(std::exchange(source_, nullptr));
    }

   private:
    struct Source {
      GSource base;
      std::atomic<GMainLoop *> loop{nullptr};
      std::atomic<GThread *> thread{nullptr};
    };
    static gboolean prepare(GSource *base, gint *timeout) {
      auto *source = reinterpret_cast<Source *>(base);
      *timeout = -1;
      return source->thread.load(std::memory_order_acquire) == g_thread_self() &&
             !g_main_loop_is_running(source->loop.load(std::memory_order_acquire));
    }
    static gboolean dispatch(GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
    static inline GSourceFuncs funcs = {prepare, nullptr, dispatch, nullptr, nullptr, nullptr};

    GSource *source_ = nullptr;
  };

  /* Main loops; a new one is made running. */
  using Loop = GMainLoop;
  static Loop *loop_new(Context *context) { return g_main_loop_new(context, TRUE); }
  static Loop *loop_ref(Loop *loop) { return g_main_loop_ref(loop); }
  static void loop_unref(Loop *loop) { g_main_loop_unref(loop); }
  static void loop_quit(Loop *loop) { g_main_loop_quit(loop); }
  static bool loop_is_running(Loop *loop) { return g_main_loop_is_running(loop); }

  /* Sources: the header a command source begins with. */
  using SourceBase = GSource;
  static void source_destroy(SourceBase *source) { g_source_destroy(source); }
  static void source_unref(SourceBase *source) { g_source_unref(source); }

  /* Threads: joinable, with no handle on failure. */
  using Thread = GThread *;
  using ThreadHandle = GThread *; /* what command_source_get_mainloop_thread() returns */
  static Thread thread_create(void *(*body)(void *), void *data) {
    GError *error = nullptr;
    GThread *thread = g_thread_try_new("mainloop", body, data, &error);
    if (thread == nullptr)
      g_error_free(error);
    return thread;
  }
  static void thread_join(Thread thread) { g_thread_join(thread); }
  /* GLib detaches a joinable thread whose last reference goes unjoined. */
  static void thread_detach(Thread thread) { g_thread_unref(thread); }
  static ThreadHandle self_handle() { return g_thread_self(); }

  static void critical_no_mainloop() {
    larkspin_critical("%sNo mainloop has been registered, executing command directly",
                      LOG_PREFIX);
  }
  /* A synchronous command refused: its wait would close a cycle of waits
   * that cannot be served, through the thread it went to. */
  static void critical_cycle_through_stop() {
    larkspin_critical("%sRefused a synchronous command: the thread that would run it waits for "
                      "this one to stop the main loop",
                      LOG_PREFIX);
  }
  static void critical_cycle_without_context() {
    larkspin_critical("%sRefused a synchronous command: the thread that would run it waits for "
                      "this one without holding the command's context",
                      LOG_PREFIX);
  }
};

}  // namespace larkspin

#endif /* LARKSPIN_PLATFORM_GLIB_PLATFORM_H */
