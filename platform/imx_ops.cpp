// Whole-image operations: single-pixel writes, import of byte masks, the mean,
// AND by frame position, bounding box, clearing and fading.
#include "imx_internal.h"
#include "imx_packed.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace imx_detail;

constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kOnes = 0x0101010101010101ull;

// Q16 fraction of full scale to 0..255, rounded; 64-bit so no int overflows.
int q16_to_u8(int value) {
    const int64_t v = (static_cast<int64_t>(value) * 255 + 32768) >> 16;
    return static_cast<int>(std::clamp<int64_t>(v, 0, 255));
}

inline uint64_t load8(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Bit 0 of each byte set exactly when the byte is non-zero; the masked add
// cannot carry into the next byte.
inline uint64_t nonzero_bytes(uint64_t v) { return ((((v & kLow7) + kLow7) | v) >> 7) & kOnes; }

// Transposes the 8x8 bit matrix whose rows are the bytes of x.
inline uint64_t transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
    return x ^ t ^ (t << 28);
}

// 64 bytes to one word in two steps: flags that are 0 exactly when all 64
// bytes are, then the word, bit i set when byte i is non-zero. The import
// skips the second step for the many words that are 0.
inline uint64_t byte_flags(const unsigned char *p) {
#if defined(__SSE2__)
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    for (int j = 1; j < 4; ++j)
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128()))) ^ 0xffffu;
#else
    // Byte i of u holds, in bit j, whether byte 8j + i is set.
    uint64_t u = 0;
    for (int j = 0; j < 8; ++j)
        u |= nonzero_bytes(load8(p + 8 * j)) << j;
    return u;
#endif
}

inline uint64_t flags_word(uint64_t u, const unsigned char *p) {
#if defined(__SSE2__)
    (void)u;
    const __m128i zero = _mm_setzero_si128();
    uint64_t w = 0;
    for (int j = 0; j < 4; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j));
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        w |= static_cast<uint64_t>(~zeros & 0xffffu) << (16 * j);
    }
    return w;
#else
    // Transposing puts the flag of byte 8j + i at bit 8j + i.
    (void)p;
    return transpose8x8(u);
#endif
}

// Rows of more words than this skip empty words in groups of four.
constexpr int kWideRow = 8;

// Popcount without a library call where the instruction is missing.
inline uint64_t bit_count(uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<uint64_t>(std::popcount(x));
#else
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    return (((x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full) * kOnes) >> 56;
#endif
}

// Set pixels of a dense binary image, bits past the width not trusted.
uint64_t dense_count(const imx_image *image) {
    const int nw = words_per_row(image);
    const uint64_t last = row_tail_mask(image->width);
    uint64_t sum = 0;
    if (nw <= kWideRow) {
        for (int y = 0; y < image->height; ++y) {
            const uint64_t *row = row_words(image, y);
            for (int k = 0; k + 1 < nw; ++k)
                sum += bit_count(row[k]);
            sum += bit_count(row[nw - 1] & last);
        }
        return sum;
    }
    // A wide blob's box is often mostly empty: there four empty words cost
    // one test.
    for (int y = 0; y < image->height; ++y) {
        const uint64_t *row = row_words(image, y);
        int k = 0;
        for (; k + 4 < nw; k += 4)
            if ((row[k] | row[k + 1] | row[k + 2] | row[k + 3]) != 0)
                sum += bit_count(row[k]) + bit_count(row[k + 1]) + bit_count(row[k + 2]) + bit_count(row[k + 3]);
        for (; k + 1 < nw; ++k)
            sum += bit_count(row[k]);
        sum += bit_count(row[nw - 1] & last);
    }
    return sum;
}

// A packed image's words hold nothing past the width.
uint64_t packed_count(const imx_image *image) {
    const uint64_t *w = packed_words(image);
    const int64_t n = packed_total(image);
    uint64_t sum = 0;
    for (int64_t k = 0; k < n; ++k)
        sum += bit_count(w[k]);
    return sum;
}

// Row r of a binary image as its words [lo, hi), w[k - lo] being word k;
// a dense row is the whole row.
struct row_ref {
    const uint64_t *w;
    int lo, hi;
    uint64_t at(int64_t k) const { return k >= lo && k < hi ? w[k - lo] : 0; }
};
inline row_ref row_of(const imx_image *img, int r) {
    if (is_packed(img)) {
        const imx_row_span &sp = img->rows[r];
        return {packed_words(img) + sp.start, sp.first, sp.first + span_count(img, r)};
    }
    return {row_words(img, r), 0, words_per_row(img)};
}

} // namespace

