// overlay.h - the input with the reported blobs drawn on it.
//
// Each reported blob gets its box and id in its id's colour, and a fading
// trail through its recent centres. Written as a video when the path ends in
// .avi (MJPG), .mp4 (mp4v) or .mkv (MJPG), as a folder of PNG frames
// 000000.png, 000001.png, ... when the path has no extension or is a folder.
// With lines or zones, each is drawn with its counts so far: a line with an
// arrow towards its `in` side and "NAME in N out M", a zone's outline with
// "NAME N visits, K inside".
// A frame with an odd side gets a black edge to even sides in a video. The
// finished video is read back: a video that does not hold every frame at its
// size (a full disk, a codec that wrapped the size) is a failure.
#ifndef PELMORA_TOOLS_OVERLAY_H
#define PELMORA_TOOLS_OVERLAY_H

#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "counting.h"
#include "run_tally.h"
#include "output_files.h"

namespace pelmora_tool {

// True when `path` names a video file by its extension (.avi, .mp4, .mkv).
bool is_video_path(const std::string& path);
// "" when `path` can be an overlay (a video by its extension, an existing
// folder, or a name without an extension), else why not and what works.
std::string overlay_path_problem(const std::string& path);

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
// Draws the lines and zones of `counting` with their counts onto `image`.
void draw_counting(cv::Mat& image, const Counting& counting);

class OverlayWriter {
public:
    OverlayWriter() = default;
    OverlayWriter(const OverlayWriter&) = delete;
    OverlayWriter& operator=(const OverlayWriter&) = delete;
    ~OverlayWriter() { abandon(); }

    // Prepares the output; the video itself is opened with the first frame.
    int open(const std::string& path, double fps, bool force, MadeFolders& made, std::string& error);
    // Blobs of tracks updated in fewer than `frames` frames so far are left
    // out, so that speckle lasting a frame or two does not cover the scene.
    void set_min_frames(long long frames) { min_frames_ = frames; }
    // `picture` is the frame (CV_8UC3) or, when empty, the mask drawn as grey.
    int write(const cv::Mat& picture, const cv::Mat& mask, const std::vector<ReportedBlob>& blobs, long long frame,
              std::string& error);
    // Lines and zones to draw on every frame; `counting` outlives the writer.
    void set_counting(const Counting* counting) { counting_ = counting; }
    // Closes the video and checks it holds every frame.
    int prepare(std::string& error);
    int commit(std::string& error) { return video_ ? file_.commit(error) : folder_.commit(error); }
    bool reversible() const { return !video_ || file_.reversible(); }
    void rollback() { video_ ? file_.rollback() : folder_.rollback(); }
    void finish() { video_ ? file_.finish() : folder_.finish(); }
    void abandon();
    const OutputFolder& folder() const { return folder_; }
    bool video() const { return video_; }

private:
    int open_video(std::string& error);
    int check_space(std::string& error) const;

    std::string path_, ext_;
    double fps_ = 25.0;
    bool video_ = false;
    cv::VideoWriter writer_;
    OutputFile file_;
    OutputFolder folder_;
    Trails trails_;
    long long min_frames_ = 0;
    struct Seen {
        long long updates, last_frame;
    };
    std::unordered_map<int, Seen> seen_; // the tracks of the last kForgetFrames frames
    std::vector<ReportedBlob> shown_;
    const Counting* counting_ = nullptr;
    cv::Mat canvas_, padded_;
    cv::Size size_;
    long long frames_ = 0;
};

} // namespace pelmora_tool

#endif
