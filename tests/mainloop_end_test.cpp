/* Synchronous calls around the end of the background loop: every call
 * returns, and every command runs on the thread that holds the default
 * context, whoever that is when the loop has ended or never got it. */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::LogCapture;
using larkspin_test::LogMessage;
using larkspin_test::only_no_mainloop_criticals;
using larkspin_test::result_or_exit;
using larkspin_test::wait_until;
using larkspin_test::Witness;

namespace {

const char *const kLastStopOnLoopThread =
    "Cannot stop the main loop from its own thread: the last mainloop_stop() must come from "
    "another thread";

constexpr guint32 kRecord = Witness::kRecord;
constexpr guint32 kHook = Witness::kHook;

/* `count` threads that execute on `source` while `going` holds and then
 * `after` times more; each tells whether every call returned TRUE. */
std::vector<std::unique_ptr<AsyncCall>> keep_executing(int count, CommandSource *source,
                                                       const std::atomic<bool> &going,
                                                       int after = 0) {
  std::vector<std::unique_ptr<AsyncCall>> callers;
  for (int c = 0; c < count; c++) {
    callers.push_back(std::make_unique<AsyncCall>([source, &going, after] {
      gboolean all = TRUE;
      for (int more = after; going.load() || more-- > 0;)
        all &= command_source_execute(source, kRecord, nullptr);
      return all;
    }));
  }
  return callers;
}

/* The program's own loop on the default context, on a thread of its own.
 * Construction returns once that loop owns the context and runs. */
class OwnLoop {
 public:
  OwnLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] {
      g_idle_add(
          [](gpointer self) {
            auto *own = static_cast<OwnLoop *>(self);
            own->gthread_ = g_thread_self();
            own->running_ = true;
            return G_SOURCE_REMOVE;
          },
          this);
      g_main_loop_run(loop_);
    });
    while (!running_.load())
      g_usleep(100);
  }
  ~OwnLoop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  OwnLoop(const OwnLoop &) = delete;
  OwnLoop &operator=(const OwnLoop &) = delete;

  GThread *thread() const { return gthread_; }

 private:
  GMainLoop *loop_;
  std::atomic<bool> running_{false};
  std::atomic<GThread *> gthread_{nullptr};
  std::thread thread_;
};

class MainloopEndTest : public larkspin_test::DefaultContextTest {};

/* Workers that never start the loop execute on one default-context source
 * while the loop is started and stopped over and over: each call returns,
 * on the loop thread or, with no loop, in the caller holding the context. */
TEST_F(MainloopEndTest, CallsReturnWhileTheLoopStartsAndStopsUnderThem) {
  constexpr int kWorkers = 4;
  constexpr int kMaxCycles = 300;
  constexpr gint64 kMaxTime = 2 * G_USEC_PER_SEC;
  LogCapture log;
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  std::atomic<bool> cycling{true};
  /* Some calls after the last stop, too. */
  auto workers = keep_executing(kWorkers, source, cycling, 20);
  int cycles = 0;
  gint64 end = g_get_monotonic_time() + kMaxTime;
  for (; cycles < kMaxCycles && g_get_monotonic_time() < end; cycles++) {
    ASSERT_TRUE(mainloop_start());
    if (cycles % 2 == 0)
      g_usleep(cycles % 7 * 10);
    ASSERT_TRUE(mainloop_stop());
  }
  cycling = false;
  for (auto &worker : workers)
    EXPECT_TRUE(result_or_exit(*worker, "a synchronous execute across starts and stops"));
  EXPECT_GE(witness.calls.load(), kWorkers * 20);
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
  command_source_free(source);
}

/* Callers that keep the source's queue from ever running empty must not
 * starve the quit of the last stop, which waits at the default idle
 * priority: once the stop begins, new synchronous calls wait for the loop
 * to end and then run without it. */
