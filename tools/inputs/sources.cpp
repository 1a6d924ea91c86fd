// sources.cpp - video, mask folder, mask pattern and demo frame sources.
#include "sources.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "demo_scene.h"
#include "escape.h"
#include "mask_folder.h"
#include "mask_io.h"
#include "quiet_stderr.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

// Opens the input a user names and hands it out as timed frames through FrameSource. open_input
// picks the kind (folder, single mask, video or numbered pattern), the open functions check what
// they can before the first frame, and next() checks the rest as frames come. Video frames go from
// the decoder through VideoClock for their time and MotionModel for their mask; mask sequences
// read theirs from disk, with times from a timestamps file or the frame rate. An input that is not
// a regular file reaches the decoder through StreamPump, whose thread lets a stop request end a
// wait.
std::string fps_problem(const char* option, double fps) {
    // NaN fails both comparisons and so gets the message too.
    if (fps >= kMinFps && fps <= kMaxFps)
        return "";
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s %g is outside the frame rates that give valid times: %g to %g frames per second", option, fps,
                  kMinFps, kMaxFps);
    return line;
}

std::string velocity_update_warning(float velocity_update) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(velocity_update));
    const std::string head = std::string("--velocity-update ") + value;
    // NaN has to be caught first: it would also pass the negated range test below and get the
    // wrong words.
    if (std::isnan(velocity_update))
        return head + " is not a number: the tracker takes it as 0 and velocities stay 0";
    if (!(velocity_update >= 0.0f && velocity_update <= 1.0f))
        return head +
               " is outside 0 to 1 (0 keeps the first velocity, 1 takes each measurement as it is): "
               "the velocities will " +
               (velocity_update > 1.0f ? "overshoot" : "move away from the measurements");
    return "";
}

// Returns 1 when the size can be used, or 0 with the reason in `error`. The general image limits
// come first, so the product below is taken of a size that has passed them.
int check_frame_size(std::int64_t width, std::int64_t height, std::string& error) {
    if (!check_image_size(width, height, "frames", error))
        return 0;
    if (width * height > kMaxModelPixels) {
        error = "frames of " + std::to_string(width) + "x" + std::to_string(height) + " pixels: more than the " +
                std::to_string(kMaxModelPixels) + " pixels a frame's background model (MOG2) can hold";
        return 0;
    }
    return 1;
}

// Frame 3 at 30 fps is at 100000000 ns. Each time is worked out from n itself and not by adding
// steps, so rounding does not build up over a long video. A time that does not fit becomes
// INT64_MAX, which callers treat as an error.
std::int64_t frame_time_ns(long long n, double fps) {
    const double t = static_cast<double>(n) * 1e9 / fps;
    // 2^63 is the first double past INT64_MAX.
    if (!(t < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::max();
    return std::llround(t);
}

// Gives strictly rising times until INT64_MAX is reached, whatever the container says. It tries
// the container's time, then the frame number over the rate, then the previous time plus one
// frame.
std::int64_t VideoClock::next(double container_msec) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t t = 0;
    // 9.2e12 ms is 9.2e18 ns, just below INT64_MAX, so the rounding cannot overflow. A time that
    // is not usable stays 0, which is right for a first frame and is replaced for later ones.
    if (std::isfinite(container_msec) && container_msec > 0.0 && container_msec < 9.2e12)
        t = std::llround(container_msec * 1e6);
    // At 25 fps, a second frame whose container time is still 0 gets 40000000 ns here.
    if (n_ > 0 && t <= prev_)
        t = frame_time_ns(n_, fps_);
    // Needed when the container's times began late and then fell back: after a first frame at 10
    // s, frame 1 at 25 fps would be at 0.04 s, so it gets 10.04 s instead.
    if (n_ > 0 && t <= prev_) {
        const std::int64_t step = std::max<std::int64_t>(1, frame_time_ns(1, fps_));
        // Compared by subtraction, because prev_ + step could overflow.
        t = prev_ > kMax - step ? kMax : prev_ + step;
    }
    prev_ = t;
    ++n_;
    return t;
}

// Splits the pattern around its one conversion, so the user's text is never given to printf as a
// format. "a%%_%04d.png" gives the prefix "a%_", width 4 with zero padding, and the suffix ".png";
// format(7) then makes "a%_0007.png".
int MaskPattern::parse(const std::string& pattern, std::string& error) {
    prefix_.clear();
    suffix_.clear();
    width_ = 0;
    zero_pad_ = false;
    int conversions = 0;
    // Literal text goes to the prefix until the conversion is met, and to the suffix after it.
    std::string* out = &prefix_;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out->push_back(pattern[i]);
            continue;
        }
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
        // Stopping once the width reaches 100 keeps a long run of digits from overflowing the int;
        // the check below then refuses it.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i' && pattern[j] != 'u') || width >= 100) {
            error = "mask pattern \"" + printable(pattern) + "\": only one %d conversion (such as %06d) is allowed";
            return 0;
        }
        if (++conversions > 1) {
            error = "mask pattern \"" + printable(pattern) + "\" has more than one conversion";
            return 0;
        }
        zero_pad_ = zero;
        width_ = width;
        out = &suffix_;
        // j is at the conversion letter, and the loop's ++i steps past it.
        i = j;
    }
    if (conversions == 0) {
        error = "mask pattern \"" + printable(pattern) + "\" has no %d conversion";
        return 0;
    }
    return 1;
}

