// Counting heap interposer for the benchmark executables: malloc, calloc,
// realloc, free and the aligned forms forward to glibc's own entry points
// and count, per thread, calls and usable bytes. Thread-local counters keep
// the many-streams benchmark free of a shared cache line.
#include "alloc_count.h"

#if defined(PELMORA_BENCH_NO_INTERPOSER)
// Sanitizer runtimes own malloc: nothing is counted.
namespace bench {
alloc_counts alloc_snapshot() { return {}; }
void alloc_reset_peak() {}
bool alloc_available() { return false; }
} // namespace bench
#else

#include <cerrno>
#include <cstddef>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Constant-initialised and without destructor, so usable before any
// constructor has run and on threads the runtime makes.
thread_local bench::alloc_counts t_counts{};

inline void *counted(void *p) {
    if (p) {
        const int64_t n = static_cast<int64_t>(malloc_usable_size(p));
        ++t_counts.allocs;
        t_counts.bytes += n;
        t_counts.live += n;
        if (t_counts.live > t_counts.peak_live)
            t_counts.peak_live = t_counts.live;
    }
    return p;
}

inline void released(void *p) {
    if (p) {
        ++t_counts.frees;
        t_counts.live -= static_cast<int64_t>(malloc_usable_size(p));
    }
}

} // namespace

extern "C" {

void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }

void free(void *p) {
    released(p);
    __libc_free(p);
}

void *realloc(void *p, size_t n) {
    if (!p)
        return counted(__libc_realloc(nullptr, n));
    const int64_t before = static_cast<int64_t>(malloc_usable_size(p));
    void *q = __libc_realloc(p, n);
    if (n == 0) {
        // glibc frees the block and returns NULL.
        ++t_counts.frees;
        t_counts.live -= before;
        return q;
    }
    if (q) {
        const int64_t after = static_cast<int64_t>(malloc_usable_size(q));
        ++t_counts.reallocs;
        t_counts.bytes += after > before ? after - before : 0;
        t_counts.live += after - before;
        if (t_counts.live > t_counts.peak_live)
            t_counts.peak_live = t_counts.live;
    }
    return q;
}

void *memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void *aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }

int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = counted(__libc_memalign(alignment, n));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

namespace bench {

alloc_counts alloc_snapshot() { return t_counts; }
void alloc_reset_peak() { t_counts.peak_live = t_counts.live; }
bool alloc_available() { return true; }

} // namespace bench

#endif
