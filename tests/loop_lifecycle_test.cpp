/* The background loop's lifecycle as a value: every start, stop and loop
 * thread transition from each phase, as a table. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commandsource/loop_lifecycle.h"

namespace {

using larkspin::LoopCaller;
using larkspin::LoopLifecycle;
using larkspin::LoopPhase;
using Start = LoopLifecycle::StartStep;
using Stop = LoopLifecycle::StopStep;
using Finish = LoopLifecycle::FinishStep;

// A stop is listed twice because its result depends on the calling thread: the last one quits the
// loop from another thread but is refused on the loop thread.
enum class Op { kStart, kStop, kStopOnLoopThread, kOpen, kLoopQuit, kFinish };

constexpr LoopCaller kOtherThread{false, false};
constexpr LoopCaller kLoopThread{true, true};

/* Applies `op`, returning the step it gave as an int (the enums differ). */
int apply(LoopLifecycle &lifecycle, Op op) {
  // Steps of different enums may share an int, so a result means something only together with its
  // `op`. open() gives no step and counts as 0.
  switch (op) {
    case Op::kStart:
      return static_cast<int>(lifecycle.start());
    case Op::kStop:
      return static_cast<int>(lifecycle.stop(kOtherThread));
    case Op::kStopOnLoopThread:
      return static_cast<int>(lifecycle.stop(kLoopThread));
    case Op::kOpen:
      lifecycle.open();
      return 0;
    case Op::kLoopQuit:
      return lifecycle.loop_quit();
    case Op::kFinish:
      return static_cast<int>(lifecycle.finish());
  }
  return -1;
}

// The steps given on the way are dropped; the operations only bring a fresh lifecycle into the
// wanted state.
LoopLifecycle after(const std::vector<Op> &ops) {
  LoopLifecycle lifecycle;
  for (Op op : ops)
    apply(lifecycle, op);
  return lifecycle;
}

// These paths must stay above kCases, which copies them while it is initialised; within one file
// that happens in order of definition.
const std::vector<Op> kRunning = {Op::kStart, Op::kOpen};
const std::vector<Op> kRunningTwice = {Op::kStart, Op::kOpen, Op::kStart};
const std::vector<Op> kClosingForStop = {Op::kStart, Op::kOpen, Op::kStop};
const std::vector<Op> kClosingForQuit = {Op::kStart, Op::kOpen, Op::kLoopQuit};
// The second start arrives while the loop is still closing, so the phase stays kClosing, with a
// count of 1 and reopen() set until a finish or a stop settles it.
const std::vector<Op> kReopening = {Op::kStart, Op::kOpen, Op::kStop, Op::kStart};
const std::vector<Op> kEnded = {Op::kStart, Op::kOpen, Op::kLoopQuit, Op::kFinish};

// One row: the path to the starting state, the operation under test, then the step, phase, count
// and reopen flag that must follow.
struct TransitionCase {
  const char *name;
  std::vector<Op> before;
  Op op;
  int step;
  LoopPhase phase;
  int count;
  bool reopen = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const TransitionCase &c, std::ostream *os) { *os << c.name; }

// One overload for each enum lets the rows name their step while the table stores a plain int.
int s(Start step) { return static_cast<int>(step); }
int s(Stop step) { return static_cast<int>(step); }
int s(Finish step) { return static_cast<int>(step); }

