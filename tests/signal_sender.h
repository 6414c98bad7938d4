/* What the signal tests share: a child process that sends signals to the
 * test's process with kill(), for their storms, and what the calling thread
 * and the process have of a signal. */
#ifndef LARKSPIN_TESTS_SIGNAL_SENDER_H
#define LARKSPIN_TESTS_SIGNAL_SENDER_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

namespace larkspin_test {

/* Whether `signum` is in the calling thread's signal mask. */
bool blocked_here(int signum);

/* The process's disposition of `signum`, as sigaction() reports it. */
struct sigaction current_action(int signum);

class SignalSender {
 public:
  enum class Pace {
    kUnpaced, /* as fast as it can */
    kBursts,  /* bursts of 16 with a pause of 100 µs between them, so that the
                 program makes progress between the bursts as well */
  };
  /* Starts sending `signals` round robin until stopped (or for at most a
   * minute, should the test never stop it). */
  SignalSender(std::vector<int> signals, Pace pace);
  ~SignalSender();
  SignalSender(const SignalSender &) = delete;
  SignalSender &operator=(const SignalSender &) = delete;

  bool started() const { return pid_ > 0; }
  /* Ends the child and waits for it; true if it ended on the stop request.
   * Once it returns, every signal of the child has been sent. */
  bool stop();
  /* The signals sent so far. */
  long sent() const { return sent_ == nullptr ? 0 : sent_->load(); }

 private:
  std::atomic<long> *sent_ = nullptr; /* shared with the child */
  pid_t pid_ = -1;
  int stop_fd_ = -1;
};

}  // namespace larkspin_test

#endif /* LARKSPIN_TESTS_SIGNAL_SENDER_H */
