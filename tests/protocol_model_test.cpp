/* An exhaustive check of the protocol between synchronous callers, the
 * background loop's thread, its starts and stops, direct runs and the
 * teardown of a source: every interleaving of a few threads, each step
 * one atomic section of the library's code (a critical section under one
 * lock, an atomic operation, or one of GLib's ownership operations), with
 * the library's own decisions (decide_route) and lifecycle
 * (LoopLifecycle) doing the deciding. Checked in every reachable state:
 *
 *  - no source memory is touched after it was freed;
 *  - a dispatcher runs only on a thread that holds the context, and a
 *    command leased to the loop thread runs there;
 *  - no lease is out when the loop thread ends a loop;
 *  - no state is stuck: whenever nothing can move, every thread is done,
 *    so every waiting caller had a thread that answered it, and no waits
 *    formed a cycle.
 *
 * GLib's wait for a context's ownership is modelled as it behaves: woken
 * when the owner lets go, or by a loop's quit, which is lost if it comes
 * between the check of the loop and the wait. Injected faults show that
 * the check finds what it must. */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commandsource/loop_lifecycle.h"
#include "commandsource/route.h"

namespace {

using larkspin::DirectAttempt;
using larkspin::LoopCaller;
using larkspin::LoopLifecycle;
using larkspin::LoopPhase;
using larkspin::LoopService;
using larkspin::LoopView;
using larkspin::Route;
using larkspin::RouteDecision;
using larkspin::RouteSnapshot;

/* Threads, as context owners and as ids routing compares. */
enum Thread : uint8_t { kNobody = 0, kLoopThread = 1, kHolder = 2, kCaller0 = 3 };
constexpr larkspin::ThreadId kLoopThreadId = 1 | larkspin::kBackgroundLoopThreadBit;
larkspin::ThreadId thread_id(uint8_t thread) {
  return thread == kLoopThread ? kLoopThreadId : thread;
}

enum HolderState : uint8_t { kNoHolder, kQueued, kTaken, kExecuted, kCancelled };

/* Faults to inject into the protocol, to see the check find them. */
struct Faults {
  bool uncounted_waiters = false; /* callers let go of their count while they wait */
  bool holder_waits = false;      /* a holder's stop waits for the loop thread to end */
  bool stale_refusals = false;    /* a refusal by an owner counts after the loop changed */
};

/* Program counters. */
enum CallerPc : uint8_t {
  kCallIdle, kCallEntry, kCallLocked, kCallTry, kCallRunHere, kCallRunDirectly, kCallRelease,
  kCallWait, kCallWaitLoop, kCallWaitRunner, kCallReturn, kCallDone
};
enum LoopPc : uint8_t {
  kLoopAbsent, kLoopOpen, kLoopAcquire, kLoopCheck, kLoopEnterWait, kLoopWaitOwnership,
  kLoopIterate, kLoopRun, kLoopQuit, kLoopDrainBegin, kLoopDrain, kLoopFinish, kLoopDone
};
enum ActorPc : uint8_t {
  kActStart, kActWaitOpen, kActWaitOpened, kActQuit, kActWaitClosed, kActJoin, kActNext, kActDone
};

struct Call {
  uint8_t pc = kCallIdle;
  DirectAttempt attempt = DirectAttempt::kNotTried;
  LoopView attempt_loop;
  uint8_t runs_seen = 0;
  uint8_t holder = kNoHolder;
  bool leased = false;
  uint8_t epoch = 0;
  uint8_t ran_on = kNobody;
};

/* A script of calls a thread makes, holding the default context or not.
 * The holder holds it as a direct run does (the library's own kind of
 * holder, which callers refused by it wait for). A thread that holds the
 * context with a bare g_main_context_acquire() and never iterates answers
 * no command queued for it, as with g_main_context_invoke(): that is the
 * program's to avoid, and not modelled. */
enum Op : uint8_t { kOpEnd, kOpAcquire, kOpStart, kOpStop, kOpRelease, kOpFree, kOpQuit };

struct Actor {
  uint8_t script_index = 0;
  uint8_t pc = kActNext;
  uint8_t generation = 0;
};

struct State {
  LoopLifecycle lifecycle;
  LoopService service = LoopService::kNone;
  uint8_t service_generation = 0;
  uint8_t leases = 0;
  uint8_t epoch = 0;
  bool pending = false;         /* a loop made for the next open */
  bool pending_running = false;
  bool loop_running = false;    /* the loop the thread runs now */
  uint8_t registered = kNobody;
  uint8_t loop_thread = kNobody; /* while it runs or closes a loop */
  /* The context. */
  uint8_t owner = kNobody;
  bool wakeup = false;
  uint8_t runner = kNobody; /* the record of direct runs */
  uint8_t runs_ended = 0;
  /* The source. */
  bool disposed = false, destroy_requested = false, destroyed = false, freed = false;
  uint8_t refs = 1;
  std::array<uint8_t, 2> queue{};
  uint8_t queue_length = 0;
  uint8_t recorded = kNobody;
  /* The loop thread. */
  uint8_t loop_pc = kLoopAbsent;
  bool owns = false, woken = false, draining = false, for_stop = false;
  bool marker = false, marker_passed = false;
  uint8_t popped = 0;
  std::array<Call, 2> calls{};
  std::array<Actor, 2> actors{};
};

std::string encode(const State &s) {
  std::string key;
  auto put = [&key](unsigned value) { key.push_back(static_cast<char>(value)); };
  put(static_cast<unsigned>(s.lifecycle.phase()));
  put(s.lifecycle.count());
  put(s.lifecycle.generation() & 0xff);
  put(s.lifecycle.reopen() | s.lifecycle.closing_for_stop() << 1);
  put(static_cast<unsigned>(s.service));
  put(s.service_generation);
  put(s.leases);
  put(s.epoch);
  put(s.pending | s.pending_running << 1 | s.loop_running << 2 | s.wakeup << 3 | s.disposed << 4 |
      s.destroy_requested << 5 | s.destroyed << 6 | s.freed << 7);
  put(s.registered);
  put(s.loop_thread);
  put(s.owner);
  put(s.runner);
  put(s.runs_ended);
  put(s.refs);
  put(s.queue[0]);
  put(s.queue[1]);
  put(s.queue_length);
  put(s.recorded);
  put(s.loop_pc);
  put(s.owns | s.woken << 1 | s.draining << 2 | s.for_stop << 3 | s.marker << 4 |
      s.marker_passed << 5);
  put(s.popped);
  for (const Call &call : s.calls) {
    put(call.pc);
    put(static_cast<unsigned>(call.attempt));
    put(static_cast<unsigned>(call.attempt_loop.service) | call.attempt_loop.generation << 2);
    put(call.runs_seen);
    put(call.holder);
    put(call.leased);
    put(call.epoch);
    put(call.ran_on);
  }
  for (const Actor &actor : s.actors) {
    put(actor.script_index);
    put(actor.pc);
    put(actor.generation);
  }
  return key;
}

struct Scenario {
  const char *name;
  bool default_context = true;
  int callers = 1;
  /* Scripts of up to two actors; actor 0 runs on the holder thread (it may
   * hold the context), actor 1 on a thread of its own. */
  std::array<std::vector<Op>, 2> scripts;
  bool loop_running_at_start = true;
  /* The callers' dispatcher frees the source and tears it down, holding
   * the context (as a direct run may). */
  bool dispatcher_tears_down = false;
  /* Callers begin while the loop is open (routed to it, not run directly
   * by a holder that started it). */
  bool callers_while_open = false;
};

class Checker {
 public:
  Checker(const Scenario &scenario, Faults faults) : scenario_(scenario), faults_(faults) {}

