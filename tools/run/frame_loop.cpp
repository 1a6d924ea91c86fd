// frame_loop.cpp - one frame through the tracker.
#include "frame_loop.h"

namespace pelmora_tool {

// An empty Counting is never attached, so events_ gets no counting for a run without lines or
// zones.
void FrameLoop::set_counting(Counting& counting) {
    if (!counting.empty())
        events_.set_counting(&counting);
}

// Keeps its own copy of the parameters because remove_all() needs hold_time later. The tracker is
// created through events_, which is how its results reach the sinks and the tally.
bool FrameLoop::start(const pelmora_param& param, std::string& error) {
    param_ = param;
    tracker_.reset(events_.create_tracker(param));
    empty_.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 0, 0, 0));
    if (!tracker_ || !empty_) {
        error = "cannot create the tracker (out of memory)";
        return false;
    }
    return true;
}

// One timed pass of the tracker, shared by real masks and the empty ones of remove_all(), so
// tracker_ms() covers both. The pass is bracketed by begin_analysis() and end_analysis() even when
// the tracker fails.
bool FrameLoop::analyze(imx_image* mask, std::int64_t time_ns) {
    imx_image_set_time(mask, time_ns);
    events_.begin_analysis(time_ns);
    const auto t0 = std::chrono::steady_clock::now();
    const int accepted = pelmora_analyze(tracker_.get(), mask);
    in_tracker_ += std::chrono::steady_clock::now() - t0;
    events_.end_analysis();
    return accepted != 0;
}

// The tally sees the removes as they happen, so the loop stops as soon as no track is live. The
// bound ends it otherwise: a hold_time of 5 allows at most 8 empty passes.
bool FrameLoop::remove_all(std::int64_t time_ns, std::string& error) {
    // Empty frames let the tracker end each track with its remove.
    for (int i = 0; i <= param_.hold_time + 2 && tally_.live_tracks() > 0; ++i)
        if (!analyze(empty_.get(), time_ns)) {
            error = "the tracker could not end its tracks (out of memory)";
            return false;
        }
    return true;
}

// With no live track it opens no frame at all, so the sinks see nothing.
bool FrameLoop::end_tracks(long long frame, std::int64_t time_ns, std::string& error) {
    if (tally_.live_tracks() == 0)
        return true;
    events_.begin_frame(frame, time_ns);
    if (!remove_all(time_ns, error))
        return false;
    events_.end_frame();
    return true;
}

bool FrameLoop::process(long long frame, std::int64_t time_ns, const cv::Mat& mask, imx_image* packed, bool restart,
                        std::string& error) {
    events_.begin_frame(frame, time_ns);
    if (restart && tally_.live_tracks() > 0) {
        // Tracks do not go on across a long outage or a new picture.
        ++restarts_;
        if (!remove_all(time_ns, error))
            return false;
    }
    // size_ starts as 0x0, so the first picture takes this path too. The packed image has the old
    // size and is dropped here; it is made again below only if a frame comes without its own.
    if (mask.size() != size_) {
        // Each new size gets its own scene record, for a reader of the events.
        events_.scene(frame, time_ns, mask.cols, mask.rows);
        size_ = mask.size();
        mask_.reset();
    }
    if (!packed) {
        if (!mask_)
            mask_.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size_.width, size_.height, 0));
        // The row step is passed along, so a mask whose rows are padded is read correctly.
        if (!mask_ || imx_image_import_u8(mask_.get(), mask.data, static_cast<int>(mask.step[0])) != 0) {
            error = "cannot make the mask image of frame " + std::to_string(frame) + " (out of memory)";
            return false;
        }
        packed = mask_.get();
    }
    if (!analyze(packed, time_ns)) {
        error = "the tracker could not analyse frame " + std::to_string(frame) + " (out of memory)";
        return false;
    }
    // Reached only when the tracker took the frame, so a failed frame is neither closed nor
    // counted in frames_.
    events_.end_frame();
    ++frames_;
    return true;
}

} // namespace pelmora_tool
