/* Stress of the signal source: signals from threads of this process and from
 * a child process while the program registers, unregisters, frees and
 * attaches again; checks every disposition and which callbacks arrive. */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signalsource/signalsource.h"
#include "tests/signal_sender.h"
#include "tests/test_support.h"

using larkspin_test::current_action;
using larkspin_test::LogCapture;
using larkspin_test::LogMessage;
using larkspin_test::LoopThread;
using larkspin_test::SignalSender;

namespace {

constexpr int storm_signals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH};
constexpr int kStormSignals = sizeof storm_signals / sizeof storm_signals[0];

/* Calls of the program's own handlers (signal context, any thread). */
std::atomic<long> prior_calls[NSIG];

void prior_handler(int signum) {
  if (signum > 0 && signum < NSIG)
    prior_calls[signum].fetch_add(1, std::memory_order_relaxed);
}

void prior_info_handler(int signum, siginfo_t *, void *) { prior_handler(signum); }

/* The dispositions the program has before the library's: each differs in
 * handler, flags or mask, so a restore that loses any of them shows. */
enum class PriorKind { handler, info_handler, ignore };

struct PriorDisposition {
  int signum;
  PriorKind kind;
  int flags;
  int blocked[2]; /* added to the mask; 0 for none */
};

constexpr PriorDisposition prior_dispositions[kStormSignals] = {
    {SIGHUP, PriorKind::handler, SA_RESTART, {SIGWINCH, 0}},
    {SIGUSR1, PriorKind::ignore, 0, {0, 0}},
    {SIGUSR2, PriorKind::info_handler, SA_SIGINFO | SA_RESTART, {SIGHUP, SIGWINCH}},
    {SIGWINCH, PriorKind::handler, SA_NODEFER, {SIGUSR1, 0}},
};

void install_prior(const PriorDisposition &prior) {
  struct sigaction action = {};
  if (prior.kind == PriorKind::info_handler)
    action.sa_sigaction = prior_info_handler;
  else
    action.sa_handler = prior.kind == PriorKind::ignore ? SIG_IGN : prior_handler;
  action.sa_flags = prior.flags;
  sigemptyset(&action.sa_mask);
  for (int blocked : prior.blocked)
    if (blocked != 0)
      sigaddset(&action.sa_mask, blocked);
  sigaction(prior.signum, &action, nullptr);
}

std::string describe(const struct sigaction &action) {
  std::ostringstream out;
  out << "handler " << reinterpret_cast<void *>(action.sa_handler) << " flags 0x" << std::hex
      << action.sa_flags << std::dec << " mask {";
  for (int signum = 1; signum < NSIG; signum++)
    if (sigismember(&action.sa_mask, signum) == 1)
      out << " " << signum;
  out << " }";
  return out.str();
}

/* Handler, flags and mask, as the system reports them. */
bool same_disposition(const struct sigaction &a, const struct sigaction &b) {
  if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags)
    return false;
  for (int signum = 1; signum < NSIG; signum++)
    if (sigismember(&a.sa_mask, signum) != sigismember(&b.sa_mask, signum))
      return false;
  return true;
}

/* Between bursts: lets the program make progress between the bursts, so a
 * run holds many steps as well as many signals. Async-signal-safe; an
 * interrupted pause is just shorter. */
void pause_briefly() {
  struct timespec pause = {0, 100 * 1000};
  nanosleep(&pause, nullptr);
}

/* Threads of this process sending the storm signals: two to the process
 * (the handler runs on any thread, the churning one included) and one to
 * itself (the handler runs on the sender). */
class SenderThreads {
 public:
  SenderThreads() {
    for (int t = 0; t < 2; t++)
      threads_.emplace_back([this, t] { send([] { return getpid(); }, t); });
    threads_.emplace_back([this] { send(nullptr, 1); });
  }
  ~SenderThreads() { stop(); }
  SenderThreads(const SenderThreads &) = delete;
  SenderThreads &operator=(const SenderThreads &) = delete;

  long stop() {
    stop_.store(true);
    for (std::thread &thread : threads_)
      thread.join();
    threads_.clear();
    return sent_.load();
  }

