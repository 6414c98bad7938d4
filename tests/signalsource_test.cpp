/* Tests of the signal source: messages and results, delivery on the loop's
 * thread, restored dispositions, wake-up of a sleeping loop, and free under
 * a storm of signals. */
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signalsource/signalsource.h"
#include "tests/signal_sender.h"
#include "tests/test_support.h"

using larkspin_test::current_action;
using larkspin_test::drain;
using larkspin_test::LogCapture;
using larkspin_test::LogMessage;
using larkspin_test::LoopThread;
using larkspin_test::wait_until;

/* Fault injection: while armed, sigaction() fails for one signal number,
 * and write() on the arming thread (a signal handler running there
 * included). The test binary's definitions take precedence over the C
 * library's for the library too. Sanitizer runtimes define their own, so
 * they are left out of sanitizer builds. */
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define LARKSPIN_TEST_CALL_INJECTION 1
namespace {
std::atomic<int> sigaction_fail_signum{0};
std::atomic<int> sigaction_fail_errno{0};
thread_local bool write_fails_here = false;
std::atomic<int> writes_failed{0};
}  // namespace

/* The system call itself, so that no lookup happens in a signal handler. */
extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
  if (write_fails_here) {
    writes_failed.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return syscall(SYS_write, fd, buffer, count);
}

extern "C" int sigaction(int signum, const struct sigaction *__restrict act,
                         struct sigaction *__restrict oldact) noexcept {
  using SigactionFunc = int (*)(int, const struct sigaction *, struct sigaction *);
  static const auto real = reinterpret_cast<SigactionFunc>(dlsym(RTLD_NEXT, "sigaction"));
  if (signum == sigaction_fail_signum.load()) {
    errno = sigaction_fail_errno.load();
    return -1;
  }
  return real(signum, act, oldact);
}
#endif

namespace {

/* The disposition each test installs before the library's, so its return
 * can be seen; counts calls per signal (lock-free, signal context). */
std::atomic<int> previous_handler_calls[NSIG];

void previous_handler(int signum) {
  if (signum > 0 && signum < NSIG)
    previous_handler_calls[signum].fetch_add(1, std::memory_order_relaxed);
}

/* Records the callback calls: signal numbers and calling threads. */
class Arrivals {
 public:
  static void callback(int signum, gpointer self) {
    auto *arrivals = static_cast<Arrivals *>(self);
    std::lock_guard<std::mutex> lock(arrivals->mutex_);
    arrivals->signals_.push_back(signum);
    arrivals->threads_.push_back(g_thread_self());
  }
  std::vector<int> signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
  }
  std::vector<GThread *> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  size_t count() const { return signals().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<int> signals_;
  std::vector<GThread *> threads_;
};

/* A loop on a context of its own, iterated by the test with drain(). */
struct ManualLoop {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  ~ManualLoop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

void install_previous(int signum, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

constexpr int test_signals[] = {SIGUSR1, SIGUSR2};

/* Installs previous_handler on SIGUSR1 and SIGUSR2, so no stray signal
 * ends the process; detaches and restores everything afterwards. */
class SignalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int signum : test_signals) {
      sigaction(signum, nullptr, &saved_[signum]);
      install_previous(signum, previous_handler);
      previous_handler_calls[signum].store(0);
    }
  }
  void TearDown() override {
    signal_source_free();
    for (int signum : test_signals)
      sigaction(signum, &saved_[signum], nullptr);
  }
  gboolean attach() { return signal_source_attach(manual_.loop, Arrivals::callback, &arrivals_); }

  ManualLoop manual_;
  Arrivals arrivals_;
  struct sigaction saved_[NSIG] = {};
};

/* Each message of the module, its level and the call's result. */
struct MessageCase {
  const char *name;
  bool attached; /* attach before the call */
  std::function<gboolean(GMainLoop *)> call;
  gboolean result;
  std::vector<LogMessage> messages;
  int still_unregistered; /* a signal whose failed registration left no trace */
};

std::string invalid(int signum) {
  return "Invalid signal number (" + std::to_string(signum) + "), should be between 1 and 127";
}

void ignore_signal(int, gpointer) {}

