/* No call waits for another thread that needs the caller's own progress:
 * a dispatcher's nested loop gets the command that ends it, the last stop
 * comes back beside a loop of the program's own, a context held without
 * being iterated gives its command back, a source stays while a caller
 * waits for its thread, and neither a fork nor a failed start leaves the
 * background loop in a state nothing leaves. Every call is bounded: one
 * that does not return within 10 s fails the test. */
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/failing_thread_creation.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::fail_next_thread_creation;
using larkspin_test::Holding;
using larkspin_test::LogCapture;
using larkspin_test::only_no_mainloop_criticals;
using larkspin_test::result_or_exit;
using larkspin_test::wait_until;
using larkspin_test::Witness;

namespace {

constexpr guint32 kRecord = Witness::kRecord;
constexpr guint32 kHook = Witness::kHook;

/* Where the dispatcher that runs a nested loop runs: on the background
 * loop's thread while the last stop comes, or directly in its caller on a
 * context nobody iterates. */
enum class Setting { kLastStop, kDirectRun };
/* What ends it: a numbered command or a function, on a second source. */
enum class Kind { kCommand, kRunner };

struct Ender {
  std::atomic<bool> done{false};
  GMainContext *context;

  static void end(gpointer data, gpointer) {
    auto *ender = static_cast<Ender *>(data);
    ender->done = true;
    g_main_context_wakeup(ender->context);
  }
  static void dispatch(guint32, gpointer data, gpointer) { end(data, nullptr); }
};

class NestedLoopEndedByAWorker
    : public larkspin_test::DefaultContextTest,
      public ::testing::WithParamInterface<std::tuple<Setting, Kind>> {};

TEST_P(NestedLoopEndedByAWorker, BothCallsReturn) {
  auto [setting, kind] = GetParam();
  LogCapture log;
  const bool last_stop = setting == Setting::kLastStop;
  GMainContext *context = last_stop ? g_main_context_ref(g_main_context_default())
                                    : g_main_context_new();
  if (last_stop) {
    ASSERT_TRUE(mainloop_start());
  }
  Ender ender;
  ender.context = context;
  Witness witness;
  witness.context = context;
  std::atomic<bool> nesting{false};
  CommandSource *ending = nullptr;
  witness.hook = [&] {
    nesting = true;
    /* The worker routes its command before this loop first iterates. */
    if (larkspin_test::wait_for_calls_inside(ending, 1))
      g_usleep(20000);
    while (!ender.done.load())
      g_main_context_iteration(context, TRUE);
  };
  CommandSource *nested = command_source_new_full(&Witness::dispatch, &witness, FALSE, context);
  ending = kind == Kind::kRunner
               ? command_source_new_full(nullptr, nullptr, TRUE, context)
               : command_source_new_full(&Ender::dispatch, nullptr, FALSE, context);
  AsyncCall caller([nested] { return command_source_execute(nested, kHook, nullptr); });
  ASSERT_TRUE(wait_until([&] { return nesting.load(); }));
  std::unique_ptr<AsyncCall> stop;
  if (last_stop) {
    GMainLoop *loop = g_main_loop_ref(mainloop_get_loop_object());
    stop = std::make_unique<AsyncCall>([] { return mainloop_stop(); });
    ASSERT_TRUE(wait_until([loop] { return !g_main_loop_is_running(loop); }));
    g_main_loop_unref(loop);
  }
  AsyncCall worker([&] {
    return kind == Kind::kRunner ? command_source_run(ending, &Ender::end, &ender)
                                 : command_source_execute(ending, kRecord, &ender);
  });
  EXPECT_TRUE(result_or_exit(worker, "the worker's call that ends the nested loop"));
  EXPECT_TRUE(result_or_exit(caller, "the call whose dispatcher runs the nested loop"));
  if (stop) {
    EXPECT_TRUE(result_or_exit(*stop, "the last stop"));
  }
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
  command_source_free(nested);
  command_source_free(ending);
  larkspin_test::drain(context);
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, NestedLoopEndedByAWorker,
    ::testing::Combine(::testing::Values(Setting::kLastStop, Setting::kDirectRun),
                       ::testing::Values(Kind::kCommand, Kind::kRunner)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param) == Setting::kLastStop ? "DuringTheLastStop"
                                                                       : "InADirectRun") +
             (std::get<1>(info.param) == Kind::kRunner ? "Runner" : "Command");
    });

class WaitsTest : public larkspin_test::DefaultContextTest {};

/* The program's own loop holds the default context from before the
 * background loop starts, so the loop thread never gets it; a command
 * leased to that thread is still queued when the last stop begins, and
 * the program's loop answers it. The stop returns while that loop runs on. */
