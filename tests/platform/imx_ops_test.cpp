// Whole-image operations against their definitions and naive per-pixel
// references.
#include "imx.h"
#include "masks.h"
#include "padding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using image = image_ptr;

// Size comes before position here, the reverse of imx_image_create, and the position defaults to
// the origin. The wrapper owns the image, so the tests below never delete one themselves.
image binary(int w, int h, int x = 0, int y = 0) {
    return image(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
}
image u8(int w, int h, int layout = IMX_LAYOUT_SINGLE) {
    return image(imx_image_create(0, 0, IMX_TYPE_U8, layout, w, h, 0));
}

// Asks for write access even where a test only reads the result. The stride is written through the
// pointer, and callers index rows with it because it can exceed the width.
uint8_t *plane(imx_image *img, int ch, int *stride) {
    return static_cast<uint8_t *>(imx_image_write_pixels_c(img, ch, stride));
}

// Reads the packed layout directly, independent of the library's accessors.
int bit(const imx_image *img, int x, int y) {
    int stride;
    // The lowest bit of a byte is its leftmost pixel: x = 10 is bit 2 of byte 1. Neither x nor y
    // is checked, so callers must stay inside the image.
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, 0, &stride));
    return (p[static_cast<size_t>(y) * stride + x / 8] >> (x % 8)) & 1;
}
void put_bit(imx_image *img, int x, int y) {
    int stride;
    uint8_t *p = plane(img, 0, &stride);
    // Only ORs the bit in, so it can set a pixel but never clear one; tests that use it count on a
    // new image starting out all zero.
    p[static_cast<size_t>(y) * stride + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
}

// The position only places the image in the frame. The generator is drawn from once per pixel in
// raster order, so a fixed seed gives the same picture on each run.
image random_binary(std::mt19937 &rng, int w, int h, int x, int y, double density) {
    image img = binary(w, h, x, y);
    std::bernoulli_distribution on(density);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (on(rng))
                put_bit(img.get(), c, r);
    return img;
}

std::vector<uint8_t> snapshot(const imx_image *img, int channels) {
    int stride;
    // Reads all channels through the pointer to channel 0, which relies on the planes lying one
    // after another with the same stride. Row padding is part of the copy, so a stray write there
    // shows up too.
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, 0, &stride));
    return {p, p + static_cast<size_t>(stride) * imx_image_get_height(img) * channels};
}

// ---------------------------------------------------------------- set_pixel

TEST(SetPixel, EightBitStoresRoundedFractionOf255) {
    // Expected is value * 255 / 65536 rounded to nearest and clamped to 0..255: 32768 gives 127.5
    // and so 128, 257 gives just over 1, and 128 gives 0.498 and so 0.
    struct {
        int value, expected;
    } cases[] = {
        {0, 0},       {65536, 255},   {32768, 128}, {257, 1},      {128, 0},    {-1, 0},
        {65535, 255}, {INT_MAX, 255}, {INT_MIN, 0}, {100000, 255}, {-65536, 0},
    };
    // One image serves all cases, so each call must replace what the last one stored: the case for
    // 128 has to bring the 1 left by 257 back to 0.
    image img = u8(4, 3);
    for (const auto &c : cases) {
        imx_image_set_pixel_c(img.get(), 0, 2, 1, c.value);
        int stride;
        EXPECT_EQ(plane(img.get(), 0, &stride)[stride + 2], c.expected) << "value " << c.value;
    }
}

TEST(SetPixel, BinaryThresholdAtHalfAndClears) {
    image img = binary(70, 2);
    // Column 65 lies in the second 64-bit word of its row. 32767 is one below half of 65536 and
    // leaves the bit clear; 32768 is exactly half and sets it.
    imx_image_set_pixel_c(img.get(), 0, 65, 1, 32767);
    EXPECT_EQ(bit(img.get(), 65, 1), 0);
    imx_image_set_pixel_c(img.get(), 0, 65, 1, 32768);
    EXPECT_EQ(bit(img.get(), 65, 1), 1);
    // The neighbour at 64 shares a byte with 65, so clearing 65 must mask out a single bit rather
    // than store a whole byte.
    imx_image_set_pixel_c(img.get(), 0, 64, 1, 65536);
    imx_image_set_pixel_c(img.get(), 0, 65, 1, 0);
    EXPECT_EQ(bit(img.get(), 65, 1), 0);
    EXPECT_EQ(bit(img.get(), 64, 1), 1);
}

TEST(SetPixel, PlanarChannelsAreSeparate) {
    image img = u8(3, 2, IMX_LAYOUT_PLANAR3);
    // Only the last plane is written; the loop then expects 255 there and 0 at the same place in
    // the other two.
    imx_image_set_pixel_c(img.get(), 2, 1, 1, 65536);
    int stride;
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(plane(img.get(), ch, &stride)[stride + 1], ch == 2 ? 255 : 0) << "channel " << ch;
}

