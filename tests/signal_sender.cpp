/*
 * Sends signals to the test process from a forked child, so that they arrive from outside while
 * the test runs. The child cycles through the list and counts successful sends in memory shared
 * with the parent. The parent holds the write end of a pipe; closing it in stop() tells the child
 * to exit, and its exit status becomes the result.
 */
#include "tests/signal_sender.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace larkspin_test {

namespace {

/* The child: the parent has threads, so between fork and _exit it calls
 * only async-signal-safe functions (and reads a vector made before fork). */
[[noreturn]] void send_until_stopped(const std::vector<int> &signals, SignalSender::Pace pace,
                                     int stop_fd, pid_t parent, std::atomic<long> *sent) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned n = 0;; n++) {
    if (kill(parent, signals[n % signals.size()]) == 0)
      sent->fetch_add(1, std::memory_order_relaxed);
    // Bursts check for a stop after 16 sends (n = 15, 31, ...), the other pace after 1024.
    unsigned every = pace == SignalSender::Pace::kBursts ? 16 : 1024;
    if (n % every != every - 1)
      continue;
    char byte;
    // Zero means the write end is closed. While it is open, the non-blocking read fails at once
    // and sending goes on.
    if (read(stop_fd, &byte, 1) == 0 || getppid() != parent)
      _exit(0);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 60)
      _exit(2);
    if (pace == SignalSender::Pace::kBursts) {
      struct timespec pause = {0, 100 * 1000}; /* an interrupted pause is just shorter */
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

bool blocked_here(int signum) {
  sigset_t mask;
  // With a null set nothing is changed; the current mask is only read.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signum) == 1;
}

struct sigaction current_action(int signum) {
  struct sigaction action = {};
  sigaction(signum, nullptr, &action);
  return action;
}

SignalSender::SignalSender(std::vector<int> signals, Pace pace) {
  // Shared, because a private page would be copied on write after the fork and hide the child's
  // counts.
  void *shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED || signals.empty())
    return;
  sent_ = new (shared) std::atomic<long>(0);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // If the child kept this copy, its read would never report end of file.
    close(fds[1]);
    send_until_stopped(signals, pace, fds[0], parent, sent_);
  }
  close(fds[0]);
  if (pid_ < 0) {
    close(fds[1]);
    return;
  }
  stop_fd_ = fds[1];
}

SignalSender::~SignalSender() {
  stop();
  if (sent_ != nullptr)
    munmap(sent_, sizeof(std::atomic<long>));
}

bool SignalSender::stop() {
  if (pid_ <= 0)
    return false;
  close(stop_fd_);
  int status = 0;
  // The child's own signals can interrupt this wait, so it is retried.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace larkspin_test
