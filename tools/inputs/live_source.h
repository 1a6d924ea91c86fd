// live_source.h - cameras and streams: a network URL, standard input ("-")
// or a V4L2 capture device, read by a thread of their own.
//
// The reader thread owns the connection: it opens the stream (FFmpeg's own
// libraries, whose interrupt callback bounds every wait; OpenCV's V4L2
// reader for a camera), decodes each frame at its own size as it arrives and
// stamps it, and hands it over newest first (a frame the
// tracker had no time for is replaced and counted as skipped) or, with
// every_frame, through a bounded queue (a full queue drops the new frame,
// counted, and says so once). A stall, a read error or the end of a network
// stream reopens it with backoff (0.5 s doubling to 30 s); the losses and
// recoveries are lines for standard error, taken by the run loop.
#ifndef PELMORA_TOOLS_LIVE_SOURCE_H
#define PELMORA_TOOLS_LIVE_SOURCE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sources.h"

namespace pelmora_tool {

enum class LiveKind { none, url, standard_input, camera };

// What a live input is opened as: a URL by its scheme (rtsp, rtsps, http,
// https, udp, rtp, srt, tcp, ...), "-" (read as "pipe:0"), or /dev/videoN
// (a camera through V4L2, never read as a byte stream); none for the rest,
// which are files.
struct LiveTarget {
    LiveKind kind = LiveKind::none;
    std::string url;        // what the decoder opens
    int api = 0;            // OpenCV's capture API for it
    bool reconnects = true; // false for standard input: its end is the end
};
LiveTarget live_target(const std::string& input);

// `text` with the password of every URL in it replaced by ***
// (rtsp://user:***@host/...), and made printable.
std::string mask_password(const std::string& text);

enum class LiveClockMode { wall, stream };

// Frame times of a live source in ns since the epoch, never going back.
// wall: the system clock at arrival; when it is not after the last time
// (the clock stepped back), the last time plus the monotonic time since.
// stream: the stream's own times, placed on the wall clock at the first
// frame of each connection (so an outage shows as a gap), and likewise
// never going back.
class LiveClock {
public:
    explicit LiveClock(LiveClockMode mode) : mode_(mode) {}
    // A new connection: the next stream time starts a new offset.
    void reconnected() { anchored_ = false; }
    std::int64_t stamp(std::int64_t wall_ns, std::int64_t steady_ns, double stream_msec);

private:
    LiveClockMode mode_;
    bool anchored_ = false, first_ = true;
    std::int64_t offset_ = 0, prev_ = 0, prev_steady_ = 0;
};

struct LiveOptions {
    // The motion model and its options; bg_history and bg_threshold are MOG2's.
    MotionSettings motion;
    int bg_history = 500;
    double bg_threshold = 16.0;
    std::string rtsp_transport = "tcp";
    double stall_timeout = 10.0;      // seconds without a frame that make a loss
    long long reconnect_attempts = 0; // failed opens in a row before giving up; 0: never give up
    double reset_after = 10.0;        // an outage longer than this restarts the tracks
    bool every_frame = false;
    // The every_frame queue: this many frames, fewer when they would take
    // more than queue_bytes (at least 1).
    std::size_t queue_frames = 64, queue_bytes = std::size_t{256} << 20;
    LiveClockMode clock = LiveClockMode::wall;
    double initial_backoff = 0.5, max_backoff = 30.0;
    std::function<bool()> stop; // true once the run is to end
};

// How many frames of frame_bytes each the every_frame queue holds: at most
// `frames`, and no more than fit in `bytes`, but at least one.
std::size_t queue_limit(std::size_t frame_bytes, std::size_t frames, std::size_t bytes);

// Counts of the reader, read at any time.
struct LiveCounts {
    long long frames = 0, skipped = 0, reconnects = 0;
    std::chrono::steady_clock::time_point last_frame{};
};

class LiveSource : public FrameSource {
public:
    // next() waits at most this long for a frame, then says idle.
    static constexpr std::chrono::milliseconds kWait{100};
    // frame.restart is set on the first frame after an outage longer than
    // reset_after, or of a new size; frame.view is the picture. error: the
    // reader gave up (reconnect_attempts), or an unusable frame.
    ReadResult next(Frame& frame, std::string& error) override = 0;
    virtual LiveCounts counts() const = 0;
    // After an error: 2 when the settings refuse the input for good (frames
    // above --max-pixels or the background model's bound, an ignore mask
    // that does not fit them), else 1.
    virtual int failure_status() const = 0;
    // Lines for standard error since the last call (losses, recoveries, a
    // full queue), passwords masked.
    virtual std::vector<std::string> take_messages() = 0;
    // The input as it may be shown.
    virtual std::string name() const = 0;
};

// True once a source was destroyed while its reader was still inside an
// open or a read (it ends at its timeout): the process should then leave
// with _Exit, without running static destructors under that thread.
bool live_reader_left_running();

// Starts the reader thread on a live target. The first connection is made
// by the thread, so this does not wait for the camera.
std::unique_ptr<LiveSource> open_live(const std::string& input, const LiveTarget& target, const LiveOptions& options,
                                      std::string& error);

} // namespace pelmora_tool

#endif
