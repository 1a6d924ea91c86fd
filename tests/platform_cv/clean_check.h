// Checks of the one-pass clean-up (imx_clean_segment) on every code path
// the machine has, against OpenCV and against the separate calls.
#pragma once

#include "cv_oracle.h"
#include "imx_clean.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace oracle {

// The paths to test: portable in the machine's word and in 32-bit words,
// and AVX2 where the processor has it.
inline std::vector<int> clean_paths() {
    const int before = imx_clean_path(-1);
    std::vector<int> paths{0, 2};
    if (imx_clean_path(1) == 1)
        paths.push_back(1);
    imx_clean_path(before);
    return paths;
}

// Puts the path back at the end of a scope.
struct path_guard {
    int saved = imx_clean_path(-1);
    ~path_guard() { imx_clean_path(saved); }
};

// The regions imx_clean_segment handed out.
struct region_array {
    imx_image **array = nullptr;
    int n = 0;
    region_array() = default;
    region_array(const region_array &) = delete;
    region_array &operator=(const region_array &) = delete;
    ~region_array() {
        for (int i = 0; i < n; ++i)
            imx_image_delete(array[i]);
        std::free(array);
    }
};

inline bool same_bits(const imx_image *a, const imx_image *b) {
    int sa = 0, sb = 0;
    const void *pa = imx_image_read_pixels_c(a, 0, &sa);
    const void *pb = imx_image_read_pixels_c(b, 0, &sb);
    return imx_image_get_width(a) == imx_image_get_width(b) && imx_image_get_height(a) == imx_image_get_height(b) &&
           sa == sb && std::memcmp(pa, pb, static_cast<size_t>(sa) * imx_image_get_height(a)) == 0;
}

inline cv::Mat cv_clean(const cv::Mat &mask, int close_size, int open_size) {
    if (mask.empty())
        return cv::Mat(mask.size(), CV_8U);
    cv::Mat m = mask.clone();
    if (close_size > 1)
        cv::morphologyEx(m, m, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {close_size, close_size}));
    if (open_size > 1)
        cv::morphologyEx(m, m, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {open_size, open_size}));
    return m;
}

// imx_clean_segment(close_size, open_size) of the mask at (x, y) on every
// path: OpenCV's pixels (its sizes may differ where ours clamp), the
// regions imx_segment finds in them, image for image, and OpenCV's region
// count.
inline void check_clean(const cv::Mat &mask, int close_size, int open_size, int cv_close, int cv_open, int x = 0,
                        int y = 0) {
    const cv::Mat expected = cv_clean(mask, cv_close, cv_open);
    int cv_regions = 0;
    if (!expected.empty()) {
        cv::Mat labels;
        cv_regions = cv::connectedComponents(expected, labels, 8, CV_32S) - 1;
    }
    image_ptr src = pack(mask, x, y);
    ASSERT_TRUE(src);
    imx_image_set_time(src.get(), 123456789);
    path_guard guard;
    for (const int path : clean_paths()) {
        SCOPED_TRACE(::testing::Message()
                     << "clean-up close " << close_size << " open " << open_size << " path " << path);
        ASSERT_EQ(imx_clean_path(path), path);
        imx_image *cleaned_raw = nullptr;
        region_array got;
        got.n = imx_clean_segment(src.get(), close_size, open_size, &cleaned_raw, &got.array);
        image_ptr cleaned(cleaned_raw);
        ASSERT_GE(got.n, 0);
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(imx_image_get_xpos(cleaned.get()), x);
        EXPECT_EQ(imx_image_get_ypos(cleaned.get()), y);
        EXPECT_EQ(imx_image_get_time(cleaned.get()), 123456789);
        ASSERT_TRUE(same_pixels(expected, unpack(cleaned.get())));
        ASSERT_TRUE(padding_clear(cleaned.get()));
        ASSERT_EQ(got.n, cv_regions);
        region_array ref;
        ref.n = imx_segment(cleaned.get(), IMX_CONNECT_8, &ref.array, 0);
        ASSERT_EQ(got.n, ref.n);
        for (int i = 0; i < got.n; ++i) {
            SCOPED_TRACE(::testing::Message() << "region " << i);
            ASSERT_EQ(imx_image_get_xpos(got.array[i]), imx_image_get_xpos(ref.array[i]));
            ASSERT_EQ(imx_image_get_ypos(got.array[i]), imx_image_get_ypos(ref.array[i]));
            ASSERT_EQ(imx_image_get_time(got.array[i]), 123456789);
            ASSERT_TRUE(same_bits(got.array[i], ref.array[i]));
        }
        if (got.n == 0) {
            EXPECT_EQ(got.array, nullptr);
        }
    }
    EXPECT_TRUE(same_pixels(mask, unpack(src.get()))) << "source changed";
}

} // namespace oracle
