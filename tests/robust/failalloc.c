/* An allocator interposed ahead of the C library (LD_PRELOAD) that fails one
 * chosen allocation. It sees every allocation of the process, also those the
 * C and C++ runtimes make on the library's behalf (operator new, thread
 * destructors, pthread keys), which link-time wrapping cannot.
 *
 * Only allocations of threads that asked for it are counted, and not while
 * such a thread has paused counting (for the test's own bookkeeping). From
 * failalloc_start(k) on, the k-th counted allocation fails (k 0: none), once.
 * Blocks from counted allocations are tracked until freed, by any thread, so
 * that the test can see what is left. Blocks come from the C library's own
 * allocator (__libc_*), so its other functions keep working on them.
 * The controls are found with dlsym; glibc only. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#define FAILALLOC_API __attribute__((visibility("default")))

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
extern void *__libc_memalign(size_t, size_t);

/* Initial-exec: a preloaded object's TLS is static, and reading it must not
 * allocate. */
static __thread int t_counted __attribute__((tls_model("initial-exec")));
static __thread int t_paused __attribute__((tls_model("initial-exec")));

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static long long g_count, g_fail_at, g_failures, g_live;

/* Open addressing over the addresses of tracked blocks; a freed slot becomes
 * a tombstone. */
#define SLOT_BITS 18
#define SLOTS ((size_t)1 << SLOT_BITS)
#define TOMB ((void *)1)
static void *g_slots[SLOTS];
static int g_used; /* a slot was written since the last start */

static size_t slot_of(const void *p) {
    return (size_t)((((uintptr_t)p >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
}

static void track(void *p) {
    size_t i = slot_of(p), tomb = SLOTS;
    while (g_slots[i]) {
        if (g_slots[i] == TOMB && tomb == SLOTS)
            tomb = i;
        i = (i + 1) & (SLOTS - 1);
    }
    g_slots[tomb != SLOTS ? tomb : i] = p;
    ++g_live;
    g_used = 1;
}

static void untrack(void *p) {
    if (!p || !g_live)
        return;
    for (size_t i = slot_of(p); g_slots[i]; i = (i + 1) & (SLOTS - 1))
        if (g_slots[i] == p) {
            g_slots[i] = TOMB;
            --g_live;
            return;
        }
}

static int counted(void) { return t_counted && !t_paused; }

/* Counts one allocation of a counting thread; 1 when it is the one to fail. */
static int fails(void) {
    if (!counted())
        return 0;
    pthread_mutex_lock(&g_lock);
    const int fail = ++g_count == g_fail_at;
    g_failures += fail;
    pthread_mutex_unlock(&g_lock);
    if (fail)
        errno = ENOMEM;
    return fail;
}

static void *took(void *p) {
    if (p && counted()) {
        pthread_mutex_lock(&g_lock);
        track(p);
        pthread_mutex_unlock(&g_lock);
    }
    return p;
}

static void gave_back(void *p) {
    if (!p)
        return;
    pthread_mutex_lock(&g_lock);
    untrack(p);
    pthread_mutex_unlock(&g_lock);
}

FAILALLOC_API void *malloc(size_t n) { return fails() ? NULL : took(__libc_malloc(n)); }

FAILALLOC_API void *calloc(size_t n, size_t size) { return fails() ? NULL : took(__libc_calloc(n, size)); }

FAILALLOC_API void free(void *p) {
    gave_back(p);
    __libc_free(p);
}

FAILALLOC_API void *realloc(void *old, size_t n) {
    if (old && n == 0) {
        free(old);
        return NULL;
    }
    if (fails())
        return NULL; /* the old block stays as it was */
    void *p = __libc_realloc(old, n);
    if (p) {
        pthread_mutex_lock(&g_lock);
        /* A block keeps being tracked where it moves. */
        long long before = g_live;
        untrack(old);
        if (g_live < before || counted())
            track(p);
        pthread_mutex_unlock(&g_lock);
    }
    return p;
}

FAILALLOC_API void *reallocarray(void *old, size_t n, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(old, bytes);
}

FAILALLOC_API void *memalign(size_t alignment, size_t n) {
    return fails() ? NULL : took(__libc_memalign(alignment, n));
}

FAILALLOC_API void *aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

FAILALLOC_API int posix_memalign(void **out, size_t alignment, size_t n) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)))
        return EINVAL;
    void *p = memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

FAILALLOC_API void *valloc(size_t n) { return memalign((size_t)sysconf(_SC_PAGESIZE), n); }

FAILALLOC_API void *pvalloc(size_t n) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (n + page - 1) / page * page);
}

/* Controls. */

/* Forgets earlier counts and tracked blocks; the k-th counted allocation
 * from now on fails (0: none). */
FAILALLOC_API void failalloc_start(long long k) {
    pthread_mutex_lock(&g_lock);
    for (size_t i = 0; g_used && i < SLOTS; ++i)
        g_slots[i] = NULL;
    g_used = 0;
    g_count = g_failures = g_live = 0;
    g_fail_at = k;
    pthread_mutex_unlock(&g_lock);
}

/* The calling thread's allocations count (1) or not (0). */
FAILALLOC_API void failalloc_count_thread(int on) { t_counted = on; }

/* Pauses (+1) or resumes (-1) counting on the calling thread; nests. */
FAILALLOC_API void failalloc_pause(int delta) { t_paused += delta; }

/* Counted allocations, failures made and tracked blocks still live. */
FAILALLOC_API void failalloc_stats(long long out[3]) {
    pthread_mutex_lock(&g_lock);
    out[0] = g_count;
    out[1] = g_failures;
    out[2] = g_live;
    pthread_mutex_unlock(&g_lock);
}