// The width is a minimum, as in printf: with width 2, index 123 stays "123".
std::string MaskPattern::format(long long index) const {
    std::string digits = std::to_string(index);
    if (static_cast<int>(digits.size()) < width_)
        digits.insert(0, static_cast<std::size_t>(width_) - digits.size(), zero_pad_ ? '0' : ' ');
    return prefix_ + digits + suffix_;
}

namespace {

// Reads a FIFO, device or socket in a thread of its own into a pipe that the
// decoder reads. The decoder then never waits on the user's file itself, and
// when stop() says so (a signal) the thread ends the pipe, so that a wait for
// a writer or for data ends too.
class StreamPump {
public:
    static std::unique_ptr<StreamPump> start(const std::string& path, std::function<bool()> stop,
                                             std::string& error) {
        // Without O_NONBLOCK, opening a FIFO would hang here until a writer came, out of reach of
        // stop().
        const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) {
            error = printable(path) + ": cannot open for reading (" + std::strerror(errno) + ")";
            return nullptr;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            error = printable(path) + ": cannot make a pipe (" + std::strerror(errno) + ")";
            ::close(in);
            return nullptr;
        }
        // A full pipe then gives EAGAIN instead of blocking, so the thread can still see quit()
        // when the decoder has stopped reading.
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        // From here the pump owns the read end. If the thread cannot start, its destructor closes
        // that end, and only the other two descriptors are left to close by hand.
        std::unique_ptr<StreamPump> pump(new StreamPump(ends[0], std::move(stop)));
        try {
            // The thread keeps a raw pointer to the pump: the object stays on the heap at one
            // address while its unique_ptr is moved, and the destructor joins before it goes. The
            // thread closes `in` and `out` itself.
            pump->thread_ = std::thread([p = pump.get(), in, out = ends[1]] { p->run(in, out); });
        } catch (const std::exception&) {
            ::close(in);
            ::close(ends[1]);
            error = printable(path) + ": cannot start the reader thread";
            return nullptr;
        }
        return pump;
    }
    // The flag comes before the join, or the thread might never end. The read end is closed after
    // it, so the thread does not write into a pipe that has lost its reader.
    ~StreamPump() {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(read_end_);
    }
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;

    // A name the decoder opens as a file: the pipe's read end.
    std::string url() const { return "/proc/self/fd/" + std::to_string(read_end_); }
    // Asked from the reader thread as well as from the frame loop, so the callback must allow
    // calls from both. Without a callback the answer is no.
    bool stopped() const { return stop_ && stop_(); }

private:
    StreamPump(int read_end, std::function<bool()> stop) : read_end_(read_end), stop_(std::move(stop)) {}

    bool quit() const { return quit_ || stopped(); }

    // Waits at most a tenth of a second, so that quit() is seen soon.
    static bool wait(int fd, short events) {
        // poll also returns above 0 for a hang-up or an error, so the caller goes on to read or
        // write and finds out which it is.
        pollfd p{fd, events, 0};
        return poll(&p, 1, 100) > 0;
    }

