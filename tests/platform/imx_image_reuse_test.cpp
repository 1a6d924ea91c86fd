// Image blocks are reused per thread: a new image never shows what a deleted
// one held, a pixel copy is exact whatever block it lands in, and images may
// be deleted on another thread than the one that made them. Under the
// sanitizer build, LeakSanitizer checks that the threads' blocks are given
// back when the threads end.
#include "imx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

struct geometry {
    int type, layout, width, height;
};

// Small images of several block sizes, a binary one right at the largest
// reused size and ones above it.
const geometry kGeometries[] = {
    {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 1, 1},    {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 9, 7},
    {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 70, 30},  {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 64, 248},
    {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 64, 249}, {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 200, 100},
    {IMX_TYPE_U8, IMX_LAYOUT_SINGLE, 13, 11},      {IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, 16, 9},
    {IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 0, 5},
};

imx_image *make(const geometry &g) { return imx_image_create(3, 4, g.type, g.layout, g.width, g.height, 0); }

int channels(const imx_image *img) {
    int n = 0;
    while (imx_image_get_type_c(img, n) >= 0)
        ++n;
    return n;
}

size_t plane_bytes(const imx_image *img, int ch) {
    int stride = 0;
    imx_image_read_pixels_c(img, ch, &stride);
    return static_cast<size_t>(stride) * imx_image_get_height(img);
}

// Every byte of every plane, padding included, set to `value`.
void fill(imx_image *img, uint8_t value) {
    for (int c = 0; c < channels(img); ++c)
        if (void *p = imx_image_write_pixels_c(img, c, nullptr))
            std::memset(p, value, plane_bytes(img, c));
}

bool all_zero(const imx_image *img) {
    for (int c = 0; c < channels(img); ++c) {
        const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, c, nullptr));
        for (size_t i = 0; i < plane_bytes(img, c); ++i)
            if (p[i] != 0)
                return false;
    }
    return true;
}

// Deletes `n` images of geometry g whose planes were filled with `dirt`, so
// that the next images of that size reuse dirty blocks.
void leave_dirty_blocks(const geometry &g, int n, uint8_t dirt) {
    std::vector<imx_image *> made;
    for (int i = 0; i < n; ++i) {
        made.push_back(make(g));
        fill(made.back(), dirt);
    }
    for (imx_image *img : made)
        imx_image_delete(img);
}

TEST(ImageReuse, NewImagesAndGeometryCopiesAreZeroAfterDirtyDeletes) {
    for (const geometry &g : kGeometries) {
        SCOPED_TRACE(testing::Message() << g.type << "/" << g.layout << " " << g.width << "x" << g.height);
        leave_dirty_blocks(g, 8, 0xa5);
        std::vector<imx_image *> made;
        for (int i = 0; i < 8; ++i) {
            imx_image *img = make(g);
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(imx_image_get_width(img), g.width);
            EXPECT_EQ(imx_image_get_height(img), g.height);
            EXPECT_EQ(imx_image_get_xpos(img), 3);
            EXPECT_EQ(imx_image_get_time(img), 0);
            EXPECT_TRUE(all_zero(img));
            made.push_back(img);
        }
        fill(made[0], 0x5a);
        imx_image *geometry_only = imx_image_copy(made[0], 0, 0);
        EXPECT_TRUE(all_zero(geometry_only));
        imx_image_delete(geometry_only);
        for (imx_image *img : made)
            imx_image_delete(img);
    }
}

TEST(ImageReuse, PixelCopiesAreExactInDirtyBlocks) {
    std::mt19937 rng(7);
    for (const geometry &g : kGeometries) {
        SCOPED_TRACE(testing::Message() << g.type << "/" << g.layout << " " << g.width << "x" << g.height);
        imx_image *src = make(g);
        imx_image_set_time(src, 123456789);
        for (int c = 0; c < channels(src); ++c) {
            auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(src, c, nullptr));
            for (size_t i = 0; i < plane_bytes(src, c); ++i)
                p[i] = static_cast<uint8_t>(rng());
        }
        leave_dirty_blocks(g, 4, 0xff);
        imx_image *copy = imx_image_copy(src, IMX_COPY_PIXELS, 0);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(imx_image_get_time(copy), 123456789);
        EXPECT_EQ(imx_image_get_ypos(copy), 4);
        for (int c = 0; c < channels(src); ++c)
            EXPECT_EQ(std::memcmp(imx_image_read_pixels_c(copy, c, nullptr), imx_image_read_pixels_c(src, c, nullptr),
                                  plane_bytes(src, c)),
                      0);
        imx_image_delete(copy);
        imx_image_delete(src);
    }
}

// Images made on one thread, deleted on another, which then makes more of
// the same sizes; both threads end with blocks in their caches.
TEST(ImageReuse, ImagesMoveBetweenThreads) {
    std::vector<imx_image *> handed;
    std::thread maker([&] {
        for (int i = 0; i < 3000; ++i) {
            handed.push_back(make(kGeometries[i % 4]));
            fill(handed.back(), 0x3c);
        }
        // Some of its own deletes stay cached in this thread.
        leave_dirty_blocks(kGeometries[2], 50, 0x11);
    });
    maker.join();
    bool zero = true;
    std::thread taker([&] {
        for (imx_image *img : handed)
            imx_image_delete(img);
        for (int i = 0; i < 3000; ++i) {
            imx_image *img = make(kGeometries[i % 4]);
            zero = zero && all_zero(img);
            imx_image_delete(img);
        }
    });
    taker.join();
    EXPECT_TRUE(zero);
}

} // namespace