 private:
  template <typename Target>
  void send(Target process, int offset) {
    for (unsigned n = offset; !stop_.load(std::memory_order_relaxed); n++) {
      int signum = storm_signals[n % kStormSignals];
      int result;
      if constexpr (std::is_same_v<Target, std::nullptr_t>)
        result = pthread_kill(pthread_self(), signum);
      else
        result = kill(process(), signum);
      if (result == 0)
        sent_.fetch_add(1, std::memory_order_relaxed);
      if (n % 16 == 15)
        pause_briefly();
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
};

/* How the program drives the source during the storm. */
struct StormCase {
  const char *name;
  /* The loop runs on a thread of its own, so dispatch races with the
   * churn; otherwise the churning thread iterates the loop itself and the
   * callbacks may churn too. */
  bool loop_on_own_thread;
};

class SignalStormTest : public ::testing::TestWithParam<StormCase> {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_BLOCK, nullptr, &thread_mask_);
    for (const PriorDisposition &prior : prior_dispositions) {
      sigaction(prior.signum, nullptr, &original_[prior.signum]);
      install_prior(prior);
      expected_[prior.signum] = current_action(prior.signum);
      prior_calls[prior.signum].store(0);
    }
  }
  void TearDown() override {
    signal_source_free();
    restore_thread_mask();
    wait_for_no_pending_signal();
    for (int signum : storm_signals)
      sigaction(signum, &original_[signum], nullptr);
  }

  /* Waits until the system holds none of the storm signals pending, so
   * none arrives after the original dispositions are back. Where this
   * thread is the loop's, it iterates `context` meanwhile. */
  static bool wait_for_no_pending_signal(GMainContext *context = nullptr) {
    gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (;;) {
      sigset_t pending;
      sigpending(&pending);
      bool any = false;
      for (int signum : storm_signals)
        any = any || sigismember(&pending, signum) == 1;
      if (!any)
        return true;
      if (g_get_monotonic_time() > end)
        return false;
      if (context != nullptr)
        g_main_context_iteration(context, FALSE);
      else
        sched_yield();
    }
  }

  struct sigaction original_[NSIG] = {};
  sigset_t thread_mask_;

 public:
  /* ThreadSanitizer's runtime, under a storm of signals, now and then
   * leaves a thread with every signal blocked for good (it does so without
   * this library too). The test's thread never blocks any: put its mask
   * back, so what follows still sees signals arrive. */
  void restore_thread_mask() {
#if defined(__SANITIZE_THREAD__)
    pthread_sigmask(SIG_SETMASK, &thread_mask_, nullptr);
#endif
  }

  /* What the program installed before the library; read back once, so
   * what the system adds to it (a restorer flag, say) is part of it. */
  struct sigaction expected_[NSIG] = {};
  /* Turns of the loop thread, counted by wait_loop_turn's idle. */
  std::atomic<long> loop_turns{0};
};

/* One attachment of the signal source: its callback's user data. */
struct Attachment {
  class Storm *storm;
  int id;
};

/* The program under the storm: random registrations, unregistrations,
 * frees and attaches, with every disposition checked after each step and
 * every callback checked against what is registered at that moment. */
class Storm {
 public:
  Storm(SignalStormTest *test, GMainLoop *loop, GThread *dispatch_thread, bool loop_on_own_thread,
        unsigned seed)
      : test_(test),
        loop_(loop),
        dispatch_thread_(dispatch_thread),
        loop_on_own_thread_(loop_on_own_thread),
        churn_in_callbacks_(!loop_on_own_thread),
        random_(seed) {}

  void attach() {
    attachments_.push_back({this, ++last_id_});
    live_id_.store(last_id_);
    if (!signal_source_attach(loop_, callback, &attachments_.back()))
      fail("attach failed");
  }

  /* One random step, then the check of every disposition. */
  void step() {
    int signum = storm_signals[pick(kStormSignals)];
    int choice = pick(20);
    if (choice < 7)
      register_signal(signum);
    else if (choice < 14)
      unregister_signal(signum);
    else if (choice < 16)
      reattach();
    else
      let_loop_run();
    test_->restore_thread_mask();
    check_dispositions();
  }

  /* The source is freed with the test's end in sight; afterwards every
   * signal must have the program's disposition. */
  void free_source() {
    signal_source_free();
    after_free();
    check_dispositions();
  }

