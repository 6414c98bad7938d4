/* Fault injection for file replacement (a full file system, a file-size
 * limit, a read-only directory, a failing rename or sync) and writers killed
 * midway through a replacement. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fileutil/fileutil.h"
#include "fileutil_test_support.h"

namespace {

/* The errno the interposed fsync() fails with; 0 lets the real one run. */
std::atomic<int> fsync_failure{0};

}  // namespace

/* The library's fsync() resolves to this definition in the executable, so a
 * test can make the sync fail without touching the disk. */
extern "C" int fsync(int fd) {
  if (int err = fsync_failure.load()) {
    errno = err;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real_fsync = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real_fsync(fd);
}

namespace {

using larkspin_test::call_and_report;
using larkspin_test::ChildReport;
using larkspin_test::FileUtilTest;
using larkspin_test::kCallerErrno;
using larkspin_test::kNobody;
using larkspin_test::message_for;
using larkspin_test::Names;

constexpr char kOldContents[] = "old contents\n";
constexpr mode_t kOldMode = 0640;

/* Sets up one fault inside the child that then makes the call. A mount the
 * system does not allow here (no root, no mount namespaces) makes the case
 * skipped; any other step that fails makes it fail. */
struct Stage {
  std::string dir;
  std::string skipped;
  std::string failed;

  std::string path(const char *name) const { return dir + "/" + name; }
  bool ok() const { return skipped.empty() && failed.empty(); }

  void check(bool done, const char *what) {
    if (!done && failed.empty())
      failed = std::string(what) + ": " + g_strerror(errno);
  }
  void check_mount(bool done, const char *what) {
    if (!done && skipped.empty())
      skipped = std::string("cannot ") + what + ": " + g_strerror(errno);
  }

  /* Mounts made from here on are seen by this process only. */
  void private_mounts() {
    check_mount(unshare(CLONE_NEWNS) == 0, "enter a mount namespace");
    if (ok())
      check_mount(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                  "make the mounts private");
  }
  void tmpfs_on_dir(const char *options) {
    private_mounts();
    if (ok())
      check_mount(mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0, "mount a tmpfs");
  }

  void write_file(const char *name, const char *contents, mode_t mode) {
    if (!ok())
      return;
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "create a file");
    if (fd < 0)
      return;
    size_t length = strlen(contents);
    check(write(fd, contents, length) == static_cast<ssize_t>(length), "write a file");
    check(fchmod(fd, mode) == 0, "change a file's mode");
    close(fd);
  }
  void old_destination() { write_file("settings", kOldContents, kOldMode); }
};

/* Takes every block of the file system the directory lies on. */
void fill_file_system(Stage &stage) {
  int fd = open(stage.path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  stage.check(fd >= 0, "create the filler");
  char block[4096] = {};
  errno = 0;
  while (fd >= 0 && write(fd, block, sizeof block) > 0) {
  }
  stage.check(errno == ENOSPC, "fill the file system");
  close(fd);
}

void limit_file_size(Stage &stage, rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN); /* the write fails with EFBIG instead */
  struct rlimit limit;
  stage.check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "read the file-size limit");
  limit.rlim_cur = bytes;
  stage.check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "limit the file size");
}

struct FaultCase {
  const char *name;
  void (*prepare)(Stage &);
  bool as_nobody;      /* the call runs as nobody, the checks as root */
  mode_t mode;         /* asked of g_file_set_contents_with_permissions */
  size_t size;         /* bytes written */
  int err;             /* the errno the failed step sees */
  const char *message; /* the error message up to the system's text */
  const char *checked; /* the regular file that must be as it was */
  int destination_mode;
  const char *entries; /* the directory afterwards, names joined by ' ' */
};

