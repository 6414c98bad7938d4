/* The temporary file's directory and name: unnamed files that a killed
 * writer cannot leave behind, named ones where those are refused, and the
 * directory sync that makes the rename durable. */
#include "fileutil/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace larkspin {

namespace {

constexpr char kNameCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kSuffixLength = 6; /* the "XXXXXX" of the name */
/* 62^6 names: a hundred taken in a row means something else is wrong. */
constexpr int kLinkAttempts = 100;

/* Opens the directory that holds the temporary file of `filename` for
 * reading, or else as a path where reading it is not allowed; -1 when
 * neither works. */
int open_directory_of(const char *filename, bool *readable) {
  gchar *temp_template = g_strconcat(filename, ".XXXXXX", nullptr);
  gchar *directory = g_path_get_dirname(temp_template);
  g_free(temp_template);
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0 && errno == EACCES)
    fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_free(directory);
  return fd;
}

/* Fills `suffix` with characters from the kernel's random source, so that
 * names are hard to guess and to take first; where that source fails, the
 * clock still gives a different name for the next attempt. */
void fill_random_suffix(char *suffix) {
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    guint64 now = static_cast<guint64>(g_get_monotonic_time());
    for (unsigned char &byte : bytes) {
      byte = static_cast<unsigned char>(now);
      now = now * 6364136223846793005u + 1442695040888963407u;
    }
  }
  for (int i = 0; i < kSuffixLength; i++)
    suffix[i] = kNameCharacters[bytes[i] % (sizeof kNameCharacters - 1)];
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(const char *filename)
    : fd_(open_directory_of(filename, &readable_)) {}

int TemporaryDirectory::create_unnamed_file() const {
  if (!fd_) {
    errno = EBADF;
    return -1;
  }
  return openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

int TemporaryDirectory::sync(int file_fd) const {
  /* syncfs() writes out the whole file system: costly, but only for a
   * directory that cannot be opened for reading. */
  int result = readable_ ? fsync(fd_.get()) : syncfs(file_fd);
  if (result != 0 && errno == EINVAL)
    return 0;
  return result;
}

TemporaryName::TemporaryName(const char *filename)
    : path_(g_strdup_printf("%s.XXXXXX", filename)) {}

TemporaryName::~TemporaryName() {
  if (exists_)
    unlink(path_);
  g_free(path_);
}

int TemporaryName::create_named_file() {
  int fd = mkostemp(path_, O_CLOEXEC);
  exists_ = fd >= 0;
  return fd;
}

int TemporaryName::link_unnamed_file(int fd) {
  /* Linking the descriptor itself takes a capability most callers lack;
   * its path in /proc needs none but costs a lookup more. Once refused,
   * the first way is not tried again. */
  static std::atomic<bool> empty_path_refused{false};
  char fd_path[32];
  g_snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  char *suffix = path_ + strlen(path_) - kSuffixLength;
  for (int attempt = 0; attempt < kLinkAttempts; attempt++) {
    fill_random_suffix(suffix);
    if (!empty_path_refused.load(std::memory_order_relaxed)) {
      if (linkat(fd, "", AT_FDCWD, path_, AT_EMPTY_PATH) == 0) {
        exists_ = true;
        return 0;
      }
      if (errno == EEXIST)
        continue;
      if (errno == ENOENT || errno == EPERM) /* no CAP_DAC_READ_SEARCH */
        empty_path_refused.store(true, std::memory_order_relaxed);
    }
    if (linkat(AT_FDCWD, fd_path, AT_FDCWD, path_, AT_SYMLINK_FOLLOW) == 0) {
      exists_ = true;
      return 0;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1; /* errno is EEXIST, as from mkstemp when it runs out of names */
}

}  // namespace larkspin
