/* Stress of the background loop: starts and stops from several threads in
 * random order, each holding up to a few counts at once. */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "mainloop/mainloop.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;

using larkspin_test::LogCapture;
using larkspin_test::LogMessage;

namespace {

/* Failures from any thread; the first one is kept for the report. */
class Failures {
 public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ == 0)
      first_ = what;
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string first() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::string first_;
};

/* Records the thread each command ran on. */
void record_thread(guint32, gpointer, gpointer user_data) {
  static_cast<std::atomic<GThread *> *>(user_data)->store(g_thread_self());
}

struct Totals {
  std::atomic<long> starts{0}, stops{0}, commands{0}, first_starts{0};
  /* A new loop thread seen by a first start (a lower bound on restarts:
   * a thread record may be reused at the same address). */
  std::atomic<GThread *> last_loop_thread{nullptr};
  std::atomic<long> loop_threads{0};
};

/* One thread of the stress. From the first count it holds to the last it
 * gives back, the loop must be the same running loop on the same thread,
 * and a command on a default-context source must run there. */
class Holder {
 public:
  Holder(unsigned seed, Failures *failures, Totals *totals)
      : random_(seed), failures_(failures), totals_(totals) {}

  /* A random walk of starts, checks and stops; stops never outnumber
   * this thread's successful starts. */
  void random_steps(int steps) {
    for (int step = 0; step < steps; step++) {
      int choice = std::uniform_int_distribution<int>(0, 9)(random_);
      if (held_ == 0 || (choice < 4 && held_ < 3))
        start();
      else if (choice < 6)
        check("while held");
      else
        stop();
    }
  }

  void release_all() {
    while (held_ > 0)
      stop();
  }

 private:
  void fail(const std::string &what) { failures_->add(what + " (held " + std::to_string(held_) + ")"); }

  void start() {
    if (!mainloop_start()) {
      fail("mainloop_start failed");
      return;
    }
    totals_->starts++;
    if (held_++ > 0) {
      check("after a further start");
      return;
    }
    totals_->first_starts++;
    loop_ = mainloop_get_loop_object();
    loop_thread_ = command_source_get_mainloop_thread();
    if (loop_ == nullptr || !g_main_loop_is_running(loop_))
      fail("no running loop after mainloop_start");
    if (loop_thread_ == nullptr || loop_thread_ == g_thread_self())
      fail("no loop thread recorded after mainloop_start");
    if (totals_->last_loop_thread.exchange(loop_thread_) != loop_thread_)
      totals_->loop_threads++;
    source_ = command_source_new(record_thread, &ran_on_);
    check("after the first start");
  }

  void check(const char *when) {
    GMainLoop *loop = mainloop_get_loop_object();
    if (loop != loop_)
      fail(std::string("the loop object changed ") + when);
    else if (!g_main_loop_is_running(loop))
      fail(std::string("the loop is not running ") + when);
    if (command_source_get_mainloop_thread() != loop_thread_)
      fail(std::string("the loop thread changed ") + when);
    /* Asynchronous, with a bounded wait: a loop that ended under a holder
     * must fail the test, not hang it. */
    ran_on_.store(nullptr);
    if (!command_source_execute_async(source_, 1, nullptr)) {
      fail(std::string("a command was refused ") + when);
      return;
    }
    gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    GThread *ran_on;
    while ((ran_on = ran_on_.load()) == nullptr && g_get_monotonic_time() < end)
      std::this_thread::yield();
    if (ran_on == nullptr)
      fail(std::string("a command was not dispatched ") + when);
    else if (ran_on != loop_thread_)
      fail(std::string("a command ran off the loop thread ") + when);
    totals_->commands++;
  }

  void stop() {
    if (held_ == 1) {
      check("before the last stop");
      command_source_free(source_);
      source_ = nullptr;
    }
    held_--;
    if (!mainloop_stop())
      fail("mainloop_stop returned FALSE while this thread held a start");
    totals_->stops++;
  }

  std::mt19937 random_;
  Failures *failures_;
  Totals *totals_;
  int held_ = 0;
  GMainLoop *loop_ = nullptr;
  GThread *loop_thread_ = nullptr;
  CommandSource *source_ = nullptr; /* while held */
  std::atomic<GThread *> ran_on_{nullptr};
};

/* Records whether the command ran on a thread holding the default
 * context (a loop's thread, or a caller running it with no loop). */
struct Executed {
  std::atomic<long> calls{0};
  std::atomic<long> without_context{0};
};

void record_context_owner(guint32, gpointer, gpointer user_data) {
  auto *executed = static_cast<Executed *>(user_data);
  if (!g_main_context_is_owner(g_main_context_default()))
    executed->without_context++;
  executed->calls++;
}

/* Synchronous calls while the loop comes and goes under them: half the
 * callers on one long-lived default-context source, half on a new source
 * for every few calls. Each call returns TRUE, and every command runs
 * where the context is held. */
