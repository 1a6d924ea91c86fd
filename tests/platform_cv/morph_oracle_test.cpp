// imx_morph against cv::morphologyEx with a rectangular element and its
// default border, pixel for pixel; and the one-pass clean-up on the same
// masks, sizes and borders, on each of its code paths.
#include "clean_check.h"
#include "cv_oracle.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

using oracle::image_ptr;

// Widths and heights around word multiples, primes, and degenerate shapes.
const cv::Size kSizes[] = {
    {0, 0},   {0, 5},   {5, 0},   {1, 1},    {1, 130},  {130, 1},  {63, 5},  {64, 3},
    {65, 7},  {127, 2}, {128, 9}, {129, 4},  {5, 63},   {3, 64},   {7, 65},  {2, 127},
    {9, 128}, {4, 129}, {97, 97}, {211, 37}, {37, 211}, {200, 13}, {64, 64},
};
const double kDensities[] = {0.0, 0.01, 0.1, 0.5, 0.9, 1.0};

cv::Mat cv_morph(const cv::Mat &src, int operation, int size) {
    if (src.empty())
        return cv::Mat(src.size(), CV_8U);
    cv::Mat out;
    cv::morphologyEx(src, out, operation == IMX_MORPH_CLOSE ? cv::MORPH_CLOSE : cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {size, size}));
    return out;
}

// Runs both operations with `size` (and the oracle with `oracle_size`) and
// compares everything the result promises; then the one-pass clean-up with
// the size as the closing, the opening, both, and beside the tracker's
// default of the other pass.
void check_morph(const cv::Mat &mask, int size, int oracle_size, int x = 0, int y = 0) {
    struct pair {
        int close, open, cv_close, cv_open;
    };
    const pair cleanups[] = {{size, 1, oracle_size, 1},
                             {1, size, 1, oracle_size},
                             {size, size, oracle_size, oracle_size},
                             {size, 3, oracle_size, 3},
                             {9, size, 9, oracle_size}};
    for (const pair &c : cleanups) {
        oracle::check_clean(mask, c.close, c.open, c.cv_close, c.cv_open, x, y);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    for (const int op : {IMX_MORPH_CLOSE, IMX_MORPH_OPEN}) {
        SCOPED_TRACE(::testing::Message() << (op == IMX_MORPH_CLOSE ? "closing" : "opening") << " size " << size);
        image_ptr src = oracle::pack(mask, x, y);
        ASSERT_TRUE(src);
        imx_image_set_time(src.get(), 987654321012345);
        image_ptr dst(imx_morph(src.get(), IMX_SHAPE_SQUARE, op, size, 0));
        ASSERT_TRUE(dst);
        EXPECT_EQ(imx_image_get_xpos(dst.get()), x);
        EXPECT_EQ(imx_image_get_ypos(dst.get()), y);
        EXPECT_EQ(imx_image_get_time(dst.get()), 987654321012345);
        EXPECT_EQ(imx_image_get_type_c(dst.get(), 0), IMX_TYPE_BINARY);
        ASSERT_TRUE(oracle::same_pixels(cv_morph(mask, op, oracle_size), oracle::unpack(dst.get())));
        EXPECT_TRUE(oracle::padding_clear(dst.get()));
        EXPECT_TRUE(oracle::same_pixels(mask, oracle::unpack(src.get()))) << "source changed";
    }
}

TEST(MorphOracle, RandomMasksAllSizes) {
    std::mt19937 rng(20240611);
    for (const cv::Size &sz : kSizes) {
        for (const double density : kDensities) {
            SCOPED_TRACE(::testing::Message() << sz.width << "x" << sz.height << " density " << density);
            const cv::Mat mask = oracle::random_mask(rng, sz.width, sz.height, density);
            // One size beyond the image in both directions, and sizes around
            // the 64-pixel radius where the row pass changes method.
            const int beyond = 2 * std::max(sz.width, sz.height) + 1;
            for (const int size : {1, 3, 5, 9, 11, 31, 127, 129, beyond})
                check_morph(mask, size, size);
            if (HasFatalFailure())
                return;
        }
    }
}

// Few small blobs on wide rows with empty rows between them: the passes skip
// the words and rows that nothing can reach, and must still reach every word
// that something does (one word across a word edge, whole rows for long
// radii, the rows of the window above and below).
TEST(MorphOracle, SparseBlobsOnWideImages) {
    std::mt19937 rng(41);
    for (int trial = 0; trial < 24; ++trial) {
        const int w = 300 + static_cast<int>(rng() % 400), h = 20 + static_cast<int>(rng() % 60);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << w << "x" << h);
        cv::Mat mask(h, w, CV_8U, cv::Scalar(0));
        const int blobs = 1 + static_cast<int>(rng() % 6);
        for (int b = 0; b < blobs; ++b) {
            const cv::Rect box(static_cast<int>(rng() % w), static_cast<int>(rng() % h),
                               1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 10));
            mask(box & cv::Rect(0, 0, w, h)).setTo(255);
        }
        if (trial % 3 == 0) // isolated noise pixels, as motion masks have
            mask.at<unsigned char>(static_cast<int>(rng() % h), static_cast<int>(rng() % w)) = 255;
        for (const int size : {3, 5, 9, 13, 31, 129})
            check_morph(mask, size, size);
        if (HasFatalFailure())
            return;
    }
}

