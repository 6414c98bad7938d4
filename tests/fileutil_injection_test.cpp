/* Failure injection for file replacement. Every call of the C library that
 * g_file_set_contents_with_permissions() and
 * g_file_set_contents_keep_permissions() make is interposed here: the calls
 * of a successful replacement are recorded, then each of them fails in turn
 * (the 1st, 2nd and 3rd call of each function, with each of a few errors),
 * every time in a fresh directory, and the outcome is checked: the result,
 * the error, the destination, leftovers, descriptors and errno. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fileutil/fileutil.h"
#include "fileutil_test_support.h"

namespace {

/* One call made inside a replacement. */
struct Call {
  const char *name;
  int err; /* errno of a failed call, 0 for a success */
};

/* The call the sweep makes fail: the `ordinal`th call of `name`, with `err`.
 * With `clobber` it succeeds instead and leaves `err` in errno, as a
 * successful call of the system may. */
struct Injection {
  std::string name;
  int ordinal = 0;
  int err = 0;
  bool clobber = false;
};

/* Set only around a replacement, on the thread that makes it: every other
 * call (GoogleTest's, the checks') goes straight to the system. */
thread_local bool inside_replacement = false;
Injection injection;
/* What the system of a scenario refuses: the errno a call with these open
 * flags fails with, or 0. */
int (*refusal)(const char *name, int flags) = nullptr;
std::vector<Call> calls;
int injected_at = -1; /* the injected call's place in `calls` */

/* Records the call and says how it fails (0: it runs). A clobber leaves the
 * call to the scenario's system, which may still refuse it. */
int next_call(const char *name, int flags, bool *clobber) {
  int ordinal = 1;
  for (const Call &call : calls)
    ordinal += std::strcmp(call.name, name) == 0 ? 1 : 0;
  calls.push_back({name, 0});
  *clobber = false;
  if (injection.name == name && injection.ordinal == ordinal) {
    injected_at = static_cast<int>(calls.size()) - 1;
    *clobber = injection.clobber;
    if (!injection.clobber)
      return injection.err;
  }
  return refusal != nullptr ? refusal(name, flags) : 0;
}

/* Runs the real call (`run`) for a call made outside a replacement. Inside
 * one, records it, and where it is to fail returns what `fail` gives
 * instead, with errno set as the failed call of the system sets it.
 * `failed` tells a real call's failure from its success. */
template <typename Run, typename Fail, typename Failed>
auto interpose(const char *name, int flags, Run run, Fail fail, Failed failed)
    -> decltype(run()) {
  if (!inside_replacement)
    return run();
  int caller_errno = errno; /* the bookkeeping must not show through */
  size_t index = calls.size();
  bool clobber = false;
  int err = next_call(name, flags, &clobber);
  inside_replacement = false; /* what the call does inside is its own */
  errno = caller_errno;
  decltype(run()) result;
  if (err != 0)
    result = fail();
  else
    result = run();
  inside_replacement = true;
  if (err == 0 && failed(result))
    err = errno;
  else if (err == 0 && clobber)
    errno = injection.err;
  calls[index].err = err;
  if (err != 0)
    errno = err;
  return result;
}

