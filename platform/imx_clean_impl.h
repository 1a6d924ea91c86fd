/* imx_clean_impl.h - private to the image library: the one-pass clean-up,
 * compiled once per instruction set. Included inside a namespace of its own
 * by imx_clean.cpp (portable) and imx_clean_avx2.cpp (AVX2), after the
 * headers it needs; hence no include guard and no includes here.
 *
 * The passes (dilations and erosions with a square, separable into a
 * vertical and a horizontal part) run as a pipeline over the rows: each pass
 * keeps only the last few rows of its result in a ring, the rows that the
 * next pass still needs, so the intermediates stay in L1 and the last pass
 * hands every row to the labeling while it is in cache. The arithmetic is
 * that of imx_morph: an erosion is the dilation of the complement, outside
 * the image nothing is set for a dilation and all is set for an erosion, and
 * every row carries the span of words that may be non-zero. */

struct span {
    int lo, hi; // words [lo, hi) may be non-zero; empty when lo >= hi
    bool empty() const { return lo >= hi; }
};

template <class Word>
constexpr int word_bits = static_cast<int>(sizeof(Word) * 8);

template <class Word>
inline Word tail_mask(int width) {
    const unsigned r = static_cast<unsigned>(width) % static_cast<unsigned>(word_bits<Word>);
    return r ? static_cast<Word>(~Word(0) >> (word_bits<Word> - r)) : static_cast<Word>(~Word(0));
}

// Horizontal dilation by a radius below the word size (see hdilate below).
struct hplan {
    int r = 0;
    int steps = 0;
    unsigned shift[6]{};
    int smear = 0;
};

inline hplan plan_row(int r) {
    hplan p;
    p.r = r;
    int len = 1;
    while (len < r + 1) {
        const int s = std::min(len, r + 1 - len);
        p.shift[p.steps++] = static_cast<unsigned>(s);
        len += s;
    }
    while (r > 0 && (1 << p.smear) < r)
        ++p.smear;
    return p;
}

// Output words [lo, hi) of the horizontal dilation of the work row t, whose
// words lo - 1 and hi exist (zero padding outside the row). A word's own
// bits spread by a right and a left smear, doubling the run each step; the
// neighbours add the bits they reach: all from the lowest (right neighbour)
// or up to the highest (left neighbour) of their bits within reach. The
// result is XORed with `Flip` (the complement of an erosion).
template <class Word, int Steps, int Smear, bool Flip>
void hdilate(const Word *t, Word *out, int lo, int hi, const hplan &p) {
    constexpr Word flip = Flip ? static_cast<Word>(~Word(0)) : Word(0);
    const unsigned up = static_cast<unsigned>(word_bits<Word> - p.r);
    unsigned sh[Steps > 0 ? Steps : 1];
    for (int s = 0; s < Steps; ++s)
        sh[s] = p.shift[s];
    for (int i = lo; i < hi; ++i) {
        Word a = t[i];
        for (int s = 0; s < Steps; ++s)
            a |= static_cast<Word>(a >> sh[s]);
        for (int s = 0; s < Steps; ++s)
            a |= static_cast<Word>(a << sh[s]);
        const Word nx = static_cast<Word>(t[i + 1] << up);
        Word pv = static_cast<Word>(t[i - 1] >> up);
        for (int s = 0; s < Smear; ++s)
            pv |= static_cast<Word>(pv >> (1u << s));
        out[i] = static_cast<Word>((a | nx | static_cast<Word>(Word(0) - nx) | pv) ^ flip);
    }
}

// Radius 0: the vertical result as it is.
template <class Word, int Steps, int Smear, bool Flip>
void hcopy(const Word *t, Word *out, int lo, int hi, const hplan &) {
    constexpr Word flip = Flip ? static_cast<Word>(~Word(0)) : Word(0);
    for (int i = lo; i < hi; ++i)
        out[i] = static_cast<Word>(t[i] ^ flip);
}

template <class Word>
using hfunc = void (*)(const Word *, Word *, int, int, const hplan &);

// The smear takes the steps' count or one less (r a power of two).
template <class Word, bool F>
hfunc<Word> pick_row(const hplan &p) {
    const bool full = p.smear == p.steps;
    switch (p.steps) {
    case 0: return hcopy<Word, 0, 0, F>;
    case 1: return hdilate<Word, 1, 0, F>;
    case 2: return full ? hdilate<Word, 2, 2, F> : hdilate<Word, 2, 1, F>;
    case 3: return full ? hdilate<Word, 3, 3, F> : hdilate<Word, 3, 2, F>;
    case 4: return full ? hdilate<Word, 4, 4, F> : hdilate<Word, 4, 3, F>;
    case 5: return full ? hdilate<Word, 5, 5, F> : hdilate<Word, 5, 4, F>;
    default: return full ? hdilate<Word, 6, 6, F> : hdilate<Word, 6, 5, F>;
    }
}

