/* Command sources with numbered commands: routing, direct runs, ordering,
 * dispose and teardown, preconditions. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commandsource/commandsource.h"
#include "test_support.h"

using larkspin_test::LogCapture;
using larkspin_test::LoopThread;

/* Counts free() in every thread, where the process's allocator is the C
 * library's: the test binary's definition comes before it. */
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void __libc_free(void *memory);
namespace {
// Relaxed increments are enough: the teardown test reads the counter before and after a drain on
// the thread that does the draining, so it sees its own increments in order.
std::atomic<uint64_t> frees{0};
}
extern "C" void free(void *memory) noexcept {
  // A null pointer releases no block, so it is left out of the count. Otherwise the difference
  // between two readings would not be a number of blocks.
  if (memory != nullptr)
    frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(memory);
}
namespace {
// Both branches of the conditional define the same two functions, so the tests compile unchanged
// in either build and ask here whether the numbers mean anything.
bool frees_counted() { return true; }
uint64_t frees_so_far() { return frees.load(); }
}  // namespace
#else
namespace {
// With a sanitizer the counter reads a constant 0 and every difference is 0, so a test must check
// this before it compares counts.
bool frees_counted() { return false; }
uint64_t frees_so_far() { return 0; }
}  // namespace
#endif

namespace {

// Compared with the captured log as a whole string, so it has to match the logged text character
// for character.
const char *const kNoMainloop = "No mainloop has been registered, executing command directly";

// One run of the dispatcher. The thread is taken inside the dispatcher, so it tells who really ran
// the command, not who submitted it.
struct Call {
  guint32 command;
  gpointer data;
  GThread *thread;
};

/* Dispatcher user data: records every call; a hook may act inside it. */
struct Recorder {
  // Guards `calls` but not `hook`. A test therefore sets the hook before it submits, or before it
  // iterates the context for, the commands that are to see it.
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<void(guint32)> hook;

  // Returns a copy, so a test can index and iterate it while the loop thread goes on appending.
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  size_t count() { return snapshot().size(); }

  static void dispatch(guint32 command, gpointer data, gpointer user_data) {
    auto *self = static_cast<Recorder *>(user_data);
    {
      // The lock ends with this block, before the hook runs. A hook may execute a nested command,
      // which enters dispatch again on the same thread, or block on a gate while the test calls
      // count(); holding this non-recursive mutex across it would deadlock both.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calls.push_back({command, data, g_thread_self()});
    }
    if (self->hook)
      self->hook(command);
  }
};

/* A gate a dispatcher can block on until the test opens it. */
class Gate {
 public:
  // Reports the arrival, then blocks; waiting on the condition releases the mutex, which lets
  // wait_entered() and open() get in. Both flags stay set once set, so after open() a later wait()
  // returns at once.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
  }
  // Works in either order: if the dispatcher arrived first, the flag is already set and this
  // returns without sleeping.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // One condition variable serves both directions, the dispatcher waiting for `open_` and the
    // test waiting for `entered_`, so all waiters are woken and each checks its own flag.
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;
  bool open_ = false;
};

// Gives each test its own context, recorder and log. Sources are not cleaned up here: a test frees
// its own, and where no loop thread is running it drains the context afterwards, because a freed
// source stays attached until the context is iterated. A LoopThread is a local of the test body,
// so it is gone before TearDown drops the context.
class CommandSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { g_main_context_unref(context); }

  CommandSource *make_source() {
    // The recorder is handed over by address, so it has to outlive every command the source may
    // still dispatch; as a fixture member it does.
    return command_source_new_full(&Recorder::dispatch, &recorder, FALSE, context);
  }
  /* The source's id, to see whether it is still attached. */
  static guint source_id(CommandSource *command_source) {
    // The cast treats the command source as the GSource it starts with. Take the id while the
    // source is alive; attached() then needs just the number and never touches a source that may
    // be gone.
    return g_source_get_id(reinterpret_cast<GSource *>(command_source));
  }
  bool attached(guint id) { return g_main_context_find_source_by_id(context, id) != nullptr; }

  GMainContext *context = g_main_context_new();
  Recorder recorder;
  LogCapture log;
};

