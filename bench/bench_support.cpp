/* Shared benchmark fixtures: CPU choice and pinning, the loop thread, the
 * parked context owner. */
#include "bench/bench_support.h"

#include <glib-unix.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace larkspin_bench {

namespace {

/* The process's affinity mask, read once: main() calls bench_cpus() before
 * it pins its thread, which narrows the mask read. */
struct AllowedCpus {
  cpu_set_t mask;
  std::vector<int> all;   /* in increasing order */
  std::vector<int> not0;  /* the same without CPU 0 */
};

const AllowedCpus &allowed_cpus() {
  // The lambda runs on the first call and later calls return the same lists, so pinning done since
  // then does not alter them.
  static const AllowedCpus cpus = [] {
    AllowedCpus found;
    CPU_ZERO(&found.mask);
    // On failure both lists stay empty, so bench_cpus() yields -1 for both CPUs, and pinning and
    // unpinning are skipped.
    if (sched_getaffinity(0, sizeof(found.mask), &found.mask) != 0)
      return found;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (!CPU_ISSET(cpu, &found.mask))
        continue;
      found.all.push_back(cpu);
      if (cpu != 0)
        found.not0.push_back(cpu);
    }
    return found;
  }();
  return cpus;
}

bool allowed(int cpu) {
  const std::vector<int> &cpus = allowed_cpus().all;
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

}  // namespace

CpuPair bench_cpus() {
  // For example, a mask of 0, 5 and 7 gives client 5 and server 7; a mask of 0 and 1 leaves one
  // CPU in not0 and falls through to 0 and 1.
  static const CpuPair pair = [] {
    const AllowedCpus &cpus = allowed_cpus();
    if (allowed(2) && allowed(3))
      return CpuPair{2, 3};
    if (cpus.not0.size() >= 2)
      return CpuPair{cpus.not0[0], cpus.not0[1]};
    if (cpus.all.size() >= 2)
      return CpuPair{cpus.all[0], cpus.all[1]};
    return CpuPair{-1, -1};
  }();
  return pair;
}

int bench_helper_cpu() {
  CpuPair pair = bench_cpus();
  if (pair.client < 0)
    return -1;
  // With CPUs 0 to 7 the pair is 2 and 3 and the helper gets 4. With 0, 4, 5 and 6 the pair
  // already holds 4, so the loop below finds 6.
  if (allowed(4) && pair.client != 4 && pair.server != 4)
    return 4;
  for (int cpu : allowed_cpus().not0)
    if (cpu != pair.client && cpu != pair.server)
      return cpu;
  return -1;
}

int allowed_cpu_count() {
  return static_cast<int>(allowed_cpus().all.size());
}

