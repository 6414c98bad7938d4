/* The deterministic scheduler: one baton among real threads, virtual time,
 * the choosers, and the run's memory. */
#include "tests/protocol/scheduler.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace protocol {

namespace {

// Actors take turns by passing a permit between semaphores. step() and block() record what the
// actor does, then call switch_from(), which asks pick() for the next actor, releases that actor's
// semaphore and parks the caller on its own. pick() gathers who can move and leaves the choice to
// the Chooser, or moves the clock when nobody can. The scheduler's own state has no lock, because
// only the thread holding the baton touches it. The Scheduler must exist before actors are
// spawned, and run() comes after that.
Scheduler *current_scheduler = nullptr;
constexpr size_t kTraceSteps = 400;

}  // namespace

int DepthFirstChooser::choose(const std::vector<int> &enabled, int current) {
  if (position_ < trail_.size()) {
    // Points from earlier runs are replayed first, and beyond them new ones are appended.
    // Comparing the enabled sets shows that the same prefix led to the same state.
    const Point &point = trail_[position_++];
    if (point.enabled != enabled)
      Scheduler::current().fail("a replayed run took another way: the run is not deterministic");
    return enabled[point.chosen()];
  }
  size_t default_index = 0;
  for (size_t i = 0; i < enabled.size(); i++)
    if (enabled[i] == current)
      default_index = i;
  trail_.push_back({enabled, current, default_index, 0});
  position_++;
  return enabled[default_index];
}

bool DepthFirstChooser::next() {
  // preemptions[i] counts the preemptions chosen before point i, so the budget check below needs
  // no rescan.
  std::vector<int> preemptions(trail_.size() + 1, 0);
  for (size_t i = 0; i < trail_.size(); i++)
    preemptions[i + 1] = preemptions[i] + (is_preemption(trail_[i], trail_[i].chosen()) ? 1 : 0);
  // The deepest point with an untried alternative is advanced first. Checking the budget up to
  // that point is enough, since the default choices that follow it add no preemption.
  for (size_t i = trail_.size(); i-- > 0;) {
    Point &point = trail_[i];
    while (point.tried + 1 < point.enabled.size()) {
      // With enabled {0, 1, 2} and current 1, the default index is 1. Tried 0, 1 and 2 then choose
      // indices 1, 0 and 2.
      point.tried++;
      if (preemptions[i] + (is_preemption(point, point.chosen()) ? 1 : 0) <= max_preemptions_) {
        // Deeper points depended on the old choice, so they are dropped and found anew.
        trail_.resize(i + 1);
        return true;
      }
    }
  }
  return false;
}

std::string DepthFirstChooser::describe() const {
  std::string text = "schedule";
  // Forced moves are left out. The numbers are positions in the enabled list, not actor ids.
  for (const Point &point : trail_)
    if (point.tried != 0 || point.enabled.size() > 1)
      text += " " + std::to_string(point.chosen());
  return text;
}

void RandomChooser::begin_run() {
  // Reseeding on each run makes the same seed give the same priorities and change points.
  random_.seed(seed_);
  priority_.clear();
  change_points_.clear();
  steps_ = 0;
  lowest_ = 0;
  std::uniform_int_distribution<int> step(0, std::max(1, expected_steps_));
  for (int i = 1; i < depth_; i++)
    change_points_.push_back(step(random_));
}

void RandomChooser::actor_added(int actor) {
  if (static_cast<size_t>(actor) >= priority_.size())
    priority_.resize(actor + 1, 0);
  // Starting priorities are 1 to 1000000, so they stay above the lowered ones, which go -1, -2 and
  // so on.
  priority_[actor] = 1 + static_cast<int64_t>(random_() % 1000000);
}

int RandomChooser::choose(const std::vector<int> &enabled, int current) {
  steps_++;
  for (int point : change_points_)
    if (point == steps_ && current >= 0)
      priority_[current] = --lowest_;
  // On equal priorities the lowest id wins, as the comparison is strict.
  int best = enabled[0];
  for (int actor : enabled)
    if (priority_[actor] > priority_[best])
      best = actor;
  return best;
}

