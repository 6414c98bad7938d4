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
 * file beside it, which is written, given @mode, synced to disk and then
 * renamed over @filename; the directory is synced after the rename. Readers
 * see either the old file or the complete new one, never a mixture, and
 * once the call has returned %TRUE the new contents survive a crash or a
 * power cut (as far as the file system can sync a directory at all).
 *
 * Where the kernel and file system allow (`O_TMPFILE`), the temporary file
 * has no name until right before the rename, when it is named
 * "@filename.XXXXXX": a writer killed before that leaves nothing behind.
 * Elsewhere it bears that name from the start, as a killed writer then
 * leaves it.
 *
 * The new file is the caller's, like any file it creates in that
 * directory, with exactly @mode, whoever owned the file replaced; nothing
 * else (owner, group, ACL) is taken from that file.
 *
 * When @filename exists and is not a symbolic link or a directory, its mode
 * is changed to @mode before the rename, so a file whose mode the caller may
 * not change is not replaced. A file with other names (hard links) keeps its
 * mode, since the change would reach the other names, which keep the old
 * data; a caller who could not change it is refused all the same. A
 * symbolic link at @filename is itself replaced by the new file; the file
 * it points to is left alone.
 *
 * On failure no temporary file remains and @error is set in the
 * %G_FILE_ERROR domain with the code g_file_error_from_errno() gives and one
 * of these messages, where \%s is the system's text for the error: "Failed to
 * create temporary file: \%s", "Failed to change permissions: \%s", "Failed to
 * create stream from file descriptor: \%s", "Failed to write to file: \%s" or
 * "Failed to rename file: \%s". The destination is left as it was (its mode
 * may already have been changed when only the rename failed), except when
 * the directory's sync after the rename fails: then @filename already holds
 * the new contents, which may not survive a crash, and the message is
 * "Failed to write to file: \%s".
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
 * Same as g_file_set_contents_with_permissions(), but the new file keeps
 * the permissions of the regular file now at @filename: its mode, with the
 * set-user-ID, set-group-ID and sticky bits; its owner and group; and its
 * POSIX access ACL where the file system has ACLs (a file without one gives
 * a file without one, whatever the directory's default ACL). Where the
 * caller may not give the new file the old owner (it lacks the privilege),
 * the new file is the caller's. Where it may not give the old group either
 * (not privileged and not a member of that group), the group is the
 * caller's, the group bits of the mode are made those for others and the
 * set-group-ID bit is dropped, so that no one outside the old group gets
 * that group's access; the ACL, which names that access too, is then not
 * copied. The mode of the file at @filename is not changed, but a caller
 * who could not change it (neither its owner nor privileged) is refused
 * with "Failed to change permissions: \%s".
 *
 * This trusts the file at @filename: a file that someone else placed there,
 * in a directory they may write, hands its owner, its group and its ACL the
 * new contents, as its mode does.
 *
 * When @filename does not exist, or its status cannot be read, the new file
 * gets 0644. Anything other than a regular file at @filename is replaced
 * like a missing file, owner, group and ACL not taken: a symbolic link
 * gives the bits of 0644 that the file it points to has, and a socket,
 * FIFO or device node the bits of 0644 that it has itself: never more than
 * 0644. The umask does not apply either way. An ACL at @filename that
 * cannot be read fails the call with "Failed to change permissions: \%s"
 * before anything is written.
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
