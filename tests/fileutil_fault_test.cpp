/* Fault injection for file replacement (a full file system, a file-size
 * limit, a read-only directory, a failing rename or sync) and writers killed
 * midway through a replacement. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
/* The same for an fsync() of a directory only. */
std::atomic<int> directory_fsync_failure{0};

/* What the syncs saw of one destination, in their order: "file" for an
 * fsync of a file, "directory" for one of a directory, "filesystem" for a
 * syncfs(); each followed by ":new" when the destination already was the
 * file last synced (the rename had happened), else ":old". */
struct SyncLog {
  const char *destination = nullptr; /* nullptr: nothing is logged */
  ino_t synced_file = 0;
  char text[256] = "";
};
SyncLog sync_log;

void log_sync(int fd, const char *kind) {
  if (sync_log.destination == nullptr)
    return;
  struct stat synced, destination;
  if (std::strcmp(kind, "file") == 0 && fstat(fd, &synced) == 0)
    sync_log.synced_file = synced.st_ino;
  bool renamed = stat(sync_log.destination, &destination) == 0 &&
                 destination.st_ino == sync_log.synced_file;
  g_strlcat(sync_log.text, sync_log.text[0] != '\0' ? " " : "", sizeof sync_log.text);
  g_strlcat(sync_log.text, kind, sizeof sync_log.text);
  g_strlcat(sync_log.text, renamed ? ":new" : ":old", sizeof sync_log.text);
}

bool is_directory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

/* The library's fsync() and syncfs() resolve to these definitions in the
 * executable, so a test can see when they run and make them fail without
 * touching the disk. */
extern "C" int fsync(int fd) {
  bool directory = is_directory(fd);
  log_sync(fd, directory ? "directory" : "file");
  int err = fsync_failure.load();
  if (err == 0 && directory)
    err = directory_fsync_failure.load();
  if (err != 0) {
    errno = err;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real_fsync = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real_fsync(fd);
}

extern "C" int syncfs(int fd) {
  log_sync(fd, "filesystem");
  using Syncfs = int (*)(int);
  static const Syncfs real_syncfs = reinterpret_cast<Syncfs>(dlsym(RTLD_NEXT, "syncfs"));
  return real_syncfs(fd);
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
    return larkspin_test::report_from_child([&] {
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
      return report;
    });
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

/* Makes the kernel refuse unnamed files from here on, as a file system
 * without them does: openat() with O_TMPFILE fails with EOPNOTSUPP. */
void refuse_unnamed_files(Stage &stage) {
  constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  stage.check_mount(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0,
                    "install a seccomp filter");
}

/* Where the system refuses an unnamed temporary file, or the link that
 * names it (no /proc to link it through), a named one serves instead. */
const FaultCase kFallbacks[] = {
    {"UnnamedFileRefused",
     [](Stage &s) {
       s.old_destination();
       refuse_unnamed_files(s);
     },
     false, 0600, 40, 0, "", "settings", 0600, "settings"},
    {"LinkRefusedWithoutProc",
     [](Stage &s) {
       s.old_destination();
       s.private_mounts();
       if (s.ok())
         s.check_mount(mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0, "hide /proc");
     },
     false, 0600, 40, 0, "", "settings", 0600, "settings"},
};

using FileFallbackTest = FileFaultTest;

TEST_P(FileFallbackTest, NamedTemporaryFileServes) {
  const FaultCase &c = GetParam();
  FaultReport report = run_fault(c);
  if (report.skipped[0] != '\0')
    GTEST_SKIP() << report.skipped;
  ASSERT_STREQ(report.failed, "");
  EXPECT_TRUE(report.call.result) << report.call.message;
  EXPECT_FALSE(report.call.has_error);
  EXPECT_EQ(report.call.errno_after, kCallerErrno);
  EXPECT_EQ(report.call.descriptors_leaked, 0);
  EXPECT_STREQ(report.contents, std::string(c.size, 'n').c_str());
  EXPECT_EQ(report.checked_mode, static_cast<int>(c.mode));
  EXPECT_STREQ(report.entries, c.entries);
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, FileFallbackTest, ::testing::ValuesIn(kFallbacks),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           return std::string(info.param.name);
                         });

using DurabilityTest = FileUtilTest;

/* Logs the syncs that reach `destination` while it lives, and puts the
 * interposed syncs back to the real ones when it ends. */
class SyncScope {
 public:
  explicit SyncScope(const std::string &destination) : destination_(destination) {
    sync_log = SyncLog{};
    sync_log.destination = destination_.c_str();
  }
  ~SyncScope() {
    sync_log = SyncLog{};
    fsync_failure = 0;
    directory_fsync_failure = 0;
  }
  SyncScope(const SyncScope &) = delete;
  SyncScope &operator=(const SyncScope &) = delete;

 private:
  std::string destination_;
};

gboolean replace(bool keep, const std::string &target, GError **error) {
  return keep ? g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error)
              : g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0640, error);
}

/* TRUE means the new contents survive a crash: the file is synced before
 * the rename, and the directory after it. */
