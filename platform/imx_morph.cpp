// Closing and opening of packed binary images with a square element.
//
// A square is separable, so each dilation is a vertical pass (OR of 2r+1
// rows) followed by a horizontal one (OR of 2r+1 bits), both on 64-bit words
// and with a cost per word that does not depend on r. An erosion is the
// dilation of the complement: outside the image counts as set for it, which
// becomes "nothing set" once complemented, the same border as the dilation.
//
// Motion masks are mostly empty, so every row carries the span of words that
// may be non-zero and each pass touches only the words its result can reach:
// a dilation the spans of the rows in its window widened by one word, an
// erosion the span of the row itself (it never sets a pixel that was clear).
#include "imx_internal.h"
#include "imx_packed.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace imx_detail;

// Vertical radii up to this are ORed row by row; above it the van Herk /
// Gil-Werman scheme takes over (three ORs per word whatever the radius).
constexpr int kDirectRows = 2;

// Words [lo, hi) of a row may be non-zero, all others are 0; empty when
// lo >= hi. The empty span {W, 0} is the identity of the union.
struct span {
    int lo, hi;
    bool empty() const { return lo >= hi; }
};
inline span join(span a, span b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

struct buffers {
    scratch<uint64_t> between; // result of the first pass; all 0 between calls
    scratch<uint64_t> suffix;  // van Herk suffixes of one block of rows
    scratch<uint64_t> rows;    // padded work row, prefix row
    scratch<span> spans;       // per-row spans of the source, between and result
    scratch<span> unions;      // prefix and suffix unions of spans
};
thread_local buffers tls;

// Horizontal dilation of one row. The work row `t` has zero words before and
// after its W data words (more for long shifts, see below) and its last data
// word is masked to the width. The kernels XOR their result with `Flip`; the
// caller masks the last word.
struct hplan {
    int r = 0;           // radius, clamped to width - 1
    int steps = 0;       // one-sided doubling steps (radius < 64)
    unsigned shift[6]{}; // their shifts
    int smear = 0;       // shift-or steps smearing a bit down over r - 1 bits
    int pad = 1;         // zero words on each side of the work row
    bool is_long() const { return r >= 64; }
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
        p.pad = r / 64 + 2; // at least ceil(r / 64) + 1, without r + 63
    }
    return p;
}

// Radius < 64, output words [lo, hi), reading t[lo - 1 .. hi]. A word's own
// bits spread by a right smear (each bit takes the OR of the r bits above
// it) and then a left smear, both growing runs by doubling. Within a word
// this is exact although bits shifted out are lost: a source reaches its
// target through the lower of the two bits, which lies in the word too. The
// neighbours add the bits they reach: all bits from the lowest (right
// neighbour) or up to the highest (left neighbour) of their bits in reach.
template <int Steps, int Smear, uint64_t Flip>
void hdilate_short(const uint64_t *t, uint64_t *out, int lo, int hi, const hplan &p) {
    constexpr uint64_t flip = Flip;
    const unsigned up = 64u - static_cast<unsigned>(p.r);
    unsigned sh[Steps];
    for (int s = 0; s < Steps; ++s)
        sh[s] = p.shift[s];
    for (int i = lo; i < hi; ++i) {
        uint64_t a = t[i];
        for (int s = 0; s < Steps; ++s)
            a |= a >> sh[s];
        for (int s = 0; s < Steps; ++s)
            a |= a << sh[s];
        const uint64_t nx = t[i + 1] << up;
        uint64_t pv = t[i - 1] >> up;
        for (int s = 0; s < Smear; ++s)
            pv |= pv >> (1u << s);
        out[i] = (a | nx | (0 - nx) | pv) ^ flip;
    }
}

using hfunc = void (*)(const uint64_t *, uint64_t *, int, int, const hplan &);

// The smear takes the steps' count or one less (r a power of two).
template <uint64_t F>
hfunc pick_short(const hplan &p) {
    const bool full = p.smear == p.steps;
    switch (p.steps) {
    case 1: return hdilate_short<1, 0, F>;
    case 2: return full ? hdilate_short<2, 2, F> : hdilate_short<2, 1, F>;
    case 3: return full ? hdilate_short<3, 3, F> : hdilate_short<3, 2, F>;
    case 4: return full ? hdilate_short<4, 4, F> : hdilate_short<4, 3, F>;
    case 5: return full ? hdilate_short<5, 5, F> : hdilate_short<5, 4, F>;
    default: return full ? hdilate_short<6, 6, F> : hdilate_short<6, 5, F>;
    }
}

