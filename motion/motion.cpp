// motion.cpp - the sigma-delta background model behind pelmora_motion.h.
//
// Four planes of one byte per pixel: the mean M, the spread V (255 marks an
// ignored pixel), and the bounds lo and hi a frame is tested against, kept
// from the last update of each row so that the test of a frame reads three
// bytes per pixel. An ignored pixel's V of 255 makes its bounds 0 and 255,
// which no frame falls outside of: the test needs no mask of its own.
#include "pelmora_motion.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kIgnored = 255;
constexpr uint8_t kMaxSpread = 254;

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
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Eight (or four) bytes of 0 or 1 become the low bits of a word, the first
// byte the least significant bit: each byte's flag lands in the top byte of
// the product, at a bit of its own, and no partial sum carries.
inline uint64_t pack_bytes(const uint8_t *b, int n) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little && sizeof(void *) == 8) {
        for (int g = 0; g < n; g += 8) {
            uint64_t x;
            std::memcpy(&x, b + g, 8);
            word |= ((x * 0x0102040810204080ull) >> 56) << g;
        }
    } else if constexpr (std::endian::native == std::endian::little) {
        // 32-bit targets: a 32-bit multiply per four pixels.
        for (int g = 0; g < n; g += 4) {
            uint32_t x;
            std::memcpy(&x, b + g, 4);
            word |= static_cast<uint64_t>((x * 0x01020408u) >> 24) << g;
        }
    } else {
        for (int g = 0; g < n; ++g)
            word |= static_cast<uint64_t>(b[g]) << g;
    }
    return word;
}

} // namespace

struct pelmora_motion {
    int option[kOptionCount];
    int width = 0, height = 0; // the model's size; 0 before any
    bool started = false;      // M holds a frame
    bool has_ignore = false;
    int64_t watched = 0;  // pixels not ignored
    long long frames = 0; // since the start
    uint32_t phase = 0;   // the row schedule, modulo cycle()
    uint8_t *planes = nullptr;

    size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    uint8_t *mean() const { return planes; }
    uint8_t *spread() const { return planes + pixels(); }
    uint8_t *lower() const { return planes + 2 * pixels(); }
    uint8_t *upper() const { return planes + 3 * pixels(); }
    // Two rows of column minima and maxima follow the planes.
    uint8_t *col_min() const { return planes + 4 * pixels(); }
    uint8_t *col_max() const { return planes + 4 * pixels() + static_cast<size_t>(width); }
    uint32_t cycle() const {
        // A multiple of the period, of 2 (the spread's turn) and of STOPPED,
        // so that wrapping the phase changes no row's turn.
        return static_cast<uint32_t>(option[PELMORA_MOTION_PERIOD] * 2 * std::max(option[PELMORA_MOTION_STOPPED], 1));
    }
};