  /* Explores every interleaving; returns the first violation, or "".
   * With `trace`, the violation ends with the states that led to it. */
  std::string run(bool trace = false) {
    State initial = start_state();
    std::vector<State> stack{initial};
    std::string initial_key = encode(initial);
    seen_.insert(initial_key);
    if (trace)
      parents_[initial_key] = {"", -1};
    while (!stack.empty() && violation_.empty()) {
      State state = stack.back();
      stack.pop_back();
      bool moved = false;
      for (int thread = 0; thread < kThreads && violation_.empty(); thread++) {
        State next = state;
        if (!step(next, thread))
          continue;
        moved = true;
        std::string key = encode(next);
        if (trace && !parents_.count(key)) {
          parents_[key] = {encode(state), thread};
          states_[key] = next;
        }
        if (!violation_.empty()) {
          if (trace)
            violation_ += path_to(encode(state)) + "\n  then thread " + std::to_string(thread);
          break;
        }
        if (seen_.insert(key).second)
          stack.push_back(next);
      }
      if (!moved && violation_.empty() && !all_done(state)) {
        violation_ = "stuck: " + describe(state);
        if (trace)
          violation_ += path_to(encode(state));
      }
    }
    return violation_;
  }

  size_t states() const { return seen_.size(); }

 private:
  static constexpr int kThreads = 5; /* the loop thread, two actors, two callers */

