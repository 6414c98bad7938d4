/* The walk over a scenario's schedules, in processes of its own. */
#include "tests/protocol/explore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace protocol {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Turns a scenario and a budget into an outcome. explore() forks; the child walks the schedules
// with its stdout redirected into a pipe, and the parent takes the text as the report and the exit
// status as the verdict. walk() gives each schedule a fresh Run, driven by a depth-first or a
// seeded random chooser. Children leave through _exit, which does not flush stdio, so a flush
// precedes each fork and each exit.
constexpr int kSanitizerDivisor = 6;
#else
constexpr int kSanitizerDivisor = 1;
#endif

void run_once(const Scenario &scenario, Chooser &chooser, const Budget &budget,
              bool child_side) {
  Run run(chooser, budget.max_steps);
  run.set_child_side(child_side);
  run.scheduler().note("scenario " + std::string(scenario.name) +
                       (scenario.forks ? (child_side ? ", the child of its fork" : ", the parent")
                                       : ""));
  scenario.setup(run);
  run.run_and_check();
  // Leaves before Run's destructor, with the other actors still frozen mid-call. Status 0 tells
  // run_in_a_process() that the run held.
  if (run.forked_child()) {
    run.scheduler().abandon();
    std::fflush(stdout);
    _exit(0); /* the other actors never end: neither does their run */
  }
}

/* A run in a child process; a violation there ends this one too. */
void run_in_a_process(const Scenario &scenario, Chooser &chooser, const Budget &budget,
                      bool child_side) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    run_once(scenario, chooser, budget, child_side);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  // `status` is the raw wait status, not the exit code: on Linux, an exit code of 1 prints as 256.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::printf("VIOLATION: a run in a process of its own ended with status %d\n", status);
    std::fflush(stdout);
    _exit(1);
  }
}

void walk(const Scenario &scenario, const Budget &budget) {
  int depth_first = 0;
  // The depth-first chooser carries its position from one run to the next. A run in a child
  // process would advance only the child's copy, so forking scenarios get random schedules alone.
  if (!scenario.forks) {
    DepthFirstChooser chooser(budget.max_preemptions);
    do {
      run_once(scenario, chooser, budget, false);
      depth_first++;
    } while (depth_first < budget.max_depth_first_runs && chooser.next());
  }
  const int random_runs = budget.random_runs * scenario.random_scale;
  // Even seeds take the child's side of the fork, odd ones the parent's: 300 runs give 150 of
  // each.
  for (int seed = 1; seed <= random_runs; seed++) {
    RandomChooser chooser(static_cast<uint64_t>(seed), budget.random_depth, 400);
    if (scenario.forks)
      run_in_a_process(scenario, chooser, budget, seed % 2 == 0);
    else
      run_once(scenario, chooser, budget, false);
  }
  std::printf("explored %d schedules depth first (at most %d preemption%s%s), %d at random\n",
              depth_first, budget.max_preemptions, budget.max_preemptions == 1 ? "" : "s",
              depth_first >= budget.max_depth_first_runs ? ", cut short" : "",
              random_runs);
}

}  // namespace

Budget default_budget() {
  Budget budget;
  double scale = 1.0;
  if (const char *text = std::getenv("LARKSPIN_PROTOCOL_RUNS"))
    scale = std::atof(text);
  /* For reading a report: a run cut short this early shows its start. */
  if (const char *text = std::getenv("LARKSPIN_PROTOCOL_MAX_STEPS"))
    budget.max_steps = std::atoi(text);
  // With a scale of 0.5 under a sanitizer, 3000 becomes 1500 / 6 = 250, and 300 becomes 25. Text
  // that is no number scales to 0, which max() raises to one run.
  budget.max_depth_first_runs =
      std::max(1, static_cast<int>(budget.max_depth_first_runs * scale) / kSanitizerDivisor);
  budget.random_runs = std::max(1, static_cast<int>(budget.random_runs * scale) / kSanitizerDivisor);
  return budget;
}

Outcome explore(const Scenario &scenario, const Budget &budget) {
  /* For a debugger: the walk in this process. */
  if (std::getenv("LARKSPIN_PROTOCOL_IN_PROCESS") != nullptr) {
    walk(scenario, budget);
    return {true, ""};
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0)
    return {false, "no pipe"};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[1]);
    walk(scenario, budget);
    std::fflush(stdout);
    _exit(0);
  }
  // While the parent holds a write end, read() would never report the end of the pipe.
  close(pipe_ends[1]);
  std::string report;
  char buffer[4096];
  ssize_t got;
  // Drained before waitpid(): a child blocked on a full pipe would never exit.
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    report += "the exploration ended with signal " + std::to_string(WTERMSIG(status)) + "\n";
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, report};
}

}  // namespace protocol