TEST_F(WaitsTest, TheLastStopReturnsBesideAProgramLoopThatAnswersItsCommand) {
  LogCapture log;
  GMainLoop *own = g_main_loop_new(nullptr, FALSE);
  std::atomic<bool> own_running{false}, release_own{false};
  GSource *busy = g_idle_source_new();
  g_source_set_callback(
      busy,
      [](gpointer data) {
        auto *flags = static_cast<std::pair<std::atomic<bool> *, std::atomic<bool> *> *>(data);
        flags->first->store(true);
        wait_until([flags] { return flags->second->load(); }, 30.0);
        return G_SOURCE_REMOVE;
      },
      new std::pair<std::atomic<bool> *, std::atomic<bool> *>(&own_running, &release_own),
      [](gpointer data) {
        delete static_cast<std::pair<std::atomic<bool> *, std::atomic<bool> *> *>(data);
      });
  g_source_attach(busy, nullptr);
  g_source_unref(busy);
  std::thread program([own] { g_main_loop_run(own); });
  ASSERT_TRUE(wait_until([&] { return own_running.load(); }));

  ASSERT_TRUE(mainloop_start());
  Witness witness;
  CommandSource *source = command_source_new(&Witness::dispatch, &witness);
  AsyncCall worker([source] { return command_source_execute(source, kRecord, nullptr); });
  ASSERT_TRUE(wait_until([source] { return command_source_get_command_count(source) == 1; }));
  GMainLoop *loop = g_main_loop_ref(mainloop_get_loop_object());
  AsyncCall stop([] { return mainloop_stop(); });
  ASSERT_TRUE(wait_until([loop] { return !g_main_loop_is_running(loop); }));
  g_main_loop_unref(loop);
  release_own = true;
  EXPECT_TRUE(result_or_exit(worker, "the command leased to the loop thread"));
  EXPECT_TRUE(result_or_exit(stop, "the last stop beside the program's loop"));
  EXPECT_EQ(witness.calls.load(), 1);
  EXPECT_EQ(witness.without_context.load(), 0);

  command_source_free(source);
  g_main_loop_quit(own);
  program.join();
  g_main_loop_unref(own);
  EXPECT_TRUE(log.messages().empty());
}

/* A holder of the default context starts the loop, has a worker's command
 * leased to its thread (which cannot get the context), makes the last
 * stop (which returns while that thread still closes, waiting for its
 * lease) and forks. The child's own start and stop work.
 *
 * The fork comes while the loop thread waits in the library, not inside
 * GLib: GLib keeps no fork handlers, so a child forked while another
 * thread holds a context's internal lock can never use that context (as
 * in any program that forks beside a thread iterating a context). */
class ForkAfterAHoldersLastStop : public larkspin_test::DefaultContextTest,
                                  public ::testing::WithParamInterface<Holding> {};

TEST_P(ForkAfterAHoldersLastStop, TheChildStartsTheLoop) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a threaded process start threads";
#endif
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    std::atomic<pid_t> child{-1};
    Witness witness;
    CommandSource *source = command_source_new(&Witness::dispatch, &witness);
    std::unique_ptr<AsyncCall> worker;
    auto holder = larkspin_test::hold_default_context(GetParam(), [&]() -> gboolean {
      if (!mainloop_start())
        return FALSE;
      worker = std::make_unique<AsyncCall>(
          [source] { return command_source_execute(source, kRecord, nullptr); });
      if (!wait_until([source] { return command_source_get_command_count(source) == 1; }) ||
          !mainloop_stop())
        return FALSE;
      /* Time for the loop thread to get from GLib's calls to its wait for
       * the lease (which it leaves only for an instant every 10 ms). */
      g_usleep(50000);
      pid_t pid = fork();
      if (pid == 0) {
        /* The child goes on with this thread only, holding the context. */
        alarm(10);
        bool started = mainloop_start();
        bool stopped = started && mainloop_stop();
        _exit(started && stopped && mainloop_get_loop_object() == nullptr ? 0 : 1);
      }
      child = pid;
      return pid > 0;
    });
    ASSERT_TRUE(result_or_exit(*holder, "the holder's start, stop and fork"));
    int status = 0;
    ASSERT_EQ(waitpid(child.load(), &status, 0), child.load());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's start or stop failed, or did not return within 10 s (status "
        << status << ")";
    /* In the parent, the leased command is answered once the holder let go. */
    EXPECT_TRUE(result_or_exit(*worker, "the command leased before the last stop"));
    EXPECT_EQ(witness.calls.load(), 1);
    command_source_free(source);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ForkAfterAHoldersLastStop,
                         ::testing::Values(Holding::kOwnLoop, Holding::kAcquired),
                         [](const auto &info) {
                           return std::string(larkspin_test::holding_name(info.param));
                         });

/* A thread takes a context nobody iterates and lets go of it without
 * iterating: the command sent meanwhile then runs in its caller, after
 * the critical, as with no thread known. */
