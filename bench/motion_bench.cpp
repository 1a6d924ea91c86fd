// motion_bench.cpp - the motion model's cost per frame against OpenCV's
// MOG2 on the same luma frames, at several sizes and settings, one core.
//
//   pelmora-bench-motion [--frames N] [--passes N] [--video FILE]
//
// The frames are the sample video's, as luma, scaled to each size and held
// in memory; each setting runs its own model over them `passes` times (the
// warm-up excluded) and the median and mean of the timed applies are
// printed, with heap calls per frame after the first pass. What is timed is
// checked: a second model over the same frames gives the same masks, and
// the masks are not all empty.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>
#include <opencv2/videoio.hpp>

#include "alloc_count.h"
#include "bench_common.h"
#include "pelmora_motion.h"

namespace {

// One row of the table: a model option and the value to give it. Option 0 means no option is set
// at all, so an entry that sets an option to 0, such as jitter 0, still differs from the defaults.
struct Setting {
    const char *name;
    int option, value; // option 0: the defaults
};

// Takes its own copy, since sorting would otherwise reorder the caller's samples. With an even
// count it returns the upper of the two middle values: 1, 2, 3, 4 gives v[2] = 3. No samples give
// 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Hashes the pixel bytes row by row, so that two masks can be compared by one number, and adds the
// bits set to `set` without clearing it, which lets the caller total many frames. If the pixels
// cannot be read, the result is the starting value and `set` is unchanged.
uint64_t mask_hash(const imx_image *img, int64_t &set) {
    int stride = 0;
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, 0, &stride));
    uint64_t h = 14695981039346656037ull;
    const int rows = imx_image_get_height(img);
    for (int y = 0; p && y < rows; ++y)
        for (int i = 0; i < stride; ++i) {
            const uint8_t b = p[static_cast<size_t>(y) * stride + i];
            // Multiplying after each xor makes the result depend on the order of the bytes; the
            // unsigned product wraps modulo 2^64.
            h = (h ^ b) * 1099511628211ull;
            set += __builtin_popcount(b);
        }
    return h;
}

} // namespace

