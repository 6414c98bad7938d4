/* An unpaced storm of kill() from another process: callbacks per second of
 * the signal source against g_unix_signal_add's, and the round trip of a
 * g_main_context_invoke to the same loop meanwhile. One row per cell: the
 * CPUs the process may use (scripts/bench.sh runs the rows again under
 * taskset with one CPU and with two), which threads take the signal (the
 * main one and the loop's, only the loop's, or only the main one), and whether
 * the sender has a CPU of its own or shares them. GLib is measured with
 * its worker thread beside the loop's ("fair": it cannot slow the sender
 * down) and where the scheduler puts it ("as it falls"); the invokes are
 * also timed under the same storm of a signal the process ignores, what
 * they cost with no handler at all. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <larkspin/signalsource.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::DoneFlag;
using larkspin_bench::LoopThread;
using Clock = std::chrono::steady_clock;

/* One signal per implementation, so that they share no handler. */
constexpr int kLibrarySignal = SIGUSR1;
constexpr int kGlibSignal = SIGUSR2;
/* Rounds per repetition; each storms every variant once, in turn first. */
constexpr int kRounds = 2;
constexpr auto kWarmUp = std::chrono::milliseconds(20);
constexpr auto kWindow = std::chrono::milliseconds(200);
/* Flushes of the loop after a storm before giving up on a held signal. */
constexpr int kMaxDrainTurns = 1000;

enum Variant { kLibrary, kGlibFair, kGlibAsItFalls, kIgnored, kVariants };
const char *const kVariantNames[kVariants] = {"Library", "GlibFair", "GlibAsItFalls", "Ignored"};

/* Which threads take the signal. */
enum class Takers {
  kMainAndLoop, /* "open": the main thread (the system delivers to it first) and the loop's */
  kLoop,        /* "blocks": the main thread blocks it, only the loop's thread takes it */
  kMain,        /* "only": the loop's thread blocks it, only the main thread takes it */
};

struct Cell {
  Takers takers;
  bool sender_own; /* the sender has a CPU no thread of the process may use */
};

cpu_set_t allowed_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

/* The process's CPUs as they were at start (main() pins its thread later). */
const cpu_set_t &all_cpus() {
  static const cpu_set_t set = allowed_set();
  return set;
}

cpu_set_t without(const cpu_set_t &set, int cpu) {
  cpu_set_t result = set;
  if (cpu >= 0)
    CPU_CLR(cpu, &result);
  return result;
}

cpu_set_t only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

/* Sets the calling thread's CPUs for the scope's life. */
class ThreadCpus {
 public:
  explicit ThreadCpus(const cpu_set_t &set) {
    pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  ~ThreadCpus() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
  ThreadCpus(const ThreadCpus &) = delete;
  ThreadCpus &operator=(const ThreadCpus &) = delete;

 private:
  cpu_set_t saved_;
};

/* Sets the calling thread's mask for the scope's life. */
class ThreadMask {
 public:
  ThreadMask(int how, int signum) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    pthread_sigmask(how, &set, &saved_);
  }
  ~ThreadMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  ThreadMask(const ThreadMask &) = delete;
  ThreadMask &operator=(const ThreadMask &) = delete;

 private:
  sigset_t saved_;
};

/* A child process sending `signum` to this one as fast as it can, on
 * `cpus`, until destroyed (or for at most a minute). Counts its kills in
 * memory shared with this process. */
class Sender {
 public:
  Sender(int signum, const cpu_set_t &cpus) {
    void *shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      return;
    sent_ = new (shared) std::atomic<long>(0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      /* Only async-signal-safe calls: the parent has threads. */
      sched_setaffinity(0, sizeof cpus, &cpus);
      close(fds[1]);
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      time_t start = time(nullptr);
      for (unsigned n = 1;; n++) {
        if (kill(parent, signum) == 0)
          sent_->fetch_add(1, std::memory_order_relaxed);
        char byte;
        if (n % 1024 == 0 &&
            (read(fds[0], &byte, 1) == 0 || getppid() != parent || time(nullptr) - start > 60))
          _exit(0);
      }
    }
    close(fds[0]);
    stop_fd_ = fds[1];
  }
  ~Sender() {
    stop();
    if (sent_ != nullptr)
      munmap(sent_, sizeof(std::atomic<long>));
  }
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;

  long sent() const { return sent_ == nullptr ? 0 : sent_->load(std::memory_order_relaxed); }
  /* Once it returns, every kill of the child has been made. */
  void stop() {
    if (stop_fd_ >= 0)
      close(stop_fd_);
    stop_fd_ = -1;
    if (pid_ > 0)
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    pid_ = -1;
  }