std::vector<MessageCase> message_cases() {
  const std::string refused = std::string("Failed to set-up signal action: ") + g_strerror(EINVAL);
  const std::string already =
      "The signal source is already attached to a main loop, cannot attach once more";
  const std::string null_loop = "Cannot attach signal source to main loop NULL";
  auto reg = [](int signum) { return [signum](GMainLoop *) { return signal_source_register(signum); }; };
  auto unreg = [](int signum) {
    return [signum](GMainLoop *) { return signal_source_unregister(signum); };
  };
  return {
      {"RegisterZero", true, reg(0), FALSE, {LogCapture::warning(invalid(0))}, 0},
      {"Register128", true, reg(128), FALSE, {LogCapture::warning(invalid(128))}, 0},
      {"RegisterNegative", true, reg(-1), FALSE, {LogCapture::warning(invalid(-1))}, 0},
      {"UnregisterZero", true, unreg(0), FALSE, {LogCapture::warning(invalid(0))}, 0},
      {"Unregister128", true, unreg(128), FALSE, {LogCapture::warning(invalid(128))}, 0},
      {"RangeCheckedBeforeAttachment", false, reg(128), FALSE, {LogCapture::warning(invalid(128))}, 0},
      {"RegisterDetached", false, reg(SIGUSR1), FALSE,
       {LogCapture::warning("Cannot register signal handler. Signal source is not attached to any "
                            "main loop")},
       0},
      {"UnregisterDetached", false, unreg(SIGUSR1), FALSE,
       {LogCapture::warning("Cannot unregister signal handler. Signal source is not attached to "
                            "any main loop")},
       0},
      {"RegisterSigkill", true, reg(SIGKILL), FALSE, {LogCapture::critical(refused)}, SIGKILL},
      {"RegisterSigstop", true, reg(SIGSTOP), FALSE, {LogCapture::critical(refused)}, SIGSTOP},
      {"Register127", true, reg(127), FALSE, {LogCapture::critical(refused)}, 127},
      {"UnregisterNeverRegistered", true, unreg(SIGUSR1), TRUE, {}, 0},
      {"Unregister127NeverRegistered", true, unreg(127), TRUE, {}, 0},
      {"AttachTwice", true,
       [](GMainLoop *loop) { return signal_source_attach(loop, ignore_signal, nullptr); }, FALSE,
       {LogCapture::warning(already)}, 0},
      {"AttachTwiceCheckedFirst", true,
       [](GMainLoop *) { return signal_source_attach(nullptr, nullptr, nullptr); }, FALSE,
       {LogCapture::warning(already)}, 0},
      {"AttachNullLoop", false,
       [](GMainLoop *) { return signal_source_attach(nullptr, ignore_signal, nullptr); }, FALSE,
       {LogCapture::warning(null_loop)}, 0},
      {"AttachNullLoopCheckedBeforeCallback", false,
       [](GMainLoop *) { return signal_source_attach(nullptr, nullptr, nullptr); }, FALSE,
       {LogCapture::warning(null_loop)}, 0},
      {"AttachNullCallback", false,
       [](GMainLoop *loop) { return signal_source_attach(loop, nullptr, nullptr); }, FALSE,
       {LogCapture::warning("Cannot attach signal source without a callback")}, 0},
      {"AttachDetached", false,
       [](GMainLoop *loop) { return signal_source_attach(loop, ignore_signal, nullptr); }, TRUE,
       {}, 0},
      /* Quiet, and leaves the source as it was: an attach works after it. */
      {"FreeDetached", false,
       [](GMainLoop *loop) {
         signal_source_free();
         return signal_source_attach(loop, ignore_signal, nullptr);
       },
       TRUE, {}, 0},
  };
}

class SignalSourceMessageTest : public SignalSourceTest,
                                public ::testing::WithParamInterface<MessageCase> {};

TEST_P(SignalSourceMessageTest, LogsAndReturns) {
  const MessageCase &row = GetParam();
  if (row.attached) {
    ASSERT_TRUE(attach());
  }
  LogCapture capture;
  EXPECT_EQ(row.call(manual_.loop), row.result);
  EXPECT_EQ(capture.messages(), row.messages);
  if (row.still_unregistered != 0) {
    /* Nothing to restore, so no second refusal from the system. */
    capture.clear();
    EXPECT_TRUE(signal_source_unregister(row.still_unregistered));
    EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
  }
}

void PrintTo(const MessageCase &row, std::ostream *out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Table, SignalSourceMessageTest, ::testing::ValuesIn(message_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SignalSourceTest, RepeatedArrivalsGiveOneCall) {
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR1);
  raise(SIGUSR1);
  raise(SIGUSR1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.signals(), std::vector<int>{SIGUSR1});

  raise(SIGUSR1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.signals(), (std::vector<int>{SIGUSR1, SIGUSR1}));
  EXPECT_EQ(previous_handler_calls[SIGUSR1].load(), 0);
}

