// 8-connected labeling of packed binary images, run by run.
//
// Runs of set pixels come out of each row's words by their edges (one ctz per
// run start and end). A run joins every run of the row above that it touches
// or meets diagonally; the union keeps the smaller run index as root, so each
// root is its region's first run in raster order and a forward pass over the
// runs numbers the regions in raster order of their first pixel.
#include "imx_internal.h"
#include "imx_packed.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace imx_detail;

struct run {
    int start, end; // inclusive columns
};

struct region {
    int x0, x1, y0, y1;
    imx_image *img;
};

struct buffers {
    scratch<run> runs;
    scratch<int> row_first; // index of each row's first run, plus the end
    scratch<int> parent;    // union-find, then the region of each run
    scratch<region> regions;
};
thread_local buffers tls;

// Runs and their union-find entries, grown on demand.
struct run_store {
    run *runs;
    int *parent;
    size_t cap;

    bool reserve(size_t n) { return n <= cap || grow(n); }
    // Keeps the entries there are.
    [[gnu::noinline]] bool grow(size_t n) {
        run *r = tls.runs.grow(n);
        int *p = tls.parent.grow(n);
        if (r)
            runs = r;
        if (p)
            parent = p;
        cap = std::min(tls.runs.capacity(), tls.parent.capacity());
        return r && p;
    }
};

// Appends the runs of one row; returns the new run count, or -1 when the
// buffers cannot grow.
inline int row_runs(const uint64_t *words, int W, int width, run_store &st, int n) {
    uint64_t any = 0; // many rows are empty: find out without branches
    for (int i = 0; i < W; ++i)
        any |= words[i];
    if (!any)
        return n;
    // A word ends at most 32 runs, and one more may end after the last word.
    if (!st.reserve(static_cast<size_t>(n) + 32 * static_cast<size_t>(W) + 1))
        return -1;
    run *const runs = st.runs;
    int i = 0;
    while (!words[i])
        ++i;
    uint64_t carry = 0; // last bit of the previous word, as bit 0
    for (; i < W; ++i) {
        const uint64_t v = words[i];
        // Set bits of e mark where a run starts (v set, left neighbour not)
        // or ends (left neighbour set, v not): edges alternate.
        uint64_t e = v ^ ((v << 1) | carry);
        carry = v >> 63;
        const int base = i * 64;
        while (e) {
            const int b = std::countr_zero(e);
            e &= e - 1;
            if (v >> b & 1) {
                runs[n].start = base + b;
            } else {
                runs[n].end = base + b - 1;
                ++n;
            }
        }
    }
    // A run reaching the last column of a row whose width is a whole number
    // of words has no end edge inside the row.
    if (carry) {
        runs[n].end = width - 1;
        ++n;
    }
    return n;
}

inline int find(int *parent, int a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

// Joins run c (whose root may still be itself) with a run p of the row above.
inline void join(int *parent, int c, int p) {
    const int rc = find(parent, c), rp = find(parent, p);
    if (rc < rp)
        parent[rp] = rc;
    else
        parent[rc] = rp;
}

// Frame position plus a column or row, wrapping instead of overflowing.
inline int offset(int pos, int d) {
    return static_cast<int>(static_cast<unsigned>(pos) + static_cast<unsigned>(d));
}

int fail(imx_image ***segments) {
    if (segments)
        *segments = nullptr;
    return -1;
}

// Sets columns [a, b] (image-local, a <= b) of a packed row.
inline void set_span(uint64_t *row, int a, int b) {
    const int wa = a >> 6, wb = b >> 6;
    const unsigned ba = static_cast<unsigned>(a) & 63u, bb = static_cast<unsigned>(b) & 63u;
    if (wa == wb) {
        row[wa] |= bit_span(ba, bb);
        return;
    }
    row[wa] |= ~0ull << ba;
    for (int w = wa + 1; w < wb; ++w)
        row[w] = ~0ull;
    row[wb] |= ~0ull >> (63 - bb);
}

} // namespace

extern "C" int imx_segment(const imx_image *src, int connectivity, imx_image ***segments, int flags) {
    if (!segments || !src || src->type != IMX_TYPE_BINARY || src->channels != 1 ||
        connectivity != IMX_CONNECT_8 || flags != 0)
        return fail(segments);
    *segments = nullptr;
    const int w = src->width, h = src->height, W = words_per_row(src);

    buffers &b = tls;
    int *row_first = b.row_first.get(static_cast<size_t>(h) + 1);
    run_store st{b.runs.get(0), b.parent.get(0), 0};
    if (!row_first || !st.runs || !st.parent)
        return fail(segments);
    st.cap = std::min(b.runs.capacity(), b.parent.capacity());

    // Runs of every row, each joined with the runs of the row above it.
    int n = 0;
    for (int y = 0; y < h; ++y) {
        row_first[y] = n;
        const int m = row_runs(row_words(src, y), W, w, st, n);
        if (m < 0)
            return fail(segments);
        const run *const runs = st.runs;
        int *const parent = st.parent;
        for (int c = n; c < m; ++c)
            parent[c] = c;
        if (y > 0) {
            int p = row_first[y - 1];
            const int pend = n;
            for (int c = n; c < m && p < pend; ++c) {
                // Runs above that end left of c's reach touch no later run.
                while (p < pend && runs[p].end + 1 < runs[c].start)
                    ++p;
                for (int q = p; q < pend && runs[q].start <= runs[c].end + 1; ++q)
                    join(parent, c, q);
            }
        }
        n = m;
    }
    row_first[h] = n;
    const run *const runs = st.runs;
    int *const parent = st.parent;

    // Parents never exceed their child, so one forward pass resolves every
    // run to its region, numbered in raster order of the first run.
    int count = 0;
    for (int i = 0; i < n; ++i)
        parent[i] = parent[i] == i ? -(++count) : parent[parent[i]];
    region *regions = b.regions.get(static_cast<size_t>(count));
    if (!regions)
        return fail(segments);
    for (int g = 0; g < count; ++g)
        regions[g] = region{w, -1, h, -1, nullptr};
    for (int y = 0; y < h; ++y) {
        for (int i = row_first[y]; i < row_first[y + 1]; ++i) {
            const int g = -parent[i] - 1;
            region &rg = regions[g];
            rg.x0 = std::min(rg.x0, runs[i].start);
            rg.x1 = std::max(rg.x1, runs[i].end);
            rg.y0 = std::min(rg.y0, y);
            rg.y1 = y;
        }
    }
    if (count == 0)
        return 0;

    auto **array = static_cast<imx_image **>(std::malloc(sizeof(imx_image *) * static_cast<size_t>(count)));
    if (!array)
        return fail(segments);
    for (int g = 0; g < count; ++g) {
        region &rg = regions[g];
        rg.img = image_alloc(offset(src->x, rg.x0), offset(src->y, rg.y0), IMX_TYPE_BINARY, 1,
                             rg.x1 - rg.x0 + 1, rg.y1 - rg.y0 + 1);
        if (!rg.img) {
            for (int k = 0; k < g; ++k)
                imx_image_delete(array[k]);
            std::free(array);
            return fail(segments);
        }
        rg.img->time = src->time;
        array[g] = rg.img;
    }
    for (int y = 0; y < h; ++y) {
        for (int i = row_first[y]; i < row_first[y + 1]; ++i) {
            const region &rg = regions[-parent[i] - 1];
            set_span(row_words(rg.img, y - rg.y0), runs[i].start - rg.x0, runs[i].end - rg.x0);
        }
    }
    *segments = array;
    return count;
}
