/* What the program, the programs it runs and its children see of a
 * registered signal: arrivals the loop has not dispatched yet change no
 * disposition that system(), the program itself or execve() reads, saves
 * or keeps; and a child of fork() never shares its parent's wake-up. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "signalsource/signalsource.h"
#include "tests/signal_sender.h"
#include "tests/test_support.h"

using larkspin_test::current_action;
using larkspin_test::drain;
using larkspin_test::LoopThread;
using larkspin_test::SignalSender;
using larkspin_test::wait_until;

namespace {

/* Waits for `child` and returns its exit code: 100 if it did not end
 * within `seconds` (it is killed), 101 if it did not exit normally. */
int exit_code_of(pid_t child, double seconds = 10.0) {
  int status = 0;
  if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 100;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

/* Runs `body` in a child of fork() and returns its exit code: what the
 * child found, 0 when all was well (exit_code_of() for the rest; 102 if
 * there is no child). */
int in_child(const std::function<int()> &body, double seconds = 10.0) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0)
    _exit(body());
  return child < 0 ? 102 : exit_code_of(child, seconds);
}

/* The library's disposition, its one form: the one-argument handler with
 * no flags. */
bool library_disposition(int signum, void (*library_handler)(int)) {
  struct sigaction now = current_action(signum);
  return now.sa_handler == library_handler &&
         (now.sa_flags & (SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND)) == 0;
}

/* The program's own handler; counts in signal context. */
std::atomic<int> own_handler_calls[NSIG];
void own_handler(int signum) {
  if (signum > 0 && signum < NSIG)
    own_handler_calls[signum].fetch_add(1, std::memory_order_relaxed);
}

