// motion.cpp - the sigma-delta background model behind pelmora_motion.h.
//
// Four planes of one byte per pixel: the mean M, the spread V (255 marks an
// ignored pixel), and the bounds lo and hi a frame is tested against, kept
// from the last update of each row so that the test of a frame reads three
// bytes per pixel. An ignored pixel's V of 255 makes its bounds 0 and 255,
// which no frame falls outside of: the test needs no mask of its own.
#include "motion_internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

using namespace motion_detail;

namespace motion_detail {
namespace portable {
// The kernels' source is included once per namespace, and reads these two constants as they stand
// at that point. They must therefore be declared before the include, in the same namespace.
constexpr bool kPack64 = sizeof(void *) == 8;
// Words of four bytes only without a vector unit: the compiler's vectors
// for the byte loops are three times as fast on an SSE2 baseline.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__aarch64__) || defined(__ALTIVEC__)
constexpr bool kSwar = false;
#else
constexpr bool kSwar = true;
#endif
#include "motion_kernels.h"
} // namespace portable
#if UINTPTR_MAX > 0xffffffffu
namespace word32 {
// Gives a 64-bit build a second set of kernels with the narrower word and the word-wise loops,
// selectable as kPathWord32.
constexpr bool kPack64 = false;
constexpr bool kSwar = true;
#include "motion_kernels.h"
} // namespace word32
#else
// The portable kernels already work in 32-bit words here.
namespace word32 = portable;
#endif

// Defined by motion_avx2.cpp on x86-64.
const motion_kernels *kernels_avx2();

// Returns NULL for an unknown path, and passes on the NULL that kernels_avx2 gives when that set
// cannot be used. Callers take NULL as "not available".
const motion_kernels *kernels_for(int path) {
    switch (path) {
    case kPathPortable: return &portable::kKernels;
    case kPathWord32: return &word32::kKernels;
    case kPathAvx2: return kernels_avx2();
    default: return nullptr;
    }
}

namespace {
std::atomic<int> g_path{-1}; // -1 until the first model picks one
int best_path() { return kernels_for(kPathAvx2) ? kPathAvx2 : kPathPortable; }
} // namespace

// A negative path picks the best one. A path without kernels changes nothing, so the caller must
// look at the returned value to see which is in force. Models fetch their kernels at creation, so
// a change here reaches only those made later.
int select_path(int path) {
    if (path < 0)
        path = best_path();
    if (kernels_for(path))
        g_path.store(path, std::memory_order_relaxed);
    return g_path.load(std::memory_order_relaxed);
}

namespace {
int current_path() {
    const int p = g_path.load(std::memory_order_relaxed);
    return p < 0 ? select_path(-1) : p;
}
} // namespace

} // namespace motion_detail

namespace {

// Both limits are inclusive. FLOOR stops at 254 because a spread of 255 marks an ignored pixel; 0
// for STOPPED and 100 for GLOBAL switch their function off in pelmora_motion_apply.
struct Range {
    int lo, hi, def;
};
// Indexed by option.
constexpr Range kOptions[] = {
    {0, 0, 0},       // unused
    {1, 100000, 25}, // WARMUP
    {1, 64, 4},      // PERIOD
    {1, 8, 2},       // FACTOR
    {1, 254, 12},    // FLOOR
    {0, 3, 1},       // JITTER
    {0, 64, 4},      // STOPPED
    {1, 100, 40},    // GLOBAL
};
// Catches a row added or forgotten, but not two rows swapped: the order must follow the option
// numbers.
static_assert(sizeof kOptions / sizeof kOptions[0] == kOptionCount);

} // namespace

namespace {

// Products and negation are done in 64 bits, so large sizes and a stride of INT_MIN do not
// overflow. A negative stride is accepted for images stored bottom up, as long as its magnitude
// covers the width.
bool bad_size(int width, int height, int stride) {
    return width < 1 || height < 1 || static_cast<int64_t>(width) * height > PELMORA_MOTION_MAX_PIXELS ||
           (stride < 0 ? -static_cast<int64_t>(stride) : stride) < width;
}

// `base` is the image's top row even with a negative stride: row 2 at stride -640 lies 1280 bytes
// before it.
const uint8_t *row_of(const unsigned char *base, int y, int stride) {
    return base + static_cast<ptrdiff_t>(y) * stride;
}

// Needed after M or V is changed outside the row updates, as detection reads only the bounds and
// would go on testing against the old ones.
void bounds_all(const pelmora_motion &m) {
    for (int y = 0; y < m.height; ++y)
        m.kernels->bounds(m, y);
}

// M takes the frame; with `reset_spread` (a start) every watched pixel's V
// is the floor.
void take_frame(pelmora_motion &m, const unsigned char *src, int stride, bool reset_spread) {
    const int w = m.width;
    for (int y = 0; y < m.height; ++y)
        std::memcpy(m.mean() + static_cast<size_t>(y) * static_cast<size_t>(w), row_of(src, y, stride),
                    static_cast<size_t>(w));
    if (reset_spread) {
        const uint8_t floor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FLOOR]);
        uint8_t *v = m.spread();
        // Without an ignore mask V may still be uninitialised, so it is filled without being read.
        // With one, pelmora_motion_set_ignore has filled it, and its 255 marks must survive the
        // start.
        if (!m.has_ignore)
            std::memset(v, floor, m.pixels());
        else
            for (size_t i = 0; i < m.pixels(); ++i)
                v[i] = v[i] == kIgnored ? kIgnored : floor;
    }
    bounds_all(m);
}