  State start_state() const {
    State s;
    if (scenario_.loop_running_at_start) {
      s.lifecycle.start();
      s.lifecycle.open();
      set_service(s, LoopService::kOpen);
      s.loop_running = true;
      s.registered = kLoopThread;
      s.loop_thread = kLoopThread;
      loop_acquires(s);
      s.loop_pc = kLoopCheck;
      s.recorded = kLoopThread;
    }
    for (int c = 0; c < scenario_.callers; c++)
      s.calls[c].pc = kCallEntry;
    for (int a = 0; a < 2; a++)
      s.actors[a].pc = scenario_.scripts[a].empty() ? kActDone : kActNext;
    return s;
  }

  bool all_done(const State &s) const {
    for (int c = 0; c < scenario_.callers; c++) {
      /* One that could begin only while the loop was open, and never did,
       * made no call. */
      bool never_called = scenario_.callers_while_open && s.calls[c].pc == kCallEntry;
      if (s.calls[c].pc != kCallDone && !never_called)
        return false;
    }
    for (const Actor &actor : s.actors)
      if (actor.pc != kActDone)
        return false;
    return s.loop_pc == kLoopAbsent || s.loop_pc == kLoopDone ||
           (s.loop_pc != kLoopFinish && s.lifecycle.phase() == LoopPhase::kRunning);
  }

  std::string describe(const State &s) const {
    auto n = [](unsigned value) { return std::to_string(value); };
    std::string text = "loop pc " + n(s.loop_pc) + (s.owns ? " owning" : "") +
                       (s.draining ? " draining" : "") + ", phase " +
                       n(static_cast<unsigned>(s.lifecycle.phase())) + " count " +
                       n(s.lifecycle.count()) + (s.lifecycle.reopen() ? " reopen" : "") +
                       ", service " + n(static_cast<unsigned>(s.service)) + "/" +
                       n(s.service_generation) + ", owner " + n(s.owner) + ", leases " +
                       n(s.leases) + ", queue " + n(s.queue_length) + ", recorded " +
                       n(s.recorded) + ", registered " + n(s.registered);
    for (int c = 0; c < scenario_.callers; c++)
      text += ", caller " + n(c) + " pc " + n(s.calls[c].pc) + " attempt " +
              n(static_cast<unsigned>(s.calls[c].attempt)) + " holder " + n(s.calls[c].holder) +
              (s.calls[c].leased ? " leased" : "");
    for (int a = 0; a < 2; a++)
      text += ", actor " + std::to_string(a) + " pc " + std::to_string(s.actors[a].pc) + " op " +
              std::to_string(s.actors[a].script_index);
    return text;
  }

  bool step(State &s, int thread) {
    switch (thread) {
      case 0:
        return loop_step(s);
      case 1:
      case 2:
        return actor_step(s, thread - 1);
      default:
        return thread - 3 < scenario_.callers && caller_step(s, thread - 3);
    }
  }

  void touch(const State &s, const char *what) {
    if (s.freed && violation_.empty())
      violation_ = std::string("use after free: ") + what;
  }

