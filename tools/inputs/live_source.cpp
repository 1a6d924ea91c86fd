// live_source.cpp - the reader thread of a camera or stream, and its handoff
// to the run loop.
#include "live_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "escape.h"
#include "mask_io.h"
#include "quiet_stderr.h"

namespace pelmora_tool {

namespace {

using steady = std::chrono::steady_clock;

std::int64_t ns_of(steady::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t wall_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool iequals(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

LiveTarget live_target(const std::string& input)
{
    LiveTarget t;
    if (input == "-") {
        t.kind = LiveKind::standard_input;
        t.url = "pipe:0";
        t.api = cv::CAP_FFMPEG;
        t.reconnects = false;
        return t;
    }
    if (starts_with(input, "/dev/video") && input.size() > 10 &&
        std::all_of(input.begin() + 10, input.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t.kind = LiveKind::camera;
        t.url = input;
        t.api = cv::CAP_V4L2;
        return t;
    }
    // scheme://..., the scheme being letters, digits, + - . from a letter.
    const auto colon = input.find("://");
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(input[0])) &&
        std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    }) &&
        !iequals(input.substr(0, colon), "file")) {
        t.kind = LiveKind::url;
        // Schemes are case-insensitive; FFmpeg knows its protocols in lower case.
        t.url = input;
        std::transform(t.url.begin(), t.url.begin() + static_cast<std::ptrdiff_t>(colon), t.url.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        t.api = cv::CAP_FFMPEG;
    }
    return t;
}

std::string mask_password(const std::string& text)
{
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("://", from)) != std::string::npos;) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text, from, start - from);
        const std::string authority = text.substr(start, end - start);
        const auto user_end = authority.rfind('@');
        if (user_end == std::string::npos) {
            out += authority;
        } else {
            const std::string user = authority.substr(0, user_end);
            const auto colon = user.find(':');
            out += (colon == std::string::npos ? user : user.substr(0, colon) + ":***") + authority.substr(user_end);
        }
        from = end;
    }
    out.append(text, from, std::string::npos);
    return printable(out);
}

std::size_t queue_limit(std::size_t frame_bytes, std::size_t frames, std::size_t bytes)
{
    // One frame always waits: every frame within the background model's
    // bound (3 bytes a pixel) fits in the default 256 MB.
    return std::max<std::size_t>(1, std::min(bytes / std::max<std::size_t>(1, frame_bytes), frames));
}

std::int64_t LiveClock::stamp(std::int64_t wall_ns, std::int64_t steady_ns, double stream_msec)
{
    std::int64_t t = wall_ns;
    if (mode_ == LiveClockMode::stream && std::isfinite(stream_msec) && std::fabs(stream_msec) < 9e12) {
        const auto stream_ns = static_cast<std::int64_t>(std::llround(stream_msec * 1e6));
        if (!anchored_) {
            offset_ = wall_ns - stream_ns;
            anchored_ = true;
        }
        t = offset_ + stream_ns;
    }
    if (!first_ && t <= prev_) {
        // Not after the last time: the monotonic clock says how far to go on.
        const std::int64_t step = std::max<std::int64_t>(1, steady_ns - prev_steady_);
        t = prev_ > std::numeric_limits<std::int64_t>::max() - step ? prev_ : prev_ + step;
        if (mode_ == LiveClockMode::stream)
            anchored_ = false;  // the stream went back (a restart): place it anew
    }
    first_ = false;
    prev_ = t;
    prev_steady_ = steady_ns;
    return t;
}

