/* objpool.h - pools of fixed-size objects. Storage comes in blocks of
 * `count` objects obtained through the given reallocation function
 * (reallocate(NULL, n) to get a block, reallocate(block, 0) to give it back,
 * as realloc does). An object never moves while it is handed out. */
#ifndef OBJPOOL_H
#define OBJPOOL_H

#include <stddef.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pool's own fields; callers embed the record and never read it. */
typedef struct objpool {
    void *(*reallocate)(void *, size_t);
    void *blocks;    /* newest block first; each starts with a link to the next */
    void *free_list; /* released objects, threaded through their first word */
    char *bump;      /* next never-used object in the newest block */
    char *bump_end;
    size_t object_size; /* at least a pointer, rounded up to 8 bytes */
    int count;          /* objects per block */
} objpool;

/* Prepares the pool; obtains no storage yet. A count below 1 acts as 1, a
 * NULL reallocate as realloc. Objects are 8-byte aligned. */
PLATFORM_API void objpool_init(objpool *pool, size_t object_size, int count, void *(*reallocate)(void *, size_t));
/* Storage for one object with undefined contents, or NULL when the pool
 * cannot grow. */
PLATFORM_API void *objpool_alloc(objpool *pool);
/* object must come from this pool and be handed out; it may be reused. */
PLATFORM_API void objpool_release(objpool *pool, void *object);
/* Releases every object and gives all storage back. The pool can be used
 * again, or discarded. */
PLATFORM_API void objpool_clear(objpool *pool);

#ifdef __cplusplus
}
#endif
#endif
