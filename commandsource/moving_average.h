/* Internal: a moving average of durations in nanoseconds, written by one
 * thread and read by others, of which one long sample (a preempted
 * thread) moves it only a little: samples count up to kLongestNs. Over
 * the atomic type A of an int64_t: std::atomic, or the platform's where
 * each access is a step of the protocol check. */
#ifndef LARKSPIN_COMMANDSOURCE_MOVING_AVERAGE_H
#define LARKSPIN_COMMANDSOURCE_MOVING_AVERAGE_H

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace larkspin {

template <class A, int64_t kLongestNs>
class MovingAverage {
 public:
  /* As the initial value: the first sample is the average. */
  static constexpr int64_t kNone = -1;

  explicit MovingAverage(int64_t initial) : average_(initial) {}

  void observe(int64_t sample) {
    sample = std::clamp<int64_t>(sample, 0, kLongestNs);
    int64_t average = average_.load(std::memory_order_relaxed);
    average_.store(average == kNone ? sample : average + (sample - average) / 8,
                   std::memory_order_relaxed);
  }
  /* 0 before the first sample of one started with kNone. */
  int64_t value() const { return std::max<int64_t>(0, average_.load(std::memory_order_relaxed)); }

 private:
  A average_;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_MOVING_AVERAGE_H */
