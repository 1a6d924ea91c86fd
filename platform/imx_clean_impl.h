// imx_clean_impl.h - private to the image library: the one-pass clean-up,
// compiled once per instruction set. Included inside a namespace of its own
// by imx_clean.cpp (portable) and imx_clean_avx2.cpp (AVX2), after the
// headers it needs; hence no include guard and no includes here.
//
// The passes (dilations and erosions with a square, separable into a
// vertical and a horizontal part) run as a pipeline over the rows: each pass
// keeps only the last few rows of its result in a ring, the rows that the
// next pass still needs, so the intermediates stay in L1 and the last pass
// hands every row to the labeling while it is in cache. The arithmetic is
// that of imx_morph: an erosion is the dilation of the complement, outside
// the image nothing is set for a dilation and all is set for an erosion, and
// every row carries the span of words that may be non-zero.

// The loops over a row's words read rows that the compiler cannot prove
// apart from the one they write; they never overlap.
#if defined(__clang__)
#define IMX_ROW_LOOP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define IMX_ROW_LOOP _Pragma("GCC ivdep")
#else
#define IMX_ROW_LOOP
#endif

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

// A value the compiler must keep as it is: on a 32-bit processor the row
// steps copy their few row pointers and shifts into registers one by one,
// where a copy of the array would become a call to memcpy on every row, and
// a few words are cleared in place, without a memset's call and set-up.
template <class T>
inline T in_register(T v) {
#if defined(__GNUC__) && UINTPTR_MAX <= 0xffffffffu
    __asm__("" : "+r"(v));
#endif
    return v;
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

// The plan of a radius known when compiled (R > 0), so that the common
// sizes' row steps shift by constants and keep the registers for the rows.
template <int R>
struct fixed_plan {
    static constexpr hplan value = [] {
        hplan p;
        p.r = R;
        int len = 1;
        while (len < R + 1) {
            const int s = len < R + 1 - len ? len : R + 1 - len;
            p.shift[p.steps++] = static_cast<unsigned>(s);
            len += s;
        }
        while (R > 0 && (1 << p.smear) < R)
            ++p.smear;
        return p;
    }();
};

// An erosion's word is 0 where its window's AND is (its complement all
// set). In 32-bit words, where the branch costs less than the word's
// steps, such words skip them; a dilation's words rarely would.
template <class Word, bool Flip>
constexpr bool kSkipEmpty = Flip && sizeof(Word) == 4;

// Values that the compiler must not compute before the branch that leads
// here (it would do a skipped word's steps anyway).
template <class T>
inline void after_branch(T &v) {
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(v));
#else
    (void)v;
#endif
}

