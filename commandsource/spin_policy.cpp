/* Spin decisions: CPU spans from thread affinity, the CPU quota of the
 * process's control group, and the adaptive limit of each source. */
#include "commandsource/spin_policy.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace larkspin {

namespace {

constexpr unsigned kSpanCalls = 256;
constexpr int64_t kQuotaRefreshNs = 1000000000; /* a quota changes rarely */

struct ThreadSpan {
  CpuSpan span = kSeveralCpus;
  unsigned calls_left = 0;
};
thread_local ThreadSpan thread_span;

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

/* "max 100000" or "<quota> <period>": FALSE when the quota is below two
 * CPUs. */
bool quota_allows_two(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr)
    return true;
  char quota[32] = "";
  long period = 0;
  int fields = std::fscanf(file, "%31s %ld", quota, &period);
  std::fclose(file);
  if (fields != 2 || std::strcmp(quota, "max") == 0 || period <= 0)
    return true;
  return std::strtod(quota, nullptr) >= 2.0 * static_cast<double>(period);
}

/* The cgroup v2 path of the process, from /proc/self/cgroup ("0::/path"). */
std::string cgroup_path() {
  FILE *file = std::fopen("/proc/self/cgroup", "re");
  if (file == nullptr)
    return {};
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      while (!path.empty() && (path.back() == '\n' || path.back() == '/'))
        path.pop_back();
      break;
    }
  }
  std::fclose(file);
  return path;
}

/* Every level from the process's group up to the root may set a quota. */
bool read_quota_allows_two() {
  std::string path = cgroup_path();
  for (;;) {
    if (!quota_allows_two("/sys/fs/cgroup" + path + "/cpu.max"))
      return false;
    if (path.empty())
      return true;
    path.erase(path.rfind('/'));
  }
}

std::atomic<bool> quota_allows{true};
/* 0: never read (monotonic time is past 0 once the system runs). */
std::atomic<int64_t> quota_checked_ns{0};

/* Called with each new reading of a thread's span: the quota is read
 * again at most once a second, by whichever thread comes first. */
void refresh_quota() {
  int64_t now = monotonic_ns();
  int64_t checked = quota_checked_ns.load(std::memory_order_relaxed);
  if ((checked != 0 && now - checked < kQuotaRefreshNs) ||
      !quota_checked_ns.compare_exchange_strong(checked, now, std::memory_order_relaxed))
    return;
  quota_allows.store(read_quota_allows_two(), std::memory_order_relaxed);
}

}  // namespace

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000 + now.tv_nsec;
}

CpuSpan current_cpu_span() {
  ThreadSpan &state = thread_span;
  if (state.calls_left == 0) {
    state.span = read_cpu_span();
    state.calls_left = kSpanCalls;
    refresh_quota();
  }
  state.calls_left--;
  return state.span;
}

void forget_cpu_span() { thread_span.calls_left = 0; }

bool cpu_spans_run_together(CpuSpan mine, CpuSpan theirs) {
  if (mine != kSeveralCpus && mine == theirs)
    return false;
  return quota_allows.load(std::memory_order_relaxed);
}

uint32_t SpinBudget::limit_ns(unsigned ahead) const {
  if (ahead != 0)
    return 0;
  uint32_t average = average_ns_.load(std::memory_order_relaxed);
  if (average > kMaxNs)
    return 0;
  return std::min(kMaxNs, 2 * average + kSlackNs);
}

void SpinBudget::observe(int64_t answer_ns) {
  int64_t sample = std::clamp<int64_t>(answer_ns, 0, kLongestSampleNs);
  int64_t average = average_ns_.load(std::memory_order_relaxed);
  average += (sample - average) / 8;
  average_ns_.store(static_cast<uint32_t>(average), std::memory_order_relaxed);
}

}  // namespace larkspin
