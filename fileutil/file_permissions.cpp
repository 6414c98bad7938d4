/* Mode, owner, group and access ACL of a replacement: taken from the file
 * replaced, given to the temporary file in the order the kernel needs, and
 * checked on the destination before the rename. */
#include "fileutil/file_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/file_handles.h"

namespace larkspin {

namespace {

constexpr mode_t kDefaultMode = 0644;
constexpr mode_t kModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
/* The attribute that holds a file's access ACL; copying it needs no ACL
 * library, and its format is the kernel's, the same on both files. */
constexpr char kAclAttribute[] = "system.posix_acl_access";

bool no_acl_support(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

/* The path through which a call that takes a path reaches the very inode an
 * O_PATH descriptor refers to. */
struct FdPath {
  explicit FdPath(int fd) { g_snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

/* What a failed read of the ACL means: none, nothing to keep (no support,
 * or the file is gone), or an error. Returns 0 or the error. */
int acl_read_failure(int err, AccessAcl *acl) {
  if (err == ENODATA) {
    acl->state = AccessAcl::State::kAbsent;
    return 0;
  }
  return err == ENOENT || no_acl_support(err) ? 0 : err;
}

/* Reads the access ACL of the file open as the O_PATH descriptor `fd` (at
 * `path`, used when /proc is not mounted). Returns 0 or the error. */
int read_access_acl(int fd, const char *path, AccessAcl *acl) {
  FdPath fd_path(fd);
  for (;;) {
    ssize_t size = getxattr(fd_path.text, kAclAttribute, nullptr, 0);
    if (size < 0 && errno == ENOENT)
      size = lgetxattr(path, kAclAttribute, nullptr, 0);
    if (size < 0)
      return acl_read_failure(errno, acl);
    gchar *value = static_cast<gchar *>(g_malloc(static_cast<gsize>(size) + 1));
    ssize_t got = getxattr(fd_path.text, kAclAttribute, value, static_cast<size_t>(size));
    if (got < 0 && errno == ENOENT)
      got = lgetxattr(path, kAclAttribute, value, static_cast<size_t>(size));
    if (got >= 0) {
      acl->state = AccessAcl::State::kPresent;
      acl->value = value;
      acl->size = static_cast<gsize>(got);
      return 0;
    }
    int err = errno;
    g_free(value);
    if (err != ERANGE) /* ERANGE: it grew meanwhile; ask its size again */
      return acl_read_failure(err, acl);
  }
}

/* Gives `fd` the owner and group where the caller may. A caller that may not
 * give the owner (no CAP_CHOWN) keeps its own; one that may not give the
 * group either (not a member) keeps its own group as well. EINVAL, an ID
 * this user namespace cannot map, is a refusal too. Returns 0 or -1
 * (errno); `*group_given` says whether the file has the group now. */
int give_owner(int fd, uid_t uid, gid_t gid, bool *group_given) {
  *group_given = true;
  /* The caller's own file, the common case, needs no change (and no
   * journal entry for one). */
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_uid == uid && status.st_gid == gid)
    return 0;
  if (fchown(fd, uid, gid) == 0)
    return 0;
  if (errno != EPERM && errno != EINVAL)
    return -1;
  if (fchown(fd, static_cast<uid_t>(-1), gid) == 0)
    return 0;
  if (errno != EPERM && errno != EINVAL)
    return -1;
  *group_given = false;
  return 0;
}

/* With a group other than the old one, the group's access must be no more
 * than everyone's, and a set-group-ID bit would now name the caller's group. */
mode_t group_as_others(mode_t mode) {
  return (mode & ~(S_ISGID | S_IRWXG)) | ((mode & S_IRWXO) << 3);
}

int give_acl(int fd, const AccessAcl &acl) {
  int result = 0;
  if (acl.state == AccessAcl::State::kPresent) {
    result = fsetxattr(fd, kAclAttribute, acl.value, acl.size, 0);
  } else if (acl.state == AccessAcl::State::kAbsent) {
    /* One inherited from the directory's default ACL is not the old file's.
     * Looking first is a read; a removal starts a journal entry even when
     * there is nothing to remove. */
    result = fgetxattr(fd, kAclAttribute, nullptr, 0) < 0 ? -1 : fremovexattr(fd, kAclAttribute);
  }
  if (result != 0 && (errno == ENODATA || no_acl_support(errno)))
    return 0;
  return result;
}

/* Changes the mode of the file at `path` through an O_PATH descriptor,
 * which refers to the very inode checked. Falls back to a read-only open
 * of a regular file when /proc is not mounted. Returns 0 or -1 (errno). */
int chmod_opened_path(int path_fd, const struct stat &status, const char *path, mode_t mode) {
  FdPath fd_path(path_fd);
  if (chmod(fd_path.text, mode) == 0)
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

/* Opens the entry at `path` itself, not following a link, as an O_PATH
 * descriptor if it is a regular file, and reads its status; -1 otherwise.
 * errno is left alone. */
int open_regular_file(const char *path, struct stat *status) {
  ErrnoRestorer errno_restorer;
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && (fstat(fd, status) != 0 || !S_ISREG(status->st_mode))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

int Permissions::take_from(const char *filename, int *status_error) {
  from_destination_ = true;
  struct stat status;
  UniqueFd destination(open_regular_file(filename, &status));
  if (destination) {
    mode_ = status.st_mode & kModeBits;
    owner_kept_ = true;
    uid_ = status.st_uid;
    gid_ = status.st_gid;
    return read_access_acl(destination.get(), filename, &acl_);
  }
  /* Anything else goes through the status query that follows a link, whose
   * errno the caller sees when it fails (ENOENT for a missing file). */
  struct stat target;
  if (stat(filename, &target) != 0) {
    *status_error = errno;
    mode_ = kDefaultMode;
    return 0;
  }
  /* A link is replaced like a missing file, and so is a socket, FIFO or
   * device node: at most what a new file gets, and no more than the node
   * (or the link's target) allowed. A link planted to a set-user-ID
   * program or a world-writable file hands neither to the caller's data,
   * and a socket of mode 0755 makes nothing executable. */
  mode_ = target.st_mode & kDefaultMode;
  return 0;
}

int Permissions::give_to(int fd) const {
  mode_t mode = mode_;
  bool group_given = true;
  /* First the owner: a change of owner clears the set-user-ID and
   * set-group-ID bits, which the mode then sets. */
  if (owner_kept_ && give_owner(fd, uid_, gid_, &group_given) != 0)
    return -1;
  if (!group_given)
    mode = group_as_others(mode);
  /* An explicit change, so the umask does not apply and special bits do.
   * It comes after the data: a write by a caller without CAP_FSETID clears
   * the set-user-ID and set-group-ID bits of the file written. */
  if (fchmod(fd, mode) != 0)
    return -1;
  /* The ACL last: it holds the group bits of the mode as its mask, and it
   * names the old group's access, so it is not copied to another group. */
  if (owner_kept_ && group_given)
    return give_acl(fd, acl_);
  return 0;
}

int Permissions::apply_to_destination(const char *filename) const {
  /* A first look at the entry itself: most replacements find the mode they
   * give already there, in a file of the caller's, and need no change. */
  struct stat status;
  if (fstatat(AT_FDCWD, filename, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode))
    return 0;
  if (status.st_uid == geteuid() &&
      (from_destination_ || status.st_nlink > 1 || (status.st_mode & kModeBits) == mode_))
    return 0;
  UniqueFd destination(open(filename, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!destination || fstat(destination.get(), &status) != 0)
    return 0; /* no status to read: nothing to change; the rename decides */
  /* A link is replaced like a missing file; the file it points to keeps its
   * mode. No file can be renamed over a directory: changing its mode would
   * only do harm. */
  if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode))
    return 0;
  mode_t mode = mode_;
  /* A file with other names keeps its mode: a change would reach them too,
   * while they keep the old data. A kept file's mode has nothing to change.
   * Either way the caller must still be one who could change it, and its
   * owner always is; for anyone else a change to the mode it has checks
   * that right without changing anything. */
  if (from_destination_ || status.st_nlink > 1) {
    if (status.st_uid == geteuid())
      return 0;
    mode = status.st_mode & kModeBits;
  }
  return chmod_opened_path(destination.get(), status, filename, mode);
}

}  // namespace larkspin