TEST(SetPixel, OutsidePointsAndBadChannelsChangeNothing) {
    // Placed away from the origin so that local and frame coordinates differ. Set_pixel takes
    // local ones: (100, 100) is this image's top left corner in the frame, yet it must count as
    // outside.
    image bin = binary(9, 5, 100, 100);
    image col = u8(9, 5, IMX_LAYOUT_PLANAR3);
    const std::vector<uint8_t> bin0 = snapshot(bin.get(), 1), col0 = snapshot(col.get(), 3);
    // Just past each of the four edges, then the ends of the int range, where computing an offset
    // before the range check would overflow.
    const int points[][2] = {{-1, 0}, {0, -1}, {9, 0}, {0, 5}, {INT_MIN, 2}, {2, INT_MAX}, {100, 100}};
    for (const auto &p : points) {
        imx_image_set_pixel_c(bin.get(), 0, p[0], p[1], 65536);
        imx_image_set_pixel_c(col.get(), 1, p[0], p[1], 65536);
    }
    // The point is valid in these calls, so only the channel, or the null image, can be the reason
    // that nothing changes.
    imx_image_set_pixel_c(bin.get(), 1, 0, 0, 65536);
    imx_image_set_pixel_c(bin.get(), -1, 0, 0, 65536);
    imx_image_set_pixel_c(col.get(), 3, 0, 0, 65536);
    imx_image_set_pixel_c(nullptr, 0, 0, 0, 65536);
    EXPECT_EQ(snapshot(bin.get(), 1), bin0);
    EXPECT_EQ(snapshot(col.get(), 3), col0);
}

// ---------------------------------------------------------------- import_u8