  /* Returns once the loop's thread has left any dispatch it was in: a
   * callback chosen before an unregister or free returned has then run. */
  void wait_loop_turn() {
    if (!loop_on_own_thread_)
      return;
    long before = test_->loop_turns.load();
    GSource *idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_HIGH);
    g_source_set_callback(
        idle,
        [](gpointer test) {
          static_cast<SignalStormTest *>(test)->loop_turns.fetch_add(1);
          return G_SOURCE_REMOVE;
        },
        test_, nullptr);
    g_source_attach(idle, g_main_loop_get_context(loop_));
    g_source_unref(idle);
    /* Spinning, not sleeping: under the storm a sleep is cut short again
     * and again. */
    gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (test_->loop_turns.load() == before) {
      if (g_get_monotonic_time() > end) {
        fail("the loop thread did not take its turn");
        return;
      }
      sched_yield();
    }
  }

  /* After the storm: registrations by hand, and callbacks that only count. */
  void settle() { churn_in_callbacks_ = false; }
  void register_signal(int signum) {
    /* Marked first: its callback may come as soon as it is registered. */
    may_be_registered_[signum].store(true);
    if (!signal_source_register(signum))
      fail("register " + std::to_string(signum) + " failed");
    registered_[signum] = true;
    registers++;
  }
  void reattach() {
    signal_source_free();
    after_free();
    attach();
    reattaches++;
  }

  bool failed() const { return failures_.load() != 0; }
  std::string first_failure() const { return first_failure_; }
  long failures() const { return failures_.load(); }

  long registers = 0, unregisters = 0, reattaches = 0, iterations = 0, callback_steps = 0;
  std::atomic<long> callbacks[NSIG] = {};
  std::atomic<long> unregistered_callbacks{0}; /* for a signal not registered */
  std::atomic<long> stale_callbacks{0};        /* from a freed attachment */
  std::atomic<long> wrong_thread_callbacks{0};

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  void fail(const std::string &what) {
    if (failures_.fetch_add(1) == 0)
      first_failure_ = what;
  }

  void unregister_signal(int signum) {
    if (!signal_source_unregister(signum))
      fail("unregister " + std::to_string(signum) + " failed");
    registered_[signum] = false;
    unregisters++;
    wait_loop_turn();
    may_be_registered_[signum].store(false);
  }

  void after_free() {
    for (int signum : storm_signals)
      registered_[signum] = false;
    wait_loop_turn();
    live_id_.store(0);
    for (int signum : storm_signals)
      may_be_registered_[signum].store(false);
  }

  void let_loop_run() {
    if (loop_on_own_thread_) {
      for (int turn = 0; turn < 20; turn++)
        sched_yield();
      return;
    }
    /* A bounded number: under the storm there is always something ready. */
    GMainContext *context = g_main_loop_get_context(loop_);
    for (int turn = 0; turn < 4 && g_main_context_iteration(context, FALSE); turn++)
      iterations++;
  }

  void check_dispositions() {
    for (int signum : storm_signals) {
      struct sigaction now = current_action(signum);
      if (!registered_[signum]) {
        if (!same_disposition(now, test_->expected_[signum]))
          fail("signal " + std::to_string(signum) + " unregistered has " + describe(now) +
               ", expected " + describe(test_->expected_[signum]));
        continue;
      }
      if (library_action_.sa_handler == nullptr)
        library_action_ = now;
      /* The library's one disposition, in its one-argument form with no
       * flags, whatever the storm. */
      if (!same_disposition(now, library_action_) || now.sa_handler == SIG_IGN ||
          now.sa_handler == SIG_DFL ||
          now.sa_handler == test_->expected_[signum].sa_handler ||
          (now.sa_flags & (SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK)))
        fail("signal " + std::to_string(signum) + " registered has " + describe(now) +
             ", the library's first was " + describe(library_action_));
    }
  }

  static void callback(int signum, gpointer data) {
    auto *attachment = static_cast<Attachment *>(data);
    Storm *storm = attachment->storm;
    if (signum > 0 && signum < NSIG)
      storm->callbacks[signum].fetch_add(1);
    if (g_thread_self() != storm->dispatch_thread_)
      storm->wrong_thread_callbacks.fetch_add(1);
    if (attachment->id != storm->live_id_.load())
      storm->stale_callbacks.fetch_add(1);
    else if (signum <= 0 || signum >= NSIG || !storm->may_be_registered_[signum].load())
      storm->unregistered_callbacks.fetch_add(1);
    /* On the churning thread, a callback now and then changes the
     * registrations itself, the source that calls it included. */
    if (storm->churn_in_callbacks_ && storm->pick(6) == 0) {
      int other = storm_signals[storm->pick(kStormSignals)];
      switch (storm->pick(3)) {
        case 0:
          storm->register_signal(other);
          break;
        case 1:
          storm->unregister_signal(other);
          break;
        case 2:
          storm->reattach();
          /* An arrival for the new source that the old one's scan, still
           * running, meets further on: it must not be called for it. */
          if (signum < SIGWINCH) {
            storm->register_signal(SIGWINCH);
            raise(SIGWINCH);
          }
          break;
      }
      storm->callback_steps++;
    }
  }

  SignalStormTest *test_;
  GMainLoop *loop_;
  GThread *dispatch_thread_;
  bool loop_on_own_thread_;
  /* Only where the callbacks run on the churning thread; cleared by settle()
   * from the test thread while a callback on the loop thread may read it. */
  std::atomic<bool> churn_in_callbacks_;
  std::mt19937 random_;
  /* Stable addresses: a callback of a freed source may still read one. */
  std::deque<Attachment> attachments_;
  int last_id_ = 0;
  std::atomic<int> live_id_{0}; /* id of the attached source, 0 while detached */
  /* Set before register, cleared after unregister (and the loop's turn). */
  std::atomic<bool> may_be_registered_[NSIG] = {};
  bool registered_[NSIG] = {}; /* the program's own view, churning thread only */
  struct sigaction library_action_ = {};
  std::atomic<long> failures_{0};
  std::string first_failure_;
};

