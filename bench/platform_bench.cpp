// pelmora-bench-platform: the image library's clean-up (closing, opening)
// and labeling on real motion masks, against OpenCV in the same run.
//
// Masks are MOG2 foreground of a street video (shadows count as
// background), scaled with nearest neighbour to HD and UHD. Every timed
// operation is first checked against OpenCV on every frame: morphology pixel
// for pixel, labeling by region count. Times are milliseconds per frame, the
// median over repetitions of the mean over all frames.
#include "bench_common.h"
#include "imx.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Defaults of a run, which parse overwrites from the command line. The same skip, frames and reps
// apply to each entry of sizes.
struct options {
    std::string video = bench::kVideo;
    int skip = 50;   // frames for the background model to settle
    int frames = 40; // masks per size
    int reps = 15;
    std::vector<cv::Size> sizes = {{768, 576}, {1920, 1080}, {3840, 2160}};
};

// Ends the process with status 2, so the callers in parse need no error path of their own.
void usage() {
    std::fprintf(
        stderr,
        "usage: pelmora-bench-platform [--video PATH] [--skip N] [--frames N] [--reps N] [--sizes WxH,...]\n");
    std::exit(2);
}

// Arguments are taken in pairs, name then value. atoi gives 0 for text that is not a number, and
// frames and reps are raised to at least 1, so "--reps x" runs one repetition.
options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Tested before the name is looked at, so that the ++i below stays inside argv. A lone
        // last argument therefore ends in the usage text, whatever it is.
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--video")
            o.video = v;
        else if (a == "--skip")
            o.skip = std::atoi(v);
        else if (a == "--frames")
            o.frames = std::max(1, std::atoi(v));
        else if (a == "--reps")
            o.reps = std::max(1, std::atoi(v));
        else if (a == "--sizes") {
            if (!bench::size_list(v, o.sizes))
                usage();
        } else
            usage();
    }
    return o;
}

using bench::free_segments;
using bench::pack;
using bench::per_frame_ms;

// Compares the packed rows byte for byte over their full stride, so padding after the last pixel
// has to agree as well.
bool same_image(const imx_image *a, const imx_image *b) {
    int sa = 0, sb = 0;
    const void *pa = imx_image_read_pixels_c(a, 0, &sa);
    const void *pb = imx_image_read_pixels_c(b, 0, &sb);
    // Stride and height must be compared first: memcmp reads sa times the height of a from both
    // buffers.
    return sa == sb && imx_image_get_height(a) == imx_image_get_height(b) &&
           std::memcmp(pa, pb, static_cast<size_t>(sa) * imx_image_get_height(a)) == 0;
}

// One printed line of the table, in milliseconds per frame.
struct row {
    std::string what;
    double ours;                                        // < 0: no pelmora column
    std::vector<std::pair<std::string, double>> others; // OpenCV variants
};

void print_rows(const std::vector<row> &rows) {
    for (const row &r : rows) {
        std::printf("  %-34s", r.what.c_str());
        if (r.ours >= 0)
            std::printf(" %9.4f", r.ours);
        else
            std::printf(" %9s", "");
        for (const auto &[name, ms] : r.others) {
            std::printf("   %s %8.4f", name.c_str(), ms);
            // Above zero, not just present, because ours is the divisor. With ours 0.5 and OpenCV
            // 2.0 the column shows (4.0x), so values over 1 mean OpenCV took longer.
            if (r.ours > 0)
                std::printf(" (%5.1fx)", ms / r.ours);
        }
        std::printf("\n");
    }
}

