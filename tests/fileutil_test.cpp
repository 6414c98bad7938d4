/* Tests of whole-file replacement: preconditions, modes and umasks, errno,
 * contents, symbolic links, failures and unprivileged callers. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fileutil/fileutil.h"
#include "fileutil_test_support.h"
#include "test_support.h"

using larkspin_test::ChildReport;
using larkspin_test::FileUtilTest;
using larkspin_test::RootFileUtilTest;
using larkspin_test::kCallerErrno;
using larkspin_test::kNobody;
using larkspin_test::LogCapture;
using larkspin_test::message_for;
using larkspin_test::Names;
using larkspin_test::open_descriptor_count;
using larkspin_test::run_in_child;

namespace {

/* Whether this process can read back a file of its own with `mode`. */
bool readable(mode_t mode) { return geteuid() == 0 || (mode & S_IRUSR) != 0; }


// Sets the umask for the length of a scope and puts the old one back on every way out, a failed
// ASSERT included. The umask belongs to the whole process, so a mask left behind would change the
// files made by later cases and tests. Copying is barred because each copy would restore the mask
// again at its own end.
class UmaskScope {
 public:
  // umask() returns the mask it replaces, so this one call both sets the new mask and saves the
  // old one.
  explicit UmaskScope(mode_t mask) : previous_(umask(mask)) {}
  ~UmaskScope() { umask(previous_); }
  UmaskScope(const UmaskScope &) = delete;
  UmaskScope &operator=(const UmaskScope &) = delete;

 private:
  mode_t previous_;
};

// Several cases break more than one rule at once; the message logged then shows which check comes
// first. The order fixed here is filename, error, contents, length, and it holds for both
// functions.
TEST_F(FileUtilTest, PreconditionsFailInOrder) {
  struct Case {
    const char *label;
    bool null_filename;
    bool preset_error;
    const char *contents;
    gssize length;
    // The text of the failed check exactly as the log message quotes it, so rewording the
    // condition in the functions means changing it here too.
    const char *expression;
  };
  // The first case breaks all four rules: no filename, a set error, NULL contents with a length
  // other than 0, and a length below -1. The filename alone may be reported. "NULL contents,
  // length -2" breaks the last two, and contents wins.
  const Case cases[] = {
      {"no filename, set error", true, true, nullptr, -2, "filename != NULL"},
      {"no filename", true, false, "x", -1, "filename != NULL"},
      {"set error, bad length", false, true, "x", -2, "error == NULL || *error == NULL"},
      {"set error", false, true, "x", 1, "error == NULL || *error == NULL"},
      {"NULL contents, length 5", false, false, nullptr, 5, "contents != NULL || length == 0"},
      {"NULL contents, length -1", false, false, nullptr, -1, "contents != NULL || length == 0"},
      {"NULL contents, length -2", false, false, nullptr, -2, "contents != NULL || length == 0"},
      {"length -2", false, false, "x", -2, "length >= -1"},
      {"smallest length", false, false, "x", G_MINSSIZE, "length >= -1"},
  };
  for (const larkspin_test::ReplaceFunction &function : larkspin_test::kReplaceFunctions) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(function.name) + ": " + c.label);
      // Made for every case, even those that do not pass it in, so that the checks and the
      // g_error_free() below need no condition.
      GError *preset = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_EXIST, "earlier");
      GError *error = c.preset_error ? preset : nullptr;
      std::string target = path("settings");
      LogCapture log;
      EXPECT_FALSE(function.call(c.null_filename ? nullptr : target.c_str(), c.contents,
                                 c.length, &error));
      // The whole list is compared with a single message, so a second check that also logged would
      // fail the case.
      std::vector<larkspin_test::LogMessage> expected = {LogCapture::critical(
          std::string(function.name) + ": assertion '" + c.expression + "' failed")};
      EXPECT_EQ(log.messages(), expected);
      // A broken precondition is reported through the log alone: a set error must still be the
      // same object, and an empty one must stay NULL.
      EXPECT_EQ(error, c.preset_error ? preset : nullptr);
      EXPECT_EQ(preset->code, G_FILE_ERROR_EXIST);
      EXPECT_EQ(entries(), Names{});
      g_error_free(preset);
    }
  }
}