TEST_P(SignalStormTest, DispositionsAndCallbacksHoldUnderStorm) {
  const StormCase &row = GetParam();
  const unsigned seed = 20240611u + (row.loop_on_own_thread ? 1 : 0);
  constexpr long kMaxSteps = 40000;
  constexpr gint64 kMaxTime = 3 * G_USEC_PER_SEC;

  GMainContext *context = g_main_context_new();
  GMainLoop *manual_loop = g_main_loop_new(context, FALSE);
  {
    std::unique_ptr<LoopThread> loop_thread;
    if (row.loop_on_own_thread)
      loop_thread = std::make_unique<LoopThread>(context);
    GMainLoop *loop = loop_thread ? loop_thread->loop() : manual_loop;
    GThread *dispatch_thread = loop_thread ? loop_thread->thread() : g_thread_self();
    Storm storm(this, loop, dispatch_thread, row.loop_on_own_thread, seed);
    LogCapture capture;

    storm.attach();
    SignalSender child(std::vector<int>(std::begin(storm_signals), std::end(storm_signals)),
                       SignalSender::Pace::kBursts);
    ASSERT_TRUE(child.started()) << "fork failed: " << g_strerror(errno);
    SenderThreads senders;

    gint64 start = g_get_monotonic_time();
    long steps = 0;
    while (steps < kMaxSteps && g_get_monotonic_time() - start < kMaxTime && !storm.failed()) {
      storm.step();
      steps++;
    }
    gint64 storm_time = g_get_monotonic_time() - start;
    long thread_sent = senders.stop();
    EXPECT_TRUE(child.stop()) << "the sending child did not end on request";
    restore_thread_mask();
    if (!row.loop_on_own_thread)
      storm.settle(); /* the wait iterates the loop here: no churn meanwhile */
    EXPECT_TRUE(wait_for_no_pending_signal(row.loop_on_own_thread ? nullptr : context));
    storm.wait_loop_turn();

    EXPECT_EQ(storm.failures(), 0) << storm.first_failure();
    EXPECT_EQ(storm.unregistered_callbacks.load(), 0) << "callbacks for unregistered signals";
    EXPECT_EQ(storm.stale_callbacks.load(), 0) << "callbacks from a freed source";
    EXPECT_EQ(storm.wrong_thread_callbacks.load(), 0) << "callbacks off the loop's thread";
    EXPECT_EQ(capture.messages(), std::vector<LogMessage>{});
    EXPECT_GT(child.sent(), 0);
    EXPECT_GT(thread_sent, 0);

    long total_callbacks = 0;
    for (int signum : storm_signals)
      total_callbacks += storm.callbacks[signum].load();
    std::printf("[ storm    ] %s: %ld steps in %.2f s (%ld registers, %ld unregisters, "
                "%ld re-attaches, %ld from callbacks), signals sent: %ld by threads, %ld by "
                "the child; %ld callbacks; prior handlers ran %ld times\n",
                row.name, steps, storm_time / 1e6, storm.registers, storm.unregisters,
                storm.reattaches, storm.callback_steps, thread_sent, child.sent(),
                total_callbacks,
                prior_calls[SIGHUP].load() + prior_calls[SIGUSR2].load() +
                    prior_calls[SIGWINCH].load());

    /* After the storm, each signal still reaches the callback while
     * registered and the program's own handler once freed. */
    storm.settle();
    storm.reattach();
    for (int signum : storm_signals)
      storm.register_signal(signum);
    for (int signum : storm_signals) {
      long before = storm.callbacks[signum].load();
      raise(signum);
      EXPECT_TRUE(larkspin_test::wait_until(
          [&] {
            if (!row.loop_on_own_thread)
              g_main_context_iteration(context, FALSE);
            return storm.callbacks[signum].load() == before + 1;
          },
          5.0))
          << "signal " << signum << " was not delivered after the storm";
    }
    storm.free_source();
    EXPECT_EQ(storm.failures(), 0) << storm.first_failure();
    for (const PriorDisposition &prior : prior_dispositions) {
      long before = prior_calls[prior.signum].load();
      raise(prior.signum);
      EXPECT_EQ(prior_calls[prior.signum].load(),
                before + (prior.kind == PriorKind::ignore ? 0 : 1))
          << "signal " << prior.signum;
    }
    EXPECT_EQ(storm.unregistered_callbacks.load(), 0);
  }
  g_main_loop_unref(manual_loop);
  g_main_context_unref(context);
}

void PrintTo(const StormCase &row, std::ostream *out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Churn, SignalStormTest,
                         ::testing::Values(StormCase{"LoopIteratedByChurningThread", false},
                                           StormCase{"LoopOnItsOwnThread", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
