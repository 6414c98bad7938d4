/* The thread that iterates a context stays awake while synchronous
 * commands come back to back, where it runs beside its callers, and sleeps
 * in its poll soon after they stop; the context's other sources keep their
 * timing meanwhile. Told from the thread's scheduler statistics, not from
 * how long anything took. */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "commandsource/commandsource.h"
#include "tests/test_support.h"

using larkspin_test::LoopThread;

namespace {

constexpr guint32 kReportThread = 1;
constexpr guint32 kNothing = 2;

struct LoopSide {
  std::atomic<pid_t> tid{0};
};

void dispatch(guint32 command, gpointer, gpointer user_data) {
  if (command == kReportThread)
    static_cast<LoopSide *>(user_data)->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
}

std::string task_file(pid_t tid, const char *name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

/* The thread's time on a CPU, in ns (the first field of schedstat); -1 if
 * the kernel keeps no such statistics. */
long long runtime_ns(pid_t tid) {
  FILE *file = std::fopen(task_file(tid, "schedstat").c_str(), "r");
  if (file == nullptr)
    return -1;
  long long runtime = -1;
  if (std::fscanf(file, "%lld", &runtime) != 1)
    runtime = -1;
  std::fclose(file);
  return runtime;
}

/* How often the thread went to sleep by itself. */
long long voluntary_switches(pid_t tid) {
  FILE *file = std::fopen(task_file(tid, "status").c_str(), "r");
  if (file == nullptr)
    return -1;
  char line[256];
  long long switches = -1;
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &switches) == 1)
      break;
  std::fclose(file);
  return switches;
}

bool may_use_two_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

class HotLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    source_ = command_source_new_full(dispatch, &side_, FALSE, context_);
    thread_ = std::make_unique<LoopThread>(context_);
    ASSERT_TRUE(command_source_execute(source_, kReportThread, nullptr));
    tid_ = side_.tid.load();
    if (runtime_ns(tid_) < 0 || voluntary_switches(tid_) < 0)
      GTEST_SKIP() << "the kernel keeps no scheduler statistics of threads";
  }
  void TearDown() override {
    command_source_free(source_);
    thread_.reset();
    g_main_context_unref(context_);
  }

  void stream(int commands) {
    for (int i = 0; i < commands; i++)
      ASSERT_TRUE(command_source_execute(source_, kNothing, nullptr));
  }

  LoopSide side_;
  GMainContext *context_ = nullptr;
  CommandSource *source_ = nullptr;
  std::unique_ptr<LoopThread> thread_;
  pid_t tid_ = 0;
};

TEST_F(HotLoopTest, StaysAwakeBetweenBackToBackCommandsAndSleepsOnceTheyStop) {
  constexpr int kCommands = 4000;
  stream(200); /* what a wake-up costs here is learnt */
  long long before = voluntary_switches(tid_);
  stream(kCommands);
  long long slept = voluntary_switches(tid_) - before;
  /* Beside its caller it sleeps only when the caller is held up; on a
   * shared CPU it sleeps as before, which the statistics cannot tell from
   * a caller that is slow. */
  if (may_use_two_cpus()) {
    EXPECT_LT(slept, kCommands / 2) << "the loop thread slept between back-to-back commands";
  }

  g_usleep(1000);
  long long start = runtime_ns(tid_);
  g_usleep(50000);
  long long ran = runtime_ns(tid_) - start;
  EXPECT_LT(ran, 2000000) << "the loop thread ran " << ran << " ns in 50 ms with nothing to do";
}

/* A 1 ms timeout of the same context keeps firing while the thread stays
 * awake for a stream of commands. */
TEST_F(HotLoopTest, ATimeoutOfTheContextKeepsItsTimingDuringAStream) {
  struct Ticks {
    std::atomic<int> count{0};
    std::atomic<gint64> last_us{0};
    std::atomic<gint64> longest_gap_us{0};
  } ticks;
  /* A round trip first, so that the loop's thread sees `ticks` made even
   * where GLib's own locks (invisible to ThreadSanitizer) order it. */
  ASSERT_TRUE(command_source_execute(source_, kNothing, nullptr));
  GSource *timeout = g_timeout_source_new(1);
  g_source_set_callback(
      timeout,
      [](gpointer data) -> gboolean {
        auto *t = static_cast<Ticks *>(data);
        gint64 now = g_get_monotonic_time();
        gint64 last = t->last_us.exchange(now);
        if (last != 0 && now - last > t->longest_gap_us.load())
          t->longest_gap_us.store(now - last);
        t->count.fetch_add(1);
        return G_SOURCE_CONTINUE;
      },
      &ticks, nullptr);
  g_source_attach(timeout, context_);

  gint64 end = g_get_monotonic_time() + 100000;
  int sent = 0;
  while (g_get_monotonic_time() < end) {
    ASSERT_TRUE(command_source_execute(source_, kNothing, nullptr));
    sent++;
  }
  g_source_destroy(timeout);
  /* Removed on the loop's thread: nothing touches `ticks` after this. */
  ASSERT_TRUE(command_source_execute(source_, kNothing, nullptr));
  g_source_unref(timeout);

  EXPECT_GT(sent, 100);
  EXPECT_GE(ticks.count.load(), 50) << "a 1 ms timeout fired " << ticks.count.load()
                                    << " times in 100 ms of commands";
  EXPECT_LT(ticks.longest_gap_us.load(), 20000);
}

}  // namespace
