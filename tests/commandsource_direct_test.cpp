/* Commands run directly in their callers' threads, when no thread is known
 * to iterate the context: a thread that only holds the context is never
 * taken for the one that iterates it, callers waiting for another's direct
 * run outlive their source, and what one context's direct runs leave
 * behind concerns no other context, in this process or a forked child. */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "tests/test_support.h"

using larkspin_test::AsyncCall;
using larkspin_test::LogCapture;
using larkspin_test::only_no_mainloop_criticals;
using larkspin_test::result_or_exit;
using larkspin_test::wait_until;
using larkspin_test::Witness;

namespace {

constexpr guint32 kRecord = Witness::kRecord;
constexpr guint32 kHook = Witness::kHook;

/* `count` commands run directly, each on a context of its own, each
 * blocked in its dispatcher until this object goes. */
class BlockedDirectRuns {
 public:
  explicit BlockedDirectRuns(int count) {
    for (int i = 0; i < count; i++) {
      witnesses_.push_back(std::make_unique<Witness>());
      witnesses_.back()->hook = [this] {
        running_++;
        wait_until([this] { return released_.load(); }, 30.0);
      };
      contexts_.push_back(g_main_context_new());
      CommandSource *source = command_source_new_full(
          &Witness::dispatch, witnesses_.back().get(), FALSE, contexts_.back());
      sources_.push_back(source);
      runs_.push_back(std::make_unique<AsyncCall>(
          [source] { return command_source_execute(source, kHook, nullptr); }));
    }
    EXPECT_TRUE(wait_until([this, count] { return running_.load() == count; }));
  }
  ~BlockedDirectRuns() {
    released_ = true;
    for (auto &run : runs_)
      EXPECT_TRUE(result_or_exit(*run, "a direct run"));
    for (size_t i = 0; i < sources_.size(); i++) {
      command_source_free(sources_[i]);
      larkspin_test::drain(contexts_[i]);
      g_main_context_unref(contexts_[i]);
    }
  }
  BlockedDirectRuns(const BlockedDirectRuns &) = delete;
  BlockedDirectRuns &operator=(const BlockedDirectRuns &) = delete;

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> running_{0};
  std::vector<std::unique_ptr<Witness>> witnesses_;
  std::vector<GMainContext *> contexts_;
  std::vector<CommandSource *> sources_;
  std::vector<std::unique_ptr<AsyncCall>> runs_;
};

/* A context nobody iterates, or the default one (no loop runs in these
 * tests), with sources on it freed and torn down at the end. */
class DirectRunTest : public ::testing::Test {
 protected:
  void use_default_context() {
    g_main_context_unref(context_);
    context_ = g_main_context_ref(g_main_context_default());
  }
  CommandSource *make_source(Witness *witness) {
    CommandSource *source = command_source_new_full(&Witness::dispatch, witness, FALSE, context_);
    sources_.push_back(source);
    return source;
  }
  void TearDown() override {
    for (CommandSource *source : sources_)
      command_source_free(source);
    larkspin_test::drain(context_);
    g_main_context_unref(context_);
  }

  GMainContext *context_ = g_main_context_new();
  std::vector<CommandSource *> sources_;
};

/* A thread that holds the context runs its command at once, but only a
 * thread that iterates the context becomes the source's: a later call from
 * another thread runs in its own thread instead of waiting for the holder,
 * which has let go and gone. */
struct HolderCase {
  const char *name;
  bool default_context;
  bool nested; /* inside a direct run's dispatcher, else after a bare acquire */
};

class HolderIsNotLearnt : public DirectRunTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderIsNotLearnt, ALaterCallRunsInItsCaller) {
  const HolderCase &c = GetParam();
  if (c.default_context)
    use_default_context();
  LogCapture log;
  Witness first_witness, witness;
  CommandSource *first = make_source(&first_witness);
  CommandSource *source = make_source(&witness);
  GMainContext *context = context_;
  std::atomic<gboolean> held_call{FALSE};
  AsyncCall holder([&]() -> gboolean {
    if (c.nested) {
      first_witness.hook = [&] { held_call = command_source_execute(source, kRecord, nullptr); };
      return command_source_execute(first, kHook, nullptr);
    }
    if (!g_main_context_acquire(context))
      return FALSE;
    held_call = command_source_execute(source, kRecord, nullptr);
    g_main_context_release(context);
    return TRUE;
  });
  ASSERT_TRUE(result_or_exit(holder, "the holder"));
  ASSERT_TRUE(held_call.load());

