// One-pass clean-up of a motion mask: closing, opening and labeling as one
// pipeline over the rows (imx_clean_impl.h), with the word that is native to
// the machine, and on x86-64 an AVX2 build of it chosen at run time.
#include "imx_clean.h"
#include "imx_internal.h"
#include "imx_label.h"
#include "imx_packed.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imx_detail {

namespace clean_portable {
constexpr int kBlockWords = 1; // spans to the word
#include "imx_clean_impl.h"
} // namespace clean_portable

#if defined(__x86_64__)
bool clean_passes_avx2(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode, int npass,
                       size_t ring_bytes, void *ring, void *spans, void *rows, void *work, labeler &lab);
#endif

} // namespace imx_detail

// The library's own definitions (aliases in imx_morph.cpp and
// imx_segment.cpp): their exported names may be interposed.
extern "C" imx_image *imx_morph_own(const imx_image *, int, int, int, int);
extern "C" int imx_segment_own(const imx_image *, int, imx_image ***, int);

namespace {

using namespace imx_detail;

// A 32-bit processor shifts and ORs 32-bit words in one register each.
using native_word = std::conditional_t<(UINTPTR_MAX > 0xffffffffu), uint64_t, uint32_t>;

using passes_fn = bool (*)(const imx_image *, imx_image *, const int *, const unsigned char *, int, size_t, void *,
                           void *, void *, void *, labeler &);

bool clean_passes_portable(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode,
                           int npass, size_t ring_bytes, void *ring, void *spans, void *rows, void *work,
                           labeler &lab) {
    return clean_portable::run_passes<native_word>(src, dst, radius, erode, npass, ring_bytes, ring, spans, rows,
                                                   work, lab);
}

// 32-bit words on any machine: the target's arithmetic, testable on the host.
bool clean_passes_word32(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode,
                         int npass, size_t ring_bytes, void *ring, void *spans, void *rows, void *work,
                         labeler &lab) {
    return clean_portable::run_passes<uint32_t>(src, dst, radius, erode, npass, ring_bytes, ring, spans, rows, work,
                                                lab);
}

bool has_avx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// -1 until the first use picks a path.
std::atomic<int> g_path{-1};

int current_path() {
    int p = g_path.load(std::memory_order_relaxed);
    if (p < 0) {
        p = has_avx2() ? 1 : 0;
        g_path.store(p, std::memory_order_relaxed);
    }
    return p;
}

struct buffers {
    scratch<uint64_t> ring, spans, rows, work;
};
thread_local buffers tls;

int fail(imx_image **cleaned, imx_image ***segments) {
    if (cleaned)
        *cleaned = nullptr;
    if (segments)
        *segments = nullptr;
    return -1;
}

// The separate calls, for what the pipeline does not stream.
int clean_by_calls(const imx_image *src, int close_size, int open_size, imx_image **cleaned, imx_image ***segments) {
    imx_image *cur = close_size > 1 ? imx_morph(src, IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, close_size, 0)
                                    : imx_image_copy(src, IMX_COPY_PIXELS, 0);
    if (cur && open_size > 1) {
        imx_image *r = imx_morph(cur, IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, open_size, 0);
        imx_image_delete(cur);
        cur = r;
    }
    if (!cur)
        return fail(cleaned, segments);
    const int n = imx_segment(cur, IMX_CONNECT_8, segments, 0);
    if (n < 0) {
        imx_image_delete(cur);
        return fail(cleaned, segments);
    }
    *cleaned = cur;
    return n;
}

} // namespace

extern "C" int imx_clean_path(int path) {
    if (path == 0 || path == 2)
        g_path.store(path, std::memory_order_relaxed);
    else if (path == 1)
        g_path.store(has_avx2() ? 1 : 0, std::memory_order_relaxed);
    return current_path();
}

