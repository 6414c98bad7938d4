/* The background loop beside a thread of the program's own that holds the
 * default context (its own loop, a direct run, or a bare acquire): starts
 * and stops from that thread never wait for a loop thread that needs the
 * context, and commands routed to the loop thread run there once it gets
 * the context. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::Holding;
using larkspin_test::LogCapture;
using larkspin_test::only_no_mainloop_criticals;
using larkspin_test::result_or_exit;
using larkspin_test::wait_until;
using larkspin_test::Witness;

namespace {

/* Makes the last stop on another thread and returns once it has begun:
 * it has quit the loop, and waits for it to close. FALSE if it did not
 * begin in time. */
gboolean begin_last_stop(std::unique_ptr<AsyncCall> &last_stop) {
  GMainLoop *loop = g_main_loop_ref(mainloop_get_loop_object());
  last_stop = std::make_unique<AsyncCall>([] { return mainloop_stop(); });
  bool begun = wait_until([loop] { return !g_main_loop_is_running(loop); });
  g_main_loop_unref(loop);
  return begun;
}

/* From the holder: starts the loop (whose thread then waits for the
 * context) and has a worker's command routed to the loop thread and
 * queued. FALSE if the start failed. */
gboolean start_and_route_a_command(CommandSource *source, guint32 command,
                                   std::atomic<GThread *> &loop_thread,
                                   std::unique_ptr<AsyncCall> &worker) {
  if (!mainloop_start())
    return FALSE;
  loop_thread = command_source_get_mainloop_thread();
  worker = std::make_unique<AsyncCall>(
      [source, command] { return command_source_execute(source, command, nullptr); });
  return wait_until([source] { return command_source_get_command_count(source) == 1; });
}

class MainloopHolderTest : public larkspin_test::DefaultContextTest {
 protected:
  /* After the holder let go: the loop runs, takes a command on its thread,
   * and its last count is given back. */
  static void expect_loop_serves_then_stop() {
    ASSERT_NE(mainloop_get_loop_object(), nullptr);
    EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
    Witness witness;
    CommandSource *source = command_source_new(&Witness::dispatch, &witness);
    AsyncCall call([source] { return command_source_execute(source, Witness::kRecord, nullptr); });
    EXPECT_TRUE(result_or_exit(call, "a command on the loop after the holder let go"));
    EXPECT_EQ(witness.thread.load(), command_source_get_mainloop_thread());
    command_source_free(source);
    EXPECT_TRUE(mainloop_stop());
  }
};

/* The holder started the loop (whose thread then waits for the context)
 * and another thread makes the last stop; meanwhile the holder starts or
 * stops. Neither may wait for that stop, which waits for the loop thread. */
class DuringTheLastStop : public MainloopHolderTest,
                          public ::testing::WithParamInterface<std::tuple<Holding, bool>> {};