namespace {

std::atomic<bool> g_reader_left{false};

// FFmpeg's log goes to descriptor 2; one capture of it for the process,
// made on the main thread before the reader starts.
DecoderMessages& decoder_messages()
{
    static DecoderMessages store;
    return store;
}

struct Captured {
    cv::Mat image;
    std::int64_t time_ns = 0;
    double outage_s = 0;  // time without frames before this one (after a loss)
};

// What the reader thread and the run loop share; kept alive by both.
struct Shared {
    std::mutex m;
    std::condition_variable ready, wake, room;
    std::deque<Captured> queue;
    std::vector<cv::Mat> spare;  // buffers to decode into again
    std::vector<std::string> messages;
    LiveCounts counts;
    bool overflowing = false;
    bool ended = false;      // standard input's end
    std::string failure;     // the reader gave up
    int failure_status = 1;  // 2: the settings refuse the input (its frames are too large)
    bool done = false;       // the thread has left
    std::atomic<bool> quit{false};
};

class Reader {
public:
    Reader(std::shared_ptr<Shared> shared, std::string name, LiveTarget target, LiveOptions options)
        : s_(std::move(shared)), name_(std::move(name)), target_(std::move(target)), opt_(std::move(options)),
          clock_(opt_.clock)
    {
    }

    void run()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        try {
            loop();
        } catch (const std::exception& e) {
            fail(name_ + ": reader stopped (" + printable(e.what()) + ")");
        }
        std::lock_guard lock(s_->m);
        s_->done = true;
        s_->ready.notify_all();
    }

private:
    bool quit() const { return s_->quit || (opt_.stop && opt_.stop()); }

    void say(const std::string& line)
    {
        std::lock_guard lock(s_->m);
        s_->messages.push_back(mask_password(line));
    }
    void fail(const std::string& reason, int status = 1)
    {
        std::lock_guard lock(s_->m);
        s_->failure = mask_password(reason);
        s_->failure_status = status;
    }

    // Sleeps `seconds`, waking early for the stop.
    void pause(double seconds)
    {
        const auto until = steady::now() +
                           std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        std::unique_lock lock(s_->m);
        while (!quit() && steady::now() < until)
            s_->wake.wait_for(lock, std::min<steady::duration>(until - steady::now(), std::chrono::milliseconds(50)));
    }

    std::string decoder_said() const
    {
        const std::string said = messages_.last_message();
        return said.empty() ? "" : " (" + said + ")";
    }