// With one start, a stop takes the count from 1 to 0 and gives kQuit; with two it leaves 1 and
// gives kCounted. A refused stop changes neither count nor phase. A quit through the loop object
// keeps the counts, so the last stop is still owed: it gives kEndClose before the finish and kReap
// after it.
const TransitionCase kCases[] = {
    {"StartWhenStoppedCreatesTheThread", {}, Op::kStart, s(Start::kCreateThread),
     LoopPhase::kStarting, 1},
    {"StartWhileStartingWaits", {Op::kStart}, Op::kStart, s(Start::kWaitForOpen),
     LoopPhase::kStarting, 1},
    {"StopWhileStartingWaits", {Op::kStart}, Op::kStop, s(Stop::kWaitForOpen), LoopPhase::kStarting,
     1},
    {"StartWhileRunningCounts", kRunning, Op::kStart, s(Start::kCounted), LoopPhase::kRunning, 2},
    {"StopThatIsNotTheLastCounts", kRunningTwice, Op::kStop, s(Stop::kCounted), LoopPhase::kRunning,
     1},
    {"EarlierStopOnTheLoopThreadCounts", kRunningTwice, Op::kStopOnLoopThread, s(Stop::kCounted),
     LoopPhase::kRunning, 1},
    {"LastStopQuits", kRunning, Op::kStop, s(Stop::kQuit), LoopPhase::kClosing, 0},
    {"LastStopOnTheLoopThreadIsRefused", kRunning, Op::kStopOnLoopThread, s(Stop::kRefused),
     LoopPhase::kRunning, 1},
    {"StopWithNoCountLeftIsNotRunning", kClosingForStop, Op::kStop, s(Stop::kNotRunning),
     LoopPhase::kClosing, 0},
    {"StartDuringTheLastStopReopens", kClosingForStop, Op::kStart, s(Start::kReopen),
     LoopPhase::kClosing, 1, true},
    {"StopOfTheReopeningCountEndsTheClose", kReopening, Op::kStop, s(Stop::kEndClose),
     LoopPhase::kClosing, 0},
    {"LoopThreadCannotEndItsReopenedLoop", kReopening, Op::kStopOnLoopThread, s(Stop::kRefused),
     LoopPhase::kClosing, 1, true},
    {"ReopeningLoopRunsAgain", kReopening, Op::kFinish, s(Finish::kRunAgain), LoopPhase::kStarting,
     1},
    {"ClosedLastStopEndsStopped", kClosingForStop, Op::kFinish, s(Finish::kEnd),
     LoopPhase::kStopped, 0},
    {"QuitClosesTheLoopWithItsCounts", kRunning, Op::kLoopQuit, 0, LoopPhase::kClosing, 1},
    {"QuitAfterTheLastStopIsForTheStop", kClosingForStop, Op::kLoopQuit, 1, LoopPhase::kClosing, 0},
    /* The loop a start kept during the last stop, later quit through its
     * object: that close is not for a stop. */
    {"QuitOfAReopenedLoopIsNotForAStop",
     {Op::kStart, Op::kOpen, Op::kStop, Op::kStart, Op::kFinish, Op::kOpen}, Op::kLoopQuit, 0,
     LoopPhase::kClosing, 1},
    {"StartWhileAQuitClosesOnlyCounts", kClosingForQuit, Op::kStart, s(Start::kCounted),
     LoopPhase::kClosing, 2},
    {"LastStopWhileAQuitClosesEndsTheClose", kClosingForQuit, Op::kStop, s(Stop::kEndClose),
     LoopPhase::kClosing, 0},
    {"ClosedQuitEnds", kClosingForQuit, Op::kFinish, s(Finish::kEnd), LoopPhase::kEnded, 1},
    {"StartAfterAQuitOnlyCounts", kEnded, Op::kStart, s(Start::kCounted), LoopPhase::kEnded, 2},
    {"LastStopAfterAQuitReaps", kEnded, Op::kStop, s(Stop::kReap), LoopPhase::kStopped, 0},
};

class LoopLifecycleTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(LoopLifecycleTest, Transition) {
  const TransitionCase &c = GetParam();
  // Each row builds its own lifecycle, so rows do not depend on their order.
  LoopLifecycle lifecycle = after(c.before);
  EXPECT_EQ(apply(lifecycle, c.op), c.step);
  EXPECT_EQ(lifecycle.phase(), c.phase);
  EXPECT_EQ(lifecycle.count(), c.count);
  EXPECT_EQ(lifecycle.reopen(), c.reopen);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LoopLifecycleTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Who may return from a wait: a starter once its loop opened or will not,
 * the last stopper once its loop's close has ended or a start kept the
 * thread. */
TEST(LoopLifecycleWaits, SettleWithTheirLoop) {
  LoopLifecycle lifecycle = after({Op::kStart});
  EXPECT_FALSE(lifecycle.opened());
  lifecycle.open();
  EXPECT_TRUE(lifecycle.opened());
  // A stopper asks about the loop it stopped by this number, since a reopened loop on the same
  // thread gets another one.
  uint32_t generation = lifecycle.generation();
  EXPECT_EQ(lifecycle.stop(kOtherThread), Stop::kQuit);
  EXPECT_FALSE(lifecycle.closed(generation));
  EXPECT_EQ(lifecycle.start(), Start::kReopen);
  // opened() turns false as soon as the reopening is asked for, before the old loop has finished.
  // Otherwise the new starter would return while that loop is still closing.
  EXPECT_FALSE(lifecycle.opened());
  EXPECT_TRUE(lifecycle.closed(generation)) << "a start keeps the thread";
  EXPECT_EQ(lifecycle.finish(), Finish::kRunAgain);
  // Running again is not yet being open: the starter waits on until the second open().
  EXPECT_FALSE(lifecycle.opened());
  lifecycle.open();
  EXPECT_TRUE(lifecycle.opened());
  // The reopened loop is one generation on, which tells its stoppers from those of the first loop.
  EXPECT_EQ(lifecycle.generation(), generation + 1);
  EXPECT_EQ(lifecycle.stop(kOtherThread), Stop::kQuit);
  EXPECT_FALSE(lifecycle.closed(generation + 1));
  EXPECT_TRUE(lifecycle.closed(generation)) << "the close of a later loop holds no older stopper";
  // No start came during this close, so finish() ends the thread, and only that releases the
  // second stopper.
  EXPECT_EQ(lifecycle.finish(), Finish::kEnd);
  EXPECT_TRUE(lifecycle.closed(generation + 1));
}

}  // namespace