// Bits [pos, pos + 64) of the work row as one word; pos >= 0 in buffer bits.
inline uint64_t bits_at(const uint64_t *b, int64_t pos) {
    const uint64_t *q = b + (pos >> 6);
    const unsigned s = static_cast<unsigned>(pos & 63);
    // (x << 1) << (63 - s) is x << (64 - s) without the undefined shift by 64.
    return (q[0] >> s) | ((q[1] << 1) << (63 - s));
}

// Radius >= 64, the whole row: OR over runs of doubling length by shift-or
// (log2 of the size steps), then two overlapping runs cover the window.
// `t` is the start of the buffer: p.pad zero words, W data words, p.pad + 1
// zero words; it is overwritten.
void hdilate_long(uint64_t *t, uint64_t *out, int W, const hplan &p, uint64_t flip) {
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
}

// Spans of the non-zero words of each row.
void row_spans(const uint64_t *in, int W, int h, span *out) {
    for (int y = 0; y < h; ++y) {
        const uint64_t *row = in + static_cast<size_t>(y) * W;
        uint64_t any = 0; // most rows are empty: test them without branches
        for (int i = 0; i < W; ++i)
            any |= row[i];
        if (!any) {
            out[y] = {W, 0};
            continue;
        }
        int lo = 0, hi = W;
        while (!row[lo])
            ++lo;
        while (!row[hi - 1])
            --hi;
        out[y] = {lo, hi};
    }
}

// u[y] = union of s over rows [y - rv, y + rv] within the image, in O(h):
// prefix and suffix unions over blocks of k = 2rv + 1 rows; a window spans
// at most two blocks, or lies in one block from its start or to the end.
void window_union(const span *s, span *u, span *pre, span *suf, int h, int rv, int W) {
    const int64_t k = 2 * int64_t{rv} + 1; // up to 2h - 1
    for (int64_t b0 = 0; b0 < h; b0 += k) {
        const int first = static_cast<int>(b0), end = static_cast<int>(std::min<int64_t>(b0 + k, h));
        span acc{W, 0};
        for (int i = first; i < end; ++i)
            pre[i] = acc = join(acc, s[i]);
        acc = {W, 0};
        for (int i = end - 1; i >= first; --i)
            suf[i] = acc = join(acc, s[i]);
    }
    // The window's ends a and b move by at most one row per step; their
    // offsets in their blocks follow without a division.
    int a = 0, a_off = 0, b = -1, b_off = -1, a_blk = 0, b_blk = 0;
    for (int y = 0; y < h; ++y) {
        if (y - rv > a) {
            ++a;
            if (++a_off == k) {
                a_off = 0;
                ++a_blk;
            }
        }
        while (b < std::min<int64_t>(h - 1, int64_t{y} + rv)) {
            ++b;
            if (++b_off == k) {
                b_off = 0;
                ++b_blk;
            }
        }
        if (a_blk != b_blk)
            u[y] = join(suf[a], pre[b]);
        else
            u[y] = a_off == 0 ? pre[b] : suf[a]; // clipped by the top or the bottom
    }
}

// Words [lo, hi) of the vertical OR of N rows in the dilation's terms, in
// one pass: for an erosion the OR of complements is the complement of the
// AND, one XOR per word whatever N.
template <int N, uint64_t Flip>
void vcombine(const uint64_t *const *r, uint64_t *work, int lo, int hi) {
    for (int i = lo; i < hi; ++i) {
        uint64_t v = r[0][i];
        for (int k = 1; k < N; ++k)
            v = Flip ? v & r[k][i] : v | r[k][i];
        work[i] = v ^ Flip;
    }
}

