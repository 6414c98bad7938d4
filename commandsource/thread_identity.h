/* Internal: thread identities that are never reused. Routing compares them
 * where a GThread pointer could name a later thread at the same address;
 * the bit of the background loop's threads lets a source tell such a
 * thread from one of the program's own. The runtime gives them out
 * (thread_records.h). */
#ifndef LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H
#define LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H

#include <cstdint>

namespace larkspin {

/* Identifies a thread for the life of the process; 0 is no thread. */
using ThreadId = uint64_t;

/* Set in the id of every thread that runs the library's background loop. */
constexpr ThreadId kBackgroundLoopThreadBit = ThreadId{1} << 63;

inline bool is_background_loop_thread(ThreadId thread) {
  return (thread & kBackgroundLoopThreadBit) != 0;
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H */
