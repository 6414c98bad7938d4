/* The signal source under an unpaced storm from another process leaks
 * nothing: children and threads made from its callbacks while the signal
 * is quiet get the program's signal mask (and a forked child the library's
 * handler, a program spawned without fork the signal ignored), a change of
 * iterating thread leaves no thread with a signal blocked, no arrival
 * reaches the disposition put back by an unregister or free, the
 * program's own blocked signals stay blocked, and a child forked while a
 * dispatch puts the handler back can still unregister. ThreadSanitizer
 * delivers signals itself, which hides all of this: it skips there. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "signalsource/signalsource.h"
#include "tests/signal_sender.h"
#include "tests/test_support.h"

extern char **environ;

using larkspin_test::blocked_here;
using larkspin_test::current_action;
using larkspin_test::LoopThread;
using larkspin_test::SignalSender;
using larkspin_test::wait_until;

namespace {

constexpr int kSignal = SIGUSR1;

/* Whether `signum` is in a signal set of process `pid` that /proc shows
 * ("SigBlk", blocked; "SigIgn", ignored): 1 if it is, 0 if not, -1 if the
 * set could not be read. */
int in_process_set(pid_t pid, const char *set, int signum) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *status = std::fopen(path.c_str(), "r");
  if (status == nullptr)
    return -1;
  std::string field = std::string(set) + ":";
  char line[256];
  int found = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, field.c_str(), field.size()) == 0)
      found = (std::strtoull(line + field.size(), nullptr, 16) >> (signum - 1)) & 1;
  std::fclose(status);
  return found;
}

/* Three arrivals of kSignal on the calling thread, which has it
 * unblocked, at a time when no dispatch can take them (in a callback, or
 * with no thread iterating the context): they make the signal quiet
 * whatever a sender managed to send meanwhile, and nothing but the loop's
 * next dispatch puts the library's handler back. True if the system
 * reports the quiet disposition now. */
bool storm_here() {
  for (int arrival = 0; arrival < 3; arrival++)
    raise(kSignal);
  return current_action(kSignal).sa_handler == SIG_IGN;
}

/* While kSignal is registered, or blocked in every thread, no arrival may
 * reach the program's own handler. */
std::atomic<long> program_handler_calls{0};
void program_handler(int) { program_handler_calls.fetch_add(1, std::memory_order_relaxed); }

/* The program's disposition for kSignal before the library's is a handler
 * of its own (or the default, where a test wants the process to die on a
 * stray arrival), and only the loop's thread takes the signal: this thread
 * and every thread it starts block it. */
class SignalStormLeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers signals itself";
#endif
    struct sigaction action = {};
    action.sa_handler = program_handler;
    sigemptyset(&action.sa_mask);
    sigaction(kSignal, &action, &saved_action_);
    program_handler_calls = 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    /* A death test's process starts with its parent's mask. */
    pthread_sigmask(SIG_UNBLOCK, &set, &saved_mask_);
    context_ = g_main_context_new();
    loop_ = std::make_unique<LoopThread>(context_); /* with kSignal unblocked */
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  void TearDown() override {
    if (context_ == nullptr)
      return;
    signal_source_free();
    loop_.reset();
    g_main_context_unref(context_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(kSignal, &saved_action_, nullptr);
  }

  GMainContext *context_ = nullptr;
  std::unique_ptr<LoopThread> loop_;
  struct sigaction saved_action_ = {};
  sigset_t saved_mask_;
};

/* What a callback makes while the storm has the signal quiet: a thread
 * or a forked child, which report what they found, or a program spawned
 * without fork, which the test reads from /proc. */
enum class Made { kForkedChild, kSpawnedProgram, kThread };

struct MadeFromCallback {
  Made what;
  std::atomic<void (*)(int)> library_handler{nullptr};
  std::atomic<int> calls{0};
  std::atomic<int> quiet{-1}; /* 1 if kSignal was quiet just before it was made, 0 if not */
  /* Thread and forked child: 0 if kSignal was unblocked there (and the
   * child had the library's handler), else what was wrong. */
  std::atomic<int> found{-1};
  std::atomic<int> spawn_error{-1}; /* posix_spawn's result */
  std::atomic<pid_t> pid{0};        /* the spawned program, once spawned */
  std::atomic<bool> made{false};