// One dilation (flip 0) or erosion (flip ~0) of a W-word-stride image of
// h rows from `in` to `out`, radii already clamped to the image. `spans`
// bound the non-zero words of `in`; `out_spans` receives those of `out`,
// which must be all 0 on entry: only the words of its spans are written.
// Each output row is assembled vertically in the work row, then spread
// horizontally.
// The flip is a template argument so that the dilation passes carry no XOR.
template <uint64_t Flip>
bool dilate(const uint64_t *in, const span *spans, uint64_t *out, span *out_spans, int W, int width, int h, int rv,
            const hplan &hp) {
    constexpr uint64_t flip = Flip;
    const uint64_t tail = row_tail_mask(width);
    const size_t rowlen = static_cast<size_t>(W) + 2 * static_cast<size_t>(hp.pad) + 1;
    uint64_t *const rows = tls.rows.get(rowlen + static_cast<size_t>(W));
    span *const tmp = tls.unions.get(2 * static_cast<size_t>(h));
    if (!rows || !tmp)
        return false;
    uint64_t *const work = rows + hp.pad; // data words of the work row
    uint64_t *const prefix = rows + rowlen;
    // Only the padding: every data word is written before it is read.
    std::memset(rows, 0, hp.pad * sizeof(uint64_t));
    std::memset(work + W, 0, (hp.pad + 1) * sizeof(uint64_t));

    // Output spans: a dilation reaches one word to each side of what its
    // window holds (a whole row when the radius is 64 or more), an erosion
    // stays inside the row's own span.
    const int reach = hp.r > 0 ? 1 : 0;
    if (flip) {
        std::copy(spans, spans + h, out_spans);
    } else {
        window_union(spans, out_spans, tmp, tmp + h, h, rv, W);
        for (int y = 0; y < h; ++y)
            if (!out_spans[y].empty())
                out_spans[y] = {std::max(0, out_spans[y].lo - reach), std::min(W, out_spans[y].hi + reach)};
    }
    if (hp.is_long())
        for (int y = 0; y < h; ++y)
            if (!out_spans[y].empty())
                out_spans[y] = {0, W};
    // The work row is needed one word beyond the output on each side.
    auto needed = [&](span o) { return span{std::max(0, o.lo - 1), std::min(W, o.hi + 1)}; };

    const hfunc shortf = hp.r > 0 && !hp.is_long() ? pick_short<Flip>(hp) : nullptr;
    auto emit = [&](int y) {
        const span o = out_spans[y];
        if (needed(o).hi == W)
            work[W - 1] &= tail;
        uint64_t *dst = out + static_cast<size_t>(y) * W;
        if (shortf) {
            shortf(work, dst, o.lo, o.hi, hp);
        } else if (hp.r == 0) {
            for (int i = o.lo; i < o.hi; ++i)
                dst[i] = work[i] ^ flip;
        } else {
            hdilate_long(rows, dst, W, hp, flip);
            // The long path overwrote the padding words.
            std::memset(rows, 0, hp.pad * sizeof(uint64_t));
            std::memset(work + W, 0, (hp.pad + 1) * sizeof(uint64_t));
        }
        if (o.hi == W)
            dst[W - 1] &= tail;
    };
    auto row = [&](int64_t y) { return in + static_cast<size_t>(y) * W; };
    auto comb = [](uint64_t a, uint64_t b) { return Flip ? a & b : a | b; };

    if (rv <= kDirectRows) {
        static_assert(kDirectRows <= 2, "vcombine takes up to 5 rows");
        for (int y = 0; y < h; ++y) {
            if (out_spans[y].empty())
                continue;
            const span e = needed(out_spans[y]);
            const int y0 = std::max(0, y - rv), n = std::min(h - 1, y + rv) - y0 + 1;
            const uint64_t *r[5];
            for (int j = 0; j < n; ++j)
                r[j] = row(y0 + j);
            switch (n) {
            case 1: vcombine<1, Flip>(r, work, e.lo, e.hi); break;
            case 2: vcombine<2, Flip>(r, work, e.lo, e.hi); break;
            case 3: vcombine<3, Flip>(r, work, e.lo, e.hi); break;
            case 4: vcombine<4, Flip>(r, work, e.lo, e.hi); break;
            default: vcombine<5, Flip>(r, work, e.lo, e.hi); break;
            }
            emit(y);
        }
        return true;
    }

    // Van Herk / Gil-Werman over the rows padded by rv empty rows on each
    // side: in blocks of k rows, the window starting at padded row j is the
    // suffix of its block from j joined with the prefix of the next block up
    // to j + k - 1. Output row y is the window starting at padded row y.
    // Each block works on the union of the words its output rows need.
    const int64_t k = 2 * int64_t{rv} + 1;
    uint64_t *const suf = tls.suffix.get(static_cast<size_t>(k) * W);
    if (!suf)
        return false;
    for (int64_t base = 0; base < h; base += k) {
        const int count = static_cast<int>(std::min<int64_t>(k, h - base));
        span e{W, 0};
        for (int t = 0; t < count; ++t)
            if (!out_spans[base + t].empty())
                e = join(e, needed(out_spans[base + t]));
        if (e.empty())
            continue;
        const size_t n = static_cast<size_t>(e.hi - e.lo);
        // Suffixes of this block, last row first; padded row j is image row
        // j - rv. Kept in the source's terms (an erosion ANDs, with all set
        // as the identity), so each source word is read without an XOR.
        for (int64_t t = k - 1; t >= 0; --t) {
            uint64_t *s = suf + static_cast<size_t>(t) * W + e.lo;
            const int64_t y = base + t - rv;
            const bool inside = y >= 0 && y < h;
            if (t == k - 1) {
                if (inside)
                    std::memcpy(s, row(y) + e.lo, n * sizeof(uint64_t));
                else
                    std::fill(s, s + n, Flip);
            } else if (inside) {
                const uint64_t *r0 = row(y) + e.lo;
                const uint64_t *next = s + W;
                for (size_t i = 0; i < n; ++i)
                    s[i] = comb(next[i], r0[i]);
            } else {
                std::memcpy(s, s + W, n * sizeof(uint64_t));
            }
        }
        std::fill(prefix + e.lo, prefix + e.hi, Flip);
        for (int t = 0; t < count; ++t) {
            const int y = static_cast<int>(base + t);
            const uint64_t *s = suf + static_cast<size_t>(t) * W + e.lo;
            uint64_t *p = prefix + e.lo, *wk = work + e.lo;
            // Row t of the next block joins the prefix first (none for t 0).
            const int64_t add = base + k + t - 1 - rv;
            if (t > 0 && add < h) {
                const uint64_t *r0 = row(add) + e.lo;
                for (size_t i = 0; i < n; ++i) {
                    p[i] = comb(p[i], r0[i]);
                    wk[i] = comb(s[i], p[i]) ^ flip;
                }
            } else {
                for (size_t i = 0; i < n; ++i)
                    wk[i] = comb(s[i], p[i]) ^ flip;
            }
            if (!out_spans[y].empty())
                emit(y);
        }
    }
    return true;
}

} // namespace

