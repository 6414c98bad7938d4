/* The function runner: runner sources carry whole functions, each wrapped
 * in a RunnerData that travels through the command queue under the code
 * RUNNER_COMMAND. */
#include "commandsource/commandsource_private.h"
#include "common/export.h"
#include "common/log.h"

namespace {

/* Allocated by the submitting call; released by runner_dispatcher() after
 * the function returned, or by the teardown when it discards the command
 * (SourceCore::finish_all_commands()). */
struct RunnerData {
  CommandRunnerFunc function;
  gpointer data;
};

RunnerData *runner_data_new(CommandRunnerFunc function, gpointer data) {
  RunnerData *runner_data = g_new(RunnerData, 1);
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

}  // namespace larkspin

extern "C" {

LARKSPIN_EXPORT gboolean command_source_run(CommandSource *command_source,
                                            CommandRunnerFunc function, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(function != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == TRUE, FALSE);

  if (command_source->disposed_at_a_glance())
    return FALSE;
  return larkspin::LibrarySyncCall::call(command_source, larkspin::RUNNER_COMMAND,
                                         runner_data_new(function, data));
}

LARKSPIN_EXPORT gboolean command_source_run_async(CommandSource *command_source,
                                                  CommandRunnerFunc function, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(function != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == TRUE, FALSE);

  if (command_source->disposed_at_a_glance())
    return FALSE;
  RunnerData *runner_data = runner_data_new(function, data);
  if (command_source->submit_async(
          CommandSource::new_async_holder(larkspin::RUNNER_COMMAND, runner_data)))
    return TRUE;
  g_free(runner_data);
  return FALSE;
}

}  // extern "C"