    // Copies from `in` to `out` until the input ends, a write fails or quit() holds. Closing
    // `out`, the pipe's only write end, is what shows the decoder the end of its input.
    void run(int in, int out) {
        // Signals go to the main thread, whose handler asks for the stop.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::vector<char> buffer(64 * 1024);
        bool done = false;
        while (!done && !quit()) {
            // Polling comes before reading because a read from a FIFO that no writer has opened
            // yet returns 0, which would be taken for the end below.
            if (!wait(in, POLLIN))
                continue;
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break; // the writer is gone (or the file failed): the decoder sees the end
            // A write may take only a part. If 65536 bytes were read and 16384 written, the next
            // write starts at offset 16384.
            for (ssize_t sent = 0; sent < n && !quit();) {
                const ssize_t w = ::write(out, buffer.data() + sent, static_cast<std::size_t>(n - sent));
                if (w > 0)
                    sent += w;
                else if (w < 0 && (errno == EAGAIN || errno == EINTR))
                    wait(out, POLLOUT);
                else {
                    done = true;
                    break;
                }
            }
        }
        ::close(in);
        ::close(out);
    }

    int read_end_;
    std::function<bool()> stop_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class VideoSource final : public FrameSource {
public:
    VideoSource(std::string path, std::unique_ptr<DecoderMessages> messages, std::unique_ptr<StreamPump> pump,
                cv::VideoCapture capture, const VideoOptions& options, double fps)
        : name_(printable(path)), messages_(std::move(messages)), pump_(std::move(pump)),
          capture_(std::move(capture)), fps_(fps), clock_(fps), model_(model_settings(options)) {
        // Some containers give no count, or a nonsensical one; length_ then stays -1, for unknown.
        // The upper bound also keeps the cast in range.
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        if (std::isfinite(count) && count > 0 && count < 1e12)
            length_ = static_cast<long long>(count);
    }

    ReadResult next(Frame& frame, std::string& error) override {
        cv::Mat image;
        if (messages_) {
            // What the decoder said about the frame before, kept: damage in
            // the last frame there is explains an early end.
            said_before_ = messages_->last_message();
            messages_->clear();
        }
        // A failed read can mean four things, told apart in this order: a stop request, no frame
        // at all (an error), fewer frames than promised (an end with a warning), or the plain end.
        if (!capture_.read(image) || image.empty()) {
            if (pump_ && pump_->stopped())
                return ReadResult::end; // interrupted: the caller sees its own flag
            if (frames_ == 0) {
                error = name_ + ": no frame could be decoded" + decoder_note();
                return ReadResult::error;
            }
            if (length_ > 0 && frames_ < length_)
                warning_ = name_ + ": the video ends after " + std::to_string(frames_) + " of the " +
                           std::to_string(length_) + " frames its container gives (truncated or damaged?)" +
                           decoder_note();
            return ReadResult::end;
        }
        // From here on the picture is 8-bit BGR, which both the grey conversion and the overlay
        // count on.
        if (image.type() != CV_8UC3) {
            cv::Mat converted;
            if (image.channels() == 1)
                cv::cvtColor(image, converted, cv::COLOR_GRAY2BGR);
            else if (image.channels() == 4)
                cv::cvtColor(image, converted, cv::COLOR_BGRA2BGR);
            else {
                error = name_ + ": unsupported frame format";
                return ReadResult::error;
            }
            image = converted;
        }
        // The header's size was checked; a stream may still decode larger.
        if (std::string reason; !check_frame_size(image.cols, image.rows, reason)) {
            error = name_ + ": " + reason;
            return ReadResult::error;
        }
        // The clock moves on by one frame with each call, so it is asked exactly once for each
        // decoded frame.
        frame.time_ns = clock_.next(capture_.get(cv::CAP_PROP_POS_MSEC));
        // INT64_MAX is the mark for a time that does not fit, not a real time.
        if (frame.time_ns == std::numeric_limits<std::int64_t>::max()) {
            error = name_ + ": frame " + std::to_string(frames_) +
                    " has a time beyond the int64 nanoseconds (a higher --fps gives later frames room)";
            return ReadResult::error;
        }
        // Our model takes the luma; the picture stays for the overlay.
        if (model_.luma())
            cv::cvtColor(image, gray_, cv::COLOR_BGR2GRAY);
        // A stream that did not give its size before its first frame is
        // checked against the ignore mask here.
        bool refused = false, restarted = false;
        if (std::string why = model_.apply(model_.luma() ? gray_ : image, frame, refused, restarted); !why.empty()) {
            error = name_ + ": " + why;
            return ReadResult::error;
        }
        // Frames 0, 8, 16 and so on are sampled, and only after the model has accepted them. With
        // MOG2 this is not needed, since it has a background of its own.
        if (model_.luma() && frames_ % kBackgroundStep == 0)
            add_to_background(image);
        frame.view = image;
        ++frames_;
        return ReadResult::frame;
    }

    long long length() const override { return length_; }
    double fps() const override { return fps_; }
    // Empty until a first frame has been taken in.
    cv::Mat background() const override {
        if (!model_.luma())
            return model_.background();
        cv::Mat picture;
        if (!mean_.empty())
            mean_.convertTo(picture, CV_8UC3);
        return picture;
    }
    bool has_background() const override { return true; }
    std::string warning() const override { return warning_; }

private:
    // The two MOG2 values live beside the motion settings in VideoOptions and are copied in here,
    // because MotionModel reads them from its own settings.
    static MotionSettings model_settings(const VideoOptions& options) {
        MotionSettings s = options.motion;
        s.bg_history = options.bg_history;
        s.bg_threshold = options.bg_threshold;
        return s;
    }
    // Our model keeps no picture: the report's background is the mean of
    // every kBackgroundStep-th frame (the last ones weigh more past 64), in
    // which what moves fades.
    static constexpr long long kBackgroundStep = 8;
    // The first picture fills mean_ and counts as one, so the next weighs 1/2 and the third 1/3,
    // which is an exact mean. From the 64th on the weight stays at 1/64 and old pictures slowly
    // fade out. Floats keep the fractions that 8-bit pixels would lose.
    void add_to_background(const cv::Mat& image) {
        if (mean_.empty())
            image.convertTo(mean_, CV_32FC3);
        else
            cv::accumulateWeighted(image, mean_, 1.0 / static_cast<double>(std::min<long long>(++mean_count_, 64)));
    }

    // Prefers what was said during the read that has just failed, and falls back on the message
    // kept from the frame before.
    std::string decoder_note() const {
        std::string said = messages_ ? messages_->last_message() : "";
        if (said.empty())
            said = said_before_;
        return said.empty() ? "" : " (decoder: " + said + ")";
    }

    std::string name_;
    // Destroyed in reverse: the capture first, then the pump, then the
    // decoder's standard error is given back.
    std::unique_ptr<DecoderMessages> messages_;
    std::unique_ptr<StreamPump> pump_;
    cv::VideoCapture capture_;
    double fps_;
    VideoClock clock_;
    MotionModel model_;
    cv::Mat gray_, mean_;
    long long mean_count_ = 1;
    long long length_ = -1;
    long long frames_ = 0;
    std::string warning_, said_before_;
};

// Reads masks one by one from the path that `path_of` gives for frame n
// (nullopt at the end), checks they keep one size, and stamps them from
// `times` (read as the frames go) or the frame rate.
class MaskSequence final : public FrameSource {
public:
    MaskSequence(std::function<std::optional<std::string>(long long)> path_of, long long length, double fps,
                 std::unique_ptr<TimestampFile> times)
        : path_of_(std::move(path_of)), length_(length), fps_(fps), times_(std::move(times)) {}

