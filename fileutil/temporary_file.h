/* Where a replacement is written before its rename: the directory of the
 * temporary file (which makes unnamed files and is synced after the rename)
 * and the temporary file's "name.XXXXXX" name. */
#ifndef LARKSPIN_FILEUTIL_TEMPORARY_FILE_H
#define LARKSPIN_FILEUTIL_TEMPORARY_FILE_H

#include <glib.h>

#include "fileutil/file_handles.h"

namespace larkspin {

/* The directory the temporary file lies in, opened once per replacement.
 * A directory the caller may write and search but not read (a drop box
 * such as a spool directory of mode 1730) opens only as a path: that still
 * makes unnamed files, but cannot be synced itself, so its file system is
 * synced instead. Never an error by itself: what it cannot do, the named
 * temporary file and the sync of the file system do. */
class TemporaryDirectory {
 public:
  /* The directory of the temporary file of `filename`: of "filename.XXXXXX". */
  explicit TemporaryDirectory(const char *filename);
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

  /* Whether sync() works without a file of the same file system. */
  bool can_sync_itself() const noexcept { return readable_; }

  /* Opens a new file without a name in the directory (O_TMPFILE), for
   * writing; it disappears when closed unless it was linked under a name.
   * Returns the descriptor, or -1 (errno) where the kernel or the file
   * system refuses, or the directory could not be opened. */
  int create_unnamed_file() const;

  /* Makes the directory's entries, and so a rename into it, durable.
   * `file_fd`, on the same file system, serves when the directory cannot
   * be synced itself. A file system that offers no sync of a directory
   * (EINVAL) has nothing more to make durable. Returns 0 or -1 (errno). */
  int sync(int file_fd) const;

 private:
  bool readable_ = false; /* before fd_: set while fd_ is initialised */
  UniqueFd fd_;
};

/* The temporary file's name, `filename` followed by "." and six characters
 * chosen to make it unique. From the moment a file exists under it, it is
 * removed on destruction unless renamed() says the rename took it away. */
class TemporaryName {
 public:
  explicit TemporaryName(const char *filename);
  ~TemporaryName();
  TemporaryName(const TemporaryName &) = delete;
  TemporaryName &operator=(const TemporaryName &) = delete;

  const char *path() const noexcept { return path_; }

  /* Creates and opens a new file under a unique name (mkostemp).
   * Returns the descriptor or -1 (errno). */
  int create_named_file();

  /* Gives the unnamed file open as `fd` a unique name: linkat of the
   * descriptor itself where the caller may (CAP_DAC_READ_SEARCH), else of
   * its path in /proc/self/fd, which needs no privilege. Returns 0 or -1
   * (errno). */
  int link_unnamed_file(int fd);

  /* The file under the name was renamed over the destination. */
  void renamed() noexcept { exists_ = false; }

 private:
  gchar *path_;
  bool exists_ = false;
};

}  // namespace larkspin

#endif /* LARKSPIN_FILEUTIL_TEMPORARY_FILE_H */