extern "C" int imx_clean_covers(imx_image *(*morph)(const imx_image *, int, int, int, int),
                                int (*segment)(const imx_image *, int, imx_image ***, int)) {
    return morph == &imx_morph_own && segment == &imx_segment_own;
}

extern "C" int imx_clean_segment(const imx_image *src, int close_size, int open_size, imx_image **cleaned,
                                 imx_image ***segments) {
    if (!cleaned || !segments || !src || src->type != IMX_TYPE_BINARY || src->channels != 1 || close_size < 1 ||
        close_size % 2 == 0 || open_size < 1 || open_size % 2 == 0)
        return fail(cleaned, segments);
    *cleaned = nullptr;
    *segments = nullptr;
    if (!dense_pixels(src)) // a packed mask's plane, made once
        return fail(cleaned, segments);
    const int w = src->width, h = src->height;

    // The passes: a closing dilates then erodes, an opening the reverse.
    // The closing's erosion and the opening's are one erosion by the sum
    // of their radii: squares add up, and with all set outside the image a
    // pixel outside that the first erosion clears has a nearer one inside
    // that it clears too, so the second erosion sees no difference.
    int radius[4];
    unsigned char erode[4];
    int npass = 0;
    auto add = [&](int r, bool e) {
        radius[npass] = r;
        erode[npass++] = e;
    };
    if (close_size > 1)
        add(close_size / 2, false);
    if (close_size > 1 || open_size > 1)
        add((close_size / 2) + (open_size / 2), true);
    if (open_size > 1)
        add(open_size / 2, false);
    const int path = current_path();
    const int bits = path == 1 ? 64 : path == 2 ? 32 : static_cast<int>(sizeof(native_word) * 8);
    bool streams = npass > 0 && w > 0 && h > 0;
    for (int i = 0; i < npass && streams; ++i)
        streams = std::min(radius[i], h - 1) <= clean_portable::kStreamRows && std::min(radius[i], w - 1) < bits;
    if (!streams)
        return clean_by_calls(src, close_size, open_size, cleaned, segments);

    // Ring rows of each pass but the last, their spans, one row of shared
    // rows per pass, and two spans per source row.
    size_t ring_rows = static_cast<size_t>(npass), nspans = 2 * static_cast<size_t>(h);
    for (int i = 0; i + 1 < npass; ++i) {
        const size_t slots = static_cast<size_t>(clean_portable::ring_slots(std::min(radius[i + 1], h - 1)));
        ring_rows += slots;
        nspans += 2 * slots;
    }
    const size_t row_words = static_cast<size_t>(src->stride) / 8;
    // All 0 between calls but for a prefix (see run_pipeline).
    uint64_t *ring = tls.ring.get_zeroed(ring_rows * row_words);
    uint64_t *spans = tls.spans.get(nspans); // a span is two ints
    uint64_t *rows = tls.rows.get(nspans);   // and a row address one word
    uint64_t *work = tls.work.get(row_words + 2);
    imx_image *dst = image_alloc(src->x, src->y, IMX_TYPE_BINARY, 1, w, h);
    labeler lab;
    if (!ring || !spans || !rows || !work || !dst || !lab.begin(h)) {
        imx_image_delete(dst);
        return fail(cleaned, segments);
    }
    dst->time = src->time;
    static_assert(sizeof(clean_portable::span) == sizeof(uint64_t), "spans are kept in 64-bit slots");
    passes_fn run = path == 2 ? clean_passes_word32 : clean_passes_portable;
#if defined(__x86_64__)
    if (path == 1)
        run = clean_passes_avx2;
#endif
    if (!run(src, dst, radius, erode, npass, ring_rows * row_words * sizeof(uint64_t), ring, spans, rows, work,
             lab)) {
        imx_image_delete(dst);
        return fail(cleaned, segments);
    }
    const int n = lab.finish(dst, segments);
    if (n < 0) {
        imx_image_delete(dst);
        return fail(cleaned, segments);
    }
    *cleaned = dst;
    return n;
}