Scheduler::Scheduler(Chooser &chooser, int max_steps) : chooser_(chooser), max_steps_(max_steps) {
  current_scheduler = this;
  // This must come before any spawn(): a random chooser clears its priorities here and draws one
  // for each actor added.
  chooser_.begin_run();
}

Scheduler::~Scheduler() {
  // Threads are joined before the memory goes, as a finished actor may still be leaving
  // switch_from().
  for (auto &actor : actors_)
    if (actor->thread.joinable())
      actor->thread.join();
  for (auto &block : live_)
    std::free(block.first);
  for (auto &range : freed_)
    std::free(const_cast<char *>(range.first));
  current_scheduler = nullptr;
}

Scheduler &Scheduler::current() { return *current_scheduler; }

int Scheduler::spawn(std::string name, std::function<void()> body) {
  int id = static_cast<int>(actors_.size());
  auto actor = std::make_unique<Actor>();
  actor->id = id;
  actor->name = std::move(name);
  actor->body = std::move(body);
  // The list may move when it grows, but the Actor itself stays put, so the new thread can keep
  // this pointer.
  Actor *raw = actor.get();
  actors_.push_back(std::move(actor));
  chooser_.actor_added(id);
  raw->thread = std::thread(&Scheduler::actor_main, this, raw);
  return id;
}

thread_local int this_actor = -1;

int Scheduler::current_actor() const { return this_actor; }

void Scheduler::actor_main(Scheduler *self, Actor *actor) {
  actor->go.acquire();
  this_actor = actor->id;
  actor->body();
  // Set before the switch, so that pick() passes over this actor and switch_from() lets its thread
  // end.
  actor->status = Status::kFinished;
  self->switch_from(actor->id);
}

std::string Scheduler::run() {
  switch_from(-1);
  // Released when pick() finds no actor left to move. A violation does not come back here, because
  // fail() ends the process.
  driver_.acquire();
  return "";
}

void Scheduler::step(const char *what) {
  int me = this_actor;
  if (me < 0)
    return; /* the driver, before or after the run */
  now_ += kStepNs;
  if (++steps_ > max_steps_)
    fail("more than " + std::to_string(max_steps_) + " steps: the run does not end");
  trace_.push_back(actors_[me]->name + ": " + what);
  if (trace_.size() > kTraceSteps)
    trace_.pop_front();
  switch_from(me);
}

bool Scheduler::block(std::string what, std::function<bool()> ready, int64_t deadline) {
  int me = this_actor;
  Actor &actor = *actors_[me];
  trace_.push_back(actor.name + ": waits for " + what);
  if (trace_.size() > kTraceSteps)
    trace_.pop_front();
  // All the wait's fields are set before the switch, because pick() reads them. If `ready` already
  // holds, this actor may be chosen at once and go on without parking.
  actor.status = Status::kBlocked;
  actor.ready = std::move(ready);
  actor.deadline = deadline;
  actor.timed_out = false;
  actor.waiting_for = std::move(what);
  switch_from(me);
  return !actor.timed_out;
}

int Scheduler::pick(int from) {
  std::vector<int> enabled;
  for (auto &actor : actors_) {
    if (actor->status == Status::kRunnable ||
        (actor->status == Status::kBlocked && actor->ready()))
      enabled.push_back(actor->id);
  }
  if (enabled.empty()) {
    /* Time passes only when nobody can move. */
    Actor *earliest = nullptr;
    for (auto &actor : actors_)
      if (actor->status == Status::kBlocked && actor->deadline >= 0 &&
          (earliest == nullptr || actor->deadline < earliest->deadline))
        earliest = actor.get();
    if (earliest != nullptr) {
      // A deadline already past does not turn time back: with now_ at 500 and a deadline of 300,
      // now_ stays 500.
      now_ = std::max(now_, earliest->deadline);
      earliest->status = Status::kRunnable;
      earliest->timed_out = true;
      return earliest->id;
    }
    for (auto &actor : actors_)
      if (actor->status == Status::kBlocked)
        fail("stuck: a wait has no waker\n" + stuck_report());
    // Every actor is finished or frozen.
    return -1;
  }
  int chosen = chooser_.choose(enabled, from);
  Actor &actor = *actors_[chosen];
  if (actor.status == Status::kBlocked) {
    actor.status = Status::kRunnable;
    actor.timed_out = false;
  }
  return chosen;
}

