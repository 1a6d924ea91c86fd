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
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "escape.h"
#include "mask_io.h"
#include "quiet_stderr.h"

namespace pelmora_tool {

namespace {

using steady = std::chrono::steady_clock;

std::int64_t ns_of(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// rfind() with position 0 tries the start of s only, so a long string is not searched through.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool iequals(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

LiveTarget live_target(const std::string& input) {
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

namespace {

// A query parameter that carries a credential: its name without case,
// '-', '_' or '.', %-escapes decoded, is one of the usual names or ends in
// one (access_token, X-Amz-Signature, streamkey).
bool is_credential_name(std::string_view name) {
    std::string key;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            c = static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
        if (c != '-' && c != '_' && c != '.')
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static constexpr std::string_view exact[] = {"pass",      "pw",  "passphrase", "authorization", "sig", "session",
                                                 "sessionid", "sid", "credential", "credentials"};
    static constexpr std::string_view ends[] = {"password", "passwd", "pwd",       "token",
                                                "secret",   "key",    "signature", "auth"};
    return std::find(std::begin(exact), std::end(exact), key) != std::end(exact) ||
           std::any_of(std::begin(ends), std::end(ends), [&](std::string_view e) { return key.ends_with(e); });
}

// Where a query parameter's value ends: at '&', ';', '#', a space or a
// quote, or at ": " (a message's reason after the URL).
std::size_t value_end(const std::string& text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && !std::strchr("&;#\"'", text[end]) &&
           !std::isspace(static_cast<unsigned char>(text[end])) &&
           !(text[end] == ':' && (end + 1 == text.size() || text[end + 1] == ' ')))
        ++end;
    return end;
}

} // namespace

std::string mask_password(const std::string& text) {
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
        // The path as it is; in the query, each credential's value becomes ***.
        from = end;
        while (end < text.size() && text[end] != '?' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])) && text.compare(end, 3, "://") != 0)
            ++end;
        if (end < text.size() && text[end] == '?') {
            for (++end;;) {
                const std::size_t param = end, stop = value_end(text, param);
                const std::size_t equals = text.find('=', param);
                if (equals != std::string::npos && equals < stop &&
                    is_credential_name(std::string_view(text).substr(param, equals - param))) {
                    out.append(text, from, equals + 1 - from);
                    out += "***";
                    from = stop;
                }
                end = stop;
                if (end >= text.size() || (text[end] != '&' && text[end] != ';'))
                    break;
                ++end;
            }
        }
        out.append(text, from, end - from);
        from = end;
    }
    out.append(text, from, std::string::npos);
    return printable(out);
}

std::size_t queue_limit(std::size_t frame_bytes, std::size_t frames, std::size_t bytes) {
    // One frame always waits: every frame within the background model's
    // bound (3 bytes a pixel) fits in the default 256 MB.
    return std::max<std::size_t>(1, std::min(bytes / std::max<std::size_t>(1, frame_bytes), frames));
}

std::int64_t LiveClock::stamp(std::int64_t wall_ns, std::int64_t steady_ns, double stream_msec) {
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
            anchored_ = false; // the stream went back (a restart): place it anew
    }
    first_ = false;
    prev_ = t;
    prev_steady_ = steady_ns;
    return t;
}

