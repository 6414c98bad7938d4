/* Internal: thread identities that are never reused. Routing compares them
 * where a GThread pointer could name a later thread at the same address;
 * the bit of the background loop's threads lets a source tell such a
 * thread from one of the program's own. Header-only, so that the protocol
 * check gets the same code as the library. */
#ifndef LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H
#define LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H

#include <atomic>
#include <cstdint>

namespace larkspin {

/* Identifies a thread for the life of the process; 0 is no thread. */
using ThreadId = uint64_t;

/* Set in the id of every thread that runs the library's background loop. */
constexpr ThreadId kBackgroundLoopThreadBit = ThreadId{1} << 63;

inline bool is_background_loop_thread(ThreadId thread) {
  return (thread & kBackgroundLoopThreadBit) != 0;
}

namespace thread_identity {
inline std::atomic<ThreadId> last_id{0};
inline thread_local ThreadId this_id = 0;
}  // namespace thread_identity

inline ThreadId current_thread_id() {
  ThreadId &id = thread_identity::this_id;
  if (id == 0)
    id = thread_identity::last_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

/* Called first thing on a new background loop thread: a fresh id with
 * kBackgroundLoopThreadBit set. */
inline ThreadId become_background_loop_thread() {
  thread_identity::this_id =
      (thread_identity::last_id.fetch_add(1, std::memory_order_relaxed) + 1) |
      kBackgroundLoopThreadBit;
  return thread_identity::this_id;
}

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_THREAD_IDENTITY_H */
