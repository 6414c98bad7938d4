/* Queue scaling with nobody iterating the context: the cost of queuing one
 * more command behind N, of counting them, and of discarding them at
 * teardown. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::ParkedOwner;

/* Enough single calls to time well, few enough that the queue stays near N. */
constexpr int kEnqueues = 5000;

void empty_dispatcher(guint32, gpointer, gpointer) {}

gboolean empty_callback(gpointer) { return G_SOURCE_REMOVE; }

CommandSource *source_with_queue(GMainContext *context, int queued) {
  CommandSource *source = command_source_new_full(empty_dispatcher, nullptr, FALSE, context);
  for (int i = 0; i < queued; i++)
    command_source_execute_async(source, 1, nullptr);
  return source;
}

/* Discards the queue: the teardown runs in the next iteration. */
void free_source(GMainContext *context, CommandSource *source) {
  command_source_free(source);
  while (g_main_context_iteration(context, FALSE)) {
  }
}

void BM_Enqueue_CommandSourceExecuteAsync(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  CommandSource *source = source_with_queue(context, static_cast<int>(state.range(0)));
  {
    /* Same setting as GLib's peer, although command sources never ask. */
    ParkedOwner owner(context);
    for (auto _ : state)
      benchmark::DoNotOptimize(command_source_execute_async(source, 1, nullptr));
  }
  free_source(context, source);
  g_main_context_unref(context);
}

void BM_Enqueue_InvokeFull(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  {
    /* An owner that does not iterate: g_main_context_invoke_full() would
     * otherwise acquire the context and call the function at once. */
    ParkedOwner owner(context);
    for (int64_t i = 0; i < state.range(0); i++)
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, empty_callback, nullptr, nullptr);
    for (auto _ : state)
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, empty_callback, nullptr, nullptr);
  }
  g_main_context_unref(context);
}

void BM_Count_CommandSource(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  CommandSource *source = source_with_queue(context, static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(command_source_get_command_count(source));
  free_source(context, source);
  g_main_context_unref(context);
}

/* Each iteration times one teardown that discards range(0) queued
 * asynchronous commands; the rate is per discarded command. */
void BM_Discard_CommandSourceTeardown(benchmark::State &state) {
  const int queued = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    GMainContext *context = g_main_context_new();
    CommandSource *source = source_with_queue(context, queued);
    state.ResumeTiming();
    free_source(context, source);
    state.PauseTiming();
    g_main_context_unref(context);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * queued);
}

BENCHMARK(BM_Enqueue_CommandSourceExecuteAsync)
    ->Arg(10000)->Arg(100000)->Arg(400000)->Iterations(kEnqueues);
BENCHMARK(BM_Enqueue_InvokeFull)->Arg(10000)->Arg(100000)->Arg(400000)->Iterations(kEnqueues);
BENCHMARK(BM_Count_CommandSource)->Arg(10)->Arg(400000);
BENCHMARK(BM_Discard_CommandSourceTeardown)->Arg(100000)->Iterations(20);

}  // namespace