namespace {

bool bad_size(int width, int height, int stride) {
    return width < 1 || height < 1 || static_cast<int64_t>(width) * height > PELMORA_MOTION_MAX_PIXELS ||
           (stride < 0 ? -static_cast<int64_t>(stride) : stride) < width;
}

const uint8_t *row_of(const unsigned char *base, int y, int stride) {
    return base + static_cast<ptrdiff_t>(y) * stride;
}

// Motion bits of a row into its words; returns how many are set.
int64_t detect_row(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int width, uint64_t *dst) {
    int64_t count = 0;
    alignas(16) uint8_t flags[64];
    int x = 0, k = 0;
    for (; x + 64 <= width; x += 64, ++k) {
        for (int j = 0; j < 64; ++j)
            flags[j] = static_cast<uint8_t>((src[x + j] < lo[x + j]) | (src[x + j] > hi[x + j]));
        const uint64_t w = pack_bytes(flags, 64);
        dst[k] = w;
        count += std::popcount(w);
    }
    if (x < width) {
        const int n = width - x;
        std::memset(flags, 0, sizeof flags);
        for (int j = 0; j < n; ++j)
            flags[j] = static_cast<uint8_t>((src[x + j] < lo[x + j]) | (src[x + j] > hi[x + j]));
        const uint64_t w = pack_bytes(flags, (n + 7) & ~7);
        dst[k] = w;
        count += std::popcount(w);
    }
    return count;
}

// The bounds of row y from the means of the rows within R of it and the
// row's spreads. Neighbour rows give their means as they are now.
template <int R>
void bounds_row(const pelmora_motion &m, int y) {
    const int w = m.width;
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    const uint8_t *v = m.spread() + off;
    uint8_t *lo = m.lower() + off, *hi = m.upper() + off;
    if constexpr (R == 0) {
        const uint8_t *mean = m.mean() + off;
        for (int x = 0; x < w; ++x) {
            lo[x] = static_cast<uint8_t>(std::max(mean[x] - v[x], 0));
            hi[x] = static_cast<uint8_t>(std::min(mean[x] + v[x], 255));
        }
        return;
    } else {
        uint8_t *cmin = m.col_min(), *cmax = m.col_max();
        const int y0 = std::max(y - R, 0), y1 = std::min(y + R, m.height - 1);
        const uint8_t *first = m.mean() + static_cast<size_t>(y0) * static_cast<size_t>(w);
        std::memcpy(cmin, first, static_cast<size_t>(w));
        std::memcpy(cmax, first, static_cast<size_t>(w));
        for (int r = y0 + 1; r <= y1; ++r) {
            const uint8_t *row = m.mean() + static_cast<size_t>(r) * static_cast<size_t>(w);
            for (int x = 0; x < w; ++x) {
                cmin[x] = std::min(cmin[x], row[x]);
                cmax[x] = std::max(cmax[x], row[x]);
            }
        }
        const auto put = [&](int x, int mn, int mx) {
            lo[x] = static_cast<uint8_t>(std::max(mn - v[x], 0));
            hi[x] = static_cast<uint8_t>(std::min(mx + v[x], 255));
        };
        // The columns near the ends see fewer neighbours.
        const auto clipped = [&](int x) {
            int mn = 255, mx = 0;
            for (int i = std::max(x - R, 0); i <= std::min(x + R, w - 1); ++i) {
                mn = std::min<int>(mn, cmin[i]);
                mx = std::max<int>(mx, cmax[i]);
            }
            put(x, mn, mx);
        };
        const int inner_end = w - R;
        int x = 0;
        for (; x < std::min(R, w); ++x)
            clipped(x);
        for (; x < inner_end; ++x) {
            uint8_t mn = cmin[x - R], mx = cmax[x - R];
            for (int i = -R + 1; i <= R; ++i) {
                mn = std::min(mn, cmin[x + i]);
                mx = std::max(mx, cmax[x + i]);
            }
            lo[x] = static_cast<uint8_t>(std::max(mn - v[x], 0));
            hi[x] = static_cast<uint8_t>(std::min(mx + v[x], 255));
        }
        for (; x < w; ++x)
            clipped(x);
    }
}

void bounds_row(const pelmora_motion &m, int y) {
    switch (m.option[PELMORA_MOTION_JITTER]) {
    case 0: bounds_row<0>(m, y); break;
    case 1: bounds_row<1>(m, y); break;
    case 2: bounds_row<2>(m, y); break;
    default: bounds_row<3>(m, y); break;
    }
}

void bounds_all(const pelmora_motion &m) {
    for (int y = 0; y < m.height; ++y)
        bounds_row(m, y);
}

// One update of row y. Foreground (tested against the row's bounds before
// the update) learns only when `foreground_too`: its mean and spread stay
// otherwise. The spread steps when `spread_too`. In the warm-up every pixel
// counts as background and the mean moves by a quarter of the difference
// (at least one level), so that what the first frames showed fades fast.
template <bool Warm, bool Spread>
void update_row(pelmora_motion &m, const uint8_t *src, int y, bool foreground_too) {
    const int w = m.width;
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    uint8_t *__restrict mean = m.mean() + off, *__restrict v = m.spread() + off;
    const uint8_t *__restrict lo = m.lower() + off, *__restrict hi = m.upper() + off;
    const uint8_t factor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FACTOR]);
    const uint8_t floor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FLOOR]);
    const uint8_t big = static_cast<uint8_t>(255 / factor); // d * factor saturates above
    const uint8_t allow_fg = foreground_too ? 1 : 0;
    // Byte arithmetic throughout, so that the loop vectorises.
    for (int x = 0; x < w; ++x) {
        const uint8_t i = src[x], mu = mean[x], s = v[x];
        uint8_t next_mu;
        uint8_t learn = 1;
        if constexpr (Warm) {
            const int d = i - mu;
            next_mu = static_cast<uint8_t>(mu + (d > 0 ? (d + 3) >> 2 : -((3 - d) >> 2)));
        } else {
            learn = static_cast<uint8_t>((((i < lo[x]) | (i > hi[x])) ^ 1) | allow_fg);
            next_mu = static_cast<uint8_t>(mu + (learn & (i > mu)) - (learn & (i < mu)));
        }
        mean[x] = next_mu;
        if constexpr (Spread) {
            const uint8_t d = static_cast<uint8_t>(std::max(i, next_mu) - std::min(i, next_mu));
            const uint8_t target = d > big ? uint8_t{255} : static_cast<uint8_t>(d * factor);
            uint8_t next = static_cast<uint8_t>(s + (target > s) - (target < s));
            next = std::max(std::min(next, kMaxSpread), floor);
            v[x] = (s == kIgnored) | (learn == 0) ? s : next;
        }
    }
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
        for (size_t i = 0; i < m.pixels(); ++i)
            v[i] = m.has_ignore && v[i] == kIgnored ? kIgnored : floor;
    }
    bounds_all(m);
}

