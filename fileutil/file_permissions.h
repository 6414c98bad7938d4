/* The permissions a replacement gets: the mode, and for a kept file its
 * owner, group and access ACL; read from the file replaced, given to the
 * temporary file, and checked on the destination before the rename. */
#ifndef LARKSPIN_FILEUTIL_FILE_PERMISSIONS_H
#define LARKSPIN_FILEUTIL_FILE_PERMISSIONS_H

#include <glib.h>
#include <sys/types.h>

namespace larkspin {

/* The access ACL of the file replaced, as its extended attribute. */
struct AccessAcl {
  enum class State {
    kUntouched, /* not kept (or no ACL support): the new file's is left alone */
    kAbsent,    /* the file had none: neither has the new one */
    kPresent,   /* these bytes are copied */
  };
  State state = State::kUntouched;
  gchar *value = nullptr; /* owned; g_free */
  gsize size = 0;
};

class Permissions {
 public:
  /* Exactly `mode`, for a file of the caller's; the destination's mode is
   * changed to it before the rename. */
  explicit Permissions(mode_t mode) noexcept : mode_(mode) {}
  ~Permissions() { g_free(acl_.value); }
  Permissions(const Permissions &) = delete;
  Permissions &operator=(const Permissions &) = delete;

  /* Takes instead those of the file now at `filename`, as
   * g_file_set_contents_keep_permissions keeps them. Its first step is the
   * status query whose errno the caller sees when it fails: that errno goes
   * to `*status_error` (ENOENT for a missing file), which is left alone
   * otherwise; errno itself may change. A file whose status cannot be read, or which is not a
   * regular file, gives the default described there. Returns 0, or the
   * error when the file has an ACL that cannot be read: keeping its mode
   * without it could widen the owning group's access. */
  int take_from(const char *filename, int *status_error);

  /* Gives the temporary file open as `fd` its owner and group, then its
   * mode, then its ACL; called after the data are written. Returns 0 or -1
   * (errno). */
  int give_to(int fd) const;

  /* Changes the mode of the file now at `filename` before the rename, or
   * where it must keep its mode, checks that the caller could change it:
   * a file whose mode the caller may not change is not replaced. Returns 0
   * or -1 (errno). */
  int apply_to_destination(const char *filename) const;

 private:
  mode_t mode_ = 0;
  bool from_destination_ = false; /* kept: the destination's mode stays */
  bool owner_kept_ = false;      /* the destination is a regular file */
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  AccessAcl acl_;
};

}  // namespace larkspin

#endif /* LARKSPIN_FILEUTIL_FILE_PERMISSIONS_H */
