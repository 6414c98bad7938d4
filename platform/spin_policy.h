/* Internal: where the calling thread may run, as the system says, for the
 * decision whether a synchronous caller watches for its answer before it
 * sleeps (commandsource/spin_budget.h says for how long). Watching pays
 * only when the thread that answers runs on another CPU at the same time:
 * never where the two can only share one CPU (affinity, or a control
 * group's CPU quota below two CPUs). */
#ifndef LARKSPIN_PLATFORM_SPIN_POLICY_H
#define LARKSPIN_PLATFORM_SPIN_POLICY_H

#include <cstdint>

#include "commandsource/spin_budget.h"

namespace larkspin {

int64_t monotonic_ns();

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

}  // namespace larkspin

#endif /* LARKSPIN_PLATFORM_SPIN_POLICY_H */
