/* Tests of the background main loop: counted start and stop, the loop
 * thread and its record, teardown order at the last stop, and early quits. */
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/failing_thread_creation.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::fail_next_thread_creation;
using larkspin_test::LogCapture;
using larkspin_test::wait_until;

namespace {

enum : guint32 {
  kRecord = 1,             /* records the thread it runs on */
  kNested = 2,             /* runs kRecord synchronously from inside */
  kBlockUntilLoopQuit = 3, /* holds the loop until the last stop has quit it */
};

struct Probe {
  CommandSource *source = nullptr;
  std::atomic<GThread *> record_thread{nullptr};
  std::atomic<int> record_calls{0};
  std::atomic<GThread *> nested_thread{nullptr};
  std::atomic<gboolean> nested_result{FALSE};
  std::atomic<bool> blocking{false};
  std::atomic<GMainLoop *> loop{nullptr};
  std::atomic<bool> saw_loop_quit{false};
};

void probe_dispatcher(guint32 command, gpointer, gpointer user_data) {
  auto *probe = static_cast<Probe *>(user_data);
  switch (command) {
    case kRecord:
      probe->record_thread = g_thread_self();
      probe->record_calls++;
      break;
    case kNested:
      probe->nested_thread = g_thread_self();
      probe->nested_result = command_source_execute(probe->source, kRecord, nullptr);
      break;
    case kBlockUntilLoopQuit:
      probe->blocking = true;
      probe->saw_loop_quit =
          wait_until([probe] { return !g_main_loop_is_running(probe->loop.load()); });
      break;
  }
}

bool loop_is_running() {
  GMainLoop *loop = mainloop_get_loop_object();
  return loop != nullptr && g_main_loop_is_running(loop);
}

/* The default context is process-wide: every test must end with the loop
 * stopped. A failed test is cleaned up here and reported. */
class MainloopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    bool left_running = mainloop_get_loop_object() != nullptr;
    while (mainloop_stop()) {
    }
    EXPECT_FALSE(left_running) << "the test left the loop running";
  }
};

TEST_F(MainloopTest, StopWithoutStartFailsSilently) {
  LogCapture log;
  EXPECT_FALSE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(MainloopTest, LoopEndsWithTheLastOfCountedStops) {
  LogCapture log;
  ASSERT_TRUE(mainloop_start());
  GMainLoop *loop = mainloop_get_loop_object();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(g_main_loop_get_context(loop), g_main_context_default());
  GThread *loop_thread = command_source_get_mainloop_thread();

  ASSERT_TRUE(mainloop_start());
  EXPECT_EQ(mainloop_get_loop_object(), loop) << "a second start shares the loop";
  EXPECT_EQ(command_source_get_mainloop_thread(), loop_thread);

  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), loop);
  EXPECT_TRUE(g_main_loop_is_running(loop));
  EXPECT_EQ(command_source_get_mainloop_thread(), loop_thread);

  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  EXPECT_FALSE(mainloop_stop());
  EXPECT_TRUE(log.messages().empty());
}

/* Each cycle: running and registered as soon as start returns, and a
 * default-context source made then routes a synchronous command from this
 * thread to the loop thread. */
TEST_F(MainloopTest, EachStartRunsTheLoopOnARegisteredThreadThatTakesCommands) {
  LogCapture log;
  for (int cycle = 0; cycle < 5; cycle++) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(mainloop_start());
    EXPECT_TRUE(loop_is_running());
    GThread *loop_thread = command_source_get_mainloop_thread();
    ASSERT_NE(loop_thread, nullptr);
    EXPECT_NE(loop_thread, g_thread_self());

    Probe probe;
    CommandSource *source = command_source_new(probe_dispatcher, &probe);
    EXPECT_TRUE(command_source_execute(source, kRecord, nullptr));
    EXPECT_EQ(probe.record_calls, 1);
    EXPECT_EQ(probe.record_thread, loop_thread);

    command_source_free(source);
    EXPECT_TRUE(mainloop_stop());
    EXPECT_EQ(mainloop_get_loop_object(), nullptr);
    EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  }
  EXPECT_TRUE(log.messages().empty());
}

/* At shutdown a source freed just before the last stop is torn down on the
 * loop thread before the loop ends: a synchronous caller whose command
 * was still queued is released with FALSE instead of waiting for good. */
