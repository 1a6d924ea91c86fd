/* motion_kernels.h - private: the row kernels, included by motion.cpp
 * (portable) and motion_avx2.cpp (compiled for AVX2) inside a namespace of
 * their own, after defining kPack64 (pack flags 8 at a time in 64-bit
 * words, else 4 at a time in 32-bit ones). Byte arithmetic throughout, so
 * that the compiler vectorises the loops for the machine at hand; every
 * instance gives the same results. */

// Eight (or four) bytes of 0 or 1 become the low bits of a word, the first
// byte the least significant bit: each byte's flag lands in the top byte of
// the product, at a bit of its own, and no partial sum carries.
inline uint64_t pack_bytes(const uint8_t *b, int n) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little && kPack64) {
        for (int g = 0; g < n; g += 8) {
            uint64_t x;
            std::memcpy(&x, b + g, 8);
            word |= ((x * 0x0102040810204080ull) >> 56) << g;
        }
    } else if constexpr (std::endian::native == std::endian::little) {
        // A 32-bit multiply per four pixels: cheap on 32-bit targets.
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

// The top bit of each byte of the result is set where that byte of x is
// below y's, unsigned, and every other bit is clear. The low seven bits
// are compared in d, whose bytes cannot borrow from each other ((x | H)'s
// byte is at least 128, (y & ~H)'s at most 127); the top bits decide where
// they differ.
inline uint32_t below_bytes(uint32_t x, uint32_t y) {
    constexpr uint32_t H = 0x80808080u;
    const uint32_t d = (x | H) - (y & ~H); // top bit: x's low seven >= y's
    return ((~x & y) | (~(x ^ y) & ~d)) & H;
}

// Four bytes as a little-endian word: byte i in bits 8i..8i+7.
template <bool Aligned>
inline uint32_t load4(const uint8_t *p) {
    if constexpr (Aligned) {
        uint32_t v;
        std::memcpy(&v, __builtin_assume_aligned(p, 4), 4);
        return v;
    } else {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
}

// The motion bits of 32 pixels, pixel j in bit j.
template <bool Aligned>
inline uint32_t flags32(const uint8_t *src, const uint8_t *lo, const uint8_t *hi) {
    // Each group's four bits enter at the top and move down four places a
    // group: a fixed shift, and few registers for a 32-bit target.
    uint32_t word = 0;
#pragma GCC unroll 1
    for (int g = 0; g < 8; ++g) {
        const uint32_t i = load4<Aligned>(src + 4 * g);
        const uint32_t out =
            (below_bytes(i, load4<Aligned>(lo + 4 * g)) | below_bytes(load4<Aligned>(hi + 4 * g), i)) >> 7;
        word = (word >> 4) | ((out * 0x01020408u) >> 24) << 28;
    }
    return word;
}

// Motion bits of a row into its words; returns how many are set.
int64_t detect_row(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int width, uint64_t *dst) {
    int64_t count = 0;
    alignas(16) uint8_t flags[64];
    int x = 0, k = 0;
    if constexpr (kPack64) {
        for (; x + 64 <= width; x += 64, ++k) {
            for (int j = 0; j < 64; ++j)
                flags[j] = static_cast<uint8_t>((src[x + j] < lo[x + j]) | (src[x + j] > hi[x + j]));
            const uint64_t w = pack_bytes(flags, 64);
            dst[k] = w;
            count += std::popcount(w);
        }
    } else if constexpr (std::endian::native == std::endian::little) {
        // Four pixels per 32-bit word, for targets without vector units;
        // word loads where the rows allow them (they need not on the target).
        const bool aligned = ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(lo) |
                               reinterpret_cast<uintptr_t>(hi)) &
                              3) == 0;
        for (; x + 64 <= width; x += 64, ++k) {
            const uint32_t a = aligned ? flags32<true>(src + x, lo + x, hi + x)
                                       : flags32<false>(src + x, lo + x, hi + x);
            const uint32_t b = aligned ? flags32<true>(src + x + 32, lo + x + 32, hi + x + 32)
                                       : flags32<false>(src + x + 32, lo + x + 32, hi + x + 32);
            dst[k] = a | static_cast<uint64_t>(b) << 32;
            count += std::popcount(a) + std::popcount(b);
        }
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
        uint8_t *__restrict cmin = m.col_min(), *__restrict cmax = m.col_max();
        const auto row = [&](int r) {
            return m.mean() + static_cast<size_t>(std::clamp(r, 0, m.height - 1)) * static_cast<size_t>(w);
        };
        if constexpr (R == 1) {
            // The default in one pass; rows past the frame's edges repeat the
            // edge row, which changes no minimum or maximum.
            const uint8_t *__restrict a = row(y - 1), *__restrict b = row(y), *__restrict c = row(y + 1);
            for (int x = 0; x < w; ++x) {
                cmin[x] = std::min(std::min(a[x], b[x]), c[x]);
                cmax[x] = std::max(std::max(a[x], b[x]), c[x]);
            }
        } else {
            std::memcpy(cmin, row(y - R), static_cast<size_t>(w));
            std::memcpy(cmax, row(y - R), static_cast<size_t>(w));
            for (int r = y - R + 1; r <= y + R; ++r) {
                const uint8_t *__restrict next = row(r);
                for (int x = 0; x < w; ++x) {
                    cmin[x] = std::min(cmin[x], next[x]);
                    cmax[x] = std::max(cmax[x], next[x]);
                }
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

// The kernels of this instance.
void update(pelmora_motion &m, const uint8_t *src, int y, bool warm, bool foreground_too, bool spread_too) {
    if (warm)
        update_row<true, true>(m, src, y, true);
    else if (spread_too)
        update_row<false, true>(m, src, y, foreground_too);
    else
        update_row<false, false>(m, src, y, foreground_too);
}
constexpr motion_kernels kKernels{detect_row, bounds_row, update};
