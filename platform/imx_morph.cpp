// Closing and opening of packed binary images with a square element.
//
// A square is separable, so each dilation is a vertical pass (OR of 2r+1
// rows) followed by a horizontal one (OR of 2r+1 bits), both on 64-bit words
// and with a cost per word that does not depend on r. An erosion is the
// dilation of the complement: outside the image counts as set for it, which
// becomes "nothing set" once complemented, the same border as the dilation.
#include "imx_internal.h"
#include "imx_packed.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace imx_detail;

// Vertical radii up to this are ORed row by row; above it the van Herk /
// Gil-Werman scheme takes over (three ORs per word whatever the radius).
constexpr int kDirectRows = 2;

struct buffers {
    scratch<uint64_t> between; // result of the first of the two passes
    scratch<uint64_t> suffix;  // van Herk suffixes of one block of rows
    scratch<uint64_t> rows;    // prefix row, padded work row, long-shift row
};
thread_local buffers tls;

// Horizontal dilation of one row. `t` has one zero word before and after the
// W data words (more for long shifts, see below); its last data word is
// already masked to the width. The result is XORed with `flip` and masked.
struct hplan {
    int r = 0;           // radius, clamped to width - 1
    int steps = 0;       // one-sided doubling steps (radius < 64)
    unsigned shift[6]{}; // their shifts
    int smear = 0;       // shift-or steps smearing a bit down over r - 1 bits
    int pad = 1;         // zero words on each side of the work row
};

hplan plan_row(int r) {
    hplan p;
    p.r = r;
    if (r == 0)
        return p;
    if (r < 64) {
        // Runs of length 1, 2, 4, ... then a last partial step reach r + 1.
        int len = 1;
        while (len < r + 1) {
            const int s = std::min(len, r + 1 - len);
            p.shift[p.steps++] = static_cast<unsigned>(s);
            len += s;
        }
        while ((1 << p.smear) < r)
            ++p.smear;
    } else {
        p.pad = (r + 63) / 64 + 1;
    }
    return p;
}

// Radius < 64 as a right smear (each bit takes the OR of the r bits above it)
// then a left smear. Within a word both smears grow runs by doubling, which
// is exact because every intermediate bit lies between a source and its
// target; the neighbour word adds the bits it reaches, found from its
// lowest (right) or highest (left) set bit within reach. `rs` has one word
// before its W words.
template <int Steps, int Smear>
void hdilate_short(const uint64_t *t, uint64_t *rs, uint64_t *out, int W, const hplan &p, uint64_t flip,
                   uint64_t tail) {
    const unsigned up = 64u - static_cast<unsigned>(p.r);
    unsigned sh[Steps];
    for (int s = 0; s < Steps; ++s)
        sh[s] = p.shift[s];
    for (int i = 0; i < W; ++i) {
        uint64_t a = t[i];
        for (int s = 0; s < Steps; ++s)
            a |= a >> sh[s];
        // Bits of the next word within reach, moved to the top; every bit
        // from the lowest of them up is reached.
        const uint64_t nx = t[i + 1] << up;
        rs[i] = a | nx | (0 - nx);
    }
    for (int i = 0; i < W; ++i) {
        uint64_t a = rs[i];
        for (int s = 0; s < Steps; ++s)
            a |= a << sh[s];
        uint64_t pv = rs[i - 1] >> up;
        for (int s = 0; s < Smear; ++s)
            pv |= pv >> (1u << s);
        out[i] = (a | pv) ^ flip;
    }
    out[W - 1] &= tail;
}

// Bits [pos, pos + 64) of the work row as one word; pos >= 0 in buffer bits.
inline uint64_t bits_at(const uint64_t *b, int64_t pos) {
    const uint64_t *q = b + (pos >> 6);
    const unsigned s = static_cast<unsigned>(pos & 63);
    // (x << 1) << (63 - s) is x << (64 - s) without the undefined shift by 64.
    return (q[0] >> s) | ((q[1] << 1) << (63 - s));
}

