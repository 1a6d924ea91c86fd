/* imx_packed.h - private to the image library: word helpers for packed
 * binary rows and the per-thread scratch storage of morphology and
 * labeling. Not installed. */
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

/* Mask of the valid bits in the last word of a row of `width` pixels. */
inline uint64_t row_tail_mask(int width) {
    const unsigned r = static_cast<unsigned>(width) & 63u;
    return r ? (~0ull >> (64 - r)) : ~0ull;
}

/* Bits [lo, hi] of a word, 0 <= lo <= hi <= 63. */
inline uint64_t bit_span(unsigned lo, unsigned hi) {
    return (~0ull >> (63 - hi)) & (~0ull << lo);
}

/* Growable buffer that lives as long as its thread: calls reuse it, so the
 * steady state makes no allocation. Not copyable. */
template <class T>
class scratch {
public:
    scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch() { std::free(data_); }

    size_t capacity() const { return capacity_; }

    /* At least max(n, 1) elements, contents undefined; NULL when memory
     * runs out (the old buffer is kept then). */
    T *get(size_t n) { return resize(n, false); }
    /* The same, keeping the first capacity() elements. */
    T *grow(size_t n) { return resize(n, true); }

private:
    T *resize(size_t n, bool keep) {
        if (n == 0)
            n = 1;
        if (n <= capacity_)
            return data_;
        if (n > SIZE_MAX / sizeof(T) / 2)
            return nullptr;
        const size_t want = std::max(n, capacity_ + capacity_ / 2);
        void *p = keep ? std::realloc(data_, want * sizeof(T)) : std::malloc(want * sizeof(T));
        if (!p)
            return nullptr;
        if (!keep)
            std::free(data_);
        data_ = static_cast<T *>(p);
        capacity_ = want;
        return data_;
    }

    T *data_ = nullptr;
    size_t capacity_ = 0;
};

} // namespace imx_detail

#endif
