// imx_segment against cv::connectedComponentsWithStats (8-connected), region
// for region in raster order of each region's first pixel.
#include "cv_oracle.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstdlib>

namespace {

using oracle::image_ptr;

const cv::Size kSizes[] = {
    {0, 0},   {0, 4},  {4, 0},  {1, 1},  {1, 130}, {130, 1}, {63, 6},  {64, 5},  {65, 7},   {127, 3},  {128, 9},
    {129, 4}, {6, 63}, {5, 64}, {7, 65}, {3, 127}, {9, 128}, {4, 129}, {97, 97}, {211, 41}, {41, 211}, {192, 64},
};
const double kDensities[] = {0.0, 0.01, 0.1, 0.5, 0.9, 1.0};

// Owns the array and images that imx_segment hands out.
struct segments {
    imx_image **array = nullptr;
    int n = 0;
    ~segments() {
        for (int i = 0; i < n; ++i)
            imx_image_delete(array[i]);
        std::free(array);
    }
};

// Compares the segmentation of `mask` placed at (x, y) with OpenCV's labels.
void check_segments(const cv::Mat &mask, int x = 0, int y = 0) {
    image_ptr src = oracle::pack(mask, x, y);
    ASSERT_TRUE(src);
    imx_image_set_time(src.get(), -42);
    segments got;
    imx_image **const unset = reinterpret_cast<imx_image **>(&got);
    got.array = unset; // the call must store NULL or a malloc'd array
    got.n = imx_segment(src.get(), IMX_CONNECT_8, &got.array, 0);
    if (got.array == unset) {
        got.array = nullptr;
        FAIL() << "no array stored";
    }
    ASSERT_GE(got.n, 0);
    EXPECT_TRUE(oracle::same_pixels(mask, oracle::unpack(src.get()))) << "source changed";

    int expected = 0;
    cv::Mat labels, stats, centroids;
    if (!mask.empty())
        expected = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S) - 1;
    ASSERT_EQ(got.n, expected);
    if (expected == 0)
        return;

    // OpenCV's labels in raster order of their first pixel.
    std::vector<int> order;
    std::vector<char> seen(expected + 1, 0);
    for (int r = 0; r < labels.rows; ++r)
        for (int c = 0; c < labels.cols; ++c) {
            const int l = labels.at<int>(r, c);
            if (l > 0 && !seen[l]) {
                seen[l] = 1;
                order.push_back(l);
            }
        }
    for (int i = 0; i < got.n; ++i) {
        SCOPED_TRACE(::testing::Message() << "region " << i);
        const int l = order[i];
        const imx_image *seg = got.array[i];
        ASSERT_NE(seg, nullptr);
        const cv::Rect box(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                           stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
        ASSERT_EQ(imx_image_get_type_c(seg, 0), IMX_TYPE_BINARY);
        ASSERT_EQ(imx_image_get_xpos(seg), x + box.x);
        ASSERT_EQ(imx_image_get_ypos(seg), y + box.y);
        ASSERT_EQ(imx_image_get_width(seg), box.width);
        ASSERT_EQ(imx_image_get_height(seg), box.height);
        EXPECT_EQ(imx_image_get_time(seg), -42);
        cv::Mat region;
        cv::compare(labels(box), l, region, cv::CMP_EQ);
        ASSERT_TRUE(oracle::same_pixels(region, oracle::unpack(seg)));
        ASSERT_TRUE(oracle::padding_clear(seg));
        EXPECT_EQ(imx_image_count_set(seg), cv::countNonZero(region));
    }
}

TEST(SegmentOracle, RandomMasksAllSizes) {
    std::mt19937 rng(20240612);
    for (const cv::Size &sz : kSizes)
        for (const double density : kDensities) {
            SCOPED_TRACE(::testing::Message() << sz.width << "x" << sz.height << " density " << density);
            check_segments(oracle::random_mask(rng, sz.width, sz.height, density));
            if (HasFatalFailure())
                return;
        }
}

// Clustered masks (random blocks over sparse noise) give large regions with
// holes, spirals of merges and regions nested in others' boxes.
TEST(SegmentOracle, RandomBlobs) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> coord(0, 299), extent(1, 40);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        cv::Mat mask = oracle::random_mask(rng, 300, 200, 0.02);
        for (int b = 0; b < 30; ++b) {
            const cv::Point p(coord(rng), coord(rng) % 200);
            if (b % 3 == 0)
                cv::circle(mask, p, extent(rng), 255, b % 2 ? -1 : 2, cv::LINE_8);
            else
                cv::rectangle(mask, cv::Rect(p.x, p.y, extent(rng), extent(rng)) & cv::Rect(0, 0, 300, 200), 255,
                              b % 2 ? -1 : 1);
        }
        check_segments(mask);
        if (HasFatalFailure())
            return;
    }
}

