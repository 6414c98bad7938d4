/* An unpaced storm of kill() from another thread: callbacks per second of
 * the signal source against GLib's, and synchronous command-source calls
 * completed on the same loop meanwhile. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>
#include <larkspin/signalsource.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::LoopThread;
using Clock = std::chrono::steady_clock;

/* As in the latency benchmark: one signal per variant. */
constexpr int kLibrarySignal = SIGUSR1;
constexpr int kGlibSignal = SIGUSR2;
constexpr int kRounds = 4;
/* Each variant's storm per round: warm-up, then the measured window. */
constexpr auto kWarmUp = std::chrono::milliseconds(20);
constexpr auto kWindow = std::chrono::milliseconds(200);
/* Flushes of the loop after a storm before giving up on a held signal. */
constexpr int kMaxDrainTurns = 1000;

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signum : signals)
    sigaddset(&set, signum);
  return set;
}

/* Blocks `set` on the calling thread for the scope's life. */
class BlockedSignals {
 public:
  explicit BlockedSignals(const sigset_t &set) { pthread_sigmask(SIG_BLOCK, &set, &saved_); }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals &) = delete;
  BlockedSignals &operator=(const BlockedSignals &) = delete;

 private:
  sigset_t saved_;
};

std::atomic<long> callbacks{0};

void library_callback(int, gpointer) { callbacks.fetch_add(1, std::memory_order_relaxed); }

gboolean glib_callback(gpointer) {
  callbacks.fetch_add(1, std::memory_order_relaxed);
  return G_SOURCE_CONTINUE;
}

void empty_dispatcher(guint32, gpointer, gpointer) {}

/* What one variant's storm gave in the measured window. */
struct StormResult {
  double ns_per_callback;
  double ns_per_execute;
  double kills_per_second;
};

/* A thread on `cpu` repeating `step` until stopped, counting the
 * repetitions. */
