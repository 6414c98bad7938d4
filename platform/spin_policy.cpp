/* Spin decisions: CPU spans from thread affinity, and the CPU quota of the
 * process's control group. */
#include "platform/spin_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace larkspin {

namespace {

constexpr unsigned kSpanCalls = 256;
constexpr int64_t kQuotaRefreshNs = 1000000000; /* a quota changes rarely */

struct ThreadSpan {
  CpuSpan span = kSeveralCpus;
  unsigned calls_left = 0;
};
thread_local ThreadSpan thread_span __attribute__((tls_model("initial-exec")));

CpuSpan read_cpu_span() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return kSeveralCpus; /* an unusually large machine: assume it can */
  if (CPU_COUNT(&set) != 1)
    return kSeveralCpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &set))
      return static_cast<CpuSpan>(cpu);
  return kSeveralCpus;
}

/* Reads a small file whole into `buffer`, NUL-terminated, without the
 * allocations of a stdio stream (this runs on the paths of commands). */
bool read_small_file(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ssize_t got = read(fd, buffer, size - 1);
  close(fd);
  if (got <= 0)
    return false;
  buffer[got] = '\0';
  return true;
}

/* "max 100000" or "<quota> <period>": FALSE when the quota is below two
 * CPUs. */
bool quota_allows_two(const char *path) {
  char text[64];
  if (!read_small_file(path, text, sizeof text) || std::strncmp(text, "max", 3) == 0)
    return true;
  char *end = nullptr;
  double quota = std::strtod(text, &end);
  double period = std::strtod(end, nullptr);
  return period <= 0 || quota >= 2.0 * period;
}

/* Every level from the process's control group (cgroup v2, the "0::" line
 * of /proc/self/cgroup) up to the root may set a quota. */
bool read_quota_allows_two() {
  constexpr char kRoot[] = "/sys/fs/cgroup";
  constexpr size_t kRootLength = sizeof kRoot - 1;
  char groups[4096];
  if (!read_small_file("/proc/self/cgroup", groups, sizeof groups))
    return true;
  const char *line = std::strstr(groups, "0::");
  if (line == nullptr || (line != groups && line[-1] != '\n'))
    return true;
  char group[kRootLength + sizeof groups];
  std::snprintf(group, sizeof group, "%s%.*s", kRoot,
                static_cast<int>(std::strcspn(line + 3, "\n")), line + 3);
  for (;;) {
    size_t length = std::strlen(group);
    while (length > kRootLength && group[length - 1] == '/')
      group[--length] = '\0';
    char file[sizeof group + sizeof "/cpu.max"];
    std::snprintf(file, sizeof file, "%s/cpu.max", group);
    if (!quota_allows_two(file))
      return false;
    char *parent = std::strrchr(group, '/');
    if (length <= kRootLength || parent == nullptr || parent < group + kRootLength)
      return true;
    *parent = '\0'; /* the parent group; the root itself comes last */
  }
}

std::atomic<bool> quota_allows{true};
/* 0: never read (monotonic time is past 0 once the system runs). */
std::atomic<int64_t> quota_checked_ns{0};

/* The quota is read again at most once a second, by whichever waiter
 * comes first. */
void refresh_quota() {
  int64_t now = monotonic_ns();
  int64_t checked = quota_checked_ns.load(std::memory_order_relaxed);
  if ((checked != 0 && now - checked < kQuotaRefreshNs) ||
      !quota_checked_ns.compare_exchange_strong(checked, now, std::memory_order_relaxed))
    return;
  quota_allows.store(read_quota_allows_two(), std::memory_order_relaxed);
}

/* The calling thread's span; TRUE in `*renewed` when it was read anew. */
CpuSpan thread_cpu_span(bool *renewed) {
  ThreadSpan &state = thread_span;
  *renewed = state.calls_left == 0;
  if (*renewed) {
    state.span = read_cpu_span();
    state.calls_left = kSpanCalls;
  }
  state.calls_left--;
  return state.span;
}

}  // namespace

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000 + now.tv_nsec;
}

CpuSpan current_cpu_span() {
  bool renewed;
  return thread_cpu_span(&renewed);
}

bool can_spin_beside(CpuSpan answering) {
  bool renewed;
  CpuSpan mine = thread_cpu_span(&renewed);
  if (renewed)
    refresh_quota();
  if (mine != kSeveralCpus && mine == answering)
    return false;
  return quota_allows.load(std::memory_order_relaxed);
}

void spun_in_vain() { thread_span.calls_left = 0; }

}  // namespace larkspin
