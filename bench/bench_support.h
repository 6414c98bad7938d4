/* Shared benchmark fixtures: pinning the two threads of a comparison to two
 * CPUs of the process's own, a thread iterating a private main context, the
 * hand-written GLib done flag, and a completion count. */
#ifndef LARKSPIN_BENCH_BENCH_SUPPORT_H
#define LARKSPIN_BENCH_BENCH_SUPPORT_H

#include <glib.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larkspin_bench {

/* Two distinct CPUs from the process's affinity mask as it was at start:
 * the caller's thread runs on `client`, the loop or server thread on
 * `server`. CPU 0, which takes most interrupts, only when the mask holds no
 * two others (2 and 3 when allowed). -1 with a single CPU, and pinning is
 * then skipped. */
struct CpuPair {
  int client;
  int server;
};
CpuPair bench_cpus();

/* A third CPU of the mask, not one of bench_cpus() and not 0, for a helper
 * thread of a peer (GLib's worker thread, say); -1 when there is none. */
int bench_helper_cpu();

/* The number of CPUs in the process's affinity mask as it was at start. */
int allowed_cpu_count();

/* Pins the calling thread to `cpu`; does nothing for -1. */
void pin_current_thread(int cpu);

/* Lets the calling thread run on every CPU of the process's mask as it was
 * at start, undoing the pinning it inherited from the benchmark thread. */
void unpin_current_thread();

/* g_unix_signal_source_new(signum), called from a thread on the helper CPU:
 * GLib's worker thread, which GLib's handler wakes, is started by the first
 * such source of the process and inherits that thread's CPU, so the peer
 * pays its extra wake-up across CPUs as it would unpinned. */
GSource *glib_signal_source_new(int signum);

/* The kernel thread id of the process's thread named `name` (GLib's worker
 * is "gmain"), or -1. */
int thread_named(const char *name);

/* Moves GLib's worker thread (the process's thread named "gmain", started
 * by the first GLib signal source) to `cpu` for the scope's life, then
 * gives it back the CPUs it had. Does nothing for -1 or with no worker. */
class GlibWorkerPlacement {
 public:
  explicit GlibWorkerPlacement(int cpu);
  ~GlibWorkerPlacement();
  GlibWorkerPlacement(const GlibWorkerPlacement &) = delete;
  GlibWorkerPlacement &operator=(const GlibWorkerPlacement &) = delete;

 private:
  int tid_ = -1; /* the worker's kernel thread id while moved, else -1 */
  cpu_set_t saved_;
};

/* The median of `samples` (reordered); 0 for none. For workloads timed
 * sample by sample, where a mean would follow the outliers. */
double median_of(std::vector<double> &samples);

/* Where a benchmark's own thread runs: pinned to one CPU for a comparison
 * of two threads, or anywhere in the process's mask for many threads. */
enum class Placement { kServerCpu, kAnyAllowedCpu };

/* A thread running g_main_loop_run() on a private main context until
 * destroyed, pinned to the server CPU unless told otherwise. The context is
 * iterated before the constructor returns (see flush()), so sources
 * attached earlier know their thread. */
class LoopThread {
 public:
  LoopThread();
  explicit LoopThread(GMainContext *context, Placement placement = Placement::kServerCpu);
  ~LoopThread();
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  GMainContext *context() const { return context_; }
  GMainLoop *loop() const { return loop_; }

  /* Returns after two whole iterations of the loop, so that whatever was
   * ready before the call (a requested teardown, say) has been dispatched. */
  void flush();

 private:
  static gpointer run(gpointer self);

  GMainContext *context_; /* one reference, owned */
  GMainLoop *loop_;
  Placement placement_;
  GThread *thread_;
};

/* A thread that owns `context` (g_main_context_acquire) without ever
 * iterating it, so GLib's own helpers queue instead of calling directly. */
class ParkedOwner {
 public:
  explicit ParkedOwner(GMainContext *context);
  ~ParkedOwner();
  ParkedOwner(const ParkedOwner &) = delete;
  ParkedOwner &operator=(const ParkedOwner &) = delete;

 private:
  static gpointer run(gpointer self);

  GMainContext *context_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool acquired_ = false;
  bool release_ = false;
  GThread *thread_;
};

/* What a GLib programmer writes by hand to wait for a callback on another
 * thread: a done flag under a GMutex, signalled through a GCond. */
struct DoneFlag {
  GMutex mutex;
  GCond cond;
  bool done = false;

  DoneFlag() {
    g_mutex_init(&mutex);
    g_cond_init(&cond);
  }
  ~DoneFlag() {
    g_mutex_clear(&mutex);
    g_cond_clear(&cond);
  }
  DoneFlag(const DoneFlag &) = delete;
  DoneFlag &operator=(const DoneFlag &) = delete;

  /* A GSourceFunc: sets the flag given as user data. */
  static gboolean set(gpointer self) {
    auto *flag = static_cast<DoneFlag *>(self);
    g_mutex_lock(&flag->mutex);
    flag->done = true;
    g_cond_signal(&flag->cond);
    g_mutex_unlock(&flag->mutex);
    return G_SOURCE_REMOVE;
  }
  /* Returns once set, and clears the flag for the next call. */
  void wait() {
    g_mutex_lock(&mutex);
    while (!done)
      g_cond_wait(&cond, &mutex);
    done = false;
    g_mutex_unlock(&mutex);
  }
};

/* Counts handled items on the loop thread; the submitting thread waits
 * until the count reaches the target it armed before submitting. */
class Completion {
 public:
  void arm(uint64_t target) { target_.store(target, std::memory_order_relaxed); }
  void count_one() {
    uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == target_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mutex_);
      reached_ = n;
      cond_.notify_one();
    }
  }
  void wait(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return reached_ >= target; });
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

  /* Counting callbacks of each kind; the user data is the Completion. */
  static void on_command(guint32, gpointer, gpointer completion) {
    static_cast<Completion *>(completion)->count_one();
  }
  static void on_function(gpointer, gpointer completion) {
    static_cast<Completion *>(completion)->count_one();
  }
  static gboolean on_callback(gpointer completion) {
    static_cast<Completion *>(completion)->count_one();
    return G_SOURCE_REMOVE;
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> target_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t reached_ = 0;
};

}  // namespace larkspin_bench

#endif /* LARKSPIN_BENCH_BENCH_SUPPORT_H */
