/* Internal: the lifecycle of the library's background loop as a plain
 * value: its phases, the count of starts, and every transition, with no
 * threads, locks or GLib in it. The loop's shell (background_loop.cpp)
 * keeps one under its lock and carries out what each transition returns;
 * the protocol test walks the same transitions through every
 * interleaving of a few threads.
 *
 * One thread runs the loop. It may run several loops in turn: a start that
 * comes while the last stop is closing the loop makes that thread run a new
 * one once it has closed the old one, so that no caller ever has to wait
 * for the thread to end while it may need the default context. */
#ifndef LARKSPIN_COMMANDSOURCE_LOOP_LIFECYCLE_H
#define LARKSPIN_COMMANDSOURCE_LOOP_LIFECYCLE_H

#include <cstdint>

namespace larkspin {

enum class LoopPhase : uint8_t {
  kStopped,  /* no loop, no thread */
  kStarting, /* the thread exists and is about to open a loop; it needs nothing to do so */
  kRunning,  /* the loop runs; synchronous commands may be routed to its thread */
  kClosing,  /* the loop has quit (through its object, or for the last stop); its
                thread answers what was routed to it, then ends or runs a new loop */
  kEnded,    /* quit through its object and closed: the thread has ended, counts are out */
};

/* Who calls a start or a stop. The loop's own thread cannot wait for
 * itself; a thread that holds the default context cannot wait for the
 * loop thread, which may need that context to close. Only the shell's
 * waits depend on the second. */
struct LoopCaller {
  bool on_loop_thread;
  bool holds_context;
};

class LoopLifecycle {
 public:
  enum class StartStep {
    kCounted,      /* one more count of a loop that runs or ran */
    kWaitForOpen,  /* the thread is opening a loop: wait until it has, then start again */
    kCreateThread, /* stopped: create the loop and its thread, then wait until it opened */
    kReopen,       /* closing for the last stop: its thread runs a new loop once closed */
  };
  StartStep start() {
    switch (phase_) {
      case LoopPhase::kStopped:
        phase_ = LoopPhase::kStarting;
        generation_++;
        count_ = 1;
        return StartStep::kCreateThread;
      case LoopPhase::kStarting:
        return StartStep::kWaitForOpen;
      case LoopPhase::kRunning:
      case LoopPhase::kEnded:
        count_++;
        return StartStep::kCounted;
      case LoopPhase::kClosing:
        if (count_++ > 0)
          return StartStep::kCounted; /* a quit is closing the loop: counts only */
        reopen_ = true;
        return StartStep::kReopen;
    }
    return StartStep::kCounted;
  }

  /* After kCreateThread, when the thread could not be created. */
  void thread_failed() {
    phase_ = LoopPhase::kStopped;
    count_ = 0;
  }

  enum class StopStep {
    kNotRunning,  /* no count to give back */
    kCounted,     /* one count fewer; others are still out */
    kRefused,     /* the last count, on the loop thread, which cannot see itself end */
    kWaitForOpen, /* the thread is opening a loop: wait until it has, then stop again */
    kQuit,        /* the last count of a running loop: quit it; its thread closes it */
    kEndClose,    /* the last count of a closing loop: it ends once closed */
    kReap,        /* the last count of an ended loop: join its thread, which has ended */
  };
  StopStep stop(const LoopCaller &caller) {
    switch (phase_) {
      case LoopPhase::kStopped:
        return StopStep::kNotRunning;
      case LoopPhase::kStarting:
        return StopStep::kWaitForOpen;
      case LoopPhase::kRunning:
      case LoopPhase::kClosing:
      case LoopPhase::kEnded:
        break;
    }
    if (count_ == 0)
      return StopStep::kNotRunning;
    if (count_ > 1) {
      count_--;
      return StopStep::kCounted;
    }
    if (caller.on_loop_thread)
      return StopStep::kRefused;
    count_ = 0;
    switch (phase_) {
      case LoopPhase::kRunning:
        phase_ = LoopPhase::kClosing;
        closing_for_stop_ = true;
        return StopStep::kQuit;
      case LoopPhase::kClosing:
        reopen_ = false;
        return StopStep::kEndClose;
      default:
        phase_ = LoopPhase::kStopped;
        return StopStep::kReap;
    }
  }

  /* The loop thread opens the loop of the current generation. */
  void open() { phase_ = LoopPhase::kRunning; }

  /* The loop thread has seen its loop quit. A quit through the object
   * closes it here; the last stop has closed it already. TRUE when it
   * closes for the last stop, whose thread first finishes the work queued
   * before the stop began. */
  bool loop_quit() {
    if (phase_ == LoopPhase::kRunning) {
      phase_ = LoopPhase::kClosing;
      closing_for_stop_ = false;
    }
    return closing_for_stop_;
  }

  enum class FinishStep {
    kRunAgain, /* a start came after the last stop: open generation + 1 */
    kEnd,      /* the thread ends */
  };
  FinishStep finish() {
    if (reopen_) {
      reopen_ = false;
      phase_ = LoopPhase::kStarting;
      generation_++;
      return FinishStep::kRunAgain;
    }
    phase_ = count_ == 0 ? LoopPhase::kStopped : LoopPhase::kEnded;
    return FinishStep::kEnd;
  }

  /* A starter that created the thread, or asked for a new loop, may return
   * (the loop has opened, or will not open). */
  bool opened() const {
    return phase_ != LoopPhase::kStarting && !(phase_ == LoopPhase::kClosing && reopen_);
  }
  /* The last stopper of `generation` may return: that loop has ended, or
   * a later start keeps its thread. */
  bool closed(uint32_t generation) const {
    return generation_ != generation || phase_ != LoopPhase::kClosing || reopen_;
  }

  LoopPhase phase() const { return phase_; }
  int count() const { return count_; }
  uint32_t generation() const { return generation_; }
  bool reopen() const { return reopen_; }
  bool closing_for_stop() const { return closing_for_stop_; }

 private:
  LoopPhase phase_ = LoopPhase::kStopped;
  int count_ = 0;
  uint32_t generation_ = 0;
  bool reopen_ = false;
  bool closing_for_stop_ = false;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_LOOP_LIFECYCLE_H */
