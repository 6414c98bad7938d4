/* Shared benchmark fixtures: pinning the two threads of a comparison to two
 * CPUs, a thread iterating a private main context, and a completion count. */
#ifndef LARKSPIN_BENCH_BENCH_SUPPORT_H
#define LARKSPIN_BENCH_BENCH_SUPPORT_H

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larkspin_bench {

/* Two distinct CPUs other than CPU 0 (2 and 3 when allowed): the caller's
 * thread runs on `client`, the loop or server thread on `server`. -1 when
 * the process may not use enough CPUs, and pinning is then skipped. */
struct CpuPair {
  int client;
  int server;
};
CpuPair bench_cpus();

/* A third CPU, neither 0 nor one of bench_cpus(), for a helper thread of a
 * peer (GLib's worker thread, say); -1 when there is none. */
int bench_helper_cpu();

/* Pins the calling thread to `cpu`; does nothing for -1. */
void pin_current_thread(int cpu);

/* g_unix_signal_source_new(signum), called from a thread on the helper CPU:
 * GLib's worker thread, which GLib's handler wakes, is started by the first
 * such source of the process and inherits that thread's CPU, so the peer
 * pays its extra wake-up across CPUs as it would unpinned. */
GSource *glib_signal_source_new(int signum);

/* The median of `samples` (reordered); 0 for none. For workloads timed
 * sample by sample, where a mean would follow the outliers. */
double median_of(std::vector<double> &samples);

/* A thread, pinned to the server CPU, running g_main_loop_run() on a
 * private main context until destroyed. The context is iterated before the
 * constructor returns (see flush()), so sources attached earlier know their
 * thread. */
class LoopThread {
 public:
  LoopThread();
  explicit LoopThread(GMainContext *context);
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