  /* The shell's service word, under its lock. */
  static void set_service(State &s, LoopService service) {
    s.service = service;
    s.service_generation = s.lifecycle.generation() & 0xff;
  }
  static void begin_closing(State &s) {
    set_service(s, LoopService::kSettling);
    s.epoch++;
  }
  /* A loop's quit: not running, the context woken, and a thread waiting
   * for its ownership woken too (if it waits already). */
  static void quit_loop(State &s) {
    s.loop_running = false;
    s.wakeup = true;
    if (s.loop_pc == kLoopWaitOwnership)
      s.woken = true;
  }
  static void release_context(State &s) { s.owner = kNobody; }
  /* g_main_context_acquire() on the loop thread. */
  static bool loop_acquires(State &s) {
    if (s.owner != kNobody)
      return false;
    s.owner = kLoopThread;
    s.owns = true;
    return true;
  }

  /* A source's teardown by the thread iterating or holding the context. */
  void tear_down(State &s) {
    for (uint8_t i = 0; i < s.queue_length; i++) {
      Call &call = s.calls[s.queue[i]];
      call.holder = kCancelled;
      if (call.leased)
        s.leases--;
    }
    s.queue_length = 0;
    s.destroyed = true;
    drop_ref(s);
  }
  void drop_ref(State &s) {
    touch(s, "dropping a count");
    if (--s.refs == 0)
      s.freed = true;
  }

  bool source_ready(const State &s) const {
    if (s.destroyed)
      return false;
    if (s.destroy_requested)
      return true;
    if (s.queue_length == 0)
      return false;
    if (!s.draining)
      return true;
    const Call &head = s.calls[s.queue[0]];
    return head.leased || head.epoch != s.epoch;
  }

  void run_command(State &s, int caller, uint8_t thread) {
    Call &call = s.calls[caller];
    if (s.owner != thread && violation_.empty())
      violation_ = "a dispatcher ran on a thread that does not hold the context";
    if (call.leased && thread != kLoopThread && violation_.empty())
      violation_ = "a command leased to the loop thread ran on another thread";
    call.ran_on = thread;
  }

  /* ---- the loop thread ---- */
  bool loop_step(State &s) {
    switch (s.loop_pc) {
      case kLoopAbsent:
      case kLoopDone:
        return false;
      case kLoopOpen:
        s.lifecycle.open();
        s.loop_running = s.pending_running;
        s.pending = false;
        s.loop_thread = kLoopThread;
        s.registered = kLoopThread;
        set_service(s, LoopService::kOpen);
        s.loop_pc = kLoopAcquire;
        return true;
      case kLoopAcquire:
        loop_acquires(s);
        s.loop_pc = s.draining ? kLoopDrain : kLoopCheck;
        return true;
      case kLoopCheck:
        s.loop_pc = !s.loop_running ? kLoopQuit : s.owns ? kLoopIterate : kLoopEnterWait;
        return true;
      case kLoopEnterWait:
        if (loop_acquires(s)) {
          s.loop_pc = kLoopIterate;
        } else {
          s.woken = false;
          s.loop_pc = kLoopWaitOwnership;
        }
        return true;
      case kLoopWaitOwnership:
        if (loop_acquires(s)) {
          s.loop_pc = kLoopIterate;
          return true;
        }
        if (s.woken) {
          s.woken = false;
          s.loop_pc = kLoopAcquire;
          return true;
        }
        return false;
      case kLoopIterate:
        return iterate(s);
      case kLoopRun: {
        run_command(s, s.popped, kLoopThread);
        s.calls[s.popped].holder = kExecuted;
        s.loop_pc = s.draining ? kLoopDrain : kLoopCheck;
        return true;
      }
      case kLoopQuit: {
        bool was_running = s.lifecycle.phase() == LoopPhase::kRunning;
        s.for_stop = s.lifecycle.loop_quit();
        if (was_running)
          begin_closing(s);
        s.loop_pc = kLoopDrainBegin;
        return true;
      }
      case kLoopDrainBegin:
        if (!s.owns)
          loop_acquires(s);
        if (!s.owns && s.leases == 0) {
          s.loop_pc = kLoopFinish;
          return true;
        }
        s.marker = s.for_stop;
        s.marker_passed = false;
        s.draining = true;
        s.loop_pc = kLoopDrain;
        return true;
      case kLoopDrain:
        if ((!s.marker || s.marker_passed) && s.leases == 0) {
          s.draining = false;
          s.marker = false;
          if (s.owns) {
            s.owns = false;
            release_context(s);
          }
          s.wakeup = true;
          s.loop_pc = kLoopFinish;
          return true;
        }
        s.loop_pc = s.owns ? kLoopIterate : kLoopEnterWait;
        return true;
      case kLoopFinish:
        if (s.leases != 0 && violation_.empty())
          violation_ = "the loop thread ended a loop with leases out";
        if (s.lifecycle.finish() == LoopLifecycle::FinishStep::kRunAgain) {
          s.loop_pc = kLoopOpen;
          return true;
        }
        set_service(s, LoopService::kNone);
        s.loop_thread = kNobody;
        if (s.registered == kLoopThread)
          s.registered = kNobody;
        s.loop_pc = kLoopDone;
        return true;
    }
    return false;
  }