// Checks one size and then times it; returns false, with nothing timed, when a frame differs from
// OpenCV. cv_threads is used for the last two pipeline columns alone.
bool run_size(const std::vector<cv::Mat> &source, cv::Size size, const options &o, int cv_threads) {
    // main turns away an empty list, so n is at least 1 and the averages below can divide by it.
    const int n = static_cast<int>(source.size());
    std::vector<cv::Mat> masks(n);
    std::vector<imx_image *> packed(n), cleaned(n);
    std::vector<cv::Mat> cv_cleaned(n);
    double density = 0, regions = 0;
    // The setting is global to OpenCV and has to come before the first timing, or the 1T columns
    // would not be single-threaded.
    cv::setNumThreads(1);
    for (int f = 0; f < n; ++f) {
        masks[f] = bench::scaled(source[f], size);
        packed[f] = pack(masks[f]);
        // Adds up the set share of each frame; shares of 0.02 and 0.04 over two frames print as
        // 3.00%.
        density += cv::countNonZero(masks[f]) / double(size.area());
    }

    // Correctness of everything timed below, on every frame.
    bool ok = true;
    for (int f = 0; f < n && ok; ++f) {
        // Declared inside the loop on purpose: cv_cleaned[f] shares the buffer of opened, and a
        // Mat kept across frames would be overwritten by the next morphologyEx.
        cv::Mat closed, opened, labels, stats, centroids;
        cv::morphologyEx(masks[f], closed, cv::MORPH_CLOSE, bench::square(9));
        cv::morphologyEx(closed, opened, cv::MORPH_OPEN, bench::square(3));
        cv_cleaned[f] = opened;
        // Closing and opening are separate calls so that each stage can be compared with OpenCV's,
        // not only the final result.
        imx_image *c = imx_morph(packed[f], IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 9, 0);
        imx_image *p = imx_morph(c, IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 3, 0);
        imx_image *cc = pack(closed), *pp = pack(opened);
        ok = same_image(c, cc) && same_image(p, pp);
        // OpenCV counts the background as label 0, hence the - 1: a return of 4 means three
        // regions.
        const int expected = cv::connectedComponentsWithStats(opened, labels, stats, centroids, 8, CV_32S) - 1;
        // BBDT has timed columns of its own, so its count is checked too.
        const int bbdt = cv::connectedComponentsWithStats(opened, labels, stats, centroids, 8, CV_32S, cv::CCL_BBDT) -
                         1;
        imx_image **array = nullptr;
        const int got = imx_segment(p, IMX_CONNECT_8, &array, 0);
        free_segments(array, got);
        // Runs from the raw mask, and only its region count is compared.
        const int pipeline = bench::clean_and_label(packed[f]);
        // Keeps the result of the image comparison. When that alone failed, the message below
        // prints two equal region counts.
        ok = ok && got == expected && bbdt == expected && pipeline == expected;
        if (!ok)
            std::fprintf(stderr, "%dx%d frame %d: results differ from OpenCV (regions %d, OpenCV %d)\n", size.width,
                         size.height, f, got, expected);
        regions += expected;
        // Kept for the labeling row, which then times labeling without the clean-up before it.
        cleaned[f] = p;
        imx_image_delete(c);
        imx_image_delete(cc);
        imx_image_delete(pp);
    }
    if (!ok)
        return false;

    std::printf("\n%dx%d: %d frames, %.2f%% of pixels set, %.1f regions per frame after clean-up; checked "
                "against OpenCV\n",
                size.width, size.height, n, 100 * density / n, regions / n);
    std::printf("  %-34s %9s   OpenCV ms (OpenCV / pelmora)\n", "ms per frame", "pelmora");

    const int F = n, R = o.reps;
    cv::Mat out8(size, CV_8U), labels, stats, centroids;
    const cv::Mat k9 = bench::square(9), k3 = bench::square(3);
    bench::cv_pipeline cvp;
    std::vector<row> rows;
    // Copies one byte per pixel in a single run, which relies on the mask's rows lying without
    // gaps.
    double floor_ms = per_frame_ms(F, R, [&](int f) { std::memcpy(out8.data, masks[f].data, size.area()); });
    rows.push_back({"memcpy of the 8-bit mask (floor)", -1, {{"", floor_ms}}});
    {
        // Created outside the timed lambda, so the row measures the import and not the allocation.
        imx_image *dst = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0);
        const double ms = per_frame_ms(F, R, [&](int f) {
            imx_image_import_u8(dst, masks[f].data, static_cast<int>(masks[f].step));
        });
        imx_image_delete(dst);
        rows.push_back({"packing 8-bit to bits (import_u8)", ms, {}});
    }
    // The timings run while the braced list is built, left to right, so pelmora is measured before
    // OpenCV. Releasing the image from imx_morph is part of its time.
    rows.push_back(
        {"closing 9x9",
         per_frame_ms(
             F, R, [&](int f) { imx_image_delete(imx_morph(packed[f], IMX_SHAPE_SQUARE, IMX_MORPH_CLOSE, 9, 0)); }),
         {{"1T", per_frame_ms(F, R, [&](int f) { cv::morphologyEx(masks[f], out8, cv::MORPH_CLOSE, k9); })}}});
    rows.push_back(
        {"opening 3x3",
         per_frame_ms(F, R,
                      [&](int f) { imx_image_delete(imx_morph(packed[f], IMX_SHAPE_SQUARE, IMX_MORPH_OPEN, 3, 0)); }),
         {{"1T", per_frame_ms(F, R, [&](int f) { cv::morphologyEx(masks[f], out8, cv::MORPH_OPEN, k3); })}}});
    // Both sides label the same pixels: the check above found cleaned and cv_cleaned equal on each
    // frame.
    rows.push_back({"labeling of the cleaned mask",
                    per_frame_ms(F, R,
                                 [&](int f) {
                                     imx_image **array = nullptr;
                                     free_segments(array, imx_segment(cleaned[f], IMX_CONNECT_8, &array, 0));
                                 }),
                    {{"1T", per_frame_ms(F, R,
                                         [&](int f) {
                                             cv::connectedComponentsWithStats(cv_cleaned[f], labels, stats, centroids,
                                                                              8, CV_32S);
                                         })},
                     {"BBDT 1T", per_frame_ms(F, R, [&](int f) {
                          cv::connectedComponentsWithStats(cv_cleaned[f], labels, stats, centroids, 8, CV_32S,
                                                           cv::CCL_BBDT);
                      })}}});
    rows.push_back(
        {"labeling of the raw mask",
         per_frame_ms(F, R,
                      [&](int f) {
                          imx_image **array = nullptr;
                          free_segments(array, imx_segment(packed[f], IMX_CONNECT_8, &array, 0));
                      }),
         {{"1T", per_frame_ms(F, R,
                              [&](int f) {
                                  cv::connectedComponentsWithStats(masks[f], labels, stats, centroids, 8, CV_32S);
                              })},
          {"BBDT 1T", per_frame_ms(F, R, [&](int f) {
               cv::connectedComponentsWithStats(masks[f], labels, stats, centroids, 8, CV_32S, cv::CCL_BBDT);
           })}}});
    auto cv_pipeline = [&](int f, int algorithm) { cvp(masks[f], algorithm); };
    // Held in a variable instead of being pushed at once, because two columns are added after the
    // thread count changes. The single-threaded timings are complete by then.
    row pipe{"pipeline: copy, close 9, open 3, label",
             per_frame_ms(F, R, [&](int f) { bench::clean_and_label(packed[f]); }),
             {{"1T", per_frame_ms(F, R, [&](int f) { cv_pipeline(f, cv::CCL_DEFAULT); })},
              {"BBDT 1T", per_frame_ms(F, R, [&](int f) { cv_pipeline(f, cv::CCL_BBDT); })}}};
    cv::setNumThreads(cv_threads);
    // Uses the count OpenCV reports after the change; with 8 threads the columns are "8T" and
    // "BBDT 8T".
    const std::string all = std::to_string(cv::getNumThreads()) + "T";
    pipe.others.push_back({all, per_frame_ms(F, R, [&](int f) { cv_pipeline(f, cv::CCL_DEFAULT); })});
    pipe.others.push_back({"BBDT " + all, per_frame_ms(F, R, [&](int f) { cv_pipeline(f, cv::CCL_BBDT); })});
    cv::setNumThreads(1);
    rows.push_back(pipe);
    print_rows(rows);

    // The rows above share these images, so they can go only after the last timing.
    for (int f = 0; f < n; ++f) {
        imx_image_delete(packed[f]);
        imx_image_delete(cleaned[f]);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    // Must be read before the first run_size, which sets the count to 1.
    const int cv_threads = cv::getNumThreads();
    // Made once; run_size scales them to each size, so the sizes see the same motion.
    const std::vector<cv::Mat> masks = mog2_motion_masks(o.video, o.skip, o.frames);
    if (masks.empty()) {
        std::fprintf(stderr, "cannot read frames from %s (Debian package opencv-doc)\n", o.video.c_str());
        return 1;
    }
    // The range comes from the masks obtained, not from those asked for: skip 50 with 40 masks
    // prints frames 50..89.
    std::printf("pelmora-bench-platform: MOG2 masks of %s, frames %d..%d, median of %d repetitions; "
                "OpenCV %s, 1T = cv::setNumThreads(1)\n",
                o.video.c_str(), o.skip, o.skip + static_cast<int>(masks.size()) - 1, o.reps, CV_VERSION);
    bool ok = true;
    // run_size stands left of the && so that the remaining sizes still run after one has failed.
    for (const cv::Size &s : o.sizes)
        ok = run_size(masks, s, o, cv_threads) && ok;
    return ok ? 0 : 1;
}
