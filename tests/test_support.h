/* Shared test fixtures: capture of GLib log messages, and a thread that
 * iterates a main context. */
#ifndef LARKSPIN_TESTS_TEST_SUPPORT_H
#define LARKSPIN_TESTS_TEST_SUPPORT_H

#include <glib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace larkspin_test

#endif /* LARKSPIN_TESTS_TEST_SUPPORT_H */