  /* One iteration holding the context: the source (learning this thread),
   * else the closing loop's idle marker, else a sleep in poll until woken. */
  bool iterate(State &s) {
    const uint8_t after = s.draining ? kLoopDrain : kLoopCheck;
    if (!s.destroyed && s.recorded == kNobody)
      s.recorded = kLoopThread;
    if (source_ready(s)) {
      if (s.destroy_requested) {
        tear_down(s);
        s.loop_pc = after;
        return true;
      }
      s.popped = s.queue[0];
      s.queue[0] = s.queue[1];
      s.queue_length--;
      Call &call = s.calls[s.popped];
      call.holder = kTaken;
      if (call.leased)
        s.leases--;
      s.loop_pc = kLoopRun;
      return true;
    }
    if (s.marker && !s.marker_passed) {
      s.marker_passed = true;
      s.loop_pc = after;
      return true;
    }
    if (!s.wakeup)
      return false; /* asleep in poll */
    s.wakeup = false;
    s.loop_pc = after;
    return true;
  }

  /* ---- starts, stops, frees, quits and holding ---- */
  bool actor_step(State &s, int a) {
    Actor &actor = s.actors[a];
    const std::vector<Op> &script = scenario_.scripts[a];
    const bool holds = s.owner == kHolder && a == 0;
    const LoopCaller caller{false, holds};
    auto next = [&] {
      actor.script_index++;
      actor.pc = actor.script_index < script.size() ? kActNext : kActDone;
      return true;
    };
    switch (actor.pc) {
      case kActDone:
        return false;
      case kActWaitOpen:
        if (s.lifecycle.phase() == LoopPhase::kStarting)
          return false;
        actor.pc = kActStart;
        return true;
      case kActWaitOpened:
        if (!s.lifecycle.opened())
          return false;
        return next();
      case kActQuit:
        quit_loop(s);
        if (holds && !faults_.holder_waits)
          return next();
        actor.pc = kActWaitClosed;
        return true;
      case kActWaitClosed:
        if (!s.lifecycle.closed(actor.generation))
          return false;
        if (s.lifecycle.phase() == LoopPhase::kStopped) {
          actor.pc = kActJoin;
          return true;
        }
        return next();
      case kActJoin:
        if (s.loop_pc != kLoopDone)
          return false;
        return next();
      case kActStart:
      case kActNext:
        break;
    }
    switch (script[actor.script_index]) {
      case kOpEnd:
        actor.pc = kActDone;
        return true;
      case kOpAcquire:
        /* As a direct run holds it: under the record's lock, as its runner. */
        if (s.owner != kNobody)
          return false;
        s.owner = kHolder;
        s.runner = kHolder;
        return next();
      case kOpRelease:
        release_context(s);
        s.runner = kNobody;
        s.runs_ended++;
        return next();
      case kOpFree:
        /* The program frees a source only once the calls it makes on it
         * have begun: a call that begins later uses freed memory itself. */
        if (any_caller_entering(s))
          return false;
        touch(s, "freeing");
        s.disposed = s.destroy_requested = true;
        s.wakeup = true;
        return next();
      case kOpQuit:
        if (s.loop_pc == kLoopOpen || s.loop_pc == kLoopAbsent)
          s.pending_running = false;
        else
          quit_loop(s);
        return next();
      case kOpStart:
        switch (s.lifecycle.start()) {
          case LoopLifecycle::StartStep::kCounted:
            return next();
          case LoopLifecycle::StartStep::kWaitForOpen:
            actor.pc = kActWaitOpen;
            return true;
          case LoopLifecycle::StartStep::kCreateThread:
            s.loop_pc = kLoopOpen;
            s.owns = s.woken = s.draining = s.marker = false;
            s.pending = s.pending_running = true;
            set_service(s, LoopService::kSettling);
            actor.pc = kActWaitOpened;
            return true;
          case LoopLifecycle::StartStep::kReopen:
            s.pending = s.pending_running = true;
            if (holds)
              return next();
            actor.pc = kActWaitOpened;
            return true;
        }
        return false;
      case kOpStop:
        switch (s.lifecycle.stop(caller)) {
          case LoopLifecycle::StopStep::kNotRunning:
          case LoopLifecycle::StopStep::kCounted:
          case LoopLifecycle::StopStep::kRefused:
            return next();
          case LoopLifecycle::StopStep::kWaitForOpen:
            actor.pc = kActWaitOpen;
            return true;
          case LoopLifecycle::StopStep::kQuit:
            actor.generation = s.lifecycle.generation() & 0xff;
            begin_closing(s);
            actor.pc = kActQuit;
            return true;
          case LoopLifecycle::StopStep::kEndClose:
            actor.generation = s.lifecycle.generation() & 0xff;
            s.pending = s.pending_running = false;
            if (holds && !faults_.holder_waits)
              return next();
            actor.pc = kActWaitClosed;
            return true;
          case LoopLifecycle::StopStep::kReap:
            actor.pc = kActJoin;
            return true;
        }
        return false;
    }
    return false;
  }

