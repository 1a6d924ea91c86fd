// sources.h - where the frames come from: a video through a background
// model, a folder or printf pattern of mask images, or the demo scene.
#ifndef PELMORA_TOOLS_SOURCES_H
#define PELMORA_TOOLS_SOURCES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "imx.h"
#include "motion_stage.h"

namespace pelmora_tool {

struct Frame {
    cv::Mat mask; // CV_8UC1, non-zero is motion
    // The same mask packed as the tracker takes it, when the motion model
    // wrote it so (owned by the source, valid until its next frame); else
    // null and the mask is imported.
    imx_image* packed = nullptr;
    cv::Mat view;             // CV_8UC3 picture of the frame, or empty (then the mask is the picture)
    std::int64_t time_ns = 0; // timestamp handed to the tracker
    // Live inputs: the tracks end before this frame and a fresh tracker
    // takes it (after a long outage, or at a new frame size).
    bool restart = false;
};

// idle: a live input has no frame yet; call again.
enum class ReadResult { frame, end, error, idle };

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame, the end of the input, or an error with a message that
    // names the file.
    virtual ReadResult next(Frame& frame, std::string& error) = 0;
    // Number of frames when known in advance, else -1.
    virtual long long length() const { return -1; }
    // Frames per second of the input (container, --fps, or the demo's).
    virtual double fps() const = 0;
    // The picture of the scene without what moves, when the input has a
    // model of it (a video's background model); else empty. has_background()
    // says beforehand whether there is one.
    virtual cv::Mat background() const { return {}; }
    virtual bool has_background() const { return false; }
    // After the end: what the user should know about how the input ended
    // (a video shorter than its container says), or "".
    virtual std::string warning() const { return ""; }
};

// Frame rates that give every frame of any practical input a valid,
// increasing time in int64 nanoseconds (one frame per 11.6 days to one per
// microsecond).
inline constexpr double kMinFps = 1e-6, kMaxFps = 1e6;
// "" when `fps` is in that range, else the message that says the range.
std::string fps_problem(const char* option, double fps);
// "" for a --velocity-update the tracker uses as a weight (0 to 1), else a
// warning that says what the tracker will make of it.
std::string velocity_update_warning(float velocity_update);

// Largest video frame the background model holds: MOG2 keeps 5 Gaussians
// of 5 floats for each pixel of a colour frame in one Mat, whose column
// count is an int (INT32_MAX / 25 = 85 899 345 pixels).
inline constexpr std::int64_t kMaxModelPixels = 2147483647 / 25;
// Returns 1 when video frames of width x height can be read (within
// --max-pixels and the background model's bound), else 0 with a reason that
// starts with "frames of WxH pixels".
int check_frame_size(std::int64_t width, std::int64_t height, std::string& error);

// Timestamp of frame n at a fixed frame rate: llround(n * 1e9 / fps), or
// INT64_MAX when that is beyond the int64 range.
std::int64_t frame_time_ns(long long n, double fps);

// Timestamps of a video: the container's frame times (milliseconds) when
// they increase; where a time is missing, zero or not after the previous
// one, the frame-rate time of that frame instead, and in any case a time
// after the previous one.
class VideoClock {
public:
    explicit VideoClock(double fps) : fps_(fps) {}
    std::int64_t next(double container_msec);

private:
    double fps_;
    long long n_ = 0;
    std::int64_t prev_ = 0;
};

// A printf pattern with one integer conversion (%d, %i or %u, with an
// optional 0 flag and width, e.g. %06d); %% stands for a literal %.
class MaskPattern {
public:
    // Returns 0 with a reason when the pattern is not of that form.
    int parse(const std::string& pattern, std::string& error);
    std::string format(long long index) const;

private:
    std::string prefix_, suffix_;
    int width_ = 0;
    bool zero_pad_ = false;
};

struct VideoOptions {
    // The model and its options; bg_history and bg_threshold are MOG2's.
    MotionSettings motion;
    int bg_history = 500;
    double bg_threshold = 16.0;
    double fps_fallback = 25.0; // when the container gives no frame rate
    // True once the run is to end (a signal): waiting on a FIFO stops.
    std::function<bool()> stop;
};

// Opens what the user named: a folder of masks, a single mask image (by its
// extension or its first bytes), a video file or a FIFO, device or socket to
// read a video stream from; only a path that does not exist is read as a
// mask pattern. On failure returns nullptr with `error` and `status`: 2 for
// a name that is neither a file nor a pattern, 130 when stop() ended the
// wait for input, 1 otherwise.
std::unique_ptr<FrameSource> open_input(const std::string& input, const VideoOptions& options, double fps,
                                        std::string& error, int& status);

// Each opener returns nullptr with a message naming the file when the input
// cannot be used. A video that is not a regular file is read through a
// thread that waits for its data and gives up when options.stop() says so.
// During a video run the decoder's messages are kept from standard error
// (only std::cerr reaches it) and shown when they explain a failure.
// `status`, when given, is set to 2 when the motion settings do not fit the
// video's frames (an ignore mask of another size).
std::unique_ptr<FrameSource> open_video(const std::string& path, const VideoOptions& options, std::string& error,
                                        int* status = nullptr);
// Mask images of a folder sorted by name; `fps` gives the timestamps unless
// the folder holds timestamps.txt (one time in nanoseconds per mask).
std::unique_ptr<FrameSource> open_mask_folder(const std::string& dir, double fps, std::string& error);
// Mask images named by `names` (parsed from `pattern`), from index 0 or 1
// upward until one is missing; timestamps.txt in the pattern's folder is
// used as for a folder.
std::unique_ptr<FrameSource> open_mask_pattern(const MaskPattern& names, const std::string& pattern, double fps,
                                               std::string& error);
// One mask image as a one-frame input (time 0); its errors show when the
// frame is read.
std::unique_ptr<FrameSource> open_mask_file(const std::string& path, double fps);
// The synthetic scene of demo_scene.h.
std::unique_ptr<FrameSource> open_demo();

} // namespace pelmora_tool

#endif