// Radius >= 64: OR over runs of doubling length by shift-or over the whole
// row (log2 of the size steps), then two overlapping runs cover the window.
// `t` is the start of the buffer: p.pad zero words, W data words, p.pad + 1
// zero words; it is overwritten.
void hdilate_long(uint64_t *t, uint64_t *out, int W, const hplan &p, uint64_t flip, uint64_t tail) {
    const int64_t k = 2 * static_cast<int64_t>(p.r) + 1;
    const int n = p.pad + W; // words that can become non-zero
    int64_t len = 1;
    while (2 * len <= k) {
        // Ascending in place: word j reads only words >= j not yet updated.
        for (int j = 0; j < n; ++j)
            t[j] |= bits_at(t, 64 * static_cast<int64_t>(j) + len);
        len *= 2;
    }
    const int64_t base = 64 * static_cast<int64_t>(p.pad);
    const int64_t left = base - p.r, right = base + p.r + 1 - len;
    for (int i = 0; i < W; ++i) {
        const int64_t at = 64 * static_cast<int64_t>(i);
        out[i] = (bits_at(t, left + at) | bits_at(t, right + at)) ^ flip;
    }
    out[W - 1] &= tail;
}

using hfunc = void (*)(const uint64_t *, uint64_t *, uint64_t *, int, const hplan &, uint64_t, uint64_t);

// The smear takes the steps' count or one less (r a power of two).
hfunc pick_short(const hplan &p) {
    const bool full = p.smear == p.steps;
    switch (p.steps) {
    case 1: return hdilate_short<1, 0>;
    case 2: return full ? hdilate_short<2, 2> : hdilate_short<2, 1>;
    case 3: return full ? hdilate_short<3, 3> : hdilate_short<3, 2>;
    case 4: return full ? hdilate_short<4, 4> : hdilate_short<4, 3>;
    case 5: return full ? hdilate_short<5, 5> : hdilate_short<5, 4>;
    default: return full ? hdilate_short<6, 6> : hdilate_short<6, 5>;
    }
}