extern "C" {

void imx_image_set_pixel_c(imx_image *image, int channel, int x, int y, int value) {
    if (!has_channel(image, channel) || x < 0 || y < 0 || x >= image->width || y >= image->height ||
        !make_writable(image))
        return;
    uint8_t *row = plane_of(image, channel) + static_cast<size_t>(y) * image->stride;
    if (image->type == IMX_TYPE_BINARY) {
        const uint8_t bit = static_cast<uint8_t>(1u << (x & 7));
        if (value >= 32768)
            row[x >> 3] |= bit;
        else
            row[x >> 3] &= static_cast<uint8_t>(~bit);
    } else {
        row[x] = static_cast<uint8_t>(q16_to_u8(value));
    }
}

int imx_image_import_u8(imx_image *image, const unsigned char *pixels, int stride) {
    if (!image || image->type != IMX_TYPE_BINARY || !pixels || !make_writable(image))
        return -1;
    const int width = image->width;
    const int full = width / 64; // whole words
    const int rest = width % 64; // pixels of the partial last word
    // A dense image keeps the rows' spans of non-zero words, found here
    // while the words are in registers (the clean-up would scan for them).
    imx_word_span *spans = image->form == form_dense && width > 0 ? row_spans(image) : nullptr;
    for (int y = 0; y < image->height; ++y) {
        const unsigned char *src = pixels + static_cast<ptrdiff_t>(y) * stride;
        uint64_t *dst = row_words(image, y);
        int lo = -1, hi = 0;
        auto put = [&](int k, const unsigned char *bytes) {
            uint64_t v = byte_flags(bytes);
            if (v) {
                v = flags_word(v, bytes);
                lo = lo < 0 ? k : lo;
                hi = k + 1;
            }
            dst[k] = v;
        };
        for (int k = 0; k < full; ++k, src += 64)
            put(k, src);
        if (rest) {
            // Bytes past the width are never read; the zeros they would have
            // been keep the bits past the width 0.
            unsigned char tail[64] = {};
            std::memcpy(tail, src, static_cast<size_t>(rest));
            put(full, tail);
        }
        if (spans)
            spans[y] = imx_word_span{lo < 0 ? 0 : lo, hi};
    }
    image->spans_known = spans != nullptr;
    return 0;
}

int imx_stat_single(const imx_image *image, int channel, int statistic) {
    if (!has_channel(image, channel) || statistic != IMX_STAT_MEAN)
        return 0;
    const uint64_t n = static_cast<uint64_t>(image->width) * static_cast<uint64_t>(image->height);
    if (n == 0)
        return 0;
    if (image->type == IMX_TYPE_BINARY) {
        const uint64_t sum = is_packed(image) ? packed_count(image) : dense_count(image);
        return static_cast<int>((sum * 65536 + n / 2) / n);
    }
    const uint8_t *plane = plane_of(image, channel);
    uint64_t sum = 0;
    for (int y = 0; y < image->height; ++y) {
        const uint8_t *row = plane + static_cast<size_t>(y) * image->stride;
        // 32-bit partial sums over chunks that cannot overflow them vectorise
        // well.
        for (int x = 0; x < image->width;) {
            const int end = std::min(image->width - x, 1 << 16);
            uint32_t part = 0;
            for (int i = 0; i < end; ++i)
                part += row[x + i];
            sum += part;
            x += end;
        }
    }
    // Mean over 255 as Q16, halves rounded up.
    const uint64_t full = n * 255;
    return static_cast<int>((sum * 65536 + full / 2) / full);
}

} // extern "C"

