// motion_stage.h - the motion masks of video frames: libpelmora_motion on the
// luma plane (the default), or OpenCV's MOG2 on the colour picture.
//
// Our model writes the tracker's packed mask itself (Frame::packed); the
// byte mask (Frame::mask) is unpacked from it for the outputs that show or
// save masks. An ignore mask (polygons and an image) belongs to a frame
// size: it is made again for each new size and refused when it does not fit.
#ifndef PELMORA_TOOLS_MOTION_STAGE_H
#define PELMORA_TOOLS_MOTION_STAGE_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "imx.h"

struct pelmora_motion;

namespace pelmora_tool {

struct Frame;

enum class MotionKind { pelmora, mog2 };

// One option of libpelmora_motion as the tool names it.
struct MotionOption {
    int id;           // PELMORA_MOTION_*
    const char* flag; // --motion-...
    const char* help;
    int value;  // the library's default until set
    int lo, hi; // the range the library takes
};

struct MotionSettings {
    MotionKind kind = MotionKind::pelmora;
    // Every option with the library's default and range (asked of a fresh model).
    std::vector<MotionOption> options = motion_options();
    // Polygons (their corners in pixels) and an image (non-zero ignored)
    // whose pixels are never motion.
    std::vector<std::vector<cv::Point>> ignore;
    std::vector<std::string> ignore_text; // each polygon as given, for messages
    cv::Mat ignore_image;                 // CV_8UC1, or empty
    std::string ignore_image_name;
    int bg_history = 500;
    double bg_threshold = 16.0;

    static std::vector<MotionOption> motion_options();
    // The value of an option (PELMORA_MOTION_*).
    int option(int id) const;
};

// Parses --ignore's X1,Y1,X2,Y2,X3,Y3[,...] (the zone syntax without a
// name): "" with the corners, or why it is refused.
std::string parse_ignore_polygon(const std::string& text, std::vector<cv::Point>& corners);
// Reads --ignore-mask: "" with the image, or why it cannot be used.
std::string read_ignore_mask(const std::string& path, cv::Mat& mask);
// The ignore mask of frames of `size` (255 ignored), empty when nothing is
// ignored; "" or why the settings do not fit that size.
std::string ignore_mask_for(const MotionSettings& settings, cv::Size size, cv::Mat& mask);

// A model for one run of frames; a new frame size starts it again.
class MotionModel {
public:
    explicit MotionModel(const MotionSettings& settings);
    ~MotionModel();
    MotionModel(const MotionModel&) = delete;
    MotionModel& operator=(const MotionModel&) = delete;

    // True when apply() takes 8-bit luma (our model), false for BGR (MOG2).
    bool luma() const { return settings_.kind == MotionKind::pelmora; }
    // The mask of one picture into frame.mask (and frame.packed for our
    // model, valid until the next call). "" or why not; `refused` is set
    // when the settings can never take frames of this size (an ignore mask
    // that does not fit). `restarted`: the model started again at a new size.
    std::string apply(const cv::Mat& picture, Frame& frame, bool& refused, bool& restarted);
    // MOG2's picture of the background, or empty.
    cv::Mat background() const;

private:
    MotionSettings settings_;
    pelmora_motion* motion_ = nullptr;
    imx_image* packed_ = nullptr;
    cv::Size size_;
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog2_;
    cv::Mat foreground_, ignore_;
    long long frames_ = 0;
};

} // namespace pelmora_tool

#endif