  /* ---- a synchronous call, as command_source_execute_internal ---- */
  bool caller_step(State &s, int c) {
    Call &call = s.calls[c];
    const uint8_t self = kCaller0 + c;
    switch (call.pc) {
      case kCallIdle:
      case kCallDone:
        return false;
      case kCallEntry:
        if (scenario_.callers_while_open && s.service != LoopService::kOpen)
          return false;
        touch(s, "taking a count");
        s.refs++;
        call.pc = kCallLocked;
        return true;
      case kCallLocked:
        return decide(s, c);
      case kCallTry:
        if (s.owner == kNobody) {
          s.owner = self;
          s.runner = self;
          call.attempt = DirectAttempt::kOwned;
        } else if (s.runner != kNobody) {
          call.attempt = DirectAttempt::kRunner;
          call.runs_seen = s.runs_ended;
        } else {
          call.attempt = DirectAttempt::kOtherOwner;
        }
        call.pc = kCallLocked;
        return true;
      case kCallRunHere:
      case kCallRunDirectly:
        run_command(s, c, self);
        if (scenario_.dispatcher_tears_down && !any_caller_entering(s)) {
          touch(s, "freeing from a dispatcher");
          s.disposed = s.destroy_requested = true;
          if (!s.destroyed)
            tear_down(s);
        }
        call.pc = call.pc == kCallRunDirectly ? kCallRelease : kCallReturn;
        return true;
      case kCallRelease:
        release_context(s);
        s.runner = kNobody;
        s.runs_ended++;
        call.pc = kCallReturn;
        return true;
      case kCallWait:
        if (call.holder != kExecuted && call.holder != kCancelled)
          return false;
        call.pc = kCallReturn;
        return true;
      case kCallWaitLoop:
        if (s.service == LoopService::kSettling)
          return false;
        return resume(s, call);
      case kCallWaitRunner:
        if (s.runs_ended == call.runs_seen)
          return false;
        return resume(s, call);
      case kCallReturn:
        drop_ref(s);
        call.pc = kCallDone;
        return true;
    }
    return false;
  }