TEST_F(CommandSourceTest, SynchronousCommandRunsOnTheLoopThreadAndWaits) {
  int payload = 0;
  CommandSource *source = make_source();
  {
    // The inner block ends the loop thread's scope before the log is checked, so messages from the
    // teardown of the source count too.
    LoopThread loop(context);
    // `payload` is a plain int written on the loop thread and read here. That is sound because the
    // synchronous call orders the write before its return.
    recorder.hook = [&](guint32) { payload = 42; };
    EXPECT_TRUE(command_source_execute(source, 7, &payload));
    /* The call returned only after the dispatcher ran. */
    EXPECT_EQ(payload, 42);
    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, 7u);
    EXPECT_EQ(calls[0].data, &payload);
    EXPECT_EQ(calls[0].thread, loop.thread());
    EXPECT_TRUE(command_source_wait_for_mainloop(source));
    command_source_free(source);
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(CommandSourceTest, NullDataIsValidForBothKindsOfExecute) {
  CommandSource *source = make_source();
  LoopThread loop(context);
  EXPECT_TRUE(command_source_execute(source, 1, nullptr));
  EXPECT_TRUE(command_source_execute_async(source, 2, nullptr));
  // An asynchronous call returns without waiting for the dispatcher, so its run has to be polled
  // for.
  ASSERT_TRUE(larkspin_test::wait_until([&] { return recorder.count() == 2; }));
  for (const Call &call : recorder.snapshot()) {
    SCOPED_TRACE(call.command);
    EXPECT_EQ(call.data, nullptr);
    EXPECT_EQ(call.thread, loop.thread());
  }
  command_source_free(source);
}

TEST_F(CommandSourceTest, FromTheContextThreadSyncRunsAtOnceAndAsyncRunsLater) {
  CommandSource *source = make_source();
  std::vector<guint32> order;
  // Drain makes this thread the context's thread. Dispatching 1 enters this hook, which queues 3
  // and then executes 2 on the spot, re-entering the hook one level deeper; the test for command 1
  // keeps that from recursing further. The order is therefore 1, 2, 3, although 3 was submitted
  // before 2.
  recorder.hook = [&](guint32 command) {
    order.push_back(command);
    if (command == 1) {
      EXPECT_TRUE(command_source_execute_async(source, 3, nullptr));
      EXPECT_TRUE(command_source_execute(source, 2, nullptr));
      /* The synchronous one already ran, ahead of the queued one. */
      EXPECT_EQ(order, (std::vector<guint32>{1, 2}));
      // The one command counted is 3. Command 1 has left the queue although its dispatcher is
      // still running, and 2 was never left waiting in it.
      EXPECT_EQ(command_source_get_command_count(source), 1u);
    }
  };
  ASSERT_TRUE(command_source_execute_async(source, 1, nullptr));
  larkspin_test::drain(context);
  EXPECT_EQ(order, (std::vector<guint32>{1, 2, 3}));
  for (const Call &call : recorder.snapshot())
    EXPECT_EQ(call.thread, g_thread_self());
  command_source_free(source);
  larkspin_test::drain(context);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(CommandSourceTest, WithoutAKnownThreadSyncRunsDirectlyAfterACritical) {
  CommandSource *source = make_source();
  // Nobody has iterated the context, so the source knows no thread to hand the command to. The
  // call runs the dispatcher in the caller and still returns TRUE.
  EXPECT_TRUE(command_source_execute(source, 5, nullptr));
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, g_thread_self());
  EXPECT_EQ(log.messages(), std::vector{LogCapture::critical(kNoMainloop)});
  // Zero shows that the direct run left nothing queued that a later iteration would run a second
  // time.
  EXPECT_EQ(command_source_get_command_count(source), 0u);
  command_source_free(source);
  larkspin_test::drain(context);
}

TEST_F(CommandSourceTest, AsyncWithNobodyIteratingStaysQueuedInOrder) {
  CommandSource *source = make_source();
  for (guint32 i = 0; i < 5; i++)
    EXPECT_TRUE(command_source_execute_async(source, i, nullptr));
  EXPECT_EQ(command_source_get_command_count(source), 5u);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_TRUE(log.messages().empty());

  /* One command per dispatch, first in first out. */
  for (guint32 i = 0; i < 5; i++) {
    // The iteration does not block, so a missing command shows up as a failed expectation and not
    // as a hang. With five queued, the first pass handles command 0 and leaves 4, the last handles
    // command 4 and leaves 0.
    EXPECT_TRUE(g_main_context_iteration(context, FALSE));
    EXPECT_EQ(recorder.count(), i + 1);
    EXPECT_EQ(recorder.snapshot()[i].command, i);
    EXPECT_EQ(command_source_get_command_count(source), 4 - i);
  }
  command_source_free(source);
  larkspin_test::drain(context);
}

TEST_F(CommandSourceTest, OtherSourcesRunBetweenTwoCommands) {
  CommandSource *source = make_source();
  int idle_runs = 0;
  GSource *idle = g_idle_source_new();
  // Idle sources default to a lower priority and would wait until the command queue was empty. At
  // the default priority the idle source gets its turn in the same iteration as a command.
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  // Returns TRUE for the first two runs and FALSE on the third, which removes the idle source and
  // lets the drain below come to an end.
  g_source_set_callback(
      idle, [](gpointer runs) { return ++*static_cast<int *>(runs) < 3 ? TRUE : FALSE; },
      &idle_runs, nullptr);
  g_source_attach(idle, context);
  // The context took its own reference on attaching, so the source lives on until its callback
  // returns FALSE.
  g_source_unref(idle);
  for (guint32 i = 0; i < 3; i++)
    command_source_execute_async(source, i, nullptr);
  // The command source was attached first, so at equal priority it goes first in each iteration.
  // Command 0 sees 0 idle runs, command 1 sees 1 and command 2 sees 2; two commands handled in one
  // dispatch would break the match.
  recorder.hook = [&](guint32 command) { EXPECT_EQ(idle_runs, static_cast<int>(command)); };
  EXPECT_TRUE(g_main_context_iteration(context, FALSE));
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(idle_runs, 1);
  larkspin_test::drain(context);
  EXPECT_EQ(recorder.count(), 3u);
  command_source_free(source);
  larkspin_test::drain(context);
}

TEST_F(CommandSourceTest, DisposeRefusesNewCommandsAndRunsQueuedOnes) {
  CommandSource *source = make_source();
  command_source_execute_async(source, 1, nullptr);
  command_source_execute_async(source, 2, nullptr);
  command_source_dispose(source);
  // No thread is known here either, yet a disposed source neither runs the command directly nor
  // logs the critical message: the refusal comes first. The count of 2 below shows that the
  // refused asynchronous command was not queued.
  EXPECT_FALSE(command_source_execute(source, 3, nullptr));
  EXPECT_FALSE(command_source_execute_async(source, 4, nullptr));
  EXPECT_EQ(command_source_get_command_count(source), 2u);
  larkspin_test::drain(context);
  EXPECT_EQ(command_source_get_command_count(source), 0u);
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.snapshot()[1].command, 2u);
  EXPECT_TRUE(log.messages().empty());
  // Dispose does not replace free: the source still has to be released after its queue has run
  // dry.
  command_source_free(source);
  larkspin_test::drain(context);
}

