// Overlap association: links every fresh blob to the older blobs whose masks
// share a pixel with it. A box pre-test rejects most pairs; with many blobs a
// uniform grid over the reference boxes finds the candidates, visited in
// reference-list order so that links come out exactly as a full scan makes
// them.
#include "pelmora_internal.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The pair passes when the closed intervals [x, x + width] meet on both
// axes, compared as wrapping signed ints.
inline bool boxes_meet(const blob *f, const blob *o) {
    return !(wrap_add(f->x, f->width) < o->x || wrap_add(o->x, o->width) < f->x ||
             wrap_add(f->y, f->height) < o->y || wrap_add(o->y, o->height) < f->y);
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
    return b->x > -kSafe && b->x < kSafe && b->y > -kSafe && b->y < kSafe && b->width < kSafe &&
           b->height < kSafe;
}

struct grid {
    int64_t min_x, min_y;
    int shift;
    int gw, gh;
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

} // namespace

bool associate_blobs(tracker *t, blob_list *reference, blob_list *fresh) {
    if (reference->count == 0 || fresh->count == 0)
        return true;
    int unlinked = 0;
    for (const blob *f = fresh->first; f; f = f->next)
        unlinked += f->nlinks == 0;

    grid g{};
    bool indexed = false;
    assoc_scratch &s = t->assoc;
    const int nrefs = reference->count;
    if (int64_t{unlinked} * nrefs > kScanPairs) {
        indexed = build_grid(t, reference, &g) && grow(&s.stamp, &s.stamp_cap, nrefs) &&
                  grow(&s.candidates, &s.cand_cap, nrefs);
        if (indexed)
            std::fill(s.stamp, s.stamp + nrefs, -1);
    }

    int fresh_index = 0;
    for (blob *f = fresh->first; f; f = f->next, ++fresh_index) {
        if (f->nlinks != 0)
            continue;
        int count = indexed ? gather(t, g, f, fresh_index, nrefs) : -1;
        if (count < 0) {
            for (blob *o = reference->first; o; o = o->next)
                if (try_pair(t, f, o) == pair_result::no_memory)
                    return false;
            continue;
        }
        for (int k = 0; k < count; ++k)
            if (try_pair(t, f, s.refs[s.candidates[k]]) == pair_result::no_memory)
                return false;
    }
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
    s = assoc_scratch{};
}
