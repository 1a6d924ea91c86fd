// 8-connected labeling of packed binary images, run by run (imx_label.h).
#include "imx_internal.h"
#include "imx_label.h"
#include "imx_packed.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace {

using namespace imx_detail;

// 40 bytes, as every run looks its region up.
struct region {
    int x0, x1, y0, y1;
    union {
        imx_image *img;
        int64_t words; // a large region's words, counted before its image is made
    };
    bool fresh;            // large: its pages come zeroed from the system
    bool packed;           // kept as the words of its rows
    int last_y, last_word; // the row and word the region's previous run ended in
    int first_word;        // while counting: the first word of row last_y
};

// How far ahead of a packed region's current row its words and spans are
// prefetched: two lines.
constexpr int kPrefetchWords = 16;

// Images of this many bytes and more come from the system's zero pages.
constexpr size_t kFreshBytes = size_t{64} << 10;

struct buffers {
    scratch<label_run> runs;
    scratch<int> row_first;
    scratch<int> parent;
    scratch<region> regions;
};
thread_local buffers tls;

// Frame position plus a column or row, wrapping instead of overflowing.
inline int offset(int pos, int d) { return static_cast<int>(static_cast<unsigned>(pos) + static_cast<unsigned>(d)); }

int fail(imx_image ***segments) {
    if (segments)
        *segments = nullptr;
    return -1;
}

// Sets columns [a, b] (row-local, a <= b) of a row of Word.
template <class Word>
inline void or_span(Word *row, int a, int b) {
    constexpr int bits = static_cast<int>(sizeof(Word) * 8), shift = std::countr_zero(static_cast<unsigned>(bits));
    constexpr Word ones = static_cast<Word>(~Word{0});
    const int wa = a >> shift, wb = b >> shift;
    const unsigned ba = static_cast<unsigned>(a) & (bits - 1u), bb = static_cast<unsigned>(b) & (bits - 1u);
    if (wa == wb) {
        row[wa] |= static_cast<Word>((ones >> (bits - 1 - bb)) & (ones << ba));
        return;
    }
    row[wa] |= static_cast<Word>(ones << ba);
    for (int w = wa + 1; w < wb; ++w)
        row[w] = ones;
    row[wb] |= static_cast<Word>(ones >> (bits - 1 - bb));
}

// Sets columns [a, b] (image-local, a <= b) of a packed row. A 32-bit
// machine writes the row's 64-bit words as their 32-bit halves, the low one
// first; the halves may alias the words.
inline void set_span(uint64_t *row, int a, int b) {
    if constexpr (sizeof(void *) == 4 && std::endian::native == std::endian::little) {
        using half_word = uint32_t __attribute__((may_alias));
        or_span(reinterpret_cast<half_word *>(row), a, b);
    } else {
        or_span(row, a, b);
    }
}

// The same in a zeroed row whose word `shared` alone may hold an earlier
// run (-1: none): every other word is written without being read, so that
// a large image's pages are faulted in once, by the write, instead of first
// as the zero page by a read and again by the write.
inline void set_span_fresh(uint64_t *row, int a, int b, int shared) {
    const int wa = a >> 6, wb = b >> 6;
    const unsigned ba = static_cast<unsigned>(a) & 63u, bb = static_cast<unsigned>(b) & 63u;
    const uint64_t first = wa == wb ? bit_span(ba, bb) : ~0ull << ba;
    row[wa] = wa == shared ? row[wa] | first : first;
    if (wa == wb)
        return;
    for (int w = wa + 1; w < wb; ++w)
        row[w] = ~0ull;
    row[wb] = ~0ull >> (63 - bb);
}

} // namespace

