/* Runner sources: whole functions handed to the context's thread. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commandsource/commandsource.h"
#include "test_support.h"

using larkspin_test::LogCapture;
using larkspin_test::LoopThread;

namespace {

// The fields are atomic because record() may write them on a loop's thread while the test thread
// reads them. A test keeps its Seen on the stack, so it must outlive any queued function that
// points to it.
struct Seen {
  std::atomic<int> runs{0};
  std::atomic<GThread *> thread{nullptr};
  std::atomic<gpointer> user_data{nullptr};
};

// Increments runs last, so a reader that sees the new count also sees the thread and user_data of
// that run.
void record(gpointer data, gpointer user_data) {
  auto *seen = static_cast<Seen *>(data);
  seen->thread = g_thread_self();
  seen->user_data = user_data;
  seen->runs++;
}

void never_run(gpointer, gpointer) { ADD_FAILURE() << "a discarded function ran"; }

class RunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { g_main_context_unref(context); }
  // The source keeps pointing at the fixture's user_data, which lets a test compare addresses. The
  // caller owns the source and must free it.
  CommandSource *make_runner() {
    /* The dispatcher given with use_runner TRUE is ignored. */
    return command_source_new_full(
        [](guint32, gpointer, gpointer) { ADD_FAILURE() << "dispatcher called"; }, &user_data,
        TRUE, context);
  }

  int user_data = 0;
  GMainContext *context = g_main_context_new();
  LogCapture log;
};

TEST_F(RunnerTest, RunWaitsForTheFunctionOnTheLoopThread) {
  CommandSource *source = make_runner();
  LoopThread loop(context);
  Seen seen;
  EXPECT_TRUE(command_source_run(source, record, &seen));
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.thread, loop.thread());
  EXPECT_EQ(seen.user_data, &user_data);
  EXPECT_TRUE(log.messages().empty());
  command_source_free(source);
}

TEST_F(RunnerTest, RunAsyncReturnsAtOnceAndRunsOnALaterIteration) {
  CommandSource *source = make_runner();
  Seen seen;
  EXPECT_TRUE(command_source_run_async(source, record, &seen));
  // Nothing has iterated the context yet, so the function is still queued: 0 runs and a count of
  // 1, until the drain below runs it on this thread.
  EXPECT_EQ(seen.runs, 0);
  EXPECT_EQ(command_source_get_command_count(source), 1u);
  larkspin_test::drain(context);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.user_data, &user_data);
  command_source_free(source);
  larkspin_test::drain(context);
}

TEST_F(RunnerTest, RunFromTheContextThreadRunsAtOnce) {
  CommandSource *source = make_runner();
  // Carries the source and the results through the data pointer, since a lambda passed as a plain
  // function pointer cannot capture.
  struct Nested {
    CommandSource *source;
    Seen seen;
    gboolean result = FALSE;
  } nested{source, {}, FALSE};
  command_source_run_async(
      source,
      [](gpointer data, gpointer) {
        auto *n = static_cast<Nested *>(data);
        // This thread is already dispatching the context, so queueing the inner call and waiting
        // would hang: no other thread iterates the context to run it.
        n->result = command_source_run(n->source, record, &n->seen);
        // Checked before the outer function returns, which shows that record() ran inside the
        // nested call and not on a later iteration.
        EXPECT_EQ(n->seen.runs, 1);
      },
      &nested);
  larkspin_test::drain(context);
  EXPECT_TRUE(nested.result);
  EXPECT_EQ(nested.seen.thread, g_thread_self());
  EXPECT_TRUE(log.messages().empty());
  command_source_free(source);
  larkspin_test::drain(context);
}

TEST_F(RunnerTest, RunWithoutAKnownThreadRunsDirectlyAfterACritical) {
  CommandSource *source = make_runner();
  Seen seen;
  // No thread has iterated this context, so there is none to hand the function to, and record()
  // runs in the caller.
  EXPECT_TRUE(command_source_run(source, record, &seen));
  EXPECT_EQ(seen.thread, g_thread_self());
  EXPECT_EQ(log.messages(),
            std::vector{LogCapture::critical(
                "No mainloop has been registered, executing command directly")});
  command_source_free(source);
  larkspin_test::drain(context);
}

