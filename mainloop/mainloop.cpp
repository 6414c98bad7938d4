/* The background main loop: the exported start, stop and getter over the
 * library's one BackgroundLoop (background_loop.h). */
#include "commandsource/commandsource_private.h"
#include "common/export.h"
#include "common/log.h"
#include "mainloop/mainloop.h"

namespace {

using Loop = larkspin::BackgroundLoop<larkspin::GlibPlatform>;

// The three exports reach the loop only through this reference, so they all act on the same object
// and its one count.
Loop &background_loop() { return larkspin::library_runtime().loop; }

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean mainloop_start(void) {
  // There is no default label, so a compiler that checks enum switches can flag a result added
  // later; unhandled, it would fall through to the thread-creation critical and FALSE.
  switch (background_loop().start()) {
    case Loop::StartResult::kStarted:
      return TRUE;
    case Loop::StartResult::kThreadFailed:
      break;
  }
  larkspin_critical("%sFailed to create thread!", LOG_PREFIX);
  return FALSE;
}

LARKSPIN_EXPORT gboolean mainloop_stop(void) {
  switch (background_loop().stop()) {
    case Loop::StopResult::kStopped:
      return TRUE;
    // A surplus stop returns here without logging, unlike the two refusals below.
    case Loop::StopResult::kNotRunning:
      return FALSE;
    case Loop::StopResult::kRefused:
      larkspin_critical("%sCannot stop the main loop from its own thread: the last "
                        "mainloop_stop() must come from another thread",
                        LOG_PREFIX);
      break;
    case Loop::StopResult::kRefusedCycle:
      larkspin_critical("%sCannot stop the main loop: its thread waits for this one", LOG_PREFIX);
      break;
  }
  // Both refusals end here with the caller's count still held, so FALSE alone does not tell them
  // from a loop that was not running.
  return FALSE;
}

LARKSPIN_EXPORT GMainLoop *mainloop_get_loop_object(void) { return background_loop().object(); }

}  // extern "C"