  std::atomic<GThread *> caller{nullptr};
  AsyncCall later([&] {
    caller = g_thread_self();
    return command_source_execute(source, kRecord, nullptr);
  });
  EXPECT_TRUE(result_or_exit(later, "a call after the holder let go"));
  EXPECT_EQ(witness.calls.load(), 2);
  EXPECT_EQ(witness.thread.load(), caller.load());
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

INSTANTIATE_TEST_SUITE_P(
    DirectRunTest, HolderIsNotLearnt,
    ::testing::Values(HolderCase{"AcquiredOnANewContext", false, false},
                      HolderCase{"AcquiredOnTheDefaultContext", true, false},
                      HolderCase{"NestedOnANewContext", false, true},
                      HolderCase{"NestedOnTheDefaultContext", true, true}),
    [](const auto &info) { return std::string(info.param.name); });

/* Callers refused the context by another caller's direct run wait for it;
 * that run frees their source and tears it down meanwhile (it holds the
 * context, so it may iterate it). Each waiter then finds its source
 * disposed and returns FALSE, touching no freed memory. */
class WaitersForADirectRun : public DirectRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(WaitersForADirectRun, OutliveTheTeardownOfTheirSource) {
  const int waiters = GetParam();
  LogCapture log;
  Witness runner_witness, witness;
  CommandSource *runner_source = make_source(&runner_witness);
  CommandSource *source = command_source_new_full(&Witness::dispatch, &witness, FALSE, context_);
  GMainContext *context = context_;
  std::vector<std::unique_ptr<AsyncCall>> waiting;
  runner_witness.hook = [&] {
    for (int w = 0; w < waiters; w++)
      waiting.push_back(std::make_unique<AsyncCall>(
          [source] { return command_source_execute(source, kRecord, nullptr); }));
    /* Inside, so the teardown cannot come first; then into their wait. */
    if (!larkspin_test::wait_for_calls_inside(source, waiters))
      ADD_FAILURE() << "the waiters never called";
    g_usleep(50000);
    command_source_free(source);
    larkspin_test::drain(context);
  };
  AsyncCall run([&] { return command_source_execute(runner_source, kHook, nullptr); });
  EXPECT_TRUE(result_or_exit(run, "the direct run"));
  for (auto &waiter : waiting)
    EXPECT_FALSE(result_or_exit(*waiter, "a caller waiting for the direct run"));
  EXPECT_EQ(witness.calls.load(), 0);
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

INSTANTIATE_TEST_SUITE_P(DirectRunTest, WaitersForADirectRun, ::testing::Values(1, 2),
                         [](const auto &info) { return std::to_string(info.param) + "Waiters"; });

/* Direct runs under way on many contexts wait for calls on sixteen
 * others, each held by a loop of its own, busy in a callback, that the
 * calling source has not learnt yet: each caller is refused the context by
 * that loop and queues for it. None takes another context's direct run for
 * the owner of its own and waits for it. */
TEST_F(DirectRunTest, DirectRunsOnOtherContextsHoldNoCall) {
  constexpr int kRunners = 32;
  constexpr int kOthers = 16;
  LogCapture log;
  auto runs = std::make_unique<BlockedDirectRuns>(kRunners);

  struct Other {
    GMainContext *context = g_main_context_new();
    std::unique_ptr<larkspin_test::LoopThread> loop;
    std::atomic<int> busy{0}; /* 1: the loop is in the callback; 2: let it go */
    Witness witness;
    CommandSource *source = nullptr;
    std::unique_ptr<AsyncCall> call;
  };
  std::vector<std::unique_ptr<Other>> others;
  for (int i = 0; i < kOthers; i++) {
    auto other = std::make_unique<Other>();
    other->loop = std::make_unique<larkspin_test::LoopThread>(other->context);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
          auto *busy = static_cast<std::atomic<int> *>(data);
          busy->store(1);
          wait_until([busy] { return busy->load() == 2; });
          return G_SOURCE_REMOVE;
        },
        &other->busy, nullptr);
    g_source_attach(idle, other->context);
    g_source_unref(idle);
    ASSERT_TRUE(wait_until([&] { return other->busy.load() == 1; }));
    other->source = command_source_new_full(&Witness::dispatch, &other->witness, FALSE,
                                            other->context);
    CommandSource *source = other->source;
    other->call = std::make_unique<AsyncCall>(
        [source] { return command_source_execute(source, kRecord, nullptr); });
    others.push_back(std::move(other));
  }
  /* Queued for the loops, at once, while the direct runs still run; then
   * the loops get on with it. */
  int queued = 0;
  for (auto &other : others) {
    CommandSource *source = other->source;
    if (wait_until([source] { return command_source_get_command_count(source) == 1; }, 2.0))
      queued++;
    other->busy = 2;
  }
  EXPECT_EQ(queued, kOthers);
  int answered = 0;
  for (auto &other : others)
    if (result_or_exit(*other->call, "a call queued for another context's loop") &&
        other->witness.thread.load() == other->loop->thread())
      answered++;
  runs.reset();
  EXPECT_EQ(answered, kOthers);
  for (auto &other : others) {
    command_source_free(other->source);
    other->loop.reset();
    larkspin_test::drain(other->context);
    g_main_context_unref(other->context);
  }
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

/* Direct runs under way in the parent at fork() leave nothing the child's
 * own contexts see: on each new context with a loop of the child's, a
 * source made after that loop began is answered by it. */
TEST_F(DirectRunTest, AForkedChildsNewContextsDoNotSeeTheParentsDirectRuns) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in the child of a multi-threaded fork";
#endif
  constexpr int kParentRuns = 32;
  constexpr int kChildContexts = 8;
  LogCapture log;
  auto runs = std::make_unique<BlockedDirectRuns>(kParentRuns);

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    /* Only this thread exists here: no capture of the parent's, no gtest. */
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                              nullptr);
    int answered = 0;
    for (int i = 0; i < kChildContexts; i++) {
      GMainContext *context = g_main_context_new();
      larkspin_test::LoopThread loop(context);
      Witness witness;
      CommandSource *source = command_source_new_full(&Witness::dispatch, &witness, FALSE, context);
      if (command_source_execute(source, kRecord, nullptr) && witness.thread.load() == loop.thread())
        answered++;
      command_source_free(source);
    }
    _exit(answered == kChildContexts ? 0 : 1);
  }
  int status = -1;
  bool ended = wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 10.0);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  runs.reset();
  ASSERT_TRUE(ended) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(only_no_mainloop_criticals(log.messages()));
}

}  // namespace