TEST_F(MainloopEndTest, TheLastStopReturnsUnderASteadyStreamOfSynchronousCalls) {
  constexpr int kCallers = 16;
  constexpr int kCycles = 20;
  LogCapture log;
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  std::atomic<bool> calling{true};
  auto callers = keep_executing(kCallers, source, calling);
  for (int cycle = 0; cycle < kCycles; cycle++) {
    ASSERT_TRUE(mainloop_start());
    int before = witness.calls.load();
    ASSERT_TRUE(wait_until([&] { return witness.calls.load() >= before + 200; }));
    AsyncCall stop([] { return mainloop_stop(); });
    EXPECT_TRUE(result_or_exit(stop, "the last stop under a stream of calls"));
  }
  calling = false;
  for (auto &caller : callers)
    EXPECT_TRUE(result_or_exit(*caller, "a synchronous call around the last stop"));
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
  command_source_free(source);
}

/* A dispatcher quits the loop through its object and takes a while to
 * return, while another thread executes on a new default-context source:
 * that command was routed to the loop thread, which handles it before it
 * lets go of the context. */
TEST_F(MainloopEndTest, ACommandRoutedToALoopQuittingThroughItsObjectIsHandledThere) {
  LogCapture log;
  ASSERT_TRUE(mainloop_start());
  GThread *loop_thread = command_source_get_mainloop_thread();
  Witness quitter_witness, witness;
  CommandSource *quitter_source = command_source_new(&Witness::dispatch, &quitter_witness);
  std::atomic<CommandSource *> awaited{nullptr};
  quitter_witness.hook = [&] {
    g_main_loop_quit(mainloop_get_loop_object());
    /* Returns once the other command is queued behind this one. */
    wait_until([&] {
      CommandSource *source = awaited.load();
      return source != nullptr && command_source_get_command_count(source) == 1;
    });
  };
  AsyncCall quitter([&] { return command_source_execute(quitter_source, kHook, nullptr); });
  ASSERT_TRUE(wait_until([&] { return quitter_witness.calls.load() == 1; }));

  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  AsyncCall caller([&] { return command_source_execute(source, kRecord, nullptr); });
  awaited = source;
  EXPECT_TRUE(result_or_exit(caller, "a command routed to a loop that quit"));
  EXPECT_TRUE(result_or_exit(quitter, "the quitting command"));
  EXPECT_EQ(witness.thread.load(), loop_thread);
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(log.messages().empty());

  command_source_free(quitter_source);
  command_source_free(source);
  EXPECT_TRUE(mainloop_stop());
}

/* The loop was quit through its object, so its thread had ended and closed
 * before the last stop: that stop must not leave the loop closing, or a
 * later synchronous call that meets a loop of the program's own would wait
 * for a close that never comes. */
TEST_F(MainloopEndTest, AfterAQuitThroughTheObjectTheLastStopLeavesCallsRunnable) {
  ASSERT_TRUE(mainloop_start());
  g_main_loop_quit(mainloop_get_loop_object());
  ASSERT_TRUE(wait_until([] { return command_source_get_mainloop_thread() == nullptr; }));
  ASSERT_TRUE(mainloop_stop());

  LogCapture log;
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  {
    OwnLoop own;
    AsyncCall call([source] { return command_source_execute(source, kRecord, nullptr); });
    EXPECT_TRUE(result_or_exit(call, "a synchronous call after the last stop"));
    EXPECT_EQ(witness.thread.load(), own.thread());
    command_source_free(source);
  }
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(log.messages().empty());
}

/* After the last stop the program runs a loop of its own on the default
 * context: commands on a source that knew the background loop, and on a
 * new one, go to that loop's thread, without the critical. */
TEST_F(MainloopEndTest, AfterTheLastStopCommandsGoToTheThreadNowIteratingTheContext) {
  ASSERT_TRUE(mainloop_start());
  Witness known_witness, fresh_witness;
  CommandSource *known = command_source_new(&Witness::dispatch, &known_witness);
  ASSERT_TRUE(command_source_execute(known, kRecord, nullptr));
  ASSERT_TRUE(mainloop_stop());

  LogCapture log;
  CommandSource *fresh = command_source_new(&Witness::dispatch, &fresh_witness);
  {
    OwnLoop own;
    const std::pair<CommandSource *, Witness *> cases[] = {{known, &known_witness},
                                                           {fresh, &fresh_witness}};
    for (auto [source, witness] : cases) {
      AsyncCall call([source = source] { return command_source_execute(source, kRecord, nullptr); });
      EXPECT_TRUE(result_or_exit(call, "a command with the program's loop running"));
      EXPECT_EQ(witness->thread.load(), own.thread());
      EXPECT_EQ(witness->without_context.load(), 0);
    }
    command_source_free(known);
    command_source_free(fresh);
  }
  EXPECT_TRUE(log.messages().empty());
}