// The clean-up's rings persist from call to call: a ring of more than 16 KiB
// (rows of 9 000 pixels) is left all 0 at the end of its call, a smaller
// one (4 000 pixels and less) is cleared at its start. Dense masks write every word of the rings;
// masks of a few small blobs after them read words beyond each row's own
// span, which must be 0. Wide and narrow masks in turns on one thread, each
// result as OpenCV's whatever came before.
TEST(MorphOracle, WideAndNarrowMasksInTurn) {
    std::mt19937 rng(7);
    auto blobs = [&](int w, int h) {
        cv::Mat mask(h, w, CV_8U, cv::Scalar(0));
        for (int b = 0; b < 12; ++b)
            mask(cv::Rect(static_cast<int>(rng() % w), static_cast<int>(rng() % h), 2 + static_cast<int>(rng() % 40),
                          2 + static_cast<int>(rng() % 6)) &
                 cv::Rect(0, 0, w, h))
                .setTo(255);
        return mask;
    };
    const struct {
        int w, h;
        bool dense;
    } turns[] = {{9000, 40, true},  {8999, 33, false}, {200, 30, true},  {7001, 25, false}, {9000, 40, true},
                 {64, 64, false},   {9000, 40, false}, {130, 1, true},   {8999, 33, false}, {4000, 30, true},
                 {4001, 30, false}, {9000, 40, true},  {4001, 30, false}};
    for (const auto &t : turns) {
        SCOPED_TRACE(::testing::Message() << t.w << "x" << t.h << (t.dense ? " dense" : " blobs"));
        const cv::Mat mask = t.dense ? oracle::random_mask(rng, t.w, t.h, 0.5) : blobs(t.w, t.h);
        oracle::check_clean(mask, 9, 3, 9, 3);
        oracle::check_clean(mask, 5, 1, 5, 1);
        if (HasFatalFailure())
            return;
    }
}

// Bands of rows with gaps between them, on one side of a column that runs
// through every row: rows whose windows have nothing (skipped) or whose
// erosion is empty break the rows that a row may take over from the one
// before it, and the words that a row needs move between the two sides; at
// every phase of band and gap against an odd or even height, with holes in
// the bands, as motion masks have.
TEST(MorphOracle, RowBandsBesideAColumn) {
    std::mt19937 rng(7);
    for (const int band : {1, 2, 3, 6, 11})
        for (const int gap : {1, 2, 4, 9, 12})
            for (const int h : {23, 24})
                for (const bool left : {true, false}) {
                    SCOPED_TRACE(::testing::Message() << "band " << band << " gap " << gap << " height " << h
                                                      << (left ? ", bands left" : ", bands right"));
                    const int w = 150 + static_cast<int>(rng() % 130);
                    cv::Mat mask(h, w, CV_8U, cv::Scalar(0));
                    const int phase = static_cast<int>(rng() % (band + gap));
                    const int column = left ? w - 40 : 10, bands = left ? static_cast<int>(rng() % 9) : w - 70;
                    mask(cv::Rect(column, 0, 25, h)).setTo(255);
                    for (int y = 0; y < h; ++y)
                        if ((y + phase) % (band + gap) < band)
                            for (int x = bands; x < bands + 60; ++x)
                                mask.at<unsigned char>(y, x) = rng() % 8 ? 255 : 0;
                    for (const auto &[close, open] :
                         {std::pair{9, 3}, std::pair{5, 1}, std::pair{1, 9}, std::pair{7, 7}}) {
                        oracle::check_clean(mask, close, open, close, open, 0, 0);
                        if (HasFatalFailure())
                            return;
                    }
                }
}

