// sources.cpp - video, mask folder, mask pattern and demo frame sources.
#include "sources.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "demo_scene.h"
#include "mask_io.h"
#include "quiet_stderr.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

// The time is worked out from the frame number each time, not by adding up a rounded step, so
// rounding errors do not build up: at 30 fps frames 1, 2 and 3 give 33333333, 66666667 and
// 100000000 ns. `fps` must be above zero.
std::int64_t frame_time_ns(long long n, double fps)
{
    return std::llround(static_cast<double>(n) * 1e9 / fps);
}

// Turns the container's position into times that strictly increase, trying three sources in turn:
// the container, the frame number over the frame rate, then the previous time plus one frame. It
// counts its own calls, so it must be called exactly once for each frame, in order.
std::int64_t VideoClock::next(double container_msec)
{
    std::int64_t t = 0;
    // The upper limit keeps the product inside 64 bits: 9.2e12 ms is 9.2e18 ns, just under the
    // largest int64 of about 9.22e18. Zero, negative, NaN and infinite positions leave `t` at 0,
    // which is a valid time for the first frame.
    if (std::isfinite(container_msec) && container_msec > 0.0 && container_msec < 9.2e12)
        t = std::llround(container_msec * 1e6);
    // A position that stands still or runs back is replaced. At 25 fps, positions 0, 40, 40 ms
    // give 0, 40, 80 ms, the last one from frame number 2.
    if (n_ > 0 && t <= prev_)
        t = frame_time_ns(n_, fps_);
    // The nominal time can itself lie behind the previous one when the container ran ahead: at 25
    // fps with 500 ms before it, frame 3 has a nominal 120 ms and so gets 540 ms. The minimum of 1
    // ns keeps the times increasing even when a frame's length rounds to zero.
    if (n_ > 0 && t <= prev_)
        t = prev_ + std::max<std::int64_t>(1, frame_time_ns(1, fps_));
    prev_ = t;
    ++n_;
    return t;
}

// Splits the pattern around its single conversion into the text before it, the text after it, and
// the padding. For "m_%03d.png" that is "m_", ".png", width 3 and zero padding, from which
// format(7) builds "m_007.png". The fields are usable only after a return of 1, since a failure
// can leave them partly filled.
int MaskPattern::parse(const std::string& pattern, std::string& error)
{
    prefix_.clear();
    suffix_.clear();
    width_ = 0;
    zero_pad_ = false;
    int conversions = 0;
    // Literal text goes to whichever part `out` points at: the prefix until the conversion is met,
    // the suffix from then on.
    std::string* out = &prefix_;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out->push_back(pattern[i]);
            continue;
        }
        // "%%" stands for one literal percent sign and does not count as a conversion.
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out->push_back('%');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        // Reading stops as soon as the width reaches 100, so a long row of digits cannot overflow
        // the int. The test below then rejects it.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i' && pattern[j] != 'u') || width >= 100) {
            error = "mask pattern \"" + pattern + "\": only one %d conversion (such as %06d) is allowed";
            return 0;
        }
        if (++conversions > 1) {
            error = "mask pattern \"" + pattern + "\" has more than one conversion";
            return 0;
        }
        zero_pad_ = zero;
        width_ = width;
        out = &suffix_;
        // Leaves `i` on the conversion letter, and the loop's own increment steps past it.
        i = j;
    }
    if (conversions == 0) {
        error = "mask pattern \"" + pattern + "\" has no %d conversion";
        return 0;
    }
    return 1;
}

// The width is a minimum: with width 3, index 7 is padded but 1234 keeps all four digits.
std::string MaskPattern::format(long long index) const
{
    std::string digits = std::to_string(index);
    if (static_cast<int>(digits.size()) < width_)
        digits.insert(0, static_cast<std::size_t>(width_) - digits.size(), zero_pad_ ? '0' : ' ');
    return prefix_ + digits + suffix_;
}

