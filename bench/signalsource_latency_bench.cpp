/* Signal delivery latency: from kill() of the process while the loop thread
 * sleeps until the callback runs, the signal source against GLib's. */
#include <benchmark/benchmark.h>
#include <larkspin/signalsource.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::LoopThread;
using Clock = std::chrono::steady_clock;

/* Each variant has its own signal and its own loop thread, so they do not
 * share a handler, a wake-up descriptor or a context; the main thread,
 * which sends, is the one that takes the signal (it blocks none). */
constexpr int kLibrarySignal = SIGUSR1;
constexpr int kGlibSignal = SIGUSR2;
constexpr int kRounds = 1000;
/* Long enough for the loop thread, and GLib's worker, to be back asleep. */
constexpr gulong kSettleMicroseconds = 200;

/* Written by a callback on a loop thread, read by the sending thread. */
class Arrival {
 public:
  void record() {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    at_ = now;
    arrived_ = true;
    cond_.notify_one();
  }
  /* Sends `signum` to the process; returns the nanoseconds until the
   * callback ran. */
  double time_signal(int signum) {
    Clock::time_point sent = Clock::now();
    kill(getpid(), signum);
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return arrived_; });
    arrived_ = false;
    return std::chrono::duration<double, std::nano>(at_ - sent).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool arrived_ = false;
  Clock::time_point at_;
};

void library_callback(int, gpointer arrival) { static_cast<Arrival *>(arrival)->record(); }

gboolean glib_callback(gpointer arrival) {
  static_cast<Arrival *>(arrival)->record();
  return G_SOURCE_CONTINUE;
}

/* Both variants in one benchmark, alternating which goes first in each
 * round; the counters are the medians of the rounds' latencies. */
void BM_Signal_Latency(benchmark::State &state) {
  Arrival library_arrival;
  Arrival glib_arrival;
  LoopThread library_loop;
  LoopThread glib_loop;
  if (!signal_source_attach(library_loop.loop(), library_callback, &library_arrival) ||
      !signal_source_register(kLibrarySignal)) {
    state.SkipWithError("cannot attach the signal source");
    return;
  }
  GSource *glib_source = larkspin_bench::glib_signal_source_new(kGlibSignal);
  g_source_set_callback(glib_source, glib_callback, &glib_arrival, nullptr);
  g_source_attach(glib_source, glib_loop.context());

  std::vector<double> library_ns;
  std::vector<double> glib_ns;
  bool library_first = true;
  for (auto _ : state) {
    double times[2];
    for (int turn = 0; turn < 2; turn++) {
      g_usleep(kSettleMicroseconds);
      bool library_turn = (turn == 0) == library_first;
      times[library_turn ? 0 : 1] = library_turn ? library_arrival.time_signal(kLibrarySignal)
                                                 : glib_arrival.time_signal(kGlibSignal);
    }
    library_ns.push_back(times[0]);
    glib_ns.push_back(times[1]);
    state.SetIterationTime((times[0] + times[1]) * 1e-9);
    library_first = !library_first;
  }

  g_source_destroy(glib_source);
  g_source_unref(glib_source);
  signal_source_free();
  library_loop.flush();
  state.counters["SignalSource_ns"] = larkspin_bench::median_of(library_ns);
  state.counters["GUnixSignalAdd_ns"] = larkspin_bench::median_of(glib_ns);
}

/* Registered under a name that carries the CPU count: scripts/bench.sh
 * runs it again under taskset with one CPU. */
[[maybe_unused]] const bool registered = [] {
  std::string name = "BM_Signal_Latency/cpus:" + std::to_string(larkspin_bench::allowed_cpu_count());
  benchmark::RegisterBenchmark(name.c_str(), BM_Signal_Latency)->Iterations(kRounds)->UseManualTime();
  return true;
}();

}  // namespace
