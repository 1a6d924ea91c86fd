// The tool's motion stage: its masks are the library's for the same luma
// frames (with an ignore mask too), --ignore keeps its polygon empty, and
// settings that cannot work are refused in one line with status 2.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "imx.h"
#include "pelmora_motion.h"
#include "tool_run.h"

using namespace tool_test;

namespace {

constexpr int kWidth = 96, kHeight = 72, kFrames = 40;

// A small clip: a textured background, a bright block walking right and a
// dark one walking down, a little noise of the codec.
fs::path write_clip(const fs::path& dir) {
    const fs::path path = dir / "clip.avi";
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                           cv::Size(kWidth, kHeight));
    EXPECT_TRUE(writer.isOpened());
    for (int n = 0; n < kFrames; ++n) {
        cv::Mat frame(kHeight, kWidth, CV_8UC3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(60 + (x * 7 + y * 3) % 40),
                                                      static_cast<uchar>(80 + (x + 2 * y) % 30), 90);
        cv::rectangle(frame, cv::Rect(2 + 2 * n, 10, 12, 12), cv::Scalar(240, 240, 240), cv::FILLED);
        cv::rectangle(frame, cv::Rect(60, 1 + n, 10, 14), cv::Scalar(10, 10, 10), cv::FILLED);
        writer.write(frame);
    }
    return path;
}

// The library's masks for the clip's luma as the tool decodes it (OpenCV's
// picture, to grey), with `options` (PELMORA_MOTION_* id, value) and an
// ignore mask, one byte a pixel 0 or 255.
std::vector<cv::Mat> library_masks(const fs::path& clip, const std::vector<std::pair<int, int>>& options,
                                   const cv::Mat& ignore) {
    std::vector<cv::Mat> masks;
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    pelmora_motion* motion = pelmora_motion_create();
    imx_image* packed = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, kWidth, kHeight, 0);
    for (const auto& [id, value] : options)
        EXPECT_EQ(pelmora_motion_set_option(motion, id, value), 0);
    if (!ignore.empty()) {
        EXPECT_EQ(pelmora_motion_set_ignore(motion, ignore.data, ignore.cols, ignore.rows,
                                            static_cast<int>(ignore.step[0])),
                  0);
    }
    cv::Mat image, grey;
    while (capture.read(image)) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        EXPECT_GE(pelmora_motion_apply(motion, grey.data, grey.cols, grey.rows, static_cast<int>(grey.step[0]),
                                       packed),
                  0);
        cv::Mat mask(kHeight, kWidth, CV_8UC1);
        for (int y = 0; y < kHeight; ++y) {
            int first = 0, count = 0;
            const std::uint64_t* words = imx_image_row_span(packed, y, &first, &count);
            for (int x = 0; x < kWidth; ++x) {
                const int k = x / 64 - first;
                mask.at<uchar>(y, x) = words != nullptr && k >= 0 && k < count && (words[k] >> (x % 64) & 1) ? 255
                                                                                                             : 0;
            }
        }
        masks.push_back(mask);
    }
    imx_image_delete(packed);
    pelmora_motion_delete(motion);
    return masks;
}

std::vector<cv::Mat> tool_masks(const fs::path& dir) {
    std::vector<cv::Mat> masks;
    for (int n = 0;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%06d.png", n);
        const cv::Mat mask = cv::imread((dir / name).string(), cv::IMREAD_GRAYSCALE);
        if (mask.empty())
            break;
        masks.push_back(mask);
    }
    return masks;
}

int differing(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::compare(a != 0, b != 0, diff, cv::CMP_NE);
    return cv::countNonZero(diff);
}

