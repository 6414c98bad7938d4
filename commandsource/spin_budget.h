/* Internal: how long a synchronous caller watches for its answer before it
 * sleeps, per command source, as adaptive mutexes estimate theirs.
 *
 * Watching (spinning) saves the caller a wake-up by the kernel, which costs
 * the loop thread a system call and the caller several microseconds. It
 * pays only when the loop thread runs on another CPU at the same time and
 * answers soon: the platform says where threads may run (CpuSpan), and
 * this budget says how soon answers came lately. */
#ifndef LARKSPIN_COMMANDSOURCE_SPIN_BUDGET_H
#define LARKSPIN_COMMANDSOURCE_SPIN_BUDGET_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "commandsource/moving_average.h"

namespace larkspin {

/* Where a thread may run: on several CPUs, or on the one CPU whose number
 * this is. */
using CpuSpan = uint32_t;
constexpr CpuSpan kSeveralCpus = UINT32_MAX;

/* A moving average of the time from queuing to answer of commands that
 * had none queued before them, measured by the thread that answers (so no
 * waiter touches the source after its answer; that thread is the only
 * writer). Spins last up to about twice that; where answers take longer
 * than the longest spin, waiters sleep at once, and the average, still
 * measured, tells when answers come quickly again. */
class SpinBudget {
 public:
  /* Nanoseconds to spin for a caller with `ahead` commands queued before
   * its own; 0 for none. */
  uint32_t limit_ns(unsigned ahead) const {
    if (ahead != 0)
      return 0;
    int64_t average = answer_ns_.value();
    if (average > kMaxNs)
      return 0;
    return static_cast<uint32_t>(std::min<int64_t>(kMaxNs, 2 * average + kSlackNs));
  }

  /* A command with none before it was answered `answer_ns` after it was
   * queued. */
  void observe(int64_t answer_ns) { answer_ns_.observe(answer_ns); }

  static constexpr uint32_t kMaxNs = 20000;

 private:
  static constexpr uint32_t kSlackNs = 1000;
  /* One slow answer (a preempted loop thread) moves the average a little. */
  static constexpr int64_t kLongestSampleNs = 4 * int64_t{kMaxNs};

  MovingAverage<std::atomic<int64_t>, kLongestSampleNs> answer_ns_{0};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_SPIN_BUDGET_H */
