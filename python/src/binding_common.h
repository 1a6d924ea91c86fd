// binding_common.h - private to the extension modules: what they share.
#ifndef PELMORA_PYTHON_BINDING_COMMON_H
#define PELMORA_PYTHON_BINDING_COMMON_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pelmora_py {

// Type.__new__(Type) gives an object whose storage pybind11 takes from the
// class's operator new and never constructs. Zeroed storage makes such an
// object recognisable (its pointers are null), and every entry point refuses
// it with a TypeError instead of reading garbage.
struct ZeroedStorage {
    static void *operator new(std::size_t size) {
        void *p = std::calloc(1, size);
        if (!p)
            throw std::bad_alloc();
        return p;
    }
    static void operator delete(void *p) noexcept { std::free(p); }
};

// Packed binary rows (bit x of a row is pixel x, little-endian bytes) are
// unpacked into one byte a pixel, 0 or 1, as NumPy's bool and uint8 masks
// hold them.

// Byte b of a packed row as eight bytes 0 or 1: bit i becomes byte i.
inline constexpr auto kUnpacked = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if (b >> i & 1u)
                t[b] |= std::uint64_t{1} << (8 * i);
    return t;
}();
static_assert(std::endian::native == std::endian::little, "kUnpacked is laid out for little-endian bytes");

// `height` rows of `width` pixels, `src_stride` bytes apart, into dst's
// width * height bytes.
inline void unpack_rows(const std::uint8_t *src, std::ptrdiff_t src_stride, int width, int height,
                        std::uint8_t *dst) {
    const int full = width / 8, rest = width % 8;
    for (int y = 0; y < height; ++y, src += src_stride) {
        for (int k = 0; k < full; ++k, dst += 8)
            std::memcpy(dst, &kUnpacked[src[k]], 8);
        if (rest) {
            std::memcpy(dst, &kUnpacked[src[full]], static_cast<std::size_t>(rest));
            dst += rest;
        }
    }
}

} // namespace pelmora_py

#endif