/* The blocks a teardown releases, counted against that of an empty source:
 * the discarded commands' entries go with it. (Under the sanitizers, which
 * own free(), LeakSanitizer checks the same at the end of the process.) */
TEST_F(CommandSourceTest, FreeDiscardsQueuedCommandsAndDestroysTheSource) {
  constexpr guint32 kQueued = 3;
  // Builds a source with the given number of queued commands, frees it and returns how many blocks
  // the following drain releases.
  auto teardown_frees = [this](guint32 queued) {
    CommandSource *source = make_source();
    guint id = source_id(source);
    for (guint32 i = 0; i < queued; i++)
      EXPECT_TRUE(command_source_execute_async(source, i, nullptr));
    command_source_free(source);
    // Freeing leaves the source attached; its destruction waits for the next iteration of the
    // context. From here on it is identified by id, since the drain may release its memory.
    EXPECT_TRUE(attached(id));
    // Read after command_source_free, so that only what the drain releases is measured.
    uint64_t before = frees_so_far();
    larkspin_test::drain(context);
    uint64_t released = frees_so_far() - before;
    EXPECT_FALSE(attached(id));
    return released;
  };
  uint64_t empty = teardown_frees(0);
  uint64_t with_commands = teardown_frees(kQueued);
  EXPECT_EQ(recorder.count(), 0u);
  if (frees_counted()) {
    // The empty run gives the cost of the source itself. Subtracting it leaves one block per
    // discarded command: if an empty source took n frees, three queued commands must take n + 3.
    EXPECT_EQ(with_commands - empty, kQueued);
  }
}