  bool any_caller_entering(const State &s) const {
    for (int c = 0; c < scenario_.callers; c++)
      if (s.calls[c].pc == kCallEntry)
        return true;
    return false;
  }

  bool resume(State &s, Call &call) {
    if (faults_.uncounted_waiters) {
      touch(s, "taking a count again after a wait");
      s.refs++;
    }
    call.attempt = DirectAttempt::kNotTried;
    call.pc = kCallLocked;
    return true;
  }

  void wait(State &s, Call &call, uint8_t pc) {
    if (faults_.uncounted_waiters)
      drop_ref(s);
    call.pc = pc;
  }

  void enqueue(State &s, int c, bool leased) {
    Call &call = s.calls[c];
    call.leased = leased;
    if (scenario_.default_context)
      call.epoch = s.epoch;
    call.holder = kQueued;
    if (s.queue_length == 0)
      s.wakeup = true;
    s.queue[s.queue_length++] = static_cast<uint8_t>(c);
    call.pc = kCallWait;
  }

  /* Under the source's lock: refuse, or decide and act on the decision. */
  bool decide(State &s, int c) {
    Call &call = s.calls[c];
    const uint8_t self = kCaller0 + c;
    touch(s, "locking the source");
    if (s.disposed) {
      call.pc = call.attempt == DirectAttempt::kOwned ? kCallRelease : kCallReturn;
      return true;
    }
    RouteSnapshot snapshot{};
    snapshot.holds_context = call.attempt == DirectAttempt::kNotTried && s.owner == self;
    snapshot.is_default = scenario_.default_context;
    snapshot.self = thread_id(self);
    snapshot.recorded = thread_id(s.recorded);
    snapshot.registered = scenario_.default_context ? thread_id(s.registered) : 0;
    snapshot.loop = {s.service, thread_id(s.loop_thread), s.service_generation};
    snapshot.attempt = call.attempt;
    snapshot.attempt_loop = faults_.stale_refusals ? snapshot.loop : call.attempt_loop;
    RouteDecision decision = larkspin::decide_route(snapshot);
    if (decision.route != Route::kTryDirect) {
      if (decision.forget_recorded)
        s.recorded = kNobody;
      if (decision.adopt_registered && s.recorded == kNobody)
        s.recorded = s.registered;
    }
    switch (decision.route) {
      case Route::kRunHere:
        call.pc = kCallRunHere;
        return true;
      case Route::kRunDirectly:
        call.pc = kCallRunDirectly;
        return true;
      case Route::kQueueForLoop:
        if (s.service != LoopService::kOpen || s.service_generation != snapshot.loop.generation) {
          call.attempt = DirectAttempt::kNotTried;
          return true; /* looks again, still locked */
        }
        s.leases++;
        enqueue(s, c, true);
        return true;
      case Route::kQueueForThread:
      case Route::kQueueForOwner:
        enqueue(s, c, false);
        return true;
      case Route::kTryDirect:
        if (call.attempt != DirectAttempt::kNotTried) {
          call.attempt = DirectAttempt::kNotTried; /* a stale refusal: look again */
          return true;
        }
        call.attempt_loop = snapshot.loop;
        call.pc = kCallTry;
        return true;
      case Route::kWaitForLoop:
        wait(s, call, kCallWaitLoop);
        return true;
      case Route::kWaitForRunner:
        wait(s, call, kCallWaitRunner);
        return true;
    }
    return false;
  }

  std::string path_to(std::string key) const {
    std::vector<std::pair<std::string, int>> steps;
    while (true) {
      auto found = parents_.find(key);
      if (found == parents_.end() || found->second.second < 0)
        break;
      steps.push_back({key, found->second.second});
      key = found->second.first;
    }
    std::string text;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step)
      text += "\n  thread " + std::to_string(step->second) + " -> " +
              describe(states_.at(step->first));
    return text;
  }

  const Scenario &scenario_;
  Faults faults_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, std::pair<std::string, int>> parents_;
  std::unordered_map<std::string, State> states_;
  std::string violation_;
};