namespace {

// AND of two binary images over the intersection (x0, y0, w, h) when either
// is packed: only the words where both rows may hold pixels are computed,
// and the result is packed when that pays.
imx_image *and_packed(const imx_image *a, const imx_image *b, int x0, int y0, int w, int h) {
    const bool a_left = a->x <= b->x;
    const imx_image *aligned = a_left ? b : a;
    const imx_image *shifted = a_left ? a : b;
    const int64_t shift = int64_t{x0} - shifted->x;
    const int64_t base = shift >> 6;
    const unsigned s = static_cast<unsigned>(shift & 63);
    const int ay = static_cast<int>(int64_t{y0} - aligned->y);
    const int sy = static_cast<int>(int64_t{y0} - shifted->y);
    const int nout = static_cast<int>((int64_t{w} + 63) / 64);
    const uint64_t last = row_tail_mask(w);
    // Word k of a result row reads word k of the aligned row and words
    // base + k and (shifted by s) base + k + 1 of the other.
    auto range = [&](int r, row_ref *pa, row_ref *ps, int *lo, int *hi) {
        *pa = row_of(aligned, ay + r);
        *ps = row_of(shifted, sy + r);
        const int64_t l = std::max<int64_t>({0, pa->lo, ps->lo - base - (s ? 1 : 0)});
        const int64_t e = std::min<int64_t>({nout, pa->hi, ps->hi - base});
        *lo = static_cast<int>(l);
        *hi = static_cast<int>(std::max(l, e));
    };
    auto word = [&](const row_ref &pa, const row_ref &ps, int k) {
        const uint64_t o = s ? (ps.at(base + k) >> s) | (ps.at(base + k + 1) << (64 - s)) : ps.at(base + k);
        const uint64_t v = pa.at(k) & o;
        return k == nout - 1 ? v & last : v;
    };
    row_ref pa{}, ps{};
    int lo = 0, hi = 0;
    int64_t total = 0;
    for (int r = 0; r < h; ++r) {
        range(r, &pa, &ps, &lo, &hi);
        total += hi - lo;
    }
    imx_image *dst;
    if (pack_pays(int64_t{nout} * h, h, total)) {
        dst = packed_alloc(x0, y0, w, h, total);
        if (!dst)
            return nullptr;
        uint64_t *out = packed_words(dst);
        int64_t at = 0;
        for (int r = 0; r < h; ++r) {
            range(r, &pa, &ps, &lo, &hi);
            dst->rows[r] = imx_row_span{static_cast<uint32_t>(at), lo};
            for (int k = lo; k < hi; ++k)
                out[at++] = word(pa, ps, k);
        }
    } else {
        dst = image_alloc(x0, y0, IMX_TYPE_BINARY, 1, w, h);
        if (!dst)
            return nullptr;
        for (int r = 0; r < h; ++r) {
            range(r, &pa, &ps, &lo, &hi);
            uint64_t *out = row_words(dst, r);
            for (int k = lo; k < hi; ++k)
                out[k] = word(pa, ps, k);
        }
    }
    dst->time = a->time;
    return dst;
}

} // namespace

