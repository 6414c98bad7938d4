/* Synchronous round trips from many threads at once to the one thread that
 * iterates a private context: command_source_execute against
 * g_main_context_invoke_full with a GMutex/GCond done flag per caller.
 * Rows are named by the CPUs the process may use and the number of callers;
 * scripts/bench.sh runs them again under taskset with one and two CPUs. The
 * paced row has one caller that waits 200 us after each answer. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/caller_pool.h"

namespace {

using larkspin_bench::CallerPool;
using larkspin_bench::DoneFlag;
using larkspin_bench::LoopThread;
using larkspin_bench::Placement;
using larkspin_bench::RoundResult;

constexpr int kCallerCounts[] = {1, 4, 8, 16, 64};
/* Long enough that starting and stopping 64 callers is lost in it. */
constexpr std::chrono::milliseconds kRoundLength{40};
/* Iterations per repetition; each runs both variants, alternating which
 * goes first. */
constexpr int kRounds = 5;

void empty_dispatcher(guint32, gpointer, gpointer) {}

/* The rounds of one variant; counters are their medians. */
struct VariantSamples {
  std::vector<double> calls_per_s;
  std::vector<double> cpu_ns_per_call;
  std::vector<double> latency_ns;

  void add(const RoundResult &round, int callers) {
    double calls = static_cast<double>(round.calls > 0 ? round.calls : 1);
    calls_per_s.push_back(calls / (round.wall_ns * 1e-9));
    cpu_ns_per_call.push_back(round.cpu_ns / calls);
    /* What each caller waited per call, all of them calling at once. */
    latency_ns.push_back(callers * round.wall_ns / calls);
  }
  void report(benchmark::State &state, const std::string &variant) {
    state.counters[variant + "_calls_per_s"] = larkspin_bench::median_of(calls_per_s);
    state.counters[variant + "_cpu_ns_per_call"] = larkspin_bench::median_of(cpu_ns_per_call);
    state.counters[variant + "_latency_ns"] = larkspin_bench::median_of(latency_ns);
  }
};

/* Both variants, `callers` threads each, in rounds that alternate which
 * goes first; `pause(caller)` runs after each call (the pacing of a
 * caller that sends now and then, or nothing). */
void run_both(benchmark::State &state, int callers, const std::function<void(int)> &pause) {
  GMainContext *library_context = g_main_context_new();
  CommandSource *source =
      command_source_new_full(empty_dispatcher, nullptr, FALSE, library_context);
  {
    /* Like the callers, the loop threads run wherever the scheduler puts
     * them; the peer's sleeps in poll() while the library's turn runs. */
    LoopThread library_loop(library_context, Placement::kAnyAllowedCpu);
    LoopThread glib_loop(nullptr, Placement::kAnyAllowedCpu);
    std::unique_ptr<DoneFlag[]> flags(new DoneFlag[static_cast<size_t>(callers)]);
    GMainContext *glib_context = glib_loop.context();
    std::function<void(int)> library_call = [source, &pause](int caller) {
      command_source_execute(source, 1, nullptr);
      pause(caller);
    };
    std::function<void(int)> glib_call = [glib_context, &flags, &pause](int caller) {
      g_main_context_invoke_full(glib_context, G_PRIORITY_DEFAULT, DoneFlag::set,
                                 &flags[caller], nullptr);
      flags[caller].wait();
      pause(caller);
    };

    CallerPool pool(callers);
    VariantSamples library;
    VariantSamples glib;
    bool library_first = true;
    for (auto _ : state) {
      double wall_ns = 0;
      for (int turn = 0; turn < 2; turn++) {
        bool library_turn = (turn == 0) == library_first;
        RoundResult round = pool.run_round(library_turn ? library_call : glib_call, kRoundLength);
        (library_turn ? library : glib).add(round, callers);
        wall_ns += round.wall_ns;
      }
      state.SetIterationTime(wall_ns * 1e-9);
      library_first = !library_first;
    }
    library.report(state, "Library");
    glib.report(state, "GLib");
    command_source_free(source);
    library_loop.flush();
  }
  g_main_context_unref(library_context);
}

void BM_Scaling_RoundTrip(benchmark::State &state) {
  run_both(state, static_cast<int>(state.range(0)), [](int) {});
}

/* One caller that waits 200 us after each answer: longer than a loop
 * thread stays awake for, so what each call costs is what it costs where
 * the thread sleeps between commands. */
void BM_Scaling_Paced(benchmark::State &state) {
  run_both(state, 1, [](int) {
    const timespec pace = {0, 200000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pace, nullptr);
  });
}

/* Registered at start-up under a name that carries the CPU count, read
 * before main() pins its thread. */
[[maybe_unused]] const bool registered = [] {
  std::string name =
      "BM_Scaling_RoundTrip/cpus:" + std::to_string(larkspin_bench::allowed_cpu_count());
  benchmark::internal::Benchmark *benchmark =
      benchmark::RegisterBenchmark(name.c_str(), BM_Scaling_RoundTrip);
  benchmark->ArgName("callers");
  for (int callers : kCallerCounts)
    benchmark->Arg(callers);
  benchmark->Iterations(kRounds)->UseManualTime();
  std::string paced =
      "BM_Scaling_Paced/cpus:" + std::to_string(larkspin_bench::allowed_cpu_count());
  benchmark::RegisterBenchmark(paced.c_str(), BM_Scaling_Paced)->Iterations(kRounds)->UseManualTime();
  return true;
}();

}  // namespace
