/* Internal: whether a synchronous caller should watch for its answer for a
 * while before it sleeps, and for how long.
 *
 * Watching (spinning) saves the caller a wake-up by the kernel, which costs
 * the loop thread a system call and the caller several microseconds. It
 * pays only when the loop thread runs on another CPU at the same time and
 * answers soon: never where the two can only share one CPU (affinity, or a
 * control group's CPU quota below two CPUs), not behind other queued
 * commands, and for no longer than answers on that source recently took. */
#ifndef LARKSPIN_COMMANDSOURCE_SPIN_POLICY_H
#define LARKSPIN_COMMANDSOURCE_SPIN_POLICY_H

#include <atomic>
#include <cstdint>

namespace larkspin {

int64_t monotonic_ns();

/* Where a thread may run: on several CPUs, or on the one CPU whose number
 * this is. */
using CpuSpan = uint32_t;
constexpr CpuSpan kSeveralCpus = UINT32_MAX;

/* The calling thread's span, from its affinity mask, read again every few
 * hundred calls (affinity may change). For the thread that answers
 * commands: no more than that on its path. */
CpuSpan current_cpu_span();

/* For a waiter: TRUE when it can run at the same time as a thread of span
 * `answering`, on two CPUs, with no CPU quota of the process's control
 * group below two. The waiter's own span and the quota (at most once a
 * second) are read again every few hundred calls, and at the next call
 * after spun_in_vain(). */
bool can_spin_beside(CpuSpan answering);
/* A spin of the calling thread went unanswered: where it may run, and the
 * quota, are read again before its next spin. */
void spun_in_vain();

/* The spin limit of one command source, from how long its answers took
 * lately, as adaptive mutexes estimate theirs: a moving average of the
 * time from queuing to answer of commands that had none queued before
 * them, measured by the thread that answers (so no waiter touches the
 * source after its answer; that thread is the only writer). Spins last
 * up to about twice that; where answers take longer than the longest
 * spin, waiters sleep at once, and the average, still measured, tells
 * when answers come quickly again. */
class SpinBudget {
 public:
  /* Nanoseconds to spin for a caller with `ahead` commands queued before
   * its own; 0 for none. */
  uint32_t limit_ns(unsigned ahead) const;
  /* A command with none before it was answered `answer_ns` after it was
   * queued. */
  void observe(int64_t answer_ns);

  static constexpr uint32_t kMaxNs = 20000;

 private:
  static constexpr uint32_t kSlackNs = 1000;
  /* One slow answer (a preempted loop thread) moves the average a little. */
  static constexpr int64_t kLongestSampleNs = 4 * int64_t{kMaxNs};

  std::atomic<uint32_t> average_ns_{0};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_SPIN_POLICY_H */
