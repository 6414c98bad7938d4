/* Thread identities and the process-wide record of the main-loop thread:
 * its GThread for command_source_get_mainloop_thread(), and its identity
 * for routing. */
#include "commandsource/mainloop_thread.h"

#include <atomic>

#include "commandsource/commandsource.h"
#include "common/export.h"

namespace {

std::atomic<larkspin::ThreadId> last_thread_id{0};
thread_local larkspin::ThreadId this_thread_id = 0;

/* Written by registration and by the ending loop thread, read anywhere. */
std::atomic<larkspin::ThreadId> main_loop_thread_id{0};
std::atomic<GThread *> main_loop_thread{nullptr};

}  // namespace

namespace larkspin {

ThreadId current_thread_id() {
  if (this_thread_id == 0)
    this_thread_id = last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return this_thread_id;
}

ThreadId become_background_loop_thread() {
  this_thread_id =
      (last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1) | kBackgroundLoopThreadBit;
  return this_thread_id;
}

ThreadId mainloop_thread_id() { return main_loop_thread_id.load(std::memory_order_acquire); }

void command_source_forget_mainloop_thread() {
  ThreadId self = current_thread_id();
  if (main_loop_thread_id.compare_exchange_strong(self, 0, std::memory_order_acq_rel)) {
    GThread *thread = g_thread_self();
    main_loop_thread.compare_exchange_strong(thread, nullptr, std::memory_order_acq_rel);
  }
}

}  // namespace larkspin

extern "C" {

LARKSPIN_EXPORT void command_source_register_mainloop_thread(void) {
  main_loop_thread.store(g_thread_self(), std::memory_order_release);
  main_loop_thread_id.store(larkspin::current_thread_id(), std::memory_order_release);
}

LARKSPIN_EXPORT GThread *command_source_get_mainloop_thread(void) {
  return main_loop_thread.load(std::memory_order_acquire);
}

}  // extern "C"
