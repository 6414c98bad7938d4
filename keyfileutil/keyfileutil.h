/* Encoding of arbitrary text for key-file values: Base64 whose trailing
 * "=" padding is written as "%", and its decoding. */
#ifndef LARKSPIN_KEYFILEUTIL_H
#define LARKSPIN_KEYFILEUTIL_H

#include <glib.h>

/**
 * SECTION:keyfileutil
 * @title: Key-file values
 * @short_description: Base64 without "=", for values in key files
 * @include: larkspin/keyfileutil.h
 *
 * keyfile_encode() turns any text into Base64 whose trailing "=" padding is
 * written as "%", so that the value contains no "=" and survives simple
 * key-file readers that split a line at every "="; keyfile_decode() turns
 * it back into the text. It is not encryption: anyone who reads the file
 * can decode the value.
 *
 * Threads: any. Ownership: both functions return new strings, which the
 * caller frees with g_free(). keyfile_encode() returns %NULL for the empty
 * text; store "" for it, which keyfile_decode() turns back into "".
 *
 * |[<!-- language="C" -->
 * gchar *value = keyfile_encode(password);
 * g_key_file_set_string(key_file, "account", "password", value != NULL ? value : "");
 * g_free(value);
 *
 * gchar *stored = g_key_file_get_string(key_file, "account", "password", NULL);
 * gchar *text = stored != NULL ? keyfile_decode(stored) : NULL;
 * ]|
 */

G_BEGIN_DECLS

/**
 * keyfile_encode:
 * @str: a NUL-terminated text
 *
 * Encodes the bytes of @str (without its terminating NUL) in Base64 with
 * the RFC 4648 alphabet and no line breaks, writing each trailing "="
 * padding character as "%": "abc" gives "YWJj", "ab" "YWI%", "a" "YQ%%".
 * The result contains no "=" and can be stored as a key-file value as it
 * is.
 *
 * May be called from any thread.
 *
 * Logs a critical "keyfile_encode: assertion 'str != NULL' failed" and
 * returns %NULL when @str is %NULL.
 *
 * Returns: (transfer full) (nullable): the encoded text, which the caller
 * frees with g_free(); %NULL, without a message, when @str is empty.
 */
gchar *keyfile_encode(const gchar *str) G_GNUC_WARN_UNUSED_RESULT;

/**
 * keyfile_decode:
 * @str: a text made by keyfile_encode(), or plain Base64
 *
 * Decodes @str: trailing "%" characters count as "=" padding, "=" padding
 * is accepted as well, and characters outside the Base64 alphabet are
 * skipped. Any text is accepted. The decoded length is not returned: the
 * result suits texts, which end at their first NUL.
 *
 * May be called from any thread.
 *
 * Logs a critical "keyfile_decode: assertion 'str != NULL' failed" and
 * returns %NULL when @str is %NULL.
 *
 * Returns: (transfer full) (nullable): the decoded bytes followed by one
 * NUL byte (a single NUL byte for an empty @str), which the caller frees
 * with g_free().
 */
gchar *keyfile_decode(const gchar *str) G_GNUC_WARN_UNUSED_RESULT;

G_END_DECLS

#endif /* LARKSPIN_KEYFILEUTIL_H */