    ReadResult next(Frame& frame, std::string& error) override {
        const auto path = path_of_(n_);
        if (!path)
            return ReadResult::end;
        cv::Mat mask;
        if (!read_mask_file(*path, mask, error))
            return ReadResult::error;
        // The first mask sets the size that all later ones must have.
        if (n_ == 0)
            size_ = mask.size();
        else if (mask.size() != size_) {
            error = printable(*path) + ": mask is " + std::to_string(mask.cols) + "x" + std::to_string(mask.rows) +
                    ", the first mask was " + std::to_string(size_.width) + "x" + std::to_string(size_.height);
            return ReadResult::error;
        }
        if (times_) {
            // Above 0 is a time, 0 the end of the file and below 0 a failure that has already
            // filled `error`. Too few times is an error here, since this mask exists and would
            // have none.
            const int r = times_->next(frame.time_ns, error);
            if (r == 0)
                error = printable(times_->path()) + ": has " + std::to_string(n_) + " times, fewer than the masks";
            if (r <= 0)
                return ReadResult::error;
        } else {
            frame.time_ns = frame_time_ns(n_, fps_);
            if (frame.time_ns == std::numeric_limits<std::int64_t>::max()) {
                error = printable(*path) + ": frame " + std::to_string(n_) + " at --fps " + std::to_string(fps_) +
                        " has a time beyond the int64 nanoseconds";
                return ReadResult::error;
            }
        }
        frame.mask = mask;
        // Masks come without a picture, so one left in the caller's frame from before must go.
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
    std::unique_ptr<TimestampFile> times_;
    long long n_ = 0;
    cv::Size size_;
};

class DemoSource final : public FrameSource {
public:
    // Renders the mask and the picture together from the frame number alone, so the sequence is
    // the same on each run.
    ReadResult next(Frame& frame, std::string&) override {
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

// Opens timestamps.txt of `dir` when there is one (`times` stays empty when
// not). Returns 0 with a message when it exists but cannot be read.
int open_times(const fs::path& dir, std::unique_ptr<TimestampFile>& times, std::string& error) {
    const fs::path path = dir / kTimestampsFile;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return 1;
    times = std::make_unique<TimestampFile>();
    if (!times->open(path.string(), error)) {
        times.reset();
        return 0;
    }
    return 1;
}

// True when a regular file is to be read as one mask: by its name, or by
// its first bytes.
bool is_mask_image(const std::string& path) {
    // The name is tried first, which spares opening the file. The first bytes catch a mask image
    // saved under another name, which would otherwise go to the video decoder.
    if (is_mask_file_name(fs::path(path).filename().string()))
        return true;
    std::uint8_t start[8] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, start, sizeof start);
    ::close(fd);
    // A short file is judged by the n bytes it has; an empty or unreadable one is no mask.
    return n > 0 && is_mask_format(start, static_cast<std::size_t>(n));
}

} // namespace

// Returns null with `error` filled on failure. `status` may be null and is written only for an
// ignore mask that does not fit; other failures leave the caller's value as it is.
std::unique_ptr<FrameSource> open_video(const std::string& path, const VideoOptions& options, std::string& error,
                                        int* status) {
    const std::string name = printable(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = name + (errno == ENOENT ? std::string(": no such file") : ": " + std::string(std::strerror(errno)));
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = name + ": is a folder";
        return nullptr;
    }
    // Pipes, devices and sockets cannot seek and may block, so they take the way through the pump.
    const bool stream = !S_ISREG(st.st_mode);
    if (!stream) {
        // Opened once just to get the system's own reason, such as a missing permission. Streams
        // are left out, since a plain open of a FIFO would wait for its writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = name + ": cannot open for reading (" + std::strerror(errno) + ")";
            return nullptr;
        }
        ::close(fd);
    }
    try {
        // Declared in this order so that the capture goes first.
        auto messages = std::make_unique<DecoderMessages>();
        std::unique_ptr<StreamPump> pump;
        if (stream && !(pump = StreamPump::start(path, options.stop, error)))
            return nullptr;
        const std::string url = pump ? pump->url() : path;
        // FFmpeg, then OpenCV's own MJPEG reader (files only: it seeks). Not
        // CAP_ANY: that also probes camera backends, which costs time and
        // leaks in libusb. Not GStreamer: with Debian's base plugins it
        // decodes nothing FFmpeg cannot, and on a bad file its pipeline prints
        // criticals from its own threads, after we have reported the file.
        cv::VideoCapture capture;
        for (const int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG})
            if ((api == cv::CAP_FFMPEG || !stream) && capture.open(url, api))
                break;
        if (!capture.isOpened()) {
            capture.release();
            // A stop request ends the pipe, which the decoder sees as a broken video; asking the
            // pump first gives the true reason.
            if (pump && pump->stopped())
                error = name + ": interrupted while waiting for the input";
            else {
                const std::string said = messages->last_message();
                error = name + ": not a video that can be decoded" + (said.empty() ? "" : " (decoder: " + said + ")");
            }
            return nullptr;
        }
        // A stream may not know its size yet and give 0. Both checks are then skipped here, and
        // VideoSource::next() makes them on the decoded frames. The upper bounds keep the casts
        // defined.
        const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH), height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        std::string reason;
        if (width >= 1 && height >= 1 && width < 1e12 && height < 1e12 &&
            !check_frame_size(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), reason)) {
            error = name + ": " + reason;
            return nullptr;
        }
        // An ignore mask that does not fit the frames is bad usage, said before any frame.
        if (width >= 1 && height >= 1 && width < 1e12 && height < 1e12) {
            cv::Mat ignore;
            reason = ignore_mask_for(options.motion, cv::Size(static_cast<int>(width), static_cast<int>(height)),
                                     ignore);
            if (!reason.empty()) {
                error = name + ": " + reason;
                if (status != nullptr)
                    *status = 2;
                return nullptr;
            }
        }
        // Rates that are missing, NaN or out of range would give useless times, so the caller's
        // fallback is used for them.
        double fps = capture.get(cv::CAP_PROP_FPS);
        if (!std::isfinite(fps) || fps < kMinFps || fps > kMaxFps)
            fps = options.fps_fallback;
        return std::make_unique<VideoSource>(path, std::move(messages), std::move(pump), std::move(capture), options,
                                             fps);
    } catch (const cv::Exception& e) {
        error = name + ": cannot open video (" + printable(e.err) + ")";
        return nullptr;
    } catch (const std::exception& e) {
        error = name + ": cannot open video (" + printable(e.what()) + ")";
        return nullptr;
    }
}

