/* Internal: where a synchronous command goes, decided in one place from a
 * snapshot of what its caller can see: whether it holds the source's
 * context, the thread the source knows, the registered main-loop thread
 * and the background loop. Pure, so that its table of cases is tested
 * without threads. */
#ifndef LARKSPIN_COMMANDSOURCE_ROUTE_H
#define LARKSPIN_COMMANDSOURCE_ROUTE_H

#include <cstdint>

#include "commandsource/mainloop_thread.h"

namespace larkspin {

/* The background loop as command sources see it. */
enum class LoopService : uint8_t {
  kNone,     /* no loop runs: its thread, if any, takes nothing */
  kOpen,     /* the loop runs on `thread` and takes commands under a lease */
  kSettling, /* a loop is starting or closing: wait until it has settled */
};

struct LoopView {
  LoopService service = LoopService::kNone;
  ThreadId thread = 0;
  uint32_t generation = 0;
};

/* A caller that found no thread to send its command to tries to hold the
 * context and run it itself; what it found. */
enum class DirectAttempt : uint8_t {
  kNotTried,
  kOwned,      /* the caller holds the context now */
  kRunner,     /* another caller holds it, running a command directly */
  kOtherOwner, /* a loop (or a thread of the program's own) holds it */
};

struct RouteSnapshot {
  bool holds_context;  /* the caller owns the source's context right now */
  bool is_default;     /* the source is on the default main context */
  ThreadId self;
  ThreadId recorded;   /* the thread the source learnt, 0 if none */
  ThreadId registered; /* the main-loop record, 0 if none */
  LoopView loop;
  DirectAttempt attempt = DirectAttempt::kNotTried;
  /* On the default context, the loop as seen when deciding to attempt:
   * a refusal by an owner means nothing once the loop changed since (its
   * thread may have been that owner, and gone). */
  LoopView attempt_loop;
};

enum class Route : uint8_t {
  kRunHere,        /* the caller holds the context: nobody else can iterate it */
  kQueueForLoop,   /* queue under a lease on the background loop and wait */
  kQueueForThread, /* queue for `target`, a thread of the program's own, and wait */
  kQueueForOwner,  /* queue for whichever loop holds the context now, and wait */
  kWaitForLoop,    /* the background loop starts or closes: wait, then route again */
  kTryDirect,      /* no thread to send it to: try to hold the context, then decide again */
  kRunDirectly,    /* holding the context, run it here (with the critical if `unknown`) */
  kWaitForRunner,  /* another caller's direct run holds the context: wait, then route again */
};

struct RouteDecision {
  Route route;
  ThreadId target = 0;           /* kQueueForThread, kQueueForLoop */
  /* Applied only to a final decision (not kTryDirect): */
  bool forget_recorded = false;  /* the recorded thread ran a background loop that has ended,
                                    or is the caller, which does not iterate the context now */
  bool adopt_registered = false; /* record the registered thread for the source */
  bool unknown = false;          /* no thread is known at all: a direct run logs the critical */
};

/* On the default context the background loop, while it runs, iterates the
 * context: everything goes there, whatever the source learnt before. A
 * background loop thread that no longer runs a loop is forgotten. A caller
 * that holds the context runs the command: nobody else can iterate it. */
inline RouteDecision decide_route(const RouteSnapshot &s) {
  if (s.holds_context)
    return {Route::kRunHere};
  const bool owned = s.attempt == DirectAttempt::kOwned;
  if (!owned && s.is_default && s.loop.service == LoopService::kOpen)
    return {Route::kQueueForLoop, s.loop.thread};
  if (!owned && s.is_default && s.loop.service == LoopService::kSettling)
    return {Route::kWaitForLoop};

  RouteDecision decision{Route::kTryDirect};
  ThreadId candidate = s.recorded;
  /* The library's loop thread iterates another context only inside a
   * callback of the program's, and only while its loop runs. */
  if (is_background_loop_thread(candidate) &&
      !(s.loop.service != LoopService::kNone && s.loop.thread == candidate)) {
    decision.forget_recorded = true;
    candidate = 0;
  }
  if (candidate == 0 && s.is_default && s.registered != 0 &&
      !is_background_loop_thread(s.registered)) {
    decision.adopt_registered = true;
    candidate = s.registered;
  }
  decision.unknown = candidate == 0;
  if (owned) {
    decision.route = Route::kRunDirectly;
    return decision;
  }
  if (candidate != 0 && candidate != s.self) {
    decision.route = Route::kQueueForThread;
    decision.target = candidate;
    decision.unknown = false;
    return decision;
  }
  switch (s.attempt) {
    case DirectAttempt::kNotTried:
    case DirectAttempt::kOwned:
      break;
    case DirectAttempt::kRunner:
      decision.route = Route::kWaitForRunner;
      break;
    case DirectAttempt::kOtherOwner:
      if (s.is_default && (s.loop.service != s.attempt_loop.service ||
                           s.loop.generation != s.attempt_loop.generation))
        break; /* try again */
      /* The caller itself was recorded, but another thread iterates now. */
      decision.route = Route::kQueueForOwner;
      decision.adopt_registered = false;
      decision.forget_recorded = decision.forget_recorded || s.recorded == s.self;
      break;
  }
  return decision;
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_ROUTE_H */