// The requested mode must arrive bit for bit. A mode merely passed to open() would be cut by the
// umask: 0644 under 077 would end as 0600, and 0755 under 0777 as 0.
TEST_F(FileUtilTest, ModeIgnoresUmaskAndCarriesSpecialBits) {
  struct Case {
    mode_t mask;
    mode_t mode;
    bool existing; /* replaces a 0644 file */
  };
  const Case cases[] = {
      {022, 0640, true}, {022, 0640, false}, {077, 0644, false}, {0, 0600, true},
      {0777, 0755, false}, {022, 04755, false}, {022, 02750, true}, {022, 01777, false},
      {077, 07777, true}, {022, 0, false}, {0, 0666, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << " mode " << c.mode
                                    << (c.existing ? " over a file" : " new"));
    // The case fixes its own starting point, since the file of the case before is still there. The
    // result of unlink() is ignored because a missing file is just as good.
    if (c.existing)
      create("settings", "old", 0644);
    else
      unlink(path("settings").c_str());
    // Declared after the setup, so the case's mask is in force for the call under test and not for
    // create(). It is lifted at the end of each round.
    UmaskScope mask(c.mask);
    GError *error = nullptr;
    EXPECT_TRUE(g_file_set_contents_with_permissions(path("settings").c_str(), "new", -1,
                                                     c.mode, &error));
    EXPECT_EQ(error, nullptr);
    // mode_of() gives -1 for a missing entry, which equals no mode, so a file that was never made
    // fails here too. The cast keeps both sides signed.
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.mode));
    // With mode 0 an ordinary user cannot open the file just written; its contents are then left
    // unchecked, while root still reads them.
    if (readable(c.mode)) {
      EXPECT_EQ(read("settings"), "new");
    }
    EXPECT_EQ(entries(), Names{"settings"});
    g_clear_error(&error);
  }
}

// No umask may show in the result, whether the mode comes from the old file or is the default for
// a new one.
TEST_F(FileUtilTest, KeepPermissionsKeepsModeOrDefaultsTo0644) {
  struct Case {
    mode_t mask;
    // An int, not a mode_t, because 0 is a real mode with its own case and "no file" needs a value
    // outside the range.
    int existing_mode; /* -1: no file yet */
    mode_t expected;
  };
  // With no file, even umask 0777 must leave 0644. With one, its mode returns whole, special bits
  // included: 04711 stays 04711, and 0 stays 0 and does not fall back to 0644.
  const Case cases[] = {
      {077, -1, 0644}, {0, -1, 0644}, {0777, -1, 0644}, {022, 0600, 0600},
      {077, 0666, 0666}, {022, 04711, 04711}, {022, 02640, 02640}, {0, 01755, 01755},
      {022, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << " existing "
                                    << c.existing_mode);
    if (c.existing_mode >= 0)
      create("settings", "old", static_cast<mode_t>(c.existing_mode));
    else
      unlink(path("settings").c_str());
    UmaskScope mask(c.mask);
    EXPECT_TRUE(g_file_set_contents_keep_permissions(path("settings").c_str(), "new", -1,
                                                     nullptr));
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected));
    if (readable(c.expected)) {
      EXPECT_EQ(read("settings"), "new");
    }
    EXPECT_EQ(entries(), Names{"settings"});
  }
}