    // Waits up to the stall timeout (or the stop) for standard input to hold
    // data or end, reading nothing; true when it ended without a byte.
    bool standard_input_empty() const
    {
        struct stat st {};
        if (fstat(STDIN_FILENO, &st) != 0)
            return false;
        if (S_ISREG(st.st_mode))
            return lseek(STDIN_FILENO, 0, SEEK_CUR) >= st.st_size;
        if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
            return false;
        const auto until = steady::now() + std::chrono::duration_cast<steady::duration>(
                                               std::chrono::duration<double>(opt_.stall_timeout));
        while (!quit() && steady::now() < until) {
            pollfd p{STDIN_FILENO, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 100) > 0) {
                int ready = 0;
                return (p.revents & (POLLHUP | POLLRDHUP)) != 0 && ioctl(STDIN_FILENO, FIONREAD, &ready) == 0 &&
                       ready == 0;
            }
        }
        return false;
    }

    // Why the input did not open when the decoder said nothing, or "".
    std::string silent_failure() const
    {
        if (target_.kind == LiveKind::standard_input)
            return " (no video stream that FFmpeg reads in it)";
        if (target_.kind == LiveKind::camera) {
            // OpenCV's V4L2 reader says nothing: the device's own error.
            const int fd = ::open(target_.url.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return " (" + std::string(std::strerror(errno)) + ")";
            ::close(fd);
            return " (the device gives no video: not a capture device, or in use by another program)";
        }
        return "";
    }

    // Frames of this size go on, or the settings refuse them for good.
    bool size_refused(std::int64_t width, std::int64_t height, std::string& why)
    {
        std::string reason;
        if (check_frame_size(width, height, reason))
            return false;
        why = ": " + reason;
        refused_ = true;
        return true;
    }

    // MJPEG is read as its JPEG files and decoded here: OpenCV's converter
    // keeps the first picture size (a smaller picture comes out as the old
    // one's stale rows), and a JPEG cut off by a stall is decoded as half a
    // picture. Not with --clock stream: raw packets carry no times.
    bool read_as_jpeg(cv::VideoCapture& capture) const
    {
        if (!jpeg_works_ || target_.api != cv::CAP_FFMPEG || opt_.clock != LiveClockMode::wall)
            return false;
        const auto tag = static_cast<std::uint32_t>(capture.get(cv::CAP_PROP_FOURCC));
        std::string fourcc;
        for (int i = 0; i < 4; ++i)
            fourcc.push_back(static_cast<char>(std::tolower(static_cast<int>((tag >> (8 * i)) & 0xff))));
        return (fourcc == "mjpe" || fourcc == "mjpg" || fourcc == "jpeg") && capture.set(cv::CAP_PROP_FORMAT, -1);
    }

    // Decodes the JPEG file of `packet` into `image` (8-bit BGR); "" or why not.
    std::string decode_jpeg(const cv::Mat& packet, cv::Mat& image)
    {
        const auto* data = packet.ptr<std::uint8_t>();
        std::size_t size = packet.total() * packet.elemSize();
        MaskHeader header;
        std::string reason;
        if (!read_jpeg_header(data, size, header, reason))
            return ": a frame could not be decoded (" + reason + ")";
        if (size_refused(header.width, header.height, reason))
            return reason;
        // Byte stuffing keeps FF D9 out of the data: without it at the end
        // (after padding) the picture was cut off.
        while (size > 2 && (data[size - 1] == 0 || data[size - 1] == '\r' || data[size - 1] == '\n'))
            --size;
        if (size < 4 || data[size - 2] != 0xff || data[size - 1] != 0xd9)
            return ": a picture was cut off";
        try {
            cv::imdecode(packet, cv::IMREAD_COLOR, &image);
        } catch (const cv::Exception& e) {
            image.release();
        }
        if (image.empty()) {
            // FFmpeg's decoder reads what the JPEG decoder does not (missing
            // tables): it takes the stream from the next connection on.
            jpeg_works_ = false;
            return ": a frame could not be decoded as JPEG" + decoder_said();
        }
        return "";
    }

    bool open(cv::VideoCapture& capture)
    {
        messages_.clear();
        const int timeout_ms = static_cast<int>(std::clamp(opt_.stall_timeout * 1000.0, 100.0, 3.6e6));
        try {
            if (target_.api == cv::CAP_FFMPEG)
                return capture.open(target_.url, target_.api,
                                    {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, timeout_ms, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                                     timeout_ms});
            return capture.open(target_.url, target_.api);
        } catch (const cv::Exception& e) {
            messages_.clear();
            last_error_ = " (" + printable(e.err) + ")";
            return false;
        }
    }

    // A decoded picture as 8-bit BGR, or a reason.
    std::string to_bgr(cv::Mat& image)
    {
        if (image.type() == CV_8UC3)
            return "";
        if (image.depth() != CV_8U)
            return "unsupported frame format";
        if (image.channels() == 1)
            cv::cvtColor(image, converted_, cv::COLOR_GRAY2BGR);
        else if (image.channels() == 4)
            cv::cvtColor(image, converted_, cv::COLOR_BGRA2BGR);
        else
            return "unsupported frame format";
        std::swap(image, converted_);
        return "";
    }

    void hand_over(cv::Mat& image, std::int64_t time_ns, double outage_s, steady::time_point arrival)
    {
        std::unique_lock lock(s_->m);
        ++s_->counts.frames;
        s_->counts.last_frame = arrival;
        const std::size_t bytes = std::max<std::size_t>(1, image.total() * image.elemSize());
        const std::size_t limit = opt_.every_frame ? queue_limit(bytes, opt_.queue_frames, opt_.queue_bytes) : 1;
        // A pipe loses nothing: with every_frame, standard input waits for room.
        if (opt_.every_frame && !target_.reconnects)
            while (s_->queue.size() >= limit && !quit())
                s_->room.wait_for(lock, std::chrono::milliseconds(50));
        if (s_->queue.size() >= limit) {
            ++s_->counts.skipped;
            if (!opt_.every_frame) {
                // Newest first: the waiting frame gives way. An outage it
                // carried goes on with the new one.
                Captured& slot = s_->queue.back();
                std::swap(slot.image, image);
                slot.time_ns = time_ns;
                slot.outage_s = std::max(slot.outage_s, outage_s);
            } else if (!s_->overflowing) {
                s_->overflowing = true;
                s_->messages.push_back(name_ + ": the frame queue is full (" + std::to_string(limit) +
                                       " frames): frames are dropped until the tracker catches up");
            }
            return;
        }
        if (s_->queue.size() * 2 < limit)
            s_->overflowing = false;
        Captured c;
        std::swap(c.image, image);
        c.time_ns = time_ns;
        c.outage_s = outage_s;
        s_->queue.push_back(std::move(c));
        if (!s_->spare.empty()) {
            image = std::move(s_->spare.back());
            s_->spare.pop_back();
        }
        s_->ready.notify_one();
    }

    // One try: opens, reads until the stream is lost, and returns the
    // frames it had (0: the try failed), with the reason in why.
    long long connect(cv::Mat& image, bool& first_frame_seen, steady::time_point& last, std::string& why)
    {
        cv::VideoCapture capture;
        last_error_.clear();
        refused_ = false;
        if (target_.kind == LiveKind::standard_input && standard_input_empty()) {
            why = " (standard input is empty)";
            return 0;
        }
        const steady::time_point started = steady::now();
        if (!open(capture)) {
            const double took = std::chrono::duration<double>(steady::now() - started).count();
            why = !last_error_.empty()               ? last_error_
                  : !decoder_said().empty()          ? decoder_said()
                  : took >= opt_.stall_timeout * 0.9 ? " (no answer within " + seconds_text(took) + ")"
                                                     : silent_failure();
            return 0;
        }
        // The stream's header gives the size before a frame is decoded.
        const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH), height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        if (width >= 1 && height >= 1 && width < 1e12 && height < 1e12 &&
            size_refused(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), why))
            return 0;
        const bool jpeg = read_as_jpeg(capture);
        clock_.reconnected();
        long long frames = 0;
        cv::Size size;  // of this connection's pictures
        // A read that ran into the timeout may still give the frames the
        // decoder held: the stall is the time of that read.
        double slow_read = 0;
        while (!quit()) {
            // What the decoder says is kept for this frame only.
            messages_.clear();
            const steady::time_point asked = steady::now();
            const bool got = capture.grab();
            const double took = std::chrono::duration<double>(steady::now() - asked).count();
            if (took >= opt_.stall_timeout * 0.9)
                slow_read = std::max(slow_read, took);
            if (!got) {
                if (quit())
                    break;
                if (slow_read > 0)
                    why = ": no frame for " + seconds_text(slow_read);
                else
                    why = std::string(frames == 0 ? ": no frame could be read" : ": end of stream") + decoder_said();
                break;
            }
            const steady::time_point arrival = steady::now();
            const double stream_msec = capture.get(cv::CAP_PROP_POS_MSEC);
            if (jpeg) {
                if (!capture.retrieve(packet_) || packet_.empty()) {
                    why = ": a frame could not be read" + decoder_said();
                    break;
                }
                if (const std::string bad = decode_jpeg(packet_, image); !bad.empty()) {
                    why = bad;
                    break;
                }
            } else {
                if (!capture.retrieve(image) || image.empty()) {
                    why = ": a frame could not be decoded" + decoder_said();
                    break;
                }
                // OpenCV's converter keeps the first picture size: at a larger
                // one it fails (FFmpeg's scaler says so) and gives the last
                // good picture again. A new connection decodes the new size.
                if (const std::string said = messages_.last_message();
                    !said.empty() && said.find("Slice parameters") != std::string::npos) {
                    why = ": the picture changed size";
                    break;
                }
                // A read that ran into the timeout and made the decoder
                // complain gave what arrived of a picture cut off.
                if (took >= opt_.stall_timeout * 0.9 && !messages_.last_message().empty()) {
                    why = ": a picture was cut off" + decoder_said();
                    break;
                }
                if (const std::string bad = to_bgr(image); !bad.empty()) {
                    why = ": " + bad;
                    break;
                }
            }
            if (size_refused(image.cols, image.rows, why))
                break;
            if (size.empty())
                size = image.size();
            else if (image.size() != size) {
                why = ": the picture changed size";
                break;
            }
            double outage = 0;
            if (!first_frame_seen)
                first_frame_seen = true;
            else if (frames == 0) {
                outage = std::chrono::duration<double>(arrival - last).count();
                std::lock_guard lock(s_->m);
                ++s_->counts.reconnects;
                s_->messages.push_back(name_ + " reconnected after " + seconds_text(outage));
            }
            const std::int64_t t = clock_.stamp(wall_now_ns(), ns_of(arrival), stream_msec);
            hand_over(image, t, outage, arrival);
            last = arrival;
            if (took < opt_.stall_timeout * 0.9)
                slow_read = 0;
            ++frames;
        }
        if (slow_read > 0 && why.find("cut off") != std::string::npos)
            why += " after no data for " + seconds_text(slow_read);
        return frames;
    }

    void loop()
    {
        double backoff = opt_.initial_backoff;
        long long failed = 0;  // tries in a row without a frame
        bool seen = false, lost = false;
        steady::time_point last{};
        cv::Mat image;
        while (!quit()) {
            std::string why;
            const steady::time_point began = steady::now();
            const long long frames = connect(image, seen, last, why);
            const bool lasted = steady::now() - began > std::chrono::seconds(5);
            if (quit())
                break;
            if (refused_) {
                // The settings refuse what the camera sends: no retry helps.
                fail(name_ + why, 2);
                return;
            }
            if (!target_.reconnects && frames > 0) {
                std::lock_guard lock(s_->m);
                s_->ended = true;
                s_->ready.notify_all();
                return;
            }
            if (frames > 0) {
                failed = 0;
                lost = true;
                say(name_ + " lost" + why);
                // A restarted server is back at once: the first try comes
                // soon. A stream that keeps breaking at once backs off.
                if (lasted) {
                    backoff = opt_.initial_backoff;
                    pause(0.1);
                } else {
                    pause(backoff);
                    backoff = std::min(backoff * 2, opt_.max_backoff);
                }
                continue;
            }
            ++failed;
            if (!target_.reconnects || (opt_.reconnect_attempts > 0 && failed >= opt_.reconnect_attempts)) {
                fail(name_ + ": cannot " + (seen ? "reconnect" : "open") +
                     (target_.reconnects
                          ? " after " + std::to_string(failed) + (failed == 1 ? " attempt" : " attempts")
                          : std::string()) +
                     why);
                return;
            }
            if (failed == 1 && !lost)
                say(name_ + ": cannot open" + why + "; retrying");
            pause(backoff);
            backoff = std::min(backoff * 2, opt_.max_backoff);
        }
    }

    std::shared_ptr<Shared> s_;
    std::string name_;
    LiveTarget target_;
    LiveOptions opt_;
    LiveClock clock_;
    DecoderMessages& messages_ = decoder_messages();
    std::string last_error_;
    cv::Mat converted_, packet_;
    bool refused_ = false;    // the last frame's size is refused by the settings
    bool jpeg_works_ = true;  // MJPEG is decoded from its JPEG files
};