void install(int signum, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

/* A loop on a context of its own that the row's thread iterates, with a
 * callback counting calls per signal; `on_signal` runs inside it. */
struct Loop {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  std::atomic<int> calls[NSIG] = {};
  std::function<void(int)> on_signal;

  static void callback(int signum, gpointer self) {
    auto *loop = static_cast<Loop *>(self);
    loop->calls[signum].fetch_add(1);
    if (loop->on_signal)
      loop->on_signal(signum);
  }
  bool attach_and_register(std::initializer_list<int> signals) {
    if (!signal_source_attach(loop, callback, this))
      return false;
    for (int signum : signals)
      if (!signal_source_register(signum))
        return false;
    return true;
  }
  ~Loop() {
    signal_source_free();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

/* Arrivals the loop has not dispatched yet: more than a pair, as a storm
 * begins, on this thread (it has the signal unblocked). */
void arrivals_while_the_loop_is_busy(int signum) {
  for (int arrival = 0; arrival < 4; arrival++)
    raise(signum);
}

/* Something that reads, saves or keeps a disposition while arrivals of a
 * registered signal wait for the loop. Each row runs in a child of its
 * own (one replaces itself with another program) and returns what it
 * found, 0 when all was well. */
struct ReaderCase {
  const char *name;
  int (*row)();
  const char *codes; /* what the row's other results mean */
};

/* A worker's system() saves SIGINT's disposition and puts it back at its
 * end; meanwhile the loop dispatches. Later arrivals still give callbacks. */
int system_call_row() {
  Loop loop;
  if (!loop.attach_and_register({SIGINT}))
    return 1;
  void (*library_handler)(int) = current_action(SIGINT).sa_handler;
  arrivals_while_the_loop_is_busy(SIGINT);
  char marker[] = "/tmp/larkspin-system-XXXXXX";
  int fd = mkstemp(marker);
  if (fd < 0)
    return 2;
  close(fd);
  unlink(marker);
  std::string command = std::string("touch ") + marker + "; sleep 0.3";
  std::thread worker([&] { (void)std::system(command.c_str()); });
  /* The command runs: system() has saved the disposition by now. */
  bool started = wait_until([&] { return access(marker, F_OK) == 0; }, 5.0);
  drain(loop.context);
  worker.join();
  unlink(marker);
  if (!started)
    return 2;
  if (loop.calls[SIGINT].load() != 1)
    return 3;
  if (!library_disposition(SIGINT, library_handler))
    return 4;
  raise(SIGINT);
  drain(loop.context);
  return loop.calls[SIGINT].load() == 2 ? 0 : 5;
}

/* The program installs a handler of its own: the loop's dispatch leaves it. */
int own_sigaction_row() {
  Loop loop;
  if (!loop.attach_and_register({SIGUSR1}))
    return 1;
  arrivals_while_the_loop_is_busy(SIGUSR1);
  install(SIGUSR1, own_handler);
  drain(loop.context);
  if (current_action(SIGUSR1).sa_handler != own_handler)
    return 2;
  raise(SIGUSR1);
  return own_handler_calls[SIGUSR1].load() == 1 ? 0 : 3;
}

/* A daemon's SIGHUP callback executes the program again while SIGTERM
 * arrivals still wait behind it: the new image starts with SIGTERM at its
 * default, neither ignored nor blocked (bit 14 of /proc's sets). */
int execve_row() {
  Loop loop;
  if (!loop.attach_and_register({SIGHUP, SIGTERM}))
    return 1;
  loop.on_signal = [](int signum) {
    if (signum != SIGHUP)
      return;
    const char *script =
        "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status);"
        "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status);"
        "exit $(( (0x$ign >> 14 & 1) * 8 + (0x$blk >> 14 & 1) * 16 ))";
    execl("/bin/sh", "sh", "-c", script, static_cast<char *>(nullptr));
    _exit(2);
  };
  arrivals_while_the_loop_is_busy(SIGTERM);
  raise(SIGHUP);
  drain(loop.context); /* SIGHUP's callback comes first */
  return 3;
}

const ReaderCase reader_cases[] = {
    {"SystemCall", system_call_row,
     "2: the command did not start; 3: no callback while it ran; 4: the library's "
     "disposition was not back after it; 5: a later arrival gave no callback"},
    {"ProgramsOwnSigaction", own_sigaction_row,
     "2: the program's handler was replaced; 3: it did not get the next arrival"},
    {"Execve", execve_row,
     "2: exec failed; 3: no SIGHUP callback; 8: the new image ignores SIGTERM; 16: blocks it"},
};

class DispositionReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(DispositionReaders, SeeOnlyWhatTheProgramInstalled) {
  const ReaderCase &row = GetParam();
  EXPECT_EQ(in_child(row.row), 0)
      << "1: not registered; " << row.codes << "; 100: did not end; 101: died";
}

void PrintTo(const ReaderCase &row, std::ostream *out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Table, DispositionReaders, ::testing::ValuesIn(reader_cases),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr int kSignal = SIGUSR1;

/* Only the loop's thread takes kSignal: this thread, and so every child
 * it forks, blocks it. The program's own handler comes before the
 * library's. */
class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(kSignal, nullptr, &saved_action_);
    install(kSignal, own_handler);
    own_handler_calls[kSignal] = 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, &saved_mask_);
    context_ = g_main_context_new();
    loop_ = std::make_unique<LoopThread>(context_);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ASSERT_TRUE(signal_source_attach(loop_->loop(), count, &calls_));
    ASSERT_TRUE(signal_source_register(kSignal));
    library_handler_ = current_action(kSignal).sa_handler;
  }
  void TearDown() override {
    signal_source_free();
    loop_.reset();
    g_main_context_unref(context_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(kSignal, &saved_action_, nullptr);
  }
  static void count(int, gpointer calls) { static_cast<std::atomic<int> *>(calls)->fetch_add(1); }

  GMainContext *context_ = nullptr;
  std::unique_ptr<LoopThread> loop_;
  std::atomic<int> calls_{0};
  void (*library_handler_)(int) = nullptr;
  struct sigaction saved_action_ = {};
  sigset_t saved_mask_;
};

/* The highest descriptor number open in this process. */
int highest_fd() {
  int highest = 2;
  for (int fd = 3; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) != -1)
      highest = fd;
  return highest;
}

/* A shape of fork(): returns what went wrong, empty when nothing did. */
struct ForkCase {
  const char *name;
  std::string (*row)(GMainContext *parent_context);
  bool parent_lets_go; /* the row frees the parent's source before it forks */
};

/* Handler and flags as the system reports them. */
bool same_disposition(const struct sigaction &a, const struct sigaction &b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

/* An ordinary thread forks again and again while the loop dispatches an
 * unpaced storm: every child starts with the disposition the parent
 * installed, the library's. The system copies dispositions before memory;
 * a heap of some size, as programs have, makes the time in between long
 * enough for a dispatch to run in it. */
std::string fork_during_a_storm(GMainContext *) {
  constexpr size_t kHeap = 128u << 20;
  void *heap = mmap(nullptr, kHeap, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (heap == MAP_FAILED)
    return "no heap";
  std::unique_ptr<void, std::function<void(void *)>> unmap(heap,
                                                           [](void *p) { munmap(p, kHeap); });
  SignalSender sender({kSignal}, SignalSender::Pace::kUnpaced);
  if (!sender.started())
    return "no sender";
  const struct sigaction installed = current_action(kSignal);
  int forks = 0, wrong = 0, lost = 0;
  gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end && forks < 1000) {
    int found = in_child([&] { return same_disposition(current_action(kSignal), installed) ? 0 : 1; });
    forks++;
    wrong += found == 1;
    lost += found != 0 && found != 1;
  }
  sender.stop();
  if (wrong != 0 || lost != 0 || forks < 50)
    return std::to_string(wrong) + " of " + std::to_string(forks) +
           " children without the library's disposition, " + std::to_string(lost) +
           " that did not exit";
  return "";
}

/* In a child: closes every descriptor above 2 up to `highest` and opens a
 * file of its own in each number. */
std::vector<int> replace_descriptors_with_files(int highest) {
  for (int fd = 3; fd <= highest; fd++)
    close(fd);
  std::vector<int> files;
  for (int fd = 3; fd <= highest; fd++)
    files.push_back(memfd_create("child-file", MFD_CLOEXEC));
  return files;
}

/* 0 when every one of `files` is there and empty; 1 when one is missing,
 * 2 when one was written. */
int files_left_alone(const std::vector<int> &files) {
  for (int fd : files) {
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
      return 1;
    if (status.st_size != 0)
      return 2;
  }
  return 0;
}

void unblock_signal(int signum) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signum);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

/* A timeout on `context` that ends a wait for a wake-up that may never
 * come: fired() once it has run. Gone from the context with this. */
class WakeUpDeadline {
 public:
  WakeUpDeadline(GMainContext *context, guint milliseconds)
      : source_(g_timeout_source_new(milliseconds)) {
    g_source_set_callback(
        source_,
        [](gpointer fired) {
          *static_cast<bool *>(fired) = true;
          return G_SOURCE_REMOVE;
        },
        &fired_, nullptr);
    g_source_attach(source_, context);
  }
  ~WakeUpDeadline() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  WakeUpDeadline(const WakeUpDeadline &) = delete;
  WakeUpDeadline &operator=(const WakeUpDeadline &) = delete;
  bool fired() const { return fired_; }

 private:
  GSource *source_;
  bool fired_ = false;
};

/* The parent has let go of its source, keeping its wake-up. A child
 * closes every inherited descriptor, opens files of its own in their
 * numbers, attaches and takes a signal: none of its files is written. */
std::string child_closes_its_descriptors(GMainContext *) {
  signal_source_free();
  int highest = highest_fd();
  int found = in_child([highest] {
    std::vector<int> files = replace_descriptors_with_files(highest);
    int calls = 0;
    {
      Loop loop;
      if (!loop.attach_and_register({kSignal}))
        return 3;
      unblock_signal(kSignal);
      raise(kSignal);
      /* Bounded: a loop polling one of the child's files may never rest. */
      for (int turn = 0; turn < 100; turn++)
        g_main_context_iteration(loop.context, FALSE);
      calls = loop.calls[kSignal].load();
    }
    if (int left = files_left_alone(files))
      return left;
    return calls == 1 ? 0 : 4;
  });
  if (found != 0)
    return "child found " + std::to_string(found) +
           " (1: a file missing; 2: a file of its own written; 3: not registered; 4: no callback)";
  return "";
}

/* The parent stays attached, its loop asleep. A child keeps the source it
 * inherited, closes every inherited descriptor (the contexts' wake-ups
 * among them), opens files of its own in their numbers and takes a
 * signal: its handler wakes no inherited context, so none of its files
 * is written. */
std::string child_keeps_the_source_and_closes_its_descriptors(GMainContext *) {
  g_usleep(50 * 1000); /* the parent's loop asleep in its poll at the fork */
  int highest = highest_fd();
  int found = in_child([highest] {
    std::vector<int> files = replace_descriptors_with_files(highest);
    unblock_signal(kSignal);
    raise(kSignal);
    return files_left_alone(files);
  });
  if (found != 0)
    return "child found " + std::to_string(found) +
           " (1: a file missing; 2: a file of its own written)";
  return "";
}

/* The parent stays attached, its loop busy (it polls and checks its
 * wake-up without sleeping). A child frees the source it inherited,
 * attaches its own loop, and sleeps in it while the parent sends it the
 * signal, round after round; another thread of the child takes the
 * signal, as the loop's thread blocks it. Each round's arrival must wake
 * the child's loop. */
std::string child_with_a_loop_of_its_own(GMainContext *parent_context) {
  constexpr int kRounds = 20;
  int ready[2];
  if (pipe(ready) != 0)
    return "no pipe";
  GSource *busy = g_idle_source_new();
  g_source_set_callback(
      busy, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(busy, parent_context);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    signal_source_free();
    Loop loop;
    if (!loop.attach_and_register({kSignal}))
      _exit(1);
    /* This thread blocks kSignal, as in the parent; the taker does not.
     * _exit() ends it. */
    std::thread([] {
      unblock_signal(kSignal);
      for (;;)
        pause();
    }).detach();
    int woken = 0;
    for (int round = 0; round < kRounds; round++) {
      int before = loop.calls[kSignal].load();
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1)
        _exit(2);
      /* A wake-up that never comes ends the wait after 0.3 s. */
      WakeUpDeadline deadline(loop.context, 300);
      while (!deadline.fired() && loop.calls[kSignal].load() == before)
        g_main_context_iteration(loop.context, TRUE);
      if (!deadline.fired())
        woken++;
    }
    _exit(woken == kRounds ? 0 : 10 + woken);
  }
  close(ready[1]);
  std::string result;
  for (int round = 0; round < kRounds && child > 0; round++) {
    struct pollfd ready_in = {ready[0], POLLIN, 0};
    char byte;
    if (poll(&ready_in, 1, 10 * 1000) != 1 || read(ready[0], &byte, 1) != 1)
      break;
    g_usleep(20 * 1000); /* the child is asleep in its loop's poll by now */
    kill(child, kSignal);
  }
  int code = child > 0 ? exit_code_of(child) : 102;
  if (code == 100 || code == 102)
    result = "the child did not end";
  else if (code != 0)
    result = code >= 10 && code < 100 ? "the child's loop was woken in " +
                                            std::to_string(code - 10) + " of " +
                                            std::to_string(kRounds) + " rounds"
                                      : "the child failed with " + std::to_string(code);
  close(ready[0]);
  g_source_destroy(busy);
  g_source_unref(busy);
  return result;
}