class Repeater {
 public:
  template <typename Step>
  Repeater(int cpu, Step step)
      : thread_([this, cpu, step] {
          larkspin_bench::pin_current_thread(cpu);
          while (!stop_.load(std::memory_order_relaxed)) {
            step();
            count_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Repeater() { stop(); }
  Repeater(const Repeater &) = delete;
  Repeater &operator=(const Repeater &) = delete;

  long count() const { return count_.load(std::memory_order_relaxed); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::thread thread_;
};

/* Until the system holds no `signum` for the process: a storm's last
 * arrival may wait for the loop thread's next iteration. */
bool drain_held_signal(LoopThread &loop, int signum) {
  for (int turn = 0; turn < kMaxDrainTurns; turn++) {
    sigset_t held;
    sigpending(&held);
    if (sigismember(&held, signum) != 1)
      return true;
    loop.flush();
  }
  return false;
}

/* One storm of `signum` against a loop thread that is the only thread
 * taking it, with a command source on the same context. The sender has
 * the client CPU to itself (the benchmark thread only sleeps there), so
 * nothing pauses the storm; the synchronous caller shares the server CPU
 * with the loop thread. The calling thread blocks both benchmark signals. */
StormResult run_storm(bool library, bool *drained) {
  int signum = library ? kLibrarySignal : kGlibSignal;
  int other = library ? kGlibSignal : kLibrarySignal;
  GMainContext *context = g_main_context_new();
  CommandSource *commands = command_source_new_full(empty_dispatcher, nullptr, FALSE, context);
  std::unique_ptr<LoopThread> loop;
  {
    /* The loop thread inherits the mask: it takes `signum` only. */
    sigset_t only_other = signal_set({other});
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &only_other, &saved);
    loop = std::make_unique<LoopThread>(context);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  GSource *glib_source = nullptr;
  if (library) {
    signal_source_attach(loop->loop(), library_callback, nullptr);
    signal_source_register(signum);
  } else {
    glib_source = larkspin_bench::glib_signal_source_new(signum);
    g_source_set_callback(glib_source, glib_callback, nullptr, nullptr);
    g_source_attach(glib_source, context);
  }

  StormResult result{};
  {
    /* Both inherit the calling thread's mask, with both signals blocked. */
    pid_t self = getpid();
    larkspin_bench::CpuPair cpus = larkspin_bench::bench_cpus();
    Repeater sender(cpus.client, [self, signum] { kill(self, signum); });
    Repeater caller(cpus.server, [commands] { command_source_execute(commands, 1, nullptr); });
    std::this_thread::sleep_for(kWarmUp);
    long callbacks_before = callbacks.load();
    long executes_before = caller.count();
    long kills_before = sender.count();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    double window_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    long delivered = callbacks.load() - callbacks_before;
    long executed = caller.count() - executes_before;
    /* None in the window counts as one: generous to a starved loop. */
    result.ns_per_callback = window_ns / static_cast<double>(delivered > 0 ? delivered : 1);
    result.ns_per_execute = window_ns / static_cast<double>(executed > 0 ? executed : 1);
    result.kills_per_second = static_cast<double>(sender.count() - kills_before) * 1e9 / window_ns;
    sender.stop();
    caller.stop();
  }

  /* Teardown only once no arrival is left to reach a restored default. */
  *drained = drain_held_signal(*loop, signum) && *drained;
  if (library) {
    signal_source_free();
  } else {
    g_source_destroy(glib_source);
    g_source_unref(glib_source);
  }
  command_source_free(commands);
  loop->flush();
  loop.reset();
  g_main_context_unref(context);
  return result;
}

/* Both variants in one benchmark, alternating which goes first in each
 * round; the counters are the medians of the rounds. */
void BM_Signal_Storm(benchmark::State &state) {
  /* Ignored outside the registrations, so that no late arrival ends the
   * process; GLib restores the default when its last source of a signal
   * goes, so one more source keeps its handler in place. */
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_library;
  sigaction(kLibrarySignal, &ignore, &saved_library);
  GSource *glib_keeper = larkspin_bench::glib_signal_source_new(kGlibSignal);
  /* The sender's CPU is the sender's alone. Without a helper CPU, GLib's
   * worker thread sits on it (it inherits the benchmark thread's CPU), and
   * being woken for every arrival it delivers, it would preempt the sender
   * and pace GLib's storm; beside the loop thread it works where the
   * library's handling does. */
  int worker_cpu = larkspin_bench::bench_helper_cpu() >= 0 ? -1 : larkspin_bench::bench_cpus().server;
  larkspin_bench::GlibWorkerPlacement worker(worker_cpu);

  std::vector<double> samples[2][3];
  bool drained = true;
  bool library_first = true;
  {
    BlockedSignals blocked(signal_set({kLibrarySignal, kGlibSignal}));
    for (auto _ : state) {
      double round_ns = 0;
      for (int turn = 0; turn < 2; turn++) {
        bool library = (turn == 0) == library_first;
        Clock::time_point start = Clock::now();
        StormResult result = run_storm(library, &drained);
        round_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        std::vector<double> *variant = samples[library ? 0 : 1];
        variant[0].push_back(result.ns_per_callback);
        variant[1].push_back(result.ns_per_execute);
        variant[2].push_back(result.kills_per_second);
      }
      state.SetIterationTime(round_ns * 1e-9);
      library_first = !library_first;
    }
  }

  g_source_destroy(glib_keeper);
  g_source_unref(glib_keeper);
  sigaction(kLibrarySignal, &saved_library, nullptr);
  if (!drained) {
    state.SkipWithError("a storm signal stayed held after the storm");
    return;
  }
  const char *names[2] = {"SignalSource", "GUnixSignalAdd"};
  for (int v = 0; v < 2; v++) {
    std::string name = names[v];
    /* Per callback and per synchronous call: the report's time columns. */
    state.counters[name + "_ns"] = larkspin_bench::median_of(samples[v][0]);
    state.counters[name + "Execute_ns"] = larkspin_bench::median_of(samples[v][1]);
    state.counters[name + "_callbacks_per_s"] = 1e9 / state.counters[name + "_ns"];
    state.counters[name + "_executes_per_s"] = 1e9 / state.counters[name + "Execute_ns"];
    state.counters[name + "_kills_per_s"] = larkspin_bench::median_of(samples[v][2]);
  }
}

BENCHMARK(BM_Signal_Storm)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