class LiveVideoSource final : public LiveSource {
public:
    LiveVideoSource(std::string name, const LiveOptions& options)
        : name_(std::move(name)), options_(options), shared_(std::make_shared<Shared>())
    {
    }
    ~LiveVideoSource() override
    {
        shared_->quit = true;
        shared_->wake.notify_all();
        if (!thread_.joinable())
            return;
        // An open or read in progress ends at its timeout at the latest; the
        // run does not wait that long on it.
        std::unique_lock lock(shared_->m);
        const bool left = shared_->ready.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->done; });
        lock.unlock();
        if (left) {
            thread_.join();
        } else {
            thread_.detach();
            g_reader_left = true;
        }
    }

    void start(const LiveTarget& target)
    {
        auto reader = std::make_shared<Reader>(shared_, name_, target, options_);
        thread_ = std::thread([reader] { reader->run(); });
    }

    ReadResult next(Frame& frame, std::string& error) override
    {
        Captured c;
        {
            std::unique_lock lock(shared_->m);
            if (!shared_->ready.wait_for(lock, kWait, [&] {
                    return !shared_->queue.empty() || shared_->ended || !shared_->failure.empty() || shared_->done;
                }))
                return ReadResult::idle;
            if (shared_->queue.empty()) {
                if (!shared_->failure.empty()) {
                    error = shared_->failure;
                    return ReadResult::error;
                }
                return shared_->done || shared_->ended ? ReadResult::end : ReadResult::idle;
            }
            c = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            shared_->room.notify_one();
            // The picture before is done with: decoded into again.
            if (!current_.empty() && shared_->spare.size() < 2)
                shared_->spare.push_back(std::move(current_));
        }
        current_ = std::move(c.image);
        frame.restart = c.outage_s > options_.reset_after && frames_ > 0;
        if (current_.size() != size_) {
            // A new size: a new background model, and a fresh tracker.
            model_ = cv::createBackgroundSubtractorMOG2(options_.bg_history, options_.bg_threshold, true);
            frame.restart = frames_ > 0;
            size_ = current_.size();
        }
        model_->apply(current_, foreground_);
        // MOG2 marks shadows 127: they are background here.
        cv::compare(foreground_, 255, frame.mask, cv::CMP_EQ);
        frame.view = current_;
        frame.time_ns = c.time_ns;
        ++frames_;
        return ReadResult::frame;
    }

    LiveCounts counts() const override
    {
        std::lock_guard lock(shared_->m);
        return shared_->counts;
    }
    int failure_status() const override
    {
        std::lock_guard lock(shared_->m);
        return shared_->failure_status;
    }
    std::vector<std::string> take_messages() override
    {
        std::lock_guard lock(shared_->m);
        std::vector<std::string> out;
        out.swap(shared_->messages);
        return out;
    }
    std::string name() const override { return name_; }
    double fps() const override { return 25.0; }

