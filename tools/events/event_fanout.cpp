// event_fanout.cpp - the callbacks and the counting stage.
#include "event_fanout.h"

#include <new>

namespace pelmora_tool {

// Passes one tracker's events, and those of an optional counting stage, to a list of sinks in the
// order they were added. The tracker calls the static callbacks with the fan-out as their context;
// each tells the counter first, then the sinks. begin_analysis() must come before those callbacks
// and end_analysis() after them, when the counter's own events are read and sent on. What a sink
// throws is kept as its failure and does not stop the others.
void EventSink::fail(const std::string& reason) noexcept {
    if (!failure_.empty())
        return;
    try {
        // failed() tests for an empty string, so an empty reason needs a text of its own or the
        // failure would be lost.
        failure_ = reason.empty() ? "unknown error" : reason;
    } catch (...) {
        failure_ = "out of memory"; // short enough to need no allocation
    }
}

long long count_mask_pixels(const imx_image* mask) {
    // Counted from the words the mask holds: a mask kept as its rows' spans
    // is not made into a plane for it.
    const std::int64_t n = imx_image_count_set(mask);
    return n > 0 ? static_cast<long long>(n) : 0;
}

template <typename Event>
void EventFanout::each(Event&& event) noexcept {
    // The try stands inside the loop, so a sink that throws does not keep the event from the next
    // one. A sink that has already failed is still called.
    for (EventSink* sink : sinks_) {
        try {
            event(*sink);
        } catch (const std::bad_alloc&) {
            sink->fail("out of memory");
        } catch (const std::exception& e) {
            sink->fail(e.what());
        } catch (...) {
            sink->fail("unknown error in an event");
        }
    }
}

bool EventFanout::take_ids(const int* ids, int count) noexcept {
    try {
        // A null list becomes an empty one, whatever the count says.
        ids_.assign(ids, ids + (ids ? count : 0));
        return true;
    } catch (...) {
        for (EventSink* sink : sinks_)
            sink->fail("out of memory");
        return false;
    }
}

tracker* EventFanout::create_tracker(const pelmora_param& param) {
    // The fan-out's own address is the callbacks' context, so it must stay alive and in place
    // while the tracker can call it.
    return pelmora_create(&on_update, &on_split, &on_merge, &on_remove, this, &param);
}

void EventFanout::scene(long long frame, std::int64_t time_ns, int width, int height) {
    SceneInfo info;
    info.frame = frame;
    info.time_ns = time_ns;
    info.width = width;
    info.height = height;
    // Null without a counting stage, so a sink must test it before use.
    info.shapes = counting_ ? &counting_->shapes() : nullptr;
    each([&](EventSink& s) { s.scene(info); });
}

void EventFanout::begin_frame(long long frame, std::int64_t time_ns) {
    each([&](EventSink& s) { s.begin_frame(frame, time_ns); });
}

void EventFanout::end_frame() {
    each([](EventSink& s) { s.end_frame(); });
}

void EventFanout::begin_analysis(std::int64_t time_ns) {
    if (counting_)
        pelmora_counter_begin(counting_->counter(), time_ns);
}

void EventFanout::counting_events() {
    pelmora_counter* c = counting_->counter();
    const int n = pelmora_counter_end(c);
    // A negative count is taken as lack of memory; end_analysis() catches this and fails every
    // sink.
    if (n < 0)
        throw std::bad_alloc();
    const pelmora_count_event* events = pelmora_counter_events(c, nullptr);
    CountEvent event;
    for (int i = 0; i < n; ++i) {
        const pelmora_count_event& e = events[i];
        const bool cross = e.kind == PELMORA_COUNT_CROSS;
        // The shape number is looked up among the lines for a crossing, else among the zones.
        const char* name = cross ? pelmora_counter_line_name(c, e.shape) : pelmora_counter_zone_name(c, e.shape);
        using Kind = CountEvent::Kind;
        event.kind = cross ? (e.direction == PELMORA_COUNT_IN ? Kind::in : Kind::out)
                           : (e.kind == PELMORA_COUNT_ENTER ? Kind::enter : Kind::exit);
        event.name = name ? name : "";
        event.id = e.id;
        event.dwell_ns = e.kind == PELMORA_COUNT_EXIT ? e.dwell_ns : 0;
        each([&](EventSink& s) { s.counted(event); });
    }
}

void EventFanout::end_analysis() noexcept {
    if (!counting_)
        return;
    const char* why = nullptr;
    try {
        counting_events();
    } catch (const std::bad_alloc&) {
        why = "out of memory while counting";
    } catch (...) {
        why = "unknown error while counting";
    }
    if (why)
        for (EventSink* sink : sinks_)
            sink->fail(why);
}

void EventFanout::on_update(int id, const imx_image* mask, const int* velocity, void* context) {
    auto* self = static_cast<EventFanout*>(context);
    TrackUpdate u;
    u.id = id;
    u.x = imx_image_get_xpos(mask);
    u.y = imx_image_get_ypos(mask);
    u.width = imx_image_get_width(mask);
    u.height = imx_image_get_height(mask);
    u.area = count_mask_pixels(mask);
    u.vx_q16 = velocity ? velocity[0] : 0;
    u.vy_q16 = velocity ? velocity[1] : 0;
    if (self->counting_)
        pelmora_counter_update(self->counting_->counter(), id, u.x, u.y, u.width, u.height);
    self->each([&](EventSink& s) { s.update(u); });
}

void EventFanout::on_split(int id, const int* ids, int count, void* context) {
    auto* self = static_cast<EventFanout*>(context);
    // Told before take_ids(), so the counter still learns of the split when the copy for the sinks
    // fails.
    if (self->counting_)
        pelmora_counter_split(self->counting_->counter(), id, ids, ids ? count : 0);
    // Sinks get a reference to ids_, which the next split or merge overwrites; one that needs the
    // list later must copy it.
    if (self->take_ids(ids, count))
        self->each([&](EventSink& s) { s.split(id, self->ids_); });
}

void EventFanout::on_merge(int id, const int* ids, int count, void* context) {
    auto* self = static_cast<EventFanout*>(context);
    if (self->counting_)
        pelmora_counter_merge(self->counting_->counter(), id, ids, ids ? count : 0);
    if (self->take_ids(ids, count))
        self->each([&](EventSink& s) { s.merge(id, self->ids_); });
}

void EventFanout::on_remove(int id, void* context) {
    auto* self = static_cast<EventFanout*>(context);
    if (self->counting_)
        pelmora_counter_remove(self->counting_->counter(), id);
    self->each([&](EventSink& s) { s.remove(id); });
}

} // namespace pelmora_tool