TEST_F(MainloopTest, FreedSourceIsTornDownBeforeTheLoopQuits) {
  ASSERT_TRUE(mainloop_start());
  Probe probe;
  probe.loop = mainloop_get_loop_object();
  CommandSource *source = command_source_new(probe_dispatcher, &probe);
  probe.source = source;
  ASSERT_TRUE(command_source_execute_async(source, kBlockUntilLoopQuit, nullptr));
  ASSERT_TRUE(wait_until([&] { return probe.blocking.load(); }));

  AsyncCall queued([source] { return command_source_execute(source, kRecord, nullptr); });
  ASSERT_TRUE(wait_until([&] { return command_source_get_command_count(source) == 1; }));
  command_source_free(source);
  /* The loop thread stays in the blocking command until this stop has
   * quit the loop, so teardown and the end of the loop are due together. */
  EXPECT_TRUE(mainloop_stop());

  EXPECT_TRUE(probe.saw_loop_quit);
  std::optional<gboolean> result = queued.result();
  ASSERT_TRUE(result.has_value()) << "the queued command was left waiting";
  EXPECT_FALSE(*result);
  EXPECT_EQ(probe.record_calls, 0);
  EXPECT_FALSE(g_main_context_pending(g_main_context_default()))
      << "the source was not torn down";
}

/* After the last stop no thread is recorded: a synchronous command runs
 * directly, from any thread, rather than waiting for a loop thread that has
 * ended; on a new default-context source and on one that knew the loop. */
TEST_F(MainloopTest, CommandsRunDirectlyAfterTheLastStop) {
  ASSERT_TRUE(mainloop_start());
  Probe known_probe;
  CommandSource *known = command_source_new(probe_dispatcher, &known_probe);
  ASSERT_TRUE(command_source_execute(known, kRecord, nullptr));
  ASSERT_TRUE(mainloop_start());
  EXPECT_TRUE(mainloop_stop());
  EXPECT_NE(command_source_get_mainloop_thread(), nullptr);
  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);

  LogCapture log;
  Probe fresh_probe;
  CommandSource *fresh = command_source_new(probe_dispatcher, &fresh_probe);
  struct Case {
    CommandSource *source;
    Probe *probe;
    int calls_before;
  } cases[] = {{fresh, &fresh_probe, 0}, {known, &known_probe, 1}};
  for (const Case &c : cases) {
    std::atomic<GThread *> caller{nullptr};
    AsyncCall call([&] {
      caller = g_thread_self();
      return command_source_execute(c.source, kRecord, nullptr);
    });
    std::optional<gboolean> result = call.result();
    ASSERT_TRUE(result.has_value()) << "the command waited for an ended loop thread";
    EXPECT_TRUE(*result);
    EXPECT_EQ(c.probe->record_calls, c.calls_before + 1);
    EXPECT_EQ(c.probe->record_thread, caller);
  }
  auto critical = LogCapture::critical("No mainloop has been registered, executing command directly");
  EXPECT_EQ(log.messages(), (std::vector{critical, critical}));

  command_source_free(fresh);
  command_source_free(known);
  larkspin_test::drain(g_main_context_default());
}

/* A source that knew the first loop thread follows the loop to its new
 * thread after a restart, and a synchronous command issued from a command
 * on the new thread runs at once instead of waiting on itself. */
TEST_F(MainloopTest, CommandsFollowTheLoopToItsNewThreadAfterRestart) {
  ASSERT_TRUE(mainloop_start());
  Probe probe;
  CommandSource *source = command_source_new(probe_dispatcher, &probe);
  probe.source = source;
  ASSERT_TRUE(command_source_execute(source, kRecord, nullptr));
  EXPECT_EQ(probe.record_thread, command_source_get_mainloop_thread());
  ASSERT_TRUE(mainloop_stop());

  LogCapture log;
  ASSERT_TRUE(mainloop_start());
  GThread *new_loop_thread = command_source_get_mainloop_thread();
  ASSERT_NE(new_loop_thread, nullptr);

  probe.record_thread = nullptr;
  EXPECT_TRUE(command_source_execute(source, kRecord, nullptr));
  EXPECT_EQ(probe.record_thread, new_loop_thread);

  probe.record_thread = nullptr;
  {
    AsyncCall call([source] { return command_source_execute(source, kNested, nullptr); });
    std::optional<gboolean> result = call.result();
    ASSERT_TRUE(result.has_value()) << "the nested command waited on its own thread";
    EXPECT_TRUE(*result);
  }
  EXPECT_EQ(probe.nested_thread, new_loop_thread);
  EXPECT_TRUE(probe.nested_result);
  EXPECT_EQ(probe.record_thread, new_loop_thread);
  EXPECT_EQ(probe.record_calls, 3);
  EXPECT_TRUE(log.messages().empty());

  command_source_free(source);
  EXPECT_TRUE(mainloop_stop());
}

/* The loop was quit through its object, so its thread ended before the
 * last stop queued the quit. That quit must not stay behind pointing at the
 * released loop: neither iterating the default context nor the next loop
 * may meet it. */