extern "C" {

imx_image *imx_logic_double(const imx_image *a, const imx_image *b, int dx, int dy, int operation) {
    if (!a || !b || dx != 0 || dy != 0 || operation != IMX_LOGIC_AND || a->type != IMX_TYPE_BINARY ||
        b->type != IMX_TYPE_BINARY)
        return nullptr;
    // Positions may be anywhere in the int range: edges in 64 bits.
    const int64_t x0 = std::max<int64_t>(a->x, b->x);
    const int64_t y0 = std::max<int64_t>(a->y, b->y);
    const int64_t x1 = std::min<int64_t>(int64_t{a->x} + a->width, int64_t{b->x} + b->width);
    const int64_t y1 = std::min<int64_t>(int64_t{a->y} + a->height, int64_t{b->y} + b->height);
    if (x1 <= x0 || y1 <= y0)
        return nullptr;
    const int w = static_cast<int>(x1 - x0);
    const int h = static_cast<int>(y1 - y0);
    if (is_packed(a) || is_packed(b))
        return and_packed(a, b, static_cast<int>(x0), static_cast<int>(y0), w, h);
    imx_image *dst = image_alloc(static_cast<int>(x0), static_cast<int>(y0), IMX_TYPE_BINARY, 1, w, h);
    if (!dst)
        return nullptr;
    dst->time = a->time;

    // The intersection starts at column 0 of whichever image lies further
    // right; only the other one's rows need shifting.
    const bool a_left = a->x <= b->x;
    const imx_image *aligned = a_left ? b : a;
    const imx_image *shifted = a_left ? a : b;
    const int64_t shift = x0 - shifted->x;
    const int64_t base = shift >> 6;
    const unsigned s = static_cast<unsigned>(shift & 63);
    const int ay = static_cast<int>(y0 - aligned->y);
    const int sy = static_cast<int>(y0 - shifted->y);
    const int nout = words_per_row(dst);
    const int nsh = words_per_row(shifted);
    const uint64_t last = row_tail_mask(w);
    for (int r = 0; r < h; ++r) {
        const uint64_t *pa = row_words(aligned, ay + r);
        const uint64_t *ps = row_words(shifted, sy + r) + base;
        uint64_t *out = row_words(dst, r);
        if (s == 0) {
            for (int k = 0; k < nout; ++k)
                out[k] = pa[k] & ps[k];
        } else {
            // Funnel shift: word k of the result takes the top of ps[k] and
            // the bottom of ps[k + 1], when that word exists.
            const int avail = nsh - static_cast<int>(base);
            const int body = std::min(nout, avail - 1);
            int k = 0;
            for (; k < body; ++k)
                out[k] = pa[k] & ((ps[k] >> s) | (ps[k + 1] << (64 - s)));
            for (; k < nout; ++k)
                out[k] = pa[k] & (ps[k] >> s);
        }
        out[nout - 1] &= last;
    }
    return dst;
}

void imx_geom_box(const imx_image *image, int box[4]) {
    if (!box)
        return;
    box[0] = box[1] = box[2] = box[3] = 0;
    if (!image || image->width == 0 || image->height == 0)
        return;
    int64_t minx = image->width, maxx = -1, miny = -1, maxy = -1;
    if (is_packed(image)) {
        const uint64_t *words = packed_words(image);
        for (int y = 0; y < image->height; ++y) {
            const imx_row_span &sp = image->rows[y];
            const uint64_t *row = words + sp.start;
            const int n = span_count(image, y);
            int k = 0, j = n - 1;
            while (k < n && row[k] == 0)
                ++k;
            if (k == n)
                continue;
            while (row[j] == 0)
                --j;
            if (miny < 0)
                miny = y;
            maxy = y;
            minx = std::min<int64_t>(minx, (int64_t{sp.first} + k) * 64 + std::countr_zero(row[k]));
            maxx = std::max<int64_t>(maxx, (int64_t{sp.first} + j) * 64 + 63 - std::countl_zero(row[j]));
        }
    } else if (image->type == IMX_TYPE_BINARY) {
        const int nw = words_per_row(image);
        const uint64_t last = row_tail_mask(image->width);
        // Wide intersections of masks that share few pixels are mostly
        // empty: there four empty words cost one test, from either end (a
        // group holding the last word tests it unmasked, which can only stop
        // the skip early). Chosen once per image, so narrow rows pay nothing.
        auto scan = [&](auto wide) {
            for (int y = 0; y < image->height; ++y) {
                const uint64_t *row = row_words(image, y);
                auto word = [&](int k) { return k == nw - 1 ? row[k] & last : row[k]; };
                int k = 0;
                if constexpr (decltype(wide)::value)
                    while (k + 4 < nw && (row[k] | row[k + 1] | row[k + 2] | row[k + 3]) == 0)
                        k += 4;
                while (k < nw && word(k) == 0)
                    ++k;
                if (k == nw)
                    continue;
                if (miny < 0)
                    miny = y;
                maxy = y;
                minx = std::min<int64_t>(minx, int64_t{k} * 64 + std::countr_zero(word(k)));
                int j = nw - 1;
                if constexpr (decltype(wide)::value)
                    while (j - 4 > k && (row[j] | row[j - 1] | row[j - 2] | row[j - 3]) == 0)
                        j -= 4;
                while (word(j) == 0)
                    --j;
                maxx = std::max<int64_t>(maxx, int64_t{j} * 64 + 63 - std::countl_zero(word(j)));
            }
        };
        if (nw > kWideRow)
            scan(std::true_type{});
        else
            scan(std::false_type{});
    } else {
        const uint8_t *plane = plane_of(image, 0);
        for (int y = 0; y < image->height; ++y) {
            const uint8_t *row = plane + static_cast<size_t>(y) * image->stride;
            const uint8_t *end = row + image->width;
            const uint8_t *first = std::find_if(row, end, [](uint8_t v) { return v != 0; });
            if (first == end)
                continue;
            if (miny < 0)
                miny = y;
            maxy = y;
            int64_t j = image->width - 1;
            while (row[j] == 0)
                --j;
            minx = std::min<int64_t>(minx, first - row);
            maxx = std::max<int64_t>(maxx, j);
        }
    }
    if (maxy < 0)
        return;
    // Frame coordinates wrap like the int position itself would.
    box[0] = static_cast<int>(static_cast<int64_t>(image->x) + minx);
    box[1] = static_cast<int>(static_cast<int64_t>(image->y) + miny);
    box[2] = static_cast<int>(maxx - minx + 1);
    box[3] = static_cast<int>(maxy - miny + 1);
}

void imx_logic_single(imx_image *image, int channel, int operation) {
    if (!has_channel(image, channel) || operation != IMX_LOGIC_CLEAR)
        return;
    if (is_packed(image)) {
        // The plane it may have been given is cleared as well: both stay
        // the same pixels.
        std::memset(packed_words(image), 0, static_cast<size_t>(packed_total(image)) * 8);
        if (image->pixels)
            std::memset(image->pixels, 0, image->plane_bytes);
        return;
    }
    image->spans_known = 0;
    std::memset(plane_of(image, channel), 0, image->plane_bytes);
}

int64_t imx_image_count_set(const imx_image *image) {
    if (!image || image->type != IMX_TYPE_BINARY)
        return -1;
    if (image->width == 0 || image->height == 0)
        return 0;
    return static_cast<int64_t>(is_packed(image) ? packed_count(image) : dense_count(image));
}

void imx_pixop_single(imx_image *image, int channel, int operation, const int arguments[2]) {
    if (!has_channel(image, channel) || operation != IMX_PIXOP_FADE || !arguments || image->type != IMX_TYPE_U8)
        return;
    const int level = q16_to_u8(arguments[0]);
    const int64_t rate = arguments[1];
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) {
        if (v <= level) {
            table[v] = static_cast<uint8_t>(v);
            continue;
        }
        const int64_t d = v - level;
        // At least one step, so a pixel left alone always reaches the level.
        const int64_t step = std::max<int64_t>(1, (d * rate + 32768) >> 16);
        table[v] = static_cast<uint8_t>(std::max<int64_t>(level, v - step));
    }
    uint8_t *plane = plane_of(image, channel);
    for (int y = 0; y < image->height; ++y) {
        uint8_t *row = plane + static_cast<size_t>(y) * image->stride;
        for (int x = 0; x < image->width; ++x)
            row[x] = table[row[x]];
    }
}

} // extern "C"