const Scenario kScenarios[] = {
    {"CallFreeAndLastStop", true, 1, {{{kOpFree}, {kOpStop}}}},
    {"TwoCallsAndLastStop", true, 2, {{{}, {kOpStop}}}},
    {"TwoCallsFreeAndLastStop", true, 2, {{{kOpFree}, {kOpStop}}}},
    {"StartDuringTheLastStop", true, 1, {{{kOpStart, kOpStop}, {kOpStop}}}},
    {"HolderStartsDuringAnotherLastStop",
     true, 1, {{{kOpAcquire, kOpStart, kOpStart, kOpStop, kOpRelease}, {kOpStop}}}, false,
     false, true},
    {"HolderMakesTheLastStop",
     true, 1, {{{kOpAcquire, kOpStart, kOpStop, kOpRelease}, {}}}, false, false, true},
    {"HolderStartsAnotherStops",
     true, 1, {{{kOpAcquire, kOpStart, kOpRelease}, {kOpStop}}}, false, false, true},
    {"HolderStopsWhileAnotherStarts",
     true, 1, {{{kOpAcquire, kOpStart, kOpStop, kOpRelease}, {kOpStart, kOpStop}}}, false, false,
     true},
    {"QuitThroughTheObject", true, 1, {{{kOpQuit}, {kOpStop}}}},
    {"QuitStartAndStop", true, 1, {{{kOpQuit, kOpStart, kOpStop}, {kOpStop}}}},
    {"DirectRunsAndFree", false, 2, {{{kOpFree}, {}}}, false},
    {"DirectRunTearsDownForAWaiter", false, 2, {{{}, {}}}, false, true},
    {"DirectRunsOnTheDefaultContextAndAStart", true, 2, {{{kOpStart, kOpStop}, {}}}, false},
    {"TwoCallsQuitFreeAndStop", true, 2, {{{kOpQuit, kOpFree}, {kOpStop}}}},
    {"TwoCallsBesideAHolderAndAnotherStarter",
     true, 2, {{{kOpAcquire, kOpStart, kOpStop, kOpRelease}, {kOpStart, kOpStop}}}, false, false,
     true},
    {"DirectRunsFreeAndAStart", true, 2, {{{kOpFree}, {kOpStart, kOpStop}}}, false},
};

/* Failures name the scenario, not its bytes. */
void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class ProtocolModelTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ProtocolModelTest, HoldsInEveryInterleaving) {
  Checker checker(GetParam(), Faults{});
  std::string violation = checker.run(true);
  EXPECT_EQ(violation, "");
  std::printf("[ model    ] %s: %zu states\n", GetParam().name, checker.states());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ProtocolModelTest, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

/* A caller that lets go of its count while it waits for the close, or for
 * another caller's direct run, touches its source after the teardown
 * freed it. */
TEST(ProtocolModelFaults, AnUncountedWaiterIsFound) {
  Faults faults;
  faults.uncounted_waiters = true;
  for (const Scenario &scenario : {kScenarios[0], kScenarios[11]}) {
    Checker checker(scenario, faults);
    std::string violation = checker.run();
    EXPECT_EQ(violation.rfind("use after free", 0), 0u) << scenario.name << ": " << violation;
  }
}

/* A caller refused the context while the loop thread held it, which then
 * closed and ended before the caller looked again, queues for an owner
 * that is gone unless it sees that the loop changed. */
TEST(ProtocolModelFaults, AStaleRefusalIsFound) {
  Faults faults;
  faults.stale_refusals = true;
  Checker checker(kScenarios[3], faults);
  std::string violation = checker.run();
  EXPECT_EQ(violation.rfind("stuck", 0), 0u) << violation;
}

/* A holder whose last stop waits for the loop thread, which needs the
 * context to answer a leased command, waits for good. */
TEST(ProtocolModelFaults, AHolderThatWaitsForTheLoopThreadIsFound) {
  Faults faults;
  faults.holder_waits = true;
  Checker checker(kScenarios[5], faults);
  std::string violation = checker.run();
  EXPECT_EQ(violation.rfind("stuck", 0), 0u) << violation;
}

}  // namespace
