/* Where a synchronous command goes, as one decision over what its caller
 * sees: the table of cases, without threads. */
#include <gtest/gtest.h>

#include <string>

#include "commandsource/route.h"

namespace {

using larkspin::Attempt;
using larkspin::LoopView;
using larkspin::Route;
using larkspin::RouteDecision;
using larkspin::RouteSnapshot;
using larkspin::ThreadId;

constexpr ThreadId kSelf = 1;
constexpr ThreadId kProgram = 2; /* a thread of the program's own */
constexpr ThreadId kLoop = 3 | larkspin::kBackgroundLoopThreadBit;
constexpr ThreadId kEndedLoop = 4 | larkspin::kBackgroundLoopThreadBit;

constexpr LoopView kNoLoop{false, 0, 0};
constexpr LoopView kOpen{true, kLoop, 7};
/* Starting: the loop takes commands before its thread has opened it. */
constexpr LoopView kStarting{true, 0, 8};
/* The caller is the loop thread itself, without the context. */
constexpr LoopView kOpenOnSelf{true, kSelf, 7};

/* The flags are compared only where the caller applies them: forget and
 * adopt for a final decision (a caller that tries directly decides again
 * afterwards), unknown where the command runs in the caller. */
struct RouteCase {
  const char *name;
  RouteSnapshot snapshot;
  Route route;
  bool forget = false;
  bool adopt = false;
  bool unknown = false;
};

void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

RouteSnapshot on_default(ThreadId recorded, ThreadId registered, LoopView loop,
                         Attempt attempt = Attempt::kNotTried) {
  return {false, true, kSelf, recorded, registered, loop, attempt};
}
RouteSnapshot on_other(ThreadId recorded, LoopView loop = kNoLoop,
                       Attempt attempt = Attempt::kNotTried, ThreadId registered = 0) {
  return {false, false, kSelf, recorded, registered, loop, attempt};
}
RouteSnapshot holding(bool is_default, ThreadId recorded, ThreadId registered, LoopView loop) {
  return {true, is_default, kSelf, recorded, registered, loop, Attempt::kNotTried};
}

const RouteCase kCases[] = {
    /* A caller that holds the context runs the command; with no thread
     * known at all, after the critical. */
    {"HolderRunsHere", holding(true, kProgram, kProgram, kOpen), Route::kRunHere},
    {"HolderOfAnotherContextRunsHere", holding(false, kProgram, 0, kNoLoop), Route::kRunHere},
    {"BareHolderWithNothingKnownRunsWithTheCritical", holding(false, 0, 0, kNoLoop),
     Route::kRunHere, false, false, true},
    {"HolderOnTheDefaultContextWithARegisteredThreadRunsQuietly",
     holding(true, 0, kProgram, kNoLoop), Route::kRunHere},
    {"HolderBesideARunningLoopRunsQuietly", holding(true, 0, 0, kOpen), Route::kRunHere},
    {"HolderForgetsAnEndedLoopThreadAndLogs", holding(true, kEndedLoop, 0, kNoLoop),
     Route::kRunHere, true, false, true},
    /* The background loop takes everything on the default context while
     * it takes commands, starting and closing included. */
    {"OpenLoopTakesIt", on_default(0, kLoop, kOpen), Route::kQueueForLoop},
    {"OpenLoopWinsOverALearntThread", on_default(kProgram, kLoop, kOpen), Route::kQueueForLoop},
    {"StartingLoopTakesIt", on_default(kEndedLoop, 0, kStarting), Route::kQueueForLoop, true},
    {"TheLoopThreadNeverQueuesForItself", on_default(kSelf, 0, kOpenOnSelf), Route::kTryDirect},
    {"OwnedContextRunsDespiteAnOpenLoop", on_default(kLoop, kLoop, kOpen, Attempt::kOwned),
     Route::kRunDirectly},
    /* No loop: the learnt or registered thread, else a direct run. */
    {"LearntThreadGetsIt", on_default(kProgram, 0, kNoLoop), Route::kQueueForThread},
    {"RegisteredThreadIsAdopted", on_default(0, kProgram, kNoLoop), Route::kQueueForThread, false,
     true},
    {"EndedLoopThreadTriesDirectly", on_default(kEndedLoop, 0, kNoLoop), Route::kTryDirect},
    {"EndedLoopThreadIsForgottenOnceRunDirectly",
     on_default(kEndedLoop, 0, kNoLoop, Attempt::kOwned), Route::kRunDirectly, true, false, true},
    {"EndedLoopThreadGivesWayToTheRegistered", on_default(kEndedLoop, kProgram, kNoLoop),
     Route::kQueueForThread, true, true},
    {"StaleRegisteredLoopThreadIsIgnored", on_default(0, kEndedLoop, kNoLoop), Route::kTryDirect},
    {"StaleRegisteredLoopThreadIsNotAdoptedOnceRunDirectly",
     on_default(0, kEndedLoop, kNoLoop, Attempt::kOwned), Route::kRunDirectly, false, false, true},
    {"NothingKnownTriesDirectly", on_other(0), Route::kTryDirect},
    /* The registered thread is the default context's; another context's
     * source never adopts it. */
    {"RegisteredThreadIsNotAnotherContexts", on_other(0, kNoLoop, Attempt::kOwned, kProgram),
     Route::kRunDirectly, false, false, true},
    {"NothingKnownOwnedRunsWithTheCritical", on_other(0, kNoLoop, Attempt::kOwned),
     Route::kRunDirectly, false, false, true},
    /* Refused the context: by a direct run, the command waits for that run;
     * by a thread nobody knows, for whoever holds it. */
    {"AnotherRunnerGetsItQueued", on_other(0, kNoLoop, Attempt::kRunner), Route::kQueueForRunner},
    {"AnUnknownOwnerGetsItQueued", on_other(0, kNoLoop, Attempt::kOtherOwner),
     Route::kQueueForOwner},
    /* A loop that started since the caller was refused takes it. */
    {"ALoopStartedSinceTheRefusalTakesIt", on_default(0, 0, kOpen, Attempt::kOtherOwner),
     Route::kQueueForLoop},
    /* The registered thread is the caller, which another thread refused:
     * the command waits for that thread, and the caller stays unrecorded. */
    {"RegisteredSelfRefusedIsNotAdopted", on_default(0, kSelf, kNoLoop, Attempt::kOtherOwner),
     Route::kQueueForOwner},
    /* The recorded thread is the caller, which does not hold the context. */
    {"RecordedSelfTriesDirectly", on_other(kSelf), Route::kTryDirect},
    {"RecordedSelfOwnedRunsQuietly", on_other(kSelf, kNoLoop, Attempt::kOwned),
     Route::kRunDirectly},
    {"RecordedSelfRefusedForgetsItself", on_other(kSelf, kNoLoop, Attempt::kOtherOwner),
     Route::kQueueForOwner, true},
    {"EndedLoopThreadRefusedIsForgotten", on_other(kEndedLoop, kNoLoop, Attempt::kOtherOwner),
     Route::kQueueForOwner, true},
    {"RegisteredSelfOwnedRunsQuietly", on_default(0, kSelf, kNoLoop, Attempt::kOwned),
     Route::kRunDirectly, false, true},
    /* Another context iterated on the loop thread, inside a callback. */
    {"LiveLoopThreadOnAnotherContextGetsIt", on_other(kLoop, kOpen), Route::kQueueForThread},
    {"EndedLoopThreadOnAnotherContextTriesDirectly", on_other(kEndedLoop, kOpen),
     Route::kTryDirect},
    {"EndedLoopThreadOnAnotherContextIsForgotten", on_other(kEndedLoop, kOpen, Attempt::kRunner),
     Route::kQueueForRunner, true},
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, DecidesFromTheSnapshot) {
  const RouteCase &c = GetParam();
  RouteDecision decision = larkspin::decide_route(c.snapshot);
  EXPECT_EQ(decision.route, c.route);
  if (c.route != Route::kTryDirect) {
    EXPECT_EQ(decision.forget_recorded, c.forget);
    EXPECT_EQ(decision.adopt_registered, c.adopt);
  }
  if (c.route == Route::kRunHere || c.route == Route::kRunDirectly) {
    EXPECT_EQ(decision.unknown, c.unknown);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