TEST(WaitsOnAContextOfItsOwn, AContextHeldButNeverIteratedGivesTheCommandBack) {
  LogCapture log;
  GMainContext *context = g_main_context_new();
  Witness witness;
  witness.context = context;
  CommandSource *source = command_source_new_full(&Witness::dispatch, &witness, FALSE, context);
  std::atomic<bool> held{false}, let_go{false};
  std::thread holder([&] {
    ASSERT_TRUE(g_main_context_acquire(context));
    held = true;
    wait_until([&] { return let_go.load(); }, 30.0);
    g_main_context_release(context);
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  AsyncCall caller([source] { return command_source_execute(source, kRecord, nullptr); });
  ASSERT_TRUE(wait_until([source] { return command_source_get_command_count(source) == 1; }));
  let_go = true;
  EXPECT_TRUE(result_or_exit(caller, "a command sent while a holder never iterated"));
  holder.join();
  EXPECT_EQ(witness.calls.load(), 1);
  EXPECT_EQ(witness.without_context.load(), 0);
  EXPECT_EQ(log.messages(), std::vector{LogCapture::critical(larkspin_test::kNoMainloop)});
  command_source_free(source);
  larkspin_test::drain(context);
  g_main_context_unref(context);
}

/* A caller waits for a new source's thread; the source is freed meanwhile,
 * and the context's first iteration learns the thread and tears the
 * source down. The waiter returns, touching no freed memory (which
 * AddressSanitizer's build checks). */
TEST(WaitsOnAContextOfItsOwn, WaitForMainloopKeepsItsSourceWhileItIsFreed) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; round++) {
    GMainContext *context = g_main_context_new();
    Witness witness;
    CommandSource *source = command_source_new_full(&Witness::dispatch, &witness, FALSE, context);
    AsyncCall waiter([source] { return command_source_wait_for_mainloop(source); });
    ASSERT_TRUE(larkspin_test::wait_for_calls_inside(source, 1));
    command_source_free(source);
    larkspin_test::drain(context);
    EXPECT_TRUE(result_or_exit(waiter, "the wait for the thread of a freed source"));
    g_main_context_unref(context);
  }
}

/* A start whose thread cannot be created, racing the last stop: whatever
 * the order, the loop object is there exactly while a count is out. */
TEST_F(WaitsTest, AFailedStartRacingTheLastStopLeavesNoLoopBehind) {
  constexpr int kRounds = 20;
  LogCapture log;
  int failed_starts = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(mainloop_start());
    /* The start comes as the loop thread ends, while the stop waits. */
    AsyncCall start([] {
      wait_until([] { return command_source_get_mainloop_thread() != nullptr; });
      while (command_source_get_mainloop_thread() != nullptr)
        std::this_thread::yield();
      fail_next_thread_creation = true;
      return mainloop_start();
    });
    AsyncCall stop([] { return mainloop_stop(); });
    EXPECT_TRUE(result_or_exit(stop, "the last stop"));
    gboolean started = result_or_exit(start, "the start that may fail");
    fail_next_thread_creation = false;
    if (started) {
      EXPECT_NE(mainloop_get_loop_object(), nullptr);
      EXPECT_TRUE(mainloop_stop());
    } else {
      failed_starts++;
    }
    EXPECT_EQ(mainloop_get_loop_object(), nullptr);
    EXPECT_FALSE(mainloop_stop());
  }
  /* Each round's start either joined the closing loop or failed; the
   * race is run only if some failed. */
  EXPECT_GT(failed_starts, 0) << "no start failed in " << kRounds << " rounds";
  EXPECT_EQ(log.messages().size(), static_cast<size_t>(failed_starts));
  for (const auto &message : log.messages())
    EXPECT_EQ(message, LogCapture::critical("Failed to create thread!"));
}

/* A caller that holds a context nobody is known to iterate runs its
 * command there, and logs the critical as any command run with no thread
 * known: a bare holder, and a call nested in a direct run. */
TEST(WaitsOnAContextOfItsOwn, ACommandRunByAHolderWithNoThreadKnownLogsTheCritical) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested in a direct run" : "a bare holder");
    LogCapture log;
    GMainContext *context = g_main_context_new();
    Witness witness;
    witness.context = context;
    CommandSource *source = command_source_new_full(&Witness::dispatch, &witness, FALSE, context);
    witness.hook = [source] { command_source_execute(source, kRecord, nullptr); };
    if (nested) {
      EXPECT_TRUE(command_source_execute(source, kHook, nullptr));
    } else {
      ASSERT_TRUE(g_main_context_acquire(context));
      EXPECT_TRUE(command_source_execute(source, kRecord, nullptr));
      g_main_context_release(context);
    }
    EXPECT_EQ(witness.calls.load(), nested ? 2 : 1);
    EXPECT_EQ(witness.without_context.load(), 0);
    EXPECT_EQ(log.messages().size(), nested ? 2u : 1u);
    EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
    command_source_free(source);
    larkspin_test::drain(context);
    g_main_context_unref(context);
  }
}

}  // namespace
