/* Power cuts on real file systems. A small ext4 image (and an xfs one,
 * where its tools are installed) on a loop device is shut down without
 * flushing its journal, which loses whatever the file system had not
 * committed, as a power cut at that moment would; mounting it again replays
 * the journal. A replacement that returned TRUE must be there afterwards,
 * one cut midway must leave one whole version, and a writer that skips the
 * directory's sync must lose its rename, or the cut shows nothing. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/types.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fileutil/file_handles.h"
#include "fileutil/fileutil.h"
#include "fileutil_test_support.h"

#ifndef FS_IOC_SHUTDOWN
/* The shutdown ioctl that ext4 and xfs share. */
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace {

using larkspin::UniqueFd;
using larkspin_test::ScratchDir;

/* The shutdown's flag that drops what the journal has not committed. */
constexpr __u32 kShutdownNoLogFlush = 2;

bool power_cut_required() {
  const char *value = getenv("LARKSPIN_REQUIRE_POWER_CUT");
  return value != nullptr && strcmp(value, "1") == 0;
}

/* Ends the calling function where this machine cannot cut the power: the
 * test is skipped, or fails where CI requires the power cut. */
#define SKIP_OR_FAIL_WITHOUT_POWER_CUT(why)                                               \
  do {                                                                                    \
    const std::string why_text = (why);                                                   \
    if (power_cut_required())                                                             \
      FAIL() << why_text << " (a failure, as LARKSPIN_REQUIRE_POWER_CUT=1 is set)";       \
    GTEST_SKIP() << why_text;                                                             \
  } while (0)

std::string error_text(const std::string &what, int err) {
  return what + ": " + g_strerror(err);
}

struct FileSystemType {
  const char *name; /* as mount(2) knows it */
  const char *mkfs;
  const char *package; /* that brings mkfs */
  std::vector<const char *> options;
  off_t image_mib;
};

void PrintTo(const FileSystemType &type, std::ostream *out) { *out << type.name; }

const FileSystemType kFileSystems[] = {
    /* Inode tables and journal written by mkfs, not by a kernel thread
     * while the test runs. */
    {"ext4", "mkfs.ext4", "e2fsprogs",
     {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"}, 64},
    /* mkfs.xfs refuses less than 300 MiB; of the sparse image it writes
     * some 65 MiB, mostly the log. */
    {"xfs", "mkfs.xfs", "xfsprogs", {"-q", "-f"}, 320},
};

using larkspin_test::kKeepPermissions;
using larkspin_test::kWithPermissions;
using larkspin_test::ReplaceFunction;

/* The program `name` from PATH, or from where Debian keeps administration
 * tools, which a PATH may lack; "" if there is none. */
std::string find_tool(const char *name) {
  if (gchar *found = g_find_program_in_path(name)) {
    std::string path = found;
    g_free(found);
    return path;
  }
  for (const char *dir : {"/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

/* Mounts made from here on belong to this process and its children, and
 * go away when the process ends, however it ends; the loop device then
 * detaches itself. Entered once. Returns 0 or the errno. */
int enter_own_mount_namespace() {
  static int result = [] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return errno;
    return 0;
  }();
  return result;
}

/* Writes all of `contents`; false (errno) on a failure. */
bool write_all(int fd, const std::string &contents) {
  for (size_t done = 0; done < contents.size();) {
    ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno != EINTR)
      return false;
    done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
  }
  return true;
}

constexpr char kVersionHeader[] = "larkspin power-cut version ";

/* Version `n` of a destination: a header with the number, then bytes drawn
 * from a generator seeded with it, so that a mixture of two versions, a
 * truncated one or one left as zeros is no whole version. Some fit in a
 * block, most take tens of them. */
std::string version_contents(guint32 n) {
  std::minstd_rand bytes(n + 1);
  size_t length = n % 4 == 0 ? bytes() % 100 : bytes() % (256 << 10);
  std::string contents = kVersionHeader + std::to_string(n) + "\n";
  contents.reserve(contents.size() + length);
  for (size_t i = 0; i < length; i++)
    contents.push_back(static_cast<char>(bytes() >> 7));
  return contents;
}

/* The version `contents` is, whole; nothing for anything else. */
std::optional<guint32> whole_version(const std::string &contents) {
  if (contents.compare(0, strlen(kVersionHeader), kVersionHeader) != 0)
    return std::nullopt;
  guint64 n = g_ascii_strtoull(contents.c_str() + strlen(kVersionHeader), nullptr, 10);
  if (n > G_MAXUINT32 || contents != version_contents(static_cast<guint32>(n)))
    return std::nullopt;
  return static_cast<guint32>(n);
}

/* For messages: the size and the start of what a file holds. */
std::string describe(const std::optional<std::string> &contents) {
  if (!contents)
    return "no file";
  gchar *start = g_strescape(contents->substr(0, 48).c_str(), nullptr);
  std::string text = std::to_string(contents->size()) + " bytes, starting \"" + start + "\"";
  g_free(start);
  return text;
}

std::string octal(mode_t mode) {
  char text[16];
  g_snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

/* A loop device over an image. It detaches itself once this object and
 * every mount of it are gone (LO_FLAGS_AUTOCLEAR). */
class LoopDevice {
 public:
  LoopDevice() = default;
  ~LoopDevice() {
    if (fd_ >= 0)
      close(fd_);
  }
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  /* Attaches the image open as `image_fd` to a free loop device. Returns ""
   * or why no loop device could be had. */
  std::string attach(int image_fd) {
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control)
      return error_text("cannot open /dev/loop-control", errno);
    /* Another process may take the free device first; then ask again. */
    for (int attempt = 0; attempt < 20; attempt++) {
      int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (number < 0)
        return error_text("no free loop device", errno);
      std::string path = "/dev/loop" + std::to_string(number);
      UniqueFd device(open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!device)
        return error_text("cannot open " + path, errno);
      loop_config config{};
      config.fd = static_cast<__u32>(image_fd);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      g_strlcpy(reinterpret_cast<char *>(config.info.lo_file_name), "larkspin-powercut",
                LO_NAME_SIZE);
      if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
        fd_ = device.release();
        path_ = path;
        return "";
      }
      if (errno != EBUSY)
        return error_text("cannot attach the image to " + path, errno);
    }
    return "other processes took every free loop device first";
  }
  const std::string &path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

/* The file system's mount; unmounted when it ends (detached, should a
 * failed check have left a file open on it). */
class Mount {
 public:
  Mount() = default;
  ~Mount() {
    if (mounted_)
      umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;

  void set(const std::string &device, const std::string &target, const char *type) {
    device_ = device;
    target_ = target;
    type_ = type;
  }
  /* Return 0 or the errno. */
  int mount() {
    if (::mount(device_.c_str(), target_.c_str(), type_, 0, nullptr) != 0)
      return errno;
    mounted_ = true;
    return 0;
  }
  int unmount() {
    if (umount2(target_.c_str(), 0) != 0)
      return errno;
    mounted_ = false;
    return 0;
  }

 private:
  std::string device_, target_;
  const char *type_ = nullptr;
  bool mounted_ = false;
};

/* Every case runs on a file system of its own, made afresh on an image,
 * mounted, and cut once already to see that the kernel does it. */
class PowerCutFixture : public ::testing::Test {
 protected:
  void prepare(const FileSystemType &type) {
    if (geteuid() != 0)
      SKIP_OR_FAIL_WITHOUT_POWER_CUT("needs root to attach a loop device and mount it");
    std::string mkfs = find_tool(type.mkfs);
    if (mkfs.empty())
      SKIP_OR_FAIL_WITHOUT_POWER_CUT(std::string(type.mkfs) + " not found (package " +
                                     type.package + ")");
    if (int err = enter_own_mount_namespace())
      SKIP_OR_FAIL_WITHOUT_POWER_CUT(error_text("cannot enter a mount namespace", err));
    /* A directory of its own for the image and the mount point. */
    scratch_.emplace("larkspin-powercut-XXXXXX");
    ASSERT_FALSE(scratch_->path().empty()) << g_strerror(errno);
    ASSERT_EQ(mkdir(mount_point().c_str(), 0755), 0) << g_strerror(errno);
    UniqueFd image(open(image_path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(image) << error_text("cannot create the image", errno);
    ASSERT_EQ(ftruncate(image.get(), type.image_mib << 20), 0) << g_strerror(errno);
    std::string missing = loop_.attach(image.get());
    if (!missing.empty())
      SKIP_OR_FAIL_WITHOUT_POWER_CUT(missing);
    /* The loop device holds the image open; without a name, it is not left
     * behind by a test killed midway. */
    unlink(image_path().c_str());
    ASSERT_NO_FATAL_FAILURE(make_file_system(mkfs, type));
    mount_.set(loop_.path(), mount_point(), type.name);
    if (int err = mount_.mount()) {
      std::string why = error_text(std::string("cannot mount ") + type.name, err);
      /* Refused to a container, or a file system this kernel lacks. */
      if (err == EPERM || err == EACCES || err == ENODEV)
        SKIP_OR_FAIL_WITHOUT_POWER_CUT(why);
      FAIL() << why;
    }
    if (int err = cut_power())
      SKIP_OR_FAIL_WITHOUT_POWER_CUT(
          error_text(std::string("the kernel refuses to shut ") + type.name + " down", err));
    ASSERT_NO_FATAL_FAILURE(power_on());
  }

  std::string mount_point() const { return scratch_->path("mnt"); }
  std::string path(const char *name) const { return mount_point() + "/" + name; }

  /* Cuts the power: shuts the file system down, dropping what it has not
   * committed; from then on every call on it fails. Returns 0 or the
   * errno. */
  int cut_power() const {
    UniqueFd root(open(mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    __u32 flags = kShutdownNoLogFlush;
    if (!root || ioctl(root.get(), FS_IOC_SHUTDOWN, &flags) != 0)
      return errno;
    return 0;
  }

  /* Unmounts the file system that was shut down and mounts it again, which
   * replays its journal: what is there now is what the disk held. */
  void power_on() {
    int err = mount_.unmount();
    ASSERT_EQ(err, 0) << error_text("unmount after the cut", err);
    err = mount_.mount();
    ASSERT_EQ(err, 0) << error_text("mount after the cut", err);
  }

  void cut_and_power_on() {
    int err = cut_power();
    ASSERT_EQ(err, 0) << error_text("shutdown", err);
    ASSERT_NO_FATAL_FAILURE(power_on());
  }

  /* Writes a file, syncs it and then the whole file system: on the disk
   * from here on, whatever is cut. */
  void write_durably(const char *name, const std::string &contents, mode_t mode) {
    UniqueFd fd(open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << g_strerror(errno);
    ASSERT_TRUE(write_all(fd.get(), contents)) << g_strerror(errno);
    ASSERT_EQ(fchmod(fd.get(), mode), 0) << g_strerror(errno);
    ASSERT_EQ(fsync(fd.get()), 0) << g_strerror(errno);
    ASSERT_EQ(syncfs(fd.get()), 0) << g_strerror(errno);
  }

  std::optional<std::string> read(const char *name) const {
    return larkspin_test::read_file(path(name));
  }

  /* Mode bits of the entry itself, in octal; "none" if there is none. */
  std::string mode_of(const char *name) const {
    int mode = larkspin_test::mode_bits(path(name));
    return mode < 0 ? "none" : octal(static_cast<mode_t>(mode));
  }

 private:
  void make_file_system(const std::string &mkfs, const FileSystemType &type) {
    std::vector<gchar *> argv{const_cast<gchar *>(mkfs.c_str())};
    for (const char *option : type.options)
      argv.push_back(const_cast<gchar *>(option));
    argv.push_back(const_cast<gchar *>(loop_.path().c_str()));
    argv.push_back(nullptr);
    gchar *errors = nullptr;
    gint status = 0;
    GError *error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                                nullptr, nullptr, nullptr, &errors, &status, &error);
    std::string message = error != nullptr ? error->message : errors != nullptr ? errors : "";
    g_clear_error(&error);
    g_free(errors);
    ASSERT_TRUE(ran) << mkfs << ": " << message;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << mkfs << " failed (status " << status << "): " << message;
  }

  std::string image_path() const { return scratch_->path("image"); }

  /* In this order, so that the mount ends first and the directory last. */
  std::optional<ScratchDir> scratch_;
  LoopDevice loop_;
  Mount mount_;
};

class PowerCutTest : public PowerCutFixture,
                     public ::testing::WithParamInterface<FileSystemType> {
 protected:
  void SetUp() override { prepare(GetParam()); }
};

/* TRUE means durable: cut right after the call returned, the new contents
 * and mode are on the disk, over an old file as well as for a new one. */
TEST_P(PowerCutTest, ReplacementThatReturnedSurvivesTheCut) {
  constexpr mode_t kOldMode = 0600;
  struct Case {
    const char *name; /* of the destination; also the case's label */
    const ReplaceFunction &function;
    bool existing;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"with_permissions-new", kWithPermissions, false, 0640},
      {"with_permissions-existing", kWithPermissions, true, 0640},
      {"keep_permissions-new", kKeepPermissions, false, 0644},
      {"keep_permissions-existing", kKeepPermissions, true, kOldMode},
  };
  guint32 version = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing) {
      ASSERT_NO_FATAL_FAILURE(write_durably(c.name, version_contents(version++), kOldMode));
    }
    std::string contents = version_contents(version++);
    GError *error = nullptr;
    gboolean replaced = c.function.call(path(c.name).c_str(), contents.data(),
                                        static_cast<gssize>(contents.size()), &error);
    std::string message = error != nullptr ? error->message : "";
    g_clear_error(&error);
    ASSERT_TRUE(replaced) << message;
    ASSERT_NO_FATAL_FAILURE(cut_and_power_on());
    std::optional<std::string> after = read(c.name);
    EXPECT_TRUE(after == contents) << "after the cut: " << describe(after);
    EXPECT_EQ(mode_of(c.name), octal(c.expected_mode));
  }
}

/* What the library does, less the directory's sync after the rename.
 * Returns 0 or the errno. */
int replace_without_directory_sync(const std::string &target, const std::string &contents) {
  std::string temp = target + ".control";
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd || !write_all(fd.get(), contents) || fsync(fd.get()) != 0 ||
      rename(temp.c_str(), target.c_str()) != 0)
    return errno;
  return 0;
}

/* The control: a writer that skips the directory's sync loses its rename
 * to a cut right after it. If it never does, the cut does not show a
 * missing sync on this file system, and the other cases prove nothing. */
TEST_P(PowerCutTest, ControlWithoutDirectorySyncLosesItsRename) {
  constexpr int kRounds = 5;
  int lost = 0, kept = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::string old_contents = version_contents(2 * round + 1);
    std::string new_contents = version_contents(2 * round + 2);
    ASSERT_NO_FATAL_FAILURE(write_durably("control", old_contents, 0640));
    int err = replace_without_directory_sync(path("control"), new_contents);
    ASSERT_EQ(err, 0) << g_strerror(err);
    ASSERT_NO_FATAL_FAILURE(cut_and_power_on());
    std::optional<std::string> after = read("control");
    if (after == old_contents)
      lost++;
    else if (after == new_contents)
      kept++;
    else
      ADD_FAILURE() << "neither the old nor the new contents: " << describe(after);
  }
  std::printf("%s: the control lost its rename in %d of %d cuts, kept it in %d\n",
              GetParam().name, lost, kRounds, kept);
  RecordProperty("control_lost", lost);
  EXPECT_GT(lost, 0) << "a writer that does not sync the directory never lost its rename to a "
                        "cut of "
                     << GetParam().name
                     << ": the cut does not show a missing sync here, so the power-cut tests "
                        "prove nothing on this file system";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCutTest, ::testing::ValuesIn(kFileSystems),
                         [](const auto &info) { return std::string(info.param.name); });

/* What the writer child reports of each call, in one write, which a pipe
 * keeps whole. */
struct WriterReport {
  guint32 version;
  gint32 error_code; /* kReplaced, or the G_FILE_ERROR code of the failure */
};
constexpr gint32 kReplaced = -1;

/* A child that replaces `target` with one version after another, from
 * `first_version` on, and reports each call; it ends after the first that
 * fails (every call fails once the power is cut). A check that ends the
 * test early still kills and reaps it. */
class Writer {
 public:
  Writer(const ReplaceFunction &function, const std::string &target, guint32 first_version) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    child_.pid = fork();
    if (child_.pid == 0) {
      close(fds[0]);
      replace_forever(fds[1], function, target, first_version);
    }
    close(fds[1]);
    child_.reports = fds[0];
  }

  bool started() const { return child_.pid > 0; }

  /* The next report, waiting up to `timeout_ms` for it (0: only one sent
   * already). False when there is none. */
  bool next_report(WriterReport *report, int timeout_ms) {
    pollfd ready{child_.reports, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1 || (ready.revents & POLLIN) == 0)
      return false;
    return ::read(child_.reports, report, sizeof *report) == ssize_t{sizeof *report};
  }

  void stop() { child_.stop(); }

 private:
  [[noreturn]] static void replace_forever(int reports, const ReplaceFunction &function,
                                           const std::string &target, guint32 first_version) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives a failed test */
    for (guint32 version = first_version;; version++) {
      std::string contents = version_contents(version);
      GError *error = nullptr;
      gboolean replaced = function.call(target.c_str(), contents.data(),
                                        static_cast<gssize>(contents.size()), &error);
      WriterReport report{version, replaced ? kReplaced : error != nullptr ? error->code : 0};
      g_clear_error(&error);
      if (write(reports, &report, sizeof report) != sizeof report || !replaced)
        _exit(0);
    }
  }

  larkspin_test::ReportingChild child_;
};

/* The seed of the cuts' delays: LARKSPIN_POWER_CUT_SEED replays them. */
unsigned cut_seed() {
  if (const char *value = getenv("LARKSPIN_POWER_CUT_SEED"))
    return static_cast<unsigned>(strtoul(value, nullptr, 10));
  return std::random_device{}();
}

class RandomPowerCutTest
    : public PowerCutFixture,
      public ::testing::WithParamInterface<std::tuple<FileSystemType, ReplaceFunction>> {
 protected:
  void SetUp() override { prepare(std::get<0>(GetParam())); }
};

/* A child replaces one file with version after version and the power is
 * cut at a random moment: afterwards the file is one whole version, no
 * older than the last one reported TRUE, and no newer than the one under
 * way. */
TEST_P(RandomPowerCutTest, LeavesOneWholeVersionNoOlderThanTheLastReturned) {
  const ReplaceFunction &function = std::get<1>(GetParam());
  constexpr int kCuts = 10;
  constexpr int kReportTimeoutMs = 30000;
  /* keep_permissions keeps this mode; with_permissions gives 0640. */
  constexpr mode_t kFirstMode = 0600;
  bool keeps_mode = function.call == kKeepPermissions.call;
  const std::string expected_mode = octal(keeps_mode ? kFirstMode : 0640);
  unsigned seed = cut_seed();
  std::printf("seed %u (LARKSPIN_POWER_CUT_SEED=%u replays the delays)\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(2000, 100000);

  const char *name = "settings";
  std::string target = path(name);
  ASSERT_NO_FATAL_FAILURE(write_durably(name, version_contents(0), kFirstMode));
  guint32 on_disk = 0;
  for (int cut = 0; cut < kCuts; cut++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut " << cut);
    Writer writer(function, target, on_disk + 1);
    ASSERT_TRUE(writer.started()) << g_strerror(errno);
    /* The delay counts from the first call that returned, so that there is
     * always one the disk must keep. */
    WriterReport report{};
    ASSERT_TRUE(writer.next_report(&report, kReportTimeoutMs)) << "the writer reported nothing";
    ASSERT_EQ(report.error_code, kReplaced) << "version " << report.version << " failed";
    int delay = delay_us(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    guint32 returned_before_cut = report.version;
    while (writer.next_report(&report, 0)) {
      ASSERT_EQ(report.error_code, kReplaced) << "version " << report.version << " failed";
      returned_before_cut = report.version;
    }
    int err = cut_power();
    ASSERT_EQ(err, 0) << error_text("shutdown", err);
    writer.stop();
    /* Reports read after the cut were sent before or after it. A call
     * that returned TRUE after it had its syncs done before it all the
     * same: from the cut on, every sync fails. */
    guint32 last_returned = returned_before_cut, newest_begun = returned_before_cut + 1;
    while (writer.next_report(&report, 0)) {
      bool replaced = report.error_code == kReplaced;
      last_returned = replaced ? report.version : last_returned;
      newest_begun = replaced ? report.version + 1 : report.version;
    }
    ASSERT_NO_FATAL_FAILURE(power_on());

    std::optional<std::string> after = read(name);
    std::optional<guint32> version = after ? whole_version(*after) : std::nullopt;
    ASSERT_TRUE(version) << "no whole version after the cut: " << describe(after);
    /* last_returned is returned_before_cut unless a later call returned. */
    EXPECT_GE(*version, last_returned)
        << (last_returned > returned_before_cut
                ? "lost a replacement reported TRUE after the cut"
                : "lost a replacement that returned TRUE before the cut");
    EXPECT_LE(*version, newest_begun);
    EXPECT_EQ(mode_of(name), expected_mode);
    std::printf("cut %d after %d us: versions %u to %u returned before it, %u in all; %u begun, "
                "%u on the disk\n",
                cut, delay, on_disk + 1, returned_before_cut, last_returned, newest_begun,
                *version);
    on_disk = *version;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RandomPowerCutTest,
    ::testing::Combine(::testing::ValuesIn(kFileSystems),
                       ::testing::Values(kWithPermissions, kKeepPermissions)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             larkspin_test::short_name(std::get<1>(info.param));
    });

}  // namespace