  static void callback(int, gpointer data) {
    auto *self = static_cast<MadeFromCallback *>(data);
    if (self->calls.fetch_add(1) != 20)
      return;
    self->quiet = storm_here() ? 1 : 0;
    switch (self->what) {
      case Made::kForkedChild: {
        void (*library_handler)(int) = self->library_handler.load();
        pid_t child = fork();
        if (child == 0) {
          /* The child's disposition is the library's handler, as before. */
          if (blocked_here(kSignal))
            _exit(1);
          _exit(current_action(kSignal).sa_handler == library_handler ? 0 : 2);
        }
        int status = -1;
        /* The storm's arrivals reach this thread too; no SA_RESTART. */
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        self->found = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
        break;
      }
      case Made::kSpawnedProgram: {
        char sleep_path[] = "/bin/sleep", seconds[] = "5";
        char *argv[] = {sleep_path, seconds, nullptr};
        pid_t child = 0;
        /* Returns once the program has taken the process over (or failed
         * to), so /proc shows the program's own sets. Not a fork: the
         * library's fork handler does not run for it. */
        int error = posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ);
        if (error == 0)
          self->pid = child;
        self->spawn_error = error;
        break;
      }
      case Made::kThread:
        std::thread([self] { self->found = blocked_here(kSignal) ? 1 : 0; }).join();
        break;
    }
    self->made = true;
  }
};

class MadeDuringAStorm : public SignalStormLeakTest, public ::testing::WithParamInterface<Made> {};

TEST_P(MadeDuringAStorm, GetsTheProgramsMask) {
  MadeFromCallback made{GetParam()};
  ASSERT_TRUE(signal_source_attach(loop_->loop(), MadeFromCallback::callback, &made));
  ASSERT_TRUE(signal_source_register(kSignal));
  made.library_handler = current_action(kSignal).sa_handler;
  SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
  ASSERT_TRUE(sender.started());
  ASSERT_TRUE(wait_until([&] { return made.made.load(); }, 10.0)) << "no callback made it";
  int spawned_blocked = -1, spawned_ignored = -1;
  pid_t spawned = made.pid.load();
  if (spawned != 0) {
    spawned_blocked = in_process_set(spawned, "SigBlk", kSignal);
    spawned_ignored = in_process_set(spawned, "SigIgn", kSignal);
    kill(spawned, SIGKILL);
    while (waitpid(spawned, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  sender.stop();
  EXPECT_EQ(program_handler_calls.load(), 0) << "arrivals reached the program's handler";
  EXPECT_EQ(made.quiet.load(), 1) << "the signal was not quiet when the callback made it";
  if (GetParam() == Made::kSpawnedProgram) {
    ASSERT_EQ(made.spawn_error.load(), 0) << g_strerror(made.spawn_error.load());
    /* Read from /proc: 1 if set, 0 if not, -1 if unreadable. */
    EXPECT_EQ(spawned_blocked, 0) << "the spawned program has the signal blocked";
    EXPECT_EQ(spawned_ignored, 1) << "the spawned program does not start with the signal ignored";
  } else {
    EXPECT_EQ(made.found.load(), 0)
        << "1: blocked; 2: the child's disposition is not the library's handler; 3: it did not exit";
  }
}

INSTANTIATE_TEST_SUITE_P(SignalStormLeakTest, MadeDuringAStorm,
                         ::testing::Values(Made::kForkedChild, Made::kSpawnedProgram,
                                           Made::kThread),
                         [](const auto &info) {
                           switch (info.param) {
                             case Made::kForkedChild:
                               return "ForkedChild";
                             case Made::kSpawnedProgram:
                               return "SpawnedProgram";
                             case Made::kThread:
                               break;
                           }
                           return "Thread";
                         });

/* A thread of the program's own that iterates `context` when told, and
 * pauses when told; it takes kSignal (has it unblocked) until told to
 * block it, and tells whether it has it blocked. Each order is numbered;
 * the thread answers every one but iterate once it has carried it out,
 * and then stays paused until the next. The orders that wait for the
 * answer return whether it came in time. */
class Iterator {
 public:
  explicit Iterator(GMainContext *context) : context_(context), thread_([this] { run(); }) {}
  ~Iterator() {
    order(kEnd);
    thread_.join();
  }
  Iterator(const Iterator &) = delete;
  Iterator &operator=(const Iterator &) = delete;

  void iterate() { order(kIterate); }
  /* Once it returns true, the thread is out of the context's iteration. */
  [[nodiscard]] bool pause() { return order_and_wait(kPause); }
  [[nodiscard]] bool block_signal() { return order_and_wait(kBlock); }
  /* Nothing if the thread did not answer. */
  std::optional<bool> signal_blocked() {
    if (!order_and_wait(kReport))
      return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_blocked_;
  }

 private:
  enum Order { kIterate, kPause, kBlock, kReport, kEnd };
  unsigned order(Order what) {
    unsigned request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      order_ = what;
      request = ++requested_;
    }
    changed_.notify_all();
    g_main_context_wakeup(context_); /* out of a poll it may be in */
    return request;
  }
  bool order_and_wait(Order what) {
    unsigned request = order(what);
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return answered_ == request; });
  }
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      unsigned request = requested_;
      switch (order_) {
        case kIterate:
          lock.unlock();
          g_main_context_iteration(context_, TRUE);
          lock.lock();
          continue;
        case kBlock:
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          break;
        case kReport:
          reported_blocked_ = blocked_here(kSignal);
          break;
        case kPause:
          break;
        case kEnd:
          return;
      }
      answered_ = request;
      changed_.notify_all();
      changed_.wait(lock, [&] { return requested_ != request; });
    }
  }

  GMainContext *context_;
  std::mutex mutex_;
  std::condition_variable changed_; /* an order, or an answer */
  Order order_ = kPause;
  unsigned requested_ = 0;
  unsigned answered_ = 0;
  bool reported_blocked_ = false;
  std::thread thread_;
};

