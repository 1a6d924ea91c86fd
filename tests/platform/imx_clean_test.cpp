// The one-pass clean-up's contract apart from its pixels (which the OpenCV
// oracle checks): arguments, what it stores on failure, its code paths, and
// which imx_morph and imx_segment it stands for.
#include "imx.h"
#include "imx_clean.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

imx_image *other_morph(const imx_image *, int, int, int, int) { return nullptr; }
int other_segment(const imx_image *, int, imx_image ***, int) { return -1; }

TEST(CleanSegment, StandsOnlyForThisLibrarysCalls) {
    EXPECT_EQ(imx_clean_covers(&imx_morph, &imx_segment), 1);
    EXPECT_EQ(imx_clean_covers(&other_morph, &imx_segment), 0);
    EXPECT_EQ(imx_clean_covers(&imx_morph, &other_segment), 0);
    EXPECT_EQ(imx_clean_covers(nullptr, nullptr), 0);
}

TEST(CleanSegment, RejectsBadArgumentsAndStoresNull) {
    image_ptr mask = make_mask(40, 30, {{5, 5, 10, 10}});
    image_ptr gray(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_SINGLE, 40, 30, 0));
    ASSERT_TRUE(mask && gray);
    struct call {
        const char *what;
        const imx_image *image;
        int close, open;
    };
    const call calls[] = {
        {"NULL image", nullptr, 9, 3},      {"8-bit image", gray.get(), 9, 3},
        {"even closing", mask.get(), 8, 3}, {"even opening", mask.get(), 9, 2},
        {"closing 0", mask.get(), 0, 3},    {"negative opening", mask.get(), 9, -3},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.what);
        imx_image *cleaned = mask.get();
        imx_image **segments = reinterpret_cast<imx_image **>(&cleaned);
        EXPECT_EQ(imx_clean_segment(c.image, c.close, c.open, &cleaned, &segments), -1);
        EXPECT_EQ(cleaned, nullptr);
        EXPECT_EQ(segments, nullptr);
    }
    imx_image **segments = nullptr;
    imx_image *cleaned = nullptr;
    EXPECT_EQ(imx_clean_segment(mask.get(), 9, 3, nullptr, &segments), -1);
    EXPECT_EQ(segments, nullptr);
    EXPECT_EQ(imx_clean_segment(mask.get(), 9, 3, &cleaned, nullptr), -1);
    EXPECT_EQ(cleaned, nullptr);
}

// Two squares 4 apart join under a closing of 9 and stay apart under 3; a
// lone pixel goes with the opening. The same on every path.
TEST(CleanSegment, ResultOnEveryPath) {
    const int before = imx_clean_path(-1);
    image_ptr mask = make_mask(100, 40, {{10, 10, 12, 12}, {26, 10, 12, 12}, {80, 30, 1, 1}}, 777, 5, -5);
    for (const int path : {0, 1, 2}) {
        const int got = imx_clean_path(path);
        EXPECT_TRUE(got == path || (path == 1 && got == 0)) << "path " << path << " gave " << got;
        for (const auto &[close, open, regions] : {std::tuple{9, 3, 1}, std::tuple{3, 3, 2}, std::tuple{1, 1, 3}}) {
            SCOPED_TRACE(::testing::Message() << "path " << got << " close " << close << " open " << open);
            imx_image *cleaned = nullptr;
            imx_image **segments = nullptr;
            const int n = imx_clean_segment(mask.get(), close, open, &cleaned, &segments);
            EXPECT_EQ(n, regions);
            ASSERT_NE(cleaned, nullptr);
            EXPECT_EQ(imx_image_get_xpos(cleaned), 5);
            EXPECT_EQ(imx_image_get_ypos(cleaned), -5);
            EXPECT_EQ(imx_image_get_time(cleaned), 777);
            ASSERT_NE(segments, nullptr);
            EXPECT_EQ(imx_image_get_xpos(segments[0]), 10); // frame position, as drawn
            for (int i = 0; i < n; ++i)
                imx_image_delete(segments[i]);
            std::free(segments);
            imx_image_delete(cleaned);
        }
    }
    EXPECT_EQ(imx_clean_path(-5), imx_clean_path(-1)) << "a negative path changes nothing";
    imx_clean_path(before);
}

TEST(CleanSegment, EmptyImages) {
    for (const auto &[w, h] : {std::pair{0, 0}, std::pair{0, 7}, std::pair{7, 0}}) {
        image_ptr mask(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
        imx_image *cleaned = nullptr;
        imx_image **segments = reinterpret_cast<imx_image **>(&cleaned);
        EXPECT_EQ(imx_clean_segment(mask.get(), 9, 3, &cleaned, &segments), 0);
        EXPECT_EQ(segments, nullptr);
        ASSERT_NE(cleaned, nullptr);
        EXPECT_EQ(imx_image_get_width(cleaned), w);
        EXPECT_EQ(imx_image_get_height(cleaned), h);
        imx_image_delete(cleaned);
    }
}

} // namespace
