/* Internal: whether the thread that iterates a command source's context
 * stays awake between synchronous commands, over the platform parameter P.
 *
 * A caller that sends its next command soon after an answer would find
 * that thread asleep in poll(), and pay a wake-up by the kernel on both
 * sides. So after each answer the thread keeps iterating without sleeping
 * (the source's prepare gives a zero timeout) for a while, the bound,
 * when two things hold:
 *  - lately, the gap from an answer to the next command was shorter than
 *    the bound (a caller that sends every now and then is not waited for);
 *  - the callers run beside this thread on CPUs of their own, as a
 *    caller's watch for its answer decides (on a shared CPU, staying awake
 *    only takes the CPU from the caller).
 * The bound is about twice what a wake-up costs here, measured as the time
 * from queuing to dispatch of the commands that found the thread asleep,
 * and at most kMaxBoundNs: the thread sleeps in poll within that of the
 * last command.
 *
 * While it stays awake the thread says so, and a caller that queues a
 * command does not wake the context: the thread prepares the source again
 * before it can sleep. Before it sleeps it clears the flag, and only then
 * looks for work; a caller sets its work, and only then reads the flag,
 * so one of the two sees the other.
 *
 * Written by the thread that iterates the context (one at a time; GLib
 * hands the context over), read by callers: relaxed atomics, but for the
 * flag and the work it guards. */
#ifndef LARKSPIN_COMMANDSOURCE_HOT_LOOP_H
#define LARKSPIN_COMMANDSOURCE_HOT_LOOP_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "commandsource/moving_average.h"

namespace larkspin {

template <class P>
class HotLoop {
 public:
  static constexpr int64_t kMaxBoundNs = 100000;

  /* In prepare: TRUE to iterate again at once. FALSE means the thread may
   * sleep, and the flag is cleared already. */
  bool stays_awake() {
    int64_t until = hot_until_.load(std::memory_order_relaxed);
    if (until == 0)
      return false;
    if (P::now_ns() < until) {
      if (!awake_.load(std::memory_order_relaxed))
        awake_.store(true, std::memory_order_relaxed);
      return true;
    }
    hot_until_.store(0, std::memory_order_relaxed);
    awake_.store(false, std::memory_order_seq_cst);
    return false;
  }

  /* A caller, after it set the work that the next prepare finds: TRUE if
   * the context need not be woken for it. */
  bool awake() const { return awake_.load(std::memory_order_seq_cst); }

  /* In dispatch, as a synchronous command is taken: `queued_ns` is when it
   * was queued, 0 if it was queued behind another (then it came back to
   * back). */
  void command_taken(int64_t queued_ns) {
    if (queued_ns == 0) {
      gap_.observe(0);
      return;
    }
    int64_t answered = last_answer_ns_.load(std::memory_order_relaxed);
    if (answered != 0)
      gap_.observe(queued_ns - answered);
    if (!awake_.load(std::memory_order_relaxed))
      wake_.observe(P::now_ns() - queued_ns);
  }

  /* In dispatch, once the command was answered at `now_ns`; `beside`: its
   * callers run beside this thread. */
  void answered(int64_t now_ns, bool beside) {
    last_answer_ns_.store(now_ns, std::memory_order_relaxed);
    int64_t bound = bound_ns();
    if (beside && bound > 0 && gap_.value() < bound)
      hot_until_.store(now_ns + bound, std::memory_order_relaxed);
  }

  int64_t bound_ns() const { return std::min(kMaxBoundNs, 2 * wake_.value()); }

 private:
  typename P::template Atomic<bool> awake_{false};
  /* 0 while the thread may sleep. */
  typename P::template Atomic<int64_t> hot_until_{0};
  typename P::template Atomic<int64_t> last_answer_ns_{0};
  using Average = MovingAverage<typename P::template Atomic<int64_t>, 4 * kMaxBoundNs>;
  /* Back to back until a gap says otherwise; a wake-up costs what the
   * first one measured costs. */
  Average gap_{0};
  Average wake_{Average::kNone};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_HOT_LOOP_H */
