// The wrappers behind platform_double.h.
#include "platform_double.h"

#include "logger.h"
#include "objpool.h"
#include "pxl.h"

#include <cstdlib>

namespace dbl {
// Never destroyed: frees made during static destruction still reach it.
state &st() {
    static state *s = new state;
    return *s;
}
} // namespace dbl

using dbl::st;

namespace {

// Pointers are kept as integers so that they fit the same vector as the other arguments; null
// becomes 0, and tests compare against the same cast.
int64_t p2i(const void *p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// Wrappers of void functions leave result at 0, so in the list a 0 can mean either no result or a
// null one.
void record(const char *fn, std::vector<int64_t> args, int64_t result = 0) {
    if (st().recording)
        st().calls.push_back({fn, std::move(args), result});
}

// True when this allocation is the one to fail.
bool allocation_fails() {
    auto &s = st();
    if (!s.counting)
        return false;
    // The first counted allocation is number 1, so fail_at 1 hits it and 0 hits none. The
    // comparison is for equality: with fail_at 3 the third call fails and the fourth succeeds,
    // unless a test sets the count back.
    ++s.allocations;
    if (s.fail_at != 0 && s.allocations == s.fail_at) {
        ++s.failures;
        return true;
    }
    return false;
}

} // namespace

extern "C" {

// These names follow the linker's --wrap option: a wrapped call to malloc resolves to
// __wrap_malloc, and __real_malloc to the original. C linkage keeps the names unmangled but checks
// no types across files, so each declaration must match the real signature by hand.
void *__real_malloc(size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
int __real_imx_image_get_type_c(const imx_image *, int);
int64_t __real_imx_image_get_time(const imx_image *);
int __real_imx_image_get_xpos(const imx_image *);
int __real_imx_image_get_ypos(const imx_image *);
int __real_imx_image_get_width(const imx_image *);
int __real_imx_image_get_height(const imx_image *);
imx_image *__real_imx_image_create(int, int, int, int, int, int, int);
imx_image *__real_imx_image_copy(const imx_image *, int, int);
void __real_imx_image_delete(imx_image *);
imx_image *__real_imx_morph(const imx_image *, int, int, int, int);
int __real_imx_segment(const imx_image *, int, imx_image ***, int);
int __real_imx_stat_single(const imx_image *, int, int);
imx_image *__real_imx_logic_double(const imx_image *, const imx_image *, int, int, int);
void __real_imx_geom_box(const imx_image *, int[4]);
void __real_imx_logic_single(imx_image *, int, int);
void __real_imx_pixop_single(imx_image *, int, int, const int[2]);
const void *__real_imx_image_read_pixels_c(const imx_image *, int, int *);
void *__real_imx_image_write_pixels_c(imx_image *, int, int *);
void __real_imx_image_set_pixel_c(imx_image *, int, int, int, int);
int __real_imx_watch_register(void *, int, int, int, int, int, int, const char *, const char *);
void __real_imx_watch_unregister(void *);
int __real_pxl_pixel_get_bin(const void *, int, int, int, int);
void __real_pxl_pixel_set_u8(void *, int, int, int, int);
int __real_pxl_rasterize_8conn(char *, int, int, int, int);
void __real_objpool_init(objpool *, size_t, int, void *(*)(void *, size_t));
void *__real_objpool_alloc(objpool *);
void __real_objpool_release(objpool *, void *);
void __real_objpool_clear(objpool *);
const char *__real_logger_strip(const char *);

void *__wrap_malloc(size_t n) {
    // A forced failure returns before record(), so it shows in failures but not in calls.
    if (allocation_fails())
        return nullptr;
    void *p = __real_malloc(n);
    // Blocks join the set only while counting, which keeps memory a test takes for itself out of
    // the leak check.
    if (p && st().counting)
        st().live_blocks.insert(p);
    record("malloc", {static_cast<int64_t>(n)}, p2i(p));
    return p;
}

void *__wrap_realloc(void *old, size_t n) {
    // Size 0 is treated as a free: it takes no allocation number, cannot be picked to fail, and
    // ends the tracking of the block.
    if (n == 0) {
        record("realloc", {p2i(old), 0});
        st().live_blocks.erase(old);
        return __real_realloc(old, 0);
    }
    // As with a genuine realloc failure, the old block stays valid. It also stays tracked if it
    // was, so a caller that loses the pointer shows up as a leak.
    if (allocation_fails())
        return nullptr;
    void *p = __real_realloc(old, n);
    if (p) {
        // A tracked block stays tracked where it moves, counted or not.
        const bool tracked = old && st().live_blocks.erase(old);
        if (tracked || st().counting)
            st().live_blocks.insert(p);
    }
    record("realloc", {p2i(old), static_cast<int64_t>(n)}, p2i(p));
    return p;
}

void __wrap_free(void *p) {
    if (p)
        st().live_blocks.erase(p);
    record("free", {p2i(p)});
    __real_free(p);
}

int __wrap_imx_image_get_type_c(const imx_image *i, int c) {
    int r = __real_imx_image_get_type_c(i, c);
    record("imx_image_get_type_c", {p2i(i), c}, r);
    return r;
}
int64_t __wrap_imx_image_get_time(const imx_image *i) {
    int64_t r = __real_imx_image_get_time(i);
    record("imx_image_get_time", {p2i(i)}, r);
    return r;
}
// These four forward without a record, so a test cannot find them in calls.
int __wrap_imx_image_get_xpos(const imx_image *i) { return __real_imx_image_get_xpos(i); }
int __wrap_imx_image_get_ypos(const imx_image *i) { return __real_imx_image_get_ypos(i); }
int __wrap_imx_image_get_width(const imx_image *i) { return __real_imx_image_get_width(i); }
int __wrap_imx_image_get_height(const imx_image *i) { return __real_imx_image_get_height(i); }

static imx_image *track_image(imx_image *img) {
    // The real call has already run, so a forced failure deletes its image directly, past the
    // recording wrapper. A null result takes no allocation number: an intersection of touching
    // boxes returns null, and fail_at must not be spent on it.
    if (img && allocation_fails()) {
        __real_imx_image_delete(img);
        return nullptr;
    }
    // Unlike malloc blocks, images are tracked whether or not counting is on, so a test's own
    // masks must be gone too before it expects an empty set.
    if (img)
        st().live_images.insert(img);
    return img;
}

imx_image *__wrap_imx_image_create(int x, int y, int type, int layout, int w, int h, int flags) {
    imx_image *r = track_image(__real_imx_image_create(x, y, type, layout, w, h, flags));
    // Recorded after track_image, so a forced failure does appear in calls, with result 0.
    record("imx_image_create", {x, y, type, layout, w, h, flags}, p2i(r));
    return r;
}
imx_image *__wrap_imx_image_copy(const imx_image *src, int flags, int reserved) {
    imx_image *r = track_image(__real_imx_image_copy(src, flags, reserved));
    record("imx_image_copy", {p2i(src), flags, reserved}, p2i(r));
    return r;
}
void __wrap_imx_image_delete(imx_image *i) {
    st().live_images.erase(i);
    record("imx_image_delete", {p2i(i)});
    __real_imx_image_delete(i);
}
imx_image *__wrap_imx_morph(const imx_image *src, int shape, int op, int size, int flags) {
    imx_image *r = track_image(__real_imx_morph(src, shape, op, size, flags));
    record("imx_morph", {p2i(src), shape, op, size, flags}, p2i(r));
    return r;
}
int __wrap_imx_segment(const imx_image *src, int conn, imx_image ***out, int flags) {
    int n = __real_imx_segment(src, conn, out, flags);
    // The array and its images count as one allocation, and an empty result (n = 0) can fail too.
    // The failure must undo everything the real call produced: images first, then the array that
    // holds their pointers.
    if (n >= 0 && allocation_fails()) {
        for (int i = 0; i < n; ++i)
            __real_imx_image_delete((*out)[i]);
        __real_free(*out);
        *out = nullptr;
        // A negative count also makes the loop below skip, so nothing is read through the null
        // array.
        n = -1;
    }
    for (int i = 0; i < n; ++i)
        st().live_images.insert((*out)[i]);
    record("imx_segment", {p2i(src), conn, flags}, n);
    return n;
}
int __wrap_imx_stat_single(const imx_image *i, int c, int s) {
    int r = __real_imx_stat_single(i, c, s);
    record("imx_stat_single", {p2i(i), c, s}, r);
    return r;
}
imx_image *__wrap_imx_logic_double(const imx_image *a, const imx_image *b, int dx, int dy, int op) {
    imx_image *r = track_image(__real_imx_logic_double(a, b, dx, dy, op));
    record("imx_logic_double", {p2i(a), p2i(b), dx, dy, op}, p2i(r));
    return r;
}
void __wrap_imx_geom_box(const imx_image *i, int box[4]) {
    // Recorded before the real call because box is writable: the entry keeps the values passed in,
    // not those left afterwards.
    record("imx_geom_box", {p2i(i), box[0], box[1], box[2], box[3]});
    __real_imx_geom_box(i, box);
}
void __wrap_imx_logic_single(imx_image *i, int c, int op) {
    record("imx_logic_single", {p2i(i), c, op});
    __real_imx_logic_single(i, c, op);
}
void __wrap_imx_pixop_single(imx_image *i, int c, int op, const int a[2]) {
    // Stores the two numbers rather than the pointer, since the caller's array may be gone when a
    // test looks at the entry.
    record("imx_pixop_single", {p2i(i), c, op, a[0], a[1]});
    __real_imx_pixop_single(i, c, op, a);
}
const void *__wrap_imx_image_read_pixels_c(const imx_image *i, int c, int *s) {
    return __real_imx_image_read_pixels_c(i, c, s);
}
void *__wrap_imx_image_write_pixels_c(imx_image *i, int c, int *s) {
    return __real_imx_image_write_pixels_c(i, c, s);
}
void __wrap_imx_image_set_pixel_c(imx_image *i, int c, int x, int y, int v) {
    record("imx_image_set_pixel_c", {p2i(i), c, x, y, v});
    __real_imx_image_set_pixel_c(i, c, x, y, v);
}
int __wrap_imx_watch_register(void *addr, int type, int size, int a, int b, int c, int line, const char *file,
                              const char *name) {
    int r = __real_imx_watch_register(addr, type, size, a, b, c, line, file, name);
    // The name becomes part of fn, as in "imx_watch_register:tracker->trace", so tests match on
    // the prefix. The file is left out; the line is the last argument.
    record(("imx_watch_register:" + std::string(name ? name : "")).c_str(), {p2i(addr), type, size, a, b, c, line},
           r);
    return r;
}
void __wrap_imx_watch_unregister(void *addr) {
    record("imx_watch_unregister", {p2i(addr)});
    __real_imx_watch_unregister(addr);
}
int __wrap_pxl_pixel_get_bin(const void *b, int s, int o, int x, int y) {
    return __real_pxl_pixel_get_bin(b, s, o, x, y);
}
void __wrap_pxl_pixel_set_u8(void *b, int s, int x, int y, int v) {
    record("pxl_pixel_set_u8", {p2i(b), s, x, y, v});
    __real_pxl_pixel_set_u8(b, s, x, y, v);
}
int __wrap_pxl_rasterize_8conn(char *buf, int x0, int y0, int x1, int y1) {
    // The buffer is left out, so a test can compare an entry with the four end coordinates alone.
    record("pxl_rasterize_8conn", {x0, y0, x1, y1});
    return __real_pxl_rasterize_8conn(buf, x0, y0, x1, y1);
}
void __wrap_objpool_init(objpool *p, size_t size, int count, void *(*re)(void *, size_t)) {
    // The last value is 1 when the pool was given realloc, whose address resolves to the wrapper
    // in wrapped code. The pool's growth then passes through __wrap_realloc, where it is counted
    // and can be made to fail.
    record("objpool_init", {p2i(p), static_cast<int64_t>(size), count, re == &__wrap_realloc});
    __real_objpool_init(p, size, count, re);
}
void *__wrap_objpool_alloc(objpool *p) {
    // Taking a record is not itself counted as an allocation; it can fail on purpose only through
    // the pool's growth.
    void *r = __real_objpool_alloc(p);
    record("objpool_alloc", {p2i(p)}, p2i(r));
    return r;
}
void __wrap_objpool_release(objpool *p, void *o) {
    record("objpool_release", {p2i(p), p2i(o)});
    __real_objpool_release(p, o);
}
void __wrap_objpool_clear(objpool *p) {
    record("objpool_clear", {p2i(p)});
    __real_objpool_clear(p);
}
const char *__wrap_logger_strip(const char *path) { return __real_logger_strip(path); }

} // extern "C"
