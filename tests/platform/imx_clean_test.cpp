// The one-pass clean-up's contract apart from its pixels (which the OpenCV
// oracle checks): arguments, what it stores on failure, its code paths, and
// which imx_morph and imx_segment it stands for.
#include "imx.h"
#include "imx_clean.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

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

// The import hands the clean-up each row's span of set words; a write after
// it must make the clean-up look at the whole row again. A square on the
// left is imported, then a pixel far right of it added (which a closing of
// 3 keeps): the clean-up must see both, on every path, as it does on a
// copy (which has no spans).
TEST(CleanSegment, SeesWritesAfterTheImport) {
    const int before = imx_clean_path(-1);
    const int w = 600, h = 20;
    std::vector<unsigned char> left(w * h, 0), right(w * h, 0);
    for (int y = 5; y < 15; ++y)
        std::memset(&left[y * w + 10], 255, 10);
    right = left;
    right[10 * w + 570] = 1;
    const std::pair<const char *, std::function<void(imx_image *)>> writes[] = {
        {"set pixel", [](imx_image *m) { imx_image_set_pixel_c(m, 0, 570, 10, 65536); }},
        {"write pixels",
         [](imx_image *m) {
             int stride = 0;
             auto *p = static_cast<unsigned char *>(imx_image_write_pixels_c(m, 0, &stride));
             p[10 * stride + 570 / 8] |= static_cast<unsigned char>(1u << (570 % 8));
         }},
        {"import again", [&](imx_image *m) { imx_image_import_u8(m, right.data(), w); }},
    };
    auto clean = [](const imx_image *m, int64_t *set) {
        imx_image *cleaned = nullptr;
        imx_image **segments = nullptr;
        const int n = imx_clean_segment(m, 3, 1, &cleaned, &segments);
        *set = imx_image_count_set(cleaned);
        for (int i = 0; i < n; ++i)
            imx_image_delete(segments[i]);
        std::free(segments);
        imx_image_delete(cleaned);
        return n;
    };
    for (const int path : {0, 1, 2}) {
        imx_clean_path(path);
        for (const auto &[what, write] : writes) {
            SCOPED_TRACE(::testing::Message() << "path " << path << ", " << what);
            image_ptr mask(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
            ASSERT_EQ(imx_image_import_u8(mask.get(), left.data(), w), 0);
            int64_t set = 0, copy_set = 0;
            EXPECT_EQ(clean(mask.get(), &set), 1);
            write(mask.get());
            image_ptr copy(imx_image_copy(mask.get(), IMX_COPY_PIXELS, 0));
            EXPECT_EQ(clean(mask.get(), &set), 2);
            EXPECT_EQ(clean(copy.get(), &copy_set), 2);
            EXPECT_EQ(set, copy_set);
            EXPECT_EQ(set, 101);
        }
    }
    imx_clean_path(before);
}

} // namespace