// Regions whose images take 64 KiB and more are written word by word
// without reading what is there, but for the word that the region's run
// before on the row ended in: combs whose teeth share words, diagonal
// stripes, a ring, beside small regions of noise.
TEST(SegmentOracle, LargeRegionsBesideSmallOnes) {
    std::mt19937 rng(5);
    cv::Mat mask = oracle::random_mask(rng, 2100, 620, 0.01);
    mask(cv::Rect(0, 0, 2100, 2)).setTo(255); // the comb's spine
    for (int x = 0; x < 2100; x += 3)         // teeth 1 pixel wide, 2 apart
        mask(cv::Rect(x, 2, 1, 300)).setTo(255);
    for (int y = 310; y < 620; ++y) // stripes 5 wide, 7 apart, joined at the top
        for (int x = 0; x < 2100; ++x)
            if ((x + y) % 12 < 5 || y == 310)
                mask.at<unsigned char>(y, x) = 255;
    cv::circle(mask, {1050, 465}, 140, 0, 30); // cuts the stripes; a ring inside
    cv::circle(mask, {1050, 465}, 100, 255, 3);
    check_segments(mask);
}

// Diagonal stripes apart from one another, as rain or foliage make them:
// every region's box is most of the frame, with a few words a row.
TEST(SegmentOracle, SeparateDiagonalStripes) {
    struct stripes {
        int period, width;
        bool anti;
    } const cases[] = {{26, 6, false}, {9, 1, false}, {70, 64, true}, {130, 65, false}};
    for (const stripes &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.period << " " << c.width << (c.anti ? " anti" : ""));
        cv::Mat mask(700, 1500, CV_8U);
        for (int y = 0; y < mask.rows; ++y)
            for (int x = 0; x < mask.cols; ++x)
                mask.at<unsigned char>(y, x) = ((c.anti ? mask.cols - x : x) + y) % c.period < c.width ? 255 : 0;
        check_segments(mask, -3, 5);
    }
}

