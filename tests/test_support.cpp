/*
 * Supports GLib main-context tests by recording log output, running loops on helper threads and
 * putting time limits on calls that might block. State crosses threads through a mutex in the log
 * capture and atomics in the loop thread and the witness, so a test can poll while another thread
 * works. The default-context helpers share one process-wide context: a holder acquires it or runs
 * a command directly, runs the body, and lets go before its result is delivered.
 */
#include <cstdio>
#include <cstdlib>

#include "test_support.h"

#include "commandsource/commandsource.h"
#include "commandsource/commandsource_private.h"
#include "mainloop/mainloop.h"

namespace larkspin_test {

LogCapture::LogCapture() {
  previous_handler_ = g_log_set_default_handler(&LogCapture::handler, this);
  // g_log_set_default_handler() returns the old function but not its user data, so the destructor
  // reinstalls that function with NULL data.
  previous_data_ = nullptr;
}

LogCapture::~LogCapture() { g_log_set_default_handler(previous_handler_, previous_data_); }

void LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *text,
                         gpointer self) {
  auto *capture = static_cast<LogCapture *>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  // The mask drops flag bits: a critical logged with G_LOG_FLAG_FATAL is stored as plain
  // G_LOG_LEVEL_CRITICAL and still equals critical(text). A NULL domain becomes "" with has_domain
  // false, which keeps it distinct from a real empty domain.
  capture->messages_.push_back(
      {domain ? domain : "", domain != nullptr,
       static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), text ? text : ""});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<LogMessage> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

LogMessage LogCapture::critical(const std::string &text) {
  return {"", false, G_LOG_LEVEL_CRITICAL, text};
}

LogMessage LogCapture::warning(const std::string &text) {
  return {"", false, G_LOG_LEVEL_WARNING, text};
}

LoopThread::LoopThread(GMainContext *context) : loop_(g_main_loop_new(context, FALSE)) {
  thread_ = g_thread_new("test-loop", &LoopThread::run, this);
  /* The lowest priority: by the time it runs, every other source of the
   * context has been prepared once on the loop's thread. */
  GSource *idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_LOW);
  g_source_set_callback(
      idle,
      [](gpointer self) {
        static_cast<LoopThread *>(self)->iterated_.store(true);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  // Once this ends the loop is known to be running, which the destructor relies on:
  // g_main_loop_run() marks the loop as running when it starts, so a quit issued earlier would be
  // lost.
  while (!iterated_.load())
    g_usleep(100);
}

LoopThread::~LoopThread() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(g_main_loop_get_context(loop_));
  // run() uses loop_ until it returns, so the join has to come before the unref.
  g_thread_join(thread_);
  g_main_loop_unref(loop_);
}

gpointer LoopThread::run(gpointer self) {
  auto *loop_thread = static_cast<LoopThread *>(self);
  g_main_loop_run(loop_thread->loop_);
  return nullptr;
}

gboolean result_or_exit(AsyncCall &call, const char *what, double seconds) {
  std::optional<gboolean> result = call.result(seconds);
  if (!result.has_value()) {
    std::fprintf(stderr, "FAILED: %s did not return within %.0f s\n", what, seconds);
    std::fflush(stderr);
    // _Exit() runs no destructors or atexit handlers, so ~AsyncCall never waits for the stuck
    // thread.
    std::_Exit(1);
  }
  return *result;
}

void drain(GMainContext *context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

const char *const kNoMainloop = "No mainloop has been registered, executing command directly";

bool wait_for_calls_inside(CommandSource *source, unsigned calls, double seconds) {
  /* One count is the source's own, until its teardown. */
  return wait_until([source, calls] { return source->refs.load() == calls + 1; }, seconds);
}

bool only_no_mainloop_criticals(const std::vector<LogMessage> &messages) {
  for (const LogMessage &message : messages)
    if (!(message == LogCapture::critical(kNoMainloop)))
      return false;
  return true;
}

void Witness::dispatch(guint32 command, gpointer, gpointer user_data) {
  auto *self = static_cast<Witness *>(user_data);
  if (!g_main_context_is_owner(self->context != nullptr ? self->context
                                                         : g_main_context_default()))
    self->without_context++;
  self->thread = g_thread_self();
  // Counted after the thread is stored, so whoever sees the new count also sees a thread. The hook
  // runs later still: a count of 1 does not mean that the hook has finished.
  self->calls++;
  if (command == kHook)
    self->hook();
}

void DefaultContextTest::TearDown() {
  // Read before the stops below, which would clear the evidence. The expectation comes last, so
  // the context is cleaned up even for a test that fails it.
  bool left_running = mainloop_get_loop_object() != nullptr;
  while (mainloop_stop()) {
  }
  drain(g_main_context_default());
  EXPECT_FALSE(left_running) << "the test left the loop running";
}

const char *holding_name(Holding how) {
  switch (how) {
    case Holding::kOwnLoop:
      return "OwnLoop";
    case Holding::kDirectRun:
      return "DirectRun";
    case Holding::kAcquired:
      return "Acquired";
  }
  return "?";
}

namespace {

/* A loop thread of an earlier stop may still be letting go of the
 * context; acquiring is a try, so try until it is free. */
bool acquire_default_context() {
  // Gives up after wait_until()'s default of 5 seconds and returns false, in which case the
  // callers skip the body and the result stays FALSE.
  return wait_until([] { return g_main_context_acquire(nullptr); });
}

}  // namespace

std::unique_ptr<AsyncCall> hold_default_context(Holding how, std::function<gboolean()> body) {
  return std::make_unique<AsyncCall>([how, body = std::move(body)]() -> gboolean {
    // Lives on this thread's stack and is passed by pointer to the callbacks, so each case must
    // finish with it before returning.
    struct Call {
      std::function<gboolean()> body;
      gboolean result = FALSE;
      GMainLoop *loop = nullptr;
    } call{body};
    switch (how) {
      case Holding::kOwnLoop:
        /* Held before the idle is added, which a loop thread of an earlier
         * stop still draining the context would dispatch otherwise. */
        if (!acquire_default_context())
          break;
        call.loop = g_main_loop_new(nullptr, FALSE);
        g_idle_add(
            [](gpointer data) {
              auto *in = static_cast<Call *>(data);
              in->result = in->body();
              g_main_loop_quit(in->loop);
              return G_SOURCE_REMOVE;
            },
            &call);
        // Runs on the thread that already owns the context; ownership nests, so it is still held
        // after the loop quits, until the release below.
        g_main_loop_run(call.loop);
        g_main_loop_unref(call.loop);
        g_main_context_release(nullptr);
        break;
      case Holding::kDirectRun: {
        CommandSource *source = command_source_new(
            [](guint32, gpointer data, gpointer) {
              auto *in = static_cast<Call *>(data);
              in->result = in->body();
            },
            nullptr);
        // The body runs inside this call, on this thread, with `call` as the command's data; its
        // result is in place before the source is freed.
        command_source_execute(source, 0, &call);
        command_source_free(source);
        break;
      }
      case Holding::kAcquired:
        if (acquire_default_context()) {
          call.result = call.body();
          g_main_context_release(nullptr);
        }
        break;
    }
    return call.result;
  });
}

}  // namespace larkspin_test