TEST_F(CommandSourceTest, FreeWakesAQueuedSyncWaiterWithFalse) {
  CommandSource *source = make_source();
  guint id = source_id(source);
  /* Iterating once makes this thread the context's thread. */
  g_main_context_iteration(context, FALSE);
  // This thread is now known and does not iterate again until the drain, so the waiter's command
  // must be queued and stays there; with no known thread it would have run directly in the waiter.
  ASSERT_TRUE(command_source_wait_for_mainloop(source));

  // -1 is neither TRUE nor FALSE, so it stands for a call that has not returned yet.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = command_source_execute(source, 9, nullptr); });
  // Free may come only once the command is queued. Freed earlier, the source would be used by a
  // thread that has yet to make its call.
  ASSERT_TRUE(larkspin_test::wait_until([&] { return command_source_get_command_count(source) == 1; }));
  EXPECT_EQ(result, -1);
  command_source_free(source);
  larkspin_test::drain(context);
  waiter.join();
  EXPECT_EQ(result, FALSE);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_FALSE(attached(id));
}

TEST_F(CommandSourceTest, FreeWhileTheCommandIsHandledLetsTheWaiterSucceed) {
  CommandSource *source = make_source();
  guint id = source_id(source);
  Gate gate;
  recorder.hook = [&](guint32) { gate.wait(); };
  LoopThread loop(context);

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = command_source_execute(source, 9, nullptr); });
  // Once the dispatcher has entered the gate, the command is past the point where free could
  // discard it. Without this wait, free might find it still queued and the waiter would get FALSE.
  gate.wait_entered();
  command_source_free(source);
  // The dispatcher is still held at the gate, so the source cannot have been destroyed yet and can
  // still be asked; it refuses new work.
  EXPECT_FALSE(command_source_execute_async(source, 10, nullptr));
  gate.open();
  waiter.join();
  EXPECT_EQ(result, TRUE);
  // The loop thread destroys the source in its own time, possibly after the waiter has returned,
  // so this is polled.
  ASSERT_TRUE(larkspin_test::wait_until([&] { return !attached(id); }));
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(CommandSourceTest, DefaultContextSourceRoutesToTheRegisteredThread) {
  // The registered thread belongs to the process, not to a context, so this holds only while
  // nothing earlier in the same process has registered one.
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  std::mutex mutex;
  std::condition_variable cond;
  bool registered = false, go = false;
  GThread *loop_thread = nullptr;
  std::thread loop([&] {
    command_source_register_mainloop_thread();
    std::unique_lock<std::mutex> lock(mutex);
    loop_thread = g_thread_self();
    registered = true;
    cond.notify_all();
    // Holds the registered thread back from iterating, so that the caller below can be seen queued
    // on the strength of the registration alone.
    cond.wait(lock, [&] { return go; });
    // Released before the thread starts to iterate, so the mutex is not held across dispatches and
    // blocking polls.
    lock.unlock();
    /* Iterate the default context until the command has run. */
    while (recorder.count() == 0)
      g_main_context_iteration(nullptr, TRUE);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return registered; });
  }
  EXPECT_EQ(command_source_get_mainloop_thread(), loop_thread);

  CommandSource *source = command_source_new(&Recorder::dispatch, &recorder);
  // Stays -1 while the caller waits. A direct run in the caller would have set it and left the
  // queue empty.
  std::atomic<int> result{-1};
  std::thread caller([&] { result = command_source_execute(source, 3, nullptr); });
  /* Queued and waiting, before the default context was ever iterated. */
  ASSERT_TRUE(larkspin_test::wait_until([&] { return command_source_get_command_count(source) == 1; }));
  EXPECT_EQ(result, -1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
    cond.notify_all();
  }
  caller.join();
  loop.join();
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(recorder.snapshot()[0].thread, loop_thread);
  EXPECT_TRUE(log.messages().empty());
  command_source_free(source);
  larkspin_test::drain(nullptr);
}

