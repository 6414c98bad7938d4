/* A typical run of the library, end to end: the shared background loop, a
 * command source and a runner source on the default context, worker threads
 * handing them commands and functions, signals turned into callbacks on the
 * loop thread, a settings file replaced with kept permissions holding an
 * encoded value, and the orderly shutdown.
 *
 *   larkspin-example                  sends itself SIGUSR1, then shuts down
 *   larkspin-example --wait-sigterm   also waits for a SIGTERM from outside */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <larkspin/commandsource.h>
#include <larkspin/fileutil.h>
#include <larkspin/keyfileutil.h>
#include <larkspin/mainloop.h>
#include <larkspin/signalsource.h>

enum { COMMAND_GREET = 1, COMMAND_ADD = 2 };

/* Touched only on the loop thread. */
static int total;

/* The signals seen, written on the loop thread and waited for in main.
 * The flags are changed under the lock; they are atomic as well only so
 * that ThreadSanitizer, which does not see GLib's futex-based GMutex, sees
 * the hand-over too. */
static struct {
  GMutex lock; /* static: needs no init */
  GCond seen;
  gint sigusr1;
  gint sigterm;
} signals;

static const char *where(void) {
  return g_thread_self() == command_source_get_mainloop_thread() ? "loop thread" : "worker";
}

static void dispatch(guint32 command, gpointer data, gpointer user_data) {
  (void)user_data;
  if (command == COMMAND_GREET) {
    printf("  [%s] GREET from %s\n", where(), (const char *)data);
  } else if (command == COMMAND_ADD) {
    total += GPOINTER_TO_INT(data);
    printf("  [%s] ADD %d, total %d\n", where(), GPOINTER_TO_INT(data), total);
  }
}

static void report(gpointer data, gpointer user_data) {
  (void)user_data;
  printf("  [%s] function: %s\n", where(), (const char *)data);
}

static void on_signal(int signum, gpointer user_data) {
  (void)user_data;
  printf("  [%s] signal %s\n", where(), signum == SIGUSR1 ? "SIGUSR1" : "SIGTERM");
  g_mutex_lock(&signals.lock);
  if (signum == SIGUSR1)
    g_atomic_int_set(&signals.sigusr1, TRUE);
  else if (signum == SIGTERM)
    g_atomic_int_set(&signals.sigterm, TRUE);
  g_cond_signal(&signals.seen);
  g_mutex_unlock(&signals.lock);
}

typedef struct {
  const char *name;
  CommandSource *commands;
  CommandSource *runner;
} Worker;

static gpointer worker_main(gpointer data) {
  Worker *worker = data;
  printf("  [%s] %s hands GREET over and waits\n", where(), worker->name);
  gboolean handled = command_source_execute(worker->commands, COMMAND_GREET, (gpointer)worker->name);
  printf("  [%s] %s: GREET %s\n", where(), worker->name, handled ? "handled" : "refused");

  for (int i = 1; i <= 3; i++)
    command_source_execute_async(worker->commands, COMMAND_ADD, GINT_TO_POINTER(i));
  printf("  [%s] %s queued three ADD commands without waiting\n", where(), worker->name);

  command_source_run(worker->runner, report, "run while its caller waits");
  command_source_run_async(worker->runner, report, "queued without waiting");
  return NULL;
}

/* Sleeps until the callback has seen `*flag` set, or `seconds` pass. */
static gboolean wait_for_signal(gint *flag, int seconds) {
  gint64 deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
  g_mutex_lock(&signals.lock);
  while (!g_atomic_int_get(flag) && g_cond_wait_until(&signals.seen, &signals.lock, deadline)) {
  }
  gboolean seen = g_atomic_int_get(flag);
  g_mutex_unlock(&signals.lock);
  return seen;
}

static void do_nothing(gpointer data, gpointer user_data) {
  (void)data;
  (void)user_data;
}