/* The system's definition of the function called `name`. */
template <typename Function>
Function next_definition(Function, const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#define REAL(function) \
  static const auto real = next_definition(&::function, #function)

constexpr auto kNegative = [](auto result) { return result < 0; };
constexpr auto kNoStream = [](FILE *stream) { return stream == nullptr; };

/* The mode open() and openat() take after the flags that create a file;
 * `args` is used up. */
mode_t mode_argument(int flags, va_list args) {
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? va_arg(args, mode_t) : 0;
}

}  // namespace

/* The library's calls of these functions resolve to the definitions in the
 * executable (see TheReplacementCallsOnlyInterposedFunctions below), which
 * forward to the system's. The names are those the calls bind to here; a
 * build where one binds to another name (open64, fstat64, __fxstat64)
 * shows up in that test. */
extern "C" {

int open(const char *path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return interpose("open", flags, [&] { return real(path, flags, mode); }, [] { return -1; },
                   kNegative);
}

int openat(int dir_fd, const char *path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return interpose("openat", flags, [&] { return real(dir_fd, path, flags, mode); },
                   [] { return -1; }, kNegative);
}

int fstat(int fd, struct stat *status) noexcept {
  REAL(fstat);
  return interpose("fstat", 0, [&] { return real(fd, status); }, [] { return -1; }, kNegative);
}

int fstatat(int dir_fd, const char *path, struct stat *status, int flags) noexcept {
  REAL(fstatat);
  return interpose("fstatat", 0, [&] { return real(dir_fd, path, status, flags); },
                   [] { return -1; }, kNegative);
}

int stat(const char *path, struct stat *status) noexcept {
  REAL(stat);
  return interpose("stat", 0, [&] { return real(path, status); }, [] { return -1; }, kNegative);
}

int mkostemp(char *path_template, int flags) {
  REAL(mkostemp);
  return interpose("mkostemp", flags, [&] { return real(path_template, flags); },
                   [] { return -1; }, kNegative);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) noexcept {
  REAL(linkat);
  return interpose("linkat", 0, [&] { return real(from_dir, from, to_dir, to, flags); },
                   [] { return -1; }, kNegative);
}

FILE *fdopen(int fd, const char *modes) noexcept {
  REAL(fdopen);
  return interpose("fdopen", 0, [&] { return real(fd, modes); },
                   []() -> FILE * { return nullptr; }, kNoStream);
}

int setvbuf(FILE *stream, char *buffer, int modes, size_t size) noexcept {
  REAL(setvbuf);
  return interpose("setvbuf", 0, [&] { return real(stream, buffer, modes, size); },
                   [] { return EOF; }, [](int result) { return result != 0; });
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  REAL(fwrite);
  /* A failed write is a short one: the first half of the items made it. */
  return interpose("fwrite", 0, [&] { return real(data, size, count, stream); },
                   [&] { return count / 2 == 0 ? size_t{0} : real(data, size, count / 2, stream); },
                   [&](size_t written) { return written < count; });
}

int fflush(FILE *stream) {
  REAL(fflush);
  return interpose("fflush", 0, [&] { return real(stream); }, [] { return EOF; }, kNegative);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  return interpose("fallocate", 0, [&] { return real(fd, mode, offset, length); },
                   [] { return -1; }, kNegative);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  REAL(fchown);
  return interpose("fchown", 0, [&] { return real(fd, owner, group); }, [] { return -1; },
                   kNegative);
}

int fchmod(int fd, mode_t mode) noexcept {
  REAL(fchmod);
  return interpose("fchmod", 0, [&] { return real(fd, mode); }, [] { return -1; }, kNegative);
}

int chmod(const char *path, mode_t mode) noexcept {
  REAL(chmod);
  return interpose("chmod", 0, [&] { return real(path, mode); }, [] { return -1; }, kNegative);
}

ssize_t getxattr(const char *path, const char *name, void *value, size_t size) noexcept {
  REAL(getxattr);
  return interpose("getxattr", 0, [&] { return real(path, name, value, size); },
                   [] { return ssize_t{-1}; }, kNegative);
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) noexcept {
  REAL(lgetxattr);
  return interpose("lgetxattr", 0, [&] { return real(path, name, value, size); },
                   [] { return ssize_t{-1}; }, kNegative);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) noexcept {
  REAL(fgetxattr);
  return interpose("fgetxattr", 0, [&] { return real(fd, name, value, size); },
                   [] { return ssize_t{-1}; }, kNegative);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) noexcept {
  REAL(fsetxattr);
  return interpose("fsetxattr", 0, [&] { return real(fd, name, value, size, flags); },
                   [] { return -1; }, kNegative);
}

int fremovexattr(int fd, const char *name) noexcept {
  REAL(fremovexattr);
  return interpose("fremovexattr", 0, [&] { return real(fd, name); }, [] { return -1; },
                   kNegative);
}

int fsync(int fd) {
  REAL(fsync);
  return interpose("fsync", 0, [&] { return real(fd); }, [] { return -1; }, kNegative);
}

int syncfs(int fd) noexcept {
  REAL(syncfs);
  return interpose("syncfs", 0, [&] { return real(fd); }, [] { return -1; }, kNegative);
}

int fcntl(int fd, int command, ...) {
  REAL(fcntl);
  /* The argument, read as the type the command passes: none, an int, or a
   * pointer (locks, owners, hints). */
  va_list args;
  va_start(args, command);
  enum { kNone, kInt, kPointer } kind = kPointer;
  switch (command) {
    case F_GETFD: case F_GETFL: case F_GETOWN: case F_GETSIG: case F_GETLEASE:
    case F_GETPIPE_SZ: case F_GET_SEALS:
      kind = kNone;
      break;
    case F_DUPFD: case F_DUPFD_CLOEXEC: case F_SETFD: case F_SETFL: case F_SETOWN:
    case F_SETSIG: case F_SETLEASE: case F_NOTIFY: case F_SETPIPE_SZ: case F_ADD_SEALS:
      kind = kInt;
      break;
  }
  int number = kind == kInt ? va_arg(args, int) : 0;
  void *pointer = kind == kPointer ? va_arg(args, void *) : nullptr;
  va_end(args);
  return interpose("fcntl", 0,
                   [&] {
                     return kind == kNone  ? real(fd, command)
                            : kind == kInt ? real(fd, command, number)
                                           : real(fd, command, pointer);
                   },
                   [] { return -1; }, kNegative);
}

int rename(const char *from, const char *to) noexcept {
  REAL(rename);
  return interpose("rename", 0, [&] { return real(from, to); }, [] { return -1; }, kNegative);
}

int unlink(const char *path) noexcept {
  REAL(unlink);
  return interpose("unlink", 0, [&] { return real(path); }, [] { return -1; }, kNegative);
}

/* Linux frees the descriptor even when close() fails, and fclose() frees
 * the stream: a failed one still releases them. */
int close(int fd) {
  REAL(close);
  return interpose("close", 0, [&] { return real(fd); },
                   [&] {
                     real(fd);
                     return -1;
                   },
                   kNegative);
}

int fclose(FILE *stream) {
  REAL(fclose);
  return interpose("fclose", 0, [&] { return real(stream); },
                   [&] {
                     real(stream);
                     return EOF;
                   },
                   kNegative);
}

ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  REAL(getrandom);
  return interpose("getrandom", 0, [&] { return real(buffer, length, flags); },
                   [] { return ssize_t{-1}; }, kNegative);
}

}  // extern "C"

