// imx_label.h - private to the image library: 8-connected labeling that
// takes the rows of an image one at a time, top to bottom, so that a row can
// be labeled right after it was made, while it is still in cache. Not
// installed.
#ifndef IMX_LABEL_H
#define IMX_LABEL_H

#include "imx_internal.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace imx_detail {

// A run's row is known from row_first_: 8 bytes a run, as a frame of
// stripes makes millions of them and every pass over them is memory bound.
struct label_run {
    int start, end; // inclusive columns
};

// Runs of set pixels come out of each row's words one at a time, lowest
// first (a bit index for each run's start and one for its end). A run
// joins every run of the row above that it touches or meets diagonally;
// the union keeps the smaller run index as root, so each root is its
// region's first run in raster order and a forward pass over the runs
// numbers the regions in raster order of their first pixel. The buffers
// are the calling thread's: one labeling at a time per thread.
class labeler {
public:
    // Ready for `height` rows; false when memory runs out.
    bool begin(int height);

    // The next row. Only its words [lo, hi) may have set bits; bits past the
    // width are 0. false when memory runs out.
    template <class Word>
    bool add_row(const Word *words, int lo, int hi) {
        // Most rows of a motion mask are empty: they are recorded here,
        // without a call.
        if (lo >= hi) {
            row_first_[y_++] = n_;
            return true;
        }
        return add_runs(words, lo, hi);
    }

    // After the last row: stores a malloc'd array of one new image per
    // region (NULL when there is none), positioned from `src` and with its
    // timestamp, and returns their count; -1 and NULL when memory runs out.
    int finish(const imx_image *src, imx_image ***segments);

private:
    bool reserve(size_t n) { return n <= cap_ || grow(n); }
    bool grow(size_t n);
    template <class Word>
    bool add_runs(const Word *words, int lo, int hi);
    void join_with_row_above(int first, int end);

    label_run *runs_ = nullptr;
    int *parent_ = nullptr;    // union-find, then the region of each run
    int *row_first_ = nullptr; // index of each row's first run, plus the end
    size_t cap_ = 0;
    int n_ = 0, y_ = 0, height_ = 0;
};

// ARM has clz but no ctz, which GCC makes from clz of x & -x: there a run's
// ends are found from the top, by clz of its lowest bit and of its bits.
#if defined(__arm__)
constexpr bool kEndsByClz = true;
#else
constexpr bool kEndsByClz = false;
#endif

// The root of run a, halving the path on the way.
inline int find_root(int *parent, int a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

inline void labeler::join_with_row_above(int first, int end) {
    const label_run *const runs = runs_;
    int *const parent = parent_;
    int p = row_first_[y_ - 1];
    const int pend = first;
    for (int c = first; c < end && p < pend; ++c) {
        // Runs above that end left of c's reach touch no later run.
        const int start = runs[c].start, reach = runs[c].end + 1;
        while (p < pend && runs[p].end + 1 < start)
            ++p;
        // c is new: it is its own root until it joins, and its root is
        // known from then on.
        int rc = c;
        for (int q = p; q < pend && runs[q].start <= reach; ++q) {
            const int rq = find_root(parent, q);
            if (rq < rc) {
                parent[rc] = rq;
                rc = rq;
            } else if (rq > rc) {
                parent[rq] = rc;
            }
        }
    }
}

template <class Word>
bool labeler::add_runs(const Word *words, int lo, int hi) {
    constexpr int bits = static_cast<int>(sizeof(Word) * 8);
    const int first = n_;
    row_first_[y_] = first;
    // A word ends at most bits / 2 runs, and one more may end after the
    // last word.
    if (!reserve(static_cast<size_t>(n_) + static_cast<size_t>(bits / 2) * static_cast<size_t>(hi - lo) + 1))
        return false;
    label_run *const runs = runs_;
    int *const parent = parent_;
    int n = n_;
    bool open = false; // run n reaches the last bit of the previous word
    for (int i = lo; i < hi; ++i) {
        Word v = words[i];
        if (open) {
            // Run n goes on through v's low set bits.
            if (v == static_cast<Word>(~Word{0}))
                continue;
            runs[n].end = i * bits + std::countr_zero(static_cast<Word>(~v)) - 1;
            parent[n] = n;
            ++n;
            open = false;
            v &= static_cast<Word>(v + 1);
        }
        if (!v) {
            // A gap between runs: skip its words. 64-bit rows come with
            // their windows' spans, wider than the words set, and save
            // by testing two words at a time; in 32-bit words, where gaps
            // are short, one test a word costs less.
            if constexpr (sizeof(Word) == 8) {
                ++i;
                while (i + 2 <= hi && (words[i] | words[i + 1]) == 0)
                    i += 2;
                if (i == hi || (!words[i] && ++i == hi))
                    goto done;
            } else {
                do
                    if (++i == hi)
                        goto done;
                while (!words[i]);
            }
            v = words[i];
        }
        // Each step takes v's lowest run: adding its lowest bit clears
        // the run and sets the bit past its end, 0 when it reaches the
        // word's last bit.
        const int base = i * bits, top = base + (bits - 1);
        do {
            const Word low = static_cast<Word>(v & (~v + 1));
            const Word past = static_cast<Word>(v + low);
            runs[n].start = kEndsByClz ? top - std::countl_zero(low) : base + std::countr_zero(low);
            if (!past) {
                open = true;
                break;
            }
            runs[n].end = kEndsByClz ? top - std::countl_zero(static_cast<Word>(v & ~past))
                                     : base + std::countr_zero(past) - 1;
            parent[n] = n;
            ++n;
            v &= past;
        } while (v);
    }
done:
    // A run reaching the last bit of word hi - 1 ends there: the next
    // word is 0, or the row ends at a whole number of words.
    if (open) {
        runs[n].end = (hi - 1) * bits + (bits - 1); // hi * bits may pass INT_MAX
        parent[n] = n;
        ++n;
    }
    n_ = n;
    if (y_ > 0)
        join_with_row_above(first, n);
    ++y_;
    return true;
}

} // namespace imx_detail

#endif
