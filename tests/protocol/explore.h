/* Explores a scenario: every schedule with at most one preemption, depth
 * first, then randomised schedules from numbered seeds; each in a run of
 * its own (harness.h). A scenario that forks runs each schedule in a child
 * process, since the run's other actors never end there. The whole walk
 * runs in a process of its own, which a violation ends with its report. */
#ifndef LARKSPIN_TESTS_PROTOCOL_EXPLORE_H
#define LARKSPIN_TESTS_PROTOCOL_EXPLORE_H

#include <functional>
#include <ostream>
#include <string>

#include "tests/protocol/harness.h"

namespace protocol {

struct Scenario {
  const char *name;
  std::function<void(Run &)> setup; /* sources, commands, actors and checks */
  bool forks = false;
  /* Random runs, as a multiple of the budget's: for short scenarios whose
   * faults need two preemptions, which the depth-first walk does not try. */
  int random_scale = 1;
};

inline void PrintTo(const Scenario &scenario, std::ostream *os) { *os << scenario.name; }

struct Budget {
  int max_preemptions = 1;
  int max_depth_first_runs = 3000;
  int random_runs = 300;
  int random_depth = 3;
  int max_steps = 20000;
};

/* The budget of this build: smaller under the sanitizers, which run every
 * step many times slower; LARKSPIN_PROTOCOL_RUNS scales it. */
Budget default_budget();

struct Outcome {
  bool held;
  std::string report; /* the violation, or what was explored */
};

/* In a process of its own. */
Outcome explore(const Scenario &scenario, const Budget &budget);

}  // namespace protocol

#endif /* LARKSPIN_TESTS_PROTOCOL_EXPLORE_H */
