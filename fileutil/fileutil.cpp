/* Whole-file replacement: a temporary file beside the destination gets the
 * data, its permissions and an fsync, then is renamed over the destination,
 * and the directory is synced. */
#include "fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/export.h"
#include "common/log.h"
#include "fileutil/file_handles.h"
#include "fileutil/file_permissions.h"
#include "fileutil/temporary_file.h"

using larkspin::ErrnoRestorer;
using larkspin::Permissions;
using larkspin::TemporaryDirectory;
using larkspin::TemporaryName;
using larkspin::UniqueFd;
using larkspin::UniqueStream;

namespace {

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

/* Sets `error` from the error `err`; `format` holds one "%s" for the
 * system's text. */
void set_file_error_from(GError **error, const char *format, int err) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), format, g_strerror(err));
}

/* Sets `error` from the current errno. Call it right after the failed call,
 * before any cleanup can change errno. */
void set_file_error(GError **error, const char *format) {
  set_file_error_from(error, format, errno);
}

enum class Outcome { kReplaced, kFailed, kUseNamedFile };

/* One replacement through a temporary file that is unnamed until right
 * before the rename, or named from the start. The unnamed way gives up,
 * without an error, where the system refuses an unnamed file or its link:
 * the named way then starts over and reports what fails there. */
Outcome replace_through(bool unnamed, const TemporaryDirectory &directory, const char *filename,
                        const gchar *contents, gsize size, const Permissions &permissions,
                        GError **error) {
  TemporaryName temp(filename);
  errno = 0;
  UniqueFd fd(unnamed ? directory.create_unnamed_file() : temp.create_named_file());
  if (!fd) {
    if (unnamed)
      return Outcome::kUseNamedFile;
    set_file_error(error, kCreateFailed);
    return Outcome::kFailed;
  }

  UniqueStream stream(fdopen(fd.get(), "wb"));
  if (!stream) {
    set_file_error(error, kStreamFailed);
    return Outcome::kFailed;
  }
  int file = fd.release(); /* the stream owns the descriptor now */
  /* Unbuffered: the contents are in memory already, and a buffer would
   * cost an allocation and a status query of the file. */
  setvbuf(stream.get(), nullptr, _IONBF, 0);

  if (size != 0) {
    /* A hint only, its failure ignored (a file system without it, say):
     * with the blocks reserved in one go, the write below only copies, and
     * on ext4 a replacement of some megabytes takes markedly less time. */
    if (size <= static_cast<gsize>(G_MAXINT64))
      (void)fallocate(file, 0, 0, static_cast<off_t>(size));
    errno = 0; /* a short write that sets no errno must not report a stale one */
    if (fwrite(contents, 1, size, stream.get()) != size) {
      set_file_error(error, kWriteFailed);
      return Outcome::kFailed;
    }
  }
  if (fflush(stream.get()) != 0) {
    set_file_error(error, kWriteFailed);
    return Outcome::kFailed;
  }
  if (permissions.give_to(file) != 0) {
    set_file_error(error, kChmodFailed);
    return Outcome::kFailed;
  }
  /* The data must reach the disk before the rename, or a crash soon after
   * could leave an empty or truncated file under the destination's name. */
  if (fsync(file) != 0) {
    set_file_error(error, kWriteFailed);
    return Outcome::kFailed;
  }
  /* A directory that cannot be synced itself is synced through its file
   * system, which needs a descriptor of the new file after the rename. */
  UniqueFd sync_fd(directory.can_sync_itself() ? -1 : fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!directory.can_sync_itself() && !sync_fd) {
    set_file_error(error, kWriteFailed);
    return Outcome::kFailed;
  }

  /* Named only now, once written and synced, so a writer killed before
   * this point leaves nothing. The link takes the open descriptor. */
  if (unnamed && temp.link_unnamed_file(file) != 0)
    return Outcome::kUseNamedFile;
  /* fclose() releases the descriptor whatever it returns. Before the
   * destination's mode changes: a failed write leaves it as it was. */
  if (fclose(stream.release()) != 0) {
    set_file_error(error, kWriteFailed);
    return Outcome::kFailed;
  }
  if (permissions.apply_to_destination(filename) != 0) {
    set_file_error(error, kChmodFailed);
    return Outcome::kFailed;
  }
  if (rename(temp.path(), filename) != 0) {
    set_file_error(error, kRenameFailed);
    return Outcome::kFailed;
  }
  temp.renamed();
  /* Without it the rename may sit in the journal for seconds, and a crash
   * then brings back the old contents after the caller was told TRUE. */
  if (directory.sync(sync_fd.get()) != 0) {
    set_file_error(error, kWriteFailed);
    return Outcome::kFailed;
  }
  return Outcome::kReplaced;
}

/* Both functions after their preconditions; each restores errno around it. */
gboolean replace_contents(const gchar *filename, const gchar *contents, gssize length,
                          const Permissions &permissions, GError **error) {
  gsize size = length == -1 ? strlen(contents) : static_cast<gsize>(length);
  TemporaryDirectory directory(filename);
  Outcome outcome =
      replace_through(true, directory, filename, contents, size, permissions, error);
  if (outcome == Outcome::kUseNamedFile)
    outcome = replace_through(false, directory, filename, contents, size, permissions, error);
  return outcome == Outcome::kReplaced;
}

}  // namespace

extern "C" {

LARKSPIN_EXPORT gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                              const gchar *contents,
                                                              gssize length, mode_t mode,
                                                              GError **error) {
  check_file_set_contents_args();
  /* Declared first: restores errno after every other cleanup below. */
  ErrnoRestorer errno_restorer;
  Permissions permissions(mode);
  return replace_contents(filename, contents, length, permissions, error);
}

LARKSPIN_EXPORT gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                              const gchar *contents,
                                                              gssize length, GError **error) {
  check_file_set_contents_args();

  /* Declared first: errno is the caller's after every other cleanup below,
   * except that a failed status query leaves its error (ENOENT for a new
   * file) for the caller to see. */
  ErrnoRestorer errno_restorer;
  Permissions permissions(0);
  int status_error = 0;
  int err = permissions.take_from(filename, &status_error);
  if (status_error != 0)
    errno_restorer.restore_to(status_error);
  if (err != 0) {
    set_file_error_from(error, kChmodFailed, err);
    return FALSE;
  }
  return replace_contents(filename, contents, length, permissions, error);
}

}  // extern "C"