// Words [lo, hi) of the vertical combination of N rows into the work row:
// the OR of a dilation, the AND of an erosion, complemented for an erosion
// (`Last` only: the final group of a long window). Acc joins the work row.
template <class Word, int N, bool And, bool Acc, bool Last>
inline void vgroup(const Word *const *r, Word *work, int lo, int hi) {
    constexpr Word flip = And && Last ? static_cast<Word>(~Word(0)) : Word(0);
    for (int i = lo; i < hi; ++i) {
        Word v = Acc ? work[i] : r[0][i];
        for (int k = Acc ? 0 : 1; k < N; ++k)
            v = And ? static_cast<Word>(v & r[k][i]) : static_cast<Word>(v | r[k][i]);
        work[i] = static_cast<Word>(v ^ flip);
    }
}

template <class Word, bool And, bool Acc, bool Last>
inline void vgroup_n(const Word *const *r, int n, Word *work, int lo, int hi) {
    switch (n) {
    case 1: vgroup<Word, 1, And, Acc, Last>(r, work, lo, hi); break;
    case 2: vgroup<Word, 2, And, Acc, Last>(r, work, lo, hi); break;
    case 3: vgroup<Word, 3, And, Acc, Last>(r, work, lo, hi); break;
    case 4: vgroup<Word, 4, And, Acc, Last>(r, work, lo, hi); break;
    default: vgroup<Word, 5, And, Acc, Last>(r, work, lo, hi); break;
    }
}

// n >= 1 rows: groups of up to five, the complement with the last group.
template <class Word, bool And>
void vcombine(const Word *const *r, int n, Word *work, int lo, int hi) {
    if (n <= 5) {
        vgroup_n<Word, And, false, true>(r, n, work, lo, hi);
        return;
    }
    vgroup<Word, 5, And, false, false>(r, work, lo, hi);
    int k = 5;
    while (n - k > 5) {
        vgroup<Word, 5, And, true, false>(r + k, work, lo, hi);
        k += 5;
    }
    vgroup_n<Word, And, true, true>(r + k, n - k, work, lo, hi);
}

// One pass of the pipeline and the ring holding its last rows.
template <class Word>
struct pass_state {
    int rv = 0;
    bool erode = false;
    hplan hp;
    hfunc<Word> row = nullptr;
    // Ring of the result rows the next pass still needs (unused by the last
    // pass, which writes the result image): `slots` rows of `stride` words.
    Word *ring = nullptr;
    span *spans = nullptr;  // words of each slot's row that may be non-zero
    int slots = 0;
    int next = 0; // next row to make
};

struct pass_spec {
    int radius;
    bool erode;
};

struct pipeline_memory {
    void *ring;      // ring words, as pipeline_words gives
    span *spans;     // one per slot and one per source row
    void *work;      // work row: the row words and one word on each side
};

// Vertical radii up to this stream; the window's rows are combined directly.
constexpr int kStreamRows = 8;

// Slots of the ring of pass i: enough rows for the next pass's window and
// one being made.
inline int ring_slots(int next_rv) { return 2 * next_rv + 2; }

/* Runs the passes from src into dst (all 0 on entry, same geometry) and
 * hands every result row to the labeling. false when the labeling runs out
 * of memory. */