/* Stores `secret` encoded in a settings file, keeping the file's mode. */
static gboolean save_settings(const char *path, const char *secret) {
  GKeyFile *settings = g_key_file_new();
  g_key_file_load_from_file(settings, path, G_KEY_FILE_KEEP_COMMENTS, NULL);
  /* The empty text encodes to NULL, which GLib would refuse as a value. */
  gchar *encoded = keyfile_encode(secret);
  g_key_file_set_string(settings, "account", "password", encoded != NULL ? encoded : "");
  gsize length = 0;
  gchar *data = g_key_file_to_data(settings, &length, NULL);
  GError *error = NULL;
  gboolean saved = g_file_set_contents_keep_permissions(path, data, (gssize)length, &error);
  if (!saved) {
    fprintf(stderr, "saving %s failed: %s\n", path, error->message);
    g_error_free(error);
  }
  g_free(data);
  g_free(encoded);
  g_key_file_free(settings);
  return saved;
}

static gboolean settings_round_trip(void) {
  gchar *dir = g_dir_make_tmp("larkspin-example-XXXXXX", NULL);
  gchar *path = g_build_filename(dir, "settings.ini", NULL);
  const char *secret = "p@ss=word \"quoted\"";
  gboolean ok = FALSE;

  /* The first write chooses 0600; the next one keeps it. */
  if (g_file_set_contents_with_permissions(path, "# example settings\n", -1, 0600, NULL) &&
      save_settings(path, secret)) {
    GKeyFile *settings = g_key_file_new();
    struct stat status;
    if (g_key_file_load_from_file(settings, path, G_KEY_FILE_NONE, NULL) && stat(path, &status) == 0) {
      gchar *encoded = g_key_file_get_string(settings, "account", "password", NULL);
      gchar *decoded = encoded ? keyfile_decode(encoded) : NULL;
      if (decoded != NULL)
        printf("  settings file kept mode %04o; password stored as \"%s\", read back as \"%s\"\n",
               (unsigned)(status.st_mode & 07777), encoded, decoded);
      ok = decoded && strcmp(decoded, secret) == 0 && (status.st_mode & 07777) == 0600;
      g_free(decoded);
      g_free(encoded);
    }
    g_key_file_free(settings);
  }
  g_remove(path);
  g_rmdir(dir);
  g_free(path);
  g_free(dir);
  return ok;
}

int main(int argc, char **argv) {
  gboolean wait_sigterm = argc > 1 && strcmp(argv[1], "--wait-sigterm") == 0;
  gboolean ok = TRUE;

  printf("Starting the shared background loop\n");
  if (!mainloop_start())
    return 1;

  CommandSource *commands = command_source_new(dispatch, NULL);
  CommandSource *runner = command_source_new_full(NULL, NULL, TRUE, NULL);
  signal_source_attach(mainloop_get_loop_object(), on_signal, NULL);
  signal_source_register(SIGUSR1);
  signal_source_register(SIGTERM);

  printf("Two worker threads hand over commands and functions\n");
  Worker workers[] = {{"worker 1", commands, runner}, {"worker 2", commands, runner}};
  GThread *threads[2];
  for (int i = 0; i < 2; i++)
    threads[i] = g_thread_new("worker", worker_main, &workers[i]);
  for (int i = 0; i < 2; i++)
    g_thread_join(threads[i]);
  /* Commands run in order, so this one comes after all queued before it. */
  command_source_execute(commands, COMMAND_ADD, GINT_TO_POINTER(0));
  printf("All commands handled: total %d (expected 12)\n", total);
  ok &= total == 12;

  printf("Sending SIGUSR1 to ourselves\n");
  kill(getpid(), SIGUSR1);
  ok &= wait_for_signal(&signals.sigusr1, 5);

  if (wait_sigterm) {
    printf("Waiting for SIGTERM: kill -TERM %d\n", (int)getpid());
    fflush(stdout);
    ok &= wait_for_signal(&signals.sigterm, 600);
  }

  printf("Replacing a settings file\n");
  ok &= settings_round_trip();

  printf("Shutting down\n");
  /* The workers are joined, so nothing submits any more; no signal callback
   * starts after this. */
  signal_source_free();
  /* Commands run in order on the loop thread: once these return, everything
   * queued before them on each source has run (the workers' last function
   * too) and no callback is running there. */
  command_source_execute(commands, COMMAND_ADD, GINT_TO_POINTER(0));
  command_source_run(runner, do_nothing, NULL);
  command_source_free(commands);
  command_source_free(runner);
  /* The sources are torn down on the loop thread before the loop quits. */
  mainloop_stop();
  printf("%s\n", ok ? "Done" : "Something went wrong");
  return ok ? 0 : 1;
}