namespace {

using larkspin_test::call_and_report;
using larkspin_test::ChildReport;
using larkspin_test::kCallerErrno;
using larkspin_test::kKeepPermissions;
using larkspin_test::kNobody;
using larkspin_test::message_for;
using larkspin_test::ReplaceFunction;
using larkspin_test::ScratchDir;

struct Interposed {
  const char *name;
  void *definition; /* the one above */
};

#define INTERPOSED(function) {#function, reinterpret_cast<void *>(&::function)}
const Interposed kInterposed[] = {
    INTERPOSED(open),      INTERPOSED(openat),    INTERPOSED(fstat),
    INTERPOSED(fstatat),   INTERPOSED(stat),      INTERPOSED(mkostemp),
    INTERPOSED(linkat),    INTERPOSED(fdopen),    INTERPOSED(setvbuf),
    INTERPOSED(fwrite),    INTERPOSED(fflush),    INTERPOSED(fallocate),
    INTERPOSED(fchown),    INTERPOSED(fchmod),    INTERPOSED(chmod),
    INTERPOSED(getxattr),  INTERPOSED(lgetxattr), INTERPOSED(fgetxattr),
    INTERPOSED(fsetxattr), INTERPOSED(fremovexattr), INTERPOSED(fsync),
    INTERPOSED(syncfs),    INTERPOSED(fcntl),     INTERPOSED(rename),
    INTERPOSED(unlink),    INTERPOSED(close),     INTERPOSED(fclose),
    INTERPOSED(getrandom),
};

/* Interposed, but made only after another call failed: the removal of a
 * named temporary file, and the read of an ACL by name where /proc is not
 * mounted. No single failure of a successful replacement's calls reaches
 * them. */
const std::set<std::string> kReachedOnlyAfterAFailure = {"unlink", "lgetxattr"};

constexpr char kOldContents[] = "old contents\n";
constexpr char kNewContents[] = "the new contents, longer than the old ones\n";
/* Neither the mode asked nor what the fallback on stat() keeps of it
 * (kOldMode & kDefaultMode), so that a mode changed too early or kept the
 * wrong way shows. */
constexpr mode_t kOldMode = 0660;
constexpr mode_t kAskedMode = 0640; /* what kWithPermissions asks */
constexpr mode_t kDefaultMode = 0644;
constexpr char kAclAttribute[] = "system.posix_acl_access";
constexpr char kDefaultAclAttribute[] = "system.posix_acl_default";

/* The message of a failure, up to the system's text, by the call that
 * failed: the step of the replacement it belongs to. */
constexpr char kCreateFailed[] = "Failed to create temporary file: ";
constexpr char kChmodFailed[] = "Failed to change permissions: ";
constexpr char kStreamFailed[] = "Failed to create stream from file descriptor: ";
constexpr char kWriteFailed[] = "Failed to write to file: ";
constexpr char kRenameFailed[] = "Failed to rename file: ";
const std::map<std::string, const char *> kMessageOf = {
    {"mkostemp", kCreateFailed},  {"fchown", kChmodFailed},     {"fchmod", kChmodFailed},
    {"chmod", kChmodFailed},      {"getxattr", kChmodFailed},   {"fgetxattr", kChmodFailed},
    {"fsetxattr", kChmodFailed},  {"fremovexattr", kChmodFailed}, {"fdopen", kStreamFailed},
    {"fwrite", kWriteFailed},     {"fflush", kWriteFailed},     {"fsync", kWriteFailed},
    {"syncfs", kWriteFailed},     {"fcntl", kWriteFailed},      {"fclose", kWriteFailed},
    {"rename", kRenameFailed},
};

const int kErrors[] = {EIO, ENOSPC, EPERM, EINTR};

/* ACLs in the kernel's extended-attribute format, little-endian. */
struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                   kOther = 0x20;
constexpr uint32_t kNoId = UINT32_MAX;

std::string acl_value(std::initializer_list<AclEntry> entries) {
  uint32_t version = GUINT32_TO_LE(2);
  std::string value(reinterpret_cast<const char *>(&version), sizeof version);
  for (AclEntry entry : entries) {
    entry = {GUINT16_TO_LE(entry.tag), GUINT16_TO_LE(entry.permissions), GUINT32_TO_LE(entry.id)};
    value.append(reinterpret_cast<const char *>(&entry), sizeof entry);
  }
  return value;
}

/* Read access for nobody besides the owner's 6, the group's 4 and none for
 * others: it makes the old file's mode 0640. */
const std::string kAccessAcl = acl_value(
    {{kUserObj, 6, kNoId}, {kUser, 4, kNobody}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId},
     {kOther, 0, kNoId}});
