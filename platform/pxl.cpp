// Single-pixel access to raw channel buffers and chain-code line rasterising.
#include "pxl.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Byte index and bit of a binary pixel; 64-bit so large strides and offsets
// cannot overflow.
inline int64_t bin_byte(int stride, int bit_offset, int x, int y, unsigned *bit) {
    const int64_t pos = int64_t{bit_offset} + x;
    *bit = static_cast<unsigned>(pos & 7);
    return int64_t{y} * stride + (pos >> 3);
}

// Chain-code digit of a step (sx, sy), indexed by (sy + 1) * 3 + (sx + 1).
constexpr char kDigit[9] = {'3', '2', '1', '4', '?', '0', '5', '6', '7'};

} // namespace

extern "C" {

int pxl_pixel_get_bin(const void *buffer, int stride, int bit_offset, int x, int y) {
    unsigned bit;
    const int64_t i = bin_byte(stride, bit_offset, x, y, &bit);
    return (static_cast<const unsigned char *>(buffer)[i] >> bit) & 1;
}

void pxl_pixel_set_bin(void *buffer, int stride, int bit_offset, int x, int y, int value) {
    unsigned bit;
    const int64_t i = bin_byte(stride, bit_offset, x, y, &bit);
    unsigned char &b = static_cast<unsigned char *>(buffer)[i];
    if (value)
        b = static_cast<unsigned char>(b | (1u << bit));
    else
        b = static_cast<unsigned char>(b & ~(1u << bit));
}

int pxl_pixel_get_u8(const void *buffer, int stride, int x, int y) {
    return static_cast<const unsigned char *>(buffer)[int64_t{y} * stride + x];
}

void pxl_pixel_set_u8(void *buffer, int stride, int x, int y, int value) {
    static_cast<unsigned char *>(buffer)[int64_t{y} * stride + x] = static_cast<unsigned char>(value);
}

// Bresenham: the major axis advances every step; the minor coordinate after
// step i is round(i * minor / major), halves up, so the line ends exactly at
// (x1, y1). A span above INT_MAX cannot be returned: only the NUL is written
// and the result is 0.
int pxl_rasterize_8conn(char *buffer, int x0, int y0, int x1, int y1) {
    const int64_t dx = int64_t{x1} - x0;
    const int64_t dy = int64_t{y1} - y0;
    const int64_t adx = dx < 0 ? -dx : dx;
    const int64_t ady = dy < 0 ? -dy : dy;
    const int64_t major = adx >= ady ? adx : ady;
    const int64_t minor = adx >= ady ? ady : adx;
    if (major > INT32_MAX) {
        buffer[0] = '\0';
        return 0;
    }
    const int sx = dx > 0 ? 1 : dx < 0 ? -1 : 0;
    const int sy = dy > 0 ? 1 : dy < 0 ? -1 : 0;
    // Steps along the major axis alone, and diagonal ones.
    const char straight = adx >= ady ? kDigit[4 + sx] : kDigit[(sy + 1) * 3 + 1];
    const char diagonal = kDigit[(sy + 1) * 3 + (sx + 1)];
    // e is (2 * i * minor + major) mod (2 * major), the rounding remainder.
    int64_t e = major;
    const int n = static_cast<int>(major);
    for (int i = 0; i < n; ++i) {
        e += 2 * minor;
        if (e >= 2 * major) {
            e -= 2 * major;
            buffer[i] = diagonal;
        } else {
            buffer[i] = straight;
        }
    }
    buffer[n] = '\0';
    return n;
}

} // extern "C"
