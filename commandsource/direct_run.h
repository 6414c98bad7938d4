/* Internal: a caller that runs a command itself holds the source's context
 * meanwhile (GLib's ownership, as g_main_context_invoke() takes it), so
 * that no loop iterates the context at the same time. Such an owner does
 * not iterate: a caller refused the context because of it must wait until
 * it is done and try again, instead of queuing its command for a thread
 * that will never handle it. DirectRun tells the two kinds of owner apart.
 *
 * Each attempt is counted, per context (hashed into a few slots), from
 * before g_main_context_acquire() until the run's release; a refused
 * attempt that saw no counted attempt but its own, and none ending, was
 * refused by an owner of another kind (a loop). */
#ifndef LARKSPIN_COMMANDSOURCE_DIRECT_RUN_H
#define LARKSPIN_COMMANDSOURCE_DIRECT_RUN_H

#include <glib.h>

#include <atomic>
#include <cstdint>

namespace larkspin {

class DirectRun {
 public:
  enum class Outcome {
    kOwned,      /* the context is held until this object goes */
    kRunnerOwns, /* another direct run holds it: wait_for_runner(), then try again */
    kOtherOwner, /* a thread iterating the context holds it */
  };

  explicit DirectRun(GMainContext *context);
  ~DirectRun();
  DirectRun(const DirectRun &) = delete;
  DirectRun &operator=(const DirectRun &) = delete;

  Outcome try_own();
  /* After kRunnerOwns: returns once the direct runs of the context changed,
   * or at once where the run that held the context has ended already. */
  void wait_for_runner();

  struct Slot;

 private:
  GMainContext *context_;
  Slot *slot_;
  bool owned_ = false;
  uint32_t seen_ = 0;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_DIRECT_RUN_H */
