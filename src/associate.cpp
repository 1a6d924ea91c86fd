// Overlap association: links every fresh blob to the older blobs whose masks
// share a pixel with it. A box pre-test rejects most pairs; with many blobs a
// uniform grid over the reference boxes finds the candidates. A fresh blob
// whose box meets many reference boxes (long diagonal shapes, whose boxes all
// meet one another) is looked up instead run by run in an index of the
// reference masks' row runs, so that its cost follows its pixels and links,
// not the number of pairs; the fresh masks' runs read on the way index the
// next frame's reference list. When every fresh blob is looked up, the fresh
// runs are indexed first and both indexes are met row by row. Candidates
// are visited in reference-list order, so that links come out exactly as a
// full scan makes them.
#include "pelmora_internal.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

// One run of set pixels of a mask: columns [x0, x1) of a frame row, relative
// to the origin of the index that holds it.
struct assoc_run {
    // The frame row while the index is sorted; then the reach: the largest
    // x1 of the row's runs up to this one.
    int32_t key;
    int32_t x0, x1;
    int32_t ref; // position of the mask's blob in its list
};

namespace {

// The pair passes when the closed intervals [x, x + width] meet on both
// axes, compared as wrapping signed ints.
inline bool boxes_meet(const blob *f, const blob *o) {
    return !(wrap_add(f->x, f->width) < o->x || wrap_add(o->x, o->width) < f->x || wrap_add(f->y, f->height) < o->y ||
             wrap_add(o->y, o->height) < f->y);
}

// True when the two masks' rectangles share a pixel position, so that a NULL
// intersection can only mean lack of memory.
inline bool rects_intersect(const blob *f, const blob *o) {
    const int64_t fx = f->x, fy = f->y, ox = o->x, oy = o->y;
    return fx < ox + o->width && ox < fx + f->width && fy < oy + o->height && oy < fy + f->height;
}

enum class pair_result { none, linked, no_memory };

pair_result try_pair(tracker *t, blob *f, blob *o) {
    if (!boxes_meet(f, o))
        return pair_result::none;
    imx_image *common = imx_logic_double(o->mask, f->mask, 0, 0, IMX_LOGIC_AND);
    if (!common)
        return rects_intersect(f, o) ? pair_result::no_memory : pair_result::none;
    int box[4] = {0, 0, 0, 0};
    imx_geom_box(common, box);
    imx_image_delete(common);
    if (box[2] == 0)
        return pair_result::none;
    return blob_link_add(t, f, o) ? pair_result::linked : pair_result::no_memory;
}

// Pairs whose boxes meet, tested in the order they were found. The masks
// of a pair are those of blobs made one frame apart, in memory that the
// rest of the frame has long since pushed out of the core's caches: they
// are fetched some pairs ahead of their test, the records first and then,
// once the records are there, the rows.
struct pair_queue {
    static constexpr int kSize = 256;
    static constexpr int kAhead = 8; // pairs between a mask's fetch and its test
    struct entry {
        blob *f, *o;
    };
    entry e[kSize];
    int n = 0;
};

// Tests and links the queued pairs; false when memory ran out (links made
// so far remain).
bool test_pairs(tracker *t, pair_queue *q) {
    const int n = q->n, ahead = pair_queue::kAhead;
    q->n = 0;
    const pair_queue::entry *e = q->e;
    for (int i = 0; i < std::min(n, 2 * ahead); ++i) {
        fetch_image(e[i].o->mask);
        fetch_image(e[i].f->mask);
    }
    for (int i = 0; i < n; ++i) {
        if (i + 2 * ahead < n) {
            fetch_image(e[i + 2 * ahead].o->mask);
            fetch_image(e[i + 2 * ahead].f->mask);
        }
        if (i + ahead < n) {
            fetch_rows(e[i + ahead].o->mask);
            fetch_rows(e[i + ahead].f->mask);
        }
        if (try_pair(t, e[i].f, e[i].o) == pair_result::no_memory)
            return false;
    }
    return true;
}

// Queues a pair whose boxes meet; false when a full queue's tests ran out of
// memory.
inline bool queue_pair(tracker *t, pair_queue *q, blob *f, blob *o) {
    if (!boxes_meet(f, o))
        return true;
    if (q->n == pair_queue::kSize && !test_pairs(t, q))
        return false;
    q->e[q->n++] = {f, o};
    return true;
}

template <typename T>
bool grow(T **array, int *capacity, int64_t needed) {
    if (needed <= *capacity)
        return true;
    if (needed > (int64_t{1} << 30))
        return false;
    int64_t cap = std::max<int64_t>(needed, int64_t{*capacity} * 2);
    cap = std::min<int64_t>(cap, int64_t{1} << 30);
    void *p = std::realloc(*array, static_cast<size_t>(cap) * sizeof(T));
    if (!p)
        return false;
    *array = static_cast<T *>(p);
    *capacity = static_cast<int>(cap);
    return true;
}

// Beyond this many box tests a scan costs more than building the grid.
constexpr int64_t kScanPairs = 2048;
// Coordinates within this range cannot wrap in the pre-test, so the grid's
// 64-bit geometry agrees with it.
constexpr int64_t kSafe = int64_t{1} << 29;

bool safe_box(const blob *b) {
    return b->x > -kSafe && b->x < kSafe && b->y > -kSafe && b->y < kSafe && b->width < kSafe && b->height < kSafe;
}

struct grid {
    int64_t min_x, min_y;
    int shift;
    int gw, gh;
    int64_t items; // (cell, reference) entries
};

inline int cell_of(int64_t v, int64_t origin, int shift, int limit) {
    const int64_t c = (v - origin) >> shift;
    return static_cast<int>(std::clamp<int64_t>(c, 0, limit - 1));
}

// Builds the grid over the reference boxes. False when the boxes are not
// suited (huge coordinates) or memory is short: the caller scans instead.
bool build_grid(tracker *t, const blob_list *reference, grid *g) {
    assoc_scratch &s = t->assoc;
    const int n = reference->count;
    if (!grow(&s.refs, &s.refs_cap, n))
        return false;
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN, area = 0;
    int i = 0;
    for (blob *o = reference->first; o; o = o->next, ++i) {
        if (!safe_box(o))
            return false;
        s.refs[i] = o;
        x0 = std::min<int64_t>(x0, o->x);
        y0 = std::min<int64_t>(y0, o->y);
        x1 = std::max<int64_t>(x1, int64_t{o->x} + o->width);
        y1 = std::max<int64_t>(y1, int64_t{o->y} + o->height);
        area += int64_t{o->width + 1} * (o->height + 1);
    }
    // Cells about the size of an average box, so a box covers few cells.
    const int64_t side = std::max<int64_t>(8, static_cast<int64_t>(area / n));
    int shift = 3;
    while ((int64_t{1} << (2 * shift)) < side && shift < 28)
        ++shift;
    int64_t gw = ((x1 - x0) >> shift) + 1, gh = ((y1 - y0) >> shift) + 1;
    while (gw * gh > 4 * int64_t{n} + 64) {
        ++shift;
        gw = ((x1 - x0) >> shift) + 1;
        gh = ((y1 - y0) >> shift) + 1;
    }
    g->min_x = x0;
    g->min_y = y0;
    g->shift = shift;
    g->gw = static_cast<int>(gw);
    g->gh = static_cast<int>(gh);
    const int ncells = g->gw * g->gh;
    if (!grow(&s.cell_start, &s.cells_cap, int64_t{ncells} + 1))
        return false;

    // Counting sort of (cell, reference) pairs; references stay ascending
    // within each cell. Each reference's cell range is worked out once.
    if (!grow(&s.ref_cells, &s.ref_cells_cap, int64_t{n} * 4))
        return false;
    std::fill(s.cell_start, s.cell_start + ncells + 1, 0);
    int64_t items = 0;
    const int cols = g->gw;
    for (i = 0; i < n; ++i) {
        const blob *o = s.refs[i];
        int *rc = s.ref_cells + 4 * i;
        const int cx0 = rc[0] = cell_of(o->x, x0, shift, cols);
        const int cx1 = rc[1] = cell_of(int64_t{o->x} + o->width, x0, shift, cols);
        const int cy0 = rc[2] = cell_of(o->y, y0, shift, g->gh);
        const int cy1 = rc[3] = cell_of(int64_t{o->y} + o->height, y0, shift, g->gh);
        for (int cy = cy0; cy <= cy1; ++cy)
            for (int cx = cx0; cx <= cx1; ++cx)
                s.cell_start[cy * cols + cx + 1]++;
        items += int64_t{cx1 - cx0 + 1} * (cy1 - cy0 + 1);
    }
    if (!grow(&s.cell_items, &s.items_cap, items))
        return false;
    g->items = items;
    for (int c = 0; c < ncells; ++c)
        s.cell_start[c + 1] += s.cell_start[c];
    // Fill using cell_start as write cursors, then shift them back.
    for (i = 0; i < n; ++i) {
        const int *rc = s.ref_cells + 4 * i;
        for (int cy = rc[2]; cy <= rc[3]; ++cy)
            for (int cx = rc[0]; cx <= rc[1]; ++cx)
                s.cell_items[s.cell_start[cy * cols + cx]++] = i;
    }
    for (int c = ncells; c > 0; --c)
        s.cell_start[c] = s.cell_start[c - 1];
    s.cell_start[0] = 0;
    return true;
}

// Reference indices whose cells the fresh box covers, ascending, each once.
// -1 when the box covers more cells than a scan of every reference costs.
int gather(tracker *t, const grid &g, const blob *f, int stamp_value, int nrefs) {
    assoc_scratch &s = t->assoc;
    const int64_t fx1 = int64_t{f->x} + f->width, fy1 = int64_t{f->y} + f->height;
    if (fx1 < g.min_x || fy1 < g.min_y || f->x > g.min_x + (int64_t{g.gw} << g.shift) ||
        f->y > g.min_y + (int64_t{g.gh} << g.shift))
        return 0;
    const int cx0 = cell_of(f->x, g.min_x, g.shift, g.gw), cx1 = cell_of(fx1, g.min_x, g.shift, g.gw);
    const int cy0 = cell_of(f->y, g.min_y, g.shift, g.gh), cy1 = cell_of(fy1, g.min_y, g.shift, g.gh);
    if (int64_t{cx1 - cx0 + 1} * (cy1 - cy0 + 1) > nrefs)
        return -1;
    int count = 0;
    for (int cy = cy0; cy <= cy1; ++cy)
        for (int cx = cx0; cx <= cx1; ++cx) {
            const int c = cy * g.gw + cx;
            for (int k = s.cell_start[c]; k < s.cell_start[c + 1]; ++k) {
                const int idx = s.cell_items[k];
                if (s.stamp[idx] != stamp_value) {
                    s.stamp[idx] = stamp_value;
                    s.candidates[count++] = idx;
                }
            }
        }
    // Candidates are few and nearly ascending (cells are visited row by
    // row): insertion sort beats a general sort there.
    if (count > 32) {
        std::sort(s.candidates, s.candidates + count);
    } else {
        for (int k = 1; k < count; ++k) {
            const int v = s.candidates[k];
            int j = k;
            for (; j > 0 && s.candidates[j - 1] > v; --j)
                s.candidates[j] = s.candidates[j - 1];
            s.candidates[j] = v;
        }
    }
    return count;
}

// ---- Row runs ------------------------------------------------------------

// A mask's pixels as the image library lays binary channels out: row r
// starts at byte r * stride, pixel c is bit c % 8 (least significant first)
// of byte c / 8.
struct mask_view {
    const imx_image *spans = nullptr; // rows read as word spans
    const uint8_t *pixels = nullptr;  // else rows read from the pixels
    int64_t x = 0, y = 0;
    int width = 0, height = 0, stride = 0;
    bool words = false; // rows load as aligned little-endian 64-bit words
    // No pixel to read.
    bool empty() const { return !spans && !pixels; }
};

// Masks of at least this many words are read row by row as word spans.
constexpr int64_t kSpanRead = 1024;

// False when the mask is not a readable binary image.
bool view_of(const imx_image *m, mask_view *v) {
    *v = mask_view{};
    if (!m || imx_image_get_type_c(m, 0) != IMX_TYPE_BINARY)
        return false;
    v->x = imx_image_get_xpos(m);
    v->y = imx_image_get_ypos(m);
    v->width = imx_image_get_width(m);
    v->height = imx_image_get_height(m);
    if (v->width <= 0 || v->height <= 0)
        return true;
    // A large mask may be kept as the words of its rows: read as they are,
    // without making its pixels. A small one is read through its pixels, one
    // call instead of one a row.
    if (imx_image_row_span && (int64_t{v->width} + 63) / 64 * v->height >= kSpanRead) {
        v->spans = m;
        v->words = true; // spans are 64-bit words
        return true;
    }
    int stride = 0;
    const void *p = imx_image_read_pixels_c(m, 0, &stride);
    if (!p || stride < (int64_t{v->width} + 7) / 8)
        return false;
    v->pixels = static_cast<const uint8_t *>(p);
    v->stride = stride;
    v->words = std::endian::native == std::endian::little && stride % 8 == 0 &&
               reinterpret_cast<uintptr_t>(p) % 8 == 0;
    return true;
}

// Word k of a row: pixel 64k + j is bit j.
inline uint64_t row_word(const mask_view &v, const uint8_t *row, int k, int row_bytes) {
    uint64_t w = 0;
    if (v.words) {
        std::memcpy(&w, row + 8 * static_cast<size_t>(k), 8);
    } else {
        const int n = std::min(8, row_bytes - 8 * k);
        for (int i = 0; i < n; ++i)
            w |= uint64_t{row[8 * k + i]} << (8 * i);
    }
    return w;
}

// The first word from k on that is not 0, or nw. Four words per test: the
// rows of a long diagonal shape are mostly empty.
inline int skip_empty(const mask_view &v, const uint8_t *row, int k, int nw) {
    if (v.words) {
        for (; k + 4 <= nw; k += 4) {
            uint64_t w[4];
            std::memcpy(w, row + 8 * static_cast<size_t>(k), sizeof w);
            if ((w[0] | w[1] | w[2] | w[3]) != 0)
                break;
        }
        uint64_t w;
        for (; k < nw; ++k) {
            std::memcpy(&w, row + 8 * static_cast<size_t>(k), 8);
            if (w)
                break;
        }
        return k;
    }
    const int row_bytes = static_cast<int>((int64_t{v.width} + 7) / 8);
    while (k < nw && row_word(v, row, k, row_bytes) == 0)
        ++k;
    return k;
}

// Calls fn(r, c0, c1) for each maximal run [c0, c1) of set pixels of row r
// from its words [lo, hi), word(k) giving word k and skip(k) the first word
// from k on that is not 0 (or hi); every other word is 0. False when fn
// stopped the walk.
template <class Word, class Skip, class Fn>
inline bool row_runs(int r, int lo, int hi, Word &&word, Skip &&skip, Fn &&fn) {
    int64_t open = -1; // start of a run that reached the end of the last word
    for (int k = lo; k < hi; ++k) {
        if (open < 0) {
            k = skip(k);
            if (k == hi)
                break;
        }
        uint64_t w = word(k);
        const int64_t base = int64_t{k} * 64;
        if (open >= 0 && !(w & 1)) {
            if (!fn(r, open, base))
                return false;
            open = -1;
        }
        while (w) {
            const int s = std::countr_zero(w);
            const uint64_t gaps = ~w & (~0ull << s);
            if (!gaps) {
                if (open < 0)
                    open = base + s;
                break;
            }
            const int e = std::countr_zero(gaps);
            if (!fn(r, open >= 0 ? open : base + s, base + e))
                return false;
            open = -1;
            w &= ~0ull << e;
        }
    }
    return open < 0 || fn(r, open, int64_t{hi} * 64);
}

// Calls fn(r, c0, c1) for each maximal run [c0, c1) of set pixels of the
// mask rows r0..r1-1, left to right and top to bottom, until fn gives false.
// False when fn stopped the walk.
template <class Fn>
bool for_each_run(const mask_view &v, int r0, int r1, Fn &&fn) {
    if (v.empty())
        return true;
    const int nw = static_cast<int>((int64_t{v.width} + 63) / 64);
    const int row_bytes = static_cast<int>((int64_t{v.width} + 7) / 8);
    const unsigned rest = static_cast<unsigned>(v.width) & 63u;
    const uint64_t tail = rest ? ~0ull >> (64 - rest) : ~0ull;
    for (int r = r0; r < r1; ++r) {
        // The row's words [lo, hi) from `row`, which holds word lo first.
        const uint8_t *row;
        int lo = 0, hi = nw;
        if (v.spans) {
            int first = 0, count = 0;
            const uint64_t *w = imx_image_row_span(v.spans, r, &first, &count);
            if (!w || count <= 0 || first < 0 || first >= nw)
                continue;
            row = reinterpret_cast<const uint8_t *>(w);
            lo = first;
            hi = static_cast<int>(std::min<int64_t>(nw, int64_t{first} + count));
        } else {
            row = v.pixels + static_cast<ptrdiff_t>(r) * v.stride;
        }
        auto word = [&](int k) {
            const uint64_t x = row_word(v, row, k - lo, row_bytes - 8 * lo);
            return k == nw - 1 ? x & tail : x; // bits past the width are 0 by contract; do not trust them
        };
        auto skip = [&](int k) { return lo + skip_empty(v, row, k - lo, hi - lo); };
        if (!row_runs(r, lo, hi, word, skip, fn))
            return false;
    }
    return true;
}

enum class index_state { none, ready, failed, declined };

// Row runs of a list's masks: runs sorted by frame row, then by first
// column, with the offset of each row's first run.
struct run_index {
    assoc_run *runs = nullptr;
    int *starts = nullptr; // rows + 1 offsets into runs
    int runs_cap = 0, starts_cap = 0;
    int64_t count = 0; // runs, unsorted while the index is filled
    int64_t min_x = 0, min_y = 0, width = 0;
    int rows = 0;
    bool counted = false; // while filled, starts[r + 1] counts the runs of row r
};

// What a cached index was made from: the blobs of a list in order.
struct list_key {
    const blob *b;
    const imx_image *mask;
    int x, y, width, height;
};

} // namespace