 private:
  std::atomic<long> *sent_ = nullptr;
  pid_t pid_ = -1;
  int stop_fd_ = -1;
};

/* A thread beside the loop's timing g_main_context_invoke round trips on
 * its context until stopped; each call's start and end in nanoseconds. */
class Invoker {
 public:
  Invoker(GMainContext *context, int cpu) : context_(context) {
    thread_ = std::thread([this, cpu] {
      larkspin_bench::pin_current_thread(cpu);
      while (!stop_.load(std::memory_order_relaxed)) {
        gint64 start = now_ns();
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, DoneFlag::set, &flag_, nullptr);
        flag_.wait();
        calls_.push_back({start, now_ns()});
      }
    });
  }
  ~Invoker() { stop(); }
  Invoker(const Invoker &) = delete;
  Invoker &operator=(const Invoker &) = delete;

  static gint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  /* After stop(): the round trips of the window from `begin` to `end`; one
   * still under way at `end` counts with the time it had taken by then, so
   * that a starved loop shows. */
  std::vector<double> window(gint64 begin, gint64 end) const {
    std::vector<double> times;
    for (const auto &[start, finish] : calls_)
      if (start >= begin && start < end)
        times.push_back(static_cast<double>(std::min(finish, end) - start));
    if (times.empty())
      times.push_back(static_cast<double>(end - begin));
    return times;
  }

 private:
  GMainContext *context_;
  DoneFlag flag_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<gint64, gint64>> calls_;
  std::thread thread_;
};

/* Sleeps until `span` from now. A relative sleep restarted after each
 * interruption counts only the time spent asleep, and under a storm on an
 * open thread that is almost none: the deadline is absolute. */
void sleep_through(std::chrono::nanoseconds span) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  long long ns = deadline.tv_nsec + static_cast<long long>(span.count());
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

std::atomic<long> callbacks{0};

void library_callback(int, gpointer) { callbacks.fetch_add(1, std::memory_order_relaxed); }

gboolean glib_callback(gpointer) {
  callbacks.fetch_add(1, std::memory_order_relaxed);
  return G_SOURCE_CONTINUE;
}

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

struct StormResult {
  double callbacks_per_s;
  double kills_per_s;
  std::vector<double> invoke_ns;
};

/* One variant's storm in `cell`. The loop's thread and the invoker sit on
 * the server CPU; with a CPU of its own the sender is on the client CPU
 * and no thread of the process may run there. The calling thread (the
 * process's main thread) blocks both signals but where it takes them. */
StormResult run_storm(Variant variant, const Cell &cell, bool *drained) {
  /* The library's signal is ignored outside its registrations. */
  const int signum = variant == kGlibFair || variant == kGlibAsItFalls ? kGlibSignal : kLibrarySignal;
  const larkspin_bench::CpuPair cpus = larkspin_bench::bench_cpus();
  const int sender_cpu = cell.sender_own ? cpus.client : -1;
  GMainContext *context = g_main_context_new();
  std::unique_ptr<LoopThread> loop;
  {
    /* The loop thread inherits the mask: it takes `signum` unless only
     * the main thread does. */
    ThreadMask open(cell.takers == Takers::kMain ? SIG_BLOCK : SIG_UNBLOCK, signum);
    loop = std::make_unique<LoopThread>(context);
  }
  GSource *glib_source = nullptr;
  cpu_set_t worker_saved;
  pid_t worker = -1;
  if (variant == kLibrary) {
    signal_source_attach(loop->loop(), library_callback, nullptr);
    signal_source_register(signum);
  } else if (variant != kIgnored) {
    glib_source = larkspin_bench::glib_signal_source_new(signum);
    g_source_set_callback(glib_source, glib_callback, nullptr, nullptr);
    g_source_attach(glib_source, context);
    worker = larkspin_bench::thread_named("gmain");
    if (worker > 0 && sched_getaffinity(worker, sizeof worker_saved, &worker_saved) == 0) {
      cpu_set_t placed = variant == kGlibFair && cpus.server >= 0 ? only(cpus.server) : all_cpus();
      sched_setaffinity(worker, sizeof placed, &placed);
    } else {
      worker = -1;
    }
  }

  StormResult result{};
  {
    ThreadCpus main_cpus(without(all_cpus(), sender_cpu));
    Invoker invoker(context, cpus.server); /* made while this thread blocks both */
    std::unique_ptr<ThreadMask> main_open;
    if (cell.takers != Takers::kLoop)
      main_open = std::make_unique<ThreadMask>(SIG_UNBLOCK, signum);
    Sender sender(signum, sender_cpu >= 0 ? only(sender_cpu) : all_cpus());
    sleep_through(kWarmUp);
    long callbacks_before = callbacks.load();
    long kills_before = sender.sent();
    gint64 begin = Invoker::now_ns();
    sleep_through(kWindow);
    gint64 end = Invoker::now_ns();
    double seconds = static_cast<double>(end - begin) * 1e-9;
    result.callbacks_per_s = static_cast<double>(callbacks.load() - callbacks_before) / seconds;
    result.kills_per_s = static_cast<double>(sender.sent() - kills_before) / seconds;
    sender.stop();
    invoker.stop();
    result.invoke_ns = invoker.window(begin, end);
  }

  /* Teardown only once no arrival is left to reach a restored default. */
  *drained = drain_held_signal(*loop, signum) && *drained;
  if (variant == kLibrary) {
    signal_source_free();
  } else if (variant != kIgnored) {
    g_source_destroy(glib_source);
    g_source_unref(glib_source);
    if (worker > 0)
      sched_setaffinity(worker, sizeof worker_saved, &worker_saved);
  }
  loop->flush();
  loop.reset();
  g_main_context_unref(context);
  return result;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty())
    return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