private:
    std::string name_;
    LiveOptions options_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    cv::Mat current_, foreground_;
    cv::Size size_;
    cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
    long long frames_ = 0;
};

}  // namespace

bool live_reader_left_running() { return g_reader_left; }

std::unique_ptr<LiveSource> open_live(const std::string& input, const LiveTarget& target, const LiveOptions& options,
                                      std::string& error)
{
    if (target.kind == LiveKind::none) {
        error = mask_password(input) + ": not a live input";
        return nullptr;
    }
    // FFmpeg reads its options at every open. The probe is kept within the
    // stall timeout, so that an open does not run into it.
    if (target.api == cv::CAP_FFMPEG) {
        const long long analyze_us = static_cast<long long>(std::clamp(options.stall_timeout / 2, 0.1, 5.0) * 1e6);
        std::string ffmpeg_options = "analyzeduration;" + std::to_string(analyze_us);
        if (target.kind == LiveKind::url &&
            (starts_with(target.url, "rtsp://") || starts_with(target.url, "rtsps://")))
            ffmpeg_options += "|rtsp_transport;" + options.rtsp_transport;
        setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", ffmpeg_options.c_str(), 1);
    }
    try {
        decoder_messages();
        auto source = std::make_unique<LiveVideoSource>(mask_password(input), options);
        source->start(target);
        return source;
    } catch (const std::exception& e) {
        error = mask_password(input) + ": cannot start the reader thread (" + printable(e.what()) + ")";
        return nullptr;
    }
}

}  // namespace pelmora_tool