// with_permissions hands back the caller's errno on success and on failure. keep_permissions does
// so when the destination exists; when it does not, the ENOENT of its status query remains, even
// after a successful call.
TEST_F(FileUtilTest, ErrnoBeforeAndAfter) {
  struct Case {
    const char *label;
    bool keep;
    const char *name;
    bool existing;
    bool ask_error;
    bool result;
    // Also nullptr where the call fails but the caller passed no error location, as there is then
    // nothing to compare.
    const char *message_prefix; /* nullptr: no error */
    int errno_after;
  };
  const Case cases[] = {
      {"with, new file", false, "settings", false, true, true, nullptr, kCallerErrno},
      {"with, over a file", false, "settings", true, true, true, nullptr, kCallerErrno},
      {"with, missing directory", false, "missing/settings", false, true, false,
       "Failed to create temporary file: ", kCallerErrno},
      {"with, missing directory, no error asked", false, "missing/settings", false, false,
       false, nullptr, kCallerErrno},
      {"keep, new file", true, "settings", false, true, true, nullptr, ENOENT},
      {"keep, over a file", true, "settings", true, true, true, nullptr, kCallerErrno},
      {"keep, missing directory", true, "missing/settings", false, true, false,
       "Failed to create temporary file: ", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path("settings").c_str());
    if (c.existing)
      create(c.name, "old", 0600);
    GError *error = nullptr;
    // Set after create() and unlink(), either of which may change errno.
    errno = kCallerErrno;
    gboolean result = c.keep ? g_file_set_contents_keep_permissions(
                                   path(c.name).c_str(), "new", -1, c.ask_error ? &error : nullptr)
                             : g_file_set_contents_with_permissions(
                                   path(c.name).c_str(), "new", -1, 0600,
                                   c.ask_error ? &error : nullptr);
    // Saved at once, because the expectations and the reads that follow make calls which may set
    // errno themselves.
    int errno_after = errno;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(errno_after, c.errno_after);
    if (c.message_prefix != nullptr) {
      // ASSERT and not EXPECT: the lines below dereference the error, and a NULL one would crash
      // the test program.
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, G_FILE_ERROR);
      EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
      EXPECT_EQ(error->message, message_for(c.message_prefix, ENOENT));
    } else {
      EXPECT_EQ(error, nullptr);
    }
    g_clear_error(&error);
    if (c.result) {
      EXPECT_EQ(read(c.name), "new");
    }
    // A failing case aims into a directory that does not exist, so the scratch directory must end
    // up empty; a temporary file left there would show.
    EXPECT_EQ(entries(), c.existing || c.result ? Names{"settings"} : Names{});
  }
}

