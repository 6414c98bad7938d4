/* Churn of everything around the background loop's lifecycle at once:
 * starts and stops from several threads (some from inside dispatchers on
 * the loop thread), callers that make and free sources, dispatchers that
 * start the loop, call other sources, or free their own source, and
 * callers running commands directly on a context no loop iterates. Every
 * call returns, and every command runs where its context is held. Run
 * under the sanitizers and on one and two CPUs by CI. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::LogCapture;
using larkspin_test::only_no_mainloop_criticals;
using larkspin_test::result_or_exit;

namespace {

constexpr gint64 kChurn = 3 * G_USEC_PER_SEC / 2;

enum : guint32 {
  kRecord = 1,
  kNested,   /* a synchronous call on the caller's second source, from inside */
  kStart,    /* mainloop_start() from inside; the caller stops it afterwards */
  kFreeSelf, /* frees the source from inside its own dispatcher */
};

struct Counters {
  std::atomic<long> calls{0};
  std::atomic<long> without_context{0};
  std::atomic<long> nested_failures{0};
  std::atomic<long> starts_inside{0};
  std::atomic<long> failed_starts_inside{0};
};

/* What a dispatcher knows: the counters, the source itself and the one
 * its nested calls go to, and whether its start from inside succeeded. */
struct CallerState {
  Counters *counters;
  CommandSource *self = nullptr;
  CommandSource *second = nullptr;
  bool started_inside = false;
};

void churn_dispatch(guint32 command, gpointer, gpointer user_data) {
  auto *state = static_cast<CallerState *>(user_data);
  Counters *counters = state->counters;
  if (!g_main_context_is_owner(g_main_context_default()))
    counters->without_context++;
  counters->calls++;
  switch (command) {
    case kNested:
      if (!command_source_execute(state->second, kRecord, nullptr))
        counters->nested_failures++;
      break;
    case kStart:
      /* FALSE only when no thread could be created. */
      state->started_inside = mainloop_start();
      if (state->started_inside)
        counters->starts_inside++;
      else
        counters->failed_starts_inside++;
      break;
    case kFreeSelf:
      command_source_free(state->self);
      state->self = nullptr;
      break;
  }
}

void record_only(guint32, gpointer, gpointer user_data) {
  auto *counters = static_cast<Counters *>(user_data);
  if (!g_main_context_is_owner(g_main_context_default()))
    counters->without_context++;
  counters->calls++;
}

/* Makes sources on the default context, calls them in random ways and
 * frees them, until `deadline`. TRUE if every call gave what it should. */
gboolean caller_churn(unsigned seed, gint64 deadline, Counters *counters) {
  std::mt19937 random(seed);
  gboolean all = TRUE;
  while (g_get_monotonic_time() < deadline) {
    CallerState state{counters};
    state.self = command_source_new(churn_dispatch, &state);
    state.second = command_source_new(record_only, counters);
    int calls = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < calls && state.self != nullptr; i++) {
      int choice = std::uniform_int_distribution<int>(0, 9)(random);
      if (choice < 3) {
        /* On the second source, whose dispatcher needs nothing of this
         * frame: one under way may outlive the free below. */
        all &= command_source_execute_async(state.second, kRecord, nullptr);
        continue;
      }
      guint32 command = choice < 5 ? kRecord : choice < 7 ? kNested : choice < 9 ? kStart : kFreeSelf;
      /* A command discarded by a teardown gives FALSE, but nothing here
       * frees a source while its commands are queued but kFreeSelf. */
      all &= command_source_execute(state.self, command, nullptr);
      if (state.started_inside) {
        state.started_inside = false;
        all &= mainloop_stop();
      }
    }
    if (state.self != nullptr)
      command_source_free(state.self);
    command_source_free(state.second);
  }
  return all;
}

/* Starts and stops, some from inside a runner function on the loop
 * thread; only ever stops what it started, and from inside only when it
 * holds two counts, so that such a stop is never the last. */
