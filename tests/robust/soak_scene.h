// A moving 320 x 240 scene for long runs: boxes that cross (merges and
// splits), one that blinks (held and picked up, or ended), one that breaks
// in two for a while, a large blob now and then, and noise pixels. Frame f
// depends only on f % kPeriod, so the tracker's state, and with it the heap,
// repeats every kPeriod frames: memory at frame 10 000 and at frame 1 000 000
// must be the same.
#pragma once

#include "pelmora.h"
#include "imx.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace soak {

constexpr int kWidth = 320, kHeight = 240;
constexpr int64_t kPeriod = 1000;
constexpr int64_t kFrameNs = 40000000; // 25 frames per second

// Position on a back-and-forth path of `period` frames between lo and hi.
inline int sweep(int64_t f, int64_t period, int lo, int hi) {
    const int64_t p = f % period, half = period / 2;
    const int64_t k = p < half ? p : period - p;
    return lo + static_cast<int>((hi - lo) * k / half);
}

inline void fill(uint8_t *p, int stride, int x, int y, int w, int h) {
    for (int r = std::max(0, y); r < std::min(kHeight, y + h); ++r)
        for (int c = std::max(0, x); c < std::min(kWidth, x + w); ++c)
            p[static_cast<size_t>(r) * stride + (c >> 3)] |= static_cast<uint8_t>(1u << (c & 7));
}

// The mask of frame f, a new image owned by the caller, stamped f * 40 ms.
inline imx_image *make_frame(int64_t f) {
    imx_image *m = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, kWidth, kHeight, 0);
    if (!m)
        return nullptr;
    imx_image_set_time(m, f * kFrameNs);
    int stride = 0;
    auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(m, 0, &stride));
    const int64_t q = f % kPeriod;
    fill(p, stride, sweep(q, 500, 10, 280), 40, 24, 16);                        // across the top
    fill(p, stride, 200, sweep(q, 250, 10, 210), 16, 24);                       // up and down, crossing it
    fill(p, stride, sweep(q, 1000, 20, 260), sweep(q, 1000, 120, 200), 20, 20); // diagonal
    // Blinks: gone 4 frames (picked up again) every 100, 20 frames once.
    if (!(q % 100 >= 50 && q % 100 < 54) && !(q >= 700 && q < 720))
        fill(p, stride, 60, 150, 18, 14);
    // Breaks in two, 12 columns apart, for 50 of every 200 frames.
    if (q % 200 >= 100 && q % 200 < 150) {
        fill(p, stride, 120, 200, 10, 12);
        fill(p, stride, 142, 200, 10, 12);
    } else {
        fill(p, stride, 120, 200, 32, 12);
    }
    if (q >= 300 && q < 310)
        fill(p, stride, 30, 70, 100, 80);
    std::mt19937 noise(static_cast<uint32_t>(q));
    for (int i = 0; i < 20; ++i)
        fill(p, stride, static_cast<int>(noise() % kWidth), static_cast<int>(noise() % kHeight), 1, 1);
    return m;
}

// Events of a run, counted by callbacks whose context is a `counts`.
struct counts {
    int64_t updates = 0, merges = 0, splits = 0, removes = 0;
    static void on_update(int, const imx_image *, const int *, void *c) { ++static_cast<counts *>(c)->updates; }
    static void on_split(int, const int *, int, void *c) { ++static_cast<counts *>(c)->splits; }
    static void on_merge(int, const int *, int, void *c) { ++static_cast<counts *>(c)->merges; }
    static void on_remove(int, void *c) { ++static_cast<counts *>(c)->removes; }
};

inline tracker *make_tracker(counts *c) {
    return pelmora_create(counts::on_update, counts::on_split, counts::on_merge, counts::on_remove, c, nullptr);
}

// One frame through the tracker, as a host does it: a new mask, analysed,
// deleted. The result of pelmora_analyze.
inline int analyze_frame(tracker *t, int64_t f) {
    imx_image *m = make_frame(f);
    const int r = pelmora_analyze(t, m);
    imx_image_delete(m);
    return r;
}

// Bytes the allocator has handed out and not had back; 0 where unknown.
inline int64_t heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return static_cast<int64_t>(mallinfo2().uordblks);
#else
    return 0;
#endif
}

// Peak resident set size in KiB (VmHWM), or -1.
inline long peak_rss_kib() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

} // namespace soak