// Radii too large for any image behave like a window covering the image and
// must neither overflow nor take time in proportion to the size.
TEST(MorphOracle, HugeSizesClampToTheImage) {
    std::mt19937 rng(7);
    for (const cv::Size sz : {cv::Size{1, 1}, cv::Size{70, 3}, cv::Size{3, 70}, cv::Size{129, 65}}) {
        for (const double density : {0.01, 0.5, 0.99}) {
            SCOPED_TRACE(::testing::Message() << sz.width << "x" << sz.height << " density " << density);
            const cv::Mat mask = oracle::random_mask(rng, sz.width, sz.height, density);
            const int covering = 2 * std::max(sz.width, sz.height) + 1;
            for (const int size : {INT_MAX, INT_MAX - 2, 1 << 20 | 1})
                check_morph(mask, size, covering);
        }
    }
}

// The frame position moves the result along and does not change its pixels.
TEST(MorphOracle, PositionDoesNotChangePixels) {
    std::mt19937 rng(11);
    const cv::Mat mask = oracle::random_mask(rng, 150, 70, 0.3);
    for (const cv::Point at :
         {cv::Point{-40, 17}, cv::Point{640, -480}, cv::Point{1, 1}, cv::Point{INT_MIN, INT_MAX}})
        for (const int size : {3, 9, 131}) {
            SCOPED_TRACE(::testing::Message() << "at " << at.x << "," << at.y);
            check_morph(mask, size, size, at.x, at.y);
        }
}

// Shapes that separate the two operations and the border rule: a gap
// narrower than the element closes, a thin line is opened away, and pixels
// on the border survive an erosion because outside counts as set.
TEST(MorphOracle, HandDrawnFixtures) {
    const oracle::drawn fixtures[] = {
        {"gap across a word boundary",
         {130, 20},
         [](cv::Mat &m) {
             m(cv::Rect(40, 5, 22, 10)).setTo(255);
             m(cv::Rect(66, 5, 22, 10)).setTo(255);
         }},
        {"one-pixel line",
         {100, 30},
         [](cv::Mat &m) {
             cv::line(m, {3, 4}, {96, 25}, 255, 1, cv::LINE_8);
         }},
        {"full border frame",
         {65, 65},
         [](cv::Mat &m) {
             cv::rectangle(m, {0, 0}, {64, 64}, 255, 2);
         }},
        {"filled image", {128, 3}, [](cv::Mat &m) { m.setTo(255); }},
        {"checkerboard",
         {67, 67},
         [](cv::Mat &m) {
             for (int r = 0; r < m.rows; ++r)
                 for (int c = 0; c < m.cols; ++c)
                     m.at<unsigned char>(r, c) = (r + c) % 2 ? 255 : 0;
         }},
        {"single pixels at the four corners",
         {129, 66},
         [](cv::Mat &m) {
             m.at<unsigned char>(0, 0) = m.at<unsigned char>(0, 128) = 255;
             m.at<unsigned char>(65, 0) = m.at<unsigned char>(65, 128) = 255;
         }},
    };
    for (const oracle::drawn &f : fixtures) {
        SCOPED_TRACE(f.name);
        const cv::Mat mask = f.mask();
        for (const int size : {3, 5, 9, 65, 129})
            check_morph(mask, size, size);
    }
}

TEST(MorphOracle, RejectsBadArguments) {
    std::mt19937 rng(3);
    image_ptr src = oracle::pack(oracle::random_mask(rng, 20, 20, 0.5));
    struct call {
        const char *what;
        int shape, operation, size, flags;
    };
    const call calls[] = {
        {"other shape", 75, IMX_MORPH_CLOSE, 3, 0},
        {"shape 0", 0, IMX_MORPH_OPEN, 3, 0},
        {"other operation", IMX_SHAPE_SQUARE, 73, 3, 0},
        {"operation 70", IMX_SHAPE_SQUARE, 70, 3, 0},
        {"even size", IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 4, 0},
        {"size 2", IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 2, 0},
        {"size 0", IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 0, 0},
        {"negative size", IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, -3, 0},
        {"most negative size", IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, INT_MIN + 1, 0},
        {"flags", IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 3, 1},
    };
    const cv::Mat before = oracle::unpack(src.get());
    for (const call &c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(imx_morph(src.get(), c.shape, c.operation, c.size, c.flags), nullptr);
    }
    EXPECT_TRUE(oracle::same_pixels(before, oracle::unpack(src.get())));
    EXPECT_EQ(imx_morph(nullptr, IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 3, 0), nullptr);
    image_ptr gray(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_SINGLE, 20, 20, 0));
    ASSERT_TRUE(gray);
    EXPECT_EQ(imx_morph(gray.get(), IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 3, 0), nullptr);
    image_ptr color(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, 20, 20, 0));
    ASSERT_TRUE(color);
    EXPECT_EQ(imx_morph(color.get(), IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 3, 0), nullptr);
}

} // namespace
