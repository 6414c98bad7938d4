/* Synchronous calls between loop threads: a thread waiting inside such a
 * call runs the command that another thread, waiting for it through any
 * number of threads, sends back to a context it holds; a cycle that cannot
 * be served so (through a wait for the last stop) is refused with a
 * critical instead of hanging. Every call is bounded: one that does not
 * return within 10 s fails the test. */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::LogCapture;
using larkspin_test::LoopThread;
using larkspin_test::result_or_exit;
using larkspin_test::wait_until;

namespace {

/* A loop on a context of its own, with a command or runner source whose
 * commands run a step the test gives: calling the next loop, say. */
class Loop {
 public:
  Loop(bool runner, bool background)
      : context_(background ? g_main_context_ref(g_main_context_default())
                            : g_main_context_new()),
        runner_(runner) {
    source_ = runner ? command_source_new_full(nullptr, this, TRUE, context_)
                     : command_source_new_full(&Loop::dispatch, this, FALSE, context_);
    if (!background)
      thread_ = std::make_unique<LoopThread>(context_);
  }
  ~Loop() {
    if (!freed_)
      command_source_free(source_);
    thread_.reset();
    larkspin_test::drain(context_);
    g_main_context_unref(context_);
  }
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  /* Runs `step` on this loop's thread and waits for it. */
  gboolean call(std::function<void()> *step) {
    return runner_ ? command_source_run(source_, &Loop::run, step)
                   : command_source_execute(source_, 1, step);
  }

  CommandSource *source() const { return source_; }
  GMainContext *context() const { return context_; }
  void free_source() {
    freed_ = true;
    command_source_free(source_);
  }

 private:
  static void run(gpointer step, gpointer self) {
    auto *loop = static_cast<Loop *>(self);
    loop->ran_on.push_back(g_thread_self());
    loop->held.push_back(g_main_context_is_owner(loop->context_));
    (*static_cast<std::function<void()> *>(step))();
  }
  static void dispatch(guint32, gpointer step, gpointer self) { run(step, self); }

  GMainContext *context_;
  bool runner_;
  CommandSource *source_;
  bool freed_ = false;
  std::unique_ptr<LoopThread> thread_;