namespace {

// Set when a source lets its reader go unfinished, and never set back: from then on the process
// must not run static destructors, as the thread may still use what they destroy.
std::atomic<bool> g_reader_left{false};

// FFmpeg's log goes to descriptor 2; one capture of it for the process,
// made on the main thread before the reader starts.
DecoderMessages& decoder_messages() {
    static DecoderMessages store;
    return store;
}

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A stream read with FFmpeg's own calls, frame by frame: every frame comes
// at its own size (OpenCV's reader converts at the first size for ever), a
// packet cut off by a stall is seen, and every wait ends at the timeout or
// the stop (the interrupt callback).
class AvStream {
public:
    // `options`: FFmpeg's options as "name;value|...".
    AvStream(std::string url, std::string options, std::function<bool()> quit, double timeout_s,
             DecoderMessages& messages)
        : url_(std::move(url)), options_(std::move(options)), quit_(std::move(quit)),
          timeout_(std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout_s))),
          messages_(messages) {}
    ~AvStream() {
        sws_freeContext(scaler_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
    }
    AvStream(const AvStream&) = delete;
    AvStream& operator=(const AvStream&) = delete;

    // False with " (why)" in `why`, or "" when the reason is the timeout.
    bool open(std::string& why) {
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        format_ = avformat_alloc_context();
        if (!packet_ || !frame_ || !format_) {
            why = " (out of memory)";
            return false;
        }
        format_->interrupt_callback = {&AvStream::interrupted, this};
        AVDictionary* dict = nullptr;
        av_dict_parse_string(&dict, options_.c_str(), ";", "|", 0);
        deadline_ = steady::now() + timeout_;
        int r = avformat_open_input(&format_, url_.c_str(), nullptr, &dict);
        av_dict_free(&dict);
        if (r >= 0)
            r = avformat_find_stream_info(format_, nullptr);
        if (r >= 0 && (r = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) >= 0) {
            index_ = r;
            const AVCodecParameters* par = format_->streams[index_]->codecpar;
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            if (!codec) {
                why = std::string(" (no decoder for ") + avcodec_get_name(par->codec_id) + ")";
                return false;
            }
            decoder_ = avcodec_alloc_context3(codec);
            if (decoder_) {
                // Slices only: frame threads would hold frames back (latency,
                // and a frame no longer follows its packet).
                decoder_->thread_count = 0;
                decoder_->thread_type = FF_THREAD_SLICE;
            }
            if (!decoder_ || (r = avcodec_parameters_to_context(decoder_, par)) < 0 ||
                (r = avcodec_open2(decoder_, codec, nullptr)) < 0) {
                why = decoder_ ? " (" + av_error(r) + ")" : " (out of memory)";
                return false;
            }
            jpeg_ = par->codec_id == AV_CODEC_ID_MJPEG;
            return true;
        }
        if (steady::now() >= deadline_ || quit_())
            return false;
        if (const std::string said = messages_.last_message(); !said.empty())
            why = " (" + said + ")";
        else if (r == AVERROR_INVALIDDATA || r == AVERROR_STREAM_NOT_FOUND)
            why = " (no video stream that FFmpeg reads in it)";
        else
            why = " (" + av_error(r) + ")";
        return false;
    }

    // The grabbed frame's size, before it is converted.
    cv::Size frame_size() const { return cut_ ? cv::Size() : cv::Size(frame_->width, frame_->height); }

    // How long the read that ran into the timeout waited, or 0.
    double stalled() const { return stalled_s_; }

    // The size the stream's header gives, or 0x0.
    cv::Size header_size() const {
        const AVCodecParameters* par = format_->streams[index_]->codecpar;
        return par->width > 0 && par->height > 0 ? cv::Size(par->width, par->height) : cv::Size();
    }

    // Waits for the next frame (false at the end, an error, the timeout or
    // the stop; the frames the decoder held come first).
    bool grab() {
        cut_ = false;
        for (;;) {
            int r = avcodec_receive_frame(decoder_, frame_);
            if (r == 0)
                return true;
            if (r != AVERROR(EAGAIN) || draining_)
                return false;
            deadline_ = steady::now() + timeout_;
            const steady::time_point asked = steady::now();
            r = av_read_frame(format_, packet_);
            if (r < 0) {
                // Ran into the timeout: the frames the decoder holds come
                // first, then the stall.
                if (steady::now() >= deadline_)
                    stalled_s_ = std::chrono::duration<double>(steady::now() - asked).count();
                draining_ = true;
                avcodec_send_packet(decoder_, nullptr);
                continue;
            }
            if (packet_->stream_index != index_) {
                av_packet_unref(packet_);
                continue;
            }
            if (jpeg_ && !whole_jpeg(packet_->data, packet_->size)) {
                // What arrived of a picture before the stall: never decoded.
                av_packet_unref(packet_);
                cut_ = true;
                return true;
            }
            // A demuxer marks a packet it could not read whole (and one after
            // a gap in a transport stream, which the decoder conceals).
            damaged_ = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0;
            r = avcodec_send_packet(decoder_, packet_);
            av_packet_unref(packet_);
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA)
                return false;
        }
    }

    // The grabbed frame as 8-bit BGR (luma: its 8-bit luma plane), with its
    // stream time; "" or ": why".
    std::string retrieve(cv::Mat& image, double& msec, bool slow, bool luma) {
        // A read that ran into the timeout and gave a damaged frame (or made
        // the decoder complain) gave what arrived of a picture cut off.
        if (cut_ || (slow && (damaged_ || frame_->decode_error_flags != 0 ||
                              (frame_->flags & AV_FRAME_FLAG_CORRUPT) || !messages_.last_message().empty()))) {
            av_frame_unref(frame_);
            return ": a picture was cut off";
        }
        const int w = frame_->width, h = frame_->height;
        const AVStream* st = format_->streams[index_];
        msec = frame_->best_effort_timestamp == AV_NOPTS_VALUE
                   ? std::numeric_limits<double>::quiet_NaN()
                   : static_cast<double>(frame_->best_effort_timestamp) * av_q2d(st->time_base) * 1000.0;
        if (luma && has_luma_plane(static_cast<AVPixelFormat>(frame_->format))) {
            // The Y plane as it is: no colour conversion.
            image.create(h, w, CV_8UC1);
            for (int y = 0; y < h; ++y)
                std::memcpy(image.ptr(y), frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                            static_cast<std::size_t>(w));
            av_frame_unref(frame_);
            return "";
        }
        scaler_ = sws_getCachedContext(scaler_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h,
                                       luma ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                                       nullptr);
        if (scaler_ == nullptr) {
            const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format));
            return ": a frame could not be converted (" + std::string(format != nullptr ? format : "?") + ")";
        }
        image.create(h, w, luma ? CV_8UC1 : CV_8UC3);
        std::uint8_t* dst[4] = {image.data, nullptr, nullptr, nullptr};
        int dst_step[4] = {static_cast<int>(image.step[0]), 0, 0, 0};
        sws_scale(scaler_, frame_->data, frame_->linesize, 0, h, dst, dst_step);
        av_frame_unref(frame_);
        return "";
    }

