/* Heap allocations per call, counted across all threads from submission
 * until the command ran, reported as the counter allocs_per_call. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include "bench/alloc_counter.h"
#include "bench/bench_support.h"

namespace {

using larkspin_bench::Completion;
using larkspin_bench::LoopThread;

constexpr int kCalls = 10000;

/* Counts the allocations of the timed loop and of handling what it queued. */
template <typename Call>
void count_allocations(benchmark::State &state, Completion &completion, Call call) {
  // Armed before the first call, since the loop thread compares its count with the target while
  // calls are still being submitted.
  completion.arm(state.max_iterations);
  larkspin_bench::alloc_counting_start();
  for (auto _ : state)
    call();
  // Asynchronous calls return before their command ran; waiting here keeps the allocations made
  // while handling them inside the count. 20000 allocations over 10000 calls report 2.
  completion.wait(state.max_iterations);
  uint64_t allocations = larkspin_bench::alloc_counting_stop();
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

template <typename Call>
void with_command_source(benchmark::State &state, gboolean use_runner, Call call) {
  // Declared outside the loop's scope, so the loop thread is joined before the object it counts
  // into goes away.
  Completion completion;
  GMainContext *context = g_main_context_new();
  CommandSource *source =
      command_source_new_full(Completion::on_command, &completion, use_runner, context);
  {
    LoopThread loop(context);
    count_allocations(state, completion, [&] { call(source); });
    // Freed while the loop still iterates, so that the flush can see the teardown dispatched
    // before the thread ends.
    command_source_free(source);
    loop.flush();
  }
  g_main_context_unref(context);
}

void BM_Allocs_CommandSourceExecute(benchmark::State &state) {
  with_command_source(state, FALSE,
                      [](CommandSource *source) { command_source_execute(source, 1, nullptr); });
}

void BM_Allocs_CommandSourceExecuteAsync(benchmark::State &state) {
  with_command_source(state, FALSE, [](CommandSource *source) {
    command_source_execute_async(source, 1, nullptr);
  });
}

void BM_Allocs_CommandSourceRun(benchmark::State &state) {
  with_command_source(state, TRUE, [](CommandSource *source) {
    // The nullptr is the function's own data; on_function finds the Completion in its second
    // parameter, the user data given when the source was created.
    command_source_run(source, Completion::on_function, nullptr);
  });
}

void BM_Allocs_CommandSourceRunAsync(benchmark::State &state) {
  with_command_source(state, TRUE, [](CommandSource *source) {
    command_source_run_async(source, Completion::on_function, nullptr);
  });
}

void BM_Allocs_Invoke(benchmark::State &state) {
  Completion completion;
  LoopThread loop;
  // The loop thread owns the context by now, so each invoke queues a source instead of calling
  // on_callback on this thread.
  count_allocations(state, completion, [&] {
    g_main_context_invoke(loop.context(), Completion::on_callback, &completion);
  });
}

// The fixed count is what max_iterations holds, and so the target that count_allocations() arms.
BENCHMARK(BM_Allocs_CommandSourceExecute)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_Allocs_CommandSourceExecuteAsync)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_Allocs_CommandSourceRun)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_Allocs_CommandSourceRunAsync)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_Allocs_Invoke)->Iterations(kCalls)->UseRealTime();

}  // namespace
