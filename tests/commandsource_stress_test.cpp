/* Command sources under load: many threads, synchronous and asynchronous
 * submissions, dispose and free while callers wait, sources coming and
 * going. Bounded in count and time. */
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "test_support.h"

using larkspin_test::LoopThread;

namespace {

constexpr int kThreads = 16;
constexpr int kPerThread = 4000;

/* Blocks the loop thread inside a command until destroyed. */
class LoopStaller {
 public:
  explicit LoopStaller(GMainContext *context)
      : source_(command_source_new_full(&LoopStaller::stall, this, FALSE, context)) {
    command_source_execute_async(source_, 0, nullptr);
    while (!entered_.load())
      g_usleep(100);
  }
  ~LoopStaller() {
    open_.store(true);
    while (!left_.load())
      g_usleep(100);
    command_source_free(source_);
  }

 private:
  static void stall(guint32, gpointer, gpointer self) {
    auto *staller = static_cast<LoopStaller *>(self);
    staller->entered_.store(true);
    while (!staller->open_.load())
      g_usleep(100);
    staller->left_.store(true);
  }
  CommandSource *source_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> left_{false};
};

struct Shared {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kThreads * kPerThread);
  std::atomic<long> async_accepted{0};
  std::atomic<long> async_ran{0};
  std::atomic<int> inside_sync{0}; /* callers inside a synchronous call */
  std::atomic<int> exited{0};
  std::vector<int> sync_kind = std::vector<int>(kThreads * kPerThread); /* 1 sync, 2 async */
};

void ran(Shared *shared, guint id) {
  EXPECT_EQ(++shared->runs[id], 1) << "command " << id << " ran twice";
  if (shared->sync_kind[id] == 2)
    shared->async_ran++;
}

void dispatch(guint32 command, gpointer, gpointer user_data) {
  ran(static_cast<Shared *>(user_data), command);
}

void function(gpointer data, gpointer user_data) {
  ran(static_cast<Shared *>(user_data), GPOINTER_TO_UINT(data));
}

/* One submitter: a mix of calls until the first refusal. */
void submit(CommandSource *source, bool runner, Shared *shared, int thread) {
  for (int i = 0; i < kPerThread; i++) {
    guint id = thread * kPerThread + i;
    bool sync = (i % 3 == 0);
    shared->sync_kind[id] = sync ? 1 : 2;
    gboolean result;
    if (sync) {
      shared->inside_sync++;
      result = runner ? command_source_run(source, function, GUINT_TO_POINTER(id))
                      : command_source_execute(source, id, nullptr);
      /* TRUE exactly when it ran, and it ran before the call returned. */
      EXPECT_EQ(shared->runs[id].load(), result ? 1 : 0) << "sync command " << id;
      shared->inside_sync--;
    } else {
      result = runner ? command_source_run_async(source, function, GUINT_TO_POINTER(id))
                      : command_source_execute_async(source, id, nullptr);
      if (result)
        shared->async_accepted++;
    }
    if (!result)
      break;
  }
  shared->exited++;
}

class CommandSourceStressTest : public ::testing::TestWithParam<bool> {};

/* Dispose while the loop is stalled, wait until every caller has either
 * given up or is queued and waiting, then free: the waiters get FALSE, the
 * queued asynchronous commands are dropped, nothing runs twice or leaks. */
TEST_P(CommandSourceStressTest, DisposeAndFreeUnderLoad) {
  const bool runner = GetParam();
  auto shared = std::make_unique<Shared>();
  GMainContext *context = g_main_context_new();
  CommandSource *source = runner ? command_source_new_full(nullptr, shared.get(), TRUE, context)
                                 : command_source_new_full(dispatch, shared.get(), FALSE, context);
  {
    LoopThread loop(context);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back(submit, source, runner, shared.get(), t);

    /* Let it run for a while, then freeze the loop and dispose. */
    ASSERT_TRUE(larkspin_test::wait_until([&] { return shared->async_ran.load() > 5000; }, 20));
    {
      LoopStaller staller(context);
      command_source_dispose(source);
      /* Quiet once every live caller is inside a synchronous call whose
       * command is queued: queued minus pending async equals callers. */
      ASSERT_TRUE(larkspin_test::wait_until([&] {
        int inside = shared->inside_sync.load();
        if (inside + shared->exited.load() != kThreads)
          return false;
        long pending_async = shared->async_accepted.load() - shared->async_ran.load();
        return static_cast<long>(command_source_get_command_count(source)) - pending_async ==
               inside;
      }));
      command_source_free(source);
    }
    for (auto &thread : threads)
      thread.join();
  }
  long ran_total = 0;
  for (auto &runs : shared->runs) {
    EXPECT_LE(runs.load(), 1);
    ran_total += runs.load();
  }
  EXPECT_GT(ran_total, 5000);
  EXPECT_LE(shared->async_ran.load(), shared->async_accepted.load());
  larkspin_test::drain(context);
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandSourceStressTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Runner" : "Numbered";
                         });