TEST(ImportU8, MatchesPerPixelReferenceForManyWidths) {
    std::mt19937 rng(7);
    // Non-zero bytes of every kind: the bit trick must see 0x01 and 0x80 alike.
    std::uniform_int_distribution<int> byte(1, 255);
    std::bernoulli_distribution on(0.5);
    // Widths 1 to 200 cover every remainder of a 64-pixel word several times over; the extra ones
    // sit on and beside larger multiples of 64.
    std::vector<int> widths;
    for (int w = 1; w <= 200; ++w)
        widths.push_back(w);
    for (int w : {255, 256, 257, 319, 320, 321, 511, 512, 513})
        widths.push_back(w);
    for (int w : widths) {
        for (int h : {1, 3}) {
            // Up to four bytes of gap between rows, so that code which takes the stride to be the
            // width reads the wrong pixels from the second row on.
            const int stride = w + static_cast<int>(rng() % 5);
            // Exactly sized so a read past the last pixel is caught by ASan.
            std::vector<unsigned char> src(static_cast<size_t>(stride) * (h - 1) + w);
            // The gaps are filled with random bytes as well, so a gap byte taken for a pixel can
            // show up as a wrong bit.
            for (auto &v : src)
                v = on(rng) ? static_cast<unsigned char>(byte(rng)) : 0;
            image img = binary(w, h);
            // Old contents must be overwritten, padding included.
            std::vector<unsigned char> ones(static_cast<size_t>(stride) * (h - 1) + w, 1);
            // Sets every pixel first; without this a bit that the second import failed to clear
            // would look right on a zeroed image.
            ASSERT_EQ(imx_image_import_u8(img.get(), ones.data(), stride), 0);
            ASSERT_EQ(imx_image_import_u8(img.get(), src.data(), stride), 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(bit(img.get(), x, y), src[static_cast<size_t>(y) * stride + x] != 0)
                        << "width " << w << " at " << x << "," << y;
            // The loop above stops at the width, so bits beyond it in the last word need a check
            // of their own.
            ASSERT_TRUE(padding_clear(img.get()));
        }
    }
}

TEST(ImportU8, NegativeStrideReadsRowsUpward) {
    const unsigned char rows[2][3] = {{1, 0, 0}, {0, 0, 1}};
    image img = binary(3, 2);
    // The pointer names the row that becomes row 0, here the last one in memory, and each next row
    // lies 3 bytes earlier. Row 0 is thus {0, 0, 1} and row 1 is {1, 0, 0}.
    ASSERT_EQ(imx_image_import_u8(img.get(), rows[1], -3), 0);
    EXPECT_EQ(bit(img.get(), 2, 0), 1);
    EXPECT_EQ(bit(img.get(), 0, 1), 1);
    // The corners that would be set if the rows were read downward; the sum is zero only if both
    // are clear.
    EXPECT_EQ(bit(img.get(), 0, 0) + bit(img.get(), 2, 1), 0);
}

TEST(ImportU8, RejectsBadArgumentsAndChangesNothing) {
    const unsigned char px[4] = {1, 1, 1, 1};
    image col = u8(4, 1);
    image bin = binary(4, 1);
    EXPECT_EQ(imx_image_import_u8(nullptr, px, 4), -1);
    EXPECT_EQ(imx_image_import_u8(col.get(), px, 4), -1);
    EXPECT_EQ(imx_image_import_u8(bin.get(), nullptr, 4), -1);
    // The eight bytes are the whole plane: one row of four pixels is expected to take a stride of
    // 8 in either type. A change of row alignment would fail here too.
    EXPECT_EQ(snapshot(col.get(), 1), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(snapshot(bin.get(), 1), std::vector<uint8_t>(8, 0));
}

// ---------------------------------------------------------------- stat_single

TEST(StatSingle, BinaryFractionRoundedHalfUp) {
    // Expected is set * 65536 / (w * h), rounded to nearest: one of three gives 21845.33 and so
    // 21845, two of three give 43690.67 and so 43691. An image without pixels gives 0 instead of
    // dividing by zero.
    struct {
        int w, h, set, expected;
    } cases[] = {
        {0, 0, 0, 0},     {5, 0, 0, 0},     {0, 7, 0, 0},         {3, 1, 1, 21845}, {3, 1, 2, 43691},
        {2, 1, 1, 32768}, {1, 1, 1, 65536}, {130, 3, 390, 65536}, {130, 3, 0, 0},
    };
    for (const auto &c : cases) {
        image img = binary(c.w, c.h);
        // Sets the first pixels in raster order. Cases with a zero width have nothing to set, so
        // the modulo by the width is not reached.
        for (int i = 0; i < c.set; ++i)
            put_bit(img.get(), i % c.w, i / c.w);
        EXPECT_EQ(imx_stat_single(img.get(), 0, IMX_STAT_MEAN), c.expected) << c.w << "x" << c.h << " with " << c.set;
    }
}

TEST(StatSingle, BinaryRandomAgainstCount) {
    std::mt19937 rng(11);
    for (int i = 0; i < 60; ++i) {
        // Narrow rows, and wide ones that are mostly empty.
        const bool wide = i >= 40;
        // The first 40 images are 1 to 300 wide with densities up to 0.99; the last 20 are 520 to
        // 1519 wide with at most 0.6 percent of their pixels set.
        const int w = wide ? 520 + static_cast<int>(rng() % 1000) : 1 + static_cast<int>(rng() % 300);
        const int h = 1 + static_cast<int>(rng() % 40);
        image img = random_binary(rng, w, h, 0, 0, wide ? (rng() % 4) / 500.0 : (rng() % 100) / 100.0);
        uint64_t count = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                count += bit(img.get(), x, y);
        // Never zero, as both sides are at least 1. Adding n / 2 before the division rounds to
        // nearest. The sum is done in 64 bits since up to 1519 * 40 pixels times 65536 exceeds
        // INT_MAX.
        const uint64_t n = static_cast<uint64_t>(w) * h;
        EXPECT_EQ(imx_stat_single(img.get(), 0, IMX_STAT_MEAN), static_cast<int>((count * 65536 + n / 2) / n));
    }
}

TEST(StatSingle, EightBitMeanIgnoresRowPadding) {
    image img = u8(5, 2, IMX_LAYOUT_PLANAR3);
    int stride;
    uint8_t *p = plane(img.get(), 1, &stride);
    // Without padding the test would prove nothing, so it stops here if the stride equals the
    // width.
    ASSERT_GT(stride, 5);
    std::memset(p, 255, static_cast<size_t>(stride) * 2); // padding too
    EXPECT_EQ(imx_stat_single(img.get(), 1, IMX_STAT_MEAN), 65536);
    // With everything at 255 the mean is full whether padding counts or not. One zero among the
    // ten real pixels tells them apart: counted padding would push the mean above 0.9.
    p[0] = 0;
    // Mean 229.5 of 255, as Q16: 0.9 * 65536 = 58982.4.
    EXPECT_EQ(imx_stat_single(img.get(), 1, IMX_STAT_MEAN), 58982);
    EXPECT_EQ(imx_stat_single(img.get(), 0, IMX_STAT_MEAN), 0);
    image one = u8(1, 1);
    plane(one.get(), 0, &stride)[0] = 1;
    EXPECT_EQ(imx_stat_single(one.get(), 0, IMX_STAT_MEAN), 257); // 257.004 rounded
}

TEST(StatSingle, OtherChannelsStatisticsOrNullGiveZero) {
    image img = binary(4, 4);
    put_bit(img.get(), 1, 1);
    // One pixel of sixteen is 65536 / 16 = 4096. This shows that the image has a non-zero mean, so
    // the zeros below come from the arguments alone.
    EXPECT_EQ(imx_stat_single(img.get(), 0, IMX_STAT_MEAN), 4096);
    EXPECT_EQ(imx_stat_single(img.get(), 1, IMX_STAT_MEAN), 0);
    EXPECT_EQ(imx_stat_single(img.get(), -1, IMX_STAT_MEAN), 0);
    EXPECT_EQ(imx_stat_single(img.get(), 0, 51), 0);
    EXPECT_EQ(imx_stat_single(nullptr, 0, IMX_STAT_MEAN), 0);
}

// ---------------------------------------------------------------- logic_double

// Naive AND by frame position; geometry checked by the caller.
void expect_and(const imx_image *a, const imx_image *b, const imx_image *r) {
    // Positions are widened to 64 bits because one test places images near INT_MAX, where adding a
    // column to the position would overflow an int.
    const int64_t ax = imx_image_get_xpos(a), ay = imx_image_get_ypos(a);
    const int64_t bx = imx_image_get_xpos(b), by = imx_image_get_ypos(b);
    const int64_t rx = imx_image_get_xpos(r), ry = imx_image_get_ypos(r);
    for (int y = 0; y < imx_image_get_height(r); ++y)
        for (int x = 0; x < imx_image_get_width(r); ++x) {
            // A pixel of the result is taken to the frame by adding r's position, then into each
            // source by subtracting that one's. With r at 10 and a at 4, column 2 of r is column 8
            // of a. The result must lie inside both sources, as bit() checks no range.
            const int want = bit(a, static_cast<int>(rx + x - ax), static_cast<int>(ry + y - ay)) &
                             bit(b, static_cast<int>(rx + x - bx), static_cast<int>(ry + y - by));
            ASSERT_EQ(bit(r, x, y), want) << "at " << x << "," << y;
        }
    ASSERT_TRUE(padding_clear(r));
}

TEST(LogicDouble, RandomPositionsAgainstNaiveAnd) {
    std::mt19937 rng(19);
    // Fixed ranges that make some pairs overlap and others miss. A width of 0 can occur and must
    // give no result; heights are 1 to 9, and y runs from -5 to 5 since % keeps the sign.
    std::uniform_int_distribution<int> pos(-140, 140), size(0, 200);
    int overlapping = 0;
    for (int i = 0; i < 400; ++i) {
        image img[2];
        for (image &m : img) {
            const int w = size(rng), h = 1 + size(rng) % 9, x = pos(rng), y = pos(rng) % 6;
            m = random_binary(rng, w, h, x, y, 0.6);
        }
        image &a = img[0], &b = img[1];
        // The two times differ so that the later check can tell that the result takes the first
        // operand's time.
        imx_image_set_time(a.get(), 1000 + i);
        imx_image_set_time(b.get(), 5);
        // The expected rectangle: the larger of the left and top edges, the smaller of the right
        // and bottom ones. Right and bottom are exclusive, so equal edges mean an empty overlap.
        const int64_t x0 = std::max(imx_image_get_xpos(a.get()), imx_image_get_xpos(b.get()));
        const int64_t y0 = std::max(imx_image_get_ypos(a.get()), imx_image_get_ypos(b.get()));
        const int64_t x1 = std::min<int64_t>(imx_image_get_xpos(a.get()) + imx_image_get_width(a.get()),
                                             imx_image_get_xpos(b.get()) + imx_image_get_width(b.get()));
        const int64_t y1 = std::min<int64_t>(imx_image_get_ypos(a.get()) + imx_image_get_height(a.get()),
                                             imx_image_get_ypos(b.get()) + imx_image_get_height(b.get()));
        image r(imx_logic_double(a.get(), b.get(), 0, 0, IMX_LOGIC_AND));
        // An empty overlap must give null, not an image of size zero.
        if (x1 <= x0 || y1 <= y0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ++overlapping;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(imx_image_get_type_c(r.get(), 0), IMX_TYPE_BINARY);
        EXPECT_EQ(imx_image_get_xpos(r.get()), x0);
        EXPECT_EQ(imx_image_get_ypos(r.get()), y0);
        EXPECT_EQ(imx_image_get_width(r.get()), x1 - x0);
        EXPECT_EQ(imx_image_get_height(r.get()), y1 - y0);
        EXPECT_EQ(imx_image_get_time(r.get()), 1000 + i);
        expect_and(a.get(), b.get(), r.get());
        // A failed ASSERT in expect_and only returns from that helper, so the test has to stop
        // itself here.
        if (HasFatalFailure())
            return;
    }
    // Guards against a choice of ranges under which nearly all pairs miss and the pixel comparison
    // hardly runs.
    EXPECT_GT(overlapping, 100);
}

TEST(LogicDouble, TouchingEdgesDoNotIntersect) {
    image a = binary(10, 10, 0, 0);
    // The first image covers columns and rows 0 to 9, so one starting at 10 shares nothing with
    // it, while one starting at (9, 9) shares exactly that pixel.
    image right = binary(10, 10, 10, 0), below = binary(10, 10, 0, 10), corner = binary(10, 10, 9, 9);
    EXPECT_EQ(image(imx_logic_double(a.get(), right.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(below.get(), a.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    // One shared pixel, none set: still an image.
    image r(imx_logic_double(a.get(), corner.get(), 0, 0, IMX_LOGIC_AND));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(imx_image_get_width(r.get()) * imx_image_get_height(r.get()), 1);
    EXPECT_EQ(bit(r.get(), 0, 0), 0);
}

TEST(LogicDouble, ExtremePositionsDoNotOverflow) {
    std::mt19937 rng(23);
    // Right edges beyond INT_MAX, and rectangles at the ends of the int range.
    image a = random_binary(rng, 100, 3, INT_MAX - 10, 0, 0.7);
    // The overlap starts at the larger left edge, INT_MAX - 10, and ends at the smaller right
    // edge, INT_MAX + 25, hence 35 columns. Rows 0 to 2 meet rows 1 to 3 in two rows.
    image b = random_binary(rng, 70, 3, INT_MAX - 45, 1, 0.7);
    image r(imx_logic_double(a.get(), b.get(), 0, 0, IMX_LOGIC_AND));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(imx_image_get_xpos(r.get()), INT_MAX - 10);
    EXPECT_EQ(imx_image_get_width(r.get()), 35);
    EXPECT_EQ(imx_image_get_height(r.get()), 2);
    expect_and(a.get(), b.get(), r.get());
    // The distance between these two left edges does not fit in an int; if it wrapped, the images
    // could seem to meet. Both operand orders are tried.
    image lo = binary(100, 3, INT_MIN, 0);
    EXPECT_EQ(image(imx_logic_double(lo.get(), a.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), lo.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
}

TEST(LogicDouble, BadArgumentsGiveNull) {
    image a = binary(8, 8), b = binary(8, 8, 2, 2), c = u8(8, 8);
    // The same pair with good arguments does intersect, so each null below is due to the one
    // argument that was changed.
    ASSERT_NE(image(imx_logic_double(a.get(), b.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), b.get(), 1, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), b.get(), 0, -1, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), b.get(), 0, 0, 18)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), c.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(c.get(), a.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(nullptr, a.get(), 0, 0, IMX_LOGIC_AND)), nullptr);
    EXPECT_EQ(image(imx_logic_double(a.get(), nullptr, 0, 0, IMX_LOGIC_AND)), nullptr);
}

// ---------------------------------------------------------------- geom_box

TEST(GeomBox, RandomSparseImagesAgainstScan) {
    std::mt19937 rng(29);
    for (int i = 0; i < 200; ++i) {
        const int w = 1 + static_cast<int>(rng() % 260), h = 1 + static_cast<int>(rng() % 20);
        const int x = static_cast<int>(rng() % 200) - 100, y = static_cast<int>(rng() % 200) - 100;
        // Densities cycle through 0, 0.002, 0.004 and 0.006, so every fourth image is empty and
        // takes the all-zero branch below.
        image img = random_binary(rng, w, h, x, y, (i % 4) * 0.002);
        // The minimums start past the image and the maximums before it, so the first set pixel
        // replaces all four and a maxx still negative means that none was found.
        int minx = w, maxx = -1, miny = h, maxy = -1;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (bit(img.get(), c, r)) {
                    minx = std::min(minx, c), maxx = std::max(maxx, c);
                    miny = std::min(miny, r), maxy = std::max(maxy, r);
                }
        // Starts at -1 so that a call which leaves the box alone fails: the OR is zero only when
        // all four entries were set to zero.
        int box[4] = {-1, -1, -1, -1};
        imx_geom_box(img.get(), box);
        if (maxx < 0) {
            EXPECT_EQ(box[0] | box[1] | box[2] | box[3], 0);
            continue;
        }
        // The box is given in frame coordinates, hence the added position. Both extremes are set
        // pixels, so the size needs the + 1.
        EXPECT_EQ(box[0], x + minx);
        EXPECT_EQ(box[1], y + miny);
        EXPECT_EQ(box[2], maxx - minx + 1);
        EXPECT_EQ(box[3], maxy - miny + 1);
    }
}

TEST(GeomBox, WordBoundaryPixels) {
    // Columns on either side of the 64-bit word edges. At width 130 the third word holds just two
    // columns, 128 and 129, so the last point is also the last column.
    const int pts[][2] = {{0, 0}, {63, 0}, {64, 1}, {127, 2}, {128, 0}, {129, 2}};
    for (const auto &p : pts) {
        image img = binary(130, 3, -5, 7);
        put_bit(img.get(), p[0], p[1]);
        int box[4];
        imx_geom_box(img.get(), box);
        EXPECT_EQ(box[0], p[0] - 5);
        EXPECT_EQ(box[1], p[1] + 7);
        EXPECT_EQ(box[2], 1);
        EXPECT_EQ(box[3], 1);
    }
}

// Rows of many words with a pixel or two, far apart: the empty words
// between and around them are skipped in groups from both ends.
TEST(GeomBox, WideRowsWithFewPixels) {
    const std::vector<std::vector<std::array<int, 2>>> cases = {
        {{0, 0}},
        {{320, 1}},
        {{640, 2}},
        {{0, 0}, {640, 0}},
        {{256, 1}, {383, 1}},
        {{255, 0}, {257, 2}},
        {{63, 1}, {320, 1}, {577, 1}},
        {{448, 0}, {449, 2}},
        {{511, 2}, {512, 0}},
    };
    for (const auto &pts : cases) {
        // 641 columns make eleven words, the last holding column 640 alone.
        image img = binary(641, 3, 10, -4);
        int minx = 641, maxx = -1, miny = 3, maxy = -1;
        for (const auto &p : pts) {
            put_bit(img.get(), p[0], p[1]);
            minx = std::min(minx, p[0]), maxx = std::max(maxx, p[0]);
            miny = std::min(miny, p[1]), maxy = std::max(maxy, p[1]);
        }
        int box[4];
        imx_geom_box(img.get(), box);
        // For the pixels (255, 0) and (257, 2) this expects {265, -4, 3, 3}: the smallest column
        // plus 10, the smallest row minus 4, and sizes that count both ends.
        EXPECT_EQ((std::vector<int>{box[0], box[1], box[2], box[3]}),
                  (std::vector<int>{10 + minx, miny - 4, maxx - minx + 1, maxy - miny + 1}))
            << "first pixel " << pts[0][0] << "," << pts[0][1];
    }
}

TEST(GeomBox, EmptyOrNullGiveZeros) {
    image empty = binary(50, 4, 3, 3), none = binary(0, 0, 3, 3);
    // The cast gives the list a single element type. The second image has no pixels at all, while
    // the first has pixels but none set.
    for (const imx_image *img : {empty.get(), none.get(), static_cast<imx_image *>(nullptr)}) {
        int box[4] = {9, 9, 9, 9};
        imx_geom_box(img, box);
        EXPECT_EQ(box[0] | box[1] | box[2] | box[3], 0);
    }
}

TEST(GeomBox, EightBitNonZeroPixels) {
    image img = u8(6, 4);
    imx_image_set_pixel_c(img.get(), 0, 4, 1, 65536);
    // 300 * 255 / 65536 is 1.17, so the pixel holds the smallest non-zero value and must still
    // count. With (4, 1) the box spans columns 1 to 4 and rows 1 to 2.
    imx_image_set_pixel_c(img.get(), 0, 1, 2, 300); // stores 1
    int box[4];
    imx_geom_box(img.get(), box);
    EXPECT_EQ(box[0], 1);
    EXPECT_EQ(box[1], 1);
    EXPECT_EQ(box[2], 4);
    EXPECT_EQ(box[3], 2);
}

// ---------------------------------------------------------------- logic_single

TEST(LogicSingle, ClearsOnlyThatChannel) {
    image img = u8(5, 3, IMX_LAYOUT_PLANAR3);
    for (int ch = 0; ch < 3; ++ch)
        imx_image_set_pixel_c(img.get(), ch, 4, 2, 65536);
    // These three calls must do nothing, which the loop below confirms before the one real clear;
    // otherwise an early clear of channel 1 would pass unseen.
    imx_logic_single(img.get(), 1, 14); // not clear: ignored
    imx_logic_single(img.get(), 3, IMX_LOGIC_CLEAR);
    imx_logic_single(nullptr, 0, IMX_LOGIC_CLEAR);
    int stride;
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(plane(img.get(), ch, &stride)[2 * stride + 4], 255);
    imx_logic_single(img.get(), 1, IMX_LOGIC_CLEAR);
    EXPECT_EQ(plane(img.get(), 0, &stride)[2 * stride + 4], 255);
    EXPECT_EQ(plane(img.get(), 1, &stride)[2 * stride + 4], 0);
    EXPECT_EQ(plane(img.get(), 2, &stride)[2 * stride + 4], 255);

    std::mt19937 rng(31);
    image bin = random_binary(rng, 77, 5, 0, 0, 0.5);
    imx_logic_single(bin.get(), 0, IMX_LOGIC_CLEAR);
    // 77 columns need two 64-bit words, 16 bytes a row, for five rows. The comparison covers the
    // padding as well.
    EXPECT_EQ(snapshot(bin.get(), 1), std::vector<uint8_t>(16 * 5, 0));
}

// ---------------------------------------------------------------- segment

// 8-connected regions by flood fill, numbered in raster order of their first
// pixel: the segments' order, boxes and pixels. Widths around the 32- and
// 64-bit word edges and rows of whole set words are where runs cross words.
TEST(Segment, RandomMasksAgainstFloodFill) {
    std::mt19937 rng(41);
    const int widths[] = {1, 2, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200};
    // Density 1.0 sets every pixel, which gives the rows of whole set words; the low end gives
    // many small regions.
    const double densities[] = {0.05, 0.4, 0.7, 0.95, 1.0};
    for (const int w : widths)
        for (const double density : densities) {
            const int h = 1 + static_cast<int>(rng() % 9);
            SCOPED_TRACE(::testing::Message() << w << "x" << h << " density " << density);
            // A position off the origin, so that segments placed in local instead of frame
            // coordinates fail the position checks.
            image img = random_binary(rng, w, h, 3, -2, density);
            // One entry per pixel: -1 until a region claims it, then that region's number.
            std::vector<int> label(static_cast<size_t>(w) * h, -1);
            struct box {
                int x0, y0, x1, y1;
            };
            std::vector<box> boxes;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (!bit(img.get(), x, y) || label[static_cast<size_t>(y) * w + x] >= 0)
                        continue;
                    // Taken before the push, so the number equals the index of the region's box.
                    // The raster scan meets each region first at its topmost, then leftmost pixel,
                    // which fixes the expected order.
                    const int k = static_cast<int>(boxes.size());
                    boxes.push_back({x, y, x, y});
                    std::vector<std::array<int, 2>> todo{{x, y}};
                    // Pixels are labeled when they are pushed, not when popped, so none is pushed
                    // twice and the flood ends.
                    label[static_cast<size_t>(y) * w + x] = k;
                    while (!todo.empty()) {
                        // Copies the coordinates, because pop_back destroys the element they came
                        // from.
                        const auto [cx, cy] = todo.back();
                        todo.pop_back();
                        // The reference stays valid because boxes only grows once this region is
                        // finished.
                        box &b = boxes[static_cast<size_t>(k)];
                        b = {std::min(b.x0, cx), std::min(b.y0, cy), std::max(b.x1, cx), std::max(b.y1, cy)};
                        // Visits the eight neighbours, clipped to the image. The centre comes
                        // along too but already has a label, so it is skipped.
                        for (int ny = std::max(0, cy - 1); ny <= std::min(h - 1, cy + 1); ++ny)
                            for (int nx = std::max(0, cx - 1); nx <= std::min(w - 1, cx + 1); ++nx)
                                if (bit(img.get(), nx, ny) && label[static_cast<size_t>(ny) * w + nx] < 0) {
                                    label[static_cast<size_t>(ny) * w + nx] = k;
                                    todo.push_back({nx, ny});
                                }
                    }
                }
            imx_image **segs = nullptr;
            // The caller gets both the array and the images in it: each image is handed to an
            // owning pointer in the loop, and the array itself goes to free.
            const int n = imx_segment(img.get(), IMX_CONNECT_8, &segs, 0);
            ASSERT_EQ(n, static_cast<int>(boxes.size()));
            for (int k = 0; k < n; ++k) {
                image seg(segs[k]);
                const box &b = boxes[static_cast<size_t>(k)];
                ASSERT_EQ(imx_image_get_xpos(seg.get()), 3 + b.x0);
                ASSERT_EQ(imx_image_get_ypos(seg.get()), -2 + b.y0);
                ASSERT_EQ(imx_image_get_width(seg.get()), b.x1 - b.x0 + 1);
                ASSERT_EQ(imx_image_get_height(seg.get()), b.y1 - b.y0 + 1);
                // Boxes of different regions can overlap. A pixel of another region inside this
                // box must be 0 in this segment, which is why labels are compared and not the
                // source bits.
                for (int y = b.y0; y <= b.y1; ++y)
                    for (int x = b.x0; x <= b.x1; ++x)
                        ASSERT_EQ(bit(seg.get(), x - b.x0, y - b.y0),
                                  label[static_cast<size_t>(y) * w + x] == k ? 1 : 0)
                            << "region " << k << " at " << x << "," << y;
            }
            std::free(segs);
        }
}

// ---------------------------------------------------------------- pixop fade

TEST(Fade, OneStepByDefinition) {
    // The step is (v - level) * rate / 65536 rounded to nearest, but at least 1, and the result
    // stops at the level. For 255 at rate 3277: (835635 + 32768) >> 16 = 13, giving 242.
    struct {
        int level, rate, v, expected;
    } cases[] = {
        {0, 3277, 255, 242},        // 255 * 0.05 = 12.75 -> 13
        {0, 3277, 10, 9},           // 0.5 rounds up to 1
        {0, 3277, 1, 0},            // at least one step
        {0, 0, 7, 6},               // rate 0 still steps by one
        {0, -5000, 7, 6},           // a negative rate too
        {32768, 65536, 200, 128},   // level 128, whole distance
        {32768, INT_MAX, 255, 128}, // never below the level
        {32768, 3277, 128, 128},    // at the level: unchanged
        {32768, 3277, 100, 100},    // below: unchanged
        {65536, 65536, 255, 255},
    };
    for (const auto &c : cases) {
        image img = u8(3, 2);
        int stride;
        // Row 1, column 1, so that a fade which handles only the first row or column fails.
        plane(img.get(), 0, &stride)[stride + 1] = static_cast<uint8_t>(c.v);
        const int args[2] = {c.level, c.rate};
        imx_pixop_single(img.get(), 0, IMX_PIXOP_FADE, args);
        EXPECT_EQ(plane(img.get(), 0, &stride)[stride + 1], c.expected)
            << "level " << c.level << " rate " << c.rate << " value " << c.v;
    }
}

TEST(Fade, RepeatedFadeReachesTheLevel) {
    std::mt19937 rng(37);
    for (int level_q16 : {0, 20000, 65536 / 2}) {
        image img = u8(37, 11, IMX_LAYOUT_PLANAR3);
        int stride;
        uint8_t *p = plane(img.get(), 2, &stride);
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 37; ++x)
                p[y * stride + x] = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> start(p, p + static_cast<size_t>(stride) * 11);
        // Turns the Q16 level into a byte the same way as set_pixel: 20000 gives 77.8 and so 78,
        // and 32768 gives 128.
        const int level = static_cast<int>((int64_t{level_q16} * 255 + 32768) >> 16);
        const int args[2] = {level_q16, 3277};
        // A value above the level drops by at least one per call and is at most 255 above it, so
        // 256 calls are enough for every pixel to arrive.
        for (int call = 0; call < 256; ++call) {
            // Taken before each call, so every single step is checked against the formula and not
            // just the end state.
            const std::vector<uint8_t> before(p, p + static_cast<size_t>(stride) * 11);
            imx_pixop_single(img.get(), 2, IMX_PIXOP_FADE, args);
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 37; ++x) {
                    const int b = before[y * stride + x], a = p[y * stride + x];
                    ASSERT_EQ(a,
                              b > level ? std::max(level, b - std::max(1, ((b - level) * 3277 + 32768) >> 16)) : b);
                }
        }
        // Values that began above the level end on it; those at or below it must still be what
        // they were, hence the minimum.
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 37; ++x)
                EXPECT_EQ(p[y * stride + x], std::min<int>(start[y * stride + x], level));
        // Other channels untouched.
        EXPECT_EQ(imx_stat_single(img.get(), 0, IMX_STAT_MEAN), 0);
    }
}

TEST(Fade, IgnoredForOtherArguments) {
    image img = u8(4, 1);
    int stride;
    plane(img.get(), 0, &stride)[0] = 200;
    // Level 0 at full rate would take 200 straight to 0, so a call that is not ignored cannot go
    // unnoticed.
    const int args[2] = {0, 65536};
    imx_pixop_single(img.get(), 0, 40, args);
    imx_pixop_single(img.get(), 1, IMX_PIXOP_FADE, args);
    imx_pixop_single(img.get(), 0, IMX_PIXOP_FADE, nullptr);
    imx_pixop_single(nullptr, 0, IMX_PIXOP_FADE, args);
    EXPECT_EQ(plane(img.get(), 0, &stride)[0], 200);
    image bin = binary(4, 1);
    put_bit(bin.get(), 2, 0);
    // Here the arguments are valid and only the image type is wrong: fade must leave a binary
    // image alone.
    imx_pixop_single(bin.get(), 0, IMX_PIXOP_FADE, args);
    EXPECT_EQ(bit(bin.get(), 2, 0), 1);
}

} // namespace
