/* Owning wrappers used while a file is replaced: a descriptor, a stdio
 * stream, and the caller's errno. */
#ifndef LARKSPIN_FILEUTIL_FILE_HANDLES_H
#define LARKSPIN_FILEUTIL_FILE_HANDLES_H

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace larkspin {

/* Closes its descriptor unless ownership was handed on with release(). */
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0)
      close(fd_); /* Linux frees the descriptor even when close fails */
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/* Closes its stream (and so the stream's descriptor) unless released. */
class UniqueStream {
 public:
  explicit UniqueStream(FILE *stream) noexcept : stream_(stream) {}
  ~UniqueStream() {
    if (stream_ != nullptr)
      fclose(stream_);
  }
  UniqueStream(const UniqueStream &) = delete;
  UniqueStream &operator=(const UniqueStream &) = delete;

  FILE *get() const noexcept { return stream_; }
  explicit operator bool() const noexcept { return stream_ != nullptr; }
  FILE *release() noexcept {
    FILE *stream = stream_;
    stream_ = nullptr;
    return stream;
  }

 private:
  FILE *stream_;
};

/* Puts errno back to its value at construction (or the one restore_to()
 * gives) when it goes out of scope; declared first, it runs after every
 * other cleanup of the scope. */
class ErrnoRestorer {
 public:
  ErrnoRestorer() noexcept : saved_(errno) {}
  ~ErrnoRestorer() { errno = saved_; }
  ErrnoRestorer(const ErrnoRestorer &) = delete;
  ErrnoRestorer &operator=(const ErrnoRestorer &) = delete;

  /* Leaves `err` in errno instead: an error the caller is to see. */
  void restore_to(int err) noexcept { saved_ = err; }

 private:
  int saved_;
};

}  // namespace larkspin

#endif /* LARKSPIN_FILEUTIL_FILE_HANDLES_H */