TEST_F(SignalSourceTest, DifferentSignalsCalledLowestFirst) {
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR2);
  raise(SIGUSR1);
  EXPECT_EQ(arrivals_.count(), 0u) << "called in signal context";
  drain(manual_.context);
  EXPECT_EQ(arrivals_.signals(), (std::vector<int>{SIGUSR1, SIGUSR2}));
}

TEST_F(SignalSourceTest, UnregisterRestoresPreviousAndDropsPending) {
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  struct sigaction installed = current_action(SIGUSR1);
  EXPECT_NE(installed.sa_handler, previous_handler);
  /* The one-argument form, no flags (the system may add its restorer),
   * nothing added to the mask. */
  EXPECT_EQ(installed.sa_flags &
                (SA_RESTART | SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK | SA_NOCLDSTOP),
            0);
  for (int signum = 1; signum < NSIG; signum++)
    EXPECT_EQ(sigismember(&installed.sa_mask, signum), 0) << signum;

  raise(SIGUSR1); /* pending, then dropped */
  ASSERT_TRUE(signal_source_unregister(SIGUSR1));
  struct sigaction restored = current_action(SIGUSR1);
  EXPECT_EQ(restored.sa_handler, previous_handler);
  EXPECT_TRUE(restored.sa_flags & SA_RESTART);

  raise(SIGUSR1);
  EXPECT_EQ(previous_handler_calls[SIGUSR1].load(), 1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.count(), 0u);

  /* Registered again, it is delivered again. */
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.signals(), std::vector<int>{SIGUSR1});
}

TEST_F(SignalSourceTest, FreeRestoresEveryPreviousDisposition) {
  install_previous(SIGUSR2, SIG_IGN);
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  raise(SIGUSR1);
  LogCapture capture;
  signal_source_free();
  EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});

  EXPECT_EQ(current_action(SIGUSR1).sa_handler, previous_handler);
  EXPECT_EQ(current_action(SIGUSR2).sa_handler, SIG_IGN);
  raise(SIGUSR1);
  raise(SIGUSR2);
  EXPECT_EQ(previous_handler_calls[SIGUSR1].load(), 1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.count(), 0u);
}

TEST_F(SignalSourceTest, SecondRegisterKeepsFirstSavedDisposition) {
  ASSERT_TRUE(attach());
  LogCapture capture;
  EXPECT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});

  ASSERT_TRUE(signal_source_unregister(SIGUSR1));
  EXPECT_EQ(current_action(SIGUSR1).sa_handler, previous_handler);
  raise(SIGUSR1);
  EXPECT_EQ(previous_handler_calls[SIGUSR1].load(), 1);
}

TEST_F(SignalSourceTest, AttachAgainAfterFree) {
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  signal_source_free();

  ManualLoop other;
  Arrivals second;
  LogCapture capture;
  ASSERT_TRUE(signal_source_attach(other.loop, Arrivals::callback, &second));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
  raise(SIGUSR1);
  drain(manual_.context);
  drain(other.context);
  EXPECT_EQ(arrivals_.count(), 0u);
  EXPECT_EQ(second.signals(), std::vector<int>{SIGUSR1});
  signal_source_free();
}

TEST_F(SignalSourceTest, ArrivalBeforeAttachIsForgotten) {
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR1);
  signal_source_free();
  ASSERT_TRUE(attach());
  drain(manual_.context);
  EXPECT_EQ(arrivals_.count(), 0u);
}

/* What SIGUSR1's callback does to SIGUSR2, whose arrival the same
 * dispatch took before it, and from which thread. */
struct LetGoCase {
  const char *name;
  void (*let_go)();
};

const LetGoCase let_go_cases[] = {
    {"UnregisterHere", [] { EXPECT_TRUE(signal_source_unregister(SIGUSR2)); }},
    {"UnregisterFromAnotherThread",
     [] { std::thread([] { EXPECT_TRUE(signal_source_unregister(SIGUSR2)); }).join(); }},
    {"FreeHere", [] { signal_source_free(); }},
    {"FreeFromAnotherThread", [] { std::thread([] { signal_source_free(); }).join(); }},
};

struct LettingGo {
  const LetGoCase *row;
  std::vector<int> signals;

  static void callback(int signum, gpointer self) {
    auto *letting_go = static_cast<LettingGo *>(self);
    letting_go->signals.push_back(signum);
    if (signum == SIGUSR1)
      letting_go->row->let_go();
  }
};

/* An arrival whose signal is let go of after the dispatch took it, and
 * before its callback, is dropped. */
