/* motion_kernels.h - private: the row kernels, included by motion.cpp
 * (portable) and motion_avx2.cpp (compiled for AVX2) inside a namespace of
 * their own, after defining kPack64 (pack flags 8 at a time in 64-bit
 * words, else 4 at a time in 32-bit ones) and kSwar (the test, the update
 * and the bounds on the four bytes of 32-bit words, for cores without a
 * vector unit; else byte loops that the compiler vectorises). Every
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

// Lanes: the four bytes of a word, pixel x of a group in byte x (the word
// loaded little-endian).
using Word = uint32_t;
constexpr int kLanes = sizeof(Word);
constexpr bool kLaneKernels = kSwar && std::endian::native == std::endian::little;

constexpr Word lanes(uint8_t b) { return static_cast<Word>(~Word{0} / 255 * b); }

// The top bit of each lane is set where x's byte is below y's, unsigned;
// the low seven bits are left over. The lane holds (~x + y) / 2, rounded
// down, as (~x & y) + ((~x ^ y) >> 1): it reaches 128 just where y > x,
// and no lane carries into the next.
inline Word below_top(Word x, Word y) { return (y & ~x) + (lanes(0x7f) & ~((x ^ y) >> 1)); }
// The top bits as 1 or as 0xff in each lane.
inline Word lane_ones(Word t) { return (t >> 7) & lanes(1); }
inline Word lane_full(Word t) { return lane_ones(t) * 255; }
inline Word lane_min(Word a, Word b) { return b ^ ((a ^ b) & lane_full(below_top(a, b))); }
inline Word lane_max(Word a, Word b) { return a ^ ((a ^ b) & lane_full(below_top(a, b))); }
inline void lane_min_max(Word a, Word b, Word &mn, Word &mx) {
    const Word swap = (a ^ b) & lane_full(below_top(a, b));
    mn = b ^ swap;
    mx = a ^ swap;
}
template <bool Aligned>
inline Word load_word(const uint8_t *p) {
    Word w;
    if constexpr (Aligned)
        std::memcpy(&w, __builtin_assume_aligned(p, sizeof(Word)), sizeof w);
    else
        std::memcpy(&w, p, sizeof w);
    return w;
}
template <bool Aligned>
inline void store_word(uint8_t *p, Word w) {
    if constexpr (Aligned)
        std::memcpy(__builtin_assume_aligned(p, sizeof(Word)), &w, sizeof w);
    else
        std::memcpy(p, &w, sizeof w);
}
// Rows start anywhere (odd widths, strides, frames). Word loads from any
// address cost what aligned ones do on these machines; the target (ARMv5)
// has none, and takes the byte loops for rows that do not start on a word.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
constexpr bool kUnalignedWords = true;
#else
constexpr bool kUnalignedWords = false;
#endif
template <class... P>
inline bool words_aligned(const P *...p) {
    return ((reinterpret_cast<uintptr_t>(p) | ...) & (kLanes - 1)) == 0;
}

// The motion flags (0 or 1) of the lanes of the group of pixels at x.
template <bool Aligned>
inline Word motion_ones(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int x) {
    const Word i = load_word<Aligned>(src + x);
    return lane_ones(below_top(i, load_word<Aligned>(lo + x)) | below_top(load_word<Aligned>(hi + x), i));
}

// The motion bits of 32 pixels, pixel j in bit j; their lanes' flags are
// summed into `ones`. The rows' pointers move past them.
template <bool Aligned>
inline uint32_t flags32(const uint8_t *&src, const uint8_t *&lo, const uint8_t *&hi, Word &ones) {
    uint32_t word = 0;
    // Two groups a product: each lane's flag lands in the top byte, at a
    // bit of its own, the second group's four bits up, and no partial sum
    // carries. The multiply stays one instruction, where the compiler would
    // spend four on the constant. Each product's byte enters at the top and
    // moves down a byte a step: a fixed shift, and few registers.
    uint32_t spread = 0x01020408u;
    __asm__("" : "+r"(spread));
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
        const Word a = motion_ones<Aligned>(src, lo, hi, 0), b = motion_ones<Aligned>(src, lo, hi, 4);
        src += 8;
        lo += 8;
        hi += 8;
        ones += a + b;
        word = word >> 8 | (((a | b << 4) * spread) & 0xff000000u);
    }
    return word;
}

template <bool Aligned>
int64_t detect_words(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int width, uint64_t *dst) {
    int64_t count = 0;
    for (int k = 0; k < width / 64; ++k) {
        // At most 16 a lane: the sum of the lanes fits the top one.
        Word ones = 0;
        const uint32_t a = flags32<Aligned>(src, lo, hi, ones);
        const uint32_t b = flags32<Aligned>(src, lo, hi, ones);
        dst[k] = a | static_cast<uint64_t>(b) << 32;
        count += static_cast<int64_t>((ones * lanes(1)) >> (8 * (kLanes - 1)));
    }
    return count;
}

// Motion bits of a row into its words; returns how many are set.
int64_t detect_row(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int width, uint64_t *dst) {
    int64_t count = 0;
    alignas(16) uint8_t flags[64];
    int x = 0, k = 0;
    bool words = false;
    if constexpr (kLaneKernels) {
        if (words_aligned(src, lo, hi)) {
            count = detect_words<true>(src, lo, hi, width, dst);
            words = true;
        } else if constexpr (kUnalignedWords) {
            count = detect_words<false>(src, lo, hi, width, dst);
            words = true;
        }
    }
    if (words) {
        x = width & ~63;
        k = width / 64;
    } else {
        for (; x + 64 <= width; x += 64, ++k) {
            for (int j = 0; j < 64; ++j)
                flags[j] = static_cast<uint8_t>((src[x + j] < lo[x + j]) | (src[x + j] > hi[x + j]));
            const uint64_t w = pack_bytes(flags, 64);
            dst[k] = w;
            count += std::popcount(w);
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

// lo = max(mn - v, 0) and hi = min(mx + v, 255) in every lane.
inline Word lower_bound(Word mn, Word v) { return mn - lane_min(mn, v); }
inline Word upper_bound(Word mx, Word v) { return mx + lane_min(v, ~mx); }

// The lane kernels of bounds_row for JITTER 0 and 1 over the row's whole
// words; returns where the bytes left over start.
template <int R, bool Aligned>
int bounds_words(const pelmora_motion &m, int y) {
    const int w = m.width, end = w & ~(kLanes - 1);
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    const uint8_t *v = m.spread() + off;
    uint8_t *lo = m.lower() + off, *hi = m.upper() + off;
    if constexpr (R == 0) {
        const uint8_t *mean = m.mean() + off;
        for (int x = 0; x < end; x += kLanes) {
            const Word mu = load_word<Aligned>(mean + x), s = load_word<Aligned>(v + x);
            store_word<Aligned>(lo + x, lower_bound(mu, s));
            store_word<Aligned>(hi + x, upper_bound(mu, s));
        }
    } else {
        static_assert(R == 1);
        // Rows past the frame's edges repeat the edge row, and a column at
        // its edges takes itself as the missing neighbour: neither changes
        // a minimum or maximum.
        uint8_t *cmin = m.col_min(), *cmax = m.col_max();
        const auto row = [&](int r) {
            return m.mean() + static_cast<size_t>(std::clamp(r, 0, m.height - 1)) * static_cast<size_t>(w);
        };
        const uint8_t *a = row(y - 1), *b = row(y), *c = row(y + 1);
        // The column extremes of the bytes left over, for the byte code.
        for (int x = end; x < w; ++x) {
            cmin[x] = std::min(std::min(a[x], b[x]), c[x]);
            cmax[x] = std::max(std::max(a[x], b[x]), c[x]);
        }
        if (end == 0)
            return 0;
        const auto column = [&](int x, Word &mn, Word &mx) {
            const Word cw = load_word<Aligned>(c + x);
            lane_min_max(load_word<Aligned>(a + x), load_word<Aligned>(b + x), mn, mx);
            mn = lane_min(mn, cw);
            mx = lane_max(mx, cw);
        };
        constexpr int top = 8 * (kLanes - 1);
        // The row's extremes of the word at x from its column extremes and
        // the bytes beside it.
        const auto put = [&](int x, Word mn, Word mx, Word mn_l, Word mx_l, Word mn_r, Word mx_r) {
            const Word s = load_word<Aligned>(v + x);
            store_word<Aligned>(lo + x,
                                lower_bound(lane_min(lane_min(mn << 8 | mn_l, mn), mn >> 8 | mn_r << top), s));
            store_word<Aligned>(hi + x,
                                upper_bound(lane_max(lane_max(mx << 8 | mx_l, mx), mx >> 8 | mx_r << top), s));
        };
        Word mn, mx;
        column(0, mn, mx);
        Word mn_l = mn & 0xff, mx_l = mx & 0xff;
        int x = 0;
        for (; x + kLanes < end; x += kLanes) {
            Word mn_n, mx_n;
            column(x + kLanes, mn_n, mx_n);
            put(x, mn, mx, mn_l, mx_l, mn_n & 0xff, mx_n & 0xff);
            mn_l = mn >> top;
            mx_l = mx >> top;
            mn = mn_n;
            mx = mx_n;
        }
        if (end < w) {
            put(x, mn, mx, mn_l, mx_l, cmin[end], cmax[end]);
            cmin[end - 1] = static_cast<uint8_t>(mn >> top);
            cmax[end - 1] = static_cast<uint8_t>(mx >> top);
        } else {
            put(x, mn, mx, mn_l, mx_l, mn >> top, mx >> top);
        }
    }
    return end;
}

// The bounds of row y from the means of the rows within R of it and the
// row's spreads. Neighbour rows give their means as they are now.
template <int R>
void bounds_row(const pelmora_motion &m, int y) {
    const int w = m.width;
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    const uint8_t *v = m.spread() + off;
    uint8_t *lo = m.lower() + off, *hi = m.upper() + off;
    int start = 0;
    if constexpr (kLaneKernels && R <= 1) {
        const uint8_t *mean = m.mean() + off;
        const bool aligned = R == 0 ? words_aligned(mean, v, lo, hi)
                                    : words_aligned(mean, m.col_min(), m.col_max(), v, lo, hi);
        if (aligned)
            start = bounds_words<R, true>(m, y);
        else if constexpr (kUnalignedWords)
            start = bounds_words<R, false>(m, y);
    }
    if constexpr (R == 0) {
        const uint8_t *mean = m.mean() + off;
        for (int x = start; x < w; ++x) {
            lo[x] = static_cast<uint8_t>(std::max(mean[x] - v[x], 0));
            hi[x] = static_cast<uint8_t>(std::min(mean[x] + v[x], 255));
        }
        return;
    } else {
        uint8_t *__restrict cmin = m.col_min(), *__restrict cmax = m.col_max();
        const auto row = [&](int r) {
            return m.mean() + static_cast<size_t>(std::clamp(r, 0, m.height - 1)) * static_cast<size_t>(w);
        };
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
        if (start > 0) {
            // The lane kernel left the column extremes of the whole row.
            for (int x = start; x < w; ++x)
                clipped(x);
            return;
        }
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

// The lane kernel of update_row after the warm-up, over the row's whole
// words; returns where the bytes left over start.
template <bool Spread, bool Aligned>
int update_words(pelmora_motion &m, const uint8_t *src, const uint64_t *flags, int y, bool foreground_too) {
    const int w = m.width, end = w & ~(kLanes - 1);
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    uint8_t *mean = m.mean() + off, *v = m.spread() + off;
    const Word factor = static_cast<Word>(m.option[PELMORA_MOTION_FACTOR]);
    const Word floor = lanes(static_cast<uint8_t>(m.option[PELMORA_MOTION_FLOOR]));
    // Past 254 / factor the target is 255 or more, which moves a spread of
    // at most 254 as 254 does: so the products never leave their lanes.
    const Word big = lanes(static_cast<uint8_t>(kMaxSpread / m.option[PELMORA_MOTION_FACTOR]));
    const Word allow = foreground_too ? lanes(0x80) : 0;
    // The lanes take the test's answers from the row's motion bits: bit j of
    // four lands at the top of byte j, and no partial sum carries.
    const uint8_t *bits = reinterpret_cast<const uint8_t *>(flags);
    uint32_t spread_bits = 0x10204080u;
    __asm__("" : "+r"(spread_bits));
    for (int x = 0; x < end; x += kLanes) {
        const Word i = load_word<Aligned>(src + x), mu = load_word<Aligned>(mean + x);
        const Word fg = ((bits[x >> 3] >> (x & 7)) & 0xfu) * spread_bits;
        const Word learn = (~fg | allow) & lanes(0x80);
        const Word under = below_top(i, mu);
        const Word next_mu = mu + lane_ones(below_top(mu, i) & learn) - lane_ones(under & learn);
        store_word<Aligned>(mean + x, next_mu);
        if constexpr (Spread) {
            // i stands to the new mean as it did to the old one (or equals it).
            const Word swap = (i ^ next_mu) & lane_full(under);
            const Word d = (i ^ swap) - (next_mu ^ swap);
            const Word sat = lane_full(below_top(big, d));
            const Word target = ((d & ~sat) * factor) | (sat & lanes(kMaxSpread));
            const Word s = load_word<Aligned>(v + x);
            const Word next = lane_max(s + lane_ones(below_top(s, target)) - lane_ones(below_top(target, s)), floor);
            // An ignored pixel's 255, and foreground that does not learn, stay.
            const Word keep = lane_full(~learn | (((s & lanes(0x7f)) + lanes(1)) & s));
            store_word<Aligned>(v + x, next ^ ((next ^ s) & keep));
        }
    }
    return end;
}

// One update of row y. Foreground (tested against the row's bounds before
// the update) learns only when `foreground_too`: its mean and spread stay
// otherwise. The spread steps when `spread_too`. In the warm-up every pixel
// counts as background and the mean moves by a quarter of the difference
// (at least one level), so that what the first frames showed fades fast.
template <bool Warm, bool Spread>
void update_row(pelmora_motion &m, const uint8_t *src, const uint64_t *flags, int y, bool foreground_too) {
    const int w = m.width;
    const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
    uint8_t *__restrict mean = m.mean() + off, *__restrict v = m.spread() + off;
    const uint8_t *__restrict lo = m.lower() + off, *__restrict hi = m.upper() + off;
    const uint8_t factor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FACTOR]);
    const uint8_t floor = static_cast<uint8_t>(m.option[PELMORA_MOTION_FLOOR]);
    const uint8_t big = static_cast<uint8_t>(255 / factor); // d * factor saturates above
    const uint8_t allow_fg = foreground_too ? 1 : 0;
    int start = 0;
    if constexpr (kLaneKernels && !Warm) {
        if (words_aligned(src, mean, v))
            start = update_words<Spread, true>(m, src, flags, y, foreground_too);
        else if constexpr (kUnalignedWords)
            start = update_words<Spread, false>(m, src, flags, y, foreground_too);
    }
    // Byte arithmetic throughout, so that the loop vectorises.
    for (int x = start; x < w; ++x) {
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
void update(pelmora_motion &m, const uint8_t *src, const uint64_t *flags, int y, bool warm, bool foreground_too,
            bool spread_too) {
    if (warm)
        update_row<true, true>(m, src, flags, y, true);
    else if (spread_too)
        update_row<false, true>(m, src, flags, y, foreground_too);
    else
        update_row<false, false>(m, src, flags, y, foreground_too);
}
constexpr motion_kernels kKernels{detect_row, bounds_row, update};
