/* Logging conventions shared by every module of the library.
 *
 * Messages go to GLib's log with no domain. Every format starts with "%s",
 * filled with LOG_PREFIX. Precondition and assertion macros name the bare
 * function, as GLib's own macros do in a C build: GCC expands G_STRFUNC to
 * the whole signature in C++, so these use __func__ instead. */
#ifndef LARKSPIN_COMMON_LOG_H
#define LARKSPIN_COMMON_LOG_H

#include <glib.h>

#define LOG_PREFIX ""

/* Caller errors: "f: assertion 'expr' failed" at critical level, then return. */
#define larkspin_return_if_fail(expr)                                   \
  do {                                                                  \
    if (G_LIKELY(expr)) {                                               \
    } else {                                                            \
      g_return_if_fail_warning(NULL, __func__, #expr);                  \
      return;                                                           \
    }                                                                   \
  } while (0)

#define larkspin_return_val_if_fail(expr, val)                          \
  do {                                                                  \
    if (G_LIKELY(expr)) {                                               \
    } else {                                                            \
      g_return_if_fail_warning(NULL, __func__, #expr);                  \
      return (val);                                                     \
    }                                                                   \
  } while (0)

/* Internal invariants: fatal, with file, line, function and expression. */
#define larkspin_assert(expr)                                           \
  do {                                                                  \
    if (G_LIKELY(expr)) {                                               \
    } else {                                                            \
      g_assertion_message_expr(NULL, __FILE__, __LINE__, __func__, #expr); \
    }                                                                   \
  } while (0)

/* Library messages, with no log domain. Formats start with "%s" for
 * LOG_PREFIX: larkspin_critical("%sFailed: %s", LOG_PREFIX, text). */
#define larkspin_critical(...) g_log(NULL, G_LOG_LEVEL_CRITICAL, __VA_ARGS__)
#define larkspin_warning(...) g_log(NULL, G_LOG_LEVEL_WARNING, __VA_ARGS__)

#endif /* LARKSPIN_COMMON_LOG_H */