void BM_Signal_Storm(benchmark::State &state, Cell cell) {
  /* Ignored outside the registrations, so that no late arrival ends the
   * process; GLib restores the default when its last source of a signal
   * goes, so one more source keeps its handler in place. */
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_library;
  sigaction(kLibrarySignal, &ignore, &saved_library);
  GSource *glib_keeper = larkspin_bench::glib_signal_source_new(kGlibSignal);

  std::vector<double> rates[kVariants], kills[kVariants], invokes[kVariants];
  bool drained = true;
  int first = 0;
  {
    /* Every thread made from here on (the invoker, GLib's worker) blocks
     * both; the loop's thread opens its own signal. */
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, kLibrarySignal);
    sigaddset(&both, kGlibSignal);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &both, &saved);
    for (auto _ : state) {
      double round_s = 0;
      for (int turn = 0; turn < kVariants; turn++) {
        Variant variant = static_cast<Variant>((first + turn) % kVariants);
        Clock::time_point start = Clock::now();
        StormResult result = run_storm(variant, cell, &drained);
        round_s += std::chrono::duration<double>(Clock::now() - start).count();
        rates[variant].push_back(result.callbacks_per_s);
        kills[variant].push_back(result.kills_per_s);
        invokes[variant].insert(invokes[variant].end(), result.invoke_ns.begin(),
                                result.invoke_ns.end());
      }
      state.SetIterationTime(round_s);
      first = (first + 1) % kVariants;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  g_source_destroy(glib_keeper);
  g_source_unref(glib_keeper);
  sigaction(kLibrarySignal, &saved_library, nullptr);
  if (!drained) {
    state.SkipWithError("a storm signal stayed held after the storm");
    return;
  }
  for (int v = 0; v < kVariants; v++) {
    std::string name = kVariantNames[v];
    state.counters[name + "_callbacks_per_s"] = larkspin_bench::median_of(rates[v]);
    state.counters[name + "_kills_per_s"] = larkspin_bench::median_of(kills[v]);
    state.counters[name + "_invoke_median_ns"] = percentile(invokes[v], 0.5);
    state.counters[name + "_invoke_p99_ns"] = percentile(invokes[v], 0.99);
  }
}

/* Registered at start-up under names that carry the CPU count and the
 * cell; a CPU of its own for the sender needs two. */
[[maybe_unused]] const bool registered = [] {
  std::string cpus = std::to_string(larkspin_bench::allowed_cpu_count());
  const std::pair<Takers, const char *> takers[] = {
      {Takers::kMainAndLoop, "open"}, {Takers::kLoop, "blocks"}, {Takers::kMain, "only"}};
  for (const auto &[taker, taker_name] : takers)
    for (bool sender_own : {true, false}) {
      if (sender_own && larkspin_bench::allowed_cpu_count() < 2)
        continue;
      std::string name = "BM_Signal_Storm/cpus:" + cpus + "/main:" +
                         taker_name + "/sender:" +
                         (sender_own ? "own" : "sharing");
      benchmark::RegisterBenchmark(name.c_str(), BM_Signal_Storm, Cell{taker, sender_own})
          ->Iterations(kRounds)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  return true;
}();

}  // namespace