TEST_F(FileUtilTest, WritesExactlyTheGivenBytes) {
  struct Case {
    const char *label;
    const char *contents;
    gssize length;
    std::string expected;
  };
  // The expected strings with NUL bytes are built with a length, since the plain constructor would
  // stop at the first NUL and give "a" for the first case. NULL contents are allowed with length 0
  // and make an empty file.
  const Case cases[] = {
      {"embedded NUL bytes", "a\0b\0c", 5, std::string("a\0b\0c", 5)},
      {"trailing NUL counted", "ab\0", 3, std::string("ab\0", 3)},
      {"length -1 stops at NUL", "hello\0world", -1, "hello"},
      {"prefix", "abcdef", 2, "ab"},
      {"NULL contents, length 0", nullptr, 0, ""},
      {"text, length 0", "ignored", 0, ""},
      {"empty text, length -1", "", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The old text has 17 bytes, more than any of the new ones, so a file overwritten in place
    // without truncation would show a leftover tail.
    create("settings", "previous contents", 0644);
    GError *error = nullptr;
    EXPECT_TRUE(g_file_set_contents_with_permissions(path("settings").c_str(), c.contents,
                                                     c.length, 0640, &error));
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
    EXPECT_EQ(read("settings"), c.expected);
    EXPECT_EQ(mode_of("settings"), 0640);
  }

  // 3 MiB is large enough that one write() need not be assumed to take it whole. The first byte is
  // a NUL, so code that measured the text instead of using the length would write nothing; the odd
  // step of 4093 shifts the others against power-of-two blocks.
  std::string large(3 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 4093)
    large[i] = '\0';
  EXPECT_TRUE(g_file_set_contents_keep_permissions(
      path("settings").c_str(), large.data(), static_cast<gssize>(large.size()), nullptr));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(read("settings") == large);
  EXPECT_EQ(entries(), Names{"settings"});
}

/* A link at the destination is replaced; the file it names is untouched. */
TEST_F(FileUtilTest, SymbolicLinkAtDestinationIsReplaced) {
  struct Case {
    const char *label;
    bool keep;
    mode_t mode;        /* for with_permissions */
    mode_t target_mode; /* of the file the link points to */
    mode_t expected;    /* of the new file */
  };
  // For keep_permissions the expected mode is the target's mode masked with 0644: 0600 stays 0600,
  // while 04755 and 0666 both become 0644. with_permissions ignores the target and gives 0666 as
  // asked.
  const Case cases[] = {
      {"with_permissions", false, 0666, 0600, 0666},
      {"keep_permissions keeps a private target's privacy", true, 0, 0600, 0600},
      {"keep_permissions takes no special bits from a target", true, 0, 04755, 0644},
      {"keep_permissions takes no write bits for others from a target", true, 0, 0666, 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Both names are cleared first, as symlink() fails with EEXIST when its name is taken.
    unlink(path("settings").c_str());
    unlink(path("target").c_str());
    create("target", "secret", c.target_mode);
    // The link text is relative and is resolved from the link's own directory, so it names the
    // file made just above.
    ASSERT_EQ(symlink("target", path("settings").c_str()), 0);
    gboolean result =
        c.keep ? g_file_set_contents_keep_permissions(path("settings").c_str(), "new", -1,
                                                      nullptr)
               : g_file_set_contents_with_permissions(path("settings").c_str(), "new", -1,
                                                      c.mode, nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(mode_of("target"), static_cast<int>(c.target_mode));
    EXPECT_EQ(read("target"), "secret");
    // is_regular() uses lstat(), so a link still standing here fails even though it leads to a
    // regular file.
    EXPECT_TRUE(is_regular("settings"));
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected));
    EXPECT_EQ(read("settings"), "new");
    EXPECT_EQ(entries(), (Names{"settings", "target"}));
  }

  // Now a link whose target does not exist. Following it would create "nowhere", which the last
  // list of names would show; "target" is in that list because the final case above left it
  // behind.
  unlink(path("settings").c_str());
  ASSERT_EQ(symlink("nowhere", path("settings").c_str()), 0);
  EXPECT_TRUE(g_file_set_contents_with_permissions(path("settings").c_str(), "new", -1, 0640,
                                                   nullptr));
  EXPECT_TRUE(is_regular("settings"));
  EXPECT_EQ(mode_of("settings"), 0640);
  EXPECT_EQ(entries(), (Names{"settings", "target"}));
}

/* The rename replaces this name only: another name of the old file keeps
 * the old data, and so must keep its mode. */
TEST_F(FileUtilTest, HardLinkedDestinationKeepsTheOtherNameAsItWas) {
  struct Case {
    const char *label;
    bool keep;
    mode_t mode; /* for with_permissions */
    mode_t expected;
  };
  const Case cases[] = {
      {"with_permissions, wider mode", false, 0666, 0666},
      {"with_permissions, narrower mode", false, 0400, 0400},
      {"keep_permissions", true, 0, 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // link() fails when the new name exists, so the one from the round before has to go.
    unlink(path("other").c_str());
    create("settings", "old", 0600);
    // Both names now share one inode. A chmod() made through "settings" before the rename would
    // therefore show up on "other", which must still be 0600 below.
    ASSERT_EQ(link(path("settings").c_str(), path("other").c_str()), 0);
    EXPECT_TRUE(c.keep ? g_file_set_contents_keep_permissions(path("settings").c_str(), "new",
                                                              -1, nullptr)
                       : g_file_set_contents_with_permissions(path("settings").c_str(), "new",
                                                              -1, c.mode, nullptr));
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected));
    if (readable(c.expected)) {
      EXPECT_EQ(read("settings"), "new");
    }
    EXPECT_EQ(mode_of("other"), 0600);
    EXPECT_EQ(read("other"), "old");
    EXPECT_EQ(entries(), (Names{"other", "settings"}));
  }
}

