/* Helpers shared by the file-replacement tests: the two functions in one
 * table, a fresh directory per test or case, reads of a file's contents and
 * mode, and forked children that make one call and report its outcome. */
#ifndef LARKSPIN_TESTS_FILEUTIL_TEST_SUPPORT_H
#define LARKSPIN_TESTS_FILEUTIL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "fileutil/fileutil.h"

namespace larkspin_test {

inline constexpr int kCallerErrno = 4711; /* no call of the system sets this */

/* Both replacement functions under one signature; with_permissions gives
 * mode 0640. */
using Replace = gboolean (*)(const gchar *, const gchar *, gssize, GError **);
inline gboolean replace_with_0640(const gchar *filename, const gchar *contents, gssize length,
                                  GError **error) {
  return g_file_set_contents_with_permissions(filename, contents, length, 0640, error);
}

/* The two functions by name, for tables of cases that go through both. */
struct ReplaceFunction {
  const char *name;
  Replace call;
};
inline constexpr ReplaceFunction kReplaceFunctions[] = {
    {"g_file_set_contents_with_permissions", replace_with_0640},
    {"g_file_set_contents_keep_permissions", g_file_set_contents_keep_permissions},
};
inline constexpr const ReplaceFunction &kWithPermissions = kReplaceFunctions[0];
inline constexpr const ReplaceFunction &kKeepPermissions = kReplaceFunctions[1];

/* The name without "g_file_set_contents_": "with_permissions", say. */
inline std::string short_name(const ReplaceFunction &function) {
  return function.name + std::strlen("g_file_set_contents_");
}
inline void PrintTo(const ReplaceFunction &function, std::ostream *out) { *out << function.name; }

inline constexpr uid_t kNobody = 65534;

inline std::string message_for(const char *prefix, int err) {
  return std::string(prefix) + g_strerror(err);
}

/* -1 where /proc is hidden, so that no leak can be counted there. */
inline int open_descriptor_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  while (readdir(dir) != nullptr)
    count++;
  closedir(dir);
  return count;
}

/* What a child process reports of one call. */
struct ChildReport {
  int dropped_privileges;
  int result;
  int has_error;
  int domain_ok;
  int code;
  int errno_after;
  int descriptors_leaked;
  char message[200];
  char note[256]; /* what the call left in child_note */
};

/* A failed call, as every failure must look: FALSE, errno as the caller
 * had it, no descriptor left open, and the G_FILE_ERROR with `code` and the
 * message made of `prefix` and the system's text for `err`. */
inline void expect_file_failure(const ChildReport &report, int code, const char *prefix,
                                int err) {
  EXPECT_FALSE(report.result);
  EXPECT_EQ(report.errno_after, kCallerErrno);
  EXPECT_EQ(report.descriptors_leaked, 0);
  ASSERT_TRUE(report.has_error);
  EXPECT_TRUE(report.domain_ok);
  EXPECT_EQ(report.code, code);
  EXPECT_STREQ(report.message, message_for(prefix, err).c_str());
}

/* Anything else a call in a child wants to report; run_in_child() clears it
 * before the call and hands it back as the report's note. */
inline char child_note[256];

/* Makes `call` with errno set to kCallerErrno and records its outcome, the
 * errno it left and any descriptor it left open. */
inline ChildReport call_and_report(const std::function<gboolean(GError **)> &call) {
  int descriptors = open_descriptor_count();
  GError *error = nullptr;
  errno = kCallerErrno;
  gboolean result = call(&error);
  ChildReport report{};
  report.errno_after = errno;
  report.dropped_privileges = 1;
  report.result = result;
  report.descriptors_leaked = open_descriptor_count() - descriptors;
  if (error != nullptr) {
    report.has_error = 1;
    report.domain_ok = error->domain == G_FILE_ERROR;
    report.code = error->code;
    g_strlcpy(report.message, error->message, sizeof report.message);
    g_error_free(error);
  }
  return report;
}

/* Forks a child that makes its report with `make_report` and sends it back
 * whole through a pipe, then leaves by _exit(); hands back that report,
 * with a failure where the child did not end well or sent less. The report
 * is plain data. */