// Clears whole strides, padding included; the stride must not be negative.
void clear_image(uint8_t *dst, int dst_stride, int height) {
    for (int y = 0; y < height; ++y)
        std::memset(dst + static_cast<ptrdiff_t>(y) * dst_stride, 0, static_cast<size_t>(dst_stride));
}

// Planes for a new size, not started; NULL when memory runs out.
uint8_t *alloc_planes(int width, int height) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    return new (std::nothrow) uint8_t[4 * n + 2 * static_cast<size_t>(width)];
}

// Takes ownership of `planes` and frees the old block, so background, ignore mask and frame count
// are lost; options and kernels stay. V is not filled here: take_frame or
// pelmora_motion_set_ignore must do it before it is read.
void adopt(pelmora_motion &m, uint8_t *planes, int width, int height) {
    delete[] m.planes;
    m.planes = planes;
    m.width = width;
    m.height = height;
    m.started = false;
    m.has_ignore = false;
    m.watched = static_cast<int64_t>(width) * height;
    m.frames = 0;
    m.phase = 0;
}

} // namespace

extern "C" {

pelmora_motion *pelmora_motion_create(void) {
    pelmora_motion *m = new (std::nothrow) pelmora_motion;
    if (!m)
        return nullptr;
    for (int i = 0; i < kOptionCount; ++i)
        m->option[i] = kOptions[i].def;
    m->kernels = kernels_for(current_path());
    return m;
}

void pelmora_motion_delete(pelmora_motion *motion) {
    if (!motion)
        return;
    delete[] motion->planes;
    delete motion;
}

int pelmora_motion_set_option(pelmora_motion *motion, int option, int value) {
    if (!motion || option < 1 || option >= kOptionCount || value < kOptions[option].lo || value > kOptions[option].hi)
        return PELMORA_MOTION_EINVAL;
    motion->option[option] = value;
    // These two options shape the update schedule that `phase` steps through, so it starts over
    // when either changes.
    if (option == PELMORA_MOTION_PERIOD || option == PELMORA_MOTION_STOPPED)
        motion->phase = 0;
    return 0;
}

int pelmora_motion_get_option(const pelmora_motion *motion, int option) {
    if (!motion || option < 1 || option >= kOptionCount)
        return PELMORA_MOTION_EINVAL;
    return motion->option[option];
}

// Non-zero mask bytes are ignored pixels; a NULL mask watches everything again. It may come before
// the first frame, in which case it fixes the size. A mask of another size than the model's
// discards the learned background, but nothing changes when the allocation fails.
int pelmora_motion_set_ignore(pelmora_motion *motion, const unsigned char *mask, int width, int height, int stride) {
    if (!motion)
        return PELMORA_MOTION_EINVAL;
    pelmora_motion &m = *motion;
    const uint8_t floor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FLOOR]);
    if (!mask) {
        if (m.has_ignore) {
            uint8_t *v = m.spread();
            for (size_t i = 0; i < m.pixels(); ++i)
                v[i] = v[i] == kIgnored ? floor : v[i];
            m.has_ignore = false;
            m.watched = static_cast<int64_t>(m.pixels());
            if (m.started)
                bounds_all(m);
        }
        return 0;
    }
    if (bad_size(width, height, stride))
        return PELMORA_MOTION_EINVAL;
    if (width != m.width || height != m.height || !m.planes) {
        uint8_t *planes = alloc_planes(width, height);
        if (!planes)
            return PELMORA_MOTION_ENOMEM;
        adopt(m, planes, width, height);
        std::memset(m.spread(), floor, m.pixels());
    }
    int64_t watched = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = row_of(mask, y, stride);
        uint8_t *v = m.spread() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            const bool ignored = row[x] != 0;
            // A pixel that becomes watched again restarts at the floor, since its old spread was
            // overwritten by the mark. One that stays watched keeps what it learned.
            v[x] = ignored ? kIgnored : v[x] == kIgnored ? floor : v[x];
            watched += !ignored;
        }
    }
    m.has_ignore = true;
    m.watched = watched;
    // Before the first frame there is no mean to build bounds from; take_frame does it then.
    if (m.started)
        bounds_all(m);
    return 0;
}