TEST_F(SignalSourceTest, ArrivalOfASignalLetGoOfDuringTheDispatchIsDropped) {
  for (const LetGoCase &row : let_go_cases) {
    SCOPED_TRACE(row.name);
    LettingGo letting_go{&row, {}};
    ASSERT_TRUE(signal_source_attach(manual_.loop, LettingGo::callback, &letting_go));
    ASSERT_TRUE(signal_source_register(SIGUSR1));
    ASSERT_TRUE(signal_source_register(SIGUSR2));
    raise(SIGUSR2);
    raise(SIGUSR1);
    drain(manual_.context);
    EXPECT_EQ(letting_go.signals, std::vector<int>{SIGUSR1});
    signal_source_free();
    EXPECT_EQ(current_action(SIGUSR2).sa_handler, previous_handler);
    EXPECT_EQ(previous_handler_calls[SIGUSR2].load(), 0);
  }
}

TEST_F(SignalSourceTest, WakesSleepingLoopOfOtherContext) {
  GMainContext *context = g_main_context_new();
  {
    LoopThread loop_thread(context);
    ASSERT_TRUE(signal_source_attach(loop_thread.loop(), Arrivals::callback, &arrivals_));
    ASSERT_TRUE(signal_source_register(SIGUSR1));
    for (size_t round = 1; round <= 3; round++) {
      g_usleep(50 * 1000); /* let the loop fall asleep in poll */
      gint64 start = g_get_monotonic_time();
      std::thread([] { raise(SIGUSR1); }).join(); /* handler runs on that thread */
      ASSERT_TRUE(wait_until([&] { return arrivals_.count() == round; }, 2.0))
          << "the sleeping loop was not woken in round " << round;
      EXPECT_LT(g_get_monotonic_time() - start, 2 * G_USEC_PER_SEC);
    }
    for (GThread *thread : arrivals_.threads())
      EXPECT_EQ(thread, loop_thread.thread());
    signal_source_free();
  }
  g_main_context_unref(context);
}

/* Counts the callback calls of the storm and whether any ran elsewhere. */
struct StormTally {
  std::atomic<int> calls{0};
  std::atomic<bool> wrong_thread{false};
  GThread *loop_thread = nullptr;

  static void callback(int, gpointer self) {
    auto *tally = static_cast<StormTally *>(self);
    tally->calls.fetch_add(1);
    if (g_thread_self() != tally->loop_thread)
      tally->wrong_thread.store(true);
  }
};

TEST_F(SignalSourceTest, FreeDuringSignalStorm) {
  GMainContext *context = g_main_context_new();
  {
    LoopThread loop_thread(context);
    StormTally tally;
    tally.loop_thread = loop_thread.thread();
    std::atomic<bool> stop{false};
    std::vector<std::thread> storm;
    /* Handlers on the storm threads, and (kill) on any thread, the one
     * attaching and freeing included. */
    storm.emplace_back([&] {
      while (!stop.load())
        raise(SIGUSR1);
    });
    storm.emplace_back([&] {
      while (!stop.load())
        raise(SIGUSR2);
    });
    storm.emplace_back([&] {
      while (!stop.load())
        kill(getpid(), SIGUSR1);
    });

    LogCapture capture;
    /* 3000 cycles, or as many as 20 s allow: on one CPU each takes some
     * scheduler slices, shared with the storm. */
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    int cycle = 0;
    for (; cycle < 3000 && g_get_monotonic_time() < deadline; cycle++) {
      ASSERT_TRUE(signal_source_attach(loop_thread.loop(), StormTally::callback, &tally));
      ASSERT_TRUE(signal_source_register(SIGUSR1));
      ASSERT_TRUE(signal_source_register(SIGUSR2));
      /* Now and then let the loop dispatch. Not a sleep: under the storm an
       * interrupted sleep may never finish. */
      for (int turn = 0; cycle % 8 == 0 && turn < 20; turn++)
        std::this_thread::yield();
      signal_source_free();
    }
    stop.store(true);
    for (std::thread &thread : storm)
      thread.join();
    EXPECT_GE(cycle, 300) << "too few cycles to show anything";
    EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
    EXPECT_FALSE(tally.wrong_thread.load());
    EXPECT_EQ(current_action(SIGUSR1).sa_handler, previous_handler);
    EXPECT_EQ(current_action(SIGUSR2).sa_handler, previous_handler);

    /* The source still works after the storm. */
    int before = tally.calls.load();
    ASSERT_TRUE(signal_source_attach(loop_thread.loop(), StormTally::callback, &tally));
    ASSERT_TRUE(signal_source_register(SIGUSR1));
    std::thread([] { raise(SIGUSR1); }).join();
    EXPECT_TRUE(wait_until([&] { return tally.calls.load() > before; }, 2.0));
    signal_source_free();
  }
  g_main_context_unref(context);
}