// Shapes that catch run-joining faults: diagonal touches across word
// boundaries, runs that end on the last column of a whole word, a region
// whose first pixel comes after another region's box starts, and a U whose
// arms only meet below.
TEST(SegmentOracle, HandDrawnFixtures) {
    const oracle::drawn fixtures[] = {
        {"diagonal staircase across words",
         {200, 8},
         [](cv::Mat &m) {
             for (int r = 0; r < 8; ++r)
                 m.at<unsigned char>(r, 60 + r) = 255; // crosses column 63/64
             m.at<unsigned char>(0, 127) = m.at<unsigned char>(1, 128) = 255;
             m.at<unsigned char>(2, 191) = m.at<unsigned char>(3, 192) = 255;
         }},
        {"anti-diagonal across words",
         {130, 4},
         [](cv::Mat &m) {
             m.at<unsigned char>(0, 64) = m.at<unsigned char>(1, 63) = 255;
             m.at<unsigned char>(2, 128) = m.at<unsigned char>(3, 127) = 255;
         }},
        {"runs to the end of whole words",
         {128, 4},
         [](cv::Mat &m) {
             m(cv::Rect(100, 0, 28, 1)).setTo(255);
             m(cv::Rect(0, 2, 128, 1)).setTo(255);
             m.at<unsigned char>(3, 127) = 255;
         }},
        {"U joined at the bottom",
         {70, 6},
         [](cv::Mat &m) {
             m(cv::Rect(2, 0, 1, 6)).setTo(255);
             m(cv::Rect(66, 0, 1, 6)).setTo(255);
             m(cv::Rect(2, 5, 65, 1)).setTo(255);
         }},
        {"nested boxes",
         {80, 40},
         [](cv::Mat &m) {
             cv::rectangle(m, {5, 5}, {74, 34}, 255, 1);
             cv::rectangle(m, {20, 12}, {60, 28}, 255, 1);
             m.at<unsigned char>(20, 40) = 255;
         }},
        {"first pixel later than a box start",
         {20, 6},
         [](cv::Mat &m) {
             m.at<unsigned char>(0, 10) = 255; // region A
             m.at<unsigned char>(1, 2) = 255;  // region B starts left of A in a later row
             cv::line(m, {10, 0}, {10, 5}, 255);
             cv::line(m, {2, 1}, {2, 5}, 255);
         }},
        {"comb",
         {65, 9},
         [](cv::Mat &m) {
             for (int c = 0; c < 65; c += 2)
                 cv::line(m, {c, 0}, {c, 7}, 255);
             cv::line(m, {0, 8}, {64, 8}, 255);
         }},
    };
    for (const oracle::drawn &f : fixtures) {
        SCOPED_TRACE(f.name);
        const cv::Mat mask = f.mask();
        check_segments(mask);
    }
}

TEST(SegmentOracle, PositionOffsetsRegions) {
    std::mt19937 rng(5);
    const cv::Mat mask = oracle::random_mask(rng, 140, 50, 0.3);
    for (const cv::Point at : {cv::Point{-70, 33}, cv::Point{1920, -1080}, cv::Point{7, 7}}) {
        SCOPED_TRACE(::testing::Message() << "at " << at.x << "," << at.y);
        check_segments(mask, at.x, at.y);
    }
}

// The scratch buffers are reused: a large segmentation followed by a small
// one must not see anything of the first.
TEST(SegmentOracle, ReusedAfterLargerImage) {
    std::mt19937 rng(17);
    check_segments(oracle::random_mask(rng, 500, 400, 0.5));
    check_segments(oracle::random_mask(rng, 30, 20, 0.4));
    check_segments(oracle::random_mask(rng, 500, 400, 0.0));
}

TEST(SegmentOracle, RejectsBadArguments) {
    std::mt19937 rng(3);
    image_ptr src = oracle::pack(oracle::random_mask(rng, 20, 20, 0.5));
    image_ptr gray(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_SINGLE, 20, 20, 0));
    ASSERT_TRUE(gray);
    struct call {
        const char *what;
        const imx_image *image;
        int connectivity, flags;
    };
    const call calls[] = {
        {"4-connectivity code", src.get(), 4, 0},
        {"8 instead of the code", src.get(), 8, 0},
        {"code 0", src.get(), 0, 0},
        {"flags", src.get(), IMX_CONNECT_8, 1},
        {"NULL image", nullptr, IMX_CONNECT_8, 0},
        {"8-bit image", gray.get(), IMX_CONNECT_8, 0},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.what);
        imx_image **array = reinterpret_cast<imx_image **>(&rng);
        EXPECT_EQ(imx_segment(c.image, c.connectivity, &array, c.flags), -1);
        EXPECT_EQ(array, nullptr);
    }
    EXPECT_EQ(imx_segment(src.get(), IMX_CONNECT_8, nullptr, 0), -1);
}

} // namespace
