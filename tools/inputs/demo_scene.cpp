// demo_scene.cpp - the synthetic scene; layout and timing in demo_scene.h.
#include "demo_scene.h"

#include <algorithm>
#include <cstdint>
#include <random>

#include <opencv2/imgproc.hpp>

namespace pelmora_tool {
namespace {

// Dots must stay this far (in pixels, either axis) from objects and from each
// other, so that the tracker's closing (9 x 9) never bridges them into
// anything the opening would keep.
constexpr int kNoiseClearance = 12;
constexpr int kNoiseDots = 25;
// The closing treats the outside of the frame as set for its erosion, so a
// dot near the edge would grow into a blob: keep dots clear of the edges.
constexpr int kNoiseMargin = 8;
constexpr std::uint32_t kNoiseSeed = 20240611u;

const cv::Rect kOccluder(200, 150, 24, 45);

// The walker's x: in at 2 px per frame, a rest fully behind the occluder, out
// again the way it came.
int walker_x(int n) {
    constexpr int kStopFrame = 51, kRestFrames = 2, kStopX = 100 + 2 * kStopFrame;
    if (n <= kStopFrame)
        return 100 + 2 * n;
    if (n <= kStopFrame + kRestFrames - 1)
        return kStopX;
    return kStopX - 2 * (n - (kStopFrame + kRestFrames - 1));
}

bool near(const cv::Rect& a, const cv::Rect& b, int gap) {
    const cv::Rect grown(a.x - gap, a.y - gap, a.width + 2 * gap, a.height + 2 * gap);
    return (grown & b).area() > 0;
}

} // namespace

cv::Rect demo_occluder() { return kOccluder; }

std::vector<DemoObject> demo_objects(int n) {
    std::vector<DemoObject> objects;
    const cv::Rect frame(0, 0, kDemoWidth, kDemoHeight);
    auto add = [&](const char* name, cv::Rect box, cv::Rect hidden) {
        cv::Rect visible = box & frame;
        // The occluder hides a band of columns; what is left of the object
        // lies on one side of it in this scene.
        if ((visible & hidden).area() > 0) {
            if (visible.x < hidden.x)
                visible.width = std::min(visible.width, hidden.x - visible.x);
            else
                visible = cv::Rect();
        }
        objects.push_back({name, box, visible});
    };
    add("big", cv::Rect(10 + 2 * n, 40, 40, 30), cv::Rect());
    add("small", cv::Rect(298 - 2 * n, 49, 12, 12), cv::Rect());
    add("walker", cv::Rect(walker_x(n), 160, 16, 24), kOccluder);
    add("cyclist", cv::Rect(276 - n / 2, 80 + n, 14, 22), cv::Rect());
    return objects;
}

std::vector<cv::Rect> demo_noise(int n) {
    std::mt19937 rng(kNoiseSeed + static_cast<std::uint32_t>(n));
    std::uniform_int_distribution<int> px(kNoiseMargin, kDemoWidth - 2 - kNoiseMargin),
        py(kNoiseMargin, kDemoHeight - 2 - kNoiseMargin), shape(0, 2);
    const auto objects = demo_objects(n);
    std::vector<cv::Rect> dots;
    for (int attempt = 0; attempt < 400 && static_cast<int>(dots.size()) < kNoiseDots; ++attempt) {
        const int s = shape(rng);
        const cv::Rect dot(px(rng), py(rng), s == 2 ? 2 : 1, s == 1 ? 2 : 1);
        bool clear = true;
        for (const auto& o : objects)
            clear = clear && !near(o.box, dot, kNoiseClearance);
        for (const auto& d : dots)
            clear = clear && !near(d, dot, kNoiseClearance);
        if (clear)
            dots.push_back(dot);
    }
    return dots;
}

void demo_render(int n, cv::Mat& mask, cv::Mat& view) {
    mask = cv::Mat::zeros(kDemoHeight, kDemoWidth, CV_8U);
    view.create(kDemoHeight, kDemoWidth, CV_8UC3);
    for (int y = 0; y < kDemoHeight; ++y)
        view.row(y).setTo(cv::Scalar(40 + y / 8, 45 + y / 8, 40 + y / 10));
    const cv::Scalar colours[] = {{60, 140, 230}, {230, 180, 60}, {120, 220, 120}, {200, 110, 220}};
    const auto objects = demo_objects(n);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        cv::rectangle(view, objects[i].box, colours[i % 4], cv::FILLED);
        if (objects[i].visible.area() > 0)
            mask(objects[i].visible).setTo(255);
    }
    cv::rectangle(view, kOccluder, cv::Scalar(70, 90, 110), cv::FILLED);
    cv::rectangle(view, kOccluder, cv::Scalar(40, 60, 80), 1);
    for (const auto& d : demo_noise(n)) {
        mask(d).setTo(255);
        view(d).setTo(cv::Scalar(230, 230, 230));
    }
}

} // namespace pelmora_tool