const FaultCase kFaults[] = {
    {"NoSpaceForTheData",
     [](Stage &s) {
       s.tmpfs_on_dir("size=64k");
       s.old_destination();
     },
     false, 0600, 1 << 20, ENOSPC, "Failed to write to file: ", "settings", kOldMode, "settings"},
    /* The data fit the stream's buffer: the flush is what fails. */
    {"NoSpaceLeftAtFlush",
     [](Stage &s) {
       s.tmpfs_on_dir("size=64k");
       s.old_destination();
       if (s.ok())
         fill_file_system(s);
     },
     false, 0600, 100, ENOSPC, "Failed to write to file: ", "settings", kOldMode,
     "filler settings"},
    {"NoInodeForTheTemporaryFile",
     [](Stage &s) {
       s.tmpfs_on_dir("size=64k,nr_inodes=2");
       s.old_destination();
     },
     false, 0600, 100, ENOSPC, "Failed to create temporary file: ", "settings", kOldMode,
     "settings"},
    {"FileSizeLimitAtFlush",
     [](Stage &s) {
       s.old_destination();
       limit_file_size(s, 1024);
     },
     false, 0600, 3000, EFBIG, "Failed to write to file: ", "settings", kOldMode, "settings"},
    /* The caller's own file, in a directory it may not write. */
    {"DirectoryNotWritable",
     [](Stage &s) {
       s.old_destination();
       s.check(chown(s.path("settings").c_str(), kNobody, kNobody) == 0, "give the file away");
       s.check(chmod(s.dir.c_str(), 0755) == 0, "lock the directory");
     },
     true, 0600, 100, EACCES, "Failed to create temporary file: ", "settings", kOldMode,
     "settings"},
    {"ReadOnlyMount",
     [](Stage &s) {
       s.old_destination();
       s.private_mounts();
       if (s.ok())
         s.check_mount(mount(s.dir.c_str(), s.dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                           mount(nullptr, s.dir.c_str(), nullptr,
                                 MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                       "mount the directory read-only");
     },
     false, 0600, 100, EROFS, "Failed to create temporary file: ", "settings", kOldMode,
     "settings"},
    {"RenameOntoNonEmptyDirectory",
     [](Stage &s) {
       s.check(mkdir(s.path("settings").c_str(), 0750) == 0, "make a directory");
       s.write_file("settings/kept", kOldContents, kOldMode);
     },
     false, 0600, 100, EISDIR, "Failed to rename file: ", "settings/kept", 0750, "settings"},
    /* A mount point cannot be renamed over; the mode, asked unchanged, was
     * already given to the destination before the rename. */
    {"RenameOntoMountPoint",
     [](Stage &s) {
       s.old_destination();
       s.private_mounts();
       if (s.ok())
         s.check_mount(mount(s.path("settings").c_str(), s.path("settings").c_str(), nullptr,
                             MS_BIND, nullptr) == 0,
                       "bind the destination onto itself");
     },
     false, kOldMode, 100, EBUSY, "Failed to rename file: ", "settings", kOldMode, "settings"},
    {"SyncFailsWithIoError",
     [](Stage &s) {
       s.old_destination();
       fsync_failure = EIO;
     },
     false, 0600, 100, EIO, "Failed to write to file: ", "settings", kOldMode, "settings"},
    {"SyncFailsWithNoSpace",
     [](Stage &s) {
       s.old_destination();
       fsync_failure = ENOSPC;
     },
     false, 0600, 1 << 20, ENOSPC, "Failed to write to file: ", "settings", kOldMode,
     "settings"},
};

/* Names the case in messages rather than dumping its bytes. */
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

/* What the child saw: the call's outcome, then the directory as root. */
struct FaultReport {
  ChildReport call;
  char skipped[200];
  char failed[200];
  char contents[64]; /* of the checked file */
  int checked_mode;
  int destination_mode;
  char entries[200];
};

class FileFaultTest : public FileUtilTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  /* Stages the fault, makes the call and inspects the result in a child,
   * where mounts, limits, the failing sync and the user stay confined. */
  FaultReport run_fault(const FaultCase &c) {
    std::string target = path("settings");
    std::string contents(c.size, 'n');
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      FaultReport report{};
      Stage stage{dir_, "", ""};
      c.prepare(stage);
      /* The saved user ID stays root, so the checks below can run as root. */
      if (stage.ok() && c.as_nobody)
        stage.check(setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, 0) == 0 &&
                        setresuid(kNobody, kNobody, 0) == 0,
                    "become nobody");
      if (stage.ok()) {
        report.call = call_and_report([&](GError **error) {
          return g_file_set_contents_with_permissions(target.c_str(), contents.data(),
                                                      static_cast<gssize>(c.size), c.mode,
                                                      error);
        });
        fsync_failure = 0;
        if (c.as_nobody)
          stage.check(setresuid(-1, 0, -1) == 0 && setresgid(-1, 0, -1) == 0,
                      "become root again");
      }
      g_strlcpy(report.skipped, stage.skipped.c_str(), sizeof report.skipped);
      g_strlcpy(report.failed, stage.failed.c_str(), sizeof report.failed);
      g_strlcpy(report.contents, read(c.checked).c_str(), sizeof report.contents);
      report.checked_mode = mode_of(c.checked);
      report.destination_mode = mode_of("settings");
      std::string names;
      for (const std::string &name : entries())
        names += (names.empty() ? "" : " ") + name;
      g_strlcpy(report.entries, names.c_str(), sizeof report.entries);
      ssize_t written = write(pipe_fds[1], &report, sizeof report);
      _exit(written == sizeof report ? 0 : 1);
    }
    close(pipe_fds[1]);
    FaultReport report{};
    ssize_t got = ::read(pipe_fds[0], &report, sizeof report);
    close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof report));
    return report;
  }
};

TEST_P(FileFaultTest, FailsAndLeavesTheDestinationAsItWas) {
  const FaultCase &c = GetParam();
  if (c.as_nobody && geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  FaultReport report = run_fault(c);
  if (report.skipped[0] != '\0')
    GTEST_SKIP() << report.skipped;
  ASSERT_STREQ(report.failed, "");

  EXPECT_FALSE(report.call.result);
  EXPECT_EQ(report.call.errno_after, kCallerErrno);
  EXPECT_EQ(report.call.descriptors_leaked, 0);
  ASSERT_TRUE(report.call.has_error);
  EXPECT_TRUE(report.call.domain_ok);
  EXPECT_EQ(report.call.code, g_file_error_from_errno(c.err));
  EXPECT_STREQ(report.call.message, message_for(c.message, c.err).c_str());

  EXPECT_STREQ(report.contents, kOldContents);
  EXPECT_EQ(report.checked_mode, static_cast<int>(kOldMode));
  EXPECT_EQ(report.destination_mode, c.destination_mode);
  EXPECT_STREQ(report.entries, c.entries); /* no "settings.XXXXXX" left */
}

INSTANTIATE_TEST_SUITE_P(Faults, FileFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           return std::string(info.param.name);
                         });

