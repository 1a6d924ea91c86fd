// event_writer.h - the events as the events file has them (JSON Lines or
// MOTChallenge CSV), and as one message per frame.
//
// MOTChallenge CSV: one line `frame,id,x,y,w,h,1,-1,-1,-1` per update, frames
// counted from 1; the other events are not written.
#ifndef PELMORA_TOOLS_EVENT_WRITER_H
#define PELMORA_TOOLS_EVENT_WRITER_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "event_lines.h"

namespace pelmora_tool {

enum class EventFormat { jsonl, mot };

// Writes each event as a line of `out`.
class EventWriter final : public JsonEventSink {
public:
    EventWriter(std::ostream& out, EventFormat format) : out_(out), format_(format) {}

    void scene(const SceneInfo& scene) override;
    void update(const TrackUpdate& u) override;
    void split(int id, const std::vector<int>& into) override;
    void merge(int id, const std::vector<int>& from) override;
    void remove(int id) override;
    void counted(const CountEvent& e) override;

    // Also once the stream went bad.
    bool failed() const override { return EventSink::failed() || !out_; }
    std::string failure() const override;

private:
    void put(const std::string& object, bool of_frame) override;
    bool json() const { return format_ == EventFormat::jsonl; }

    std::ostream& out_;
    EventFormat format_;
};

// Gathers a frame's event objects, joined by ',', and hands them on at the
// frame's end (frames with events only): an MQTT message, a service's ring.
class FrameEvents final : public JsonEventSink {
public:
    using Deliver = std::function<void(long long frame, std::int64_t time_ns, const std::string& events)>;
    explicit FrameEvents(Deliver deliver) : deliver_(std::move(deliver)) {}

    void begin_frame(long long frame, std::int64_t time_ns) override;
    void end_frame() override;

private:
    void put(const std::string& object, bool of_frame) override;

    Deliver deliver_;
    std::int64_t time_ns_ = 0;
    std::string events_;
};

} // namespace pelmora_tool

#endif