// Output words [lo, hi) of the horizontal dilation of the work row t, whose
// words lo - 1 and hi exist (zero padding outside the row). A word's own
// bits spread by a right and a left smear, doubling the run each step; the
// neighbours add the bits they reach: all from the lowest (right neighbour)
// or up to the highest (left neighbour) of their bits within reach. The
// result is XORed with `Flip` (the complement of an erosion).
template <class Word, int Steps, int Smear, bool Flip, int R = 0>
void hdilate(const Word *t, Word *out, int lo, int hi, const hplan &p) {
    constexpr Word flip = Flip ? static_cast<Word>(~Word(0)) : Word(0);
    const unsigned up = static_cast<unsigned>(word_bits<Word> - (R > 0 ? R : p.r));
    unsigned sh[Steps > 0 ? Steps : 1];
    for (int s = 0; s < Steps; ++s)
        sh[s] = R > 0 ? fixed_plan<R>::value.shift[s] : in_register(p.shift[s]);
    IMX_ROW_LOOP
    for (int i = lo; i < hi; ++i) {
        Word a = t[i];
        if constexpr (kSkipEmpty<Word, Flip>) {
            if (a == static_cast<Word>(~Word(0))) {
                out[i] = 0;
                continue;
            }
            after_branch(a);
        }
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
    IMX_ROW_LOOP
    for (int i = lo; i < hi; ++i)
        out[i] = static_cast<Word>(t[i] ^ flip);
}

template <class Word>
using hfunc = void (*)(const Word *, Word *, int, int, const hplan &);

// The smear takes the steps' count or one less (r a power of two).
template <class Word, bool F>
hfunc<Word> pick_row(const hplan &p) {
    const bool full = p.smear == p.steps;
    // The clean-up's default sizes, 9 and 3: a dilation by 4, an erosion by
    // 5 and a dilation by 1.
    // In 32-bit words (64-bit ones have registers to spare).
    if constexpr (sizeof(Word) > 4) {
    } else if constexpr (!F) {
        if (p.r == 4)
            return hdilate<Word, fixed_plan<4>::value.steps, fixed_plan<4>::value.smear, F, 4>;
    } else {
        if (p.r == 5)
            return hdilate<Word, fixed_plan<5>::value.steps, fixed_plan<5>::value.smear, F, 5>;
    }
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

// The vertical combination of N <= 3 rows and the horizontal dilation in
// one loop, the three words the row step reads kept in registers: what
// vcombine and hdilate give, without the work row. Word W - 1 is masked to
// the width (in the dilation's terms: outside the image nothing is set).
template <class Word, int Steps, int Smear, bool Flip, int N, int R = 0>
void vhdilate(const Word *const *r, Word *out, int lo, int hi, int W, Word tail, const hplan &p) {
    constexpr Word flip = Flip ? static_cast<Word>(~Word(0)) : Word(0);
    const Word *q[N];
    for (int k = 0; k < N; ++k)
        q[k] = in_register(r[k]);
    auto load = [&](int i) {
        Word x = q[0][i];
        for (int k = 1; k < N; ++k)
            x = Flip ? static_cast<Word>(x & q[k][i]) : static_cast<Word>(x | q[k][i]);
        return static_cast<Word>(x ^ flip);
    };
    const unsigned up = static_cast<unsigned>(word_bits<Word> - (R > 0 ? R : p.r));
    unsigned sh[Steps > 0 ? Steps : 1];
    for (int s = 0; s < Steps; ++s)
        sh[s] = R > 0 ? fixed_plan<R>::value.shift[s] : in_register(p.shift[s]);
    auto step = [&](Word prev, Word cur, Word next) {
        Word a = cur;
        for (int s = 0; s < Steps; ++s)
            a |= static_cast<Word>(a >> sh[s]);
        for (int s = 0; s < Steps; ++s)
            a |= static_cast<Word>(a << sh[s]);
        const Word nx = static_cast<Word>(next << up);
        Word pv = static_cast<Word>(prev >> up);
        for (int s = 0; s < Smear; ++s)
            pv |= static_cast<Word>(pv >> (1u << s));
        return static_cast<Word>((a | nx | static_cast<Word>(Word(0) - nx) | pv) ^ flip);
    };
    Word prev = lo > 0 ? load(lo - 1) : Word(0); // lo - 1 < W - 1: no mask
    Word cur = load(lo);
    if (lo == W - 1)
        cur &= tail;
    int i = lo;
    for (const int plain = std::min(hi, W - 2); i < plain; ++i) { // i + 1 < W - 1
        const Word next = load(i + 1);
        if constexpr (kSkipEmpty<Word, Flip>) {
            if (cur == static_cast<Word>(~Word(0))) {
                out[i] = 0;
            } else {
                Word a = prev, b = cur, c = next;
                after_branch(a);
                after_branch(b);
                after_branch(c);
                out[i] = step(a, b, c);
            }
        } else {
            out[i] = step(prev, cur, next);
        }
        prev = cur;
        cur = next;
    }
    for (; i < hi; ++i) {
        Word next = 0;
        if (i + 1 < W) {
            next = load(i + 1);
            if (i + 1 == W - 1)
                next &= tail;
        }
        out[i] = step(prev, cur, next);
        prev = cur;
        cur = next;
    }
}

// Radius 0: the vertical result as it is, masked like vhdilate.
template <class Word, int Steps, int Smear, bool Flip, int N>
void vhcopy(const Word *const *r, Word *out, int lo, int hi, int W, Word tail, const hplan &) {
    constexpr Word flip = Flip ? static_cast<Word>(~Word(0)) : Word(0);
    for (int i = lo; i < hi; ++i) {
        Word x = r[0][i];
        for (int k = 1; k < N; ++k)
            x = Flip ? static_cast<Word>(x & r[k][i]) : static_cast<Word>(x | r[k][i]);
        x ^= flip;
        if (i == W - 1)
            x &= tail;
        out[i] = static_cast<Word>(x ^ flip);
    }
}

template <class Word>
using vhfunc = void (*)(const Word *const *, Word *, int, int, int, Word, const hplan &);

template <class Word, bool F, int N>
vhfunc<Word> pick_fused(const hplan &p) {
    const bool full = p.smear == p.steps;
    if constexpr (!F) {
        if (p.r == 1)
            return vhdilate<Word, fixed_plan<1>::value.steps, fixed_plan<1>::value.smear, F, N, 1>;
        if (p.r == 4)
            return vhdilate<Word, fixed_plan<4>::value.steps, fixed_plan<4>::value.smear, F, N, 4>;
    } else {
        if (p.r == 5)
            return vhdilate<Word, fixed_plan<5>::value.steps, fixed_plan<5>::value.smear, F, N, 5>;
    }
    // Radii below 32 take at most five steps.
    switch (p.steps) {
    case 0: return vhcopy<Word, 0, 0, F, N>;
    case 1: return vhdilate<Word, 1, 0, F, N>;
    case 2: return full ? vhdilate<Word, 2, 2, F, N> : vhdilate<Word, 2, 1, F, N>;
    case 3: return full ? vhdilate<Word, 3, 3, F, N> : vhdilate<Word, 3, 2, F, N>;
    case 4: return full ? vhdilate<Word, 4, 4, F, N> : vhdilate<Word, 4, 3, F, N>;
    default: return full ? vhdilate<Word, 5, 5, F, N> : vhdilate<Word, 5, 4, F, N>;
    }
}

// Words [lo, hi) of the vertical combination of N rows into the work row:
// the OR of a dilation, the AND of an erosion, complemented for an erosion
// (`Last` only: the final group of a long window). Acc joins the work row.
template <class Word, int N, bool And, bool Acc, bool Last>
inline void vgroup(const Word *const *r, Word *work, int lo, int hi) {
    constexpr Word flip = And && Last ? static_cast<Word>(~Word(0)) : Word(0);
    const Word *q[N];
    for (int k = 0; k < N; ++k)
        q[k] = in_register(r[k]);
    IMX_ROW_LOOP
    for (int i = lo; i < hi; ++i) {
        Word v = Acc ? work[i] : q[0][i];
        for (int k = Acc ? 0 : 1; k < N; ++k)
            v = And ? static_cast<Word>(v & q[k][i]) : static_cast<Word>(v | q[k][i]);
        work[i] = static_cast<Word>(v ^ flip);
    }
}

template <class Word, int N, bool And>
void vsweep(const Word *const *r, Word *work, int lo, int hi) {
    vgroup<Word, N, And, false, true>(r, work, lo, hi);
}

// n >= 1 rows, at most 17: one sweep over the words, every row loaded once
// per word and the work row written once.
template <class Word, bool And>
void vcombine(const Word *const *r, int n, Word *work, int lo, int hi) {
    using fn = void (*)(const Word *const *, Word *, int, int);
    static constexpr fn by_rows[17] = {vsweep<Word, 1, And>,  vsweep<Word, 2, And>,  vsweep<Word, 3, And>,
                                       vsweep<Word, 4, And>,  vsweep<Word, 5, And>,  vsweep<Word, 6, And>,
                                       vsweep<Word, 7, And>,  vsweep<Word, 8, And>,  vsweep<Word, 9, And>,
                                       vsweep<Word, 10, And>, vsweep<Word, 11, And>, vsweep<Word, 12, And>,
                                       vsweep<Word, 13, And>, vsweep<Word, 14, And>, vsweep<Word, 15, And>,
                                       vsweep<Word, 16, And>, vsweep<Word, 17, And>};
    by_rows[n - 1](r, work, lo, hi);
}

// The combination of the N rows that the windows of rows y and y + 1 share,
// kept in `shared`, and row y's work row: that joined with the window's
// first row (which may be one of the N: OR and AND keep it then).
template <class Word, int N, bool And>
void vshare(const Word *const *r, const Word *first, Word *shared, Word *work, int lo, int hi) {
    constexpr Word flip = And ? static_cast<Word>(~Word(0)) : Word(0);
    const Word *q[N];
    for (int k = 0; k < N; ++k)
        q[k] = in_register(r[k]);
    IMX_ROW_LOOP
    for (int i = lo; i < hi; ++i) {
        Word v = q[0][i];
        // Many words of an erosion's window are 0 in its first row already.
        if constexpr (kSkipEmpty<Word, And>) {
            if (v == 0) {
                shared[i] = 0;
                work[i] = static_cast<Word>(~Word(0));
                continue;
            }
        }
        for (int k = 1; k < N; ++k)
            v = And ? static_cast<Word>(v & q[k][i]) : static_cast<Word>(v | q[k][i]);
        shared[i] = v;
        work[i] = static_cast<Word>((And ? static_cast<Word>(v & first[i]) : static_cast<Word>(v | first[i])) ^ flip);
    }
}

template <class Word, bool And>
void vshare_n(const Word *const *r, int n, const Word *first, Word *shared, Word *work, int lo, int hi) {
    using fn = void (*)(const Word *const *, const Word *, Word *, Word *, int, int);
    static constexpr fn by_rows[16] = {vshare<Word, 1, And>,  vshare<Word, 2, And>,  vshare<Word, 3, And>,
                                       vshare<Word, 4, And>,  vshare<Word, 5, And>,  vshare<Word, 6, And>,
                                       vshare<Word, 7, And>,  vshare<Word, 8, And>,  vshare<Word, 9, And>,
                                       vshare<Word, 10, And>, vshare<Word, 11, And>, vshare<Word, 12, And>,
                                       vshare<Word, 13, And>, vshare<Word, 14, And>, vshare<Word, 15, And>,
                                       vshare<Word, 16, And>};
    by_rows[n - 1](r, first, shared, work, lo, hi);
}

// Clears words [lo, hi), mostly a few.
template <class Word>
inline void zero_words(Word *row, int lo, int hi) {
    const Word z = in_register(Word(0));
    for (int k = lo; k < hi; ++k)
        row[k] = z;
}

// The words of s from the first to the last non-zero one (empty when all
// are 0), in whole blocks of kBlockWords but for the row's end.
template <class Word>
inline span tight(const Word *row, span s) {
    int lo = s.lo, hi = s.hi;
    while (lo < hi && row[lo] == 0)
        ++lo;
    if (lo == hi)
        return span{lo, lo};
    while (row[hi - 1] == 0)
        --hi;
    if constexpr (kBlockWords > 1) {
        lo &= -kBlockWords;
        hi = std::min(s.hi, (hi + kBlockWords - 1) & -kBlockWords);
    }
    return span{lo, hi};
}

// Vertical radii up to this stream, their windows' rows combined directly
// (blocks of van Herk / Gil-Werman cost more per row than they save per
// word at these radii).
constexpr int kStreamRows = 8;
static_assert(2 * kStreamRows + 1 <= 17, "vcombine sweeps up to 17 rows");

// One pass of the pipeline and the ring holding its last rows.
template <class Word>
struct pass_state {
    int rv = 0;
    bool erode = false;
    hplan hp;
    hfunc<Word> row = nullptr;
    vhfunc<Word> fused[4] = {}; // by the number of rows, 2 or 3
    // Ring of the result rows the next pass still needs (unused by the last
    // pass, which writes the result image): `slots` rows of W words. The
    // rows' addresses and spans are kept twice over, so that any window of
    // consecutive rows is one run of entries.
    Word *ring = nullptr;
    const Word **rows = nullptr; // 2 * slots
    span *spans = nullptr;       // 2 * slots: words that may be non-zero
    int slots = 0;
    // Slots of the next row to write and of the first row of the window
    // read from the pass before, kept by counting: a 32-bit target may
    // have no divide instruction.
    int wslot = 0, rslot = 0;
    // The last rows it made with and without set pixels, -1 before any.
    int last_set = -1, last_clear = -1;
    // Windows of four rows and more: row y joins the spans of the rows its
    // window shares with row y + 1's into shared_span and, in 32-bit words,
    // combines their words into `shared`, which row y + 1 then joins with
    // its last row. `shared` is exact: 0 outside `shared_range`, the words
    // last written.
    Word *shared = nullptr;
    span shared_span{0, 0}, shared_range{0, 0};
    int shared_y = -2, span_y = -2; // rows that made shared and shared_span
    // Full windows of four rows and more in the machine's wide words: the
    // joins of the spans of the last rows of the window of block_y - block_k
    // + 1, the first row of its block, from each of its rows on (suffix),
    // and of the rows after them up to block_y's last (prefix).
    span suffix[2 * kStreamRows + 1];
    span prefix{0, 0};
    int block_y = -2, block_k = 0;
};

struct pass_spec {
    int radius;
    bool erode;
};

struct pipeline_memory {
    void *ring; // ring words
    size_t ring_bytes;
    span *spans; // 2 * slots per ring and two per source row
    void *rows;  // row addresses, as many
    void *work;  // work row: the row words and one word on each side
};

// Slots of the ring of a pass: the next pass's window and one row more.
inline int ring_slots(int next_rv) { return 2 * next_rv + 2; }

// Ring memory up to this many bytes is cleared whole at each call.
constexpr size_t kSmallRing = 16384;

// Runs the passes from src into dst (all 0 on entry, same geometry) and
// hands every result row to the labeling. false when the labeling runs out
// of memory.
template <class Word>
bool run_pipeline(const imx_image *src, imx_image *dst, const pass_spec *passes, int npass,
                  const pipeline_memory &mem, labeler &lab) {
    // 32-bit words do better with the vertical and horizontal steps in one
    // loop for windows of up to three rows, 64-bit ones (which the compiler
    // vectorizes in part) without.
    constexpr bool fuse = sizeof(Word) == 4;
    // Full windows join their spans in blocks (below) in 64-bit words; the
    // AVX2 build runs fewer instructions that way but no faster (its block
    // starts cost it more mispredicted branches), and 32-bit words share
    // their spans with their words.
    constexpr bool kBlockJoins = !fuse && kBlockWords == 1;
    const int w = src->width, h = src->height;
    const int stride = src->stride / static_cast<int>(sizeof(Word));
    // Words holding pixels, without w + word_bits - 1 (which passes INT_MAX).
    const int W = w / word_bits<Word> + (w % word_bits<Word> != 0);
    const Word tail = tail_mask<Word>(w);
    const Word *const in = reinterpret_cast<const Word *>(src->pixels);
    Word *const out = reinterpret_cast<Word *>(dst->pixels);
    Word *const work = static_cast<Word *>(mem.work) + 1;
    work[-1] = 0;
    work[W] = 0;

    pass_state<Word> ps[4];
    Word *ring = static_cast<Word *>(mem.ring);
    span *sp = mem.spans;
    const Word **rp = static_cast<const Word **>(mem.rows);
    for (int i = 0; i < npass; ++i) {
        pass_state<Word> &p = ps[i];
        p.rv = std::min(passes[i].radius, h - 1);
        p.erode = passes[i].erode;
        p.hp = plan_row(std::min(passes[i].radius, w - 1));
        if constexpr (fuse) {
            p.fused[2] = p.erode ? pick_fused<Word, true, 2>(p.hp) : pick_fused<Word, false, 2>(p.hp);
            p.fused[3] = p.erode ? pick_fused<Word, true, 3>(p.hp) : pick_fused<Word, false, 3>(p.hp);
        }
        p.row = p.erode ? pick_row<Word, true>(p.hp) : pick_row<Word, false>(p.hp);
    }
    // The ring memory is all 0 between calls but for its first kSmallRing
    // bytes. A ring that fits them is cleared there now; a wider one clears
    // them and leaves all 0 at its end, so that a wide mask costs only the
    // words its rows reach, and the first call's come from zero pages.
    const bool wide = mem.ring_bytes > kSmallRing;
    std::memset(mem.ring, 0, std::min(mem.ring_bytes, kSmallRing));
    for (int i = 0; i < npass && fuse; ++i) {
        ps[i].shared = ring;
        ring += W;
        ps[i].shared_range = span{W, 0};
    }
    for (int i = 0; i + 1 < npass; ++i) {
        pass_state<Word> &p = ps[i];
        p.slots = ring_slots(ps[i + 1].rv);
        p.ring = ring;
        ring += static_cast<size_t>(p.slots) * W;
        p.spans = sp;
        sp += 2 * p.slots;
        p.rows = rp;
        rp += 2 * p.slots;
        for (int s = 0; s < 2 * p.slots; ++s) {
            p.spans[s] = span{W, 0};
            p.rows[s] = p.ring + static_cast<size_t>(s < p.slots ? s : s - p.slots) * W;
        }
    }
    // The source rows and their spans; for each row, the last rows up to it
    // with and without set pixels.
    span *const src_spans = sp;
    span *const src_last = sp + h;
    const Word **const src_rows = rp;
    int last_set = -1, last_clear = -1;
    // The import's spans, in 64-bit words: a 32-bit word's span drops the
    // zero half at either end.
    if (const imx_word_span *known = known_spans(src)) {
        for (int y = 0; y < h; ++y) {
            const Word *row = in + static_cast<size_t>(y) * stride;
            src_rows[y] = row;
            span s{known[y].lo, known[y].hi};
            if (s.empty()) {
                s = span{W, 0};
            } else if constexpr (sizeof(Word) == 4) {
                s.lo = 2 * s.lo + (row[2 * s.lo] == 0);
                s.hi = 2 * s.hi - (row[2 * s.hi - 1] == 0);
            }
            src_spans[y] = s;
            (s.empty() ? last_clear : last_set) = y;
            src_last[y] = span{last_set, last_clear};
        }
    } else {
        for (int y = 0; y < h; ++y) {
            const Word *row = in + static_cast<size_t>(y) * stride;
            src_rows[y] = row;
            // The first and last words with set pixels, found four words at a
            // time: most of a row is empty.
            span s{0, W};
            while (s.lo + 4 <= W && (row[s.lo] | row[s.lo + 1] | row[s.lo + 2] | row[s.lo + 3]) == 0)
                s.lo += 4;
            while (s.lo < W && !row[s.lo])
                ++s.lo;
            if (s.lo == W) {
                s = span{W, 0};
            } else {
                while (s.hi - 4 > s.lo && (row[s.hi - 1] | row[s.hi - 2] | row[s.hi - 3] | row[s.hi - 4]) == 0)
                    s.hi -= 4;
                while (!row[s.hi - 1])
                    --s.hi;
            }
            src_spans[y] = s;
            (s.empty() ? last_clear : last_set) = y;
            src_last[y] = span{last_set, last_clear};
        }
    }

    // Makes row y of pass i.
    // Pass I, an erosion or a dilation, the last pass or not: known when
    // compiled, so that each pass's row step has only its own branches.
    // Full: the window lies inside the image and starts below row 0, as for
    // all rows but the first and last few: its size, first row and whether
    // the read slot moves are the pass's own, decided once per stretch.
    auto make = [&]<int I, bool Erode, bool Last, bool Full>(int y) __attribute__((always_inline))->bool {
        pass_state<Word> &p = ps[I];
        const int y0 = Full ? y - p.rv : std::max(0, y - p.rv);
        const int n = Full ? 2 * p.rv + 1 : std::min(h - 1, y + p.rv) - y0 + 1;
        const Word *const *rows;
        const span *spans;
        span last; // the last rows of the window with and without set pixels
        if constexpr (I == 0) {
            rows = src_rows + y0;
            spans = src_spans + y0;
            last = src_last[y0 + n - 1];
        } else {
            if ((Full || y - p.rv > 0) && ++p.rslot == ps[I > 0 ? I - 1 : 0].slots)
                p.rslot = 0;
            rows = ps[I > 0 ? I - 1 : 0].rows + p.rslot;
            spans = ps[I > 0 ? I - 1 : 0].spans + p.rslot;
            last = span{ps[I > 0 ? I - 1 : 0].last_set, ps[I > 0 ? I - 1 : 0].last_clear};
        }
        span o;
        // Most windows of a motion mask are empty (nothing to dilate) or
        // hold an empty row (nothing survives the erosion).
        const bool none = Erode ? last.hi >= y0 : last.lo < y0;
        if (none) {
            p.last_clear = y;
            if (Last)
                return lab.add_row(out + static_cast<size_t>(y) * stride, W, 0);
            const int slot = p.wslot;
            if (++p.wslot == p.slots)
                p.wslot = 0;
            const span d = p.spans[slot];
            Word *const dst_row = p.ring + static_cast<size_t>(slot) * W;
            zero_words(dst_row, d.lo, d.hi);
            p.spans[slot] = p.spans[slot + p.slots] = span{W, 0};
            return true;
        }
        // An erosion stays inside every row of its window, a dilation
        // reaches one word beyond their union. Rows y and y + 1 share the
        // spans of the rows their windows have in common (all but the first
        // when the window starts at y - rv): row y keeps their join for row
        // y + 1. The rows' words are shared too in 32-bit words (worth it
        // for one word at a time; vector words pay more for the second loop
        // than they save in loads).
        const bool big = n >= 4;
        const bool use_shared = fuse && big && p.shared_y == y - 1;
        const bool use_span = fuse ? use_shared : big && p.span_y == y - 1;
        const int s0 = Full || y - p.rv >= 0 ? 1 : 0;
        auto join = [](span a, span b) {
            return Erode ? span{std::max(a.lo, b.lo), std::min(a.hi, b.hi)}
                         : span{std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
        };
        span sh{0, 0};
        if (kBlockJoins && Full && big) {
            // Full windows in blocks of n rows: the first row of a block
            // keeps the joins of its window's last rows, from each row on,
            // and each row after it joins one of those with the rows it has
            // past the block: three joins per row.
            if (p.block_y != y - 1 || p.block_k == n) {
                o = spans[n - 1];
                p.suffix[n - 1] = o;
                for (int k = n - 2; k >= 0; --k)
                    p.suffix[k] = o = join(o, spans[k]);
                p.prefix = Erode ? span{0, W} : span{W, 0};
                p.block_k = 1;
            } else {
                p.prefix = join(p.prefix, spans[n - 1]);
                o = join(p.suffix[p.block_k++], p.prefix);
            }
            p.block_y = y;
        } else {
            sh = use_span ? p.shared_span : spans[n - 1];
            if (!use_span) {
                for (int k = s0; k < n - 1; ++k)
                    sh = join(sh, spans[k]);
                if (!fuse && big) {
                    p.shared_span = sh;
                    p.span_y = y;
                }
            }
            o = join(sh, use_span ? spans[n - 1] : spans[0]);
        }
        if (!Erode && !o.empty() && p.hp.r > 0)
            o = span{std::max(0, o.lo - 1), std::min(W, o.hi + 1)};
        if (o.empty())
            o = span{W, 0};
        else if constexpr (kBlockWords > 1)
            o = span{o.lo & -kBlockWords, std::min(W, (o.hi + kBlockWords - 1) & -kBlockWords)};

        Word *dst_row;
        int slot = 0;
        if (!Last) {
            slot = p.wslot;
            if (++p.wslot == p.slots)
                p.wslot = 0;
            dst_row = p.ring + static_cast<size_t>(slot) * W;
            // Clear what the slot's old row left outside the new span.
            const span d = p.spans[slot];
            if (o.empty()) {
                zero_words(dst_row, d.lo, d.hi);
            } else {
                zero_words(dst_row, d.lo, std::min(d.hi, o.lo));
                zero_words(dst_row, std::max(d.lo, o.hi), d.hi);
            }
        } else {
            dst_row = out + static_cast<size_t>(y) * stride;
        }
        if (!o.empty()) {
            // The work row is needed one word beyond the output on each side.
            const int elo = std::max(0, o.lo - 1), ehi = std::min(W, o.hi + 1);
            const Word *const *vr = rows;
            const int vc = n;
            if (fuse && vc <= 3) {
                // One row goes in twice: OR and AND leave it as it is.
                const Word *twice[2] = {vr[0], vr[0]};
                if (vc == 1)
                    p.fused[2](twice, dst_row, o.lo, o.hi, W, tail, p.hp);
                else
                    p.fused[vc](vr, dst_row, o.lo, o.hi, W, tail, p.hp);
            } else if (use_shared) {
                // This window: the shared rows and its last row, combined
                // and dilated in one loop (shared is exact everywhere).
                const Word *two[2] = {p.shared, vr[vc - 1]};
                p.fused[2](two, dst_row, o.lo, o.hi, W, tail, p.hp);
            } else if (fuse && big && !use_span && y + 1 < h) {
                // Words the shared rows may have set, and those this row needs.
                span r{elo, ehi};
                if (!sh.empty())
                    r = span{std::min(r.lo, sh.lo), std::max(r.hi, sh.hi)};
                const span d = p.shared_range;
                zero_words(p.shared, d.lo, std::min(d.hi, r.lo));
                zero_words(p.shared, std::max(d.lo, r.hi), d.hi);
                if (Erode)
                    vshare_n<Word, true>(vr + s0, vc - s0, vr[0], p.shared, work, r.lo, r.hi);
                else
                    vshare_n<Word, false>(vr + s0, vc - s0, vr[0], p.shared, work, r.lo, r.hi);
                p.shared_range = r;
                p.shared_span = sh;
                p.shared_y = y;
            } else {
                if (Erode)
                    vcombine<Word, true>(vr, vc, work, elo, ehi);
                else
                    vcombine<Word, false>(vr, vc, work, elo, ehi);
            }
            if (!fuse || (vc > 3 && !use_shared)) {
                if (ehi == W)
                    work[W - 1] &= tail;
                p.row(work, dst_row, o.lo, o.hi, p.hp);
            }
            if (o.hi == W)
                dst_row[W - 1] &= tail;
            // A row's span bounds its window's spans, which noise keeps
            // wide while an erosion leaves little: the words really set
            // spare the next pass the zero words (and often the whole row).
            // Worth its scan in 32-bit words; a 64-bit machine loses more to
            // the scan's unforeseen exits than its wide words save.
            if (!Last && sizeof(Word) == 4) {
                o = tight(dst_row, o);
                if (o.empty())
                    o = span{W, 0};
            }
        }
        (o.empty() ? p.last_clear : p.last_set) = y;
        if (Last)
            return lab.add_row(dst_row, o.lo, o.hi);
        p.spans[slot] = p.spans[slot + p.slots] = o;
        return true;
    };

    // Row y of pass i needs rows up to y + rv of the pass before, which that
    // pass made lag[i] - lag[i - 1] = rv ticks earlier; the rows it
    // overwrites meanwhile lie before the window.
    int lag[4] = {0, 0, 0, 0};
    for (int i = 1; i < npass; ++i)
        lag[i] = lag[i - 1] + ps[i].rv;
    const int ticks = h + lag[npass - 1];
    auto at = [&](int t, int i) { return t - lag[i] >= 0 && t - lag[i] < h; };
    // A closing and an opening run dilation, erosion, dilation; a closing
    // alone dilation, erosion; an opening alone erosion, dilation.
    // A wide ring is left all 0, also after a failure: the spans bound
    // every word written.
    auto end = [&](bool ok) {
        if (wide) {
            for (int i = 0; i + 1 < npass; ++i)
                for (int s = 0; s < ps[i].slots; ++s) {
                    const span d = ps[i].spans[s];
                    if (!d.empty())
                        std::memset(ps[i].ring + static_cast<size_t>(s) * W + d.lo, 0,
                                    static_cast<size_t>(d.hi - d.lo) * sizeof(Word));
                }
            for (int i = 0; i < npass && fuse; ++i) {
                const span d = ps[i].shared_range;
                if (!d.empty())
                    std::memset(ps[i].shared + d.lo, 0, static_cast<size_t>(d.hi - d.lo) * sizeof(Word));
            }
        }
        return ok;
    };
    // The passes at work change only where one starts or ends: the ticks
    // run in stretches between those, each with its passes decided once.
    // So do their full windows (rows rv + 1 to h - 1 - rv).
    int full_lo[4], full_hi[4];
    for (int i = 0; i < npass; ++i) {
        full_lo[i] = lag[i] + ps[i].rv + 1;
        full_hi[i] = std::max(full_lo[i], lag[i] + h - ps[i].rv);
    }
    auto stretch_end = [&](int t) {
        int e = ticks;
        for (int i = 0; i < npass; ++i) {
            e = std::min(e, t < lag[i] ? lag[i] : t < lag[i] + h ? lag[i] + h : ticks);
            e = std::min(e, t < full_lo[i] ? full_lo[i] : t < full_hi[i] ? full_hi[i] : ticks);
        }
        return e;
    };
    auto full = [&](int t, int i) { return t >= full_lo[i] && t < full_hi[i]; };
#define IMX_MAKE(I, E, L, F, Y)                                                                                      \
    (F ? make.template operator()<I, E, L, true>(Y) : make.template operator()<I, E, L, false>(Y))
    if (npass == 3) {
        for (int t = 0; t < ticks;) {
            const bool a0 = at(t, 0), a1 = at(t, 1), a2 = at(t, 2);
            const bool f0 = full(t, 0), f1 = full(t, 1), f2 = full(t, 2);
            for (const int e = stretch_end(t); t < e; ++t)
                if ((a0 && !IMX_MAKE(0, false, false, f0, t)) || (a1 && !IMX_MAKE(1, true, false, f1, t - lag[1])) ||
                    (a2 && !IMX_MAKE(2, false, true, f2, t - lag[2])))
                    return end(false);
        }
    } else if (!ps[0].erode) {
        for (int t = 0; t < ticks;) {
            const bool a0 = at(t, 0), a1 = at(t, 1);
            const bool f0 = full(t, 0), f1 = full(t, 1);
            for (const int e = stretch_end(t); t < e; ++t)
                if ((a0 && !IMX_MAKE(0, false, false, f0, t)) || (a1 && !IMX_MAKE(1, true, true, f1, t - lag[1])))
                    return end(false);
        }
    } else {
        for (int t = 0; t < ticks;) {
            const bool a0 = at(t, 0), a1 = at(t, 1);
            const bool f0 = full(t, 0), f1 = full(t, 1);
            for (const int e = stretch_end(t); t < e; ++t)
                if ((a0 && !IMX_MAKE(0, true, false, f0, t)) || (a1 && !IMX_MAKE(1, false, true, f1, t - lag[1])))
                    return end(false);
        }
    }
#undef IMX_MAKE
    return end(true);
}

// The entry point of one instruction set: the passes' radii and kinds, the
// memory as imx_clean.cpp lays it out.
template <class Word>
bool run_passes(const imx_image *src, imx_image *dst, const int *radius, const unsigned char *erode, int npass,
                size_t ring_bytes, void *ring, void *spans, void *rows, void *work, labeler &lab) {
    pass_spec passes[4];
    for (int i = 0; i < npass; ++i)
        passes[i] = pass_spec{radius[i], erode[i] != 0};
    return run_pipeline<Word>(src, dst, passes, npass,
                              pipeline_memory{ring, ring_bytes, static_cast<span *>(spans), rows, work}, lab);
}
