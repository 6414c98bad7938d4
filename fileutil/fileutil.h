/* Whole-file replacement through a temporary file and a rename, with the
 * permission bits chosen by the caller or kept from the file replaced. */
#ifndef LARKSPIN_FILEUTIL_H
#define LARKSPIN_FILEUTIL_H

#include <glib.h>
#include <sys/types.h>

/**
 * SECTION:fileutil
 * @title: File replacement
 * @short_description: replace a whole file through a temporary file, with
 *   chosen or kept permissions
 * @include: larkspin/fileutil.h
 *
 * g_file_set_contents_with_permissions() and
 * g_file_set_contents_keep_permissions() replace the whole contents of a
 * file: the data go to a temporary file beside it, which is written, given
 * its mode, synced to disk and renamed over the file, so that readers, and
 * the disk after a crash, see either the old file or the complete new one.
 * The first gives the file the mode the caller chooses, the second keeps the
 * mode the file had; the umask does not apply either way.
 *
 * Threads: any. Ownership: the contents stay the caller's; an error set in
 * the %G_FILE_ERROR domain belongs to the caller, who frees it with
 * g_error_free().
 *
 * |[<!-- language="C" -->
 * GError *error = NULL;
 * if (!g_file_set_contents_keep_permissions("/etc/app.conf", text, -1, &error)) {
 *   g_printerr("saving failed: %s\n", error->message);
 *   g_error_free(error);
 * }
 * ]|
 */

G_BEGIN_DECLS

/**
 * g_file_set_contents_with_permissions:
 * @filename: (type filename): the file to replace or create
 * @contents: (array length=length) (element-type guint8) (nullable): the
 *   bytes to write; may be %NULL only when @length is 0
 * @length: the number of bytes in @contents, or -1 if @contents is a
 *   NUL-terminated text
 * @mode: the mode the file ends up with: permission bits together with any
 *   set-user-ID, set-group-ID and sticky bits; the process umask does not
 *   apply
 * @error: (nullable): return location for a #GError, or %NULL
 *
 * Replaces the whole contents of @filename: the data go to a new temporary
 * file beside it (named "@filename.XXXXXX"), which is written, given @mode,
 * synced to disk and then renamed over @filename. Readers see either the old
 * file or the complete new one, never a mixture.
 *
 * When @filename exists and is not a symbolic link or a directory, its mode
 * is changed to @mode before the rename, so a file whose mode the caller may
 * not change is not replaced. A symbolic link at @filename is itself
 * replaced by the new file; the file it points to is left alone.
 *
 * On failure the destination is left as it was (its mode may already have
 * been changed when only the rename failed), no temporary file remains,
 * and @error is set in the %G_FILE_ERROR domain with the code
 * g_file_error_from_errno() gives and one of these messages, where \%s is
 * the system's text for the error: "Failed to create temporary file: \%s",
 * "Failed to change permissions: \%s", "Failed to create stream from file
 * descriptor: \%s", "Failed to write to file: \%s" or "Failed to rename file:
 * \%s".
 *
 * `errno` is the same after the call as before it, success or failure.
 *
 * May be called from any thread. The caller owns @contents; a set @error
 * belongs to the caller, who frees it with g_error_free().
 *
 * Logs a critical "g_file_set_contents_with_permissions: assertion 'EXPR'
 * failed" and returns %FALSE, in this order of checks, when @filename is
 * %NULL ("filename != NULL"), when *@error is already set ("error == NULL ||
 * *error == NULL"), when @contents is %NULL and @length is not 0
 * ("contents != NULL || length == 0"), or when @contents is not %NULL and
 * @length is below -1 ("length >= -1").
 *
 * Returns: %TRUE if the file was replaced, %FALSE on failure.
 */
gboolean g_file_set_contents_with_permissions(const gchar *filename, const gchar *contents,
                                              gssize length, mode_t mode, GError **error);

/**
 * g_file_set_contents_keep_permissions:
 * @filename: (type filename): the file to replace or create
 * @contents: (array length=length) (element-type guint8) (nullable): the
 *   bytes to write; may be %NULL only when @length is 0
 * @length: the number of bytes in @contents, or -1 if @contents is a
 *   NUL-terminated text
 * @error: (nullable): return location for a #GError, or %NULL
 *
 * Same as g_file_set_contents_with_permissions() with the mode of the
 * current @filename, including its set-user-ID, set-group-ID and sticky
 * bits; 0644 when its status cannot be read, for instance because the file
 * does not exist yet. A symbolic link at @filename is replaced by a regular
 * file like a missing one: the new file gets the bits of 0644 that the
 * link's target has, never special bits or write bits for others from it.
 * The umask does not apply either way.
 *
 * `errno`: when the status of @filename cannot be read, `errno` holds that
 * error after the call (`ENOENT` for a file that does not exist yet),
 * whether the call succeeds or fails; otherwise it is left as it was.
 *
 * May be called from any thread. Ownership, errors and messages are as for
 * g_file_set_contents_with_permissions(); precondition messages name
 * g_file_set_contents_keep_permissions.
 *
 * Returns: %TRUE if the file was replaced, %FALSE on failure.
 */
gboolean g_file_set_contents_keep_permissions(const gchar *filename, const gchar *contents,
                                              gssize length, GError **error);

G_END_DECLS

#endif /* LARKSPIN_FILEUTIL_H */