/* Discarded functions never run; their records are released (the leak
 * checker of the sanitizer build sees it when they are not). */
TEST_F(RunnerTest, FreeDiscardsQueuedFunctionsSyncAndAsync) {
  CommandSource *source = make_runner();
  // Without a known thread the waiter's call could run never_run directly, as in the test above,
  // instead of queueing it.
  g_main_context_iteration(context, FALSE); /* this thread iterates */
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(command_source_run_async(source, never_run, nullptr));
  // Starts at -1, neither TRUE nor FALSE, so the final check passes only if the waiter stored a
  // returned FALSE.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = command_source_run(source, never_run, nullptr); });
  // Three asynchronous calls plus the waiter's synchronous one make 4. The free must not come
  // before the waiter has queued its call, or that call would use a freed source.
  ASSERT_TRUE(larkspin_test::wait_until([&] { return command_source_get_command_count(source) == 4; }));
  command_source_free(source);
  larkspin_test::drain(context);
  // Returns only if discarding the queued function also ends the waiter's blocking call.
  waiter.join();
  EXPECT_EQ(result, FALSE);
}

TEST_F(RunnerTest, RefusedCallsChangeNothing) {
  CommandSource *runner = make_runner();
  CommandSource *numbered =
      command_source_new_full([](guint32, gpointer, gpointer) {}, nullptr, FALSE, context);
  Seen seen;
  // The calls run while the array is initialized, and a braced list is evaluated from left to
  // right, so message i belongs to case i. Adding a case that logs nothing, or logs twice, would
  // shift the messages after it.
  struct Case {
    gboolean result;
    const char *message;
  } cases[] = {
      {command_source_run(nullptr, record, &seen),
       "command_source_run: assertion 'command_source != NULL' failed"},
      {command_source_run_async(nullptr, record, &seen),
       "command_source_run_async: assertion 'command_source != NULL' failed"},
      {command_source_run(runner, nullptr, &seen),
       "command_source_run: assertion 'function != NULL' failed"},
      {command_source_run_async(runner, nullptr, &seen),
       "command_source_run_async: assertion 'function != NULL' failed"},
      {command_source_run(numbered, record, &seen),
       "command_source_run: assertion 'command_source->is_runner == TRUE' failed"},
      {command_source_run_async(numbered, record, &seen),
       "command_source_run_async: assertion 'command_source->is_runner == TRUE' failed"},
      {command_source_execute(runner, 1, nullptr),
       "command_source_execute: assertion 'command_source->is_runner == FALSE' failed"},
      {command_source_execute_async(runner, 1, nullptr),
       "command_source_execute_async: assertion 'command_source->is_runner == FALSE' failed"},
  };
  auto messages = log.messages();
  // Stops the test on a mismatch, since the loop below indexes messages by case number.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_FALSE(cases[i].result) << cases[i].message;
    EXPECT_EQ(messages[i], LogCapture::critical(cases[i].message));
  }
  /* A disposed runner refuses without a message. */
  command_source_dispose(runner);
  // Drops the criticals of the table above, so the empty log below speaks only for the two calls
  // after the dispose.
  log.clear();
  EXPECT_FALSE(command_source_run(runner, record, &seen));
  EXPECT_FALSE(command_source_run_async(runner, record, &seen));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(command_source_get_command_count(runner), 0u);
  larkspin_test::drain(context);
  // The same Seen went to the refused calls that passed record, before and after the dispose, so 0
  // after a drain shows that none of them left it queued.
  EXPECT_EQ(seen.runs, 0);
  command_source_free(runner);
  command_source_free(numbered);
  larkspin_test::drain(context);
}

}  // namespace