/* Thread A iterates through a storm and ends a quiet spell of it, then B
 * takes over and ends the last one, and A stops: A is left with nothing
 * blocked, and when it iterates again, the only thread taking the signal,
 * an arrival reaches the callback. */
TEST_F(SignalStormLeakTest, AChangeOfIteratingThreadLeavesNothingBlocked) {
  loop_.reset(); /* this test's threads iterate the context themselves */
  struct Counted {
    std::atomic<int> calls{0};
    std::atomic<int> quiet{-1}; /* 1 if the callback made the signal quiet */
  } counted;
  GMainLoop *loop = g_main_loop_new(context_, FALSE);
  ASSERT_TRUE(signal_source_attach(
      loop,
      [](int, gpointer data) {
        auto *in = static_cast<Counted *>(data);
        if (in->calls.fetch_add(1) == 20)
          in->quiet = storm_here() ? 1 : 0;
      },
      &counted));
  ASSERT_TRUE(signal_source_register(kSignal));
  void (*library_handler)(int) = current_action(kSignal).sa_handler;
  Iterator first(context_), second(context_);
  first.iterate();
  {
    SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
    ASSERT_TRUE(sender.started());
    /* The 22nd call comes from A's dispatch that ends the spell the 21st
     * began. */
    ASSERT_TRUE(wait_until([&] { return counted.calls.load() > 21; }, 10.0));
    ASSERT_TRUE(first.pause());
  }
  EXPECT_EQ(counted.quiet.load(), 1) << "the callback did not make the signal quiet";

  /* Whatever the storm left, three arrivals now, with no thread iterating,
   * make the signal quiet; going quiet discarded what the system held
   * pending, so nothing of the storm is left to arrive later. */
  bool quiet_again = false;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    quiet_again = storm_here();
  }).join();
  ASSERT_TRUE(quiet_again) << "the signal was not quiet before B took over";
  second.iterate();
  ASSERT_TRUE(wait_until([&] { return current_action(kSignal).sa_handler == library_handler; }))
      << "B's dispatch did not put the library's handler back";
  /* Out of the iteration that did, so that dispatch's call is counted. */
  ASSERT_TRUE(second.pause());
  std::optional<bool> first_blocked = first.signal_blocked();
  ASSERT_TRUE(first_blocked.has_value()) << "A did not answer";
  EXPECT_FALSE(*first_blocked) << "A, the thread that iterated during the storm";

  ASSERT_TRUE(second.block_signal());
  first.iterate();
  int before = counted.calls.load();
  kill(getpid(), kSignal);
  EXPECT_TRUE(wait_until([&] { return counted.calls.load() > before; }))
      << "an arrival after the change of thread was not handled";
  ASSERT_TRUE(first.pause());
  EXPECT_EQ(program_handler_calls.load(), 0) << "arrivals reached the program's handler";
  signal_source_free();
  g_main_loop_unref(loop);
}

/* The program's disposition is the default (the process ends). During
 * the storm the loop's thread is in a callback (with arrivals behind it,
 * the signal quiet) when the storm stops and another thread lets go of
 * the signal: the default is back, and nothing the storm sent is left to
 * reach it once the loop goes on. */
enum class LetGo { kFree, kUnregister };

