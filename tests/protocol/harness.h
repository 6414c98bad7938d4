/* One run of a protocol scenario: the scheduler, the model's world and a
 * runtime of the library's core over the model platform, the command
 * sources and commands of the scenario, and the checks every run ends
 * with:
 *
 *  - every actor ends: no wait was left without a waker (the scheduler
 *    reports a run that gets stuck, or does not end);
 *  - every synchronous call was answered once: TRUE with its command run
 *    once, FALSE (where the scenario allows it) with its command never run;
 *    no command ran twice;
 *  - every command ran on a thread that held its source's context;
 *  - a command ran inside another thread's synchronous call (handed to it
 *    by its sender) only where that thread's call waited, through the
 *    threads holding the contexts its calls went to, for the sender: a
 *    cycle of waits;
 *  - nothing of the core's was used after it was freed, and once the
 *    scenario's loop counts are given back and its sources torn down,
 *    nothing is left: no lease, no loop object, no block of memory. */
#ifndef LARKSPIN_TESTS_PROTOCOL_HARNESS_H
#define LARKSPIN_TESTS_PROTOCOL_HARNESS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commandsource/runtime.h"
#include "commandsource/sync_call.h"
#include "tests/protocol/model_platform.h"

namespace protocol {

using P = ModelPlatform;
using Runtime = larkspin::Runtime<P>;
using BackgroundLoop = larkspin::BackgroundLoop<P>;

struct Source : larkspin::SourceCore<P> {
  using SourceCore::SourceCore;
  size_t index = 0; /* in the run's list, which outlives it */
};

/* One command of a scenario, and what became of it. */
struct Command {
  std::string name;
  Source *source;
  ModelContext *context; /* its source's */
  std::string source_name;
  std::function<void()> body; /* what its dispatcher does */
  bool may_be_refused = false;
  int ran = 0;
  bool ran_without_context = false;
  int sender = -1; /* the actor whose synchronous call it is */
  std::optional<gboolean> result;
};

/* A scheduling-visible flag, for scenarios: set by one actor, waited for
 * by another (through a nested loop, or a plain wait). */
class Flag {
 public:
  void set() { value_.store(true); }
  bool is_set() const { return value_.load(); }
  void wait() {
    if (!value_.peek())
      sched().block("a flag of the scenario", [this] { return value_.peek(); });
  }

 private:
  ModelAtomic<bool> value_{false};
};

class Run {
 public:
  Run(Chooser &chooser, int max_steps);
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  /* Setting up, from the driver. */
  ModelContext *default_context() { return &world_.default_context; }
  ModelContext *new_context(std::string name) { return world_.new_context(std::move(name)); }
  Source *new_source(std::string name, ModelContext *context, bool runner = false);
  Command *command(std::string name, Source *source, std::function<void()> body = {});
  Flag &flag();
  /* Returns the actor's number. */
  int actor(std::string name, std::function<void()> body);
  void fail_thread_creation(int number) { world_.failing_creations.push_back(number); }
  ModelWorld &world() { return world_; }
  Runtime &runtime() { return *runtime_; }
  BackgroundLoop &loop() { return runtime_->loop; }

  /* From actors: what a program calls. */
  gboolean execute(Command *command);
  gboolean execute_async(Command *command);
  void free_source(Source *source);
  gboolean wait_for_mainloop(Source *source);
  bool start();
  bool stop();
  /* Returns once each of `calls` on `source` is inside the library (holds
   * a count of the source) or has returned: a program frees a source only
   * under calls that are already inside. */
  void wait_until_inside(Source *source, std::vector<Command *> calls);
  /* A loop of the program's own on `context`: holds it and iterates until
   * `done()`, checked after each iteration. */
  void own_loop(ModelContext *context, const std::function<bool()> &done);
  /* Iterates `context` until `done()` (a dispatcher's nested loop). */
  void iterate_until(ModelContext *context, const std::function<bool()> &done);

  /* A check of the scenario's own, once its actors have ended. */
  void expect(std::function<void()> check) { checks_.push_back(std::move(check)); }

  /* fork() from an actor. The run goes on as the parent, or (as the
   * driver chose for it) as the child: the other actors never move again,
   * and `child` runs on. */
  void fork_here(const std::function<void()> &child);
  void set_child_side(bool child_side) { child_side_ = child_side; }
  bool forked_child() const { return forked_child_; }

  /* Runs the actors and the scenario's checks, then gives back the loop's
   * counts, frees and tears down every source, and checks what the module
   * comment lists. In a child of fork(), only the scenario's checks. The
   * scenario's actors must be spawned before, or by actors. */
  void run_and_check();

  Scheduler &scheduler() { return scheduler_; }

 private:
  void cleanup();
  void check_commands();

  struct SourceInfo {
    Source *source;
    ModelContext *context;
    std::string name;
    bool freed = false;
    bool finalized = false;
  };

  bool child_side_ = false;
  bool forked_child_ = false;
  /* Destroyed in reverse: the model's objects before the scheduler. */
  Scheduler scheduler_;
  ModelWorld world_;
  std::unique_ptr<Runtime> runtime_;
  std::vector<SourceInfo> sources_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::function<void()>> checks_;
  std::vector<int> actors_; /* the scenario's, not the loop threads */

 public:
  /* The synchronous calls each actor is inside, innermost last. */
  std::vector<std::vector<Command *>> pending;
  void check_nested(Command *command);

 public:
  /* Called by a source's finalize. */
  void finalized(size_t index) { sources_[index].finalized = true; }
};

}  // namespace protocol

#endif /* LARKSPIN_TESTS_PROTOCOL_HARNESS_H */
