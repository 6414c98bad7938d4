/* Internal: lets the background main loop withdraw its thread from the
 * process-wide main-loop thread record when that thread ends, so that no
 * later command is routed to a thread that no longer iterates anything. */
#ifndef LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H
#define LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H

#include <glib.h>

namespace larkspin {

/* Clears the record if it still names `thread`; a newer registration stays. */
void command_source_forget_mainloop_thread(GThread *thread);

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H */
