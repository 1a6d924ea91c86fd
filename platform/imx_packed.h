// imx_packed.h - private to the image library: word helpers for packed
// binary rows and the per-thread scratch storage of morphology and
// labeling. Not installed.
#ifndef IMX_PACKED_H
#define IMX_PACKED_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Pixel x being bit x % 64 of word x / 64 holds only for little-endian words.
static_assert(std::endian::native == std::endian::little, "packed rows assume little-endian words");

namespace imx_detail {

// Mask of the valid bits in the last word of a row of `width` pixels.
inline uint64_t row_tail_mask(int width) {
    const unsigned r = static_cast<unsigned>(width) & 63u;
    return r ? (~0ull >> (64 - r)) : ~0ull;
}

// Bits [lo, hi] of a word, 0 <= lo <= hi <= 63.
inline uint64_t bit_span(unsigned lo, unsigned hi) { return (~0ull >> (63 - hi)) & (~0ull << lo); }

// A heap block owned by the calling thread and freed when the thread ends
// (for the main thread: at exit). The owner keeps `data` and `capacity`;
// the end frees `data` and clears both.
struct thread_block {
    void *data = nullptr;
    size_t capacity = 0;
    thread_block *next = nullptr;
};

// Links b into the calling thread's blocks. false when the thread's end
// cannot be hooked (out of memory): b is left alone then.
bool thread_adopt(thread_block *b);

// Growable buffer that lives as long as its thread: calls reuse it, so the
// steady state makes no allocation. Trivially destructible, so a
// thread_local one registers no destructor (registering one allocates and
// aborts the process when that fails); the thread's end frees it. Not
// copyable.
template <class T>
class scratch {
public:
    constexpr scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    size_t capacity() const { return b_.capacity; }

    // At least max(n, 1) elements, contents undefined; NULL when memory
    // runs out (the old buffer is kept then).
    T *get(size_t n) { return resize(n, false); }
    // The same, keeping the first capacity() elements.
    T *grow(size_t n) { return resize(n, true); }
    // For a buffer that its user leaves all 0 between calls: a new one is
    // all 0, and zero pages of the system cost nothing until written.
    T *get_zeroed(size_t n) { return resize(n, false, true); }

private:
    T *resize(size_t n, bool keep, bool zeroed = false) {
        if (n == 0)
            n = 1;
        if (n <= b_.capacity)
            return static_cast<T *>(b_.data);
        if (n > SIZE_MAX / sizeof(T) / 2)
            return nullptr;
        const size_t want = std::max(n, b_.capacity + b_.capacity / 2);
        void *p = keep     ? std::realloc(b_.data, want * sizeof(T))
                  : zeroed ? std::calloc(want, sizeof(T))
                           : std::malloc(want * sizeof(T));
        if (!p)
            return nullptr;
        if (!b_.data && !thread_adopt(&b_)) {
            std::free(p);
            return nullptr;
        }
        if (!keep)
            std::free(b_.data);
        b_.data = p;
        b_.capacity = want;
        return static_cast<T *>(p);
    }

    thread_block b_;
};

} // namespace imx_detail

#endif