void Scheduler::switch_from(int from) {
  int next = pick(from);
  if (next == from)
    return;
  /* Read before the baton goes: the next actor may add actors, and move
   * the list. */
  Actor *self = from >= 0 ? actors_[from].get() : nullptr;
  // A finished actor must not park, since nobody would wake it.
  const bool waits = self != nullptr && self->status != Status::kFinished;
  if (next < 0)
    driver_.release();
  else
    actors_[next]->go.release();
  // A permit released before this line is kept by the semaphore, so a quick return of the baton is
  // not lost.
  if (waits)
    self->go.acquire();
}

void Scheduler::freeze_others() {
  frozen_ = true;
  for (auto &actor : actors_)
    if (actor->id != this_actor && actor->status != Status::kFinished)
      actor->status = Status::kFrozen;
}

void Scheduler::abandon() {
  for (auto &actor : actors_) {
    if (!actor->thread.joinable())
      continue;
    if (actor->status == Status::kFinished)
      actor->thread.join();
    else
      actor->thread.detach();
  }
}

void Scheduler::note(std::string line) { notes_.push_back(std::move(line)); }

std::string Scheduler::stuck_report() const {
  std::string text;
  for (auto &actor : actors_) {
    text += "  " + actor->name + ": ";
    switch (actor->status) {
      case Status::kRunnable:
        text += "runnable";
        break;
      case Status::kBlocked:
        text += "waits for " + actor->waiting_for;
        break;
      case Status::kFinished:
        text += "finished";
        break;
      case Status::kFrozen:
        text += "gone (fork)";
        break;
    }
    text += "\n";
  }
  return text;
}

std::string Scheduler::trace_tail() const {
  std::string text;
  for (const std::string &line : trace_)
    text += "    " + line + "\n";
  return text;
}

void Scheduler::fail(const std::string &message) {
  std::string report = "VIOLATION: " + message + "\n";
  for (const std::string &line : notes_)
    report += "  " + line + "\n";
  report += "  after " + std::to_string(steps_) + " steps; " + chooser_.describe() + "\n";
  report += "  actors:\n" + stuck_report();
  report += "  last steps:\n" + trace_tail();
  std::fputs(report.c_str(), stdout);
  // _exit() skips stdio's own flush, as well as destructors that would join parked threads.
  std::fflush(stdout);
  _exit(1);
}

void *Scheduler::alloc(size_t size) {
  // A size of zero still gets one byte, and so an address of its own to track.
  void *memory = std::calloc(1, size == 0 ? 1 : size);
  live_[memory] = size;
  return memory;
}

void Scheduler::free(void *memory) {
  if (memory == nullptr)
    return;
  auto found = live_.find(memory);
  if (found == live_.end())
    fail("a block freed twice, or never allocated");
  const char *begin = static_cast<const char *>(memory);
  // The memory is kept until the destructor, so its address cannot be handed out again and hide a
  // late use. The end is exclusive: 16 bytes at 1000 cover 1000 to 1015.
  freed_.emplace_back(begin, begin + found->second);
  live_.erase(found);
}

// A new object may be built where a dead one stood, so the old mark has to go.
void Scheduler::object_born(const void *object) { dead_objects_.erase(object); }

void Scheduler::object_died(const void *object) { dead_objects_.insert(object); }

void Scheduler::check_alive(const void *object, const char *what) {
  if (dead_objects_.count(object) != 0)
    fail(std::string("use after free: ") + what + " of an object that was destroyed");
  const char *address = static_cast<const char *>(object);
  for (auto &range : freed_)
    if (address >= range.first && address < range.second)
      fail(std::string("use after free: ") + what + " in a block that was freed");
}

}  // namespace protocol
