// events.cpp - callbacks to JSON Lines or MOTChallenge CSV.
#include "events.h"

#include <new>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora_tool {

using ordered_json = nlohmann::ordered_json;

// Turns the tracker's callbacks into JSON Lines or MOTChallenge rows and feeds the same reports to
// an optional line and zone counter. In each frame begin_frame() comes first, then the update,
// split, merge and remove callbacks, then end_frame(), which adds the counter's own events; they
// share the frame number and time stored at the start. The callbacks run inside guarded(), which
// keeps exceptions out of the library and leaves the first message in failure_.
long long count_mask_pixels(const imx_image* mask) {
    // Counted from the words the mask holds: a mask kept as its rows' spans
    // is not made into a plane for it.
    const std::int64_t n = imx_image_count_set(mask);
    // A negative result becomes 0, so no event carries a negative area.
    return n > 0 ? static_cast<long long>(n) : 0;
}

void EventWriter::scene(int width, int height, std::int64_t time_ns, long long frame) {
    if (format_ == EventFormat::mot)
        return;
    try {
        ordered_json j;
        j["frame"] = frame;
        j["time_ns"] = time_ns;
        j["event"] = "scene";
        j["width"] = width;
        j["height"] = height;
        // With counting on, both keys are written even when a list is empty; without it neither
        // appears.
        if (counting_) {
            // The shapes as given, so that saved events can draw them.
            ordered_json lines = ordered_json::array(), zones = ordered_json::array();
            for (const CountingShape& s : counting_->shapes()) {
                ordered_json points = ordered_json::array();
                for (const cv::Point& p : s.points)
                    points.push_back({p.x, p.y});
                (s.zone ? zones : lines).push_back({{"name", s.name}, {"points", std::move(points)}});
            }
            j["lines"] = std::move(lines);
            j["zones"] = std::move(zones);
        }
        // Not one of the frame's events: the file's alone.
        out_ << j.dump() << '\n';
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void EventWriter::begin_frame(long long frame, std::int64_t time_ns) {
    frame_ = frame;
    time_ns_ = time_ns;
    blobs_.clear();
    if (counting_)
        pelmora_counter_begin(counting_->counter(), time_ns);
    // Ids removed in the previous frame are forgotten only now. A split or merge that names such
    // an id later in the frame of its removal therefore does not count it as a new track, while an
    // id reused from this frame on does count.
    for (const int id : ended_)
        seen_.erase(id);
    ended_.clear();
}

void EventWriter::fail(const char* what) noexcept {
    // The first message stays; later failures do not replace it.
    if (failure_.empty()) {
        try {
            failure_ = what;
        } catch (...) {
            // Out of memory while recording a failure: the stream state still tells.
            out_.setstate(std::ios::badbit);
        }
    }
}

void EventWriter::write_event(const ordered_json& event) {
    const std::string line = event.dump();
    if (format_ == EventFormat::jsonl)
        out_ << line << '\n';
    if (collect_) {
        // Events are joined by commas without brackets, as in {...},{...}, so whoever embeds the
        // text has to put [ and ] around it.
        if (!frame_json_.empty())
            frame_json_ += ',';
        frame_json_ += line;
    }
}

void EventWriter::saw(int id) {
    // insert() reports true only for an id not yet in the set, so a track counts once however many
    // reports name it.
    if (seen_.insert(id).second)
        ++counts_.tracks_started;
}

void EventWriter::update(int id, const imx_image* mask, const int* velocity) {
    const ReportedBlob blob{id, imx_image_get_xpos(mask), imx_image_get_ypos(mask), imx_image_get_width(mask),
                            imx_image_get_height(mask)};
    blobs_.push_back(blob);
    ++counts_.updates;
    saw(id);
    const int qx = velocity ? velocity[0] : 0, qy = velocity ? velocity[1] : 0;
    if (counting_)
        pelmora_counter_update(counting_->counter(), id, blob.x, blob.y, blob.width, blob.height);
    if (format_ == EventFormat::mot) {
        // MOTChallenge numbers frames from 1, so frame 0 is written as 1.
        out_ << (frame_ + 1) << ',' << id << ',' << blob.x << ',' << blob.y << ',' << blob.width << ',' << blob.height
             << ",1,-1,-1,-1\n";
    }
    if (!wants_json())
        return;
    ordered_json j = stamped("update");
    j["id"] = id;
    j["x"] = blob.x;
    j["y"] = blob.y;
    j["width"] = blob.width;
    j["height"] = blob.height;
    j["area"] = count_mask_pixels(mask);
    // Velocities arrive as 16.16 fixed point: 98304 becomes 1.5. The division is exact in a
    // double, and the raw integers are written alongside.
    j["vx"] = qx / 65536.0;
    j["vy"] = qy / 65536.0;
    j["vx_q16"] = qx;
    j["vy_q16"] = qy;
    write_event(j);
}

// Shared by splits and merges, with `key` naming the list. The ids in the list also pass through
// saw(), so a track first mentioned here is counted as started. A null `ids` gives an empty list,
// whatever `count` says.
void EventWriter::id_list(const char* event, const char* key, int id, const int* ids, int count) {
    saw(id);
    ordered_json list = ordered_json::array();
    for (int i = 0; i < count && ids != nullptr; ++i) {
        list.push_back(ids[i]);
        saw(ids[i]);
    }
    // The event name picks the counter call too: anything other than "split" is counted as a
    // merge.
    if (counting_)
        (std::string_view(event) == "split" ? pelmora_counter_split : pelmora_counter_merge)(counting_->counter(), id,
                                                                                             ids, ids ? count : 0);
    if (!wants_json())
        return;
    ordered_json j = stamped(event);
    j["id"] = id;
    j[key] = std::move(list);
    write_event(j);
}

void EventWriter::remove(int id) {
    ++counts_.removes;
    ended_.push_back(id);
    if (counting_)
        pelmora_counter_remove(counting_->counter(), id);
    if (!wants_json())
        return;
    ordered_json j = stamped("remove");
    j["id"] = id;
    write_event(j);
}

// ordered_json keeps insertion order, so these three keys lead every event built on this, and the
// caller's own fields follow.
ordered_json EventWriter::stamped(const char* event) const {
    ordered_json j;
    j["frame"] = frame_;
    j["time_ns"] = time_ns_;
    j["event"] = event;
    return j;
}

void EventWriter::counting_events() {
    pelmora_counter* c = counting_->counter();
    const int n = pelmora_counter_end(c);
    // A negative count is raised as bad_alloc, which end_frame() turns into its out-of-memory
    // message.
    if (n < 0)
        throw std::bad_alloc();
    // Tested only after pelmora_counter_end(), so the frame opened in begin_frame() is closed in
    // the counter even when no JSON is wanted.
    if (!wants_json())
        return;
    const pelmora_count_event* events = pelmora_counter_events(c, nullptr);
    for (int i = 0; i < n; ++i) {
        const pelmora_count_event& e = events[i];
        if (e.kind == PELMORA_COUNT_CROSS) {
            ordered_json j = stamped("cross");
            j["line"] = pelmora_counter_line_name(c, e.shape);
            j["id"] = e.id;
            j["direction"] = e.direction == PELMORA_COUNT_IN ? "in" : "out";
            write_event(j);
        } else {
            ordered_json j = stamped(e.kind == PELMORA_COUNT_ENTER ? "enter" : "exit");
            j["zone"] = pelmora_counter_zone_name(c, e.shape);
            j["id"] = e.id;
            // Only an exit has a completed stay to report, so an enter event has no dwell_ns key.
            if (e.kind == PELMORA_COUNT_EXIT)
                j["dwell_ns"] = e.dwell_ns;
            write_event(j);
        }
    }
}

void EventWriter::end_frame() noexcept {
    if (!counting_)
        return;
    try {
        // bad_alloc derives from std::exception, so its handler has to stay ahead of the general
        // one to give the clearer message.
        counting_events();
    } catch (const std::bad_alloc&) {
        fail("out of memory while counting");
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown error while counting");
    }
}

// `context` must be the EventWriter itself, as it is cast back unchecked. Nothing may be thrown
// past this point, because the function is noexcept and an escaping exception would end the
// process.
template <typename Report>
void EventWriter::guarded(void* context, const char* unknown, Report&& run) noexcept {
    auto* self = static_cast<EventWriter*>(context);
    try {
        run(*self);
    } catch (const std::exception& e) {
        self->fail(e.what());
    } catch (...) {
        self->fail(unknown);
    }
}

void EventWriter::on_update(int id, const imx_image* mask, const int* velocity, void* context) {
    guarded(context, "unknown error in the update report", [&](EventWriter& w) { w.update(id, mask, velocity); });
}

void EventWriter::on_split(int id, const int* ids, int count, void* context) {
    guarded(context, "unknown error in the split report", [&](EventWriter& w) {
        // Counted before the event is built, so the total includes a split whose output then
        // fails.
        ++w.counts_.splits;
        w.id_list("split", "into", id, ids, count);
    });
}

void EventWriter::on_merge(int id, const int* ids, int count, void* context) {
    guarded(context, "unknown error in the merge report", [&](EventWriter& w) {
        ++w.counts_.merges;
        w.id_list("merge", "from", id, ids, count);
    });
}

void EventWriter::on_remove(int id, void* context) {
    guarded(context, "unknown error in the remove report", [&](EventWriter& w) { w.remove(id); });
}

} // namespace pelmora_tool