class QuitThroughLoopObject : public MainloopTest,
                              public ::testing::WithParamInterface<bool /* drain first */> {};

TEST_P(QuitThroughLoopObject, LeavesNothingBehindForTheNextLoop) {
  LogCapture log;
  ASSERT_TRUE(mainloop_start());
  g_main_loop_quit(mainloop_get_loop_object());
  ASSERT_TRUE(wait_until([] { return command_source_get_mainloop_thread() == nullptr; }))
      << "the loop thread did not end";
  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_FALSE(g_main_context_pending(g_main_context_default()));
  if (GetParam())
    larkspin_test::drain(g_main_context_default());

  ASSERT_TRUE(mainloop_start());
  /* Idles run in order of priority: once this low one has run, any quit
   * left behind at the default idle priority would have run before it. */
  /* Static: it reaches the loop thread through GLib's lock, which thread
   * checkers cannot see, so no run-time initialisation may race with it. */
  static std::atomic<bool> low_idle_ran;
  low_idle_ran.store(false);
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer ran) {
        static_cast<std::atomic<bool> *>(ran)->store(true);
        return G_SOURCE_REMOVE;
      },
      &low_idle_ran, nullptr);
  ASSERT_TRUE(wait_until([&] { return low_idle_ran.load(); }));
  EXPECT_TRUE(loop_is_running());
  EXPECT_NE(command_source_get_mainloop_thread(), nullptr);
  EXPECT_TRUE(mainloop_stop());
  EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(MainloopTest, QuitThroughLoopObject, ::testing::Bool(),
                         [](const auto &info) {
                           return info.param ? "ContextIteratedBeforeRestart"
                                             : "RestartedAtOnce";
                         });

/* A program may start the shared loop from inside a loop of its own on the
 * default context: the loop thread cannot iterate until that loop lets go,
 * but the start must return (reporting the loop as running) instead of
 * waiting for an iteration that cannot come. */
TEST_F(MainloopTest, StartFromInsideALoopOwningTheDefaultContext) {
  struct Inside {
    GMainLoop *own;
    gboolean started = FALSE;
    bool running = false;
  };
  AsyncCall call([] {
    Inside inside{g_main_loop_new(nullptr, FALSE)};
    g_idle_add(
        [](gpointer data) {
          auto *in = static_cast<Inside *>(data);
          in->started = mainloop_start();
          in->running = loop_is_running();
          g_main_loop_quit(in->own);
          return G_SOURCE_REMOVE;
        },
        &inside);
    g_main_loop_run(inside.own);
    g_main_loop_unref(inside.own);
    return inside.started && inside.running ? TRUE : FALSE;
  });
  std::optional<gboolean> result = call.result();
  ASSERT_TRUE(result.has_value()) << "mainloop_start waited for the context's owner";
  EXPECT_TRUE(*result);

  /* Once the program's loop has returned, the shared loop takes over. */
  Probe probe;
  CommandSource *source = command_source_new(probe_dispatcher, &probe);
  EXPECT_TRUE(command_source_execute(source, kRecord, nullptr));
  EXPECT_EQ(probe.record_thread, command_source_get_mainloop_thread());
  command_source_free(source);
  EXPECT_TRUE(mainloop_stop());
}

TEST_F(MainloopTest, FailedThreadCreationLeavesNothingBehind) {
  LogCapture log;
  fail_next_thread_creation = true;
  EXPECT_FALSE(mainloop_start());
  EXPECT_EQ(log.messages(), std::vector{LogCapture::critical("Failed to create thread!")});
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  EXPECT_FALSE(g_main_context_pending(g_main_context_default()));
  EXPECT_FALSE(mainloop_stop()) << "the failed start was counted";

  /* The next start begins from a clean state and is counted once. */
  ASSERT_TRUE(mainloop_start());
  EXPECT_TRUE(loop_is_running());
  EXPECT_TRUE(mainloop_stop());
  EXPECT_FALSE(mainloop_stop());
}

/* Starts and stops from many threads at once: while a thread holds a count,
 * the loop runs and takes commands. */
TEST_F(MainloopTest, ConcurrentStartsAndStopsKeepTheLoopForEveryHolder) {
  LogCapture log;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 25; i++) {
        if (!mainloop_start()) {
          failures++;
          continue;
        }
        Probe probe;
        CommandSource *source = command_source_new(probe_dispatcher, &probe);
        if (!loop_is_running() || !command_source_execute(source, kRecord, nullptr) ||
            probe.record_thread != command_source_get_mainloop_thread())
          failures++;
        command_source_free(source);
        if (!mainloop_stop())
          failures++;
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