int main(int argc, char **argv) {
    int frames = 60, passes = 4;
    std::string video = bench::kVideo;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without its value, fails this test and falls through to the usage
        // message.
        if (a == "--frames" && i + 1 < argc)
            frames = std::atoi(argv[++i]);
        else if (a == "--passes" && i + 1 < argc)
            passes = std::atoi(argv[++i]);
        else if (a == "--video" && i + 1 < argc)
            video = argv[++i];
        else {
            std::fprintf(stderr, "usage: pelmora-bench-motion [--frames N] [--passes N] [--video FILE]\n");
            return 2;
        }
    }
    // Text that is not a number becomes 0 in atoi and is refused here. The second pass is needed
    // because heap calls are counted only after the first; with one pass heap_frames would stay 0
    // and be divided by.
    if (frames < 30 || passes < 2) {
        std::fprintf(stderr, "pelmora-bench-motion: at least 30 frames and 2 passes\n");
        return 2;
    }
    cv::VideoCapture cap(video);
    std::vector<cv::Mat> grey;
    // The size is tested before the read, so no frame beyond the limit is decoded. A shorter video
    // simply ends the loop.
    for (cv::Mat img; static_cast<int>(grey.size()) < frames && cap.read(img);) {
        // Declared inside the loop so that each entry owns its pixels: copies of a cv::Mat share
        // one buffer, and a g kept across rounds would be overwritten by the next frame.
        cv::Mat g;
        cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
        grey.push_back(g);
    }
    if (static_cast<int>(grey.size()) < 30) {
        std::fprintf(stderr, "pelmora-bench-motion: cannot read 30 frames of %s\n", video.c_str());
        return 1;
    }
    const Setting settings[] = {
        {"defaults (period 4, jitter 1)", 0, 0},
        {"jitter 0", PELMORA_MOTION_JITTER, 0},
        {"jitter 3", PELMORA_MOTION_JITTER, 3},
        {"period 1 (every row, every frame)", PELMORA_MOTION_PERIOD, 1},
        {"period 64 (the test alone, nearly)", PELMORA_MOTION_PERIOD, 64},
    };
    const cv::Size sizes[] = {{1920, 1080}, {1280, 720}, {640, 480}};
    std::printf("motion model, one core, %zu frames of %s as luma, %d passes (warm-up excluded)\n", grey.size(),
                video.c_str(), passes);
    std::printf("  %-36s %10s %10s %10s %10s %12s\n", "size, setting", "median ms", "mean ms", "ns/pixel", "set %",
                "heap/frame");
    for (const cv::Size size : sizes) {
        std::vector<cv::Mat> luma;
        for (const cv::Mat &g : grey) {
            cv::Mat s;
            cv::resize(g, s, size, 0, 0, cv::INTER_LINEAR);
            luma.push_back(s);
        }
        imx_image *dst = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0);
        const double pixels = static_cast<double>(size.width) * size.height;
        for (const Setting &s : settings) {
            // New models for each setting, so nothing learned under one carries over to the next.
            // `m` is timed; `check` repeats the first pass for comparison.
            pelmora_motion *m = pelmora_motion_create(), *check = pelmora_motion_create();
            imx_image *check_dst = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height,
                                                    0);
            if (!m || !check || !dst || !check_dst) {
                std::fprintf(stderr, "pelmora-bench-motion: no memory\n");
                return 1;
            }
            if (s.option) {
                pelmora_motion_set_option(m, s.option, s.value);
                pelmora_motion_set_option(check, s.option, s.value);
            }
            std::vector<double> ms;
            int64_t set = 0, counted = 0, heap = 0, heap_frames = 0;
            for (int pass = 0; pass < passes; ++pass)
                for (const cv::Mat &f : luma) {
                    // The snapshots lie outside the clock readings and before the check model
                    // runs, so neither their cost nor its heap calls enter the figures.
                    const bench::alloc_counts before = bench::alloc_snapshot();
                    const auto t0 = std::chrono::steady_clock::now();
                    const int r = pelmora_motion_apply(m, f.data, f.cols, f.rows, static_cast<int>(f.step), dst);
                    const auto t1 = std::chrono::steady_clock::now();
                    const bench::alloc_counts after = bench::alloc_snapshot();
                    // Tested before the flags, because a negative result may have the learning bit
                    // set too.
                    if (r < 0) {
                        std::fprintf(stderr, "pelmora-bench-motion: apply failed (%d)\n", r);
                        return 1;
                    }
                    if (pass > 0) {
                        // Every call counts, so a block allocated and freed within one apply adds
                        // 2.
                        heap += after.allocs + after.reallocs + after.frees - before.allocs - before.reallocs -
                                before.frees;
                        ++heap_frames;
                    }
                    // Runs on learning frames as well, ahead of the `continue` below; otherwise
                    // the check model would miss frames and fall out of step with `m`.
                    if (pass == 0 && pelmora_motion_apply(check, f.data, f.cols, f.rows, static_cast<int>(f.step),
                                                          check_dst) != r) {
                        std::fprintf(stderr, "pelmora-bench-motion: two runs differ\n");
                        return 1;
                    }
                    if (r & PELMORA_MOTION_LEARNING)
                        continue;
                    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    if (pass == 0) {
                        int64_t ignore = 0;
                        // Only the timed model's mask adds to `set`, so the set share is not
                        // counted twice.
                        if (mask_hash(dst, set) != mask_hash(check_dst, ignore)) {
                            std::fprintf(stderr, "pelmora-bench-motion: two runs differ\n");
                            return 1;
                        }
                        ++counted;
                    }
                }
            // Also guards the division below: when every frame was a learning one, `counted` is 0
            // and so is `set`.
            if (set == 0) {
                std::fprintf(stderr, "pelmora-bench-motion: no motion found at all (%s)\n", s.name);
                return 1;
            }
            char label[80];
            std::snprintf(label, sizeof label, "%dx%d %s", size.width, size.height, s.name);
            // At 640x480, 307200 pixels, a median of 0.3072 ms is 1 ns per pixel, and 153600 bits
            // set over 50 counted frames are 1.00 %. Heap calls print as -1.00 when they are not
            // counted.
            std::printf("  %-36s %10.3f %10.3f %10.3f %10.2f %12.2f\n", label, median(ms), mean(ms),
                        median(ms) * 1e6 / pixels, 100.0 * static_cast<double>(set) / (pixels * counted),
                        bench::alloc_available() ? static_cast<double>(heap) / heap_frames : -1.0);
            pelmora_motion_delete(m);
            pelmora_motion_delete(check);
            imx_image_delete(check_dst);
        }
        imx_image_delete(dst);
    }

    // OpenCV's MOG2 on the 1080p luma, for comparison.
    std::vector<double> mog_ms;
    // One model sees the frames once, and every apply is timed, the first included. The scaling
    // stays outside the clock, as above.
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog = cv::createBackgroundSubtractorMOG2();
    cv::Mat fg;
    for (const cv::Mat &g : grey) {
        cv::Mat s;
        cv::resize(g, s, {1920, 1080}, 0, 0, cv::INTER_LINEAR);
        const auto t0 = std::chrono::steady_clock::now();
        mog->apply(s, fg);
        mog_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("  %-36s %10.3f %10.3f %10.3f\n", "1920x1080 OpenCV MOG2 (luma, threads)", median(mog_ms),
                mean(mog_ms), median(mog_ms) * 1e6 / (1920.0 * 1080.0));
    return 0;
}