TEST(MainloopStressTest, SynchronousCallsReturnWhileStartsAndStopsRace) {
  constexpr int kHolders = 4;
  constexpr int kCallers = 4;
  constexpr int kRounds = 3000;
  constexpr gint64 kMaxTime = 3 * G_USEC_PER_SEC / 2;
  const unsigned seed = 20261223u;

  LogCapture log;
  Failures failures;
  Totals totals;
  Executed executed;
  CommandSource *shared = command_source_new(record_context_owner, &executed);
  std::atomic<bool> holding{true};
  std::vector<std::unique_ptr<AsyncCall>> callers;
  for (int c = 0; c < kCallers; c++) {
    callers.push_back(std::make_unique<AsyncCall>([&, c] {
      gboolean all = TRUE;
      for (long i = 0; holding.load(); i++) {
        if (c % 2 == 0) {
          all &= command_source_execute(shared, 1, nullptr);
          continue;
        }
        CommandSource *fresh = command_source_new(record_context_owner, &executed);
        for (int k = 0; k < 3; k++)
          all &= command_source_execute(fresh, 1, nullptr);
        command_source_free(fresh);
      }
      return all;
    }));
  }
  gint64 start = g_get_monotonic_time();
  std::vector<std::thread> holders;
  std::atomic<int> rounds{0};
  for (int h = 0; h < kHolders; h++) {
    holders.emplace_back([&, h] {
      Holder holder(seed + h, &failures, &totals);
      while (rounds.fetch_add(1) < kRounds && g_get_monotonic_time() - start < kMaxTime) {
        holder.random_steps(10);
        holder.release_all();
      }
    });
  }
  for (std::thread &thread : holders)
    thread.join();
  holding = false;
  for (auto &caller : callers)
    EXPECT_TRUE(larkspin_test::result_or_exit(*caller, "a synchronous call in the stress"));

  std::printf("[ stress   ] %ld starts and %ld stops from %d threads under %ld synchronous calls "
              "from %d threads in %.2f s\n",
              totals.starts.load(), totals.stops.load(), kHolders, executed.calls.load(), kCallers,
              (g_get_monotonic_time() - start) / 1e6);
  EXPECT_EQ(failures.count(), 0) << failures.first();
  EXPECT_EQ(executed.without_context.load(), 0);
  EXPECT_GT(executed.calls.load(), 0);
  for (const LogMessage &message : log.messages())
    EXPECT_EQ(message, LogCapture::critical(
                           "No mainloop has been registered, executing command directly"));
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  command_source_free(shared);
  larkspin_test::drain(g_main_context_default());
}

/* Every thread takes part in each round; the loop must be stopped, with no
 * thread recorded, whenever all have given their counts back. */
TEST(MainloopStressTest, RandomStartsAndStopsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kMaxRounds = 400;
  constexpr int kStepsPerRound = 30;
  constexpr gint64 kMaxTime = 3 * G_USEC_PER_SEC;
  const unsigned seed = 20240611u;

  LogCapture log;
  Failures failures;
  Totals totals;
  std::atomic<int> rounds{0};
  std::atomic<bool> last_round{false};
  gint64 start = g_get_monotonic_time();

  /* Runs once per round, when every thread has given all its counts back. */
  auto between_rounds = [&]() noexcept {
    if (mainloop_get_loop_object() != nullptr)
      failures.add("the loop still exists after every count was given back");
    if (command_source_get_mainloop_thread() != nullptr)
      failures.add("a loop thread is still recorded after the last stop");
    if (mainloop_stop())
      failures.add("mainloop_stop returned TRUE with no start held");
    int done = ++rounds;
    if (done >= kMaxRounds || g_get_monotonic_time() - start > kMaxTime)
      last_round.store(true);
  };
  std::barrier round_end(kThreads, between_rounds);
  std::barrier round_start(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Holder holder(seed + t, &failures, &totals);
      do {
        round_start.arrive_and_wait(); /* the first starts of a round race */
        holder.random_steps(kStepsPerRound);
        holder.release_all();
        round_end.arrive_and_wait();
      } while (!last_round.load());
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  std::printf("[ stress   ] %d rounds of %d threads in %.2f s: %ld starts (%ld first of a "
              "thread), %ld stops, %ld commands, at least %ld loop threads\n",
              rounds.load(), kThreads, (g_get_monotonic_time() - start) / 1e6,
              totals.starts.load(), totals.first_starts.load(), totals.stops.load(),
              totals.commands.load(), totals.loop_threads.load());
  EXPECT_EQ(failures.count(), 0) << failures.first();
  EXPECT_EQ(totals.starts.load(), totals.stops.load());
  EXPECT_FALSE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  EXPECT_EQ(log.messages(), std::vector<LogMessage>{});
  while (mainloop_stop()) {
  }
}

}  // namespace