using KilledWriterTest = FileUtilTest;

/* A writer child and the read end of its progress pipe; a check that ends a
 * round early still kills and reaps the child. */
struct Writer {
  pid_t pid = -1;
  int progress = -1;

  Writer() = default;
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  ~Writer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (progress >= 0)
      close(progress);
  }
};

/* A child replaces a large file over and over, alternating two contents,
 * and is killed at random moments: after each kill the destination holds
 * one of the two whole, and only temporary files of the expected name are
 * left over (a killed process cannot remove its own). */
TEST_F(KilledWriterTest, DestinationHoldsOneWholeContents) {
  constexpr size_t kSize = 8 << 20;
  constexpr int kRounds = 100;
  constexpr auto kTimeBudget = std::chrono::seconds(10);
  using Clock = std::chrono::steady_clock;

  /* Different at every byte, so any mixture or truncation shows. */
  std::string first(kSize, '\0'), second(kSize, '\0');
  for (size_t i = 0; i < kSize; i++) {
    first[i] = static_cast<char>('A' + i % 23);
    second[i] = static_cast<char>('a' + i % 19);
  }
  std::string target = path("settings");
  ASSERT_TRUE(g_file_set_contents_with_permissions(target.c_str(), first.data(), kSize, 0640,
                                                   nullptr));
  /* The first round waits for the child's first replacement and times it;
   * later delays span about one and a half of those. */
  long max_delay_us = 0;
  std::mt19937 random(6);

  bool holds_first = true;
  int rounds = 0, kills = 0, completed = 0, leftovers = 0, changed = 0;
  Clock::time_point begin = Clock::now();
  while (rounds < kRounds && Clock::now() - begin < kTimeBudget) {
    SCOPED_TRACE(testing::Message() << "round " << rounds);
    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
    Writer writer;
    writer.progress = progress[0];
    writer.pid = fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives a failed test */
      close(progress[0]);
      for (bool next_first = !holds_first;; next_first = !next_first) {
        /* Both functions, so either path is interrupted. */
        gboolean done = next_first ? g_file_set_contents_keep_permissions(
                                         target.c_str(), first.data(), kSize, nullptr)
                                   : g_file_set_contents_with_permissions(
                                         target.c_str(), second.data(), kSize, 0640, nullptr);
        char byte = 'r';
        if (!done || write(progress[1], &byte, 1) != 1)
          _exit(2);
      }
    }
    close(progress[1]);
    if (rounds == 0) {
      char byte;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1) << "the writer failed";
      completed++;
      long child_us = static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
      max_delay_us = std::max(3 * child_us / 2, 2000L);
    } else {
      std::uniform_int_distribution<long> delay_us(0, max_delay_us);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }
    ASSERT_EQ(kill(writer.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);
    writer.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    kills++;
    char bytes[256];
    for (ssize_t got; (got = ::read(progress[0], bytes, sizeof bytes)) > 0;)
      completed += static_cast<int>(got);

    struct stat status_of;
    ASSERT_EQ(stat(target.c_str(), &status_of), 0);
    ASSERT_EQ(status_of.st_size, static_cast<off_t>(kSize));
    EXPECT_EQ(mode_of("settings"), 0640);
    std::string now = read("settings");
    bool is_first = now == first;
    ASSERT_TRUE(is_first || now == second) << "neither contents whole";
    if (is_first != holds_first)
      changed++;
    holds_first = is_first;

    for (const std::string &name : entries()) {
      if (name == "settings")
        continue;
      ASSERT_EQ(name.size(), strlen("settings.XXXXXX")) << name;
      ASSERT_EQ(name.compare(0, 9, "settings."), 0) << name;
      ASSERT_EQ(unlink(path(name).c_str()), 0);
      leftovers++;
    }
    rounds++;
  }
  long took_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
  std::printf("%d rounds, %d kills, %d replacements completed, %d rounds changed the "
              "contents, %d temporary files left by killed writers, %ld ms "
              "(delays up to %ld us)\n",
              rounds, kills, completed, changed, leftovers, took_ms, max_delay_us);
  RecordProperty("rounds", rounds);
  RecordProperty("leftover_temporaries", leftovers);
  EXPECT_EQ(kills, rounds);
  EXPECT_GE(rounds, 10);
  /* Kills landed both within a replacement and after finished ones. */
  EXPECT_GT(leftovers, 0);
  EXPECT_GT(completed, 0);
  EXPECT_EQ(entries(), Names{"settings"});
}

}  // namespace
