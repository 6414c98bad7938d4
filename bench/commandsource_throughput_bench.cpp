/* Asynchronous throughput: one thread submits commands as fast as it can
 * while the loop thread handles them; each iteration is a batch, timed until
 * its last command ran. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::Completion;
using larkspin_bench::LoopThread;

constexpr int kBatch = 1000;

/* Runs `submit(completion)` kBatch times per iteration, then waits for the
 * batch to be handled. */
template <typename Submit>
void run_batches(benchmark::State &state, Completion &completion, Submit submit) {
  uint64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    completion.arm(target);
    for (int i = 0; i < kBatch; i++)
      submit();
    completion.wait(target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BM_Async_CommandSourceExecuteAsync(benchmark::State &state) {
  Completion completion;
  GMainContext *context = g_main_context_new();
  CommandSource *source =
      command_source_new_full(Completion::on_command, &completion, FALSE, context);
  {
    LoopThread loop(context);
    run_batches(state, completion, [&] { command_source_execute_async(source, 1, nullptr); });
    command_source_free(source);
    loop.flush();
  }
  g_main_context_unref(context);
}

void BM_Async_InvokeFull(benchmark::State &state) {
  Completion completion;
  LoopThread loop;
  run_batches(state, completion, [&] {
    g_main_context_invoke_full(loop.context(), G_PRIORITY_DEFAULT, Completion::on_callback,
                               &completion, nullptr);
  });
}

void BM_Async_IdleSource(benchmark::State &state) {
  Completion completion;
  LoopThread loop;
  run_batches(state, completion, [&] {
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, Completion::on_callback, &completion, nullptr);
    g_source_attach(idle, loop.context());
    g_source_unref(idle);
  });
}

BENCHMARK(BM_Async_CommandSourceExecuteAsync)->UseRealTime();
BENCHMARK(BM_Async_InvokeFull)->UseRealTime();
BENCHMARK(BM_Async_IdleSource)->UseRealTime();

}  // namespace
