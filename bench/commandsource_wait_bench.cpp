/* How soon command_source_wait_for_mainloop returns once a thread starts
 * iterating the source's new private context, next to how soon a callback
 * queued there before the start runs (a GCond handshake, the floor). */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include <atomic>
#include <chrono>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::DoneFlag;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 20;

void empty_dispatcher(guint32, gpointer, gpointer) {}

/* A new context, and a thread that notes the time just before it runs a
 * loop on it; the thread is started by start(). */
class StartingLoop {
 public:
  StartingLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~StartingLoop() {
    /* A quit before the loop runs would be lost. */
    while (thread_ != nullptr && !g_main_loop_is_running(loop_))
      g_usleep(100);
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    if (thread_ != nullptr)
      g_thread_join(thread_);
    /* Whatever the loop left, a command source's teardown say, runs here. */
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StartingLoop(const StartingLoop &) = delete;
  StartingLoop &operator=(const StartingLoop &) = delete;

  GMainContext *context() const { return context_; }
  void start() { thread_ = g_thread_new("bench-loop", &StartingLoop::run, this); }
  /* Nanoseconds from the loop's start until now; after the caller learnt,
   * through the context, that the loop runs. */
  double ns_since_start() const {
    Clock::time_point now = Clock::now();
    return std::chrono::duration<double, std::nano>(now - started_.load()).count();
  }

 private:
  static gpointer run(gpointer self) {
    auto *starting = static_cast<StartingLoop *>(self);
    larkspin_bench::pin_current_thread(larkspin_bench::bench_cpus().server);
    starting->started_.store(Clock::now());
    g_main_loop_run(starting->loop_);
    return nullptr;
  }

  GMainContext *context_;
  GMainLoop *loop_;
  GThread *thread_ = nullptr;
  std::atomic<Clock::time_point> started_{};
};

void BM_WaitForMainloop_CommandSource(benchmark::State &state) {
  for (auto _ : state) {
    StartingLoop loop;
    CommandSource *source = command_source_new_full(empty_dispatcher, nullptr, FALSE,
                                                    loop.context());
    loop.start();
    gboolean known = command_source_wait_for_mainloop(source);
    double ns = loop.ns_since_start();
    command_source_free(source);
    if (!known) {
      state.SkipWithError("the source never learnt its thread");
      return;
    }
    state.SetIterationTime(ns * 1e-9);
  }
}

/* What one writes by hand: an idle callback attached before the start sets
 * a GCond-guarded flag; it runs in the loop's first iteration. */
void BM_WaitForMainloop_IdleCondHandshake(benchmark::State &state) {
  for (auto _ : state) {
    StartingLoop loop;
    DoneFlag flag;
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, DoneFlag::set, &flag, nullptr);
    g_source_attach(idle, loop.context());
    g_source_unref(idle);
    loop.start();
    flag.wait();
    state.SetIterationTime(loop.ns_since_start() * 1e-9);
  }
}

BENCHMARK(BM_WaitForMainloop_CommandSource)->Iterations(kStarts)->UseManualTime();
BENCHMARK(BM_WaitForMainloop_IdleCondHandshake)->Iterations(kStarts)->UseManualTime();

}  // namespace