// Everything about the folder is settled here: the list of names, their order and the number of
// times. The masks themselves are read only as next() asks for them.
std::unique_ptr<FrameSource> open_mask_folder(const std::string& dir, double fps, std::string& error) {
    const std::string name = printable(dir);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        error = name + ": cannot list folder (" + ec.message() + ")";
        return nullptr;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = name + ": cannot list folder (" + ec.message() + ")";
            return nullptr;
        }
        // Dot-files are not frames: a macOS "._" resource fork, a hidden copy.
        const std::string file = it->path().filename().string();
        if (file.front() != '.' && is_mask_file_name(file) && !it->is_directory(ec))
            names.push_back(file);
    }
    if (names.empty()) {
        error = name + ": no mask images (PNG, PGM, BMP) in this folder";
        return nullptr;
    }
    // A folder is listed in no fixed order, and this sort makes the frame order. It goes by
    // characters, so "10.png" comes before "2.png" unless the numbers are padded with zeros.
    std::sort(names.begin(), names.end());
    // One time per mask, checked before the first frame: a first pass that
    // keeps nothing and stops at one time too many, then the run's own pass.
    std::unique_ptr<TimestampFile> times;
    if (!open_times(dir, times, error))
        return nullptr;
    if (times) {
        std::size_t count = 0;
        std::int64_t t = 0;
        int r = 0;
        // Stops at one time more than there are masks, however long the file is. For 3 masks, a
        // file with 5 times stops at 4 and is reported as "more than 3"; one with 2 is reported as
        // 2.
        while (count <= names.size() && (r = times->next(t, error)) > 0)
            ++count;
        if (r < 0)
            return nullptr;
        if (count != names.size()) {
            error = printable(times->path()) + ": has " + (count > names.size() ? "more than " : "") +
                    std::to_string(std::min(count, names.size())) + " times for " + std::to_string(names.size()) +
                    " masks";
            return nullptr;
        }
        // The counting pass has used up the file, so it is opened again to start from its first
        // time.
        times.reset();
        if (!open_times(dir, times, error))
            return nullptr;
    }
    const fs::path base(dir);
    // Shared, because std::function copies its callable: the copies then hold one list instead of
    // one each.
    auto paths = std::make_shared<std::vector<std::string>>();
    for (const auto& n : names)
        paths->push_back((base / n).string());
    const auto count = static_cast<long long>(paths->size());
    auto path_of = [paths](long long n) -> std::optional<std::string> {
        if (n < 0 || n >= static_cast<long long>(paths->size()))
            return std::nullopt;
        return (*paths)[static_cast<std::size_t>(n)];
    };
    return std::make_unique<MaskSequence>(path_of, count, fps, std::move(times));
}

