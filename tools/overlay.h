// overlay.h - the input with the reported blobs drawn on it.
//
// Each reported blob gets its box and id in its id's colour, and a fading
// trail through its recent centres. Written as a video when the path ends in
// .avi (MJPG), .mp4 (mp4v) or .mkv (MJPG), otherwise as a folder of PNG
// frames 000000.png, 000001.png, ...
#ifndef PELMORA_TOOLS_OVERLAY_H
#define PELMORA_TOOLS_OVERLAY_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "events.h"
#include "output_files.h"

namespace pelmora_tool {

// True when `path` names a video file by its extension (.avi, .mp4, .mkv).
bool is_video_path(const std::string& path);

// Colour of a track id (BGR), the same for an id in every frame.
cv::Scalar id_colour(int id);

// Draws the blobs and the trails kept in `trails` onto `image` (CV_8UC3),
// and records this frame's centres in `trails`.
struct TrailPoint {
    long long frame;
    cv::Point centre;
};
using Trails = std::map<int, std::deque<TrailPoint>>;
void draw_overlay(cv::Mat& image, const std::vector<ReportedBlob>& blobs, long long frame, Trails& trails);

class OverlayWriter {
public:
    OverlayWriter() = default;
    OverlayWriter(const OverlayWriter&) = delete;
    OverlayWriter& operator=(const OverlayWriter&) = delete;
    ~OverlayWriter() { abandon(); }

    // Prepares the output; the video itself is opened with the first frame.
    int open(const std::string& path, double fps, std::string& error);
    // `picture` is the frame (CV_8UC3) or, when empty, the mask drawn as grey.
    int write(const cv::Mat& picture, const cv::Mat& mask, const std::vector<ReportedBlob>& blobs, long long frame,
              std::string& error);
    int finish(std::string& error);
    void abandon();

private:
    std::string path_;
    double fps_ = 25.0;
    bool video_ = false;
    std::string temp_;
    cv::VideoWriter writer_;
    OutputFolder folder_;
    Trails trails_;
    cv::Mat canvas_;
    cv::Size size_;
    bool done_ = false;
};

}  // namespace pelmora_tool

#endif
