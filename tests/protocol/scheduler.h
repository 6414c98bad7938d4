/* A deterministic scheduler for the protocol check: the actors of a run are
 * real threads, but only one runs at a time, and at every step of the
 * platform (an atomic operation, a lock, a futex, an operation on a
 * context) the scheduler decides which one makes the next. Blocking steps
 * name what they wait for. Each step takes a little virtual time; when no
 * actor can move, time jumps to the nearest deadline of a timed wait, and
 * with none left the run is stuck: some wait had no waker.
 *
 * Which actor moves is a choice of the Chooser: a depth-first walk over
 * every schedule with at most a given number of preemptions, or a
 * randomised one (PCT: random priorities, lowered at a few random steps)
 * from a printed seed. */
#ifndef LARKSPIN_TESTS_PROTOCOL_SCHEDULER_H
#define LARKSPIN_TESTS_PROTOCOL_SCHEDULER_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace protocol {

/* Picks the actor that makes the next step among `enabled` (ascending
 * ids); `current` is the one that made the last step, or -1. */
class Chooser {
 public:
  virtual ~Chooser() = default;
  virtual void begin_run() = 0;
  virtual int choose(const std::vector<int> &enabled, int current) = 0;
  virtual void actor_added(int /*actor*/) {}
  virtual std::string describe() const = 0;
};

/* Every schedule with at most `max_preemptions` preemptions (a switch away
 * from an actor that could have gone on), one per run, in depth-first
 * order; next() prepares the following one. */
class DepthFirstChooser : public Chooser {
 public:
  explicit DepthFirstChooser(int max_preemptions) : max_preemptions_(max_preemptions) {}
  void begin_run() override { position_ = 0; }
  int choose(const std::vector<int> &enabled, int current) override;
  bool next();
  std::string describe() const override;

 private:
  /* A choice made: the actors that could move, and which of them moved,
   * as the `tried`-th of the order that starts with the default (the
   * current actor if it can go on, else the first). */
  struct Point {
    std::vector<int> enabled;
    int current;
    size_t default_index;
    size_t tried;
    size_t chosen() const {
      if (tried == 0)
        return default_index;
      return tried - 1 < default_index ? tried - 1 : tried;
    }
  };
  static bool is_preemption(const Point &point, size_t index) {
    return point.current >= 0 && point.enabled[index] != point.current &&
           std::find(point.enabled.begin(), point.enabled.end(), point.current) !=
               point.enabled.end();
  }

  int max_preemptions_;
  std::vector<Point> trail_;
  size_t position_ = 0;
};

/* Probabilistic concurrency testing: each actor gets a random priority,
 * the highest enabled one moves, and at `depth - 1` random steps the one
 * moving drops below all others. */
class RandomChooser : public Chooser {
 public:
  RandomChooser(uint64_t seed, int depth, int expected_steps)
      : seed_(seed), depth_(depth), expected_steps_(expected_steps) {}
  void begin_run() override;
  int choose(const std::vector<int> &enabled, int current) override;
  void actor_added(int actor) override;
  std::string describe() const override { return "seed " + std::to_string(seed_); }

 private:
  uint64_t seed_;
  int depth_;
  int expected_steps_;
  std::mt19937_64 random_;
  std::vector<int64_t> priority_;
  std::vector<int> change_points_;
  int steps_ = 0;
  int64_t lowest_ = 0;
};

class Scheduler {
 public:
  Scheduler(Chooser &chooser, int max_steps);
  ~Scheduler();
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;

  /* The scheduler of the run under way, for the platform's operations. */
  static Scheduler &current();

  /* A new actor; it first moves when chosen. From the driver before run(),
   * or from an actor. */
  int spawn(std::string name, std::function<void()> body);
  /* Runs every actor to its end. Returns the violation, or "". */
  std::string run();

  /* From an actor: a step of the platform, then whichever actor is chosen
   * moves. */
  void step(const char *what);
  /* Waits until `ready` holds (checked only by the scheduler) or, with a
   * deadline (virtual nanoseconds), until time reaches it: FALSE then. */
  bool block(std::string what, std::function<bool()> ready, int64_t deadline = -1);
  /* Virtual nanoseconds: each step takes kStepNs, and when nobody can
   * move, time jumps to the nearest deadline. */
  int64_t now() const { return now_; }
  static constexpr int64_t kStepNs = 100;
  int current_actor() const;
  const std::string &actor_name(int actor) const { return actors_[actor]->name; }
  bool finished(int actor) const { return actors_[actor]->status == Status::kFinished; }
  bool blocked(int actor) const { return actors_[actor]->status == Status::kBlocked; }
  bool exists(int actor) const { return actor >= 0 && static_cast<size_t>(actor) < actors_.size(); }
  /* A broken invariant: ends the process with the report. */
  [[noreturn]] void fail(const std::string &message);
  /* fork(): the calling actor goes on alone; the others never move again. */
  void freeze_others();
  /* At the end of a run that froze actors, before its process ends: the
   * finished actors' threads are joined, the frozen ones let go of. */
  void abandon();
  bool in_frozen_run() const { return frozen_; }
  /* What the run should say in a report, besides its schedule. */
  void note(std::string line);

  /* Memory of the run, released at its end: freed blocks stay mapped, and
   * objects that register (atomics, mutexes) are checked not to be used
   * after their destruction or after the block they live in was freed. */
  void *alloc(size_t size);
  void free(void *memory);
  void object_born(const void *object);
  void object_died(const void *object);
  void check_alive(const void *object, const char *what);
  /* Blocks allocated and not freed. */
  size_t live_blocks() const { return live_.size(); }

 private:
  enum class Status { kRunnable, kBlocked, kFinished, kFrozen };
  struct Actor {
    int id;
    std::string name;
    std::function<void()> body;
    std::thread thread;
    std::binary_semaphore go{0};
    Status status = Status::kRunnable;
    std::function<bool()> ready;
    int64_t deadline = -1;
    bool timed_out = false;
    std::string waiting_for;
  };

  static void actor_main(Scheduler *self, Actor *actor);
  /* Picks the next actor and hands it the baton; the caller (an actor, or
   * the driver with -1) then waits for its own turn, if it has one. */
  void switch_from(int from);
  int pick(int from);
  std::string stuck_report() const;
  std::string trace_tail() const;

  Chooser &chooser_;
  int max_steps_;
  int steps_ = 0;
  int64_t now_ = 0;
  bool frozen_ = false;
  std::vector<std::unique_ptr<Actor>> actors_;
  std::binary_semaphore driver_{0};
  std::deque<std::string> trace_;
  std::vector<std::string> notes_;
  std::unordered_map<void *, size_t> live_;
  std::vector<std::pair<const char *, const char *>> freed_;
  std::unordered_set<const void *> dead_objects_;
};

}  // namespace protocol

#endif /* LARKSPIN_TESTS_PROTOCOL_SCHEDULER_H */