// Numbering may start at 0 or 1; whichever exists first is frame 0. The number of masks is not
// known beforehand, so a timestamps file that is too short shows only when next() runs out of
// times.
std::unique_ptr<FrameSource> open_mask_pattern(const MaskPattern& names, const std::string& pattern, double fps,
                                               std::string& error) {
    std::error_code ec;
    long long first = 0;
    if (!fs::exists(names.format(0), ec)) {
        first = 1;
        if (!fs::exists(names.format(1), ec)) {
            error = printable(pattern) + ": no mask file " + printable(names.format(0)) + " or " +
                    printable(names.format(1));
            return nullptr;
        }
    }
    // A pattern without a folder part, such as "m%d.png", has an empty parent, and timestamps.txt
    // is then looked for in the current folder.
    fs::path dir = fs::path(names.format(first)).parent_path();
    if (dir.empty())
        dir = ".";
    std::unique_ptr<TimestampFile> times;
    if (!open_times(dir, times, error))
        return nullptr;
    // The first number without a file ends the sequence: with 0, 1 and 3 present, only two frames
    // are read. `names` is captured by value, since the caller's pattern is gone by the time
    // frames are read.
    auto path_of = [names, first](long long n) -> std::optional<std::string> {
        std::string path = names.format(first + n);
        std::error_code e;
        if (!fs::exists(path, e))
            return std::nullopt;
        return path;
    };
    return std::make_unique<MaskSequence>(path_of, -1, fps, std::move(times));
}

