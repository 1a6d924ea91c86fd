// alloc_count.h - private to the benchmarks: per-thread counts of the heap
// calls of the process, from malloc and friends defined in the benchmark
// executable (alloc_count.cpp). Without it (sanitizer builds) every count
// stays 0 and available() is false.
#ifndef PELMORA_BENCH_ALLOC_COUNT_H
#define PELMORA_BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace bench {

struct alloc_counts {
    int64_t allocs;    // malloc, calloc, aligned forms, realloc of NULL
    int64_t reallocs;  // realloc of a block
    int64_t frees;     // free of a block, realloc to 0
    int64_t bytes;     // usable bytes handed out
    int64_t live;      // usable bytes handed out less those given back
    int64_t peak_live; // highest `live` since the last reset_peak
};

// This thread's counts so far.
alloc_counts alloc_snapshot();
// Restarts this thread's peak at its current live bytes.
void alloc_reset_peak();
bool alloc_available();

} // namespace bench

#endif
