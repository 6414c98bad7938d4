/* Counting of heap allocations made by any thread of the benchmark binary,
 * through its own malloc, calloc and realloc. */
#ifndef LARKSPIN_BENCH_ALLOC_COUNTER_H
#define LARKSPIN_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace larkspin_bench {

/* Starts counting from zero; stop returns the calls made since. */
void alloc_counting_start();
uint64_t alloc_counting_stop();

/* GLib's slice allocator serves small blocks from its own magazines, which
 * the counter cannot see: re-executes the binary with G_SLICE=always-malloc
 * unless it is already set. Returns only when it is set. */
void ensure_slice_uses_malloc(char **argv);

}  // namespace larkspin_bench

#endif /* LARKSPIN_BENCH_ALLOC_COUNTER_H */
