/* Draining a backlog: a million queued asynchronous commands against a
 * million queued g_main_context_invoke calls, timed while the benchmark
 * thread iterates the context until all of them ran. A command source runs
 * one command per dispatch, so each costs an iteration of the context;
 * GLib dispatches all ready idle sources of a priority in one iteration. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include <chrono>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::Completion;
using larkspin_bench::ParkedOwner;
using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 1000000;

/* Iterates `context` until `completion` counted kBacklog; returns seconds. */
double drain(GMainContext *context, const Completion &completion) {
  Clock::time_point started = Clock::now();
  while (completion.count() < kBacklog)
    g_main_context_iteration(context, FALSE);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_Drain_CommandSource(benchmark::State &state) {
  for (auto _ : state) {
    Completion completion;
    GMainContext *context = g_main_context_new();
    CommandSource *source =
        command_source_new_full(Completion::on_command, &completion, FALSE, context);
    for (int i = 0; i < kBacklog; i++)
      command_source_execute_async(source, 1, nullptr);
    state.SetIterationTime(drain(context, completion));
    command_source_free(source);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBacklog);
}

void BM_Drain_Invoke(benchmark::State &state) {
  for (auto _ : state) {
    Completion completion;
    GMainContext *context = g_main_context_new();
    {
      /* An owner that does not iterate: g_main_context_invoke() would
       * otherwise acquire the context and call the function at once. */
      ParkedOwner owner(context);
      for (int i = 0; i < kBacklog; i++)
        g_main_context_invoke(context, Completion::on_callback, &completion);
    }
    state.SetIterationTime(drain(context, completion));
    g_main_context_unref(context);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBacklog);
}

BENCHMARK(BM_Drain_CommandSource)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain_Invoke)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
