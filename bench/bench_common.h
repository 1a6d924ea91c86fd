// bench_common.h - private to the benchmarks: real motion masks from a
// video, packing into the image library, and the median timer.
#ifndef PELMORA_BENCH_COMMON_H
#define PELMORA_BENCH_COMMON_H

#include "imx.h"

#include "motion_masks.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline const char *const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

inline std::vector<cv::Mat> motion_masks(const std::string &path, int skip, int frames) {
    return mog2_motion_masks(path, skip, frames);
}

// The mask at another size, nearest neighbour (a copy at the same size).
inline cv::Mat scaled(const cv::Mat &mask, cv::Size size) {
    cv::Mat out;
    if (size == mask.size())
        out = mask.clone();
    else
        cv::resize(mask, out, size, 0, 0, cv::INTER_NEAREST);
    return out;
}

// A packed binary image of an 8-bit mask; exits when that fails.
inline imx_image *pack(const cv::Mat &mask) {
    imx_image *img = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, mask.cols, mask.rows, 0);
    if (!img || imx_image_import_u8(img, mask.data, static_cast<int>(mask.step)) != 0) {
        std::fprintf(stderr, "cannot pack a %dx%d mask\n", mask.cols, mask.rows);
        std::exit(1);
    }
    return img;
}

inline void free_segments(imx_image **array, int n) {
    for (int i = 0; i < n; ++i)
        imx_image_delete(array[i]);
    std::free(array);
}

// The tracker's clean-up and labeling with its default sizes: working copy,
// closing 9, opening 3, regions; every image is deleted again. Returns the
// region count.
inline int clean_and_label(const imx_image *mask) {
    imx_image *work = imx_image_copy(mask, IMX_COPY_PIXELS, 0);
    imx_image *closed = imx_morph(work, IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 9, 0);
    imx_image_delete(work);
    imx_image *opened = imx_morph(closed, IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 3, 0);
    imx_image_delete(closed);
    imx_image **array = nullptr;
    const int n = imx_segment(opened, IMX_CONNECT_8, &array, 0);
    free_segments(array, n);
    imx_image_delete(opened);
    return n;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Milliseconds per frame: the mean over all frames, median over repetitions,
// after one untimed repetition.
inline double per_frame_ms(int frames, int reps, const std::function<void(int)> &run) {
    std::vector<double> t;
    for (int r = -1; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f)
            run(f);
        const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
        if (r >= 0)
            t.push_back(d.count() / frames);
    }
    return median(t);
}

} // namespace bench

#endif