/* keep_permissions takes mode bits only from a regular file: a socket or
 * FIFO is replaced like a link, with at most 0644 and no more than it had. */
TEST_F(FileUtilTest, KeepPermissionsOverSocketOrFifoGivesNoExecuteBits) {
  struct Case {
    const char *label;
    bool socket; /* else a FIFO */
    mode_t node_mode;
    mode_t expected;
  };
  // The expected mode is again the node's mode masked with 0644: 0700 gives 0600, and 04640 gives
  // 0640 without the set-user-ID bit.
  const Case cases[] = {
      {"socket 0755", true, 0755, 0644},
      {"socket 0700", true, 0700, 0600},
      {"FIFO 0777", false, 0777, 0644},
      {"FIFO 04640", false, 04640, 0640},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string target = path("settings");
    unlink(target.c_str());
    if (c.socket) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      // sun_path is a short fixed array. The strict comparison leaves room for the closing NUL and
      // so guards the strcpy() below; a very long temporary directory path fails here.
      ASSERT_LT(target.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, target.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      // Closing the socket does not remove its name, so the entry stays in the directory for the
      // call to replace.
      close(fd);
    } else {
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    }
    // bind() and mkfifo() apply the umask to the mode they give, so the exact bits are set
    // afterwards.
    ASSERT_EQ(chmod(target.c_str(), c.node_mode), 0);
    EXPECT_TRUE(g_file_set_contents_keep_permissions(target.c_str(), "new", -1, nullptr));
    EXPECT_TRUE(is_regular("settings"));
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected));
    EXPECT_EQ(read("settings"), "new");
    EXPECT_EQ(entries(), Names{"settings"});
  }
}

/* No file can be renamed over a directory; its mode is not changed first. */
TEST_F(FileUtilTest, DirectoryAtDestinationFailsRename) {
  ASSERT_EQ(mkdir(path("settings").c_str(), 0755), 0);
  // The count includes the entries and the handle that counting itself brings, which are the same
  // both times; what matters is that the two numbers agree.
  int descriptors = open_descriptor_count();
  GError *error = nullptr;
  errno = kCallerErrno;
  EXPECT_FALSE(g_file_set_contents_with_permissions(path("settings").c_str(), "new", -1, 0600,
                                                    &error));
  EXPECT_EQ(errno, kCallerErrno);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  EXPECT_EQ(error->code, g_file_error_from_errno(EISDIR));
  EXPECT_EQ(error->message, message_for("Failed to rename file: ", EISDIR));
  g_clear_error(&error);
  // The call asked for 0600, so a mode set on the destination ahead of the rename would show here.
  EXPECT_EQ(mode_of("settings"), 0755);
  EXPECT_EQ(entries(), Names{"settings"});
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

/* A write the file-size limit cuts short: the old file stays as it was. */
TEST_F(FileUtilTest, WriteFailureLeavesDestinationAndNoTemporaryFile) {
  create("settings", "old", 0640);
  std::string target = path("settings");
  std::string contents(1 << 20, 'x');
  // The signal setting and the file-size limit apply to the whole process, so they are changed in
  // a child and end with it. Privileges are kept, so the test needs no root.
  ChildReport report = run_in_child(false, [&](GError **error) {
    signal(SIGXFSZ, SIG_IGN); /* the write fails with EFBIG instead */
    struct rlimit limit;
    // The current limits are read first so that the hard limit goes back unchanged and just the
    // soft one drops. At 4096 bytes, the 1 MiB of contents cannot fit.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    return g_file_set_contents_with_permissions(
        target.c_str(), contents.data(), static_cast<gssize>(contents.size()), 0600, error);
  });
  // The helper also checks that errno is the caller's and that no descriptor was left open on this
  // path.
  expect_file_failure(report, g_file_error_from_errno(EFBIG), "Failed to write to file: ", EFBIG);
  EXPECT_EQ(read("settings"), "old");
  EXPECT_EQ(mode_of("settings"), 0640);
  EXPECT_EQ(entries(), Names{"settings"});
}