TEST_F(CommandSourceTest, ANewLoopThreadOnTheSameContextIsNeverMadeToWaitOnItself) {
  CommandSource *source = make_source();
  {
    LoopThread first(context);
    EXPECT_TRUE(command_source_execute(source, 1, nullptr));
  }
  /* The recorded thread is now stale; a new thread iterates the context. */
  std::atomic<int> nested{-1};
  // Command 2 runs on the second loop thread and calls back into the source from there. If the
  // source still trusted its stale record, it would queue command 3 for a loop that is busy in
  // this very hook, and the call would never return.
  recorder.hook = [&](guint32 command) {
    if (command == 2)
      nested = command_source_execute(source, 3, nullptr);
  };
  LoopThread second(context);
  EXPECT_TRUE(command_source_execute(source, 2, nullptr));
  EXPECT_EQ(nested, TRUE);
  auto calls = recorder.snapshot();
  // Command 1 ran on the first thread, 2 and its nested 3 on the second.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].thread, second.thread());
  EXPECT_EQ(calls[2].thread, second.thread());
  EXPECT_TRUE(log.messages().empty());
  command_source_free(source);
}

/* A thread that ends gives its GThread back, and a later thread may get
 * the same address. Such a thread must not pass for the loop thread the
 * source knew and run the dispatcher itself, beside the new loop thread. */
TEST_F(CommandSourceTest, ALaterThreadAtAnEndedLoopThreadsAddressIsNotTakenForIt) {
  CommandSource *source = make_source();
  GThread *ended = nullptr;
  {
    LoopThread first(context);
    // Kept as a bare address for comparison. The GThread behind it may be released when the loop
    // thread ends, so it is never dereferenced.
    ended = first.thread();
    EXPECT_TRUE(command_source_execute(source, 1, nullptr));
  }
  /* A GLib thread (same allocation as a loop thread's) that reports its
   * GThread, then waits to be told whether to call. */
  struct Candidate {
    std::mutex mutex;
    std::condition_variable cond;
    GThread *self = nullptr;
    enum { kWaiting, kCall, kLeave } order = kWaiting;
    CommandSource *source;
    gboolean *result;
    // Declared last on purpose: members are initialised in declaration order, and g_thread_new
    // starts run() at once, which uses the mutex, the condition, `order`, `source` and `result`.
    GThread *thread;

    Candidate(CommandSource *source_, gboolean *result_)
        : source(source_), result(result_), thread(g_thread_new("candidate", run, this)) {}
    static gpointer run(gpointer data) {
      auto *self = static_cast<Candidate *>(data);
      std::unique_lock<std::mutex> lock(self->mutex);
      self->self = g_thread_self();
      self->cond.notify_all();
      self->cond.wait(lock, [self] { return self->order != kWaiting; });
      if (self->order == kCall) {
        // The call below waits for the loop thread, and the mutex need not be held during that
        // time.
        lock.unlock();
        *self->result = command_source_execute(self->source, 2, nullptr);
      }
      return nullptr;
    }
    GThread *wait_self() {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [this] { return self != nullptr; });
      return self;
    }
    // Gives the order and joins the thread. The lock is dropped before the join, because the
    // candidate must take the mutex again to wake up. Call it exactly once per candidate: no
    // destructor joins the thread, and a second join is invalid.
    void tell(decltype(order) what) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        order = what;
      }
      cond.notify_all();
      g_thread_join(thread);
    }
  };
  gboolean result = FALSE;
  std::unique_ptr<Candidate> reused;
  // Address reuse is up to the allocator, so it is tried up to 200 times. A candidate that does
  // not match is told to leave and joined before the next one starts, which gives its GThread
  // back; a match stays blocked and so keeps the address occupied.
  for (int attempt = 0; attempt < 200 && !reused; attempt++) {
    auto candidate = std::make_unique<Candidate>(source, &result);
    if (candidate->wait_self() == ended)
      reused = std::move(candidate);
    else
      candidate->tell(Candidate::kLeave);
  }
  // Every candidate has been joined by now, so the source can be freed with no thread left to use
  // it.
  if (!reused) {
    command_source_free(source);
    larkspin_test::drain(context);
    GTEST_SKIP() << "no later thread got the ended loop thread's address";
  }
  // Started while the candidate still holds the old address, so the new loop thread is certain to
  // have a different GThread.
  LoopThread second(context);
  reused->tell(Candidate::kCall);
  // `result` needs no atomic: the candidate wrote it before tell() joined it.
  EXPECT_TRUE(result);
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  // A source that compared addresses alone would have run command 2 in the candidate, and its
  // thread would differ here.
  EXPECT_EQ(calls[1].thread, second.thread());
  command_source_free(source);
}