void clear_image(uint8_t *dst, int dst_stride, int height) {
    for (int y = 0; y < height; ++y)
        std::memset(dst + static_cast<ptrdiff_t>(y) * dst_stride, 0, static_cast<size_t>(dst_stride));
}

// Planes for a new size, not started; NULL when memory runs out.
uint8_t *alloc_planes(int width, int height) {
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    return new (std::nothrow) uint8_t[4 * n + 2 * static_cast<size_t>(width)];
}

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
    if (option == PELMORA_MOTION_PERIOD || option == PELMORA_MOTION_STOPPED)
        motion->phase = 0;
    return 0;
}

int pelmora_motion_get_option(const pelmora_motion *motion, int option) {
    if (!motion || option < 1 || option >= kOptionCount)
        return PELMORA_MOTION_EINVAL;
    return motion->option[option];
}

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
            v[x] = ignored ? kIgnored : v[x] == kIgnored ? floor : v[x];
            watched += !ignored;
        }
    }
    m.has_ignore = true;
    m.watched = watched;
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
    const bool warm = m.frames < warmup;
    if (!m.started) {
        take_frame(m, src, stride, true);
        m.started = true;
    } else if (warm) {
        for (int y = 0; y < height; ++y) {
            update_row<true, true>(m, row_of(src, y, stride), y, true);
            bounds_row(m, y);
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
        count += detect_row(row, m.lower() + off, m.upper() + off, width,
                            reinterpret_cast<uint64_t *>(out + static_cast<ptrdiff_t>(y) * dst_stride));
        const uint32_t turn = m.phase + static_cast<uint32_t>(y) % cycle;
        if (turn % static_cast<uint32_t>(period) != 0)
            continue;
        const uint32_t update = turn / static_cast<uint32_t>(period);
        const bool foreground_too = stopped > 0 && update % static_cast<uint32_t>(stopped) == 0;
        if (update % 2 == 0)
            update_row<false, true>(m, row, y, foreground_too);
        else
            update_row<false, false>(m, row, y, foreground_too);
        bounds_row(m, y);
    }
    m.phase = (m.phase + 1) % cycle;

    const int global = m.option[PELMORA_MOTION_GLOBAL];
    if (global < 100 && count * 100 > static_cast<int64_t>(global) * m.watched) {
        take_frame(m, src, stride, false);
        clear_image(out, dst_stride, height);
        flags |= PELMORA_MOTION_RELEARNED;
    }
    return flags;
}

long long pelmora_motion_frames(const pelmora_motion *motion) { return motion ? motion->frames : 0; }

} // extern "C"
