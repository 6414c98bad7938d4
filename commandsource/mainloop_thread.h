/* Internal: thread identities that are never reused, and the process-wide
 * record of the main-loop thread that command sources on the default
 * context route their commands to before, or after, they know better. */
#ifndef LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H
#define LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H

#include <glib.h>

namespace larkspin {

/* Identifies a thread for the life of the process; 0 is no thread. Unlike a
 * GThread pointer, it is never handed to a later thread. */
using ThreadId = guint64;

/* Set in the id of every thread that ran the library's background loop, so
 * that a source can tell such a thread from one of the program's own. */
constexpr ThreadId kBackgroundLoopThreadBit = ThreadId{1} << 63;

ThreadId current_thread_id();

/* Called first thing on a new background loop thread: gives it a fresh id
 * with kBackgroundLoopThreadBit set, and returns it. */
ThreadId become_background_loop_thread();

inline bool is_background_loop_thread(ThreadId thread) {
  return (thread & kBackgroundLoopThreadBit) != 0;
}

/* The registered main-loop thread, or 0. */
ThreadId mainloop_thread_id();

/* Called by the background loop's thread as it ends: clears the record if
 * it still names the calling thread (a newer registration stays), so that
 * no command is routed to a thread that no longer iterates anything. */
void command_source_forget_mainloop_thread();

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_MAINLOOP_THREAD_H */
