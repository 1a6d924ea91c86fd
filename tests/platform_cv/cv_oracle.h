// Helpers of the OpenCV oracle suite: moving masks between cv::Mat and packed
// images, seeded random masks, and motion masks of a real video.
#pragma once

#include "imx.h"
#include "masks.h"
#include "padding.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace oracle {

using ::image_ptr;
using ::padding_clear;

// A hand-drawn fixture: an empty mask of `size` that `draw` paints.
struct drawn {
    const char *name;
    cv::Size size;
    void (*draw)(cv::Mat &);
    cv::Mat mask() const {
        cv::Mat m(size, CV_8U, cv::Scalar(0));
        draw(m);
        return m;
    }
};

// A packed image of the mask (non-zero sets) at frame position (x, y). Packs
// with its own loop, so the oracle does not lean on the library's importer.
inline image_ptr pack(const cv::Mat &mask, int x = 0, int y = 0) {
    image_ptr img(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, mask.cols, mask.rows, 0));
    if (!img)
        return img;
    int stride = 0;
    auto *bits = static_cast<unsigned char *>(imx_image_write_pixels_c(img.get(), 0, &stride));
    for (int r = 0; r < mask.rows; ++r) {
        const unsigned char *src = mask.ptr<unsigned char>(r);
        unsigned char *row = bits + static_cast<size_t>(r) * stride;
        for (int c = 0; c < mask.cols; ++c)
            if (src[c])
                row[c >> 3] |= static_cast<unsigned char>(1u << (c & 7));
    }
    return img;
}

// The image as a 0/255 mask.
inline cv::Mat unpack(const imx_image *img) {
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    cv::Mat out(h, w, CV_8U, cv::Scalar(0));
    int stride = 0;
    const auto *bits = static_cast<const unsigned char *>(imx_image_read_pixels_c(img, 0, &stride));
    for (int r = 0; r < h; ++r) {
        const unsigned char *row = bits + static_cast<size_t>(r) * stride;
        unsigned char *dst = out.ptr<unsigned char>(r);
        for (int c = 0; c < w; ++c)
            dst[c] = (row[c >> 3] >> (c & 7) & 1) ? 255 : 0;
    }
    return out;
}

// Position of the first difference, or success.
inline ::testing::AssertionResult same_pixels(const cv::Mat &expected, const cv::Mat &actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "size " << actual.cols << "x" << actual.rows << ", expected "
                                             << expected.cols << "x" << expected.rows;
    for (int r = 0; r < expected.rows; ++r)
        for (int c = 0; c < expected.cols; ++c)
            if ((expected.at<unsigned char>(r, c) != 0) != (actual.at<unsigned char>(r, c) != 0))
                return ::testing::AssertionFailure()
                       << "pixel (" << c << ", " << r << ") is " << int(actual.at<unsigned char>(r, c))
                       << ", expected " << int(expected.at<unsigned char>(r, c));
    return ::testing::AssertionSuccess();
}

// A width x height mask where each pixel is set with probability density.
inline cv::Mat random_mask(std::mt19937 &rng, int width, int height, double density) {
    cv::Mat m(height, width, CV_8U, cv::Scalar(0));
    std::bernoulli_distribution on(density);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            m.at<unsigned char>(r, c) = on(rng) ? 255 : 0;
    return m;
}

inline const char *video_path() { return "/usr/share/doc/opencv-doc/examples/data/vtest.avi"; }

// Foreground masks (0/255) of the first `frames` frames of the video after
// `skip` frames, by MOG2 with shadows (127) counted as background. Empty
// when the video cannot be read.
std::vector<cv::Mat> motion_masks(int skip, int frames);

} // namespace oracle
