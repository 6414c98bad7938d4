/* Entry point of the benchmark binary: makes GLib allocate with malloc,
 * pins the benchmark thread, then runs the selected benchmarks. */
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "bench/bench_support.h"

int main(int argc, char **argv) {
  larkspin_bench::ensure_slice_uses_malloc(argv);
  larkspin_bench::pin_current_thread(larkspin_bench::bench_cpus().client);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