namespace imx_detail {

bool labeler::begin(int height) {
    height_ = height;
    n_ = 0;
    y_ = 0;
    row_first_ = tls.row_first.get(static_cast<size_t>(height) + 1);
    runs_ = tls.runs.get(0);
    parent_ = tls.parent.get(0);
    cap_ = std::min(tls.runs.capacity(), tls.parent.capacity());
    return row_first_ && runs_ && parent_;
}

// Keeps the entries there are. Run indexes are ints.
bool labeler::grow(size_t n) {
    if (n > static_cast<size_t>(INT_MAX))
        return false;
    label_run *r = tls.runs.grow(n);
    int *p = tls.parent.grow(n);
    if (r)
        runs_ = r;
    if (p)
        parent_ = p;
    cap_ = std::min(tls.runs.capacity(), tls.parent.capacity());
    return r && p;
}

int labeler::finish(const imx_image *src, imx_image ***segments) {
    const int n = n_;
    for (int y = y_; y <= height_; ++y) // rows not added hold no run
        row_first_[y] = n;
    const label_run *const runs = runs_;
    int *const parent = parent_;
    const int *const row_first = row_first_;
    const int height = height_;
    // Each pass takes the runs row by row: run i is on row y.
#define FOR_EACH_RUN(i, y)                                                                                           \
    for (int y = 0, i = 0; y < height; ++y)                                                                          \
        for (const int row_end_ = row_first[y + 1]; i < row_end_; ++i)

    // Parents never exceed their child, so one forward pass resolves every
    // run to its region, numbered in raster order of the first run, and
    // gives the regions' boxes: a root run starts its region. A run's
    // parent was resolved before it, so its entry is its region from then
    // on.
    *segments = nullptr;
    region *regions = n ? tls.regions.get(static_cast<size_t>(n)) : nullptr;
    if (n && !regions)
        return fail(segments);
    int count = 0;
    FOR_EACH_RUN(i, y) {
        const label_run &r = runs[i];
        if (parent[i] == i) {
            regions[count] = region{r.start, r.end, y, y, {nullptr}, false, false, -1, -1, 0};
            parent[i] = count++;
        } else {
            const int g = parent[parent[i]];
            parent[i] = g;
            region &rg = regions[g];
            rg.x0 = std::min(rg.x0, r.start);
            rg.x1 = std::max(rg.x1, r.end);
            rg.y1 = y;
        }
    }
    if (count == 0)
        return 0;

    bool any_fresh = false, any_packed = false;
    // count >= 1 here; as unsigned the compiler sees the size's bound too.
    auto **array = static_cast<imx_image **>(std::malloc(sizeof(imx_image *) * static_cast<unsigned>(count)));
    if (!array)
        return fail(segments);
    auto place = [&](region &rg) {
        const int x = offset(src->x, rg.x0), y = offset(src->y, rg.y0), w = rg.x1 - rg.x0 + 1, h = rg.y1 - rg.y0 + 1;
        // A packed region's words are all written below, gaps included:
        // zeroing them first would be one more pass over them, one that
        // leaves them out of the caches at 8K.
        rg.img = rg.packed ? packed_alloc(x, y, w, h, rg.words, false) : image_alloc(x, y, IMX_TYPE_BINARY, 1, w, h);
        if (!rg.img)
            return false;
        rg.img->time = src->time;
        rg.fresh = !rg.packed && rg.img->plane_bytes >= kFreshBytes;
        any_fresh |= rg.fresh;
        return true;
    };
    auto give_up = [&](int made) {
        for (int k = 0; k < made; ++k)
            imx_image_delete(array[k]);
        std::free(array);
        return fail(segments);
    };
    // A large box may be mostly empty (a diagonal stripe's is the frame):
    // its rows' word spans tell whether keeping only them pays. Until then
    // its image waits.
    bool any_large = false;
    for (int g = 0; g < count; ++g) {
        region &rg = regions[g];
        const int64_t box_words = (int64_t{rg.x1 - rg.x0} + 64) / 64 * (int64_t{rg.y1} - rg.y0 + 1);
        if (pack_pays(box_words, 0, 0)) {
            rg.packed = any_large = true;
            rg.words = 0;
            array[g] = nullptr;
            continue;
        }
        if (!place(rg))
            return give_up(g);
        array[g] = rg.img;
    }
    if (any_large) {
        // A region's runs come in raster order, over every row of its box.
        FOR_EACH_RUN(i, y) {
            region &rg = regions[parent[i]];
            if (!rg.packed)
                continue;
            const int a = (runs[i].start - rg.x0) >> 6;
            if (rg.last_y != y) {
                if (rg.last_y >= 0)
                    rg.words += rg.last_word - rg.first_word + 1;
                rg.last_y = y;
                rg.first_word = a;
            }
            rg.last_word = (runs[i].end - rg.x0) >> 6;
        }
        for (int g = 0; g < count; ++g) {
            region &rg = regions[g];
            if (!rg.packed)
                continue;
            rg.words += rg.last_word - rg.first_word + 1;
            const int64_t box_words = (int64_t{rg.x1 - rg.x0} + 64) / 64 * (int64_t{rg.y1} - rg.y0 + 1);
            rg.packed = pack_pays(box_words, int64_t{rg.y1} - rg.y0 + 1, rg.words);
            any_packed |= rg.packed;
            rg.last_y = -1;
            rg.last_word = -1;
            if (!place(rg))
                return give_up(count);
            array[g] = rg.img;
        }
    }
    if (!any_fresh && !any_packed) {
        FOR_EACH_RUN(i, y) {
            const region &rg = regions[parent[i]];
            set_span(row_words(rg.img, y - rg.y0), runs[i].start - rg.x0, runs[i].end - rg.x0);
        }
        *segments = array;
        return count;
    }
    // A region's runs come in raster order: only the word where its last
    // run on the same row ended can be shared.
    FOR_EACH_RUN(i, y) {
        region &rg = regions[parent[i]];
        const int a = runs[i].start - rg.x0, b = runs[i].end - rg.x0;
        if (rg.packed) {
            // Spans follow one another in the words, row by row, and every
            // word is written once, like a fresh image's rows, but without
            // zeroes to rely on: the words between two runs are cleared.
            imx_row_span *const rows = rg.img->rows;
            const bool same_row = rg.last_y == y;
            if (!same_row) {
                uint32_t start = 0;
                if (rg.last_y >= 0) {
                    const imx_row_span &prev = rows[rg.last_y - rg.y0];
                    start = prev.start + static_cast<uint32_t>(rg.last_word - prev.first + 1);
                }
                rows[y - rg.y0] = imx_row_span{start, a >> 6};
                rg.last_y = y;
                // Hundreds of regions are written a row at a time, each a
                // few words on from its last row: their next lines are
                // asked for ahead, or every new line stalls the stores.
                __builtin_prefetch(packed_words(rg.img) + start + kPrefetchWords, 1);
                __builtin_prefetch(rows + (y - rg.y0) + kPrefetchWords, 1);
            }
            const imx_row_span &row = rows[y - rg.y0];
            uint64_t *const words = packed_words(rg.img) + row.start;
            if (same_row)
                for (int k = rg.last_word + 1; k < a >> 6; ++k) // the words between two runs
                    words[k - row.first] = 0;
            set_span_fresh(words, a - 64 * row.first, b - 64 * row.first, same_row ? rg.last_word - row.first : -1);
            rg.last_word = b >> 6;
            continue;
        }
        uint64_t *const row = row_words(rg.img, y - rg.y0);
        if (!rg.fresh) {
            set_span(row, a, b);
            continue;
        }
        set_span_fresh(row, a, b, rg.last_y == y ? rg.last_word : -1);
        rg.last_y = y;
        rg.last_word = b >> 6;
    }
    *segments = array;
    return count;
#undef FOR_EACH_RUN
}

} // namespace imx_detail