const std::string kDefaultAcl = acl_value(
    {{kUserObj, 7, kNoId}, {kUser, 4, kNobody}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId},
     {kOther, 0, kNoId}});

std::string read_acl(const char *path, const char *attribute) {
  char value[256];
  ssize_t size = getxattr(path, attribute, value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
}

std::string set_acl(const std::string &path, const char *attribute, const std::string &acl) {
  if (setxattr(path.c_str(), attribute, acl.data(), acl.size(), 0) != 0)
    return std::string("cannot set an ACL here: ") + g_strerror(errno);
  return "";
}

std::string destination(const std::string &dir) { return dir + "/settings"; }

std::string write_old_destination(const std::string &dir) {
  std::string path = destination(dir);
  if (!g_file_set_contents(path.c_str(), kOldContents, -1, nullptr) ||
      chmod(path.c_str(), kOldMode) != 0)
    return std::string("cannot write the old file: ") + g_strerror(errno);
  return "";
}

/* The setting a sweep runs in: what the directory holds, and what the
 * system refuses. */
struct Scenario {
  const char *name;
  bool keep_only; /* g_file_set_contents_with_permissions goes as for ExistingFile */
  /* Sets up the directory; says why the scenario cannot run here, or "". */
  std::string (*prepare)(const std::string &dir);
  int (*refuse)(const char *name, int flags);
  /* The interposed calls that no other scenario's replacement makes. */
  std::vector<std::string> reaches_alone;
};

const Scenario kScenarios[] = {
    {"ExistingFile", false, write_old_destination, nullptr, {}},
    {"NewFile", false, [](const std::string &) { return std::string(); }, nullptr, {"stat"}},
    /* A file system without unnamed files: a named temporary file serves. */
    {"NamedTemporaryFile", false, write_old_destination,
     [](const char *name, int flags) {
       return std::strcmp(name, "openat") == 0 && (flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP
                                                                                   : 0;
     },
     {"mkostemp"}},
    /* A drop box the caller may not read: it opens as a path, and its file
     * system is synced instead. */
    {"DirectoryNotReadable", false, write_old_destination,
     [](const char *name, int flags) {
       return std::strcmp(name, "open") == 0 && (flags & O_DIRECTORY) != 0 &&
                      (flags & O_PATH) == 0
                  ? EACCES
                  : 0;
     },
     {"fcntl", "syncfs"}},
    /* The old owner and group are given to the new file. */
    {"OtherOwner", false,
     [](const std::string &dir) {
       if (geteuid() != 0)
         return std::string("needs root to give the file away");
       std::string result = write_old_destination(dir);
       if (result.empty() && chown(destination(dir).c_str(), kNobody, kNobody) != 0)
         result = std::string("cannot give the file away: ") + g_strerror(errno);
       return result;
     },
     nullptr, {"fchown"}},
    /* The old file's ACL is copied. */
    {"AccessAcl", true,
     [](const std::string &dir) {
       std::string result = write_old_destination(dir);
       return result.empty() ? set_acl(destination(dir), kAclAttribute, kAccessAcl) : result;
     },
     nullptr, {"fsetxattr"}},
    /* The ACL a new file inherits is removed: the old file had none. */
    {"InheritedAcl", true,
     [](const std::string &dir) {
       std::string result = write_old_destination(dir);
       return result.empty() ? set_acl(dir, kDefaultAclAttribute, kDefaultAcl) : result;
     },
     nullptr, {"fremovexattr"}},
};

struct Sweep {
  const ReplaceFunction *function;
  const Scenario *scenario;

  bool keeps() const { return function == &kKeepPermissions; }
};

/* Names the sweep in messages rather than dumping its bytes. */
void PrintTo(const Sweep &sweep, std::ostream *out) {
  *out << sweep.function->name << " (" << sweep.scenario->name << ")";
}

std::vector<Sweep> all_sweeps() {
  std::vector<Sweep> sweeps;
  for (const ReplaceFunction &function : larkspin_test::kReplaceFunctions)
    for (const Scenario &scenario : kScenarios)
      if (&function == &kKeepPermissions || !scenario.keep_only)
        sweeps.push_back({&function, &scenario});
  return sweeps;
}

/* Of the fresh directory each case and each recording runs in. */
constexpr char kCaseDirectory[] = "larkspin-injection-XXXXXX";

/* LeakSanitizer's check, in a build with it: a child leaves by _exit(),
 * which skips the one made at exit. Nonzero when memory leaked. */
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

/* What the child that made one call reports. */
constexpr int kMaxCalls = 128;
struct CaseReport {
  ChildReport call;
  int leaked_memory;
  int injected_at; /* -1: the injected call was never made */
  int count;       /* calls recorded; above kMaxCalls when they did not fit */
  char names[kMaxCalls][16];
  int errors[kMaxCalls];

  /* The calls the report holds. */
  int held() const { return std::min(count, kMaxCalls); }
};

/* Makes the call in a child, where the injection and the library's own
 * state (a way of linking it found refused, say) stay confined to it. */
CaseReport run_case(const Sweep &sweep, const std::string &target, const Injection &made) {
  CaseReport report = larkspin_test::report_from_child([&] {
    CaseReport made_here{};
    injection = made;
    refusal = sweep.scenario->refuse;
    made_here.call = call_and_report([&](GError **error) {
      inside_replacement = true;
      gboolean result = sweep.function->call(target.c_str(), kNewContents, -1, error);
      inside_replacement = false;
      return result;
    });
    if (__lsan_do_recoverable_leak_check != nullptr)
      made_here.leaked_memory = __lsan_do_recoverable_leak_check();
    made_here.injected_at = injected_at;
    made_here.count = static_cast<int>(calls.size());
    for (int i = 0; i < made_here.held(); i++) {
      g_strlcpy(made_here.names[i], calls[i].name, sizeof made_here.names[i]);
      made_here.errors[i] = calls[i].err;
    }
    return made_here;
  });
  EXPECT_LE(report.count, kMaxCalls) << "more calls than a report holds";
  return report;
}

/* What a reader finds at the destination. */
struct Destination {
  bool exists = false;
  std::string contents;
  int mode = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string acl;
};

Destination look_at(const std::string &path) {
  Destination found;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return found;
  found.exists = true;
  found.mode = static_cast<int>(status.st_mode & 07777);
  found.uid = status.st_uid;
  found.gid = status.st_gid;
  found.contents = larkspin_test::read_file(path).value_or("");
  found.acl = read_acl(path.c_str(), kAclAttribute);
  return found;
}

/* What the destination must hold: its contents and mode, and its owner,
 * group and ACL where they are set; or, with `exists` false, no file. */
struct Expected {
  bool exists = true;
  std::string contents;
  int mode = -1;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::string> acl;

  bool matches(const Destination &found) const {
    if (!exists || !found.exists)
      return exists == found.exists;
    return found.contents == contents && found.mode == mode && (!uid || *uid == found.uid) &&
           (!gid || *gid == found.gid) && (!acl || *acl == found.acl);
  }
};

Expected as_it_was(const Destination &old) {
  Expected expected;
  expected.exists = old.exists;
  expected.contents = old.contents;
  expected.mode = old.mode;
  expected.uid = old.uid;
  expected.gid = old.gid;
  expected.acl = old.acl;
  return expected;
}

std::string describe(const Destination &found) {
  if (!found.exists)
    return "no file";
  gchar *contents = g_strescape(found.contents.c_str(), nullptr);
  std::ostringstream text;
  text << "\"" << contents << "\", mode 0" << std::oct
       << found.mode << std::dec << ", owner " << found.uid << ":" << found.gid << ", ACL of "
       << found.acl.size() << " bytes";
  g_free(contents);
  return text.str();
}

std::string describe(const CaseReport &report) {
  std::string text;
  for (int i = 0; i < report.held(); i++) {
    text += (i > 0 ? " " : "") + std::string(report.names[i]);
    if (i == report.injected_at)
      text += "*";
    if (report.errors[i] != 0)
      text += std::string("!") + g_strerror(report.errors[i]);
  }
  return text;
}

int find_call(const CaseReport &report, const char *name) {
  for (int i = 0; i < report.held(); i++)
    if (std::strcmp(report.names[i], name) == 0)
      return i;
  return -1;
}

/* g_file_set_contents_keep_permissions reads the status of a file that is
 * not an open regular one through the status query that follows a link:
 * its stat(). -1 when it was not made, else its errno (0: success). */
int status_query(const CaseReport &report) {
  int at = find_call(report, "stat");
  return at < 0 ? -1 : report.errors[at];
}

bool is_call(const Injection &made, const char *name, int ordinal) {
  return made.name == name && made.ordinal == ordinal;
}

/* Whether g_file_set_contents_keep_permissions must fall back on stat():
 * where there is no old file, or where the open of the old one as a path
 * (open #1) or the status read through it (fstat #1) failed. Anything else
 * keeps the old file's owner, group and ACL. */
bool status_query_expected(const Sweep &sweep, const Destination &old, const Injection &made) {
  if (!sweep.keeps())
    return false;
  if (!old.exists)
    return true;
  return !made.clobber && (is_call(made, "open", 1) || is_call(made, "fstat", 1));
}

/* The errno the caller sees after the call: its own, but for
 * g_file_set_contents_keep_permissions on a missing file the status
 * query's error, ENOENT unless that query was made to fail. */
int errno_expected(const Sweep &sweep, const Destination &old, const Injection &made) {
  if (!sweep.keeps() || old.exists)
    return kCallerErrno;
  return is_call(made, "stat", 1) && !made.clobber ? made.err : ENOENT;
}

/* The destination after a replacement that took effect. */
Expected replaced(const Sweep &sweep, const Destination &old, const Injection &made) {
  Expected expected;
  expected.contents = kNewContents;
  if (!sweep.keeps()) {
    expected.mode = kAskedMode;
    return expected;
  }
  if (status_query_expected(sweep, old, made)) {
    /* Replaced like a missing file: 0644, or no more of it than the file
     * allowed; the caller's. */
    expected.mode = old.exists ? old.mode & kDefaultMode : kDefaultMode;
    expected.uid = geteuid();
    return expected;
  }
  expected.mode = old.mode;
  expected.uid = old.uid;
  expected.gid = old.gid;
  expected.acl = old.acl;
  /* A caller that may not give the old owner keeps its own. */
  if (made.name == "fchown" && made.err == EPERM)
    expected.uid = geteuid();
  return expected;
}

/* Whether a replacement gets past the failure: of a hint, a choice of
 * buffer or of name, a way that has another (the unnamed file, its link,
 * the directory opened for reading, the destination opened as a path), a
 * status that only spares a change or gives the default, a close whose
 * descriptor is gone anyway; and of the change of owner a caller may not
 * make, which leaves the file the caller's. */
bool tolerated(const Injection &made) {
  static const std::set<std::string> kAlways = {"fallocate", "setvbuf", "getrandom",
                                                "openat",    "linkat",  "open",
                                                "fstat",     "fstatat", "stat",
                                                "close"};
  return kAlways.count(made.name) != 0 ||
         (made.name == "fchown" && made.err == EPERM);
}

std::string label(const Sweep &sweep, const Injection &made) {
  std::ostringstream text;
  text << sweep.function->name << " (" << sweep.scenario->name << "): " << made.name << " #"
       << made.ordinal
       << (made.clobber ? " succeeds but leaves the errno of " : " fails with ")
       << g_strerror(made.err) << " (" << made.err << ")";
  return text.str();
}

std::vector<std::string> call_names(const CaseReport &report) {
  std::vector<std::string> names;
  for (int i = 0; i < report.held(); i++)
    names.push_back(report.names[i]);
  return names;
}

/* Runs one case and checks its outcome against `sequence`, the calls of a
 * successful replacement in the same setting. */
void check_case(const Sweep &sweep, const CaseReport &sequence, const Injection &made) {
  SCOPED_TRACE(label(sweep, made));
  ScratchDir dir(kCaseDirectory);
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(sweep.scenario->prepare(dir.path()), "");
  std::string target = destination(dir.path());
  Destination old = look_at(target);
  CaseReport report = run_case(sweep, target, made);
  SCOPED_TRACE("calls: " + describe(report));
  Destination found = look_at(target);
  const ChildReport &call = report.call;

  ASSERT_GE(report.injected_at, 0) << "the call made to fail was not made";
  EXPECT_EQ(call.descriptors_leaked, 0);
  EXPECT_EQ(report.leaked_memory, 0) << "memory leaked (LeakSanitizer's report above)";
  EXPECT_EQ(status_query(report) >= 0, status_query_expected(sweep, old, made))
      << "whether the old file's status was read through stat()";
  int expected_errno = errno_expected(sweep, old, made);
  EXPECT_EQ(call.errno_after, expected_errno)
      << "errno " << g_strerror(call.errno_after) << ", expected " << expected_errno;

  Expected new_file = replaced(sweep, old, made);
  int renamed_at = find_call(report, "rename");
  bool renamed = renamed_at >= 0 && report.errors[renamed_at] == 0;
  if (made.clobber) {
    /* An errno left by a call that succeeded changes nothing. */
    EXPECT_EQ(call_names(report), call_names(sequence));
  }
  if (call.result) {
    EXPECT_TRUE(made.clobber || tolerated(made)) << "a failure the replacement ignored";
    EXPECT_FALSE(call.has_error);
    EXPECT_TRUE(new_file.matches(found)) << "found " << describe(found);
    EXPECT_TRUE(renamed);
  } else {
    EXPECT_FALSE(made.clobber) << "failed after calls that all succeeded: " << call.message;
    EXPECT_FALSE(tolerated(made)) << "a failure the replacement must get past";
    ASSERT_TRUE(call.has_error);
    EXPECT_TRUE(call.domain_ok);
    EXPECT_EQ(call.code, g_file_error_from_errno(made.err));
    auto message = kMessageOf.find(made.name);
    if (message == kMessageOf.end())
      ADD_FAILURE() << "a failure of " << made.name << " that no step reports: " << call.message;
    else
      EXPECT_EQ(call.message, message_for(message->second, made.err));
    if (renamed && found.contents == kNewContents) {
      /* Only a failure after the rename, the directory's sync, leaves it. */
      EXPECT_GT(report.injected_at, renamed_at);
      EXPECT_EQ(call.message, message_for(kWriteFailed, made.err));
      EXPECT_TRUE(new_file.matches(found)) << "found " << describe(found);
    } else {
      Expected before = as_it_was(old);
      Expected mode_changed = before;
      mode_changed.mode = new_file.mode;
      /* The mode may already have changed when only the rename failed. */
      bool rename_failed = made.name == "rename";
      EXPECT_TRUE(before.matches(found) || (rename_failed && mode_changed.matches(found)))
          << "found " << describe(found) << ", before " << describe(old);
    }
  }
  std::vector<std::string> expected_entries;
  if (found.exists)
    expected_entries.push_back("settings");
  EXPECT_EQ(dir.entries(), expected_entries) << "temporary files left";
}

/* The calls of a successful replacement in this sweep's setting, or why
 * the setting cannot be made here. */
struct Recorded {
  std::string skipped;
  CaseReport sequence;
};

Recorded record_sequence(const Sweep &sweep) {
  Recorded recorded{};
  ScratchDir dir(kCaseDirectory);
  if (dir.path().empty()) {
    ADD_FAILURE() << "no directory for the sweep";
    recorded.skipped = "no directory";
    return recorded;
  }
  recorded.skipped = sweep.scenario->prepare(dir.path());
  if (recorded.skipped.empty())
    recorded.sequence = run_case(sweep, destination(dir.path()), Injection{});
  return recorded;
}

class FileInjectionTest : public ::testing::TestWithParam<Sweep> {};

TEST_P(FileInjectionTest, EveryCallFailsInTurn) {
  const Sweep &sweep = GetParam();
  Recorded recorded = record_sequence(sweep);
  if (!recorded.skipped.empty())
    GTEST_SKIP() << recorded.skipped;
  const CaseReport &sequence = recorded.sequence;
  ASSERT_TRUE(sequence.call.result) << sequence.call.message;
  ASSERT_GE(find_call(sequence, "rename"), 0) << describe(sequence);

  /* Each function's 1st, 2nd and 3rd call, in the order they are made. */
  std::vector<Injection> calls_swept;
  std::map<std::string, int> made_so_far;
  for (const std::string &name : call_names(sequence)) {
    int ordinal = ++made_so_far[name];
    if (ordinal <= 3)
      calls_swept.push_back({name, ordinal, 0, false});
  }

  int outcomes = 0;
  for (Injection made : calls_swept) {
    for (int err : kErrors) {
      made.err = err;
      check_case(sweep, sequence, made);
      outcomes++;
    }
    made.err = EIO;
    made.clobber = true;
    check_case(sweep, sequence, made);
    outcomes++;
  }
  std::printf("%s (%s): %zu calls of %d swept, %d outcomes checked\n", sweep.function->name,
              sweep.scenario->name, calls_swept.size(), sequence.count, outcomes);
  RecordProperty("outcomes", outcomes);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FileInjectionTest, ::testing::ValuesIn(all_sweeps()),
                         [](const ::testing::TestParamInfo<Sweep> &info) {
                           return larkspin_test::short_name(*info.param.function) + "_" +
                                  info.param.scenario->name;
                         });

/* Every interposed function is one the sweeps make fail: a scenario that no
 * longer reaches one shows here. A scenario that cannot run here excuses
 * only the calls that it alone reaches. */
TEST(FileInjectionCoverage, EveryInterposedCallIsSwept) {
  std::map<const Scenario *, std::set<std::string>> reached_in;
  std::set<std::string> reached, excused;
  for (const Sweep &sweep : all_sweeps()) {
    Recorded recorded = record_sequence(sweep);
    if (!recorded.skipped.empty()) {
      std::printf("%s (%s) skipped: %s\n", sweep.function->name, sweep.scenario->name,
                  recorded.skipped.c_str());
      excused.insert(sweep.scenario->reaches_alone.begin(), sweep.scenario->reaches_alone.end());
      continue;
    }
    for (const std::string &name : call_names(recorded.sequence)) {
      reached.insert(name);
      reached_in[sweep.scenario].insert(name);
    }
  }
  /* Each scenario that ran reaches the calls it lists, and no other one
   * that ran does. */
  for (const auto &[scenario, names] : reached_in)
    for (const std::string &name : scenario->reaches_alone) {
      EXPECT_EQ(names.count(name), 1u) << scenario->name << " no longer reaches " << name;
      for (const auto &[other, other_names] : reached_in)
        EXPECT_TRUE(other == scenario || other_names.count(name) == 0)
            << other->name << " reaches " << name << " too, listed as " << scenario->name
            << "'s alone";
    }
  std::vector<std::string> missed;
  for (const Interposed &interposed : kInterposed)
    if (reached.count(interposed.name) == 0 &&
        kReachedOnlyAfterAFailure.count(interposed.name) == 0 &&
        excused.count(interposed.name) == 0)
      missed.push_back(interposed.name);
  EXPECT_EQ(missed, std::vector<std::string>{});
}

/* The calls that cannot fail, or whose failure ends the process: errno's
 * location, the caller's user ID, a string's length, and GLib's memory,
 * text and error calls. Runtime support of the compiler is told apart by
 * its prefixes. */
const std::set<std::string> kCannotFail = {
    "__errno_location", "geteuid", "strlen",
    "g_free", "g_malloc", "g_snprintf", "g_strconcat", "g_strdup_printf", "g_path_get_dirname",
    "g_get_monotonic_time", "g_file_error_from_errno", "g_file_error_quark", "g_set_error",
    "g_strerror", "g_return_if_fail_warning",
};
const char *const kRuntimePrefixes[] = {
    "_Unwind_", "__gxx_personality", "_GLOBAL_OFFSET_TABLE_", "__stack_chk_fail",
    "__asan_",  "__ubsan_",          "__sanitizer_",          "__tsan_",
};

/* The symbols of the replacement's object files that they leave to others:
 * what their code calls. Empty with a failure when nm cannot read them. */
std::set<std::string> external_calls(const std::vector<std::string> &objects) {
  std::set<std::string> undefined, defined;
  for (const std::string &object : objects) {
    const gchar *argv[] = {LARKSPIN_NM, "-P", object.c_str(), nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT,
                            nullptr, nullptr, &out, &err, &status, &error) &&
               g_spawn_check_wait_status(status, nullptr);
    EXPECT_TRUE(ran) << LARKSPIN_NM << " " << object << ": "
                     << (error != nullptr ? error->message : err);
    if (error != nullptr)
      g_error_free(error);
    std::istringstream lines(out != nullptr ? out : "");
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name, type;
      fields >> name >> type;
      if (type == "U" || type == "w" || type == "v")
        undefined.insert(name);
      else if (!type.empty())
        defined.insert(name);
    }
    g_free(out);
    g_free(err);
  }
  std::set<std::string> external;
  for (const std::string &name : undefined)
    if (defined.count(name) == 0)
      external.insert(name);
  return external;
}

TEST(FileInjectionGuard, TheReplacementCallsOnlyInterposedFunctions) {
  /* The library's calls reach the definitions here, not the system's. */
  for (const Interposed &interposed : kInterposed)
    EXPECT_EQ(dlsym(RTLD_DEFAULT, interposed.name), interposed.definition) << interposed.name;

  std::vector<std::string> objects;
  std::istringstream list(LARKSPIN_FILEUTIL_OBJECTS);
  for (std::string object; std::getline(list, object, ':');)
    if (!object.empty())
      objects.push_back(object);
  ASSERT_FALSE(objects.empty()) << "no object files of fileutil/ in the build";
  std::set<std::string> external = external_calls(objects);
  ASSERT_FALSE(external.empty()) << "nm listed no calls";

  std::vector<std::string> uninterposed;
  for (const std::string &name : external) {
    bool known = kCannotFail.count(name) != 0;
    for (const Interposed &interposed : kInterposed)
      known = known || name == interposed.name;
    for (const char *prefix : kRuntimePrefixes)
      known = known || name.rfind(prefix, 0) == 0;
    if (!known)
      uninterposed.push_back(name);
  }
  EXPECT_EQ(uninterposed, std::vector<std::string>{})
      << "calls of the replacement that the sweep cannot make fail: interpose them above, or "
         "list them as calls that cannot fail";
}

}  // namespace
