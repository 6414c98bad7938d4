/* A program that uses the library the way its users do: built by
 * consumer_test.sh against an installed copy (through pkg-config, the CMake
 * package or Meson) or with the library built inside its own CMake project.
 * It touches every module. */
#include <signal.h>
#include <string.h>

#include <glib/gstdio.h>

#include <larkspin/larkspin.h>

#if !LARKSPIN_CHECK_VERSION(0, 1, 0)
#error "the version macros are missing or wrong"
#endif

/* Both run on the loop thread; command 2 copies the signal count out. */
static int handled, signals;

static void dispatch(guint32 command, gpointer data, gpointer user_data) {
  (void)user_data;
  handled++;
  if (command == 2)
    *(int *)data = signals;
}

static void on_signal(int signum, gpointer user_data) {
  (void)signum;
  (void)user_data;
  signals++;
}

int main(void) {
  int seen = 0;
  if (!mainloop_start())
    return 1;
  CommandSource *source = command_source_new(dispatch, NULL);
  gboolean ran = command_source_execute(source, 1, NULL);

  signal_source_attach(mainloop_get_loop_object(), on_signal, NULL);
  signal_source_register(SIGUSR1);
  raise(SIGUSR1);
  for (int i = 0; i < 500 && seen == 0; i++) {
    g_usleep(2000);
    command_source_execute(source, 2, &seen);
  }
  signal_source_free();
  command_source_free(source);
  mainloop_stop();

  gchar *dir = g_dir_make_tmp("larkspin-consumer-XXXXXX", NULL);
  gchar *path = g_build_filename(dir, "value", NULL);
  gchar *encoded = keyfile_encode("ab");
  gboolean saved = g_file_set_contents_keep_permissions(path, encoded, -1, NULL);
  gchar *contents = NULL;
  g_file_get_contents(path, &contents, NULL, NULL);
  gchar *decoded = contents ? keyfile_decode(contents) : NULL;
  gboolean files_ok = saved && decoded && strcmp(decoded, "ab") == 0;
  g_free(decoded);
  g_free(contents);
  g_free(encoded);
  g_remove(path);
  g_rmdir(dir);
  g_free(path);
  g_free(dir);

  return ran && seen == 1 && files_ok ? 0 : 1;
}
