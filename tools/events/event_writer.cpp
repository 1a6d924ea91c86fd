// event_writer.cpp - the events file and the frame messages.
#include "event_writer.h"

namespace pelmora_tool {

// Gives the events two outlets by overriding put(): a stream with one line per event, and a string
// that gathers a frame's objects until end_frame() hands them to a callback. In its CSV format the
// stream writer bypasses the JSON code, writes updates and drops the other events.
void EventWriter::scene(const SceneInfo& scene) {
    if (json())
        JsonEventSink::scene(scene);
}

void EventWriter::update(const TrackUpdate& u) {
    if (json())
        JsonEventSink::update(u);
    else
        out_ << (frame() + 1) << ',' << u.id << ',' << u.x << ',' << u.y << ',' << u.width << ',' << u.height
             << ",1,-1,-1,-1\n";
}

void EventWriter::split(int id, const std::vector<int>& into) {
    if (json())
        JsonEventSink::split(id, into);
}

void EventWriter::merge(int id, const std::vector<int>& from) {
    if (json())
        JsonEventSink::merge(id, from);
}

void EventWriter::remove(int id) {
    if (json())
        JsonEventSink::remove(id);
}

void EventWriter::counted(const CountEvent& e) {
    if (json())
        JsonEventSink::counted(e);
}

std::string EventWriter::failure() const {
    // A kept reason comes before the stream's state, so the first cause is not hidden by a write
    // error.
    const std::string kept = EventSink::failure();
    return kept.empty() && !out_ ? "write error" : kept;
}

void EventWriter::put(const std::string& object, bool) { out_ << object << '\n'; }

void FrameEvents::begin_frame(long long frame, std::int64_t time_ns) {
    JsonEventSink::begin_frame(frame, time_ns);
    // The base class keeps its copy private, and end_frame() needs the time for the callback.
    time_ns_ = time_ns;
}

void FrameEvents::put(const std::string& object, bool of_frame) {
    if (!of_frame)
        return;
    if (!events_.empty())
        events_ += ',';
    events_ += object;
}

void FrameEvents::end_frame() {
    if (events_.empty())
        return;
    // The text is cleared right after this call, so a receiver that needs it longer must copy it.
    deliver_(frame(), time_ns_, events_);
    events_.clear();
}

} // namespace pelmora_tool