TEST_F(ScratchTest, ToolMasksAreTheLibrarysForTheSameLuma) {
    const fs::path clip = write_clip(dir_);
    // An ignore mask over the walking block's lane at the top.
    cv::Mat ignore = cv::Mat::zeros(kHeight, kWidth, CV_8UC1);
    ignore(cv::Rect(30, 0, 40, 30)).setTo(255);
    ASSERT_TRUE(cv::imwrite((dir_ / "ignore.png").string(), ignore));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<int, int>> options; // the same, for the library
        cv::Mat ignore;
    } cases[] = {
        {"defaults", {}, {}, {}},
        {"options",
         {"--motion-warmup", "4", "--motion-sensitivity", "3", "--motion-jitter", "0", "--motion-period", "2"},
         {{PELMORA_MOTION_WARMUP, 4},
          {PELMORA_MOTION_FACTOR, 3},
          {PELMORA_MOTION_JITTER, 0},
          {PELMORA_MOTION_PERIOD, 2}},
         {}},
        {"ignore-mask",
         {"--motion-warmup", "4", "--ignore-mask", (dir_ / "ignore.png").string()},
         {{PELMORA_MOTION_WARMUP, 4}},
         ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path masks = dir_ / c.name;
        std::vector<std::string> args{clip.string(), "--quiet",      "--events", (dir_ / "e.jsonl").string(),
                                      "--mask-dir",  masks.string(), "--force"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<cv::Mat> got = tool_masks(masks), want = library_masks(clip, c.options, c.ignore);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
        ASSERT_EQ(want.size(), got.size());
        int moving = 0;
        for (std::size_t n = 0; n < got.size(); ++n) {
            EXPECT_EQ(differing(got[n], want[n]), 0) << "frame " << n;
            moving += cv::countNonZero(got[n]);
            if (!c.ignore.empty()) {
                EXPECT_EQ(cv::countNonZero(got[n] & c.ignore), 0) << "frame " << n;
            }
        }
        EXPECT_GT(moving, 100) << "the blocks are seen moving";
    }
}

TEST_F(ScratchTest, IgnorePolygonsKeepTheirPixelsEmpty) {
    const fs::path clip = write_clip(dir_);
    const fs::path free = dir_ / "free", ignored = dir_ / "ignored";
    // The dark block's lane, as three polygons (two triangles and a rectangle).
    for (const auto& [dir, extra] :
         {std::pair<fs::path, std::vector<std::string>>{free, {}},
          {ignored,
           {"--ignore", "55,0,75,0,75,35", "--ignore", "55,0,75,35,55,35", "--ignore", "55,30,75,30,75,71,55,71"}}}) {
        std::vector<std::string> args{clip.string(), "--quiet", "--motion-warmup", "4", "--mask-dir", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_tool(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto a = tool_masks(free), b = tool_masks(ignored);
    ASSERT_EQ(a.size(), b.size());
    const cv::Rect lane(55, 0, 21, kHeight), walk(0, 0, 50, kHeight);
    int in_lane = 0, walking = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        in_lane += cv::countNonZero(a[n](lane));
        EXPECT_EQ(cv::countNonZero(b[n](lane)), 0) << "frame " << n;
        // Elsewhere the masks are the same.
        EXPECT_EQ(differing(a[n](walk), b[n](walk)), 0) << "frame " << n;
        walking += cv::countNonZero(a[n](walk));
    }
    EXPECT_GT(in_lane, 50) << "without --ignore the dark block is seen";
    EXPECT_GT(walking, 50);
}

TEST_F(ScratchTest, MotionSettingsThatCannotWorkAreRefusedInOneLine) {
    const fs::path clip = write_clip(dir_);
    ASSERT_TRUE(cv::imwrite((dir_ / "small.png").string(), cv::Mat::zeros(10, 12, CV_8UC1)));
    write_file(dir_ / "notes.txt", "not an image");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--ignore", "1,2,3"}, "--ignore 1,2,3: a polygon takes pairs of numbers"},
        {{"--ignore", "0,0,10,0"}, "at least 3 points"},
        {{"--ignore", "0,0,10,0,0,10,10,10"}, "self-intersecting"},
        {{"--ignore", "a=0,0,10,0,0,10"}, "a polygon takes no name"},
        {{"--ignore", "0,0,x,0,0,10"}, "\"x\" is not a number"},
        {{"--ignore", "0,0,96,0,0,10"}, "the corner 96,0 is outside the 96x72 frames"},
        {{"--ignore", "0,0,10,0,0,-1"}, "the corner 0,-1 is outside the 96x72 frames"},
        {{"--ignore-mask", (dir_ / "small.png").string()}, "is 12x10, the frames are 96x72"},
        {{"--ignore-mask", (dir_ / "missing.png").string()}, "--ignore-mask: "},
        {{"--ignore-mask", (dir_ / "notes.txt").string()}, "--ignore-mask: "},
        {{"--motion-floor", "0"}, "--motion-floor"},
        {{"--motion-sensitivity", "9"}, "--motion-sensitivity"},
        {{"--motion", "knn"}, "--motion"},
        {{"--bg-history", "100"}, "--bg-history is an option of --motion mog2"},
        {{"--motion", "mog2", "--motion-warmup", "5"}, "--motion-warmup is an option of --motion pelmora"},
        {{"--motion", "mog2", "--ignore", "0,0,96,0,0,10"}, "outside the 96x72 frames"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{clip.string(), "--events", (dir_ / "e.jsonl").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool(args, dir_);
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "e.jsonl")) << c.args[0];
    }
}

} // namespace
