/* A program built against an installed copy of the library with nothing
 * but `pkg-config --cflags --libs larkspin`. */
#include <commandsource.h>

static void count(guint32 command, gpointer data, gpointer user_data) {
  (void)command;
  (void)data;
  ++*(int *)user_data;
}

int main(void) {
  int handled = 0;
  GMainContext *context = g_main_context_new();
  CommandSource *source = command_source_new_full(count, &handled, FALSE, context);
  command_source_execute_async(source, 1, NULL);
  while (g_main_context_iteration(context, FALSE)) {
  }
  command_source_free(source);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return handled == 1 ? 0 : 1;
}