TEST_F(CommandSourceTest, WaitForMainloopGivesUpAfterAboutASecond) {
  CommandSource *source = make_source();
  gint64 start = g_get_monotonic_time();
  EXPECT_FALSE(command_source_wait_for_mainloop(source));
  // Microseconds: 900 * 1000 is 0.9 s, which leaves some slack below the nominal second.
  EXPECT_GE(g_get_monotonic_time() - start, 900 * 1000);
  // A single iteration that dispatches nothing is enough to make this thread known, and the second
  // wait then succeeds.
  g_main_context_iteration(context, FALSE);
  EXPECT_TRUE(command_source_wait_for_mainloop(source));
  command_source_free(source);
  larkspin_test::drain(context);
}

/* A waiter returns when the source learns its thread, not at the next step
 * of a polling interval: over several first iterations, the typical delay
 * from the iteration to the return is far below a 10 ms step (whose delays
 * would spread evenly up to 10 ms). */
TEST_F(CommandSourceTest, WaitForMainloopReturnsAsSoonAsTheThreadIsKnown) {
  // Odd, so that the sorted delays have a true middle element: index 9 / 2 = 4, with four trials
  // on either side.
  constexpr int kTrials = 9;
  std::vector<gint64> delays;
  for (int trial = 0; trial < kTrials; trial++) {
    // Needs a fresh context and source each time, since a source that already knows its thread
    // would return without waiting.
    GMainContext *own = g_main_context_new();
    CommandSource *source = command_source_new_full(&Recorder::dispatch, &recorder, FALSE, own);
    std::atomic<gint64> returned_at{0};
    larkspin_test::AsyncCall waiter([source, &returned_at] {
      gboolean known = command_source_wait_for_mainloop(source);
      returned_at = g_get_monotonic_time();
      return known;
    });
    g_usleep(2000); /* the waiter is asleep by now */
    gint64 iterated_at = g_get_monotonic_time();
    g_main_context_iteration(own, FALSE); /* its prepare learns this thread */
    // Fetching the result first makes sure the waiter has stored `returned_at` before it is read
    // below.
    std::optional<gboolean> known = waiter.result();
    ASSERT_TRUE(known.has_value());
    EXPECT_TRUE(*known);
    delays.push_back(returned_at.load() - iterated_at);
    command_source_free(source);
    larkspin_test::drain(own);
    g_main_context_unref(own);
  }
  std::sort(delays.begin(), delays.end());
  // Delays spread evenly over a 10 ms step would have a median near 5000, well above this limit.
  // Taking the median lets up to four trials of nine be slowed by a busy machine without failing
  // the test.
  EXPECT_LT(delays[kTrials / 2], 3000) << "median delay, in microseconds";
}