private:
    // Formats whose first plane is 8-bit luma, one byte a pixel: planar and
    // semi-planar YUV (JPEG's full range too) and grey.
    static bool has_luma_plane(AVPixelFormat format) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)) != 0)
            return false;
        if (d->nb_components < 1 || d->comp[0].depth != 8 || d->comp[0].step != 1 || d->comp[0].offset != 0 ||
            d->comp[0].shift != 0)
            return false;
        // Planar: no other component shares the first plane.
        for (int i = 1; i < d->nb_components; ++i)
            if (d->comp[i].plane == d->comp[0].plane)
                return false;
        return true;
    }

    static int interrupted(void* self) {
        auto* s = static_cast<AvStream*>(self);
        return s->quit_() || steady::now() >= s->deadline_;
    }

    // Byte stuffing keeps FF D9 out of JPEG data: without it at the end
    // (after padding) the picture was cut off.
    static bool whole_jpeg(const std::uint8_t* data, int size) {
        while (size > 2 && (data[size - 1] == 0 || data[size - 1] == '\r' || data[size - 1] == '\n'))
            --size;
        return size >= 4 && data[0] == 0xff && data[1] == 0xd8 && data[size - 2] == 0xff && data[size - 1] == 0xd9;
    }

    std::string url_, options_;
    std::function<bool()> quit_;
    steady::duration timeout_;
    DecoderMessages& messages_;
    steady::time_point deadline_{};
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int index_ = -1;
    bool jpeg_ = false, cut_ = false, damaged_ = false, draining_ = false;
    double stalled_s_ = 0;
};

