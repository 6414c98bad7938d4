/* Put before every README snippet by check_readme.py: the helpers that the
 * README's examples call or use, declared but never defined (snippets are
 * compiled, not linked). Nothing of the library is included here: each
 * snippet includes the headers it uses. A new snippet that calls a helper
 * of its own declares it here. */
#include <glib.h>

typedef struct _CommandSource CommandSource;
typedef struct State State;
typedef struct {
  GSource *tick;
} Plugin;

enum { CMD_SYNC = 1000 };

extern State *state;
extern char *path;
extern gpointer buffer;
extern gpointer workers;
extern CommandSource *commands;
extern CommandSource *runner;
extern const gchar *data;
extern const gchar *conf;
extern gsize conf_len;
extern GKeyFile *key_file;
extern const gchar *password;

void reload_settings(gpointer state, gpointer path);
void write_out(gpointer buffer, gpointer state);
gboolean plugin_tick(gpointer plugin);
void stop_workers(gpointer workers);
void do_nothing(gpointer data, gpointer user_data);
void read_setting(gpointer token, gpointer user_data);
State *state_new(void);
void state_free(State *state);
