/* The signal source under an unpaced storm from another process leaks
 * nothing: threads, forked children and spawned programs made from its
 * callbacks get the program's signal mask and disposition, no arrival
 * reaches the disposition put back by an unregister or free, and the
 * program's own blocked signals stay blocked. ThreadSanitizer delivers
 * signals itself, which hides all of this: it skips there. */
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

/* The library's disposition, its one form: the one-argument handler with
 * no flags. */
bool library_disposition(void (*library_handler)(int)) {
  struct sigaction now = current_action(kSignal);
  return now.sa_handler == library_handler &&
         (now.sa_flags & (SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND)) == 0;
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

/* What a callback makes during the storm: a thread or a forked child,
 * which report what they found, or a program spawned without fork, which
 * the test reads from /proc. */
enum class Made { kForkedChild, kSpawnedProgram, kThread };

struct MadeFromCallback {
  Made what;
  std::atomic<void (*)(int)> library_handler{nullptr};
  std::atomic<int> calls{0};
  /* Thread and forked child: 0 if kSignal was unblocked there (and the
   * child had the library's disposition), else what was wrong. */
  std::atomic<int> found{-1};
  std::atomic<int> spawn_error{-1}; /* posix_spawn's result */
  std::atomic<pid_t> pid{0};        /* the spawned program, once spawned */
  std::atomic<bool> made{false};

  static void callback(int, gpointer data) {
    auto *self = static_cast<MadeFromCallback *>(data);
    /* Late enough that arrivals keep coming in behind this call. */
    if (self->calls.fetch_add(1) != 20)
      return;
    switch (self->what) {
      case Made::kForkedChild: {
        void (*library_handler)(int) = self->library_handler.load();
        pid_t child = fork();
        if (child == 0) {
          if (blocked_here(kSignal))
            _exit(1);
          _exit(library_disposition(library_handler) ? 0 : 2);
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
         * to), so /proc shows the program's own sets. */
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

TEST_P(MadeDuringAStorm, GetsTheProgramsMaskAndDisposition) {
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
  EXPECT_TRUE(library_disposition(made.library_handler.load()));
  if (GetParam() == Made::kSpawnedProgram) {
    ASSERT_EQ(made.spawn_error.load(), 0) << g_strerror(made.spawn_error.load());
    /* Read from /proc: 1 if set, 0 if not, -1 if unreadable. A handler
     * becomes the default at exec. */
    EXPECT_EQ(spawned_blocked, 0) << "the spawned program has the signal blocked";
    EXPECT_EQ(spawned_ignored, 0) << "the spawned program starts with the signal ignored";
  } else {
    EXPECT_EQ(made.found.load(), 0)
        << "1: blocked; 2: the child's disposition is not the library's; 3: it did not exit";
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

/* The program's disposition is the default (the process ends). During
 * the storm the loop's thread is in a callback (with arrivals behind it)
 * when the storm stops and another thread lets go of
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
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};

  static void callback(int, gpointer data) {
    auto *self = static_cast<InCallback *>(data);
    if (self->calls.fetch_add(1) != 20)
      return;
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
        if (!default_back)
          _exit(3);
        _exit(current_action(kSignal).sa_handler == SIG_DFL ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "")
      << "1: not registered; 2: the callback was not reached; "
         "3: the default was not back; 4: it did not stay back once the loop went on";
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
    std::atomic<int> blocked_after{-1};
  } inside;
  ASSERT_TRUE(signal_source_attach(
      loop_->loop(),
      [](int, gpointer data) {
        auto *in = static_cast<Inside *>(data);
        if (in->calls.fetch_add(1) != 20)
          return;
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
  EXPECT_EQ(inside.blocked_after.load(), 1);
  /* Blocked in every thread since: what the storm sent after the
   * unregister waits for this thread to unblock it, at the end, when it
   * goes to the program's handler. */
  EXPECT_EQ(program_handler_calls.load(), 0) << "an arrival reached the program's handler";
}

}  // namespace