/* Commands from many threads reach a loop that keeps falling asleep: none is
 * lost, each runs once, and synchronous callers see their own result. */
TEST_F(CommandSourceTest, ManyThreadsMixingSyncAndAsyncLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 500;
  // Sized once at construction, since atomics can be neither copied nor moved when a vector grows.
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  recorder.hook = [&](guint32 command) { runs[command]++; };
  CommandSource *source = make_source();
  LoopThread loop(context);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Gives each command a number of its own, which doubles as its index in `runs`: thread 2
        // at i = 7 sends 2 * 500 + 7 = 1007. The range is 0 to 3999.
        guint32 command = t * kPerThread + i;
        if (i % 3 == 0)
          EXPECT_TRUE(command_source_execute(source, command, nullptr));
        else
          EXPECT_TRUE(command_source_execute_async(source, command, nullptr));
        if (i % 50 == 0)
          g_usleep(200); /* let the loop go back to sleep */
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  // Joining the submitters proves that the commands were accepted, not that they ran: two of three
  // are asynchronous and may still be queued.
  ASSERT_TRUE(larkspin_test::wait_until(
      [&] { return recorder.count() == static_cast<size_t>(kThreads * kPerThread); }));
  for (auto &count : runs)
    EXPECT_EQ(count, 1);
  command_source_free(source);
}

/* `call` returns the function's result, or nothing for a function that
 * returns none. */
struct PreconditionCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and made of
  // characters GoogleTest accepts there.
  const char *name;
  // Gets both sources whatever the case needs; cases about a null source or about creation ignore
  // them.
  std::function<std::optional<gboolean>(CommandSource *numbered, CommandSource *odd_runner)> call;
  std::optional<gboolean> expected;
  const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const PreconditionCase &c, std::ostream *os) { *os << c.name; }

class CommandSourcePreconditionTest : public ::testing::TestWithParam<PreconditionCase> {};

TEST_P(CommandSourcePreconditionTest, FailsWithTheExactMessageAndChangesNothing) {
  GMainContext *context = g_main_context_new();
  Recorder recorder;
  CommandSource *numbered = command_source_new_full(&Recorder::dispatch, &recorder, FALSE, context);
  /* use_runner 2 with a dispatcher: neither a numbered nor a runner source. */
  CommandSource *odd = command_source_new_full(&Recorder::dispatch, &recorder, 2, context);
  ASSERT_NE(odd, nullptr);
  {
    // The capture covers just the call under test, so the comparison fails on any additional
    // message as well as on a missing one.
    LogCapture log;
    // Two empty optionals compare equal, which is how the functions without a result pass.
    EXPECT_EQ(GetParam().call(numbered, odd), GetParam().expected);
    EXPECT_EQ(log.messages(), std::vector{LogCapture::critical(GetParam().message)});
  }
  /* Both sources still take commands. */
  EXPECT_EQ(command_source_get_command_count(numbered), 0u);
  EXPECT_EQ(command_source_get_command_count(odd), 0u);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_TRUE(command_source_execute_async(numbered, 1, nullptr));
  larkspin_test::drain(context);
  EXPECT_EQ(recorder.count(), 1u);
  command_source_free(numbered);
  command_source_free(odd);
  larkspin_test::drain(context);
  g_main_context_unref(context);
}