template <typename MakeReport>
auto report_from_child(MakeReport make_report) -> decltype(make_report()) {
  using Report = decltype(make_report());
  static_assert(std::is_trivially_copyable_v<Report>, "a report crosses a pipe as bytes");
  Report report{};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << g_strerror(errno);
    return report;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << g_strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return report;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    report = make_report();
    const char *data = reinterpret_cast<const char *>(&report);
    for (size_t left = sizeof report; left > 0;) {
      ssize_t written = write(pipe_fds[1], data, left);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        _exit(1);
      data += written;
      left -= static_cast<size_t>(written);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  char *data = reinterpret_cast<char *>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = read(pipe_fds[0], data + got, sizeof report - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status " << status;
  EXPECT_EQ(got, sizeof report) << "the child's report";
  return report;
}

/* Makes `call` in a forked child, as nobody when `drop_privileges` is set
 * (with `groups` as its supplementary groups), and hands back what
 * call_and_report() recorded there. */
inline ChildReport run_in_child(bool drop_privileges,
                                const std::function<gboolean(GError **)> &call,
                                const std::vector<gid_t> &groups = {}) {
  ChildReport report = report_from_child([&] {
    ChildReport made{};
    child_note[0] = '\0';
    if (!drop_privileges ||
        (setgroups(groups.size(), groups.data()) == 0 && setgid(kNobody) == 0 &&
         setuid(kNobody) == 0))
      made = call_and_report(call);
    g_strlcpy(made.note, child_note, sizeof made.note);
    return made;
  });
  EXPECT_TRUE(report.dropped_privileges);
  return report;
}

/* What the file at `path` holds; nothing where it cannot be read. */
inline std::optional<std::string> read_file(const std::string &path) {
  gchar *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr))
    return std::nullopt;
  std::string contents(data, length);
  g_free(data);
  return contents;
}

/* Mode bits of the entry at `path` itself, not following a link; -1 where
 * there is none. */
inline int mode_bits(const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return -1;
  return static_cast<int>(status.st_mode & 07777);
}

/* A child process and the read end of the pipe it reports through; a check
 * that ends a test early still kills and reaps it. */
struct ReportingChild {
  pid_t pid = -1;
  int reports = -1;

  ReportingChild() = default;
  ReportingChild(const ReportingChild &) = delete;
  ReportingChild &operator=(const ReportingChild &) = delete;
  ~ReportingChild() {
    stop();
    if (reports >= 0)
      close(reports);
  }

  /* Kills and reaps the child, if it was not reaped yet. */
  void stop() {
    if (pid <= 0)
      return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

/* A fresh directory of its own under the system's temporary one, removed
 * with all it holds (links not followed) when it ends; path() is "" when
 * none could be made. */
class ScratchDir {
 public:
  explicit ScratchDir(const char *name_template = "larkspin-fileutil-XXXXXX") {
    if (gchar *dir = g_dir_make_tmp(name_template, nullptr)) {
      path_ = dir;
      g_free(dir);
    }
  }
  ~ScratchDir() {
    if (!path_.empty())
      remove_tree(path_);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

  /* The names in the directory, sorted: shows any temporary file left. */
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir))
        names.push_back(name);
      g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static void remove_tree(const std::string &dir) {
    if (DIR *handle = opendir(dir.c_str())) {
      while (struct dirent *entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
          continue;
        std::string full = dir + "/" + name;
        struct stat status;
        if (lstat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
          remove_tree(full);
        else
          unlink(full.c_str());
      }
      closedir(handle);
    }
    rmdir(dir.c_str());
  }

  std::string path_;
};

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace();
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void create(const std::string &name, const std::string &contents, mode_t mode) {
    ASSERT_TRUE(g_file_set_contents(path(name).c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr));
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  std::string read(const std::string &name) const {
    return read_file(path(name)).value_or("<unreadable>");
  }

  /* Mode bits of the entry itself, not following a link; -1 if missing. */
  int mode_of(const std::string &name) const { return mode_bits(path(name)); }

  /* Status of the entry itself, not following a link. */
  struct stat status_of(const std::string &name) const {
    struct stat status {};
    EXPECT_EQ(lstat(path(name).c_str(), &status), 0) << name;
    return status;
  }

  bool is_regular(const std::string &name) const {
    struct stat status;
    return lstat(path(name).c_str(), &status) == 0 && S_ISREG(status.st_mode);
  }

  std::vector<std::string> entries() const { return scratch_->entries(); }

  std::string dir_;

 private:
  std::optional<ScratchDir> scratch_;
};

using Names = std::vector<std::string>;

/* Runs as root (as CI does), to give files to other users or to act as
 * one in a child; the directory is open to everyone so that nobody may
 * create files there. */
class RootFileUtilTest : public FileUtilTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to give files to other users or act as one";
    FileUtilTest::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
};

}  // namespace larkspin_test

#endif /* LARKSPIN_TESTS_FILEUTIL_TEST_SUPPORT_H */
