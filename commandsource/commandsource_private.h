/* The command source record of the library, and the runtime it belongs to:
 * the core of source.h over GlibPlatform, with the GSource it begins with.
 * Shared by the numbered commands (commandsource.cpp), the function runner
 * (runner.cpp) and the background loop's exported functions. */
#ifndef LARKSPIN_COMMANDSOURCE_PRIVATE_H
#define LARKSPIN_COMMANDSOURCE_PRIVATE_H

#include "commandsource/commandsource.h"
#include "commandsource/runtime.h"
#include "commandsource/sync_call.h"
#include "platform/glib_platform.h"

/* A GSource followed by the queue and its state. Built by placement new in
 * the memory g_source_new() returns and destroyed by the finalize
 * callback. */
struct _CommandSource : larkspin::SourceCore<larkspin::GlibPlatform> {
  using SourceCore::SourceCore;
};

namespace larkspin {

using LibraryRuntime = Runtime<GlibPlatform>;
using LibrarySyncCall = SyncCall<GlibPlatform>;

/* The process's one runtime, made on first use and never destroyed: a loop
 * thread may still be finishing when the program exits and runs the
 * destructors of static objects. */
LibraryRuntime &library_runtime();

/* The dispatcher of every runner source. */
void runner_dispatcher(guint32 command, gpointer params, gpointer user_data);

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_PRIVATE_H */