namespace {

// Decodes a video and derives the masks from it. Each next() reads one image, stamps it and feeds
// it to the background model, which learns from every frame it is given, so a mask depends on the
// frames before it. background() shows the state of that same model.
class VideoSource final : public FrameSource {
public:
    VideoSource(std::string path, cv::VideoCapture capture, const VideoOptions& options, double fps)
        : path_(std::move(path)), capture_(std::move(capture)), fps_(fps), clock_(fps),
          model_(cv::createBackgroundSubtractorMOG2(options.bg_history, options.bg_threshold, true))
    {
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        // Containers may report no count, or nonsense. Such values leave `length_` at -1, for
        // unknown, and the upper bound keeps the cast in range.
        if (std::isfinite(count) && count > 0 && count < 1e12)
            length_ = static_cast<long long>(count);
    }

    ReadResult next(Frame& frame, std::string& error) override
    {
        cv::Mat image;
        if (!capture_.read(image) || image.empty()) {
            // A failed read looks the same as the end of the video, so only the frame count tells
            // them apart: with nothing decoded yet it is an error, later it is the end.
            if (frames_ == 0) {
                error = path_ + ": no frame could be decoded";
                return ReadResult::error;
            }
            return ReadResult::end;
        }
        // The rest of the function works on 8-bit BGR. Grey and four-channel images are converted;
        // three channels of another depth, or any other channel count, end in the error.
        if (image.type() != CV_8UC3) {
            cv::Mat converted;
            if (image.channels() == 1)
                cv::cvtColor(image, converted, cv::COLOR_GRAY2BGR);
            else if (image.channels() == 4)
                cv::cvtColor(image, converted, cv::COLOR_BGRA2BGR);
            else {
                error = path_ + ": unsupported frame format";
                return ReadResult::error;
            }
            image = converted;
        }
        // The clock advances with every call, so it is asked only once the frame is known to be
        // usable.
        frame.time_ns = clock_.next(capture_.get(cv::CAP_PROP_POS_MSEC));
        model_->apply(image, foreground_);
        // MOG2 marks shadows 127: they are background here.
        cv::compare(foreground_, 255, frame.mask, cv::CMP_EQ);
        frame.view = image;
        ++frames_;
        return ReadResult::frame;
    }

    long long length() const override { return length_; }
    double fps() const override { return fps_; }
    cv::Mat background() const override
    {
        cv::Mat picture;
        // Before the first frame the model has learned nothing, so the picture stays empty.
        if (frames_ > 0)
            model_->getBackgroundImage(picture);
        return picture;
    }
    bool has_background() const override { return true; }

private:
    std::string path_;
    cv::VideoCapture capture_;
    double fps_;
    VideoClock clock_;
    cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
    cv::Mat foreground_;
    long long length_ = -1;
    long long frames_ = 0;
};

// Reads masks one by one from the path that `path_of` gives for frame n
// (nullopt at the end), checks they keep one size, and stamps them.
class MaskSequence final : public FrameSource {
public:
    MaskSequence(std::function<std::optional<std::string>(long long)> path_of, long long length, double fps,
                 std::optional<std::vector<std::int64_t>> times, std::string times_file)
        : path_of_(std::move(path_of)), length_(length), fps_(fps), times_(std::move(times)),
          times_file_(std::move(times_file))
    {
    }