template <class Word>
bool run_pipeline(const imx_image *src, imx_image *dst, const pass_spec *spec, int npass, const pipeline_memory &mem,
                  labeler &lab) {
    const int w = src->width, h = src->height;
    const int stride = src->stride / static_cast<int>(sizeof(Word));
    const int W = (w + word_bits<Word> - 1) / word_bits<Word>; // words holding pixels
    const Word tail = tail_mask<Word>(w);
    const Word *const in = reinterpret_cast<const Word *>(src->pixels);
    Word *const out = reinterpret_cast<Word *>(dst->pixels);
    Word *const work = static_cast<Word *>(mem.work) + 1;
    work[-1] = 0;
    work[W] = 0;

    pass_state<Word> ps[4];
    Word *ring = static_cast<Word *>(mem.ring);
    span *sp = mem.spans;
    for (int i = 0; i < npass; ++i) {
        pass_state<Word> &p = ps[i];
        p.rv = std::min(spec[i].radius, h - 1);
        p.erode = spec[i].erode;
        p.hp = plan_row(std::min(spec[i].radius, w - 1));
        p.row = p.erode ? pick_row<Word, true>(p.hp) : pick_row<Word, false>(p.hp);
    }
    for (int i = 0; i + 1 < npass; ++i) {
        pass_state<Word> &p = ps[i];
        p.slots = ring_slots(ps[i + 1].rv);
        p.ring = ring;
        ring += static_cast<size_t>(p.slots) * W;
        p.spans = sp;
        sp += p.slots;
        for (int s = 0; s < p.slots; ++s)
            p.spans[s] = span{W, 0};
        // The ring is the thread's and holds the last call's rows.
        std::memset(p.ring, 0, static_cast<size_t>(p.slots) * W * sizeof(Word));
    }
    // Spans of the source rows, found as the first pass reaches them.
    span *const src_spans = sp;
    int scanned = 0;
    auto scan_to = [&](int last) {
        for (; scanned <= last; ++scanned) {
            const Word *row = in + static_cast<size_t>(scanned) * stride;
            Word any = 0; // most rows are empty: test them without branches
            for (int i = 0; i < W; ++i)
                any |= row[i];
            span s{W, 0};
            if (any) {
                s = {0, W};
                while (!row[s.lo])
                    ++s.lo;
                while (!row[s.hi - 1])
                    --s.hi;
            }
            src_spans[scanned] = s;
        }
    };
    auto input = [&](int i, int j, span *s) -> const Word * {
        if (i == 0) {
            *s = src_spans[j];
            return in + static_cast<size_t>(j) * stride;
        }
        const pass_state<Word> &q = ps[i - 1];
        const int slot = j % q.slots;
        *s = q.spans[slot];
        return q.ring + static_cast<size_t>(slot) * W;
    };

    // Makes row y of pass i.
    auto make = [&](int i) -> bool {
        pass_state<Word> &p = ps[i];
        const int y = p.next++;
        const int y0 = std::max(0, y - p.rv), y1 = std::min(h - 1, y + p.rv);
        if (i == 0)
            scan_to(y1);
        const Word *rows[2 * kStreamRows + 1];
        span o = p.erode ? span{0, W} : span{W, 0};
        for (int j = y0; j <= y1; ++j) {
            span s;
            rows[j - y0] = input(i, j, &s);
            // An erosion stays inside every row of its window, a dilation
            // reaches one word beyond their union.
            o = p.erode ? span{std::max(o.lo, s.lo), std::min(o.hi, s.hi)}
                        : span{std::min(o.lo, s.lo), std::max(o.hi, s.hi)};
        }
        if (o.empty())
            o = span{W, 0};
        else if (!p.erode && p.hp.r > 0)
            o = span{std::max(0, o.lo - 1), std::min(W, o.hi + 1)};

        Word *dst_row;
        if (i + 1 < npass) {
            const int slot = y % p.slots;
            dst_row = p.ring + static_cast<size_t>(slot) * W;
            // Clear what the slot's old row left outside the new span.
            const span d = p.spans[slot];
            if (o.empty()) {
                for (int k = d.lo; k < d.hi; ++k)
                    dst_row[k] = 0;
            } else {
                for (int k = d.lo; k < std::min(d.hi, o.lo); ++k)
                    dst_row[k] = 0;
                for (int k = std::max(d.lo, o.hi); k < d.hi; ++k)
                    dst_row[k] = 0;
            }
            p.spans[slot] = o;
        } else {
            dst_row = out + static_cast<size_t>(y) * stride;
        }
        if (!o.empty()) {
            // The work row is needed one word beyond the output on each side.
            const int elo = std::max(0, o.lo - 1), ehi = std::min(W, o.hi + 1);
            if (p.erode)
                vcombine<Word, true>(rows, y1 - y0 + 1, work, elo, ehi);
            else
                vcombine<Word, false>(rows, y1 - y0 + 1, work, elo, ehi);
            if (ehi == W)
                work[W - 1] &= tail;
            p.row(work, dst_row, o.lo, o.hi, p.hp);
            if (o.hi == W)
                dst_row[W - 1] &= tail;
        }
        if (i + 1 == npass)
            return lab.add_row(dst_row, o.lo, o.hi);
        return true;
    };

    const int last = npass - 1;
    while (ps[last].next < h) {
        for (int i = last; i >= 0; --i) {
            pass_state<Word> &p = ps[i];
            if (p.next >= h)
                continue;
            const int needs = std::min(h - 1, p.next + p.rv);
            if (i > 0 && needs >= ps[i - 1].next)
                continue; // its input rows are not made yet
            if (i < last && p.next - p.slots >= ps[i + 1].next - ps[i + 1].rv)
                continue; // the slot still holds a row the next pass needs
            if (!make(i))
                return false;
        }
    }
    return true;
}

/* The entry point of one instruction set: the passes' radii and kinds, the
 * memory as imx_clean.cpp lays it out. */
template <class Word>
bool run_passes(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode, int npass,
                void *ring, void *spans, void *work, labeler &lab) {
    pass_spec spec[4];
    for (int i = 0; i < npass; ++i)
        spec[i] = pass_spec{radius[i], erode[i] != 0};
    return run_pipeline<Word>(src, dst, spec, npass, pipeline_memory{ring, static_cast<span *>(spans), work}, lab);
}