/* A child frees the source it inherited and attaches again to its copy
 * of the parent's context, as one that goes on with the parent's loop
 * may, and takes the signal: its handler wakes its loop through nothing
 * the parent's original of that context polls, so the parent, asleep in
 * it, sleeps on (and could not take the child's wake-up). The parent's
 * source is on that context, which none of its threads iterates but the
 * row's (so that nothing else of the parent's empties its wake-up). What
 * GLib itself writes to a copy's wake-up, the parent's too, is GLib's. */
std::string child_attaches_to_a_copy_of_the_parents_context(GMainContext *) {
  signal_source_free();
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  std::string result;
  int ready[2], attached[2]; /* parent to child, child to parent */
  if (!signal_source_attach(loop, [](int, gpointer) {}, nullptr) ||
      !signal_source_register(kSignal))
    result = "not attached";
  else if (pipe(ready) != 0 || pipe(attached) != 0)
    result = "no pipe";
  else {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      close(ready[1]);
      close(attached[0]);
      signal_source_free();
      if (!signal_source_attach(loop, [](int, gpointer) {}, nullptr) ||
          !signal_source_register(kSignal))
        _exit(3);
      char byte = 'a';
      struct pollfd ready_in = {ready[0], POLLIN, 0};
      if (write(attached[1], &byte, 1) != 1 || poll(&ready_in, 1, 10 * 1000) != 1 ||
          read(ready[0], &byte, 1) != 1)
        _exit(1);
      g_usleep(20 * 1000); /* the parent asleep in its poll by now */
      unblock_signal(kSignal);
      raise(kSignal);
      /* Not iterated here: GLib's iteration of the copy writes the wake-up
       * it shares with the parent's original (as does removing a
       * descriptor, so no free either). The child's own loop waking is
       * ChildWithALoopOfItsOwn's. */
      _exit(0);
    }
    close(ready[0]);
    close(attached[1]);
    /* The child's attach woke the context (GLib's attach does, from a
     * thread that does not hold it): that is not the child's signal. */
    struct pollfd attached_in = {attached[0], POLLIN, 0};
    char byte = 'r';
    bool child_attached = child > 0 && poll(&attached_in, 1, 10 * 1000) == 1 &&
                          read(attached[0], &byte, 1) == 1;
    while (g_main_context_iteration(context, FALSE)) {
    }
    bool slept_through = false;
    {
      WakeUpDeadline deadline(context, 300);
      if (child_attached && write(ready[1], &byte, 1) == 1)
        g_main_context_iteration(context, TRUE);
      slept_through = deadline.fired();
    }
    int code = child > 0 ? exit_code_of(child) : 102;
    if (code == 102)
      result = "no child";
    else if (code == 100)
      result = "the child did not end";
    else if (code != 0)
      result = "the child found " + std::to_string(code) +
               " (1: no word from the parent; 3: not registered)";
    else if (!slept_through)
      result = "the child's signal woke the parent's context";
    close(ready[1]);
    close(attached[0]);
  }
  signal_source_free();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  return result;
}

