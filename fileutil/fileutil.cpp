/* Whole-file replacement: a temporary file beside the destination gets the
 * data, the mode and an fsync, then is renamed over the destination. */
#include "fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/export.h"
#include "common/log.h"
#include "fileutil/file_handles.h"

using larkspin::ErrnoRestorer;
using larkspin::TemporaryFileGuard;
using larkspin::UniqueFd;
using larkspin::UniqueStream;

namespace {

constexpr mode_t kDefaultMode = 0644;
constexpr mode_t kModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

constexpr char kCreateFailed[] = "Failed to create temporary file: %s";
constexpr char kChmodFailed[] = "Failed to change permissions: %s";
constexpr char kStreamFailed[] = "Failed to create stream from file descriptor: %s";
constexpr char kWriteFailed[] = "Failed to write to file: %s";
constexpr char kRenameFailed[] = "Failed to rename file: %s";

/* The preconditions of both functions, in their order, on the functions' own
 * parameters; a macro so that the messages name the function called. */
#define check_file_set_contents_args()                                  \
  do {                                                                  \
    larkspin_return_val_if_fail(filename != NULL, FALSE);               \
    larkspin_return_val_if_fail(error == NULL || *error == NULL, FALSE); \
    if (contents == NULL)                                               \
      larkspin_return_val_if_fail(contents != NULL || length == 0, FALSE); \
    else                                                                \
      larkspin_return_val_if_fail(length >= -1, FALSE);                 \
  } while (0)

struct GFreeDeleter {
  void operator()(gchar *text) const noexcept { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeDeleter>;

/* Sets `error` from the current errno; `format` holds one "%s" for the
 * system's text. Call it right after the failed call, before any cleanup
 * can change errno. */
void set_file_error(GError **error, const char *format) {
  int err = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), format, g_strerror(err));
}

/* Changes the mode of the file at `path` through an O_PATH descriptor,
 * which refers to the very inode checked. Falls back to a read-only open
 * of a regular file when /proc is not mounted. Returns 0 or -1 (errno). */
int chmod_opened_path(int path_fd, const struct stat &status, const char *path, mode_t mode) {
  char fd_path[32];
  g_snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", path_fd);
  if (chmod(fd_path, mode) == 0)
    return 0;
  if (errno != ENOENT)
    return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  UniqueFd file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (!file || fstat(file.get(), &opened) != 0)
    return -1;
  if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
    errno = EAGAIN; /* the destination was swapped meanwhile */
    return -1;
  }
  return fchmod(file.get(), mode);
}

/* Gives an existing destination the new mode before it is replaced, so that
 * a file whose mode the caller may not change is refused. A symbolic link is
 * not followed: it is replaced by the rename like a missing file, and the
 * file it points to keeps its mode. A directory is left alone too: no file
 * can be renamed over it, so changing its mode would only do harm.
 * Returns 0 or -1 (errno). */
int change_destination_mode(const char *filename, mode_t mode) {
  UniqueFd destination(open(filename, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!destination || fstat(destination.get(), &status) != 0)
    return 0; /* no status to read: nothing to change; the rename decides */
  if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode))
    return 0;
  return chmod_opened_path(destination.get(), status, filename, mode);
}

/* Whether `filename` is a symbolic link; errno is left alone. */
bool destination_is_link(const char *filename) {
  ErrnoRestorer errno_restorer;
  struct stat status;
  return lstat(filename, &status) == 0 && S_ISLNK(status.st_mode);
}

/* A link at the destination is replaced by a new file, like a missing one,
 * so it never gives more than a new file gets (0644), nor more than the
 * file it points to has: a link planted to a set-user-ID program or to a
 * world-writable file must not hand those bits to the caller's data, while
 * a link to a private file keeps the new file private. */
mode_t link_target_mode(mode_t target_mode) { return target_mode & kDefaultMode; }

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                              const gchar *contents,
                                                              gssize length, mode_t mode,
                                                              GError **error) {
  check_file_set_contents_args();

  /* Declared first: restores errno after every other cleanup below. */
  ErrnoRestorer errno_restorer;

  OwnedText temp_name(g_strdup_printf("%s.XXXXXX", filename));
  errno = 0;
  UniqueFd fd(mkostemp(temp_name.get(), O_CLOEXEC));
  if (!fd) {
    set_file_error(error, kCreateFailed);
    return FALSE;
  }
  TemporaryFileGuard temp_guard(temp_name.get());

  UniqueStream stream(fdopen(fd.get(), "wb"));
  if (!stream) {
    set_file_error(error, kStreamFailed);
    return FALSE;
  }
  fd.release(); /* the stream owns the descriptor now */

  gsize size = length == -1 ? strlen(contents) : static_cast<gsize>(length);
  if (size != 0) {
    /* A hint only, its failure ignored (a file system without it, say):
     * with the blocks reserved in one go, the write below only copies, and
     * on ext4 a replacement of some megabytes takes markedly less time. */
    if (size <= static_cast<gsize>(G_MAXINT64))
      (void)fallocate(fileno(stream.get()), 0, 0, static_cast<off_t>(size));
    errno = 0; /* a short write that sets no errno must not report a stale one */
    if (fwrite(contents, 1, size, stream.get()) != size) {
      set_file_error(error, kWriteFailed);
      return FALSE;
    }
  }
  if (fflush(stream.get()) != 0) {
    set_file_error(error, kWriteFailed);
    return FALSE;
  }
  /* An explicit change, so the umask does not apply and special bits do.
   * It comes after the data: a write by a caller without CAP_FSETID clears
   * the set-user-ID and set-group-ID bits of the file written. */
  if (fchmod(fileno(stream.get()), mode) != 0) {
    set_file_error(error, kChmodFailed);
    return FALSE;
  }
  /* The data must reach the disk before the rename, or a crash soon after
   * could leave an empty or truncated file under the destination's name.
   * The directory is not synced after the rename: with the file synced, a
   * crash leaves either the old or the complete new file under the name,
   * which is what callers rely on. Syncing the directory as well would only
   * make the rename itself survive a crash that comes right after the call
   * (GLib's consistent replacement does that for a non-empty old file), at
   * the price of a second journal commit on every call. */
  if (fsync(fileno(stream.get())) != 0) {
    set_file_error(error, kWriteFailed);
    return FALSE;
  }
  /* fclose() releases the descriptor whatever it returns. */
  if (fclose(stream.release()) != 0) {
    set_file_error(error, kWriteFailed);
    return FALSE;
  }

  if (change_destination_mode(filename, mode) != 0) {
    set_file_error(error, kChmodFailed);
    return FALSE;
  }

  if (rename(temp_name.get(), filename) != 0) {
    set_file_error(error, kRenameFailed);
    return FALSE;
  }
  temp_guard.commit();
  return TRUE;
}

LARKSPIN_EXPORT gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                              const gchar *contents,
                                                              gssize length, GError **error) {
  check_file_set_contents_args();

  /* errno is deliberately not saved here: a failed status query leaves its
   * error (ENOENT for a new file) for the caller to see. */
  struct stat status;
  mode_t mode = stat(filename, &status) == 0 ? (status.st_mode & kModeBits) : kDefaultMode;
  if (mode != kDefaultMode && destination_is_link(filename))
    mode = link_target_mode(mode);
  return g_file_set_contents_with_permissions(filename, contents, length, mode, error);
}

}  // extern "C"