/* A caller that waits for the loop to close while its source is freed and
 * torn down by the closing loop thread: it then finds the source disposed
 * and returns FALSE, touching no freed memory. */
TEST_F(MainloopEndTest, ACallerWaitingForTheCloseOutlivesItsSource) {
  ASSERT_TRUE(mainloop_start());
  GMainLoop *loop = mainloop_get_loop_object();
  Witness blocker_witness, witness;
  CommandSource *blocker = command_source_new(&Witness::dispatch, &blocker_witness);
  std::atomic<bool> blocking{false}, release{false};
  blocker_witness.hook = [&] {
    blocking = true;
    wait_until([&] { return release.load(); });
  };
  ASSERT_TRUE(command_source_execute_async(blocker, kHook, nullptr));
  ASSERT_TRUE(wait_until([&] { return blocking.load(); }));
  AsyncCall stop([] { return mainloop_stop(); });
  ASSERT_TRUE(wait_until([loop] { return !g_main_loop_is_running(loop); }));

  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  AsyncCall caller([source] { return command_source_execute(source, kRecord, nullptr); });
  /* Inside, so the teardown cannot come first; then into its wait. */
  ASSERT_TRUE(larkspin_test::wait_for_calls_inside(source, 1));
  g_usleep(50000);
  command_source_free(source);
  release = true;
  EXPECT_FALSE(result_or_exit(caller, "a caller waiting for the close"));
  EXPECT_TRUE(result_or_exit(stop, "the last stop"));
  EXPECT_EQ(witness.calls.load(), 0);
  command_source_free(blocker);
}

/* A producer that keeps one source's queue from ever running empty with
 * asynchronous commands does not hold the last stop: the loop thread
 * handles what was queued before the stop began, and later commands wait
 * for whoever iterates the context next. */
TEST_F(MainloopEndTest, TheLastStopReturnsUnderAStreamOfAsynchronousCommands) {
  constexpr guint kBacklog = 10000;
  constexpr gint64 kProducing = 6 * G_USEC_PER_SEC;
  ASSERT_TRUE(mainloop_start());
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  std::atomic<bool> stopped{false};
  std::thread producer([&] {
    gint64 end = g_get_monotonic_time() + kProducing;
    while (!stopped.load() && g_get_monotonic_time() < end) {
      if (command_source_get_command_count(source) < kBacklog)
        command_source_execute_async(source, kRecord, nullptr);
      else
        std::this_thread::yield();
    }
  });
  /* Also when an assertion below returns early. */
  struct StopProducer {
    std::atomic<bool> &stopped;
    std::thread &producer;
    ~StopProducer() {
      stopped = true;
      if (producer.joinable())
        producer.join();
    }
  } stop_producer{stopped, producer};
  ASSERT_TRUE(wait_until([&] { return witness.calls.load() > 1000; }));
  gint64 begun = g_get_monotonic_time();
  AsyncCall stop([] { return mainloop_stop(); });
  EXPECT_TRUE(result_or_exit(stop, "the last stop under a stream of asynchronous commands"));
  gint64 took = g_get_monotonic_time() - begun;
  stopped = true;
  producer.join();
  EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "the stop waited for the producer";
  EXPECT_EQ(witness.without_context.load(), 0);
  command_source_free(source);
}

/* On the loop thread (a dispatcher, a runner function, a signal callback)
 * starts count and stops give back counts, but the last stop, which would
 * wait for the calling thread itself to end, is refused. */
struct LoopThreadCallCase {
  const char *name;
  int starts_before;
  bool stop; /* else start */
  gboolean expected;
  bool refused;
  int stops_after; /* from this thread, the last one ending the loop */
};

void PrintTo(const LoopThreadCallCase &c, std::ostream *os) { *os << c.name; }

