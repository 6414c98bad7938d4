/* Synchronous round trip from one thread to a thread iterating a main
 * context: command sources against GLib's hand-written ways and a bare
 * eventfd/condition-variable ping-pong as the floor. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"

namespace {

using larkspin_bench::DoneFlag;
using larkspin_bench::LoopThread;

void empty_dispatcher(guint32, gpointer, gpointer) {}
void empty_function(gpointer, gpointer) {}

void BM_RoundTrip_CommandSourceExecute(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  CommandSource *source = command_source_new_full(empty_dispatcher, nullptr, FALSE, context);
  {
    // The inner scope joins the loop thread before the context's last unref below.
    LoopThread loop(context);
    for (auto _ : state)
      benchmark::DoNotOptimize(command_source_execute(source, 1, nullptr));
    command_source_free(source);
    loop.flush();
  }
  g_main_context_unref(context);
}

void BM_RoundTrip_CommandSourceRun(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  // No dispatcher is given: with the runner flag TRUE, each command_source_run() call brings its
  // own function.
  CommandSource *source = command_source_new_full(nullptr, nullptr, TRUE, context);
  {
    LoopThread loop(context);
    for (auto _ : state)
      benchmark::DoNotOptimize(command_source_run(source, empty_function, nullptr));
    command_source_free(source);
    loop.flush();
  }
  g_main_context_unref(context);
}

void BM_RoundTrip_InvokeFullCond(benchmark::State &state) {
  LoopThread loop;
  DoneFlag flag;
  for (auto _ : state) {
    g_main_context_invoke_full(loop.context(), G_PRIORITY_DEFAULT, DoneFlag::set, &flag, nullptr);
    // wait() also clears the flag, so one DoneFlag serves every iteration.
    flag.wait();
  }
}

void BM_RoundTrip_IdleSourceCond(benchmark::State &state) {
  LoopThread loop;
  DoneFlag flag;
  for (auto _ : state) {
    // Unlike the invoke row, which queues at G_PRIORITY_DEFAULT, an idle source starts at
    // G_PRIORITY_DEFAULT_IDLE.
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, DoneFlag::set, &flag, nullptr);
    g_source_attach(idle, loop.context());
    // The context holds its own reference once attached, and drops it when DoneFlag::set returns
    // G_SOURCE_REMOVE.
    g_source_unref(idle);
    flag.wait();
  }
}

/* The floor: the server blocks in poll() on an eventfd, the client waits on
 * a condition variable. Two wake-ups and nothing else. */
void BM_RoundTrip_FloorEventfdPingPong(benchmark::State &state) {
  int event_fd = eventfd(0, EFD_CLOEXEC);
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  bool stop = false;
  std::thread server([&] {
    larkspin_bench::pin_current_thread(larkspin_bench::bench_cpus().server);
    for (;;) {
      struct pollfd fd = {event_fd, POLLIN, 0};
      poll(&fd, 1, -1);
      uint64_t value;
      // A successful read resets the eventfd counter to zero, so the next poll() blocks again. A
      // failed one goes back to poll() without answering.
      if (read(event_fd, &value, sizeof(value)) != sizeof(value))
        continue;
      bool stopping;
      {
        // Answering and reading `stop` under one lock lets the reply to the last ping also tell
        // the server to leave.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        stopping = stop;
      }
      /* Outside the lock, so that the client does not wake into a held mutex. */
      cond.notify_one();
      if (stopping)
        return;
    }
  });
  const uint64_t one = 1;
  auto ping = [&] {
    if (write(event_fd, &one, sizeof(one)) != sizeof(one))
      state.SkipWithError("eventfd write failed");
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate catches an answer that arrived before the wait began; clearing `done` then
    // readies it for the next ping.
    cond.wait(lock, [&] { return done; });
    done = false;
  };
  for (auto _ : state)
    ping();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  // The server checks `stop` only after a wake-up, so one more ping is needed to get it out of
  // poll(). It answers that ping before returning, so this call ends too.
  ping();
  // Joined before the close, as the server uses the descriptor and the locals captured by
  // reference.
  server.join();
  close(event_fd);
}

// Wall-clock time, because the client sleeps while the other thread works and its own CPU time
// would leave that out.
BENCHMARK(BM_RoundTrip_CommandSourceExecute)->UseRealTime();
BENCHMARK(BM_RoundTrip_CommandSourceRun)->UseRealTime();
BENCHMARK(BM_RoundTrip_InvokeFullCond)->UseRealTime();
BENCHMARK(BM_RoundTrip_IdleSourceCond)->UseRealTime();
BENCHMARK(BM_RoundTrip_FloorEventfdPingPong)->UseRealTime();

}  // namespace
