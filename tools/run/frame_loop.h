// frame_loop.h - what every run does with a frame: the tracker, the packed
// mask it is given, the events of the frame to the run's sinks, and the
// time spent in the tracker. The file run, the live run and a service's
// cameras drive it.
#ifndef PELMORA_TOOLS_FRAME_LOOP_H
#define PELMORA_TOOLS_FRAME_LOOP_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "counting.h"
#include "event_fanout.h"
#include "pelmora.h"
#include "run_tally.h"

namespace pelmora_tool {

class FrameLoop {
public:
    FrameLoop() { events_.add(tally_); }
    FrameLoop(const FrameLoop&) = delete;
    FrameLoop& operator=(const FrameLoop&) = delete;

    // Before start(): the sinks, in the order they get the events, and the
    // run's lines and zones (none when empty).
    void add_sink(EventSink& sink) { events_.add(sink); }
    void set_counting(Counting& counting);

    // Makes the tracker: false with `error` when there is no memory.
    bool start(const pelmora_param& param, std::string& error);

    // One frame, `mask` CV_8UC1 (non-zero is motion); `packed`, when not
    // null, is the same mask as the motion model wrote it for the tracker,
    // given as it is instead of packing `mask`. A frame whose size is not
    // the last one's gets a scene record first (the first frame's too);
    // with `restart`, empty frames first end every live track with its
    // remove. False with `error` when memory runs out.
    bool process(long long frame, std::int64_t time_ns, const cv::Mat& mask, imx_image* packed, bool restart,
                 std::string& error);

    // Ends every live track with its remove, in a frame of its own (no
    // picture): the end of a camera whose events must be complete.
    bool end_tracks(long long frame, std::int64_t time_ns, std::string& error);

    const RunTally& tally() const { return tally_; }
    // Frames given to process(), restarts among them, and the time spent in
    // pelmora_analyze.
    long long frames() const { return frames_; }
    long long restarts() const { return restarts_; }
    double tracker_ms() const { return std::chrono::duration<double, std::milli>(in_tracker_).count(); }

    // Ends the tracker (its destructor reports nothing more).
    void stop() { tracker_.reset(); }

private:
    bool analyze(imx_image* mask, std::int64_t time_ns);
    bool remove_all(std::int64_t time_ns, std::string& error);

    struct TrackerDeleter {
        void operator()(tracker* t) const { pelmora_delete(t); }
    };
    struct ImageDeleter {
        void operator()(imx_image* image) const { imx_image_delete(image); }
    };

    EventFanout events_;
    RunTally tally_;
    pelmora_param param_{};
    std::unique_ptr<tracker, TrackerDeleter> tracker_;
    // One packed image for each frame size: the tracker copies what it keeps.
    std::unique_ptr<imx_image, ImageDeleter> mask_, empty_;
    cv::Size size_;
    long long frames_ = 0, restarts_ = 0;
    std::chrono::steady_clock::duration in_tracker_{};
};

} // namespace pelmora_tool

#endif
