// Pixel primitives on raw buffers and chain-code rasterisation.
#include "pxl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(PixelBin, AddressesBitsFromStrideAndOffset) {
    // The pixel's bit position in its row is offset + x, counted from the lowest bit of each byte.
    // In the last row 13 + 2 = 15 gives byte 1, bit 7, and three rows of 16 bytes make that byte
    // 49.
    struct {
        int stride, offset, x, y, byte, bit;
    } cases[] = {
        {8, 0, 0, 0, 0, 0}, {8, 0, 9, 0, 1, 1}, {8, 0, 3, 2, 16, 3},
        {4, 3, 5, 1, 5, 0}, {4, 7, 0, 0, 0, 7}, {16, 13, 2, 3, 49, 7},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> buf(64, 0);
        pxl_pixel_set_bin(buf.data(), c.stride, c.offset, c.x, c.y, 1);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(buf[i], i == c.byte ? 1u << c.bit : 0u) << "byte " << i;
        EXPECT_EQ(pxl_pixel_get_bin(buf.data(), c.stride, c.offset, c.x, c.y), 1);
        // The neighbour may lie in the next byte, as with offset 7 and x 0, where x + 1 is bit 0
        // of byte 1.
        EXPECT_EQ(pxl_pixel_get_bin(buf.data(), c.stride, c.offset, c.x + 1, c.y), 0);
        // Clearing touches only that bit.
        buf[c.byte] = 0xff;
        pxl_pixel_set_bin(buf.data(), c.stride, c.offset, c.x, c.y, 0);
        EXPECT_EQ(buf[c.byte], 0xff & ~(1u << c.bit));
        EXPECT_EQ(pxl_pixel_get_bin(buf.data(), c.stride, c.offset, c.x, c.y), 0);
    }
}

TEST(PixelU8, StoresLowEightBits) {
    unsigned char buf[3 * 5] = {};
    // Values outside 0 to 255 are reduced to their low eight bits, not clamped: 256 stores 0 and
    // -1 stores 255.
    const int values[][2] = {{0, 0}, {255, 255}, {0x1ff, 0xff}, {256, 0}, {-1, 255}, {INT_MIN + 7, 7}};
    for (const auto &v : values) {
        pxl_pixel_set_u8(buf, 5, 3, 2, v[0]);
        EXPECT_EQ(buf[2 * 5 + 3], v[1]);
        EXPECT_EQ(pxl_pixel_get_u8(buf, 5, 3, 2), v[1]);
    }
    // Byte 13 is 2 * 5 + 3 and keeps the 7 from the last pair. The others must still be zero after
    // all the writes.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(buf[i], i == 13 ? 7 : 0) << i;
    }
}