int pelmora_motion_apply(pelmora_motion *motion, const unsigned char *src, int width, int height, int stride,
                         imx_image *dst) {
    if (!motion || !src || !dst || bad_size(width, height, stride) ||
        imx_image_get_type_c(dst, 0) != IMX_TYPE_BINARY || imx_image_get_width(dst) != width ||
        imx_image_get_height(dst) != height)
        return PELMORA_MOTION_EINVAL;
    pelmora_motion &m = *motion;
    int flags = 0;
    uint8_t *fresh = nullptr;
    // Everything that can fail, these planes and the output's pixels, is obtained before adopt, so
    // an ENOMEM leaves the model as it was. RESTARTED is reported only when planes existed, not
    // for a very first frame.
    if (width != m.width || height != m.height || !m.planes) {
        if (m.planes)
            flags |= PELMORA_MOTION_RESTARTED;
        fresh = alloc_planes(width, height);
        if (!fresh)
            return PELMORA_MOTION_ENOMEM;
    }
    int dst_stride = 0;
    uint8_t *out = static_cast<uint8_t *>(imx_image_write_pixels_c(dst, 0, &dst_stride));
    if (!out) {
        delete[] fresh;
        return PELMORA_MOTION_ENOMEM;
    }
    if (fresh)
        adopt(m, fresh, width, height);

    const int warmup = m.option[PELMORA_MOTION_WARMUP];
    // Tested before the count goes up: with WARMUP 25 the first 25 frames only learn and give an
    // empty mask. WARMUP is at least 1, so a model not yet started is always warm and detection
    // never runs without bounds. Raising the option later can bring learning back.
    const bool warm = m.frames < warmup;
    if (!m.started) {
        take_frame(m, src, stride, true);
        m.started = true;
    } else if (warm) {
        for (int y = 0; y < height; ++y) {
            m.kernels->update(m, row_of(src, y, stride), nullptr, y, true, true, true);
            m.kernels->bounds(m, y);
        }
    }
    ++m.frames;
    if (warm) {
        clear_image(out, dst_stride, height);
        return flags | PELMORA_MOTION_LEARNING;
    }

    const int period = m.option[PELMORA_MOTION_PERIOD], stopped = m.option[PELMORA_MOTION_STOPPED];
    const uint32_t cycle = m.cycle();
    m.phase %= cycle;
    int64_t count = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = row_of(src, y, stride);
        const size_t off = static_cast<size_t>(y) * static_cast<size_t>(width);
        // Hides the result flags of the same name inside the loop. detect writes the row's bits
        // here, and the same row is then handed to update.
        uint64_t *flags = reinterpret_cast<uint64_t *>(out + static_cast<ptrdiff_t>(y) * dst_stride);
        count += m.kernels->detect(row, m.lower() + off, m.upper() + off, width, flags);
        // Spreads the updates over rows and frames. With PERIOD 4, phase 1 and a cycle above 3,
        // rows 0 to 2 give turns 1 to 3 and wait, while row 3 gives 4 and is updated. Detection
        // has already run, so an update affects only later frames.
        const uint32_t turn = m.phase + static_cast<uint32_t>(y) % cycle;
        if (turn % static_cast<uint32_t>(period) != 0)
            continue;
        const uint32_t update = turn / static_cast<uint32_t>(period);
        // With STOPPED 4, updates 0, 4, 8 and so on pass true for the foreground as well. The test
        // for 0 comes first because it also guards the modulo.
        const bool foreground_too = stopped > 0 && update % static_cast<uint32_t>(stopped) == 0;
        m.kernels->update(m, row, flags, y, false, foreground_too, update % 2 == 0);
        m.kernels->bounds(m, y);
    }
    m.phase = (m.phase + 1) % cycle;

    const int global = m.option[PELMORA_MOTION_GLOBAL];
    // Compares percentages without dividing. At 40 and 307200 watched pixels, 122880 detections
    // are still accepted and 122881 replace the mean with this frame and empty the mask. With
    // every pixel ignored nothing is detected, so it cannot trigger.
    if (global < 100 && count * 100 > static_cast<int64_t>(global) * m.watched) {
        take_frame(m, src, stride, false);
        clear_image(out, dst_stride, height);
        flags |= PELMORA_MOTION_RELEARNED;
    }
    return flags;
}

// Frames applied since the size last changed, warm-up included; relearning does not reset it. NULL
// gives 0.
long long pelmora_motion_frames(const pelmora_motion *motion) { return motion ? motion->frames : 0; }

} // extern "C"
