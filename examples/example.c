/* A typical run of the library: a loop thread on the default main context,
 * a command source on it, and worker threads handing it commands and
 * functions, with and without waiting. */
#include <stdio.h>

#include <commandsource.h>

enum { COMMAND_GREET = 1, COMMAND_ADD = 2 };

static GThread *loop_thread;
static GMainLoop *loop;

static const char *thread_name(void) {
  return g_thread_self() == loop_thread ? "loop thread" : "worker thread";
}

/* Runs on the loop thread for every numbered command. */
static void dispatch(guint32 command, gpointer data, gpointer user_data) {
  int *total = user_data;
  switch (command) {
    case COMMAND_GREET:
      printf("  [%s] command GREET from %s\n", thread_name(), (const char *)data);
      break;
    case COMMAND_ADD:
      *total += GPOINTER_TO_INT(data);
      printf("  [%s] command ADD %d, total now %d\n", thread_name(), GPOINTER_TO_INT(data),
             *total);
      break;
  }
}

/* A whole function handed to a runner source. */
static void report(gpointer data, gpointer user_data) {
  (void)user_data;
  printf("  [%s] function report: %s\n", thread_name(), (const char *)data);
}

typedef struct {
  const char *name;
  CommandSource *commands;
  CommandSource *runner;
} Worker;

static gpointer worker_main(gpointer data) {
  Worker *worker = data;
  printf("  [%s] %s hands GREET and waits\n", thread_name(), worker->name);
  gboolean handled = command_source_execute(worker->commands, COMMAND_GREET, (gpointer)worker->name);
  printf("  [%s] %s: GREET %s\n", thread_name(), worker->name, handled ? "handled" : "refused");

  for (int i = 1; i <= 3; i++)
    command_source_execute_async(worker->commands, COMMAND_ADD, GINT_TO_POINTER(i));
  printf("  [%s] %s queued three ADD commands without waiting\n", thread_name(), worker->name);

  command_source_run(worker->runner, report, "a function run while its caller waits");
  command_source_run_async(worker->runner, report, "a function queued without waiting");
  return NULL;
}

static gpointer loop_main(gpointer data) {
  (void)data;
  /* Sources on the default context send commands here even before its
   * first iteration. */
  command_source_register_mainloop_thread();
  g_main_loop_run(loop);
  return NULL;
}

static gboolean quit_loop(gpointer data) {
  g_main_loop_quit(data);
  return G_SOURCE_REMOVE;
}

int main(void) {
  int total = 0;
  printf("Starting a loop thread on the default main context\n");
  loop = g_main_loop_new(NULL, FALSE);
  loop_thread = g_thread_new("loop", loop_main, NULL);

  CommandSource *commands = command_source_new(dispatch, &total);
  CommandSource *runner = command_source_new_full(NULL, NULL, TRUE, NULL);

  printf("Two worker threads hand over commands and functions\n");
  Worker workers[] = {{"worker 1", commands, runner}, {"worker 2", commands, runner}};
  GThread *threads[2];
  for (int i = 0; i < 2; i++)
    threads[i] = g_thread_new("worker", worker_main, &workers[i]);
  for (int i = 0; i < 2; i++)
    g_thread_join(threads[i]);

  /* A synchronous command is handled after every command queued before it. */
  command_source_execute(commands, COMMAND_ADD, GINT_TO_POINTER(0));
  command_source_run(runner, report, "the last function");
  printf("All commands handled: total %d (expected 12), %u still queued\n", total,
         command_source_get_command_count(commands));

  printf("Shutting down\n");
  command_source_free(commands);
  command_source_free(runner);
  /* The quit runs at idle priority, after the sources' teardown. */
  g_idle_add(quit_loop, loop);
  g_thread_join(loop_thread);
  g_main_loop_unref(loop);
  printf("Done\n");
  return total == 12 ? 0 : 1;
}
