// event_lines.h - the events as JSON objects: the JSON Lines format of the
// events file, of the MQTT messages and of the report's saved events,
// written and read here alone.
//
// One object per event, in the order of the events:
//   {"frame":0,"time_ns":T,"event":"scene","width":W,"height":H}
//   {"frame":N,"time_ns":T,"event":"update","id":I,"x":X,"y":Y,"width":W,
//    "height":H,"area":A,"vx":VX,"vy":VY,"vx_q16":QX,"vy_q16":QY}
//   {"frame":N,"time_ns":T,"event":"merge","id":I,"from":[...]}
//   {"frame":N,"time_ns":T,"event":"split","id":I,"into":[...]}
//   {"frame":N,"time_ns":T,"event":"remove","id":I}
//   {"frame":N,"time_ns":T,"event":"cross","line":NAME,"id":I,"direction":"in"|"out"}
//   {"frame":N,"time_ns":T,"event":"enter","zone":NAME,"id":I}
//   {"frame":N,"time_ns":T,"event":"exit","zone":NAME,"id":I,"dwell_ns":D}
// The scene record comes first, with the frame size and the first frame's
// time. It has no id: a reader of the tracker's kinds skips it by its kind.
// With lines or zones it also holds them as given: "lines":[{"name":N,
// "points":[[X,Y],[X,Y]]}], "zones":[{"name":N,"points":[[X,Y],...]}]. A
// live input whose picture changes size writes another, with the frame and
// time of the first frame of the new size, after the removes that end the
// old size's tracks and before that frame's other events. The counting
// events follow each frame's tracker events.
// vx, vy are pixels per second (the Q16 value / 65536); vx_q16, vy_q16 the
// Q16 integers as the tracker gave them; area counts the mask's set pixels.
#ifndef PELMORA_TOOLS_EVENT_LINES_H
#define PELMORA_TOOLS_EVENT_LINES_H

#include <cstdint>
#include <string>

#include "event_sink.h"

namespace pelmora_tool {

// A sink that makes each event its JSON object, for put().
class JsonEventSink : public EventSink {
public:
    void scene(const SceneInfo& scene) override;
    void begin_frame(long long frame, std::int64_t time_ns) override;
    void update(const TrackUpdate& u) override;
    void split(int id, const std::vector<int>& into) override;
    void merge(int id, const std::vector<int>& from) override;
    void remove(int id) override;
    void counted(const CountEvent& e) override;

protected:
    // One event's object, without a newline; `of_frame` is false for the
    // scene record, which belongs to the events file alone.
    virtual void put(const std::string& object, bool of_frame) = 0;
    long long frame() const { return frame_; }

private:
    long long frame_ = 0;
    std::int64_t time_ns_ = 0;
};

// Reads JSON Lines events back into a sink, one line at a time, checking
// every field: a line that is not one of the objects above, or that the
// sink refuses, is refused with the reason.
class EventLineReader {
public:
    explicit EventLineReader(EventSink& sink) : sink_(sink) {}

    // "" when the line was taken, else why not.
    std::string take(const std::string& line);
    // Ends the last frame read.
    void finish();

private:
    // Runs one event on the sink: "" or what it threw or refused.
    template <typename Deliver>
    std::string deliver(Deliver&& event);

    EventSink& sink_;
    bool scene_ = false, in_frame_ = false;
    long long frame_ = 0;
    std::int64_t time_ns_ = 0;
};

} // namespace pelmora_tool

#endif