class LettingGoAfterAStorm : public SignalStormLeakTest,
                             public ::testing::WithParamInterface<LetGo> {
 protected:
  /* The process has threads (the loop's, at least): the death test's
   * child runs the test anew rather than going on from a fork of it. */
  static void SetUpTestSuite() {
    saved_death_test_style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  static void TearDownTestSuite() { GTEST_FLAG_SET(death_test_style, saved_death_test_style_); }

  static inline std::string saved_death_test_style_;
};

struct InCallback {
  std::atomic<int> calls{0};
  std::atomic<bool> quiet{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};

  static void callback(int, gpointer data) {
    auto *self = static_cast<InCallback *>(data);
    if (self->calls.fetch_add(1) != 20)
      return;
    self->quiet = storm_here();
    self->inside = true;
    wait_until([self] { return self->let_go.load(); });
  }
};

TEST_P(LettingGoAfterAStorm, LeavesNoArrivalForTheDefault) {
  LetGo how = GetParam();
  EXPECT_EXIT(
      {
        signal(kSignal, SIG_DFL);
        InCallback in;
        if (!signal_source_attach(loop_->loop(), InCallback::callback, &in) ||
            !signal_source_register(kSignal))
          _exit(1);
        {
          SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
          wait_until([&] { return in.inside.load(); }, 10.0);
        }
        g_usleep(100000);
        if (how == LetGo::kFree)
          signal_source_free();
        else
          signal_source_unregister(kSignal);
        bool default_back = current_action(kSignal).sa_handler == SIG_DFL;
        in.let_go = true;
        g_usleep(200000); /* the loop thread iterates on */
        if (!in.inside.load())
          _exit(2);
        if (!in.quiet.load())
          _exit(3);
        if (!default_back)
          _exit(4);
        _exit(current_action(kSignal).sa_handler == SIG_DFL ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "")
      << "1: not registered; 2: the callback was not reached; 3: the signal was not quiet; "
         "4: the default was not back; 5: it did not stay back once the loop went on";
}

INSTANTIATE_TEST_SUITE_P(SignalStormLeakTest, LettingGoAfterAStorm,
                         ::testing::Values(LetGo::kFree, LetGo::kUnregister),
                         [](const auto &info) {
                           return info.param == LetGo::kFree ? "Free" : "Unregister";
                         });

/* A callback on the loop's thread, during the storm, blocks the signal
 * there itself and unregisters it: the program's block stays. */
TEST_F(SignalStormLeakTest, UnregisterOnTheLoopThreadKeepsTheProgramsBlock) {
  struct Inside {
    std::atomic<int> calls{0};
    std::atomic<bool> quiet{false};
    std::atomic<int> blocked_after{-1};
  } inside;
  ASSERT_TRUE(signal_source_attach(
      loop_->loop(),
      [](int, gpointer data) {
        auto *in = static_cast<Inside *>(data);
        if (in->calls.fetch_add(1) != 20)
          return;
        in->quiet = storm_here();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, kSignal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signal_source_unregister(kSignal);
        in->blocked_after = blocked_here(kSignal) ? 1 : 0;
      },
      &inside));
  ASSERT_TRUE(signal_source_register(kSignal));
  {
    SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(wait_until([&] { return inside.blocked_after.load() != -1; }, 10.0));
  }
  EXPECT_TRUE(inside.quiet.load()) << "the signal was not quiet when it was unregistered";
  EXPECT_EQ(inside.blocked_after.load(), 1);
  /* Blocked in every thread since: what the storm sent after the
   * unregister waits for this thread to unblock it, at the end, when it
   * goes to the program's handler. */
  EXPECT_EQ(program_handler_calls.load(), 0) << "an arrival reached the program's handler";
}

/* Children forked by another thread while the loop's dispatches keep
 * putting the library's handler back: whatever moment the fork caught,
 * the child, which has no loop, can still unregister the signal. */
TEST_F(SignalStormLeakTest, AChildForkedDuringARestoreCanUnregister) {
  ASSERT_TRUE(signal_source_attach(loop_->loop(), [](int, gpointer) {}, nullptr));
  ASSERT_TRUE(signal_source_register(kSignal));
  SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
  ASSERT_TRUE(sender.started());
  int forks = 0, stuck = 0, failed = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end && forks < 3000 && stuck == 0) {
    pid_t child = fork();
    if (child == 0)
      _exit(signal_source_unregister(kSignal) ? 0 : 1);
    ASSERT_GT(child, 0) << g_strerror(errno);
    forks++;
    int status = 0;
    /* A child caught in the wait for a restore never returns. */
    if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 5.0)) {
      stuck++;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed++;
    }
  }
  sender.stop();
  EXPECT_EQ(stuck, 0) << "children that never returned from the unregister, of " << forks;
  EXPECT_EQ(failed, 0) << "children whose unregister failed, of " << forks;
  if (stuck == 0) {
    EXPECT_GT(forks, 100) << "too few forks to have caught a restore";
  }
}

}  // namespace
