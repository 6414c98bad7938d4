/* Shared test fixtures: capture of GLib log messages, and a thread that
 * iterates a main context. */
#ifndef LARKSPIN_TESTS_TEST_SUPPORT_H
#define LARKSPIN_TESTS_TEST_SUPPORT_H

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "commandsource/commandsource.h"

namespace larkspin_test {

struct LogMessage {
  std::string domain; /* empty for no domain */
  bool has_domain;
  GLogLevelFlags level;
  std::string text;

  bool operator==(const LogMessage &other) const {
    return has_domain == other.has_domain && domain == other.domain &&
           level == other.level && text == other.text;
  }
};

/* Records every message logged through g_log() while it lives, from any
 * thread, instead of printing it. */
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogMessage> messages() const;
  void clear();

  /* A message with no domain. */
  static LogMessage critical(const std::string &text);
  static LogMessage warning(const std::string &text);

 private:
  static void handler(const gchar *domain, GLogLevelFlags level, const gchar *text,
                      gpointer self);

  mutable std::mutex mutex_;
  std::vector<LogMessage> messages_;
  GLogFunc previous_handler_;
  gpointer previous_data_;
};

/* Runs a GMainLoop on `context` in a thread of its own until destroyed.
 * Construction returns once the loop has iterated, so every source already
 * attached to `context` knows the loop's thread. */
class LoopThread {
 public:
  explicit LoopThread(GMainContext *context);
  ~LoopThread();
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  GThread *thread() const { return thread_; }
  GMainLoop *loop() const { return loop_; }

 private:
  static gpointer run(gpointer self);

  GMainLoop *loop_;
  std::atomic<bool> iterated_{false};
  GThread *thread_;
};

/* Iterates `context` without blocking until nothing is ready. */
void drain(GMainContext *context);

/* Waits up to `seconds` for `done()` to become true, iterating nothing. */
template <typename Pred>
bool wait_until(Pred done, double seconds = 5.0) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() > end)
      return false;
    g_usleep(1000);
  }
  return true;
}

/* Runs `call` on a thread of its own, for calls that must return: a test
 * that gives up waiting leaves the thread behind, blocked, and fails
 * instead of hanging. */
class AsyncCall {
 public:
  explicit AsyncCall(std::function<gboolean()> call) {
    auto promise = std::make_shared<std::promise<gboolean>>();
    result_ = promise->get_future();
    thread_ = std::thread([promise, call = std::move(call)] { promise->set_value(call()); });
  }
  ~AsyncCall() {
    if (!finished_ && result_.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
      finished_ = true;
    if (finished_)
      thread_.join();
    else
      thread_.detach();
  }
  AsyncCall(const AsyncCall &) = delete;
  AsyncCall &operator=(const AsyncCall &) = delete;

  /* The call's result, or nothing if it has not returned within `seconds`. */
  std::optional<gboolean> result(double seconds = 5.0) {
    auto limit = std::chrono::duration<double>(seconds);
    if (result_.wait_for(limit) != std::future_status::ready)
      return std::nullopt;
    finished_ = true;
    return result_.get();
  }

 private:
  std::future<gboolean> result_;
  std::thread thread_;
  bool finished_ = false;
};

/* The call's result; if it has not returned within `seconds`, reports
 * `what` and ends the process at once: the blocked call may hold locks
 * that the rest of the test, or its teardown, would wait for. */
gboolean result_or_exit(AsyncCall &call, const char *what, double seconds = 10.0);

/* Waits up to `seconds` until exactly `calls` synchronous calls on
 * `source` are inside the library (each holds a count of the source until
 * it returns); before it is torn down. */
bool wait_for_calls_inside(CommandSource *source, unsigned calls, double seconds = 5.0);

/* The critical of a synchronous call run directly, with no thread known. */
extern const char *const kNoMainloop;

/* TRUE when every message is that critical (or there are none). */
bool only_no_mainloop_criticals(const std::vector<LogMessage> &messages);

/* A dispatcher's user data: how often it ran, on which thread last, and
 * how often on a thread that did not hold its source's context (`context`,
 * the default one when NULL; a loop's thread holds it, and so does a
 * caller running a command directly). Commands kHook run `hook` inside. */
struct Witness {
  enum : guint32 { kRecord = 1, kHook = 2 };

  GMainContext *context = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> without_context{0};
  std::atomic<GThread *> thread{nullptr};
  std::function<void()> hook;

  static void dispatch(guint32 command, gpointer data, gpointer user_data);
};

/* For tests of the background loop: the default context is process-wide,
 * so every test ends with the loop stopped (reported if the test left it
 * running) and the sources it freed torn down. */
class DefaultContextTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

/* Ways a thread of the program's own holds the default context. */
enum class Holding {
  kOwnLoop,   /* inside a callback of a GMainLoop of its own on the default context */
  kDirectRun, /* inside a dispatcher that runs directly, no loop being known */
  kAcquired,  /* g_main_context_acquire(), iterating nothing */
};
const char *holding_name(Holding how);

/* Runs `body` on a new thread that holds the default context the way
 * given for the whole of `body`, and lets go of it afterwards (the own
 * loop quits). The call's result is `body`'s. kDirectRun needs a context
 * no loop iterates; its critical is logged. */
std::unique_ptr<AsyncCall> hold_default_context(Holding how, std::function<gboolean()> body);

}  // namespace larkspin_test

#endif /* LARKSPIN_TESTS_TEST_SUPPORT_H */
