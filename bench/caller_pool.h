/* A fixed set of caller threads that make calls as fast as they can for a
 * set time, and the CPU time the whole process spent meanwhile. */
#ifndef LARKSPIN_BENCH_CALLER_POOL_H
#define LARKSPIN_BENCH_CALLER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspin_bench {

/* What one round achieved. */
struct RoundResult {
  uint64_t calls;  /* made by all callers together */
  double wall_ns;  /* from the start signal until the last caller stopped */
  double cpu_ns;   /* user + system time of every thread of the process */
};

/* `count` threads, each free to run on any CPU of the process's mask (see
 * unpin_current_thread()). The threads live as long as the pool, so that a
 * round times calls, not thread creation. */
class CallerPool {
 public:
  explicit CallerPool(int count);
  ~CallerPool();
  CallerPool(const CallerPool &) = delete;
  CallerPool &operator=(const CallerPool &) = delete;

  /* Every thread calls `call(its index)` over and over until `length` has
   * passed, then finishes the call under way; returns once all have. */
  RoundResult run_round(const std::function<void(int)> &call, std::chrono::nanoseconds length);

 private:
  void run(int index);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable finished_;
  /* Guarded by mutex_. */
  uint64_t round_ = 0;
  bool quit_ = false;
  const std::function<void(int)> *call_ = nullptr;
  int running_ = 0;
  uint64_t calls_ = 0;
  /* Read by the callers between two calls, without the lock. */
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace larkspin_bench

#endif /* LARKSPIN_BENCH_CALLER_POOL_H */
