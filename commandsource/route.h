/* Internal: where a synchronous command goes, decided in one place from a
 * snapshot of what its caller can see: whether it holds the source's
 * context, the thread the source knows, the registered main-loop thread
 * and the background loop. Pure, so that its table of cases is tested
 * without threads.
 *
 * Every route that queues names the thread that will answer the command
 * or hand it back; none waits for another thread to change state. */
#ifndef LARKSPIN_COMMANDSOURCE_ROUTE_H
#define LARKSPIN_COMMANDSOURCE_ROUTE_H

#include <cstdint>

#include "commandsource/thread_identity.h"

namespace larkspin {

/* The background loop as command sources see it. */
struct LoopView {
  bool accepting = false; /* its thread takes commands under a lease of `generation` */
  ThreadId thread = 0;
  uint32_t generation = 0;
};

/* A caller that found no thread to send its command to tries to hold the
 * context and run it itself; what it found. */
enum class Attempt : uint8_t {
  kNotTried,
  kOwned,      /* the caller holds the context now */
  kRunner,     /* another caller holds it, running a command directly */
  kOtherOwner, /* a thread the source does not know holds it */
};

struct RouteSnapshot {
  bool holds_context;  /* the caller owns the source's context right now */
  bool is_default;     /* the source is on the default main context */
  ThreadId self;
  ThreadId recorded;   /* the thread the source learnt, 0 if none */
  ThreadId registered; /* the main-loop record, 0 if none */
  LoopView loop;
  Attempt attempt = Attempt::kNotTried;
};

enum class Route : uint8_t {
  kRunHere,        /* the caller holds the context: nobody else can iterate it */
  kQueueForLoop,   /* queue under a lease on the background loop and wait */
  kQueueForThread, /* queue for a thread of the program's own that the source knows */
  kTryDirect,      /* no thread to send it to: try to hold the context, then decide again */
  kRunDirectly,    /* the caller now holds the context: run it here */
  kQueueForRunner, /* another caller's direct run holds the context: queue for it */
  kQueueForOwner,  /* a thread nobody knows holds the context: queue, and look again
                      now and then */
};

struct RouteDecision {
  Route route;
  ThreadId target = 0;           /* kQueueForLoop, kQueueForThread: the thread that answers,
                                    when known */
  bool forget_recorded = false;  /* the recorded thread ran a background loop that has ended,
                                    or is the caller, which does not iterate the context now */
  bool adopt_registered = false; /* record the registered thread for the source */
  bool unknown = false;          /* no thread is known: running here logs the critical */
};

inline RouteDecision decide_route(const RouteSnapshot &s) {
  RouteDecision decision{Route::kTryDirect};
  /* The library's loop thread iterates a context only while its loop is
   * current: once that loop has ended it is forgotten. */
  ThreadId candidate = s.recorded;
  const bool loop_current = s.loop.accepting && s.loop.thread != 0;
  if (is_background_loop_thread(candidate) && !(loop_current && s.loop.thread == candidate)) {
    decision.forget_recorded = true;
    candidate = 0;
  }
  if (candidate == 0 && s.is_default && s.registered != 0 &&
      !is_background_loop_thread(s.registered)) {
    decision.adopt_registered = true;
    candidate = s.registered;
  }
  const bool loop_serves = s.is_default && s.loop.accepting && s.loop.thread != s.self;
  decision.unknown = candidate == 0 && !loop_serves;

  if (s.holds_context) {
    decision.route = Route::kRunHere;
    decision.adopt_registered = false;
    return decision;
  }
  if (s.attempt == Attempt::kOwned) {
    decision.route = Route::kRunDirectly;
    decision.unknown = candidate == 0;
    return decision;
  }
  /* On the default context the background loop, while it takes commands,
   * iterates the context: everything goes there. */
  if (loop_serves) {
    decision.route = Route::kQueueForLoop;
    decision.target = s.loop.thread;
    decision.adopt_registered = false;
    return decision;
  }
  if (candidate != 0 && candidate != s.self) {
    decision.route = Route::kQueueForThread;
    decision.target = candidate;
    return decision;
  }
  decision.adopt_registered = false;
  switch (s.attempt) {
    case Attempt::kNotTried:
    case Attempt::kOwned:
      decision.route = Route::kTryDirect;
      break;
    case Attempt::kRunner:
      decision.route = Route::kQueueForRunner;
      break;
    case Attempt::kOtherOwner:
      /* The caller itself was recorded, but another thread holds it now. */
      decision.route = Route::kQueueForOwner;
      decision.forget_recorded = decision.forget_recorded || s.recorded == s.self;
      break;
  }
  return decision;
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_ROUTE_H */