/* The context is the program's once signal_source_free() returns: a
 * handler on another thread still waking it then would touch a context
 * the program has finalized (AddressSanitizer reports it; without it,
 * GLib's check of the finalized context's count logs a critical). Nobody
 * iterates these contexts, so every first arrival wakes. */
TEST_F(SignalSourceTest, NoHandlerWakesAContextAfterItsFree) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> storm;
  for (int sender = 0; sender < 2; sender++)
    storm.emplace_back([&] {
      while (!stop.load())
        kill(getpid(), SIGUSR1);
    });
  LogCapture capture;
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  int cycle = 0;
  for (; cycle < 20000 && g_get_monotonic_time() < deadline; cycle++) {
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    ASSERT_TRUE(signal_source_attach(loop, [](int, gpointer) {}, nullptr));
    ASSERT_TRUE(signal_source_register(SIGUSR1));
    std::this_thread::yield();
    signal_source_free();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  stop.store(true);
  for (std::thread &thread : storm)
    thread.join();
  EXPECT_GE(cycle, 300) << "too few cycles to show anything";
  EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
}

TEST_F(SignalSourceTest, FailedRestoreKeepsSignalRegistered) {
#ifndef LARKSPIN_TEST_CALL_INJECTION
  GTEST_SKIP() << "sigaction cannot be replaced under a sanitizer";
#else
  ASSERT_TRUE(attach());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  const std::vector<LogMessage> refused = {
      LogCapture::critical(std::string("Failed to unregister signal action: ") +
                           g_strerror(EPERM))};
  LogCapture capture;
  sigaction_fail_errno.store(EPERM);
  sigaction_fail_signum.store(SIGUSR1);
  EXPECT_FALSE(signal_source_unregister(SIGUSR1));
  EXPECT_EQ(capture.messages(), refused);

  /* Still registered: delivered as before. */
  sigaction_fail_signum.store(0);
  raise(SIGUSR1);
  drain(manual_.context);
  EXPECT_EQ(arrivals_.signals(), std::vector<int>{SIGUSR1});

  /* Free logs the failure and still restores the other signal. */
  capture.clear();
  sigaction_fail_signum.store(SIGUSR1);
  signal_source_free();
  sigaction_fail_signum.store(0);
  EXPECT_EQ(capture.messages(), refused);
  EXPECT_EQ(current_action(SIGUSR2).sa_handler, previous_handler);
  EXPECT_NE(current_action(SIGUSR1).sa_handler, previous_handler);

  /* The kept registration can be undone through a new source. */
  capture.clear();
  ASSERT_TRUE(attach());
  EXPECT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_TRUE(signal_source_unregister(SIGUSR1));
  EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
  EXPECT_EQ(current_action(SIGUSR1).sa_handler, previous_handler);
#endif
}

/* The handler's wake-up fails (as a full or closed descriptor would make
 * it) while the loop sleeps: the interrupted code still finds errno as it
 * left it, and the arrival is still pending for the loop's next turn. */
TEST_F(SignalSourceTest, HandlerKeepsErrnoWhenItsWakeUpFails) {
#ifndef LARKSPIN_TEST_CALL_INJECTION
  GTEST_SKIP() << "write cannot be replaced under a sanitizer";
#else
  GMainContext *context = g_main_context_new();
  {
    LoopThread loop_thread(context);
    ASSERT_TRUE(signal_source_attach(loop_thread.loop(), Arrivals::callback, &arrivals_));
    ASSERT_TRUE(signal_source_register(SIGUSR1));
    g_usleep(50 * 1000); /* let the loop fall asleep in poll */
    writes_failed.store(0);
    write_fails_here = true;
    errno = EDOM;
    raise(SIGUSR1); /* the handler runs on this thread before raise returns */
    int seen = errno;
    write_fails_here = false;
    EXPECT_EQ(writes_failed.load(), 1) << "the handler did not try its wake-up";
    EXPECT_EQ(seen, EDOM) << g_strerror(seen);
    g_main_context_wakeup(context); /* in its place */
    EXPECT_TRUE(wait_until([&] { return arrivals_.count() == 1; }, 5.0));
    signal_source_free();
  }
  g_main_context_unref(context);
#endif
}

}  // namespace
