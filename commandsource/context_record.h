/* Internal: what the library keeps about a main context its command
 * sources are on, for as long as one of them exists: who, if anyone, holds
 * the context to run a command directly.
 *
 * A caller with no thread to send its command to runs it itself, holding
 * the context meanwhile (GLib's ownership, as g_main_context_invoke()
 * takes it), so that no loop iterates the context at the same time. Such
 * a holder does not iterate: a caller refused the context by it must wait
 * until it is done and try again, while a caller refused by a loop queues
 * its command for that loop. The record tells the two apart exactly:
 * acquiring and releasing for a direct run happen under its lock, together
 * with setting and clearing `runner`. */
#ifndef LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H
#define LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H

#include <glib.h>

#include <cstdint>

#include "commandsource/route.h"

namespace larkspin {

struct ContextRecord;

/* The record of `context`, made for its first source; each call is one
 * reference, given back with context_record_release() (from any thread). */
ContextRecord *context_record_acquire(GMainContext *context);
void context_record_release(ContextRecord *record);

/* One caller's attempt to run a command itself. The context is held from
 * a successful try_own() until this object goes. */
class DirectRun {
 public:
  explicit DirectRun(ContextRecord *record) : record_(record) {}
  ~DirectRun();
  DirectRun(const DirectRun &) = delete;
  DirectRun &operator=(const DirectRun &) = delete;

  DirectAttempt try_own();
  /* After DirectAttempt::kRunner: returns once that run has ended. */
  void wait_for_runner();

 private:
  ContextRecord *record_;
  bool owned_ = false;
  uint64_t runs_seen_ = 0;
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_CONTEXT_RECORD_H */
