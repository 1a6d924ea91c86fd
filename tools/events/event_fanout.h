// event_fanout.h - the tracker's four callbacks, and the counting stage
// behind them, handed to every sink of a run.
#ifndef PELMORA_TOOLS_EVENT_FANOUT_H
#define PELMORA_TOOLS_EVENT_FANOUT_H

#include <cstdint>
#include <vector>

#include "counting.h"
#include "event_sink.h"
#include "pelmora.h"

namespace pelmora_tool {

// Number of set pixels of a binary image's channel 0 (0 for NULL): an
// update's area.
long long count_mask_pixels(const imx_image* mask);

class EventFanout {
public:
    // Sinks get the events in the order they were added; each outlives the
    // fan-out.
    void add(EventSink& sink) { sinks_.push_back(&sink); }
    // The run's lines and zones: their events follow each analysis's
    // tracker events, and the scene lists them. Outlives the fan-out.
    void set_counting(Counting* counting) { counting_ = counting; }
    const Counting* counting() const { return counting_; }

    // A tracker that reports to this fan-out (null without memory).
    tracker* create_tracker(const pelmora_param& param);

    void scene(long long frame, std::int64_t time_ns, int width, int height);
    void begin_frame(long long frame, std::int64_t time_ns);
    // Around each pelmora_analyze of the frame: the counting stage takes the
    // tracker's events and gives its own at the end. A failure of the
    // counting stage goes to every sink.
    void begin_analysis(std::int64_t time_ns);
    void end_analysis() noexcept;
    void end_frame();

    // The tracker's callbacks; `context` is the fan-out. They never throw:
    // what a sink throws is that sink's failure.
    static void on_update(int id, const imx_image* mask, const int* velocity, void* context);
    static void on_split(int id, const int* ids, int count, void* context);
    static void on_merge(int id, const int* ids, int count, void* context);
    static void on_remove(int id, void* context);

private:
    template <typename Event>
    void each(Event&& event) noexcept;
    void counting_events();
    bool take_ids(const int* ids, int count) noexcept;

    std::vector<EventSink*> sinks_;
    Counting* counting_ = nullptr;
    std::vector<int> ids_; // a split's or merge's, kept between calls
};

} // namespace pelmora_tool

#endif