 public:
  /* Where each of its commands ran, and whether it held the context. */
  std::vector<GThread *> ran_on;
  std::vector<gboolean> held;
};

enum class Shape { kTwoLoops, kRingOfThree, kBackgroundAndProgramLoop };

struct CycleCase {
  const char *name;
  Shape shape;
  bool runners;
};

void PrintTo(const CycleCase &c, std::ostream *os) { *os << c.name; }

class CycleTest : public larkspin_test::DefaultContextTest,
                  public ::testing::WithParamInterface<CycleCase> {};

/* A command on the first loop calls the next one, whose command calls the
 * one after, which calls the first back: each call returns, the last one
 * ran on the first loop's thread, inside its wait, holding its context. */
TEST_P(CycleTest, TheCallThatClosesTheCycleRunsOnTheWaitingThread) {
  const CycleCase &c = GetParam();
  LogCapture log;
  if (c.shape == Shape::kBackgroundAndProgramLoop) {
    ASSERT_TRUE(mainloop_start());
  }
  int count = c.shape == Shape::kRingOfThree ? 3 : 2;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < count; i++)
    loops.push_back(std::make_unique<Loop>(
        c.runners, c.shape == Shape::kBackgroundAndProgramLoop && i == 0));
  std::vector<std::function<void()>> steps(count + 1);
  std::vector<gboolean> results(count + 1, -1);
  /* Step i runs on loop i (modulo count) and calls the next loop with step
   * i + 1; the last runs on loop 0 and does nothing. */
  for (int i = 0; i < count; i++)
    steps[i] = [&, i] { results[i + 1] = loops[(i + 1) % count]->call(&steps[i + 1]); };
  steps[count] = [] {};
  AsyncCall first([&] { return loops[0]->call(&steps[0]); });
  EXPECT_TRUE(result_or_exit(first, "the first call of the cycle"));
  for (int i = 1; i <= count; i++)
    EXPECT_EQ(results[i], TRUE) << "call " << i;
  ASSERT_EQ(loops[0]->ran_on.size(), 2u);
  EXPECT_EQ(loops[0]->ran_on[1], loops[0]->ran_on[0]) << "not on the waiting thread";
  for (auto &loop : loops)
    for (gboolean held : loop->held)
      EXPECT_TRUE(held);
  EXPECT_TRUE(log.messages().empty());
  loops.clear();
  if (c.shape == Shape::kBackgroundAndProgramLoop) {
    EXPECT_TRUE(mainloop_stop());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleTest,
    ::testing::Values(CycleCase{"TwoLoops", Shape::kTwoLoops, false},
                      CycleCase{"TwoLoopsRunners", Shape::kTwoLoops, true},
                      CycleCase{"RingOfThree", Shape::kRingOfThree, false},
                      CycleCase{"RingOfThreeRunners", Shape::kRingOfThree, true},
                      CycleCase{"BackgroundAndProgramLoop", Shape::kBackgroundAndProgramLoop,
                                false},
                      CycleCase{"BackgroundAndProgramLoopRunners",
                                Shape::kBackgroundAndProgramLoop, true}),
    [](const auto &info) { return std::string(info.param.name); });

/* The command run inside the wait frees its own source: every call of
 * the cycle returns TRUE (the command each waits for was under way), and
 * the source is torn down by its loop once they are out. */
TEST(CycleFreeTest, AFreeOfTheSourceDuringTheNestedRun) {
  LogCapture log;
  Loop a(false, false), b(false, false);
  guint id = g_source_get_id(reinterpret_cast<GSource *>(a.source()));
  std::function<void()> last = [&] { a.free_source(); };
  gboolean inner = -1;
  std::function<void()> middle = [&] { inner = a.call(&last); };
  std::function<void()> first = [&] { EXPECT_TRUE(b.call(&middle)); };
  AsyncCall outer([&] { return a.call(&first); });
  EXPECT_TRUE(result_or_exit(outer, "the outer call of a cycle whose source is freed"));
  EXPECT_EQ(inner, TRUE);
  EXPECT_TRUE(wait_until(
      [&] { return g_main_context_find_source_by_id(a.context(), id) == nullptr; }));
  EXPECT_TRUE(log.messages().empty());
}

/* A cycle through the last stop cannot be served inside a wait: a loop of
 * the program's own makes the last stop while the background loop's
 * thread waits for a command on that loop, in either order. The call that
 * closes the cycle returns FALSE with a critical; the rest go on. */
enum class Closer { kTheStop, kTheCall };

class RefusedCycleTest : public larkspin_test::DefaultContextTest,
                         public ::testing::WithParamInterface<Closer> {};

TEST_P(RefusedCycleTest, TheCallThatClosesItReturnsFalseWithACritical) {
  const bool stop_closes = GetParam() == Closer::kTheStop;
  LogCapture log;
  ASSERT_TRUE(mainloop_start());
  GMainLoop *main_loop = g_main_loop_ref(mainloop_get_loop_object());
  Loop background(false, true), program(false, false);
  gboolean stopped = -1, called = -1;
  std::atomic<bool> calling{false};
  std::function<void()> nothing = [] {};
  std::function<void()> stop = [&] {
    if (stop_closes) {
      EXPECT_TRUE(wait_until([&] { return calling.load(); }) &&
                  larkspin_test::wait_for_calls_inside(program.source(), 1));
    }
    stopped = mainloop_stop();
  };
  /* On the background loop's thread: calls the program's loop. */
  std::function<void()> call = [&] {
    calling = true;
    if (!stop_closes) {
      EXPECT_TRUE(wait_until([&] { return !g_main_loop_is_running(main_loop); }));
    }
    called = program.call(stop_closes ? &stop : &nothing);
  };
  AsyncCall caller([&] { return background.call(&call); });
  /* The stop begins once the call is under way on the loop thread. */
  std::unique_ptr<AsyncCall> stopper;
  if (!stop_closes) {
    ASSERT_TRUE(wait_until([&] { return calling.load(); }));
    stopper = std::make_unique<AsyncCall>([&] { return program.call(&stop); });
  }
  EXPECT_TRUE(result_or_exit(caller, "the call from the background loop's thread"));
  if (stopper) {
    EXPECT_TRUE(result_or_exit(*stopper, "the call that makes the last stop"));
  }
  if (stop_closes) {
    EXPECT_EQ(stopped, FALSE);
    EXPECT_EQ(called, TRUE);
    EXPECT_EQ(log.messages(),
              std::vector{LogCapture::critical(
                  "Cannot stop the main loop: its thread waits for this one")});
    EXPECT_TRUE(mainloop_stop());
  } else {
    EXPECT_EQ(called, FALSE);
    EXPECT_EQ(stopped, TRUE);
    EXPECT_EQ(log.messages(),
              std::vector{LogCapture::critical(
                  "Refused a synchronous command: the thread that would run it waits for this "
                  "one to stop the main loop")});
  }
  g_main_loop_unref(main_loop);
}

INSTANTIATE_TEST_SUITE_P(Cycles, RefusedCycleTest,
                         ::testing::Values(Closer::kTheStop, Closer::kTheCall),
                         [](const auto &info) {
                           return std::string(info.param == Closer::kTheStop ? "TheStop"
                                                                             : "TheCall");
                         });

}  // namespace
