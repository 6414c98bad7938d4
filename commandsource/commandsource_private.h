/* The command source record and the internal entry points shared by the
 * numbered commands (commandsource.cpp) and the function runner
 * (runner.cpp). */
#ifndef LARKSPIN_COMMANDSOURCE_PRIVATE_H
#define LARKSPIN_COMMANDSOURCE_PRIVATE_H

#include <atomic>
#include <mutex>

#include "commandsource/command_queue.h"
#include "commandsource/commandsource.h"

/* A GSource followed by the queue and its state. Built by placement new in
 * the memory g_source_new() returns and destroyed by the finalize callback.
 * `mutex` guards every field but `thread`. */
struct _CommandSource {
  GSource source;
  larkspin::CommandQueue commands;
  std::mutex mutex;
  CommandDispatcher dispatcher;
  gpointer user_data;
  gboolean disposed = FALSE;
  gboolean destroy_requested = FALSE;
  /* Synchronous callers whose command is not finished yet. */
  guint sync_waiters = 0;
  /* The thread iterating `context`; set once, read without the lock. */
  std::atomic<GThread *> thread{nullptr};
  GMainContext *context; /* one reference, owned */
  gboolean context_is_default;
  gboolean is_runner; /* as given at creation, not reduced to TRUE/FALSE */

  _CommandSource(const GSource &base, CommandDispatcher dispatcher_, gpointer user_data_,
                 GMainContext *context_, gboolean is_runner_)
      : source(base), dispatcher(dispatcher_), user_data(user_data_), context(context_),
        context_is_default(context_ == g_main_context_default()), is_runner(is_runner_) {}
};

namespace larkspin {

/* Code of every runner command. */
constexpr guint32 RUNNER_COMMAND = 0xDEADBEEF;

using SourceLock = std::unique_lock<std::mutex>;

/* Both are entered with `lock` holding the source's mutex, the source not
 * disposed, and return with it unlocked. */
gboolean command_source_execute_internal(CommandSource *command_source, SourceLock &lock,
                                         guint32 command, gpointer data);
gboolean command_source_execute_async_internal(CommandSource *command_source, SourceLock &lock,
                                               guint32 command, gpointer data);

/* The dispatcher of every runner source, and the release of a RunnerData
 * its command never reached. */
void runner_dispatcher(guint32 command, gpointer params, gpointer user_data);
void runner_data_free(gpointer params);

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_PRIVATE_H */