/* Sources made and freed on one context by several threads while others
 * keep their commands flowing through a long-lived source. */
TEST(CommandSourceChurnTest, SourcesComeAndGoWhileCommandsFly) {
  GMainContext *context = g_main_context_new();
  std::atomic<long> steady_runs{0};
  CommandSource *steady = command_source_new_full(
      [](guint32, gpointer, gpointer runs) { ++*static_cast<std::atomic<long> *>(runs); },
      &steady_runs, FALSE, context);
  {
    LoopThread loop(context);
    std::atomic<bool> stop{false};
    std::thread flow([&] {
      for (long i = 0; !stop.load(); i++) {
        if (i % 2)
          EXPECT_TRUE(command_source_execute(steady, 0, nullptr));
        else
          EXPECT_TRUE(command_source_execute_async(steady, 0, nullptr));
      }
    });
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; t++) {
      churners.emplace_back([&] {
        for (int round = 0; round < 100; round++) {
          std::atomic<int> runs{0};
          CommandSource *source = command_source_new_full(
              [](guint32, gpointer, gpointer r) { ++*static_cast<std::atomic<int> *>(r); }, &runs,
              FALSE, context);
          /* A new source learns its context's thread on the next iteration. */
          ASSERT_TRUE(command_source_wait_for_mainloop(source));
          EXPECT_TRUE(command_source_execute(source, 1, nullptr));
          for (int i = 0; i < 5; i++)
            EXPECT_TRUE(command_source_execute_async(source, 2, nullptr));
          EXPECT_TRUE(command_source_execute(source, 3, nullptr));
          /* FIFO: the asynchronous ones ran before the last synchronous one. */
          EXPECT_EQ(runs.load(), 7);
          command_source_free(source);
        }
      });
    }
    for (auto &thread : churners)
      thread.join();
    stop = true;
    flow.join();
    EXPECT_TRUE(command_source_execute(steady, 0, nullptr));
    command_source_free(steady);
  }
  EXPECT_GT(steady_runs.load(), 0);
  larkspin_test::drain(context);
  g_main_context_unref(context);
}

}  // namespace

namespace {

/* Keeps the calling thread, and the threads it creates, on one CPU. */
class OnOneCpu {
 public:
  OnOneCpu() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_;
  bool pinned_;
};

}  // namespace

/* The loop thread and several synchronous callers share one CPU: nobody
 * may keep it busy waiting for an answer that needs the CPU it holds. */
TEST(CommandSourceOneCpuTest, SeveralSynchronousCallersOnOneCpuComplete) {
  constexpr int kCallers = 8, kCalls = 2000;
  OnOneCpu one_cpu;
  ASSERT_TRUE(one_cpu.pinned());
  GMainContext *context = g_main_context_new();
  std::atomic<long> handled{0};
  CommandSource *source = command_source_new_full(
      [](guint32, gpointer, gpointer count) { ++*static_cast<std::atomic<long> *>(count); },
      &handled, FALSE, context);
  {
    larkspin_test::LoopThread loop(context);
    std::vector<std::unique_ptr<larkspin_test::AsyncCall>> callers;
    for (int c = 0; c < kCallers; c++) {
      callers.push_back(std::make_unique<larkspin_test::AsyncCall>([source] {
        gboolean all = TRUE;
        for (int i = 0; i < kCalls; i++)
          all &= command_source_execute(source, 1, nullptr);
        return all;
      }));
    }
    for (auto &caller : callers)
      EXPECT_TRUE(larkspin_test::result_or_exit(*caller, "a caller on one CPU", 60));
    EXPECT_EQ(handled.load(), long{kCallers} * kCalls);
    command_source_free(source);
  }
  larkspin_test::drain(context);
  g_main_context_unref(context);
}
