/* The caller pool: start signal, stop flag, and the process's CPU time
 * around each round. */
#include "bench/caller_pool.h"

#include <sys/resource.h>

#include "bench/bench_support.h"

namespace larkspin_bench {

namespace {

using Clock = std::chrono::steady_clock;

/* getrusage() sums every thread of the process, those that ended included. */
double process_cpu_ns() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Converts to nanoseconds: 2 s and 500 us become 2e9 + 5e5.
  auto ns = [](const timeval &time) { return time.tv_sec * 1e9 + time.tv_usec * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace

CallerPool::CallerPool(int count) {
  threads_.reserve(static_cast<size_t>(count));
  // The new threads block in run() until the first round, since round_ and their own seen both
  // start at 0.
  for (int index = 0; index < count; index++)
    threads_.emplace_back([this, index] { run(index); });
}

CallerPool::~CallerPool() {
  {
    // Taking the lock keeps a caller that has just tested its condition, but is not yet asleep,
    // from missing the change.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread &thread : threads_)
    thread.join();
}

RoundResult CallerPool::run_round(const std::function<void(int)> &call,
                                  std::chrono::nanoseconds length) {
  double cpu_before = process_cpu_ns();
  Clock::time_point started = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the address is kept. The function outlives its use because this method waits for
    // running_ to reach 0 before it returns.
    call_ = &call;
    running_ = static_cast<int>(threads_.size());
    calls_ = 0;
    // Still true from the round before; cleared before the callers can see the new round_.
    stop_.store(false, std::memory_order_relaxed);
    round_++;
  }
  start_.notify_all();
  std::this_thread::sleep_for(length);
  stop_.store(true, std::memory_order_relaxed);
  uint64_t calls;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return running_ == 0; });
    calls = calls_;
  }
  Clock::time_point stopped = Clock::now();
  double cpu_after = process_cpu_ns();
  return RoundResult{calls, std::chrono::duration<double, std::nano>(stopped - started).count(),
                     cpu_after - cpu_before};
}

void CallerPool::run(int index) {
  /* Threads inherit the benchmark thread's pin; callers may go anywhere. */
  unpin_current_thread();
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)> *call;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing round numbers keeps a caller that finishes early from joining the same round
      // twice.
      start_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_)
        return;
      seen = round_;
      call = call_;
    }
    // Counted locally and added once at the end, so the callers do not contend for the lock while
    // they are timed.
    uint64_t calls = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      (*call)(index);
      calls++;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ += calls;
    // A caller that wakes only after stop_ was set makes no calls, but still has to be counted out
    // here, or run_round() would wait for ever.
    if (--running_ == 0)
      finished_.notify_one();
  }
}

}  // namespace larkspin_bench