TEST_F(DurabilityTest, DirectoryIsSyncedAfterTheRename) {
  struct Case {
    const char *label;
    bool keep;
    bool existing;
  };
  const Case cases[] = {
      {"with_permissions, new file", false, false},
      {"with_permissions, over a file", false, true},
      {"keep_permissions, new file", true, false},
      {"keep_permissions, over a file", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path("settings").c_str());
    if (c.existing)
      create("settings", "old", 0640);
    std::string target = path("settings");
    SyncScope scope(target);
    EXPECT_TRUE(replace(c.keep, target, nullptr));
    EXPECT_STREQ(sync_log.text, "file:old directory:new");
    EXPECT_EQ(read("settings"), "new");
  }
}

/* A failed sync after the rename: FALSE, although the new contents are in
 * place, since they may not survive a crash. */
TEST_F(DurabilityTest, FailedDirectorySyncReportsAWriteError) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_permissions" : "with_permissions");
    create("settings", "old", 0640);
    std::string target = path("settings");
    SyncScope scope(target);
    directory_fsync_failure = EIO;
    ChildReport report = call_and_report(
        [&](GError **error) { return replace(keep, target, error); });
    expect_file_failure(report, G_FILE_ERROR_IO, "Failed to write to file: ", EIO);
    EXPECT_STREQ(sync_log.text, "file:old directory:new");
    EXPECT_EQ(read("settings"), "new");
    EXPECT_EQ(mode_of("settings"), 0640);
    EXPECT_EQ(entries(), Names{"settings"});
  }
}

/* A directory its writer may not read (as spool directories are) cannot be
 * opened to be synced: its file system is synced instead. */
TEST_F(DurabilityTest, UnreadableDirectoryIsSyncedThroughItsFileSystem) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0733), 0);
  std::string target = path("settings");
  ChildReport report = larkspin_test::run_in_child(true, [&](GError **error) {
    SyncScope scope(target);
    gboolean done = g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0640, error);
    g_strlcpy(larkspin_test::child_note, sync_log.text, sizeof larkspin_test::child_note);
    return done;
  });
  EXPECT_TRUE(report.result) << report.message;
  EXPECT_STREQ(report.note, "file:old filesystem:new");
  EXPECT_EQ(read("settings"), "new");
  EXPECT_EQ(entries(), Names{"settings"});
}

using KilledWriterTest = FileUtilTest;

/* Whether the system makes unnamed files in `dir` (O_TMPFILE), the way a
 * replacement leaves nothing behind when its writer is killed. */
bool makes_unnamed_files(const std::string &dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

/* What the writer child reports through its pipe, one record at a time
 * (writes of a few bytes to a pipe are atomic). */
struct Progress {
  char mark;       /* 's' as a replacement starts, 'r' once it returned */
  guint32 took_us; /* for 'r': how long that replacement took */
};

/* The writer child: replaces `target` over and over, alternating the two
 * contents, starting with the one it does not hold; never returns. */
[[noreturn]] void write_forever(int progress, const std::string &target, const std::string &first,
                                const std::string &second, bool holds_first) {
  prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives a failed test */
  for (bool next_first = !holds_first;; next_first = !next_first) {
    Progress started{'s', 0};
    if (write(progress, &started, sizeof started) != sizeof started)
      _exit(2);
    gint64 begin = g_get_monotonic_time();
    /* Both functions, so either path is interrupted. */
    gboolean done = next_first ? g_file_set_contents_keep_permissions(
                                     target.c_str(), first.data(), first.size(), nullptr)
                               : g_file_set_contents_with_permissions(
                                     target.c_str(), second.data(), second.size(), 0640, nullptr);
    Progress replaced{'r', static_cast<guint32>(g_get_monotonic_time() - begin)};
    if (!done || write(progress, &replaced, sizeof replaced) != sizeof replaced)
      _exit(2);
  }
}

/* Which of `a` and `b` (of one size) the file at `path` holds whole: 'a',
 * 'b', or 0 for neither. Reads through a small buffer, so that the test
 * process allocates nothing large per round and each fork stays cheap. */
char whole_contents(const std::string &path, const std::string &a, const std::string &b) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  bool is_a = true, is_b = true;
  size_t offset = 0;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0; offset += got) {
    size_t size = static_cast<size_t>(got);
    if (offset + size > a.size()) {
      is_a = is_b = false;
      break;
    }
    is_a = is_a && std::memcmp(buffer, a.data() + offset, size) == 0;
    is_b = is_b && std::memcmp(buffer, b.data() + offset, size) == 0;
    if (!is_a && !is_b)
      break;
  }
  close(fd);
  if (offset != a.size())
    return 0;
  return is_a ? 'a' : is_b ? 'b' : 0;
}

/* A child replaces a file over and over, alternating two contents, and is
 * killed at random moments: after each kill the destination holds one of
 * the two whole. A killed writer cannot remove its temporary file; one
 * that writes into an unnamed file leaves one only when the kill lands in
 * the moment between naming it and the rename. */
