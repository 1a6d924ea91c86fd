// demo_scene.h - the synthetic scene of `pelmora-track --demo`.
//
// 320 x 240 pixels, 120 frames at 25 frames per second, masks made directly
// (no background model):
//  - "big" (40 x 30) moves right and "small" (12 x 12) moves left along the
//    same row: they merge around frame 60 and split again around frame 78.
//    The big one is more than three times the small one, so the merged blob
//    and later the big piece carry the big one's id, and the small piece
//    gets a new one.
//  - "walker" (16 x 24) walks right behind an occluder, stops there and
//    comes back out the way it went in; it is missing from the masks for 6
//    frames and reappears where it was last seen, so its track is held and
//    picked up again.
//  - "cyclist" (14 x 22) moves down and to the left, alone.
//  - speckle noise: isolated 1- and 2-pixel dots, far from the objects and
//    from each other, which the tracker's size pass removes.
// Everything is a function of the frame number: rendering frame n twice
// gives the same images.
#ifndef PELMORA_TOOLS_DEMO_SCENE_H
#define PELMORA_TOOLS_DEMO_SCENE_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace pelmora_tool {

inline constexpr int kDemoWidth = 320;
inline constexpr int kDemoHeight = 240;
inline constexpr int kDemoFrames = 120;
inline constexpr double kDemoFps = 25.0;

struct DemoObject {
    std::string name; // "big", "small", "walker", "cyclist"
    cv::Rect box;     // where the object is
    cv::Rect visible; // the part of box that shows in the mask (may be empty)
};

// The objects of frame n (0 <= n < kDemoFrames), ground truth.
std::vector<DemoObject> demo_objects(int frame);

// The occluder the walker hides behind (not part of any mask).
cv::Rect demo_occluder();

// The speckle dots of frame n, each a 1 x 1, 1 x 2 or 2 x 1 rectangle.
std::vector<cv::Rect> demo_noise(int frame);

// Frame n: `mask` CV_8UC1 (255 motion, 0 else) and `view`, a CV_8UC3 picture
// of the scene for overlays.
void demo_render(int frame, cv::Mat& mask, cv::Mat& view);

} // namespace pelmora_tool

#endif