class LoopThreadCallTest : public MainloopEndTest,
                           public ::testing::WithParamInterface<LoopThreadCallCase> {};

TEST_P(LoopThreadCallTest, CountsButNeverWaitsForItself) {
  const LoopThreadCallCase &c = GetParam();
  LogCapture log;
  for (int i = 0; i < c.starts_before; i++)
    ASSERT_TRUE(mainloop_start());
  CommandSource *runner = command_source_new_full(nullptr, nullptr, TRUE, nullptr);
  struct Call {
    bool stop;
    gboolean result = -1;
    GThread *thread = nullptr;
  } call{c.stop};
  AsyncCall run([&] {
    return command_source_run(
        runner,
        [](gpointer data, gpointer) {
          auto *in = static_cast<Call *>(data);
          in->thread = g_thread_self();
          in->result = in->stop ? mainloop_stop() : mainloop_start();
        },
        &call);
  });
  ASSERT_TRUE(result_or_exit(run, "a start or stop on the loop thread"));
  EXPECT_EQ(call.thread, command_source_get_mainloop_thread());
  EXPECT_EQ(call.result, c.expected);
  if (c.refused)
    EXPECT_EQ(log.messages(), std::vector{LogCapture::critical(kLastStopOnLoopThread)});
  else
    EXPECT_TRUE(log.messages().empty());

  for (int i = 0; i < c.stops_after; i++) {
    GMainLoop *loop = mainloop_get_loop_object();
    ASSERT_NE(loop, nullptr) << "the loop ended early";
    EXPECT_TRUE(g_main_loop_is_running(loop));
    if (i == c.stops_after - 1)
      command_source_free(runner);
    EXPECT_TRUE(mainloop_stop());
  }
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_FALSE(mainloop_stop());
}

INSTANTIATE_TEST_SUITE_P(
    MainloopEndTest, LoopThreadCallTest,
    ::testing::Values(LoopThreadCallCase{"LastStopIsRefused", 1, true, FALSE, true, 1},
                      LoopThreadCallCase{"EarlierStopCounts", 2, true, TRUE, false, 1},
                      LoopThreadCallCase{"StartCounts", 1, false, TRUE, false, 2}),
    [](const auto &info) { return std::string(info.param.name); });

/* The program's own loop on the default context starts the shared loop
 * from one of its callbacks and stops it later: the loop thread never got
 * the context, and the stop must end it anyway. A command routed to it
 * meanwhile runs on the program's loop, which holds the context. */
TEST_F(MainloopEndTest, StopFromInsideALoopOwningTheDefaultContextReturns) {
  LogCapture log;
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  struct Inside {
    GMainLoop *own;
    CommandSource *source;
    gboolean started = FALSE, stopped = FALSE;
    std::unique_ptr<AsyncCall> worker;
  } inside;
  inside.own = g_main_loop_new(nullptr, FALSE);
  inside.source = source;
  AsyncCall program([&inside] {
    g_idle_add(
        [](gpointer data) {
          auto *in = static_cast<Inside *>(data);
          in->started = mainloop_start();
          CommandSource *command_source = in->source;
          in->worker = std::make_unique<AsyncCall>(
              [command_source] { return command_source_execute(command_source, kRecord, nullptr); });
          wait_until([command_source] { return command_source_get_command_count(command_source) == 1; });
          in->stopped = mainloop_stop();
          g_main_loop_quit(in->own);
          return G_SOURCE_REMOVE;
        },
        &inside);
    g_main_loop_run(inside.own);
    /* The queued command is handled by the program's next iterations. */
    while (command_source_get_command_count(inside.source) > 0)
      g_main_context_iteration(nullptr, TRUE);
    return inside.started && inside.stopped ? TRUE : FALSE;
  });
  EXPECT_TRUE(result_or_exit(program, "mainloop_stop from inside the program's loop"));
  EXPECT_TRUE(result_or_exit(*inside.worker, "the command routed meanwhile"));
  EXPECT_EQ(witness.calls.load(), 1);
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(log.messages().empty());
  g_main_loop_unref(inside.own);
  command_source_free(source);
}

}  // namespace