    // `n_` moves on only after a mask has been delivered, so it is both the index of the next mask
    // and the number delivered so far.
    ReadResult next(Frame& frame, std::string& error) override
    {
        const auto path = path_of_(n_);
        if (!path)
            return ReadResult::end;
        cv::Mat mask;
        if (!read_mask_file(*path, mask, error))
            return ReadResult::error;
        if (n_ == 0)
            size_ = mask.size();
        else if (mask.size() != size_) {
            error = *path + ": mask is " + std::to_string(mask.cols) + "x" + std::to_string(mask.rows) +
                    ", the first mask was " + std::to_string(size_.width) + "x" + std::to_string(size_.height);
            return ReadResult::error;
        }
        if (times_) {
            // A folder's times are matched to its masks on opening, but a pattern's masks are not
            // counted in advance, so a shortage shows up only here. Times left over after the last
            // mask are not used.
            if (n_ >= static_cast<long long>(times_->size())) {
                error = times_file_ + ": has " + std::to_string(times_->size()) + " times, fewer than the masks";
                return ReadResult::error;
            }
            frame.time_ns = (*times_)[static_cast<std::size_t>(n_)];
        } else {
            frame.time_ns = frame_time_ns(n_, fps_);
        }
        frame.mask = mask;
        // Masks come without a picture, so a view left in a reused Frame is dropped rather than
        // shown with the wrong mask.
        frame.view.release();
        ++n_;
        return ReadResult::frame;
    }

    long long length() const override { return length_; }
    double fps() const override { return fps_; }

private:
    std::function<std::optional<std::string>(long long)> path_of_;
    long long length_;
    double fps_;
    std::optional<std::vector<std::int64_t>> times_;
    std::string times_file_;
    long long n_ = 0;
    cv::Size size_;
};

// Nothing is read from disk, so next() has no error result and leaves its message argument alone.
// The times depend only on the frame number, so they are the same in every run.
class DemoSource final : public FrameSource {
public:
    ReadResult next(Frame& frame, std::string&) override
    {
        if (n_ >= kDemoFrames)
            return ReadResult::end;
        demo_render(n_, frame.mask, frame.view);
        frame.time_ns = frame_time_ns(n_, kDemoFps);
        ++n_;
        return ReadResult::frame;
    }
    long long length() const override { return kDemoFrames; }
    double fps() const override { return kDemoFps; }

private:
    int n_ = 0;
};

// Loads timestamps.txt from `dir` when it exists. Returns 0 with a message
// when it exists but cannot be used.
int load_times(const fs::path& dir, std::optional<std::vector<std::int64_t>>& times, std::string& file,
               std::string& error)
{
    const fs::path path = dir / kTimestampsFile;
    // Set even when there is no such file, because the callers and MaskSequence name it in their
    // own messages.
    file = path.string();
    std::error_code ec;
    // No file counts as success with `times` left empty, which makes MaskSequence stamp the masks
    // from the frame rate.
    if (!fs::exists(path, ec))
        return 1;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = file + ": cannot open";
        return 0;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::int64_t> values;
    std::string reason;
    if (!parse_timestamps(text.str(), values, reason)) {
        error = file + ": " + reason;
        return 0;
    }
    times = std::move(values);
    return 1;
}

// Checks the path before OpenCV sees it, since a failed open there does not say why. The folder
// test is needed because on Linux an ifstream can open a directory without failing.
bool readable_file(const std::string& path, std::string& error)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        error = path + ": no such file";
        return false;
    }
    if (fs::is_directory(path, ec)) {
        error = path + ": is a folder";
        return false;
    }
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        error = path + ": cannot open for reading";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<FrameSource> open_video(const std::string& path, const VideoOptions& options, std::string& error)
{
    if (!readable_file(path, error))
        return nullptr;
    try {
        // FFmpeg, then OpenCV's own MJPEG reader. Not CAP_ANY: that also probes
        // camera backends, which costs time and leaks in libusb. Not GStreamer:
        // with Debian's base plugins it decodes nothing FFmpeg cannot, and on a
        // bad file its pipeline prints criticals from its own threads, after
        // we have reported the file.
        cv::VideoCapture capture;
        {
            // `quiet` lives only for this inner block, so it covers the probing of the backends
            // and nothing after it.
            const QuietStderr quiet;
            for (const int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG})
                if (capture.open(path, api))
                    break;
            if (!capture.isOpened())
                capture.release();
        }
        if (!capture.isOpened()) {
            error = path + ": not a video that can be decoded";
            return nullptr;
        }
        double fps = capture.get(cv::CAP_PROP_FPS);
        // The rate is used as a divisor for the frame times, so a missing, zero or absurd one is
        // replaced before the source is built.
        if (!std::isfinite(fps) || fps <= 0.0 || fps > 1e6)
            fps = options.fps_fallback;
        return std::make_unique<VideoSource>(path, std::move(capture), options, fps);
    } catch (const std::exception& e) {
        // OpenCV reports failures by throwing, also while the source and its background model are
        // being constructed. Callers get a null pointer and a message instead.
        error = path + ": cannot open video: " + e.what();
        return nullptr;
    }
}

