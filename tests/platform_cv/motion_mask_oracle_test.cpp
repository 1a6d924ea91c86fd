// The clean-up and labeling of real motion masks (MOG2 foreground of a
// street video), each stage against OpenCV.
#include "clean_check.h"
#include "cv_oracle.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

using oracle::image_ptr;

class MotionMasks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::filesystem::exists(oracle::video_path()))
            masks_ = oracle::motion_masks(0, 50);
    }
    void SetUp() override {
        if (masks_.empty())
            GTEST_SKIP() << "cannot read " << oracle::video_path() << " (package opencv-doc)";
    }
    static std::vector<cv::Mat> masks_;
};
std::vector<cv::Mat> MotionMasks::masks_;

cv::Mat cv_pass(const cv::Mat &src, int op, int size) {
    cv::Mat out;
    cv::morphologyEx(src, out, op, cv::getStructuringElement(cv::MORPH_RECT, {size, size}));
    return out;
}

// Closing 9 then opening 3 (the tracker's default passes), then the regions,
// on the frame's own position and on an offset one.
TEST_F(MotionMasks, CleanUpAndLabelingMatchOpenCV) {
    int regions = 0;
    for (size_t f = 0; f < masks_.size(); ++f) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        const cv::Mat &mask = masks_[f];
        const int x = f % 2 ? 0 : 13, y = f % 2 ? 0 : -7;
        image_ptr src = oracle::pack(mask, x, y);
        ASSERT_TRUE(src);
        image_ptr closed(imx_morph(src.get(), IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 9, 0));
        ASSERT_TRUE(closed);
        const cv::Mat cv_closed = cv_pass(mask, cv::MORPH_CLOSE, 9);
        ASSERT_TRUE(oracle::same_pixels(cv_closed, oracle::unpack(closed.get())));
        image_ptr opened(imx_morph(closed.get(), IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 3, 0));
        ASSERT_TRUE(opened);
        const cv::Mat cv_opened = cv_pass(cv_closed, cv::MORPH_OPEN, 3);
        ASSERT_TRUE(oracle::same_pixels(cv_opened, oracle::unpack(opened.get())));

        imx_image **array = nullptr;
        const int n = imx_segment(opened.get(), IMX_CONNECT_8, &array, 0);
        cv::Mat labels, stats, centroids;
        const int expected = cv::connectedComponentsWithStats(cv_opened, labels, stats, centroids, 8, CV_32S) - 1;
        EXPECT_EQ(n, expected);
        // Labels by first pixel in raster order, as the regions come.
        std::vector<int> order;
        std::vector<char> seen(expected + 1, 0);
        for (int r = 0; r < labels.rows; ++r)
            for (int c = 0; c < labels.cols; ++c)
                if (const int l = labels.at<int>(r, c); l > 0 && !seen[l]) {
                    seen[l] = 1;
                    order.push_back(l);
                }
        for (int i = 0; i < n && i < expected; ++i) {
            const int l = order[i];
            const cv::Rect box(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                               stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
            EXPECT_EQ(cv::Rect(imx_image_get_xpos(array[i]) - x, imx_image_get_ypos(array[i]) - y,
                               imx_image_get_width(array[i]), imx_image_get_height(array[i])),
                      box);
            if (box.size() == cv::Size(imx_image_get_width(array[i]), imx_image_get_height(array[i]))) {
                cv::Mat region;
                cv::compare(labels(box), l, region, cv::CMP_EQ);
                EXPECT_TRUE(oracle::same_pixels(region, oracle::unpack(array[i]))) << "region " << i;
            }
        }
        for (int i = 0; i < n; ++i)
            imx_image_delete(array[i]);
        std::free(array);
        regions += expected;
    }
    // The video has people walking through it: the masks are not empty.
    EXPECT_GT(regions, static_cast<int>(masks_.size()));
}

// The one-pass clean-up on each code path, with the tracker's default sizes
// and others around them, on the masks at their own size and scaled up to
// rows of several words (where the pipeline's spans matter).
TEST_F(MotionMasks, OnePassCleanUpMatchesOpenCV) {
    for (size_t f = 0; f < masks_.size(); f += 3) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        cv::Mat big;
        cv::resize(masks_[f], big, {1000, 700}, 0, 0, cv::INTER_NEAREST);
        for (const cv::Mat *m : {&masks_[f], &big}) {
            oracle::check_clean(*m, 9, 3, 9, 3, f % 2 ? 0 : 13, f % 2 ? 0 : -7);
            oracle::check_clean(*m, 5, 7, 5, 7);
            if (HasFatalFailure())
                return;
        }
    }
}

// The raw masks are noisy (hundreds of small regions): labeling without any
// clean-up exercises many small and touching runs.
TEST_F(MotionMasks, RawMasksLabelLikeOpenCV) {
    for (size_t f = 0; f < masks_.size(); f += 5) {
        SCOPED_TRACE(::testing::Message() << "frame " << f);
        image_ptr src = oracle::pack(masks_[f]);
        imx_image **array = nullptr;
        const int n = imx_segment(src.get(), IMX_CONNECT_8, &array, 0);
        cv::Mat labels;
        EXPECT_EQ(n, cv::connectedComponents(masks_[f], labels, 8, CV_32S) - 1);
        // Every region's pixels are the mask's pixels inside its box, and
        // together the regions hold every set pixel exactly once.
        cv::Mat painted(masks_[f].size(), CV_8U, cv::Scalar(0));
        for (int i = 0; i < n; ++i) {
            const cv::Mat seg = oracle::unpack(array[i]);
            const cv::Rect box(imx_image_get_xpos(array[i]), imx_image_get_ypos(array[i]), seg.cols, seg.rows);
            cv::Mat overlap;
            cv::bitwise_and(painted(box), seg, overlap);
            EXPECT_EQ(cv::countNonZero(overlap), 0) << "region " << i << " overlaps an earlier one";
            cv::bitwise_or(painted(box), seg, painted(box));
            imx_image_delete(array[i]);
        }
        std::free(array);
        EXPECT_TRUE(oracle::same_pixels(masks_[f], painted));
    }
}

} // namespace