struct Captured {
    cv::Mat image;
    std::int64_t time_ns = 0;
    double outage_s = 0; // time without frames before this one (after a loss)
};

// What the reader thread and the run loop share; kept alive by both.
struct Shared {
    std::mutex m;
    std::condition_variable ready, wake, room;
    std::deque<Captured> queue;
    std::vector<cv::Mat> spare; // buffers to decode into again
    std::vector<std::string> messages;
    LiveCounts counts;
    bool overflowing = false;
    bool ended = false;     // standard input's end
    std::string failure;    // the reader gave up
    int failure_status = 1; // 2: the settings refuse the input (its frames are too large)
    bool done = false;      // the thread has left
    std::atomic<bool> quit{false};
};

class Reader {
public:
    Reader(std::shared_ptr<Shared> shared, std::string name, LiveTarget target, LiveOptions options)
        : s_(std::move(shared)), name_(std::move(name)), target_(std::move(target)), opt_(std::move(options)),
          clock_(opt_.clock) {}

    void run() {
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
    // Two ways to end: the source's destructor sets quit, and the run's stop flag is polled
    // through opt_.stop, which may be empty.
    bool quit() const { return s_->quit || (opt_.stop && opt_.stop()); }

    void say(const std::string& line) {
        std::lock_guard lock(s_->m);
        s_->messages.push_back(mask_password(line));
    }
    void fail(const std::string& reason, int status = 1) {
        std::lock_guard lock(s_->m);
        s_->failure = mask_password(reason);
        s_->failure_status = status;
    }

    // Sleeps `seconds`, waking early for the stop.
    void pause(double seconds) {
        const auto until = steady::now() +
                           std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        std::unique_lock lock(s_->m);
        while (!quit() && steady::now() < until)
            s_->wake.wait_for(lock, std::min<steady::duration>(until - steady::now(), std::chrono::milliseconds(50)));
    }

    std::string decoder_said() const {
        const std::string said = messages_.last_message();
        return said.empty() ? "" : " (" + said + ")";
    }

    // Waits up to the stall timeout (or the stop) for standard input to hold
    // data or end, reading nothing; true when it ended without a byte.
    bool standard_input_empty() const {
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
    std::string silent_failure() const {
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
    bool size_refused(std::int64_t width, std::int64_t height, std::string& why) {
        std::string reason;
        if (check_frame_size(width, height, reason))
            return false;
        why = ": " + reason;
        refused_ = true;
        return true;
    }

    // A V4L2 camera through OpenCV.
    bool open(cv::VideoCapture& capture) {
        messages_.clear();
        try {
            return capture.open(target_.url, target_.api);
        } catch (const cv::Exception& e) {
            messages_.clear();
            last_error_ = " (" + printable(e.err) + ")";
            return false;
        }
    }

    // A decoded picture as 8-bit BGR, or a reason.
    std::string to_bgr(cv::Mat& image) {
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

    void hand_over(cv::Mat& image, std::int64_t time_ns, double outage_s, steady::time_point arrival) {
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
    // A connection through OpenCV (V4L2 cameras), with the calls of AvStream.
    class CvReader {
    public:
        explicit CvReader(Reader& r) : r_(r) {}
        bool open(std::string& why) {
            if (r_.open(capture_))
                return true;
            why = !r_.last_error_.empty() ? r_.last_error_ : r_.decoder_said();
            return false;
        }
        cv::Size header_size() const {
            const double w = capture_.get(cv::CAP_PROP_FRAME_WIDTH), h = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
            return w >= 1 && h >= 1 && w < 1e9 && h < 1e9 ? cv::Size(static_cast<int>(w), static_cast<int>(h))
                                                          : cv::Size();
        }
        bool grab() { return capture_.grab(); }
        double stalled() const { return 0; }       // a slow grab says it
        cv::Size frame_size() const { return {}; } // known once retrieved
        std::string retrieve(cv::Mat& image, double& msec, bool slow, bool luma) {
            msec = capture_.get(cv::CAP_PROP_POS_MSEC);
            if (!capture_.retrieve(image) || image.empty())
                return ": a frame could not be decoded" + r_.decoder_said();
            // A read that ran into the timeout and made the decoder complain
            // gave what arrived of a picture cut off.
            if (slow && !r_.messages_.last_message().empty())
                return ": a picture was cut off" + r_.decoder_said();
            const std::string bad = r_.to_bgr(image);
            if (bad.empty() && luma) {
                cv::cvtColor(image, r_.converted_, cv::COLOR_BGR2GRAY);
                std::swap(image, r_.converted_);
            }
            return bad.empty() ? "" : ": " + bad;
        }

    private:
        Reader& r_;
        cv::VideoCapture capture_;
    };

    long long connect(cv::Mat& image, bool& first_frame_seen, steady::time_point& last, std::string& why) {
        if (target_.api == cv::CAP_FFMPEG) {
            // The probe is kept within the stall timeout, so that an open
            // does not run into it.
            const long long analyze_us = static_cast<long long>(std::clamp(opt_.stall_timeout / 2, 0.1, 5.0) * 1e6);
            std::string options = "analyzeduration;" + std::to_string(analyze_us);
            if (starts_with(target_.url, "rtsp://") || starts_with(target_.url, "rtsps://"))
                options += "|rtsp_transport;" + opt_.rtsp_transport;
            AvStream stream(
                target_.url, options, [this] { return quit(); }, opt_.stall_timeout, messages_);
            return connect_with(stream, image, first_frame_seen, last, why);
        }
        CvReader capture(*this);
        return connect_with(capture, image, first_frame_seen, last, why);
    }

    // One try: opens, reads until the stream is lost, and returns the
    // frames it had (0: the try failed), with the reason in why.
    template <class Capture>
    long long connect_with(Capture& capture, cv::Mat& image, bool& first_frame_seen, steady::time_point& last,
                           std::string& why) {
        last_error_.clear();
        refused_ = false;
        if (target_.kind == LiveKind::standard_input && standard_input_empty()) {
            why = " (standard input is empty)";
            return 0;
        }
        messages_.clear();
        const steady::time_point started = steady::now();
        if (!capture.open(why)) {
            const double took = std::chrono::duration<double>(steady::now() - started).count();
            if (why.empty())
                why = took >= opt_.stall_timeout * 0.9 ? " (no answer within " + seconds_text(took) + ")"
                                                       : silent_failure();
            return 0;
        }
        // The stream's header gives the size before a frame is decoded.
        if (const cv::Size header = capture.header_size();
            !header.empty() && size_refused(header.width, header.height, why))
            return 0;
        clock_.reconnected();
        long long frames = 0;
        cv::Size size; // of this connection's pictures
        // A read that ran into the timeout may still give the frames the
        // decoder held: the stall is the time of that read.
        double slow_read = 0;
        while (!quit()) {
            // What the decoder says is kept for this frame only.
            messages_.clear();
            const steady::time_point asked = steady::now();
            const bool got = capture.grab();
            const double took = std::chrono::duration<double>(steady::now() - asked).count();
            const bool slow = took >= opt_.stall_timeout * 0.9;
            if (slow)
                slow_read = std::max(slow_read, took);
            if (!got) {
                if (quit())
                    break;
                if (slow_read > 0 || capture.stalled() > 0)
                    why = ": no frame for " + seconds_text(std::max(slow_read, capture.stalled()));
                else
                    why = std::string(frames == 0 ? ": no frame could be read" : ": end of stream") + decoder_said();
                break;
            }
            const steady::time_point arrival = steady::now();
            double stream_msec = 0;
            // Refused before it is converted (and, for OpenCV, once it is).
            if (const cv::Size decoded = capture.frame_size();
                !decoded.empty() && size_refused(decoded.width, decoded.height, why))
                break;
            if (const std::string bad = capture.retrieve(image, stream_msec, slow, luma_); !bad.empty()) {
                why = bad;
                if (slow_read > 0 && why.find("cut off") != std::string::npos)
                    why += " after no data for " + seconds_text(slow_read);
                break;
            }
            if (size_refused(image.cols, image.rows, why))
                break;
            if (size.empty())
                size = image.size();
            else if (image.size() != size) {
                // Tracks and the background model start again at the new
                // size. A network stream is reopened (docs/live.rst promises it,
                // and OpenCV's reader needs it); a pipe cannot be, and FFmpeg's
                // reader goes on at the new size.
                if (target_.reconnects) {
                    why = ": the picture changed size";
                    break;
                }
                say(name_ + ": the picture changed size from " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + " to " + std::to_string(image.cols) + "x" +
                    std::to_string(image.rows));
                size = image.size();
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
            if (!slow)
                slow_read = 0;
            ++frames;
        }
        return frames;
    }

    void loop() {
        double backoff = opt_.initial_backoff;
        long long failed = 0; // tries in a row without a frame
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
                // A pipe is not reopened: what ended it is said, unless its end.
                if (why.rfind(": end of stream", 0) != 0)
                    say(name_ + " lost" + why);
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
    cv::Mat converted_;
    bool refused_ = false; // the last frame's size is refused by the settings
    // Our motion model takes the luma only: frames are decoded to it.
    bool luma_ = opt_.motion.kind == MotionKind::pelmora;
};

MotionSettings model_settings(const LiveOptions& options) {
    MotionSettings s = options.motion;
    s.bg_history = options.bg_history;
    s.bg_threshold = options.bg_threshold;
    return s;
}

class LiveVideoSource final : public LiveSource {
public:
    LiveVideoSource(std::string name, const LiveOptions& options)
        : name_(std::move(name)), options_(options), shared_(std::make_shared<Shared>()) {}
    ~LiveVideoSource() override {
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

    void start(const LiveTarget& target) {
        auto reader = std::make_shared<Reader>(shared_, name_, target, options_);
        thread_ = std::thread([reader] { reader->run(); });
    }

    ReadResult next(Frame& frame, std::string& error) override {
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
        // A new size starts the motion model again, and a fresh tracker.
        bool refused = false, restarted = false;
        if (std::string why = model_.apply(current_, frame, refused, restarted); !why.empty()) {
            error = name_ + ": " + why;
            refused_ = refused;
            return ReadResult::error;
        }
        if (restarted) {
            frame.restart = true;
            std::lock_guard lock(shared_->m);
            shared_->messages.push_back(name_ + ": the motion model starts again at " +
                                        std::to_string(current_.cols) + "x" + std::to_string(current_.rows) +
                                        " (a new frame size)");
        }
        frame.view = current_;
        frame.time_ns = c.time_ns;
        ++frames_;
        return ReadResult::frame;
    }

    LiveCounts counts() const override {
        std::lock_guard lock(shared_->m);
        return shared_->counts;
    }
    int failure_status() const override {
        if (refused_)
            return 2;
        std::lock_guard lock(shared_->m);
        return shared_->failure_status;
    }
    std::vector<std::string> take_messages() override {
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
    cv::Mat current_;
    MotionModel model_{model_settings(options_)};
    bool refused_ = false; // the settings do not fit the frames
    long long frames_ = 0;
};

} // namespace

bool live_reader_left_running() { return g_reader_left; }

std::unique_ptr<LiveSource> open_live(const std::string& input, const LiveTarget& target, const LiveOptions& options,
                                      std::string& error) {
    if (target.kind == LiveKind::none) {
        error = mask_password(input) + ": not a live input";
        return nullptr;
    }
    // FFmpeg's errors only, as OpenCV sets it for files.
    av_log_set_level(AV_LOG_ERROR);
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

} // namespace pelmora_tool