// One dilation (flip 0) or erosion (flip ~0) of a W-word-stride image of
// h rows from `in` to `out`, radii already clamped to the image. Each output
// row is assembled vertically in the work row, then spread horizontally.
bool dilate(const uint64_t *in, uint64_t *out, int W, int width, int h, int rv, const hplan &hp, uint64_t flip) {
    const uint64_t tail = row_tail_mask(width);
    const size_t rowlen = static_cast<size_t>(W) + 2 * static_cast<size_t>(hp.pad) + 1;
    uint64_t *const rows = tls.rows.get(rowlen + 2 * static_cast<size_t>(W) + 1);
    if (!rows)
        return false;
    uint64_t *const work = rows + hp.pad; // data words of the work row
    uint64_t *const prefix = rows + rowlen;
    uint64_t *const smeared = prefix + W + 1;
    std::memset(rows, 0, rowlen * sizeof(uint64_t));
    smeared[-1] = 0;

    const hfunc shortf = hp.r > 0 && hp.r < 64 ? pick_short(hp) : nullptr;
    auto emit = [&](int y) {
        work[W - 1] &= tail;
        uint64_t *dst = out + static_cast<size_t>(y) * W;
        if (hp.r == 0) {
            for (int i = 0; i < W; ++i)
                dst[i] = work[i] ^ flip;
            dst[W - 1] &= tail;
        } else if (shortf) {
            shortf(work, smeared, dst, W, hp, flip, tail);
        } else {
            hdilate_long(rows, dst, W, hp, flip, tail);
            // The long path overwrote the padding words.
            std::memset(rows, 0, hp.pad * sizeof(uint64_t));
            std::memset(work + W, 0, (hp.pad + 1) * sizeof(uint64_t));
        }
    };
    auto row = [&](int y) { return in + static_cast<size_t>(y) * W; };

    if (rv <= kDirectRows) {
        for (int y = 0; y < h; ++y) {
            const uint64_t *r0 = row(y);
            for (int i = 0; i < W; ++i)
                work[i] = r0[i] ^ flip;
            for (int j = std::max(0, y - rv); j <= std::min(h - 1, y + rv); ++j) {
                if (j == y)
                    continue;
                const uint64_t *rj = row(j);
                for (int i = 0; i < W; ++i)
                    work[i] |= rj[i] ^ flip;
            }
            emit(y);
        }
        return true;
    }

    // Van Herk / Gil-Werman over the rows padded by rv empty rows on each
    // side: in blocks of k rows, the window starting at padded row j is the
    // suffix of its block from j joined with the prefix of the next block up
    // to j + k - 1. Output row y is the window starting at padded row y.
    const int k = 2 * rv + 1;
    uint64_t *const suf = tls.suffix.get(static_cast<size_t>(k) * W);
    if (!suf)
        return false;
    auto real = [&](int64_t j) { return j - rv; }; // padded row to image row
    for (int64_t base = 0; base < h; base += k) {
        // Suffixes of this block, last row first.
        for (int t = k - 1; t >= 0; --t) {
            uint64_t *s = suf + static_cast<size_t>(t) * W;
            const int64_t y = real(base + t);
            const bool inside = y >= 0 && y < h;
            if (t == k - 1) {
                if (inside) {
                    const uint64_t *r0 = row(static_cast<int>(y));
                    for (int i = 0; i < W; ++i)
                        s[i] = r0[i] ^ flip;
                } else {
                    std::memset(s, 0, W * sizeof(uint64_t));
                }
            } else if (inside) {
                const uint64_t *r0 = row(static_cast<int>(y));
                const uint64_t *n = s + W;
                for (int i = 0; i < W; ++i)
                    s[i] = n[i] | (r0[i] ^ flip);
            } else {
                std::memcpy(s, s + W, W * sizeof(uint64_t));
            }
        }
        const int count = static_cast<int>(std::min<int64_t>(k, h - base));
        std::memcpy(work, suf, W * sizeof(uint64_t));
        emit(static_cast<int>(base));
        std::memset(prefix, 0, W * sizeof(uint64_t));
        for (int t = 1; t < count; ++t) {
            const int64_t y = real(base + k + t - 1);
            const uint64_t *s = suf + static_cast<size_t>(t) * W;
            if (y < h) {
                const uint64_t *r0 = row(static_cast<int>(y));
                for (int i = 0; i < W; ++i) {
                    prefix[i] |= r0[i] ^ flip;
                    work[i] = s[i] | prefix[i];
                }
            } else {
                for (int i = 0; i < W; ++i)
                    work[i] = s[i] | prefix[i];
            }
            emit(static_cast<int>(base + t));
        }
    }
    return true;
}

} // namespace

extern "C" imx_image *imx_morph(const imx_image *src, int shape, int operation, int size, int flags) {
    if (!src || src->type != IMX_TYPE_BINARY || src->channels != 1 || shape != IMX_SHAPE_SQUARE ||
        (operation != IMX_MORPH_OPEN && operation != IMX_MORPH_CLOSE) || size < 1 || size % 2 == 0 ||
        flags != 0)
        return nullptr;
    imx_image *dst = image_alloc(src->x, src->y, IMX_TYPE_BINARY, 1, src->width, src->height);
    if (!dst)
        return nullptr;
    dst->time = src->time;
    const int w = src->width, h = src->height;
    if (w == 0 || h == 0)
        return dst;
    if (size == 1) {
        std::memcpy(dst->pixels, src->pixels, src->plane_bytes);
        return dst;
    }
    // A window reaching past every pixel of the image behaves like one that
    // just covers it, so clamp before any arithmetic on the radius.
    const int r = size / 2;
    const int rh = std::min(r, w - 1), rv = std::min(r, h - 1);
    const int W = words_per_row(src);
    const hplan hp = plan_row(rh);
    uint64_t *mid = tls.between.get(static_cast<size_t>(W) * h);
    const uint64_t *in = reinterpret_cast<const uint64_t *>(src->pixels);
    uint64_t *out = reinterpret_cast<uint64_t *>(dst->pixels);
    const uint64_t first = operation == IMX_MORPH_CLOSE ? 0 : ~0ull;
    if (!mid || !dilate(in, mid, W, w, h, rv, hp, first) || !dilate(mid, out, W, w, h, rv, hp, ~first)) {
        imx_image_delete(dst);
        return nullptr;
    }
    return dst;
}
