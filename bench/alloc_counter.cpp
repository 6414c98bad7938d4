/* Interposes malloc, calloc and realloc for the whole process (the
 * executable's definitions win over libc's) and counts calls while enabled. */
#include "bench/alloc_counter.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Counts heap calls by wrapping the allocator: each interposed function bumps a shared counter
// while the flag is on, then forwards to glibc's own entry point declared here. Forwarding to the
// public names instead would recurse without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

// Runs inside the interposed calls, so it must not allocate itself.
inline void count_allocation() {
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void *malloc(size_t size) noexcept {
  count_allocation();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
  count_allocation();
  return __libc_calloc(count, size);
}

void *realloc(void *memory, size_t size) noexcept {
  count_allocation();
  return __libc_realloc(memory, size);
}

}  // extern "C"

namespace larkspin_bench {

void alloc_counting_start() {
  // Zeroed before the flag goes up, so the reset cannot wipe calls counted after it.
  allocations.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_seq_cst);
}

uint64_t alloc_counting_stop() {
  counting.store(false, std::memory_order_seq_cst);
  return allocations.load(std::memory_order_relaxed);
}

void ensure_slice_uses_malloc(char **argv) {
  const char *slice = getenv("G_SLICE");
  if (slice != nullptr && strcmp(slice, "always-malloc") == 0)
    return;
  // Replaces any other value. The new process image enters main() again and returns early above;
  // execv() comes back only on failure.
  setenv("G_SLICE", "always-malloc", 1);
  execv("/proc/self/exe", argv);
  perror("re-executing with G_SLICE=always-malloc");
  exit(1);
}

}  // namespace larkspin_bench