TEST_P(DuringTheLastStop, AStartOrStopFromTheHolderReturns) {
  auto [how, start] = GetParam();
  LogCapture log;
  std::unique_ptr<AsyncCall> last_stop;
  std::atomic<int> inside{-1};
  auto holder = larkspin_test::hold_default_context(how, [&, start = start]() -> gboolean {
    if (!mainloop_start() || !begin_last_stop(last_stop))
      return FALSE;
    inside = start ? mainloop_start() : mainloop_stop();
    return TRUE;
  });
  ASSERT_TRUE(result_or_exit(*holder, "a start or stop from the holder during the last stop"));
  gboolean stopped = result_or_exit(*last_stop, "the last stop");
  if (start) {
    EXPECT_EQ(inside.load(), TRUE);
    EXPECT_TRUE(stopped);
    expect_loop_serves_then_stop();
  } else {
    /* Whichever came second found no count left. */
    EXPECT_EQ(inside.load() + stopped, 1);
  }
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

INSTANTIATE_TEST_SUITE_P(
    MainloopHolderTest, DuringTheLastStop,
    ::testing::Combine(::testing::Values(Holding::kOwnLoop, Holding::kDirectRun,
                                         Holding::kAcquired),
                       ::testing::Bool()),
    [](const auto &info) {
      return std::string(larkspin_test::holding_name(std::get<0>(info.param))) +
             (std::get<1>(info.param) ? "Start" : "Stop");
    });

/* The loop thread never got the context before its last stop: the command
 * routed to it still runs there, once the holder lets go, and may start
 * the loop again from inside. */
class LoopThreadWithoutContext : public MainloopHolderTest,
                                 public ::testing::WithParamInterface<Holding> {};

TEST_P(LoopThreadWithoutContext, RunsTheCommandsRoutedToIt) {
  LogCapture log;
  Witness witness;
  std::atomic<int> started_inside{-1};
  witness.hook = [&] { started_inside = mainloop_start(); };
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  std::unique_ptr<AsyncCall> worker, last_stop;
  std::atomic<GThread *> loop_thread{nullptr};
  auto holder = larkspin_test::hold_default_context(GetParam(), [&]() -> gboolean {
    return start_and_route_a_command(source, Witness::kHook, loop_thread, worker) &&
           begin_last_stop(last_stop);
  });
  ASSERT_TRUE(result_or_exit(*holder, "the holder"));
  EXPECT_TRUE(result_or_exit(*worker, "the command routed to the loop thread"));
  EXPECT_TRUE(result_or_exit(*last_stop, "the last stop"));
  EXPECT_EQ(witness.calls.load(), 1);
  EXPECT_EQ(witness.thread.load(), loop_thread.load());
  EXPECT_EQ(witness.without_context.load(), 0);
  /* The start from inside kept the loop, on the same thread. */
  EXPECT_EQ(started_inside.load(), TRUE);
  EXPECT_EQ(command_source_get_mainloop_thread(), loop_thread.load());
  command_source_free(source);
  expect_loop_serves_then_stop();
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

INSTANTIATE_TEST_SUITE_P(MainloopHolderTest, LoopThreadWithoutContext,
                         ::testing::Values(Holding::kOwnLoop, Holding::kDirectRun,
                                           Holding::kAcquired),
                         [](const auto &info) {
                           return std::string(larkspin_test::holding_name(info.param));
                         });

/* The holder makes the last stop itself and then stops holding, without
 * iterating (its own loop quits right after): the command leased to the
 * loop thread is still answered, there. */
class LastStopFromTheHolder : public MainloopHolderTest,
                              public ::testing::WithParamInterface<Holding> {};

TEST_P(LastStopFromTheHolder, LeavesNoLeasedCommandUnanswered) {
  LogCapture log;
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  std::unique_ptr<AsyncCall> worker;
  std::atomic<GThread *> loop_thread{nullptr};
  auto holder = larkspin_test::hold_default_context(GetParam(), [&]() -> gboolean {
    return start_and_route_a_command(source, Witness::kRecord, loop_thread, worker) &&
           mainloop_stop();
  });
  ASSERT_TRUE(result_or_exit(*holder, "the last stop from the holder"));
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(result_or_exit(*worker, "a command leased before the last stop"));
  EXPECT_EQ(witness.thread.load(), loop_thread.load());
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(wait_until([] { return command_source_get_mainloop_thread() == nullptr; }));
  command_source_free(source);
  EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(MainloopHolderTest, LastStopFromTheHolder,
                         ::testing::Values(Holding::kOwnLoop, Holding::kAcquired),
                         [](const auto &info) {
                           return std::string(larkspin_test::holding_name(info.param));
                         });

/* A start from inside the program's own loop, while another thread quits
 * the new loop as soon as it reports running: the start returns, and the
 * loop is ended (its count still to give back). */
TEST_F(MainloopHolderTest, AStartReturnsWhenTheLoopIsQuitAsItBegins) {
  constexpr int kRounds = 20;
  LogCapture log;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    std::atomic<bool> armed{false};
    /* Spins, not to miss the moment; gives up after 10 s (the start
     * failed, which the test reports). */
    std::thread quitter([&armed] {
      gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      GMainLoop *loop = nullptr;
      while (!armed.load() || (loop = mainloop_get_loop_object()) == nullptr ||
             !g_main_loop_is_running(loop)) {
        if (g_get_monotonic_time() > end)
          return;
        std::this_thread::yield();
      }
      g_main_loop_quit(loop);
    });
    auto holder = larkspin_test::hold_default_context(Holding::kOwnLoop, [&armed] {
      armed = true;
      return mainloop_start();
    });
    EXPECT_TRUE(result_or_exit(*holder, "a start while the loop is quit"));
    quitter.join();
    EXPECT_TRUE(mainloop_stop());
    EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  }
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
