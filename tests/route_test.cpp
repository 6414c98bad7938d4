/* Where a synchronous command goes, as one decision over what its caller
 * sees: the table of cases, without threads. */
#include <gtest/gtest.h>

#include <string>

#include "commandsource/route.h"

namespace {

using larkspin::DirectAttempt;
using larkspin::LoopService;
using larkspin::LoopView;
using larkspin::Route;
using larkspin::RouteDecision;
using larkspin::RouteSnapshot;
using larkspin::ThreadId;

constexpr ThreadId kSelf = 1;
constexpr ThreadId kProgram = 2; /* a thread of the program's own */
constexpr ThreadId kLoop = 3 | larkspin::kBackgroundLoopThreadBit;
constexpr ThreadId kEndedLoop = 4 | larkspin::kBackgroundLoopThreadBit;

constexpr LoopView kNoLoop{LoopService::kNone, 0, 0};
constexpr LoopView kOpen{LoopService::kOpen, kLoop, 7};
constexpr LoopView kSettling{LoopService::kSettling, kLoop, 7};

/* The flags are compared only where the caller applies them: forget and
 * adopt for a final decision (a caller that tries directly decides again
 * afterwards), unknown where the command runs in the caller. */
struct RouteCase {
  const char *name;
  RouteSnapshot snapshot;
  Route route;
  ThreadId target = 0;
  bool forget = false;
  bool adopt = false;
  bool unknown = false;
};

void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

/* An attempt is made with the loop as it still is, but where said. */
RouteSnapshot on_default(ThreadId recorded, ThreadId registered, LoopView loop,
                         DirectAttempt attempt = DirectAttempt::kNotTried,
                         LoopView attempt_loop = kNoLoop) {
  return {false, true, kSelf, recorded, registered, loop, attempt, attempt_loop};
}
RouteSnapshot on_other(ThreadId recorded, LoopView loop = kNoLoop,
                       DirectAttempt attempt = DirectAttempt::kNotTried,
                       ThreadId registered = 0) {
  return {false, false, kSelf, recorded, registered, loop, attempt, loop};
}
RouteSnapshot holding(bool is_default) {
  return {true, is_default, kSelf, kProgram, is_default ? kProgram : 0, kOpen,
          DirectAttempt::kNotTried, kOpen};
}

const RouteCase kCases[] = {
    {"HolderRunsHere", holding(true), Route::kRunHere},
    {"HolderOfAnotherContextRunsHere", holding(false), Route::kRunHere},
    /* The background loop takes everything on the default context. */
    {"OpenLoopTakesIt", on_default(0, kLoop, kOpen), Route::kQueueForLoop, kLoop},
    {"OpenLoopWinsOverALearntThread", on_default(kProgram, kLoop, kOpen), Route::kQueueForLoop, kLoop},
    {"StartingOrClosingLoopIsWaitedFor", on_default(kLoop, kLoop, kSettling), Route::kWaitForLoop},
    {"OwnedContextRunsDespiteAnOpenLoop", on_default(kLoop, kLoop, kOpen, DirectAttempt::kOwned),
     Route::kRunDirectly, 0, false, false, false},
    /* No loop: the learnt or registered thread, else a direct run. */
    {"LearntThreadGetsIt", on_default(kProgram, 0, kNoLoop), Route::kQueueForThread, kProgram},
    {"RegisteredThreadIsAdopted", on_default(0, kProgram, kNoLoop), Route::kQueueForThread,
     kProgram, false, true},
    {"EndedLoopThreadTriesDirectly", on_default(kEndedLoop, 0, kNoLoop), Route::kTryDirect},
    {"EndedLoopThreadIsForgottenOnceRunDirectly",
     on_default(kEndedLoop, 0, kNoLoop, DirectAttempt::kOwned), Route::kRunDirectly, 0, true, false,
     true},
    {"EndedLoopThreadGivesWayToTheRegistered", on_default(kEndedLoop, kProgram, kNoLoop),
     Route::kQueueForThread, kProgram, true, true},
    {"StaleRegisteredLoopThreadIsIgnored", on_default(0, kEndedLoop, kNoLoop), Route::kTryDirect},
    {"StaleRegisteredLoopThreadIsNotAdoptedOnceRunDirectly",
     on_default(0, kEndedLoop, kNoLoop, DirectAttempt::kOwned), Route::kRunDirectly, 0, false, false,
     true},
    {"NothingKnownTriesDirectly", on_other(0), Route::kTryDirect},
    /* The registered thread is the default context's; another context's
     * source never adopts it. */
    {"RegisteredThreadIsNotAnotherContexts",
     on_other(0, kNoLoop, DirectAttempt::kOwned, kProgram), Route::kRunDirectly, 0, false, false,
     true},
    {"NothingKnownOwnedRunsWithTheCritical", on_other(0, kNoLoop, DirectAttempt::kOwned),
     Route::kRunDirectly, 0, false, false, true},
    {"AnotherRunnerIsWaitedFor", on_other(0, kNoLoop, DirectAttempt::kRunner),
     Route::kWaitForRunner},
    {"ALoopOwnerGetsItQueued", on_other(0, kNoLoop, DirectAttempt::kOtherOwner),
     Route::kQueueForOwner},
    /* Refused by a background loop that started and ended since the caller
     * saw none: that owner is gone, so it tries again. */
    {"ARefusalFromALoopThatCameAndWentIsRetried",
     on_default(0, 0, kNoLoop, DirectAttempt::kOtherOwner, LoopView{LoopService::kNone, 0, 6}),
     Route::kTryDirect},
    {"ARefusalWithTheLoopUnchangedQueues",
     on_default(0, 0, kNoLoop, DirectAttempt::kOtherOwner, kNoLoop), Route::kQueueForOwner},
    /* The registered thread is the caller, which a loop refused: the
     * command waits for that loop, and the caller stays unrecorded. */
    {"RegisteredSelfRefusedByALoopIsNotAdopted",
     on_default(0, kSelf, kNoLoop, DirectAttempt::kOtherOwner), Route::kQueueForOwner},
    /* The recorded thread is the caller, which does not hold the context. */
    {"RecordedSelfTriesDirectly", on_other(kSelf), Route::kTryDirect},
    {"RecordedSelfOwnedRunsQuietly", on_other(kSelf, kNoLoop, DirectAttempt::kOwned),
     Route::kRunDirectly},
    {"RecordedSelfRefusedByALoopForgetsItself", on_other(kSelf, kNoLoop, DirectAttempt::kOtherOwner),
     Route::kQueueForOwner, 0, true},
    {"EndedLoopThreadRefusedByALoopIsForgotten",
     on_other(kEndedLoop, kNoLoop, DirectAttempt::kOtherOwner), Route::kQueueForOwner, 0, true},
    {"RegisteredSelfOwnedRunsQuietly", on_default(0, kSelf, kNoLoop, DirectAttempt::kOwned),
     Route::kRunDirectly, 0, false, true},
    /* Another context iterated on the loop thread, inside a callback. */
    {"LiveLoopThreadOnAnotherContextGetsIt", on_other(kLoop, kOpen), Route::kQueueForThread, kLoop},
    {"EndedLoopThreadOnAnotherContextTriesDirectly", on_other(kEndedLoop, kOpen), Route::kTryDirect},
    {"EndedLoopThreadOnAnotherContextIsForgotten",
     on_other(kEndedLoop, kOpen, DirectAttempt::kRunner), Route::kWaitForRunner, 0, true},
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, DecidesFromTheSnapshot) {
  const RouteCase &c = GetParam();
  RouteDecision decision = larkspin::decide_route(c.snapshot);
  EXPECT_EQ(decision.route, c.route);
  EXPECT_EQ(decision.target, c.target);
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