gboolean cycler_churn(unsigned seed, gint64 deadline) {
  std::mt19937 random(seed);
  gboolean all = TRUE;
  CommandSource *runner = command_source_new_full(nullptr, nullptr, TRUE, nullptr);
  int held = 0;
  while (g_get_monotonic_time() < deadline) {
    int choice = std::uniform_int_distribution<int>(0, 9)(random);
    if (held == 0 || (choice < 4 && held < 3)) {
      if (mainloop_start())
        held++;
      else
        all = FALSE;
    } else if (choice < 6 && held >= 2) {
      struct Inside {
        gboolean stopped = FALSE;
      } inside;
      /* With two counts held here the stop is never the last, so it is
       * taken wherever the function runs: on the loop thread, or here
       * when no loop runs. */
      gboolean ran = command_source_run(
          runner,
          [](gpointer data, gpointer) { static_cast<Inside *>(data)->stopped = mainloop_stop(); },
          &inside);
      if (ran && inside.stopped)
        held--;
      else
        all = FALSE;
    } else {
      all &= mainloop_stop();
      held--;
    }
    if (choice == 9)
      g_usleep(std::uniform_int_distribution<int>(0, 200)(random));
  }
  while (held-- > 0)
    all &= mainloop_stop();
  command_source_free(runner);
  return all;
}

/* Two threads call one source on a context no loop iterates: each runs its
 * commands directly, waiting for the other's runs, some nesting a call. */
gboolean direct_churn(CommandSource *source, gint64 deadline) {
  gboolean all = TRUE;
  for (long i = 0; g_get_monotonic_time() < deadline; i++)
    all &= command_source_execute(source, i % 3 == 0 ? kNested : kRecord, nullptr);
  return all;
}

void direct_dispatch(guint32 command, gpointer, gpointer user_data) {
  auto *state = static_cast<CallerState *>(user_data);
  state->counters->calls++;
  if (command == kNested && !command_source_execute(state->self, kRecord, nullptr))
    state->counters->nested_failures++;
}

class MainloopChurnTest : public larkspin_test::DefaultContextTest {};

TEST_F(MainloopChurnTest, StartsStopsCallsAndFreesInterleave) {
  constexpr int kCyclers = 2;
  constexpr int kCallers = 3;
  LogCapture log;
  Counters counters, direct_counters;
  GMainContext *private_context = g_main_context_new();
  CallerState direct_state{&direct_counters};
  direct_state.self = command_source_new_full(direct_dispatch, &direct_state, FALSE, private_context);

  const gint64 deadline = g_get_monotonic_time() + kChurn;
  std::vector<std::unique_ptr<AsyncCall>> threads;
  for (int c = 0; c < kCyclers; c++)
    threads.push_back(std::make_unique<AsyncCall>([c, deadline] { return cycler_churn(7 + c, deadline); }));
  for (int c = 0; c < kCallers; c++)
    threads.push_back(std::make_unique<AsyncCall>(
        [c, deadline, &counters] { return caller_churn(101 + c, deadline, &counters); }));
  for (int d = 0; d < 2; d++)
    threads.push_back(std::make_unique<AsyncCall>(
        [&direct_state, deadline] { return direct_churn(direct_state.self, deadline); }));
  /* Each thread makes one more call after the deadline at most. */
  for (auto &thread : threads) {
    double left = static_cast<double>(deadline - g_get_monotonic_time()) / G_USEC_PER_SEC;
    EXPECT_TRUE(result_or_exit(*thread, "a thread of the churn", std::max(left, 0.0) + 10));
  }

  std::printf("[ churn    ] %ld calls on the default context (%ld starts from inside), %ld "
              "direct calls\n",
              counters.calls.load(), counters.starts_inside.load(), direct_counters.calls.load());
  EXPECT_EQ(counters.without_context.load(), 0);
  EXPECT_EQ(counters.nested_failures.load(), 0);
  EXPECT_EQ(counters.failed_starts_inside.load(), 0);
  EXPECT_GT(counters.starts_inside.load(), 0);
  EXPECT_EQ(direct_counters.nested_failures.load(), 0);
  EXPECT_GT(direct_counters.calls.load(), 0);
  EXPECT_FALSE(mainloop_stop()) << "a count was left";
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
  command_source_free(direct_state.self);
  larkspin_test::drain(private_context);
  g_main_context_unref(private_context);
}

}  // namespace
