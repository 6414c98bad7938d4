/* Command sources: the exported functions, and the GSource whose callbacks
 * hand the context's iterations to the core (source.h). */
#include <new>

#include "commandsource/commandsource_private.h"
#include "common/export.h"
#include "common/log.h"

namespace {

/* A new source reaches the context's thread through GLib's own lock, which
 * thread checkers cannot see. Bumping this after construction and reading
 * it before each use on the context's thread states that order in the
 * library's own terms; on x86 the read is a plain load of a line that
 * stays in the cache. */
std::atomic<unsigned> sources_published{0};

CommandSource *command_source_from(GSource *source) {
  sources_published.load(std::memory_order_acquire);
  return reinterpret_cast<CommandSource *>(source);
}

/* The only callback GLib makes for an idle source on every iteration: a
 * load or two. There is no check callback, which would cost every source
 * a second call per iteration: a command queued while the context's thread
 * sleeps in poll() wakes it, and the next iteration's prepare finds it. */
gboolean command_source_prepare(GSource *source, gint *timeout) {
  return command_source_from(source)->prepare(timeout);
}

gboolean command_source_dispatch(GSource *source, GSourceFunc, gpointer) {
  command_source_from(source)->dispatch();
  return TRUE;
}

void command_source_finalize(GSource *source) {
  auto *command_source = command_source_from(source);
  GMainContext *context = command_source->context;
  command_source->leave_record();
  command_source->~_CommandSource();
  g_main_context_unref(context);
}

GSourceFuncs command_source_funcs = {
    command_source_prepare, nullptr, command_source_dispatch,
    command_source_finalize, nullptr, nullptr,
};

}  // namespace

extern "C" {

LARKSPIN_EXPORT CommandSource *command_source_new(CommandDispatcher dispatcher,
                                                  gpointer user_data) {
  return command_source_new_full(dispatcher, user_data, FALSE, NULL);
}

LARKSPIN_EXPORT CommandSource *command_source_new_full(CommandDispatcher dispatcher,
                                                       gpointer user_data, gboolean use_runner,
                                                       GMainContext *context) {
  larkspin_return_val_if_fail(dispatcher != NULL || use_runner == TRUE, NULL);

  if (use_runner != FALSE)
    dispatcher = larkspin::runner_dispatcher;
  if (context == NULL)
    context = g_main_context_default();
  g_main_context_ref(context);

  GSource *source = g_source_new(&command_source_funcs, sizeof(CommandSource));
  GSource base = *source;
  auto *command_source = new (source) CommandSource(base, &larkspin::library_runtime(),
                                                    dispatcher, user_data, context, use_runner);
  command_source->join_record();
  sources_published.fetch_add(1, std::memory_order_release);
  g_source_attach(source, context);
  return command_source;
}

LARKSPIN_EXPORT gboolean command_source_execute(CommandSource *command_source, guint32 command,
                                                gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == FALSE, FALSE);

  return larkspin::LibrarySyncCall::call(command_source, command, data);
}

LARKSPIN_EXPORT gboolean command_source_execute_async(CommandSource *command_source,
                                                      guint32 command, gpointer data) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);
  larkspin_return_val_if_fail(command_source->is_runner == FALSE, FALSE);

  if (command_source->disposed_at_a_glance())
    return FALSE;
  return command_source->submit_async(CommandSource::new_async_holder(command, data));
}

LARKSPIN_EXPORT void command_source_dispose(CommandSource *command_source) {
  larkspin_return_if_fail(command_source != NULL);

  command_source->dispose();
}

LARKSPIN_EXPORT void command_source_free(CommandSource *command_source) {
  larkspin_return_if_fail(command_source != NULL);

  command_source->request_teardown();
}

LARKSPIN_EXPORT guint command_source_get_command_count(CommandSource *command_source) {
  larkspin_return_val_if_fail(command_source != NULL, 0);

  return command_source->command_count();
}

LARKSPIN_EXPORT gboolean command_source_wait_for_mainloop(CommandSource *command_source) {
  larkspin_return_val_if_fail(command_source != NULL, FALSE);

  constexpr int64_t kPatienceNs = 1000000000;
  return larkspin::LibrarySyncCall::wait_for_thread(command_source, kPatienceNs);
}

LARKSPIN_EXPORT void command_source_register_mainloop_thread(void) {
  larkspin::LibraryRuntime &runtime = larkspin::library_runtime();
  runtime.registry.register_current(runtime.threads.self_id());
}

LARKSPIN_EXPORT GThread *command_source_get_mainloop_thread(void) {
  return larkspin::library_runtime().registry.handle();
}

}  // extern "C"
