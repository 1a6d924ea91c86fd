// event_sink.h - what receives a run's events: the tracker's, the counting
// stage's, and the frames' brackets around them.
//
// For each frame a sink gets begin_frame(), then the frame's events in the
// order they happen, then end_frame(). The events of a frame are, in order:
// the removes that end every track of a restarted live input, a scene()
// when the picture has a new size (the first frame's too), the tracker's
// update, split, merge and remove, and the counting events of those.
#ifndef PELMORA_TOOLS_EVENT_SINK_H
#define PELMORA_TOOLS_EVENT_SINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "counting.h"

namespace pelmora_tool {

// The frame size, with the run's lines and zones (none: an empty list).
struct SceneInfo {
    long long frame = 0;
    std::int64_t time_ns = 0;
    int width = 0, height = 0;
    const std::vector<CountingShape>* shapes = nullptr;
};

// A blob reported as part of track `id`: its box, the mask's set pixels and
// the velocity in Q16 pixels per second.
struct TrackUpdate {
    int id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    long long area = 0;
    int vx_q16 = 0, vy_q16 = 0;
};

// A crossing of line `name` ("in" or out), or an enter or exit of zone
// `name` (an exit with the time spent inside).
struct CountEvent {
    enum class Kind { in, out, enter, exit };
    Kind kind = Kind::in;
    std::string name;
    int id = 0;
    std::int64_t dwell_ns = 0;
    bool crossing() const { return kind == Kind::in || kind == Kind::out; }
};

class EventSink {
public:
    virtual ~EventSink() = default;

    virtual void scene(const SceneInfo&) {}
    virtual void begin_frame(long long /*frame*/, std::int64_t /*time_ns*/) {}
    virtual void update(const TrackUpdate&) {}
    virtual void split(int /*id*/, const std::vector<int>& /*into*/) {}
    virtual void merge(int /*id*/, const std::vector<int>& /*from*/) {}
    virtual void remove(int /*id*/) {}
    virtual void counted(const CountEvent&) {}
    virtual void end_frame() {}

    // A sink that cannot take an event keeps the first reason; the events
    // go on reaching it, and the run decides.
    virtual bool failed() const { return !failure_.empty(); }
    virtual std::string failure() const { return failure_; }
    void fail(const std::string& reason) noexcept;

private:
    std::string failure_;
};

} // namespace pelmora_tool

#endif
