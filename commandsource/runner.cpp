/* The function runner: runner sources carry whole functions, each wrapped
 * in a RunnerData that travels through the command queue under the code
 * RUNNER_COMMAND. */
#include <utility>

#include "commandsource/commandsource_private.h"
#include "common/export.h"
#include "common/log.h"

namespace {

/* Allocated by the submitting call; released by runner_dispatcher() after
 * the function returned, or by the teardown when it discards the command. */
struct RunnerData {
  CommandRunnerFunc function;
  gpointer data;
};

using RunnerDataPtr = std::unique_ptr<RunnerData, larkspin::GFreeDeleter>;

// g_new() aborts the process when memory runs out, so the result is never null; the wrapper has to
// come from GLib's allocator because it is released with g_free().
RunnerDataPtr runner_data_new(CommandRunnerFunc function, gpointer data) {
  RunnerDataPtr runner_data(g_new(RunnerData, 1));
  *runner_data = {function, data};
  return runner_data;
}

}  // namespace

namespace larkspin {

// The function gets its own `data` first and the source's `user_data` second. The wrapper is freed
// only after the call returns.
void runner_dispatcher(guint32 command, gpointer params, gpointer user_data) {
  larkspin_assert(command == 0xDEADBEEF);
  larkspin_assert(params != NULL);
  auto *runner_data = static_cast<RunnerData *>(params);
  larkspin_assert(runner_data->function != NULL);
  runner_data->function(runner_data->data, user_data);
  g_free(runner_data);
}

// Frees the wrapper alone: the function is not called, and its `data` is left untouched.
void runner_data_free(gpointer params) { g_free(params); }

}  // namespace larkspin

extern "C" {

LARKSPIN_EXPORT gboolean command_source_run(CommandSource *command_source,
                                            CommandRunnerFunc function, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(function != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == TRUE, FALSE);

  // Declared before the lock, so destroyed after it: the mutex lives inside the source and must
  // outlast the unlock.
  larkspin::SourceRef ref(command_source);
  larkspin::SourceLock lock(command_source->mutex);
  if (command_source->disposed)
    return FALSE;
  return larkspin::command_source_execute_internal(command_source, lock, larkspin::RUNNER_COMMAND,
                                                   runner_data_new(function, data).release());
}

LARKSPIN_EXPORT gboolean command_source_run_async(CommandSource *command_source,
                                                  CommandRunnerFunc function, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(function != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == TRUE, FALSE);

  // An early exit that spares the allocations; the answer may be stale by the time the lock is
  // held, hence the second test below.
  if (larkspin::command_source_is_disposed_unlocked(command_source))
    return FALSE;
  RunnerDataPtr runner_data = runner_data_new(function, data);
  // The holder only borrows the pointer here; `runner_data` still owns the wrapper, so the
  // disposed return below frees it.
  larkspin::HolderPtr command_holder =
      larkspin::command_holder_new_async(larkspin::RUNNER_COMMAND, runner_data.get());
  larkspin::SourceLock lock(command_source->mutex);
  if (command_source->disposed)
    return FALSE;
  // Gives up ownership before queuing, since runner_dispatcher() frees the wrapper; keeping it
  // would free it twice.
  runner_data.release();
  return larkspin::command_source_execute_async_internal(command_source, lock,
                                                         std::move(command_holder));
}

}  // extern "C"