double median_of(std::vector<double> &samples) {
  if (samples.empty())
    return 0;
  // An even count takes the upper of the two middle values, not their mean: four samples give
  // index 2, the third smallest.
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

void pin_current_thread(int cpu) {
  if (cpu < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void unpin_current_thread() {
  const AllowedCpus &cpus = allowed_cpus();
  if (!cpus.all.empty())
    pthread_setaffinity_np(pthread_self(), sizeof(cpus.mask), &cpus.mask);
}

GSource *glib_signal_source_new(int signum) {
  GSource *source = nullptr;
  // A new thread inherits its creator's affinity, so pinning here leaves the caller's own CPU
  // alone. The join makes `source` ready to read and keeps the captured locals alive long enough.
  std::thread creator([&] {
    pin_current_thread(bench_helper_cpu());
    source = g_unix_signal_source_new(signum);
  });
  creator.join();
  return source;
}

int thread_named(const char *name) {
  GDir *tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (tasks == nullptr)
    return -1;
  int found = -1;
  while (const char *entry = g_dir_read_name(tasks)) {
    g_autofree char *path = g_build_filename("/proc/self/task", entry, "comm", nullptr);
    g_autofree char *comm = nullptr;
    // The kernel ends comm with a newline, which g_strchomp() removes in place before the
    // comparison.
    if (g_file_get_contents(path, &comm, nullptr, nullptr) &&
        g_strcmp0(g_strchomp(comm), name) == 0) {
      found = static_cast<int>(g_ascii_strtoll(entry, nullptr, 10));
      break;
    }
  }
  g_dir_close(tasks);
  return found;
}

GlibWorkerPlacement::GlibWorkerPlacement(int cpu) {
  if (cpu < 0)
    return;
  int tid = thread_named("gmain");
  if (tid < 0 || sched_getaffinity(tid, sizeof(saved_), &saved_) != 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // tid_ is set only after the move succeeded, so the destructor restores a mask only when saved_
  // holds one and the worker was really moved.
  if (sched_setaffinity(tid, sizeof(set), &set) == 0)
    tid_ = tid;
}

GlibWorkerPlacement::~GlibWorkerPlacement() {
  if (tid_ >= 0)
    sched_setaffinity(tid_, sizeof(saved_), &saved_);
}

LoopThread::LoopThread() : LoopThread(nullptr) {}

// Either branch leaves exactly one reference for the destructor to drop. The thread starts in the
// body because run() reads loop_ and placement_.
LoopThread::LoopThread(GMainContext *context, Placement placement)
    : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      placement_(placement) {
  thread_ = g_thread_new("bench-loop", &LoopThread::run, this);
  /* The loop owns the context once it runs, so flush() queues its call. */
  while (!g_main_loop_is_running(loop_))
    g_usleep(100);
  flush();
}

void LoopThread::flush() {
  // The first callback may join an iteration already under way. The second is queued only after
  // the first ran, and GLib dispatches it in a later iteration, so everything dispatched alongside
  // the first has finished. Call this from another thread: on the loop thread
  // g_main_context_invoke() would run the callback directly.
  for (int round = 0; round < 2; round++) {
    std::atomic<bool> iterated{false};
    g_main_context_invoke(
        context_,
        [](gpointer flag) -> gboolean {
          static_cast<std::atomic<bool> *>(flag)->store(true);
          return G_SOURCE_REMOVE;
        },
        &iterated);
    while (!iterated.load())
      g_usleep(100);
  }
}

LoopThread::~LoopThread() {
  // The constructor waited for the loop to run, so this quit cannot be overwritten by a late
  // start. The join comes before the unrefs because run() still uses the loop.
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  g_thread_join(thread_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

gpointer LoopThread::run(gpointer self) {
  auto *loop_thread = static_cast<LoopThread *>(self);
  if (loop_thread->placement_ == Placement::kServerCpu)
    pin_current_thread(bench_cpus().server);
  else
    unpin_current_thread();
  g_main_loop_run(loop_thread->loop_);
  return nullptr;
}

ParkedOwner::ParkedOwner(GMainContext *context) : context_(context) {
  thread_ = g_thread_new("bench-owner", &ParkedOwner::run, this);
  std::unique_lock<std::mutex> lock(mutex_);
  // Callers may rely on the context being owned from here on. The predicate covers a thread that
  // acquired it before this wait began.
  cond_.wait(lock, [&] { return acquired_; });
}

ParkedOwner::~ParkedOwner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    cond_.notify_all();
  }
  g_thread_join(thread_);
}

gpointer ParkedOwner::run(gpointer self) {
  auto *owner = static_cast<ParkedOwner *>(self);
  // GLib ties ownership to a thread, so the same thread must acquire and release. No reference is
  // taken: the context must outlive this object.
  g_main_context_acquire(owner->context_);
  std::unique_lock<std::mutex> lock(owner->mutex_);
  owner->acquired_ = true;
  owner->cond_.notify_all();
  owner->cond_.wait(lock, [&] { return owner->release_; });
  g_main_context_release(owner->context_);
  return nullptr;
}

}  // namespace larkspin_bench