// A sequence of one mask. It gets no timestamps file, even if one lies beside it, so its time is
// 0.
std::unique_ptr<FrameSource> open_mask_file(const std::string& path, double fps) {
    auto path_of = [path](long long n) -> std::optional<std::string> {
        if (n != 0)
            return std::nullopt;
        return path;
    };
    return std::make_unique<MaskSequence>(path_of, 1, fps, nullptr);
}

// Tries what exists before it reads the name as a pattern, so a file whose own name holds a %
// still opens. `status` is the exit status to use on failure: 1 in general, 2 for bad usage and
// 130 for an interruption.
std::unique_ptr<FrameSource> open_input(const std::string& input, const VideoOptions& options, double fps,
                                        std::string& error, int& status) {
    status = 1;
    std::error_code ec;
    const fs::file_status st = fs::status(input, ec);
    if (fs::exists(st)) {
        if (fs::is_directory(st))
            return open_mask_folder(input, fps, error);
        // Only regular files are looked into, because bytes read from a pipe to test its format
        // would be lost to the decoder.
        if (fs::is_regular_file(st) && is_mask_image(input))
            return open_mask_file(input, fps);
        auto video = open_video(input, options, error, &status);
        // 130 is the shell's convention for a program ended by SIGINT, 128 + 2. It replaces
        // whatever open_video set, since the stop is the real cause.
        if (!video && options.stop && options.stop())
            status = 130;
        return video;
    }
    // A path that is simply not there may still be a pattern; any other error, such as a folder
    // that may not be searched, is reported as it is.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        error = printable(input) + ": " + ec.message();
        return nullptr;
    }
    if (input.find('%') != std::string::npos) {
        MaskPattern pattern;
        std::string reason;
        if (!pattern.parse(input, reason)) {
            status = 2;
            error = reason + ", and no file or folder has that name";
            return nullptr;
        }
        return open_mask_pattern(pattern, input, fps, error);
    }
    error = printable(input) + ": no such file or folder";
    return nullptr;
}

std::unique_ptr<FrameSource> open_demo() { return std::make_unique<DemoSource>(); }

} // namespace pelmora_tool