extern "C" int imx_segment(const imx_image *src, int connectivity, imx_image ***segments, int flags) {
    if (!segments || !src || src->type != IMX_TYPE_BINARY || src->channels != 1 || connectivity != IMX_CONNECT_8 ||
        flags != 0)
        return fail(segments);
    *segments = nullptr;
    // No pixel: nothing to label, however many rows or columns.
    if (src->width == 0 || src->height == 0)
        return 0;
    if (!dense_pixels(src)) // a packed image's plane, made once
        return fail(segments);
    const int h = src->height, W = words_per_row(src);
    labeler lab;
    if (!lab.begin(h))
        return fail(segments);
    for (int y = 0; y < h; ++y) {
        const uint64_t *row = row_words(src, y);
        uint64_t any = 0; // many rows are empty: find out without branches
        for (int i = 0; i < W; ++i)
            any |= row[i];
        int lo = 0, hi = 0;
        if (any) {
            hi = W;
            while (!row[lo])
                ++lo;
            while (!row[hi - 1])
                --hi;
        }
        if (!lab.add_row(row, lo, hi))
            return fail(segments);
    }
    return lab.finish(src, segments);
}

// This library's own imx_segment, whatever may interpose the exported name.
extern "C" __attribute__((alias("imx_segment"), visibility("hidden"))) int
imx_segment_own(const imx_image *src, int connectivity, imx_image ***segments, int flags);