const ForkCase fork_cases[] = {
    {"FromAnOrdinaryThreadDuringAStorm", fork_during_a_storm, false},
    {"ChildClosesItsDescriptorsAndAttaches", child_closes_its_descriptors, true},
    {"ChildKeepsTheSourceAndClosesItsDescriptors",
     child_keeps_the_source_and_closes_its_descriptors, false},
    {"ChildWithALoopOfItsOwn", child_with_a_loop_of_its_own, false},
    {"ChildAttachesToACopyOfTheParentsContext",
     child_attaches_to_a_copy_of_the_parents_context, true},
};

class ForkShapes : public ForkTest, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkShapes, ChildHasItsOwnWakeUpAndTheLibrarysDisposition) {
#if defined(__SANITIZE_THREAD__)
  if (GetParam().row == child_with_a_loop_of_its_own)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a process with threads";
#endif
  EXPECT_EQ(GetParam().row(context_), "");
  /* The parent's wake-up is still its own: an arrival wakes its loop. */
  if (GetParam().parent_lets_go) {
    ASSERT_TRUE(signal_source_attach(loop_->loop(), count, &calls_));
    ASSERT_TRUE(signal_source_register(kSignal));
  }
  int before = calls_.load();
  kill(getpid(), kSignal);
  EXPECT_TRUE(wait_until([&] { return calls_.load() > before; }))
      << "the parent's loop was not woken after the row";
  EXPECT_EQ(own_handler_calls[kSignal].load(), 0);
}

void PrintTo(const ForkCase &row, std::ostream *out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Table, ForkShapes, ::testing::ValuesIn(fork_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