extern "C" imx_image *imx_morph(const imx_image *src, int shape, int operation, int size, int flags) {
    if (!src || src->type != IMX_TYPE_BINARY || src->channels != 1 || shape != IMX_SHAPE_SQUARE ||
        (operation != IMX_MORPH_OPEN && operation != IMX_MORPH_CLOSE) || size < 1 || size % 2 == 0 || flags != 0)
        return nullptr;
    if (!dense_pixels(src)) // a packed image's plane, made once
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
    const size_t words = static_cast<size_t>(W) * h;
    uint64_t *mid = tls.between.get_zeroed(words);
    span *spans = tls.spans.get(3 * static_cast<size_t>(h));
    const uint64_t *in = reinterpret_cast<const uint64_t *>(src->pixels);
    uint64_t *out = reinterpret_cast<uint64_t *>(dst->pixels);
    bool ok = mid && spans;
    if (ok) {
        row_spans(in, W, h, spans);
        span *const between = spans + h;
        const bool close = operation == IMX_MORPH_CLOSE;
        ok = close ? dilate<0>(in, spans, mid, between, W, w, h, rv, hp)
                   : dilate<~0ull>(in, spans, mid, between, W, w, h, rv, hp);
        if (ok) {
            ok = close ? dilate<~0ull>(mid, between, out, spans + 2 * h, W, w, h, rv, hp)
                       : dilate<0>(mid, between, out, spans + 2 * h, W, w, h, rv, hp);
            // Only the spans were written: clearing them leaves the buffer
            // all 0 for the next call. (A failed pass writes nothing.)
            for (int y = 0; y < h; ++y)
                if (!between[y].empty())
                    std::memset(mid + static_cast<size_t>(y) * W + between[y].lo, 0,
                                static_cast<size_t>(between[y].hi - between[y].lo) * sizeof(uint64_t));
        }
    }
    if (!ok) {
        imx_image_delete(dst);
        return nullptr;
    }
    return dst;
}

// This library's own imx_morph, whatever may interpose the exported name.
extern "C" __attribute__((alias("imx_morph"), visibility("hidden"))) imx_image *
imx_morph_own(const imx_image *src, int shape, int operation, int size, int flags);
