/* Tests of what keep_permissions keeps besides the mode (owner, group and
 * access ACL), for root and for ordinary callers, and of what neither
 * function takes: a link's target, and for with_permissions any of it. */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileutil/fileutil.h"
#include "fileutil_test_support.h"

using larkspin_test::ChildReport;
using larkspin_test::RootFileUtilTest;
using larkspin_test::kNobody;
using larkspin_test::Names;
using larkspin_test::run_in_child;

namespace {

constexpr gid_t kMemberGroup = 4242;  /* a supplementary group of the child */
constexpr gid_t kForeignGroup = 4343; /* a group the child is not in */
constexpr char kAclAttribute[] = "system.posix_acl_access";
/* Named entries, so the ACL is more than the mode says. */
constexpr char kAclEntries[] = "u:4242:rw-,g:4444:r--";

/* The raw access ACL of the entry at `path` (not following a link), or ""
 * when it has none. */
std::string access_acl(const std::string &path) {
  char value[1024];
  ssize_t size = lgetxattr(path.c_str(), kAclAttribute, value, sizeof value);
  return size > 0 ? std::string(value, static_cast<size_t>(size)) : std::string();
}

/* Adds ACL entries with setfacl (`-d`: to the default ACL of a directory).
 * Returns "" or why the test cannot run here. */
std::string set_acl(const std::string &path, const char *entries, bool default_acl = false) {
  gchar *setfacl = g_find_program_in_path("setfacl");
  if (setfacl == nullptr)
    return "setfacl is not installed (package acl)";
  std::vector<const gchar *> argv = {setfacl};
  if (default_acl)
    argv.push_back("-d");
  argv.insert(argv.end(), {"-m", entries, path.c_str(), nullptr});
  gchar *errors = nullptr;
  gint status = 0;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                              G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &errors,
                              &status, nullptr);
  std::string reason;
  if (!ran || !g_spawn_check_wait_status(status, nullptr))
    reason = std::string("setfacl failed (no ACL support here?): ") + (errors ? errors : "");
  g_free(errors);
  g_free(setfacl);
  return reason;
}

