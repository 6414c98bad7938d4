/* The background loop's record: the lifecycle under `lock`, every wait on
 * `changed`, and the word command sources read without the lock. */
#include "commandsource/background_loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "commandsource/commandsource.h"
#include "commandsource/mainloop_thread.h"
#include "common/log.h"

namespace larkspin {

namespace {

/* Guards everything here but the atomics, which it writes. Held for short
 * steps only; every wait on `changed` lets go of it, and nothing holds it
 * while it waits for another thread or calls into GLib's loop. */
std::mutex lock;
/* Never destroyed: a loop thread may still be finishing, after a stop
 * from a thread that holds the context returned without waiting for it,
 * when the program exits and runs the destructors of static objects. */
alignas(std::condition_variable) unsigned char changed_storage[sizeof(std::condition_variable)];
std::condition_variable &changed = *new (changed_storage) std::condition_variable;
LoopLifecycle lifecycle;
/* The loop the thread opens next, with a reference for that thread. */
GMainLoop *pending = nullptr;
/* The loop thread (joinable) until it is joined or handed to `reap`. */
GThread *thread = nullptr;
/* A thread that has ended its last loop, for the last stop waiting for it
 * (or the next start) to join. With nobody waiting (the last stop came
 * from a thread that holds the context), the thread detaches itself. */
GThread *reap = nullptr;
int joiners = 0;

/* The loop of the last start, with one reference; read without the lock. */
std::atomic<GMainLoop *> published{nullptr};
/* The loop thread while it runs or closes a loop, else 0. */
std::atomic<ThreadId> loop_thread{0};

/* Low 32 bits: leases out. Then the service (2 bits), then the
 * generation of the loop it is about (30 bits, compared for equality). */
std::atomic<uint64_t> service{0};
constexpr uint64_t kLeaseMask = 0xffffffffu;
constexpr int kServiceShift = 32;
constexpr int kGenerationShift = 34;
constexpr uint64_t kGenerationMask = (uint64_t{1} << 30) - 1;

LoopService service_of(uint64_t word) {
  return static_cast<LoopService>((word >> kServiceShift) & 3);
}
uint32_t generation_of(uint64_t word) {
  return static_cast<uint32_t>((word >> kGenerationShift) & kGenerationMask);
}
uint64_t with(uint64_t word, LoopService what, uint32_t generation) {
  return (word & kLeaseMask) | (uint64_t{static_cast<uint8_t>(what)} << kServiceShift) |
         ((generation & kGenerationMask) << kGenerationShift);
}

/* With `lock` held; the leases carry over. */
void set_service(LoopService what) {
  uint64_t word = service.load(std::memory_order_relaxed);
  while (!service.compare_exchange_weak(word, with(word, what, lifecycle.generation()),
                                        std::memory_order_seq_cst))
    ;
}

/* Commands queued before a loop began to close are stamped with an older
 * epoch than those queued after. The service changes first: a lease,
 * taken before, is for a command whose queue holds only older stamps
 * ahead of it. */
std::atomic<uint32_t> epoch{0};
std::atomic<int> closing_threads{0};
thread_local bool closing_here = false;

void begin_closing_locked() {
  set_service(LoopService::kSettling);
  epoch.fetch_add(1, std::memory_order_seq_cst);
}

/* With `lock` held. */
void publish(GMainLoop *main_loop) {
  if (GMainLoop *old = published.exchange(main_loop, std::memory_order_acq_rel))
    g_main_loop_unref(old);
}

/* With `lock` held: makes the loop the thread opens next and publishes it.
 * Running from the start: a quit before the thread gets to it is not
 * lost, and the loop reports running as soon as the start returns. */
void make_next_loop_locked() {
  GMainLoop *main_loop = g_main_loop_new(g_main_context_default(), TRUE);
  pending = g_main_loop_ref(main_loop);
  publish(main_loop);
}

using LoopLock = std::unique_lock<std::mutex>;

/* The thread opens its loop without needing anything. */
void wait_while_starting(LoopLock &held) {
  changed.wait(held, [] { return lifecycle.phase() != LoopPhase::kStarting; });
}

void join(GThread *ended) {
  if (ended != nullptr)
    g_thread_join(ended);
}

/* The rest of a last stop, with `lock` held: one that may wait sees the
 * loop of `generation` end (or a later start keep its thread); one that
 * holds the default context returns at once. */
LoopStopResult end_last_stop(LoopLock &held, const LoopCaller &caller, uint32_t generation) {
  if (!caller.holds_context) {
    joiners++;
    changed.wait(held, [generation] { return lifecycle.closed(generation); });
    joiners--;
  }
  if (lifecycle.generation() == generation && !lifecycle.reopen())
    publish(nullptr);
  GThread *ended = lifecycle.phase() == LoopPhase::kStopped ? std::exchange(reap, nullptr) : nullptr;
  held.unlock();
  join(ended);
  return LoopStopResult::kStopped;
}

}  // namespace

LoopStartResult background_loop_start(const LoopCaller &caller, GThreadFunc thread_body) {
  LoopLock held(lock);
  for (;;) {
    switch (lifecycle.start()) {
      case LoopLifecycle::StartStep::kCounted:
        return LoopStartResult::kStarted;
      case LoopLifecycle::StartStep::kWaitForOpen:
        wait_while_starting(held);
        continue;
      case LoopLifecycle::StartStep::kCreateThread: {
        GThread *ended = std::exchange(reap, nullptr);
        /* The thread opens its loop under `lock`, made below. */
        GError *error = nullptr;
        GThread *created = g_thread_try_new("mainloop", thread_body, nullptr, &error);
        if (created == nullptr) {
          g_error_free(error);
          lifecycle.thread_failed();
          held.unlock();
          changed.notify_all();
          join(ended);
          return LoopStartResult::kThreadFailed;
        }
        thread = created;
        make_next_loop_locked();
        set_service(LoopService::kSettling);
        changed.wait(held, [] { return lifecycle.opened(); });
        held.unlock();
        join(ended);
        return LoopStartResult::kStarted;
      }
      case LoopLifecycle::StartStep::kReopen: {
        make_next_loop_locked();
        changed.notify_all();
        /* The thread opens it once it has closed the old one, which may
         * need the default context. */
        if (!caller.on_loop_thread && !caller.holds_context)
          changed.wait(held, [] { return lifecycle.opened(); });
        return LoopStartResult::kStarted;
      }
    }
  }
}

LoopStopResult background_loop_stop(const LoopCaller &caller) {
  LoopLock held(lock);
  for (;;) {
    switch (lifecycle.stop(caller)) {
      case LoopLifecycle::StopStep::kNotRunning:
        return LoopStopResult::kNotRunning;
      case LoopLifecycle::StopStep::kCounted:
        return LoopStopResult::kStopped;
      case LoopLifecycle::StopStep::kRefused:
        return LoopStopResult::kRefused;
      case LoopLifecycle::StopStep::kWaitForOpen:
        wait_while_starting(held);
        continue;
      case LoopLifecycle::StopStep::kQuit: {
        uint32_t generation = lifecycle.generation();
        begin_closing_locked();
        GMainLoop *running = g_main_loop_ref(published.load(std::memory_order_relaxed));
        held.unlock();
        changed.notify_all();
        /* Wakes the thread in its poll, or waiting for the context. */
        g_main_loop_quit(running);
        g_main_loop_unref(running);
        held.lock();
        return end_last_stop(held, caller, generation);
      }
      case LoopLifecycle::StopStep::kEndClose: {
        /* A start asked for a new loop after the last stop; not any more. */
        if (GMainLoop *cancelled = std::exchange(pending, nullptr))
          g_main_loop_unref(cancelled);
        changed.notify_all();
        return end_last_stop(held, caller, lifecycle.generation());
      }
      case LoopLifecycle::StopStep::kReap: {
        GThread *ended = std::exchange(thread, nullptr);
        publish(nullptr);
        held.unlock();
        join(ended);
        return LoopStopResult::kStopped;
      }
    }
  }
}

GMainLoop *background_loop_object() { return published.load(std::memory_order_acquire); }

bool background_loop_is_current_thread() {
  return loop_thread.load(std::memory_order_acquire) == current_thread_id();
}

GMainLoop *background_loop_open(ThreadId self) {
  LoopLock held(lock);
  lifecycle.open();
  GMainLoop *main_loop = std::exchange(pending, nullptr);
  loop_thread.store(self, std::memory_order_release);
  command_source_register_mainloop_thread();
  set_service(LoopService::kOpen);
  held.unlock();
  changed.notify_all();
  return main_loop;
}

bool background_loop_quit() {
  LoopLock held(lock);
  bool was_running = lifecycle.phase() == LoopPhase::kRunning;
  bool for_stop = lifecycle.loop_quit();
  if (was_running)
    begin_closing_locked(); /* quit through the object */
  held.unlock();
  changed.notify_all();
  return for_stop;
}

bool background_loop_finish() {
  LoopLock held(lock);
  larkspin_assert(background_loop_leases() == 0);
  bool again = lifecycle.finish() == LoopLifecycle::FinishStep::kRunAgain;
  GThread *detach = nullptr;
  if (!again) {
    set_service(LoopService::kNone);
    loop_thread.store(0, std::memory_order_release);
    command_source_forget_mainloop_thread();
    if (lifecycle.phase() == LoopPhase::kStopped) {
      if (joiners > 0)
        reap = std::exchange(thread, nullptr);
      else
        detach = std::exchange(thread, nullptr);
    }
  }
  held.unlock();
  changed.notify_all();
  /* This thread's own handle: it is never joined now, and the thread is
   * detached once it ends. */
  if (detach != nullptr)
    g_thread_unref(detach);
  return again;
}

unsigned background_loop_leases() {
  return static_cast<unsigned>(service.load(std::memory_order_seq_cst) & kLeaseMask);
}

LoopView background_loop_view() {
  uint64_t word = service.load(std::memory_order_acquire);
  return {service_of(word), loop_thread.load(std::memory_order_acquire), generation_of(word)};
}

bool background_loop_take_lease(const LoopView &view) {
  uint64_t word = service.load(std::memory_order_relaxed);
  do {
    if (service_of(word) != LoopService::kOpen || generation_of(word) != view.generation)
      return false;
  } while (!service.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  return true;
}

void background_loop_return_lease() { service.fetch_sub(1, std::memory_order_seq_cst); }

void background_loop_wait_while_settling() {
  LoopLock held(lock);
  changed.wait(held, [] {
    return service_of(service.load(std::memory_order_relaxed)) != LoopService::kSettling;
  });
}

uint32_t background_loop_epoch() { return epoch.load(std::memory_order_seq_cst); }

bool background_loop_closing_here() {
  return closing_threads.load(std::memory_order_relaxed) != 0 && closing_here;
}

BackgroundLoopClosing::BackgroundLoopClosing() {
  closing_here = true;
  closing_threads.fetch_add(1, std::memory_order_relaxed);
}

BackgroundLoopClosing::~BackgroundLoopClosing() {
  closing_threads.fetch_sub(1, std::memory_order_relaxed);
  closing_here = false;
}

}  // namespace larkspin
