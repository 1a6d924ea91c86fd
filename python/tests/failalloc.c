/* failalloc.c - preloaded into a child interpreter by the out-of-memory
 * test. On a thread that started counting, it counts the malloc, calloc and
 * realloc calls made from the code of the pelmora libraries and fails the
 * chosen one; every other allocation of the process passes untouched. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

struct range {
    uintptr_t lo, hi;
};
static struct range ranges[32];
static int range_count;

static __thread int counting;
static __thread long counted, fail_at;

static int collect(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (!info->dlpi_name || !strstr(info->dlpi_name, "/libpelmora"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum && range_count < 32; ++i) {
        const ElfW(Phdr) *p = &info->dlpi_phdr[i];
        if (p->p_type == PT_LOAD && (p->p_flags & PF_X)) {
            ranges[range_count].lo = info->dlpi_addr + p->p_vaddr;
            ranges[range_count].hi = info->dlpi_addr + p->p_vaddr + p->p_memsz;
            ++range_count;
        }
    }
    return 0;
}

/* Starts counting on this thread; allocation number `n` (from 1) fails, none
 * for 0. Returns the number of code ranges found (0: libraries not loaded). */
int failalloc_start(long n) {
    if (range_count == 0)
        dl_iterate_phdr(collect, NULL);
    counted = 0;
    fail_at = n;
    counting = 1;
    return range_count;
}

/* Stops counting; returns how many allocations were counted. */
long failalloc_stop(void) {
    counting = 0;
    return counted;
}

static int fails(const void *caller) {
    if (!counting)
        return 0;
    const uintptr_t a = (uintptr_t)caller;
    for (int i = 0; i < range_count; ++i)
        if (a >= ranges[i].lo && a < ranges[i].hi)
            return ++counted == fail_at;
    return 0;
}

void *malloc(size_t n) { return fails(__builtin_return_address(0)) ? NULL : __libc_malloc(n); }

void *calloc(size_t n, size_t size) { return fails(__builtin_return_address(0)) ? NULL : __libc_calloc(n, size); }

void *realloc(void *p, size_t n) {
    /* A shrink to 0 is a release, never a failure. */
    if (n != 0 && fails(__builtin_return_address(0)))
        return NULL;
    return __libc_realloc(p, n);
}