// Two indexes: the reference list's, and the fresh list's, made while its
// blobs are looked up; that one serves the next frame, whose `current` is
// this fresh list. Kept across frames, like the rest of the scratch.
struct assoc_runs_store {
    run_index slot[2];
    assoc_run *sorted; // counting-sort buffer
    int *counts;       // per row: the sort's cursor, then whether it was out of order
    list_key *keys;    // the list whose runs slot[cached] holds
    int *last;         // per fresh blob: the reference last paired with it in a join
    uint64_t *pairs;   // a join's (fresh, reference) pairs, each once
    uint64_t *seen;    // the pairs as a hash set
    int sorted_cap, counts_cap, keys_cap, key_count, last_cap, pairs_cap, seen_cap;
    int cached; // -1: none
};

namespace {

// Frame rows whose counting sort costs more than this beyond the runs, and
// spans that frame coordinates relative to the index cannot hold, are left
// to the other paths.
constexpr int64_t kSpanSlack = 65536;
constexpr int64_t kMaxSpan = int64_t{1} << 30;

// The frame rectangle of the masks of a list's blobs; false when one cannot
// be read or the rectangle spreads too far. Sets the index's origin.
bool list_origin(const blob_list *list, run_index *ix) {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN, heights = 0;
    mask_view v;
    for (const blob *b = list->first; b; b = b->next) {
        if (!view_of(b->mask, &v))
            return false;
        if (v.empty())
            continue;
        x0 = std::min(x0, v.x);
        y0 = std::min(y0, v.y);
        x1 = std::max(x1, v.x + v.width);
        y1 = std::max(y1, v.y + v.height);
        heights += v.height;
    }
    ix->count = 0;
    ix->counted = false;
    if (x0 == INT64_MAX) // no pixel at all
        x0 = y0 = x1 = y1 = 0;
    if (x1 - x0 > kMaxSpan || y1 - y0 > kMaxSpan)
        return false;
    ix->min_x = x0;
    ix->min_y = y0;
    ix->width = x1 - x0;
    ix->rows = static_cast<int>(y1 - y0);
    // The runs are counted per row as they are added, which spares the sort
    // a pass over them. The row offsets cost no more than the masks' own
    // rows: masks spread thinly over more rows are left to the other paths.
    if (ix->rows > heights + kSpanSlack || !grow(&ix->starts, &ix->starts_cap, int64_t{ix->rows} + 1))
        return true;
    std::fill(ix->starts, ix->starts + ix->rows + 1, 0);
    ix->counted = true;
    return true;
}

// Writes run [x0, x1) of an index row as entry k, counted in counts (the
// index's starts + 1) when the rows are counted.
inline void put_run(assoc_run *runs, int64_t k, int *counts, int32_t row, int64_t x0, int64_t x1, int ref) {
    runs[k] = {row, static_cast<int32_t>(x0), static_cast<int32_t>(x1), ref};
    if (counts)
        ++counts[row];
}

// Adds run [c0, c1) of row r of mask v, as the list's blob `ref`.
inline bool add_run(run_index *ix, const mask_view &v, int r, int64_t c0, int64_t c1, int ref) {
    if (ix->count >= ix->runs_cap && !grow(&ix->runs, &ix->runs_cap, ix->count + 1))
        return false;
    const int64_t x = v.x - ix->min_x;
    put_run(ix->runs, ix->count++, ix->counted ? ix->starts + 1 : nullptr, static_cast<int32_t>(v.y - ix->min_y + r),
            x + c0, x + c1, ref);
    return true;
}

// Sorts the runs added to ix by row (a stable counting sort of the rows'
// counts made as they were added), then each row by first column where the
// list's order did not already give it (the runs of one row come blob after
// blob), and sets the row offsets and each run's reach. False when the rows
// were not counted, are too many for the runs, or memory is short.
//
// Runs of different blobs may overlap (held blobs of different frames):
// each run keeps the furthest end of its row so far, which grows along the
// row and lets a lookup start by bisection. The reach and the test of the
// row's order are made as each run is placed, after the run placed before
// it in its row, whose cache line is mostly the same: a large frame's runs
// outgrow the caches, and every pass over them is a pass over memory. Only
// the rows found out of order are sorted and given their reach again.
bool sort_runs(assoc_runs_store *st, run_index *ix) {
    const int64_t count = ix->count, rows = ix->rows;
    const bool counted = ix->counted;
    ix->counted = false;
    if (!counted || rows < 0 || rows > 4 * count + kSpanSlack)
        return false;
    if (!grow(&st->sorted, &st->sorted_cap, count) || !grow(&st->counts, &st->counts_cap, 2 * rows))
        return false;
    const assoc_run *runs = ix->runs;
    assoc_run *sorted = st->sorted;
    int *starts = ix->starts, *c = st->counts;
    for (int64_t r = 0; r < rows; ++r) {
        starts[r + 1] += starts[r];
        c[r] = starts[r];
    }
    int *unordered = c + rows; // per row: found out of order
    std::fill(unordered, unordered + rows, 0);
    bool any = false;
    for (int64_t k = 0; k < count; ++k) {
        const assoc_run &q = runs[k];
        const int at = c[q.key]++;
        int32_t reach = q.x1;
        if (at > starts[q.key]) {
            const assoc_run &p = sorted[at - 1];
            reach = std::max(reach, p.key);
            if (p.x0 > q.x0) {
                unordered[q.key] = 1;
                any = true;
            }
        }
        sorted[at] = {reach, q.x0, q.x1, q.ref};
        // Rows fill a run at a time, blob after blob: at 8K thousands of
        // rows are open at once, too many streams for the hardware to fetch
        // ahead, so the row's next line is asked for a blob ahead.
        __builtin_prefetch(sorted + at + 8, 1);
    }
    for (int64_t r = 0; any && r < rows; ++r) {
        if (!unordered[r])
            continue;
        assoc_run *first = sorted + starts[r], *end = sorted + starts[r + 1];
        std::sort(first, end, [](const assoc_run &p, const assoc_run &q) { return p.x0 < q.x0; });
        int32_t reach = INT32_MIN;
        for (assoc_run *q = first; q != end; ++q) {
            reach = std::max(reach, q->x1);
            q->key = reach;
        }
    }
    // The sorted buffer becomes the index; the old one is the next buffer.
    std::swap(ix->runs, st->sorted);
    std::swap(ix->runs_cap, st->sorted_cap);
    return true;
}

// The references in list order, and the stamps and candidates the lookups
// use.
bool prepare_refs(tracker *t, const blob_list *reference) {
    assoc_scratch &s = t->assoc;
    const int n = reference->count;
    if (!grow(&s.refs, &s.refs_cap, n) || !grow(&s.stamp, &s.stamp_cap, n) || !grow(&s.candidates, &s.cand_cap, n))
        return false;
    int i = 0;
    for (blob *o = reference->first; o; o = o->next)
        s.refs[i++] = o;
    std::fill(s.stamp, s.stamp + n, -1);
    return true;
}

// Adds the row runs of every mask of a list to ix, whose origin
// list_origin set, as blob `position in the list`, as add_run adds them but
// with the index's fields in registers between the runs: a row's count may
// alias them in memory.
bool index_list(const blob_list *list, run_index *ix) {
    int i = 0;
    mask_view v;
    assoc_run *runs = ix->runs;
    int64_t count = ix->count, cap = ix->runs_cap;
    int *const counts = ix->counted ? ix->starts + 1 : nullptr;
    bool ok = true;
    for (const blob *b = list->first; ok && b; b = b->next, ++i) {
        if (!view_of(b->mask, &v)) {
            ok = false;
            break;
        }
        const int ref = i;
        const int64_t x = v.x - ix->min_x, y = v.y - ix->min_y;
        ok = for_each_run(v, 0, v.height, [&](int r, int64_t c0, int64_t c1) {
            if (count >= cap) {
                ix->count = count;
                if (!grow(&ix->runs, &ix->runs_cap, count + 1))
                    return false;
                runs = ix->runs;
                cap = ix->runs_cap;
            }
            put_run(runs, count++, counts, static_cast<int32_t>(y + r), x + c0, x + c1, ref);
            return true;
        });
    }
    ix->count = count;
    return ok;
}

// Indexes the row runs of every reference mask in ix.
bool build_runs(tracker *t, const blob_list *reference, run_index *ix) {
    return prepare_refs(t, reference) && list_origin(reference, ix) && index_list(reference, ix) &&
           sort_runs(t->assoc.runs, ix);
}

bool same_list(const assoc_runs_store *st, const blob_list *list) {
    if (st->cached < 0 || st->key_count != list->count)
        return false;
    int i = 0;
    for (const blob *b = list->first; b; b = b->next, ++i) {
        const list_key &k = st->keys[i];
        if (k.b != b || k.mask != b->mask || k.x != b->x || k.y != b->y || k.width != b->width ||
            k.height != b->height)
            return false;
    }
    return true;
}

bool remember_list(assoc_runs_store *st, const blob_list *list) {
    if (!grow(&st->keys, &st->keys_cap, list->count))
        return false;
    int i = 0;
    for (const blob *b = list->first; b; b = b->next)
        st->keys[i++] = {b, b->mask, b->x, b->y, b->width, b->height};
    st->key_count = list->count;
    return true;
}

// The first run of [s, e) whose reach passes a (e when none), searched
// outward from g: a shape's runs in one row lie near those in the row
// above, so the search mostly stays within a cache line.
inline int first_reaching(const assoc_run *runs, int s, int e, int g, int64_t a) {
    int lo, hi; // the answer lies in [lo, hi]
    if (g == e || runs[g].key > a) {
        hi = g;
        lo = g - 1;
        for (int step = 1; lo >= s && runs[lo].key > a; step *= 2) {
            hi = lo;
            lo -= step;
        }
        lo = std::max(lo + 1, s);
    } else {
        lo = std::min(g + 1, e);
        hi = lo;
        for (int step = 1; hi < e && runs[hi].key <= a; step *= 2) {
            lo = hi + 1;
            hi = static_cast<int>(std::min<int64_t>(int64_t{hi} + step, e));
        }
    }
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (runs[mid].key > a)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Calls fn(ref) for each run of a row's runs [first, end) that meets
// columns [a, b), searched from g, until fn gives false. Returns the first
// run whose reach passes a, where the row's next search may start, or -1
// when fn stopped.
template <class Fn>
inline int meet_row(const assoc_run *runs, int first, int end, int g, int64_t a, int64_t b, Fn &&fn) {
    const int k0 = first_reaching(runs, first, end, g, a);
    for (int k = k0; k < end && runs[k].x0 < b; ++k)
        if (runs[k].x1 > a && !fn(runs[k].ref))
            return -1;
    return k0;
}

// References whose masks share a pixel with f's mask, ascending, each once,
// in s.candidates; f's runs are added to `keep` as blob `index` on the way
// when it is given (*keep_ok false when that failed). -1 when f's mask
// cannot be read.
int runs_gather(tracker *t, const run_index &ix, const blob *f, int stamp_value, run_index *keep, int index,
                bool *keep_ok) {
    assoc_scratch &s = t->assoc;
    mask_view v;
    if (!view_of(f->mask, &v))
        return -1;
    int64_t r0 = std::max<int64_t>(0, ix.min_y - v.y);
    int64_t r1 = std::min<int64_t>(v.height, ix.min_y + ix.rows - v.y);
    if (keep) {
        r0 = 0;
        r1 = v.height;
    }
    int count = 0;
    const int64_t dx = v.x - ix.min_x, dy = v.y - ix.min_y;
    const assoc_run *runs = ix.runs;
    const int *starts = ix.starts;
    int hint = 0; // offset in its row of the last run found
    for_each_run(v, static_cast<int>(r0), static_cast<int>(std::max(r0, r1)), [&](int r, int64_t c0, int64_t c1) {
        if (keep && !add_run(keep, v, r, c0, c1, index)) {
            *keep_ok = false;
            keep = nullptr;
        }
        const int64_t a = dx + c0, b = dx + c1, row = dy + r;
        if (b <= 0 || a >= ix.width || row < 0 || row >= ix.rows)
            return true;
        const int first = starts[row], end = starts[row + 1];
        auto take = [&](int ref) {
            if (s.stamp[ref] != stamp_value) {
                s.stamp[ref] = stamp_value;
                s.candidates[count++] = ref;
            }
            return true;
        };
        hint = meet_row(runs, first, end, first + std::min(hint, end - first), a, b, take) - first;
        return true;
    });
    std::sort(s.candidates, s.candidates + count);
    return count;
}

enum class join_result { linked, no_scratch, no_memory };

// The pairs of a join, each once: a fresh blob's runs may meet those of
// many references, row after row.
struct pair_set {
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    assoc_runs_store *st;
    int64_t mask = 0, count = 0;

    bool reset(int64_t at_least) {
        int64_t size = 64;
        while (size < 2 * at_least)
            size *= 2;
        if (!grow(&st->seen, &st->seen_cap, size))
            return false;
        mask = size - 1;
        std::fill(st->seen, st->seen + size, kEmpty);
        return true;
    }
    // The slot that holds key, or the empty one where it goes.
    int64_t find(uint64_t key) const {
        int64_t i = static_cast<int64_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (st->seen[i] != kEmpty && st->seen[i] != key)
            i = (i + 1) & mask;
        return i;
    }
    // False when memory ran out.
    bool add(uint64_t key) {
        const int64_t i = find(key);
        if (st->seen[i] == key)
            return true;
        if (count == st->pairs_cap && !grow(&st->pairs, &st->pairs_cap, count + 1))
            return false;
        st->pairs[count++] = key;
        st->seen[i] = key;
        if (2 * count <= mask)
            return true;
        // Half full: again at twice the size, from the pairs.
        if (!reset(2 * count))
            return false;
        for (int64_t k = 0; k < count; ++k)
            st->seen[find(st->pairs[k])] = st->pairs[k];
        return true;
    }
};

// Links every fresh blob to the references whose runs meet its own, walking
// the fresh index fx and the reference index ix row by row together. A
// large frame's indexes outgrow the caches, and a lookup blob by blob
// fetches a far reference row for each of the blob's rows; row by row, both
// indexes are read in order. The links come in the order of the lookups
// blob by blob: fresh list order, then reference order. no_scratch (nothing
// linked) when the pairs' memory ran out, no_memory when a link's did.
join_result join_runs(tracker *t, const run_index &ix, const run_index &fx, blob_list *fresh) {
    assoc_runs_store *st = t->assoc.runs;
    pair_set set{st};
    if (!grow(&st->last, &st->last_cap, fresh->count) || !set.reset(fresh->count))
        return join_result::no_scratch;
    std::fill(st->last, st->last + fresh->count, -1);
    int *last = st->last;
    const int64_t dx = fx.min_x - ix.min_x, dy = fx.min_y - ix.min_y;
    const int64_t r0 = std::max<int64_t>(0, -dy), r1 = std::min<int64_t>(fx.rows, ix.rows - dy);
    const assoc_run *runs = ix.runs;
    for (int64_t r = r0; r < r1; ++r) {
        const int first = ix.starts[r + dy], end = ix.starts[r + dy + 1];
        int g = first; // a row's fresh runs come by first column: each search starts where the last ended
        for (int q = fx.starts[r], qe = fx.starts[r + 1]; q < qe && first < end; ++q) {
            const assoc_run &f = fx.runs[q];
            const int64_t a = dx + f.x0, b = dx + f.x1;
            if (b <= 0 || a >= ix.width)
                continue;
            g = meet_row(runs, first, end, g, a, b, [&](int ref) {
                if (last[f.ref] == ref)
                    return true;
                last[f.ref] = ref;
                return set.add(uint64_t(uint32_t(f.ref)) << 32 | uint32_t(ref));
            });
            if (g < 0)
                return join_result::no_scratch;
        }
    }
    uint64_t *pairs = st->pairs;
    std::sort(pairs, pairs + set.count);
    blob *f = fresh->first;
    int at = 0;
    for (const uint64_t *p = pairs; p != pairs + set.count; ++p) {
        for (const int i = static_cast<int>(*p >> 32); at < i; ++at)
            f = f->next;
        blob *o = t->assoc.refs[static_cast<uint32_t>(*p)];
        if (boxes_meet(f, o) && !blob_link_add(t, f, o))
            return join_result::no_memory;
    }
    return join_result::linked;
}

// Words a pass over a mask of this box reads, one more per row for the
// row's own work.
inline int64_t box_words(int64_t width, int64_t height) {
    return width <= 0 || height <= 0 ? 0 : height * ((width + 63) / 64 + 1);
}

// The intersection image of a pair: made, filled and scanned for its box.
inline int64_t pair_words(const blob *f, const blob *o) {
    const int64_t w = std::min(int64_t{f->x} + f->width, int64_t{o->x} + o->width) - std::max(f->x, o->x);
    const int64_t h = std::min(int64_t{f->y} + f->height, int64_t{o->y} + o->height) - std::max(f->y, o->y);
    return box_words(w, h);
}

// More (cell, reference) entries than this per cell: boxes meet wholesale,
// every fresh blob goes to the run index.
constexpr int64_t kDenseCell = 16;

// A fresh blob with at most this many box candidates is always tested pair
// by pair, as blobs of real scenes are.
constexpr int kFewPairs = 16;

// Words a lookup in the run index saves over the pairwise tests of f against
// its box candidates, s.candidates[0, count) or every reference when count <
// 0: it pays for many pairs that would read more than twice f's own mask.
int64_t lookup_saves(const tracker *t, const blob_list *reference, const blob *f, int count) {
    int pairs = 0;
    int64_t words = 0;
    auto add = [&](const blob *o) {
        if (boxes_meet(f, o)) {
            ++pairs;
            words += pair_words(f, o);
        }
    };
    if (count >= 0) {
        for (int k = 0; k < count; ++k)
            add(t->assoc.refs[t->assoc.candidates[k]]);
    } else {
        for (const blob *o = reference->first; o; o = o->next)
            add(o);
    }
    const int64_t own = box_words(f->width, f->height);
    return pairs > kFewPairs && words > 2 * own ? words - own : 0;
}

// The run indexes' storage, made on first need; false without memory (every
// blob is then tested pairwise).
bool ensure_store(tracker *t) {
    if (!t->assoc.runs) {
        void *p = std::malloc(sizeof(assoc_runs_store));
        if (!p)
            return false;
        std::memset(p, 0, sizeof(assoc_runs_store));
        t->assoc.runs = static_cast<assoc_runs_store *>(p);
        t->assoc.runs->cached = -1;
    }
    return true;
}

} // namespace

// Each fresh blob is tested pair by pair against its box candidates or,
// when they are many, looked up in the run index, whichever reads fewer
// words: the pairs' intersections, or its own mask. The index costs a read
// of every reference mask: without the grid (few pairs) all savings are
// weighed against it at the first blob that has many candidates; with the
// grid it is built once the pairwise work it would have saved so far
// exceeds that read (at most twice the better choice). When boxes meet
// wholesale every fresh blob is looked up, and in the run against `current`
// the fresh blobs' runs are indexed for the next frame: first, and met with
// the reference index row by row, when no fresh blob has a link yet.
bool associate_blobs(tracker *t, blob_list *reference, blob_list *fresh) {
    assoc_scratch &s = t->assoc;
    const bool first_run = reference == &t->current;
    // The fresh index of the last first run serves this one at most.
    int cached = -1;
    if (s.runs) {
        if (first_run && same_list(s.runs, reference))
            cached = s.runs->cached;
        if (first_run)
            s.runs->cached = -1;
    }
    if (reference->count == 0 || fresh->count == 0)
        return true;
    int unlinked = 0;
    for (const blob *f = fresh->first; f; f = f->next)
        unlinked += f->nlinks == 0;

    grid g{};
    bool indexed = false, dense = false;
    const int nrefs = reference->count;
    if (int64_t{unlinked} * nrefs > kScanPairs) {
        indexed = build_grid(t, reference, &g) && grow(&s.stamp, &s.stamp_cap, nrefs) &&
                  grow(&s.candidates, &s.cand_cap, nrefs);
        if (indexed) {
            std::fill(s.stamp, s.stamp + nrefs, -1);
            dense = g.items > kDenseCell * (int64_t{g.gw} * g.gh);
        }
    }

    // Slots: the cached index serves as this run's reference index and the
    // fresh index goes to the other slot; without one, the reference index
    // goes to a slot that does not hold the next frame's index.
    index_state state = index_state::none;
    int ref_slot = 0;
    if (cached >= 0) {
        ref_slot = cached;
        state = prepare_refs(t, reference) ? index_state::ready : index_state::failed;
    } else if (!first_run && s.runs && s.runs->cached >= 0) {
        ref_slot = 1 - s.runs->cached;
    }
    run_index *keep = nullptr;
    bool keep_ok = false;
    if (first_run && dense && unlinked == fresh->count && state != index_state::failed && ensure_store(t)) {
        keep = &s.runs->slot[1 - ref_slot];
        keep_ok = list_origin(fresh, keep);
    }

    // Every fresh blob is looked up: index the fresh runs first, then meet
    // both indexes row by row.
    if (keep && keep_ok) {
        if (state == index_state::none)
            state = build_runs(t, reference, &s.runs->slot[ref_slot]) ? index_state::ready : index_state::failed;
        if (state == index_state::ready && keep->counted && index_list(fresh, keep) && sort_runs(s.runs, keep)) {
            switch (join_runs(t, s.runs->slot[ref_slot], *keep, fresh)) {
            case join_result::linked:
                if (remember_list(s.runs, fresh))
                    s.runs->cached = 1 - ref_slot;
                return true;
            case join_result::no_memory: return false;
            case join_result::no_scratch: break;
            }
        }
        // Blob by blob instead, the fresh index made again on the way.
        keep_ok = state != index_state::failed && list_origin(fresh, keep);
    }

    int64_t index_words = -1, saved = 0;
    int fresh_index = 0;
    pair_queue queue;
    for (blob *f = fresh->first; f; f = f->next, ++fresh_index) {
        if (f->nlinks != 0)
            continue;
        // Box candidates: s.candidates[0, count) from the grid; else, when
        // at most kFewPairs boxes meet f's, those in few[0, nfew); else every
        // reference.
        int count = -1, nfew = -1;
        blob *few[kFewPairs];
        bool lookup = dense;
        if (!dense) {
            bool many;
            if (indexed) {
                count = gather(t, g, f, 2 * fresh_index, nrefs);
                many = count < 0 || count > kFewPairs;
            } else {
                nfew = 0;
                for (blob *o = reference->first; o && nfew <= kFewPairs; o = o->next)
                    if (boxes_meet(f, o) && nfew++ < kFewPairs)
                        few[nfew - 1] = o;
                many = nfew > kFewPairs;
            }
            if (many && (state == index_state::none || state == index_state::ready)) {
                const int64_t saves = lookup_saves(t, reference, f, count);
                if (state == index_state::none && saves > 0) {
                    if (index_words < 0) {
                        index_words = 0;
                        for (const blob *o = reference->first; o; o = o->next)
                            index_words += box_words(o->width, o->height);
                    }
                    saved += saves;
                    // Without the grid the pairs are few: weigh the rest of
                    // them now, once.
                    for (const blob *r = f->next; !indexed && r && saved <= index_words; r = r->next)
                        if (r->nlinks == 0)
                            saved += lookup_saves(t, reference, r, -1);
                    if (!indexed && saved <= index_words)
                        state = index_state::declined;
                }
                lookup = saves > 0 && (state == index_state::ready || saved > index_words);
            }
        }
        // The queued pairs are tested before anything of a lookup, so that
        // the links and the platform calls come in the order of a full scan.
        if (lookup && !test_pairs(t, &queue))
            return false;
        if (lookup && state == index_state::none)
            state = ensure_store(t) && build_runs(t, reference, &s.runs->slot[ref_slot]) ? index_state::ready
                                                                                         : index_state::failed;
        if (lookup && state == index_state::ready) {
            const int found = runs_gather(t, s.runs->slot[ref_slot], f, 2 * fresh_index + 1, keep_ok ? keep : nullptr,
                                          fresh_index, &keep_ok);
            if (found >= 0) {
                for (int k = 0; k < found; ++k) {
                    blob *o = s.refs[s.candidates[k]];
                    if (boxes_meet(f, o) && !blob_link_add(t, f, o))
                        return false;
                }
                continue;
            }
        }
        keep_ok = false; // a fresh blob not looked up leaves the fresh index incomplete
        if (nfew >= 0 && nfew <= kFewPairs) {
            for (int k = 0; k < nfew; ++k)
                if (!queue_pair(t, &queue, f, few[k]))
                    return false;
        } else if (count < 0) {
            for (blob *o = reference->first; o; o = o->next)
                if (!queue_pair(t, &queue, f, o))
                    return false;
        } else {
            for (int k = 0; k < count; ++k)
                if (!queue_pair(t, &queue, f, s.refs[s.candidates[k]]))
                    return false;
        }
    }
    if (!test_pairs(t, &queue))
        return false;
    if (keep && keep_ok && sort_runs(s.runs, keep) && remember_list(s.runs, fresh))
        s.runs->cached = 1 - ref_slot;
    return true;
}

void associate_release_scratch(tracker *t) {
    assoc_scratch &s = t->assoc;
    std::free(s.refs);
    std::free(s.ref_cells);
    std::free(s.cell_start);
    std::free(s.cell_items);
    std::free(s.stamp);
    std::free(s.candidates);
    if (assoc_runs_store *st = s.runs) {
        for (run_index &ix : st->slot) {
            std::free(ix.runs);
            std::free(ix.starts);
        }
        std::free(st->sorted);
        std::free(st->counts);
        std::free(st->keys);
        std::free(st->last);
        std::free(st->pairs);
        std::free(st->seen);
        std::free(st);
    }
    s = assoc_scratch{};
}