TEST_F(KilledWriterTest, DestinationHoldsOneWholeContentsAndNothingIsLeft) {
  constexpr size_t kSize = 1 << 20;
  constexpr int kRounds = 1000;
  /* A guard against a slow disk, not a target: the rounds must all run,
   * and end before CTest's timeout (3 to 6 s here on two CPUs, about 16 s
   * under ThreadSanitizer). */
  constexpr auto kTimeBudget = std::chrono::seconds(90);
  /* Between naming and rename lie a link and a close: 1 to 18 kills in
   * 1000 landed there on ext4 and tmpfs. Named temporary files were left
   * by about 700 in 1000 kills. */
  constexpr int kMaxLeftovers = 40;
  /* The kills are paced by how long a child's first replacement takes (a
   * fresh process's first one can be markedly slower): the median of the
   * latest ones that returned, which follows the disk's pace as the
   * machine's other work changes it. The first rounds wait for one. */
  constexpr size_t kTimedRounds = 5;
  constexpr size_t kPaceWindow = 31;
  /* Rounds without a replacement that returned make the delays longer. */
  constexpr int kRoundsWithoutNews = 10;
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
  std::vector<guint32> took_us; /* first replacements that returned, latest last */
  long max_delay_us = 0;
  double stretch = 1; /* grows while no first replacement returns */
  int rounds_without_news = 0;
  std::mt19937 random(6);

  bool holds_first = true;
  int rounds = 0, completed = 0, within = 0, leftovers = 0, changed = 0;
  Clock::time_point begin = Clock::now();
  while (rounds < kRounds && Clock::now() - begin < kTimeBudget) {
    SCOPED_TRACE(testing::Message() << "round " << rounds);
    int progress[2];
    ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
    /* Killed and reaped even where a check ends the round early. */
    larkspin_test::ReportingChild writer;
    writer.reports = progress[0];
    writer.pid = fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
      close(progress[0]);
      write_forever(progress[1], target, first, second, holds_first);
    }
    close(progress[1]);

    /* Kill the child within about one and a half replacements from the
     * moment it starts one, so fork and start-up stay out of the delay. */
    Progress record{};
    ASSERT_EQ(::read(progress[0], &record, sizeof record), ssize_t{sizeof record})
        << "the writer failed";
    if (static_cast<size_t>(rounds) < kTimedRounds) {
      /* Kill it right after its first replacement returned. */
      ASSERT_EQ(::read(progress[0], &record, sizeof record), ssize_t{sizeof record})
          << "the writer failed";
    } else {
      std::vector<guint32> latest(took_us.end() - std::min(took_us.size(), kPaceWindow),
                                  took_us.end());
      std::nth_element(latest.begin(), latest.begin() + latest.size() / 2, latest.end());
      long delay_range = std::max(static_cast<long>(1.5 * stretch * latest[latest.size() / 2]),
                                  1000L);
      max_delay_us = std::max(max_delay_us, delay_range);
      std::uniform_int_distribution<long> delay_us(0, delay_range);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }
    ASSERT_EQ(kill(writer.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);
    writer.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    char last = record.mark;
    bool first_returned = record.mark == 'r';
    if (first_returned)
      took_us.push_back(record.took_us);
    completed += first_returned ? 1 : 0;
    while (::read(progress[0], &record, sizeof record) == ssize_t{sizeof record}) {
      if (record.mark == 'r' && !first_returned) {
        first_returned = true;
        took_us.push_back(record.took_us);
      }
      completed += record.mark == 'r' ? 1 : 0;
      last = record.mark;
    }
    if (last == 's')
      within++;
    rounds_without_news = first_returned ? 0 : rounds_without_news + 1;
    if (first_returned)
      stretch = 1;
    else if (rounds_without_news >= kRoundsWithoutNews)
      stretch *= 1.5;

    struct stat status_of;
    ASSERT_EQ(stat(target.c_str(), &status_of), 0);
    ASSERT_EQ(status_of.st_size, static_cast<off_t>(kSize));
    EXPECT_EQ(mode_of("settings"), 0640);
    char holds = whole_contents(target, first, second);
    ASSERT_NE(holds, 0) << "neither contents whole";
    bool is_first = holds == 'a';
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
  bool unnamed = makes_unnamed_files(dir_);
  std::printf("%d rounds, %d killed within a replacement, %d replacements completed, %d rounds "
              "changed the contents, %d temporary files left by killed writers (%s), %ld ms "
              "(delays up to %ld us)\n",
              rounds, within, completed, changed, leftovers,
              unnamed ? "unnamed temporary files" : "named temporary files", took_ms,
              max_delay_us);
  RecordProperty("rounds", rounds);
  RecordProperty("leftover_temporaries", leftovers);
  EXPECT_EQ(rounds, kRounds) << "the time budget ran out";
  /* Kills landed both within replacements and after finished ones. */
  EXPECT_GT(within, rounds / 2);
  EXPECT_GT(changed, 0);
  if (unnamed) {
    EXPECT_LE(leftovers, kMaxLeftovers);
  }
  EXPECT_EQ(entries(), Names{"settings"});
}

}  // namespace
