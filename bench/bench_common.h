// bench_common.h - private to the benchmarks: packing masks into the image
// library, OpenCV's clean-up and labeling, list options and the timers.
#ifndef PELMORA_BENCH_COMMON_H
#define PELMORA_BENCH_COMMON_H

#include "imx.h"
#include "imx_clean.h"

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

// Packed frames, deleted with the sequence.
struct packed_sequence {
    std::vector<imx_image *> frames;
    packed_sequence() = default;
    explicit packed_sequence(const std::vector<cv::Mat> &masks) {
        for (const cv::Mat &m : masks)
            frames.push_back(pack(m));
    }
    packed_sequence(const packed_sequence &) = delete;
    packed_sequence &operator=(const packed_sequence &) = delete;
    ~packed_sequence() {
        for (imx_image *f : frames)
            imx_image_delete(f);
    }
};

inline void free_segments(imx_image **array, int n) {
    for (int i = 0; i < n; ++i)
        imx_image_delete(array[i]);
    std::free(array);
}

// The tracker's clean-up and labeling with its default sizes, closing 9,
// opening 3, regions, as the tracker makes it: in one pass. Every image is
// deleted again. Returns the region count.
inline int clean_and_label(const imx_image *mask) {
    imx_image *cleaned = nullptr;
    imx_image **array = nullptr;
    const int n = imx_clean_segment(mask, 9, 3, &cleaned, &array);
    free_segments(array, n);
    imx_image_delete(cleaned);
    return n;
}

// The same by the separate platform calls: working copy, closing 9,
// opening 3, regions.
inline int clean_and_label_by_calls(const imx_image *mask) {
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

inline cv::Mat square(int size) { return cv::getStructuringElement(cv::MORPH_RECT, {size, size}); }

// OpenCV's clean-up and labeling, as the tracker's extraction does it, with
// the elements made once. Returns the region count.
struct cv_pipeline {
    const cv::Mat close9 = square(9), open3 = square(3);
    cv::Mat closed, out, labels, stats, centroids;
    int operator()(const cv::Mat &mask, int algorithm) {
        cv::morphologyEx(mask, closed, cv::MORPH_CLOSE, close9);
        cv::morphologyEx(closed, out, cv::MORPH_OPEN, open3);
        return cv::connectedComponentsWithStats(out, labels, stats, centroids, 8, CV_32S, algorithm) - 1;
    }
};

// The items of a comma-separated option value; empty items are skipped.
inline std::vector<std::string> split_list(const char *v) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = v;; ++p) {
        if (*p == ',' || *p == 0) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (!*p)
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// "WxH,WxH,..." as sizes; false when an item is not of that form.
inline bool size_list(const char *v, std::vector<cv::Size> &sizes) {
    sizes.clear();
    for (const std::string &s : split_list(v)) {
        int w = 0, h = 0;
        if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0)
            return false;
        sizes.push_back({w, h});
    }
    return true;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Ms per frame of a loop over `frames` frames.
inline std::function<double()> per_frame(int frames, std::function<void(int)> run) {
    return [frames, run = std::move(run)] {
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f)
            run(f);
        const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
        return d.count() / frames;
    };
}

// Each runner gives ms per frame of one pass. They take turns, one
// untimed round and then `reps` rounds, so that a slow spell of a shared
// machine falls on all of them alike; the result is each one's median.
inline std::vector<double> interleaved(int reps, const std::vector<std::function<double()>> &runners) {
    std::vector<std::vector<double>> t(runners.size());
    for (int r = -1; r < reps; ++r)
        for (size_t i = 0; i < runners.size(); ++i) {
            const double ms = runners[i]();
            if (r >= 0)
                t[i].push_back(ms);
        }
    std::vector<double> out;
    for (const auto &v : t)
        out.push_back(median(v));
    return out;
}

// Milliseconds per frame of one loop: the mean over all frames, median over
// repetitions, after one untimed repetition.
inline double per_frame_ms(int frames, int reps, std::function<void(int)> run) {
    return interleaved(reps, {per_frame(frames, std::move(run))})[0];
}

} // namespace bench

#endif