std::unique_ptr<FrameSource> open_mask_folder(const std::string& dir, double fps, std::string& error)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        error = dir + ": cannot list folder (" + ec.message() + ")";
        return nullptr;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = dir + ": cannot list folder (" + ec.message() + ")";
            return nullptr;
        }
        const std::string name = it->path().filename().string();
        if (is_mask_file_name(name) && !it->is_directory(ec))
            names.push_back(name);
    }
    if (names.empty()) {
        error = dir + ": no mask images (PNG, PGM, BMP) in this folder";
        return nullptr;
    }
    // A directory is listed in no particular order, and this order decides which mask is which
    // frame. Names compare as text, so "10.png" comes before "9.png" while "09.png" comes before
    // "10.png".
    std::sort(names.begin(), names.end());
    std::optional<std::vector<std::int64_t>> times;
    std::string times_file;
    if (!load_times(dir, times, times_file, error))
        return nullptr;
    // Times are paired with masks by position alone, so one missing or extra entry would shift the
    // rest. Unequal counts are refused before any frame is read.
    if (times && times->size() != names.size()) {
        error = times_file + ": has " + std::to_string(times->size()) + " times for " +
                std::to_string(names.size()) + " masks";
        return nullptr;
    }
    const fs::path base(dir);
    // std::function copies its callable. The shared pointer lets all copies use one list and keeps
    // it alive as long as the source.
    auto paths = std::make_shared<std::vector<std::string>>();
    for (const auto& n : names)
        paths->push_back((base / n).string());
    const auto count = static_cast<long long>(paths->size());
    auto path_of = [paths](long long n) -> std::optional<std::string> {
        if (n < 0 || n >= static_cast<long long>(paths->size()))
            return std::nullopt;
        return (*paths)[static_cast<std::size_t>(n)];
    };
    return std::make_unique<MaskSequence>(path_of, count, fps, std::move(times), times_file);
}

// The numbering may start at 0 or 1, and 0 wins when both files exist. The sequence then runs to
// the first number without a file, so masks after a gap are not reached.
std::unique_ptr<FrameSource> open_mask_pattern(const MaskPattern& names, const std::string& pattern, double fps,
                                               std::string& error)
{
    std::error_code ec;
    long long first = 0;
    if (!fs::exists(names.format(0), ec)) {
        first = 1;
        if (!fs::exists(names.format(1), ec)) {
            error = pattern + ": no mask file " + names.format(0) + " or " + names.format(1);
            return nullptr;
        }
    }
    // The folder is taken from a formatted name, not from the pattern, because the conversion may
    // stand in the folder part. A bare file name has no parent path, hence the "." below.
    fs::path dir = fs::path(names.format(first)).parent_path();
    if (dir.empty())
        dir = ".";
    std::optional<std::vector<std::int64_t>> times;
    std::string times_file;
    if (!load_times(dir, times, times_file, error))
        return nullptr;
    auto path_of = [names, first](long long n) -> std::optional<std::string> {
        std::string path = names.format(first + n);
        std::error_code e;
        if (!fs::exists(path, e))
            return std::nullopt;
        return path;
    };
    // The masks are looked up one at a time as they are needed, so the length is passed as -1,
    // unknown.
    return std::make_unique<MaskSequence>(path_of, -1, fps, std::move(times), times_file);
}

std::unique_ptr<FrameSource> open_demo() { return std::make_unique<DemoSource>(); }

}  // namespace pelmora_tool