// The chain from (x0, y0) is n 8-connected steps ending at (x1, y1), each
// point within half a pixel of the ideal line along the minor axis.
::testing::AssertionResult good_line(int x0, int y0, int x1, int y1) {
    // Code 0 is east and the codes go round in steps of 45 degrees. Since y grows downwards, 2 is
    // up and 6 is down.
    static const int step_x[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static const int step_y[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    // The differences are taken in 64 bits because two int coordinates can be further apart than
    // an int can hold.
    const int64_t dx = int64_t{x1} - x0, dy = int64_t{y1} - y0;
    const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
    // There is room for n codes, the terminator and one guard byte. The guard must still be 'X'
    // afterwards, which catches a write just past the end.
    std::string buf(static_cast<size_t>(n) + 2, 'X');
    const int got = pxl_rasterize_8conn(buf.data(), x0, y0, x1, y1);
    if (got != n)
        return ::testing::AssertionFailure() << "n " << got << " want " << n;
    if (buf[n] != '\0' || buf[n + 1] != 'X')
        return ::testing::AssertionFailure() << "not terminated at n, or written past it";
    int64_t x = x0, y = y0;
    // On an exact diagonal both axes advance at each step, so choosing x for the tie is as good as
    // choosing y.
    const bool x_major = std::llabs(dx) >= std::llabs(dy);
    for (int64_t i = 0; i < n; ++i) {
        const int d = buf[i] - '0';
        if (d < 0 || d > 7)
            return ::testing::AssertionFailure() << "character " << int(buf[i]) << " at " << i;
        x += step_x[d];
        y += step_y[d];
        // The major coordinate advances by one every step.
        const int64_t major = x_major ? (x - x0) * (dx < 0 ? -1 : 1) : (y - y0) * (dy < 0 ? -1 : 1);
        if (major != i + 1)
            return ::testing::AssertionFailure() << "step " << i << " does not advance the major axis";
        // |minor - (i + 1) * dminor / dmajor| <= 1/2, in integers.
        const int64_t dmaj = x_major ? std::llabs(dx) : std::llabs(dy);
        const int64_t dmin = x_major ? dy : dx;
        const int64_t minor = x_major ? y - y0 : x - x0;
        // Multiplying by 2 * dmaj removes the fractions. From (10, 10) to (13, 11), dmaj is 3 and
        // dmin is 1: staying level on the first step gives 2 * |0 - 1| = 2 and passes, while
        // stepping down gives 2 * |3 - 1| = 4 and fails. Equality passes, so a tie may be rounded
        // either way.
        if (2 * std::llabs(minor * dmaj - (i + 1) * dmin) > dmaj)
            return ::testing::AssertionFailure() << "point " << i << " strays from the line: " << buf.c_str();
    }
    if (x != x1 || y != y1)
        return ::testing::AssertionFailure() << "ends at " << x << "," << y;
    return ::testing::AssertionSuccess();
}

TEST(Rasterize, EveryOctantAxisAndDiagonal) {
    const int lines[][4] = {
        {10, 10, 13, 11}, {0, 0, 0, 0},   {0, 0, 5, 0},   {0, 0, -5, 0}, {0, 0, 0, 5}, {0, 0, 0, -5},   {0, 0, 4, 4},
        {0, 0, -4, 4},    {0, 0, 4, -4},  {0, 0, -4, -4}, {0, 0, 7, 2},  {0, 0, 2, 7}, {0, 0, -2, 7},   {0, 0, -7, 2},
        {0, 0, -7, -2},   {0, 0, -2, -7}, {0, 0, 2, -7},  {0, 0, 7, -2}, {3, 8, 9, 5}, {-4, -9, 11, 2},
    };
    for (const auto &l : lines)
        EXPECT_TRUE(good_line(l[0], l[1], l[2], l[3])) << l[0] << "," << l[1] << " -> " << l[2] << "," << l[3];
    // The buffer has exactly the three codes and the terminator that the longest of these lines
    // needs.
    char buf[4];
    // The ideal y offsets after each step are 1/3, 2/3 and 1, which round to 0, 1 and 1, so only
    // the second step goes down.
    ASSERT_EQ(pxl_rasterize_8conn(buf, 10, 10, 13, 11), 3);
    // Straight steps east; the one down-right step in the middle.
    EXPECT_STREQ(buf, "070");
    ASSERT_EQ(pxl_rasterize_8conn(buf, 0, 0, -2, -2), 2);
    EXPECT_STREQ(buf, "33");
    ASSERT_EQ(pxl_rasterize_8conn(buf, 0, 0, 0, 3), 3);
    EXPECT_STREQ(buf, "666");
}

TEST(Rasterize, RandomLines) {
    // The fixed seed makes a failing line repeatable, and the message prints its end points.
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> c(-60, 60);
    for (int i = 0; i < 2000; ++i) {
        const int x0 = c(rng), y0 = c(rng), x1 = c(rng), y1 = c(rng);
        ASSERT_TRUE(good_line(x0, y0, x1, y1)) << x0 << "," << y0 << " -> " << x1 << "," << y1;
    }
}

TEST(Rasterize, ExtremeCoordinates) {
    // The coordinates sit at the limits of int but the spans are only 3 and 9 steps. Computing
    // even one point beyond the end could overflow.
    EXPECT_TRUE(good_line(INT_MAX - 3, INT_MIN + 2, INT_MAX, INT_MIN));
    EXPECT_TRUE(good_line(INT_MIN, INT_MAX, INT_MIN + 5, INT_MAX - 9));
    // A span that an int cannot count: only the terminator.
    char buf[2] = {'X', 'X'};
    // The span is 4294967295 steps, so good_line cannot be used: it would expect that many codes.
    // The second byte shows that nothing follows the terminator.
    EXPECT_EQ(pxl_rasterize_8conn(buf, INT_MIN, 0, INT_MAX, 0), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'X');
}

} // namespace