/* Gives files to other users, so runs as root (as CI does). */
class OwnershipTest : public RootFileUtilTest {
 protected:
  /* The mode last: a change of owner clears set-user-ID and set-group-ID. */
  void create_owned(const std::string &name, uid_t uid, gid_t gid, mode_t mode) {
    create(name, "old", 0600);
    ASSERT_EQ(chown(path(name).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  /* "settings" was replaced, and nothing else is left in the directory. */
  void expect_replaced(uid_t uid, gid_t gid, mode_t mode) {
    struct stat status = status_of("settings");
    EXPECT_EQ(status.st_uid, uid);
    EXPECT_EQ(status.st_gid, gid);
    EXPECT_EQ(mode_of("settings"), static_cast<int>(mode));
    EXPECT_EQ(read("settings"), "new");
    EXPECT_EQ(entries(), Names{"settings"});
  }
};

TEST_F(OwnershipTest, KeepPermissionsKeepsOwnerAndGroupWithPermissionsTakesNeither) {
  struct Case {
    const char *label;
    bool keep;
    gid_t gid; /* of the old file, owned by nobody */
    mode_t old_mode;
    mode_t given_mode; /* for with_permissions */
    uid_t expected_uid;
    gid_t expected_gid;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"keep, nobody:nogroup 0640", true, kNobody, 0640, 0, kNobody, kNobody, 0640},
      {"keep, set-user-ID survives the change of owner", true, kNobody, 04750, 0, kNobody,
       kNobody, 04750},
      {"keep, set-group-ID survives the change of group", true, kForeignGroup, 02750, 0,
       kNobody, kForeignGroup, 02750},
      {"with, the caller's file with exactly the mode given", false, kNobody, 0640, 0600, 0, 0,
       0600},
      {"with, special bits for the caller's file", false, kNobody, 0644, 04755, 0, 0, 04755},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    create_owned("settings", kNobody, c.gid, c.old_mode);
    GError *error = nullptr;
    EXPECT_TRUE(c.keep ? g_file_set_contents_keep_permissions(path("settings").c_str(), "new",
                                                              -1, &error)
                       : g_file_set_contents_with_permissions(path("settings").c_str(), "new",
                                                              -1, c.given_mode, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    expect_replaced(c.expected_uid, c.expected_gid, c.expected_mode);
  }
}

/* A caller that is not root keeps a group it belongs to; for any other,
 * the new file's group has no more access than everyone else. */
TEST_F(OwnershipTest, OrdinaryCallerKeepsTheGroupOnlyAsAMember) {
  struct Case {
    const char *label;
    gid_t gid; /* of the old file, owned by nobody, the caller */
    mode_t old_mode;
    gid_t expected_gid;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"member", kMemberGroup, 0640, kMemberGroup, 0640},
      {"member, set-group-ID", kMemberGroup, 02770, kMemberGroup, 02770},
      {"not a member: the group reads no more than others", kForeignGroup, 0640, kNobody, 0600},
      {"not a member, others may read", kForeignGroup, 0754, kNobody, 0744},
      {"not a member: no set-group-ID for the caller's group", kForeignGroup, 02775, kNobody,
       0755},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    create_owned("settings", kNobody, c.gid, c.old_mode);
    std::string target = path("settings");
    ChildReport report = run_in_child(
        true,
        [&](GError **error) {
          return g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error);
        },
        {kMemberGroup});
    EXPECT_TRUE(report.result) << report.message;
    expect_replaced(kNobody, c.expected_gid, c.expected_mode);
  }
}

TEST_F(OwnershipTest, AccessAclIsKeptWithTheGroup) {
  struct Case {
    const char *label;
    bool as_nobody; /* with kMemberGroup as a supplementary group */
    gid_t gid;      /* of the old file, owned by nobody */
    bool acl_kept;
    gid_t expected_gid;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"root", false, kForeignGroup, true, kForeignGroup, 0660},
      {"ordinary caller in the group", true, kMemberGroup, true, kMemberGroup, 0660},
      /* The ACL names the old group's access: it goes with the group. */
      {"ordinary caller not in the group", true, kForeignGroup, false, kNobody, 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    create_owned("settings", kNobody, c.gid, 0640);
    std::string reason = set_acl(path("settings"), kAclEntries);
    if (!reason.empty())
      GTEST_SKIP() << reason;
    std::string acl = access_acl(path("settings"));
    ASSERT_NE(acl, "");
    ASSERT_EQ(mode_of("settings"), 0660); /* the mask: rw- for the named entries */
    std::string target = path("settings");
    ChildReport report = run_in_child(
        c.as_nobody,
        [&](GError **error) {
          return g_file_set_contents_keep_permissions(target.c_str(), "new", -1, error);
        },
        {kMemberGroup});
    EXPECT_TRUE(report.result) << report.message;
    EXPECT_EQ(access_acl(path("settings")), c.acl_kept ? acl : "");
    EXPECT_EQ(status_of("settings").st_gid, c.expected_gid);
    EXPECT_EQ(mode_of("settings"), static_cast<int>(c.expected_mode));
    EXPECT_EQ(read("settings"), "new");
  }
}

/* A file without an ACL stays without one, even where the directory's
 * default ACL gives every new file one. */
TEST_F(OwnershipTest, NoAccessAclIsKeptAsNone) {
  create_owned("settings", kNobody, kNobody, 0640);
  std::string reason = set_acl(dir_, kAclEntries, true);
  if (!reason.empty())
    GTEST_SKIP() << reason;
  create("inherits", "x", 0640);
  ASSERT_NE(access_acl(path("inherits")), ""); /* what a new file here gets */
  EXPECT_TRUE(g_file_set_contents_keep_permissions(path("settings").c_str(), "new", -1,
                                                   nullptr));
  EXPECT_EQ(access_acl(path("settings")), "");
  EXPECT_EQ(mode_of("settings"), 0640);
  EXPECT_EQ(status_of("settings").st_uid, kNobody);
}

/* A link at the destination is replaced like a missing file: neither the
 * owner, the group nor the ACL of the file it points to is taken. */
TEST_F(OwnershipTest, LinkAtDestinationTakesNothingFromItsTarget) {
  create_owned("target", kNobody, kForeignGroup, 0640);
  std::string reason = set_acl(path("target"), kAclEntries);
  if (!reason.empty())
    GTEST_SKIP() << reason;
  std::string target_acl = access_acl(path("target"));
  ASSERT_EQ(symlink("target", path("settings").c_str()), 0);
  EXPECT_TRUE(g_file_set_contents_keep_permissions(path("settings").c_str(), "new", -1,
                                                   nullptr));
  ASSERT_TRUE(is_regular("settings"));
  struct stat status = status_of("settings");
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_EQ(mode_of("settings"), 0640); /* the target's 0660, no more than 0644 */
  EXPECT_EQ(access_acl(path("settings")), "");
  EXPECT_EQ(read("settings"), "new");
  struct stat target = status_of("target");
  EXPECT_EQ(target.st_uid, kNobody);
  EXPECT_EQ(target.st_gid, kForeignGroup);
  EXPECT_EQ(access_acl(path("target")), target_acl);
  EXPECT_EQ(read("target"), "old");
}

}  // namespace
