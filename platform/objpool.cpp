// Pools of fixed-size objects in blocks of `count` objects. Each block starts
// with a header holding the link to the next block; objects follow it and
// never move. Released objects are threaded through their first word.
#include "objpool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Objects are 8-byte aligned (int64 fields on a 32-bit target) and hold at
// least the free-list link.
constexpr size_t kAlign = alignof(void *) > 8 ? alignof(void *) : 8;
constexpr size_t kHeader = (sizeof(void *) + kAlign - 1) / kAlign * kAlign;

inline void *next_of(const void *p) {
    void *n;
    std::memcpy(&n, p, sizeof n);
    return n;
}
inline void set_next(void *p, void *n) { std::memcpy(p, &n, sizeof n); }

} // namespace

extern "C" {

void objpool_init(objpool *pool, size_t object_size, int count, void *(*reallocate)(void *, size_t)) {
    if (object_size < sizeof(void *))
        object_size = sizeof(void *);
    // A size that cannot be rounded stays unrounded; growing then fails.
    if (object_size <= SIZE_MAX - kAlign)
        object_size = (object_size + kAlign - 1) / kAlign * kAlign;
    pool->reallocate = reallocate ? reallocate : std::realloc;
    pool->blocks = nullptr;
    pool->free_list = nullptr;
    pool->bump = nullptr;
    pool->bump_end = nullptr;
    pool->object_size = object_size;
    pool->count = count < 1 ? 1 : count;
}

void *objpool_alloc(objpool *pool) {
    if (void *p = pool->free_list) {
        pool->free_list = next_of(p);
        return p;
    }
    if (pool->bump == pool->bump_end) {
        const size_t n = static_cast<size_t>(pool->count);
        if (pool->object_size % kAlign != 0 || pool->object_size > (SIZE_MAX - kHeader) / n)
            return nullptr;
        const size_t bytes = kHeader + pool->object_size * n;
        char *block = static_cast<char *>(pool->reallocate(nullptr, bytes));
        if (!block)
            return nullptr;
        set_next(block, pool->blocks);
        pool->blocks = block;
        pool->bump = block + kHeader;
        pool->bump_end = block + bytes;
    }
    void *p = pool->bump;
    pool->bump += pool->object_size;
    return p;
}

void objpool_release(objpool *pool, void *object) {
    if (!object)
        return;
    set_next(object, pool->free_list);
    pool->free_list = object;
}

void objpool_clear(objpool *pool) {
    for (void *b = pool->blocks; b;) {
        void *next = next_of(b);
        pool->reallocate(b, 0);
        b = next;
    }
    pool->blocks = nullptr;
    pool->free_list = nullptr;
    pool->bump = nullptr;
    pool->bump_end = nullptr;
}

} // extern "C"