/* Runs as root in CI; the calls below run in a child that is nobody. */
class UnprivilegedTest : public RootFileUtilTest {
 protected:

  // lchown() changes a link itself and not the file it names. A failed ASSERT in here leaves this
  // helper but not the test that called it.
  void own_by_nobody(const std::string &name) {
    ASSERT_EQ(lchown(path(name).c_str(), kNobody, kNobody), 0);
  }
};

// The directory is open to everyone, so a bare rename by nobody would succeed and swap root's file
// for one of nobody's. The refusal has to come from the permission step, even when the mode would
// stay the same.
TEST_F(UnprivilegedTest, FileOfAnotherOwnerIsRefusedAndLeftAsItWas) {
  struct Case {
    const char *label;
    bool keep;
    mode_t mode;
    bool hard_linked; /* whose mode is not changed, but checked all the same */
  };
  const Case cases[] = {
      {"keep_permissions, mode unchanged", true, 0, false},
      {"with_permissions, same mode", false, 0644, false},
      {"with_permissions, other mode", false, 0666, false},
      {"keep_permissions, hard-linked", true, 0, true},
      {"with_permissions, hard-linked", false, 0666, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path("other").c_str());
    create("settings", "old", 0644); /* owned by root */
    if (c.hard_linked) {
      ASSERT_EQ(link(path("settings").c_str(), path("other").c_str()), 0);
    }
    std::string target = path("settings");
    ChildReport report = run_in_child(true, [&](GError **error) {
      return c.keep ? g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error)
                    : g_file_set_contents_with_permissions(target.c_str(), "new", -1, c.mode,
                                                           error);
    });
    expect_file_failure(report, G_FILE_ERROR_PERM, "Failed to change permissions: ", EPERM);
    EXPECT_EQ(read("settings"), "old");
    EXPECT_EQ(mode_of("settings"), 0644);
    struct stat status;
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // A file put in place by the child would belong to nobody, so root as owner shows the old one
    // is still there.
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(entries(), c.hard_linked ? (Names{"other", "settings"}) : Names{"settings"});
  }
}

/* The caller's own file needs no read access to be replaced with its mode,
 * and the umask does not apply for an ordinary user either. */
TEST_F(UnprivilegedTest, OwnUnreadableFileIsReplaced) {
  // Write-only for its owner: nobody may not open it for reading, so the mode has to be learned
  // without doing so.
  create("settings", "old", 0200);
  own_by_nobody("settings");
  std::string target = path("settings");
  ChildReport report = run_in_child(true, [&](GError **error) {
    // Set in the child, which exits after its report, so there is nothing to restore.
    umask(077);
    return g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error);
  });
  EXPECT_TRUE(report.result) << report.message;
  EXPECT_EQ(mode_of("settings"), 0200);
  // Possible with mode 0200 because the parent is root, which the fixture requires.
  EXPECT_EQ(read("settings"), "new");
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(entries(), Names{"settings"});
}

/* Writing clears set-user-ID and set-group-ID bits for ordinary users, so
 * the mode must be given after the data. */