// A valid function pointer for the run calls on the odd source, which leaves the kind of source as
// the one thing to object to. It is never called.
void noop_function(gpointer, gpointer) {}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandSourcePreconditionTest,
    ::testing::Values(
        PreconditionCase{"NewWithoutDispatcher",
                         [](CommandSource *, CommandSource *) {
                           return command_source_new_full(nullptr, nullptr, FALSE, nullptr) !=
                                  nullptr;
                         },
                         FALSE,
                         "command_source_new_full: assertion 'dispatcher != NULL || use_runner "
                         "== TRUE' failed"},
        PreconditionCase{"NewWithoutDispatcherRunnerTwo",
                         [](CommandSource *, CommandSource *) {
                           // The condition compares with TRUE, which is 1, so a value of 2 does
                           // not excuse the missing dispatcher although C would treat it as true.
                           return command_source_new_full(nullptr, nullptr, 2, nullptr) != nullptr;
                         },
                         FALSE,
                         "command_source_new_full: assertion 'dispatcher != NULL || use_runner "
                         "== TRUE' failed"},
        PreconditionCase{"NewShortWithoutDispatcher",
                         [](CommandSource *, CommandSource *) {
                           // The short form reports the name of the full one, because the check
                           // sits in the function it passes its arguments to.
                           return command_source_new(nullptr, nullptr) != nullptr;
                         },
                         FALSE,
                         "command_source_new_full: assertion 'dispatcher != NULL || use_runner "
                         "== TRUE' failed"},
        PreconditionCase{"ExecuteNull",
                         [](CommandSource *, CommandSource *) {
                           return command_source_execute(nullptr, 1, nullptr);
                         },
                         FALSE, "command_source_execute: assertion 'command_source != NULL' failed"},
        PreconditionCase{"ExecuteAsyncNull",
                         [](CommandSource *, CommandSource *) {
                           return command_source_execute_async(nullptr, 1, nullptr);
                         },
                         FALSE,
                         "command_source_execute_async: assertion 'command_source != NULL' failed"},
        PreconditionCase{"ExecuteOnOddSource",
                         [](CommandSource *, CommandSource *odd) {
                           // The value 2 is kept as given, so it fails the comparison with FALSE
                           // here and the one with TRUE in the run cases below.
                           return command_source_execute(odd, 1, nullptr);
                         },
                         FALSE,
                         "command_source_execute: assertion 'command_source->is_runner == FALSE' "
                         "failed"},
        PreconditionCase{"ExecuteAsyncOnOddSource",
                         [](CommandSource *, CommandSource *odd) {
                           return command_source_execute_async(odd, 1, nullptr);
                         },
                         FALSE,
                         "command_source_execute_async: assertion 'command_source->is_runner == "
                         "FALSE' failed"},
        PreconditionCase{"RunOnOddSource",
                         [](CommandSource *, CommandSource *odd) {
                           return command_source_run(odd, noop_function, nullptr);
                         },
                         FALSE,
                         "command_source_run: assertion 'command_source->is_runner == TRUE' "
                         "failed"},
        PreconditionCase{"RunAsyncOnOddSource",
                         [](CommandSource *, CommandSource *odd) {
                           return command_source_run_async(odd, noop_function, nullptr);
                         },
                         FALSE,
                         "command_source_run_async: assertion 'command_source->is_runner == TRUE' "
                         "failed"},
        PreconditionCase{"DisposeNull",
                         [](CommandSource *, CommandSource *) -> std::optional<gboolean> {
                           command_source_dispose(nullptr);
                           // There is no result to compare, so this case rests on the logged
                           // message and on the sources being unchanged afterwards.
                           return std::nullopt;
                         },
                         std::nullopt,
                         "command_source_dispose: assertion 'command_source != NULL' failed"},
        PreconditionCase{"FreeNull",
                         [](CommandSource *, CommandSource *) -> std::optional<gboolean> {
                           command_source_free(nullptr);
                           return std::nullopt;
                         },
                         std::nullopt,
                         "command_source_free: assertion 'command_source != NULL' failed"},
        PreconditionCase{"CountNull",
                         [](CommandSource *, CommandSource *) {
                           // The count is unsigned; the cast fits it to the table's common result
                           // type, and a null source yields 0.
                           return static_cast<gboolean>(command_source_get_command_count(nullptr));
                         },
                         0,
                         "command_source_get_command_count: assertion 'command_source != NULL' "
                         "failed"},
        PreconditionCase{"WaitNull",
                         [](CommandSource *, CommandSource *) {
                           return command_source_wait_for_mainloop(nullptr);
                         },
                         FALSE,
                         "command_source_wait_for_mainloop: assertion 'command_source != NULL' "
                         "failed"}),
    [](const ::testing::TestParamInfo<PreconditionCase> &info) { return info.param.name; });

}  // namespace