TEST_F(UnprivilegedTest, SpecialBitsSurviveTheWrite) {
  struct Case {
    const char *label;
    int existing_mode; /* -1: no file; else a file of nobody's */
    bool keep;
    mode_t mode; /* for with_permissions */
    size_t size;
    mode_t expected;
  };
  // Sizes run from 3 bytes to 1 MiB, so the bits are checked after short and long writes alike.
  // Without an old file the mode comes from the argument; in the last two cases it comes from the
  // file nobody owns.
  const Case cases[] = {
      {"with_permissions, new file", -1, false, 06755, 3, 06755},
      {"with_permissions, large contents", -1, false, 04700, 1 << 20, 04700},
      {"with_permissions over a file", 0644, false, 07750, 100, 07750},
      {"keep_permissions, set-group-ID", 02750, true, 0, 100, 02750},
      {"keep_permissions, set-user-ID", 04755, true, 0, 1 << 16, 04755},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path("settings").c_str());
    if (c.existing_mode >= 0) {
      create("settings", "old", static_cast<mode_t>(c.existing_mode));
      own_by_nobody("settings");
      // Changing the owner can clear the set-ID bits that create() gave, turning 04755 into 0755,
      // so the mode is applied again before the child reads it.
      ASSERT_EQ(chmod(path("settings").c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    std::string target = path("settings");
    std::string contents(c.size, 'x');
    ChildReport report = run_in_child(true, [&](GError **error) {
      return c.keep ? g_file_set_contents_keep_permissions(
                          target.c_str(), contents.data(), static_cast<gssize>(c.size), error)
                    : g_file_set_contents_with_permissions(target.c_str(), contents.data(),
                                                           static_cast<gssize>(c.size), c.mode,
                                                           error);
    });
    EXPECT_TRUE(report.result) << report.message;
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected));
    // The contents reach 1 MiB, so they too are compared without being printed on failure.
    EXPECT_TRUE(read("settings") == contents);
    EXPECT_EQ(entries(), Names{"settings"});
  }
}

/* A link to a file the caller may not change is replaced, not followed. */
TEST_F(UnprivilegedTest, LinkToForeignFileIsReplacedNotFollowed) {
  create("target", "secret", 0600); /* owned by root */
  ASSERT_EQ(symlink("target", path("settings").c_str()), 0);
  // Gives the link alone to nobody; the target has to stay root's, or following the link would be
  // permitted and prove nothing.
  own_by_nobody("settings");
  std::string target = path("settings");
  ChildReport report = run_in_child(true, [&](GError **error) {
    return g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0644, error);
  });
  EXPECT_TRUE(report.result) << report.message;
  EXPECT_EQ(mode_of("target"), 0600);
  EXPECT_EQ(read("target"), "secret");
  EXPECT_TRUE(is_regular("settings"));
  EXPECT_EQ(read("settings"), "new");
  EXPECT_EQ(entries(), (Names{"settings", "target"}));
}

/* The temporary file lies beside the destination: a directory the caller
 * may not write refuses it, whatever the caller could write elsewhere. */
TEST_F(UnprivilegedTest, TemporaryFileIsCreatedBesideTheDestination) {
  ASSERT_EQ(mkdir(path("locked").c_str(), 0755), 0); /* owned by root */
  // Mode 0755 lets nobody search the directory but not write to it. The status query therefore
  // finds no file and gives ENOENT, and creating the temporary file is what fails with EACCES.
  std::string target = path("locked/settings");
  ChildReport report = run_in_child(true, [&](GError **error) {
    return g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error);
  });
  // Checked by hand because expect_file_failure() demands the caller's errno, while
  // keep_permissions on a missing file leaves ENOENT.
  EXPECT_FALSE(report.result);
  EXPECT_EQ(report.errno_after, ENOENT); /* from the status query */
  ASSERT_TRUE(report.has_error);
  EXPECT_EQ(report.code, G_FILE_ERROR_ACCES);
  EXPECT_STREQ(report.message, message_for("Failed to create temporary file: ", EACCES).c_str());
  // The scratch directory itself is open to nobody, so a temporary file made there instead would
  // have worked and would be listed.
  EXPECT_EQ(entries(), Names{"locked"});
}

}  // namespace
