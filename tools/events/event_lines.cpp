// event_lines.cpp - the events' JSON objects, written and read.
#include "event_lines.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora_tool {

using ordered_json = nlohmann::ordered_json;

namespace {

// Turns events into JSON objects of one line each, and turns such lines back into calls on a sink.
// When writing, begin_frame() stores the frame and time that stamp the events after it, and the
// text goes to put(), which a derived class supplies; a scene brings its own stamp. When reading,
// take() parses a line, checks the fields it uses before it calls the sink, and begins or ends
// frames itself as the frame or time changes. finish() must follow the last line, or the last
// frame gets no end_frame().
ordered_json stamped(long long frame, std::int64_t time_ns, const char* event) {
    // ordered_json keeps keys in the order they are set, so these three come first in every
    // object.
    ordered_json j;
    j["frame"] = frame;
    j["time_ns"] = time_ns;
    j["event"] = event;
    return j;
}

ordered_json id_list(long long frame, std::int64_t time_ns, const char* event, const char* key, int id,
                     const std::vector<int>& ids) {
    ordered_json j = stamped(frame, time_ns, event);
    j["id"] = id;
    j[key] = ids;
    return j;
}

} // namespace

void JsonEventSink::scene(const SceneInfo& s) {
    ordered_json j = stamped(s.frame, s.time_ns, "scene");
    j["width"] = s.width;
    j["height"] = s.height;
    // A null list leaves both keys out; a list with no shapes writes two empty arrays.
    if (s.shapes) {
        // The shapes as given, so that saved events can draw them.
        ordered_json lines = ordered_json::array(), zones = ordered_json::array();
        for (const CountingShape& shape : *s.shapes) {
            ordered_json points = ordered_json::array();
            for (const cv::Point& p : shape.points)
                points.push_back({p.x, p.y});
            (shape.zone ? zones : lines).push_back({{"name", shape.name}, {"points", std::move(points)}});
        }
        j["lines"] = std::move(lines);
        j["zones"] = std::move(zones);
    }
    // dump() throws on text that is not valid UTF-8, which a shape's name could hold; the fan-out
    // turns that into this sink's failure.
    put(j.dump(), false);
}

void JsonEventSink::begin_frame(long long frame, std::int64_t time_ns) {
    frame_ = frame;
    time_ns_ = time_ns;
}

void JsonEventSink::update(const TrackUpdate& u) {
    ordered_json j = stamped(frame_, time_ns_, "update");
    j["id"] = u.id;
    j["x"] = u.x;
    j["y"] = u.y;
    j["width"] = u.width;
    j["height"] = u.height;
    j["area"] = u.area;
    // Dividing by a double keeps the fraction: 98304 gives 1.5. The integers written below are
    // what take() reads back, so nothing is lost to rounding.
    j["vx"] = u.vx_q16 / 65536.0;
    j["vy"] = u.vy_q16 / 65536.0;
    j["vx_q16"] = u.vx_q16;
    j["vy_q16"] = u.vy_q16;
    put(j.dump(), true);
}

void JsonEventSink::split(int id, const std::vector<int>& into) {
    put(id_list(frame_, time_ns_, "split", "into", id, into).dump(), true);
}

void JsonEventSink::merge(int id, const std::vector<int>& from) {
    put(id_list(frame_, time_ns_, "merge", "from", id, from).dump(), true);
}

void JsonEventSink::remove(int id) {
    ordered_json j = stamped(frame_, time_ns_, "remove");
    j["id"] = id;
    put(j.dump(), true);
}

void JsonEventSink::counted(const CountEvent& e) {
    using Kind = CountEvent::Kind;
    ordered_json j = stamped(frame_, time_ns_, e.crossing() ? "cross" : e.kind == Kind::enter ? "enter" : "exit");
    j[e.crossing() ? "line" : "zone"] = e.name;
    j["id"] = e.id;
    if (e.crossing())
        j["direction"] = e.kind == Kind::in ? "in" : "out";
    else if (e.kind == Kind::exit)
        j["dwell_ns"] = e.dwell_ns;
    put(j.dump(), true);
}

namespace {

// Bytes of a file shown in a message: control bytes and quotes escaped, long text cut.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 40)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes;
        // as unsigned they are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
            // An escape is four characters and the end mark, so a quote becomes \x22 and fits.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out.push_back(c);
        }
    }
    if (text.size() > 40)
        out += "...";
    return out;
}

// One event of a JSON Lines file, checked field by field.
class EventLine {
public:
    explicit EventLine(const ordered_json& j) : j_(j) {}

    bool integer(const char* key, long long& out, long long low, long long high, std::string& error) const {
        const auto it = j_.find(key);
        // A number written with a fraction, such as 1.0, is not an integer here and is refused.
        if (it == j_.end() || !it->is_number_integer()) {
            error = std::string("no integer \"") + key + "\"";
            return false;
        }
        const bool is_unsigned = it->is_number_unsigned();
        const auto u = it->get<unsigned long long>();
        out = it->get<long long>();
        // The unsigned value is tested first because the signed one can wrap: 18446744073709551615
        // reads as -1 and would pass a range that allows negatives. The cast needs a high of at
        // least 0, which every caller gives.
        if ((is_unsigned && u > static_cast<unsigned long long>(high)) || out < low || out > high) {
            error = std::string("\"") + key + "\" is out of range";
            return false;
        }
        return true;
    }

    bool id_list(const char* key, std::vector<int>& out, std::string& error) const {
        const auto it = j_.find(key);
        if (it == j_.end() || !it->is_array()) {
            error = std::string("no id list \"") + key + "\"";
            return false;
        }
        for (const auto& v : *it) {
            // The last test catches large unsigned values that wrap into the int range when read
            // as signed.
            if (!v.is_number_integer() || v.get<long long>() < std::numeric_limits<int>::min() ||
                v.get<long long>() > std::numeric_limits<int>::max() ||
                (v.is_number_unsigned() && v.get<unsigned long long>() > std::numeric_limits<int>::max())) {
                error = std::string("\"") + key + "\" holds something that is not a track id";
                return false;
            }
            // Ids are appended, so the caller passes an empty list; after a refusal it may hold
            // the ids before the bad one.
            out.push_back(v.get<int>());
        }
        return true;
    }

private:
    // Only a reference: the parsed object must outlive this one, as the local in take() does.
    const ordered_json& j_;
};

} // namespace

template <typename Deliver>
std::string EventLineReader::deliver(Deliver&& event) {
    try {
        event();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A sink can refuse without throwing, through fail(). Since it keeps its first reason, each
    // later line is then refused with that reason too.
    return sink_.failed() ? sink_.failure() : std::string();
}

std::string EventLineReader::take(const std::string& line) {
    // With exceptions turned off, bad text gives a discarded value instead of a throw.
    auto j = ordered_json::parse(line, nullptr, false);
    if (j.is_discarded())
        return "not JSON";
    if (!j.is_object())
        return "not a JSON object";
    const auto kind = j.find("event");
    if (kind == j.end() || !kind->is_string())
        return "no \"event\" kind";
    constexpr long long int_min = std::numeric_limits<int>::min(), int_max = std::numeric_limits<int>::max();
    const EventLine e(j);
    std::string error;
    long long frame = 0, time = 0, id = 0;
    const std::string& what = kind->get_ref<const std::string&>();
    if (what == "scene") {
        // Far beyond any image, as boxes are.
        long long width = 0, height = 0;
        if (scene_)
            return "a second scene record";
        if (!e.integer("width", width, 1, 1LL << 29, error) || !e.integer("height", height, 1, 1LL << 29, error))
            return error;
        std::vector<CountingShape> shapes;
        for (const char* list : {"lines", "zones"}) {
            const auto it = j.find(list);
            if (it == j.end())
                continue;
            // The two names differ in their first letter, which is enough to tell a zone from a
            // line.
            const bool zone = list[0] == 'z';
            if (!it->is_array())
                return std::string("\"") + list + "\" is not a list";
            for (const auto& s : *it) {
                // find() gives end() on a value that is not an object, so both lookups may come
                // before the is_object() test.
                const auto name = s.find("name"), points = s.find("points");
                if (!s.is_object() || name == s.end() || !name->is_string() || points == s.end() ||
                    !points->is_array())
                    return std::string("\"") + list + "\" holds something that is not a named shape";
                CountingShape shape;
                shape.name = name->get<std::string>();
                shape.zone = zone;
                for (const auto& p : *points) {
                    if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer() ||
                        std::abs(p[0].get<long long>()) > (1LL << 30) ||
                        std::abs(p[1].get<long long>()) > (1LL << 30))
                        return std::string("\"") + list + "\": a point is not [x, y] in pixels";
                    shape.points.emplace_back(p[0].get<int>(), p[1].get<int>());
                }
                shapes.push_back(std::move(shape));
            }
        }
        // Set before delivery, so a scene that the sink refuses still counts as the one allowed.
        scene_ = true;
        SceneInfo scene;
        scene.width = static_cast<int>(width);
        scene.height = static_cast<int>(height);
        // Points to a local list, so a sink that needs the shapes after this call must copy them.
        // Without either key the list is empty, not null.
        scene.shapes = &shapes;
        // Goes around in_frame: a scene neither begins nor ends a frame.
        return deliver([&] { sink_.scene(scene); });
    }
    // Checked before the kind is looked at, so a line of an unknown kind without an id is refused
    // for the id.
    if (!e.integer("frame", frame, 0, int_max, error) ||
        !e.integer("time_ns", time, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
                   error) ||
        !e.integer("id", id, int_min, int_max, error))
        return error;
    const int track = static_cast<int>(id);
    // A checked event, in its frame: a new frame or time begins one.
    const auto in_frame = [&](auto&& call) {
        // Lines of frames 3, 3 and 4 give begin 3, two events, end 3, begin 4 and one event. Any
        // change counts, even to a lower frame. The branches below finish their checks before
        // coming here, so a line with a bad field leaves the open frame as it was.
        if (!in_frame_ || frame != frame_ || time != time_ns_) {
            if (std::string why = in_frame_ ? deliver([&] { sink_.end_frame(); }) : ""; !why.empty())
                return why;
            in_frame_ = true;
            frame_ = frame;
            time_ns_ = time;
            if (std::string why = deliver([&] { sink_.begin_frame(frame, time); }); !why.empty())
                return why;
        }
        return deliver(call);
    };
    if (what == "update") {
        // Far beyond any image, and small enough that centres and their
        // differences stay within an int.
        constexpr long long reach = 1LL << 29;
        long long box[4];
        const char* keys[4] = {"x", "y", "width", "height"};
        // A position may be negative, for a box that starts left of or above the origin; a size
        // starts at 0.
        for (int i = 0; i < 4; ++i)
            if (!e.integer(keys[i], box[i], i < 2 ? -reach : 0, reach, error))
                return error;
        // Written by every run; optional for a reader of older or hand-made files.
        long long area = 0, q16[2] = {0, 0};
        // The upper limit is 2^29 * 2^29 = 2^58, which a long long holds. The area is not compared
        // with the box.
        if (j.contains("area") && !e.integer("area", area, 0, reach * reach, error))
            return error;
        // Only the Q16 integers are read; vx and vy are ignored, and a missing integer means 0.
        const char* velocity[2] = {"vx_q16", "vy_q16"};
        for (int i = 0; i < 2; ++i)
            if (j.contains(velocity[i]) && !e.integer(velocity[i], q16[i], int_min, int_max, error))
                return error;
        TrackUpdate u;
        u.id = track;
        u.area = area;
        u.vx_q16 = static_cast<int>(q16[0]);
        u.vy_q16 = static_cast<int>(q16[1]);
        u.x = static_cast<int>(box[0]);
        u.y = static_cast<int>(box[1]);
        u.width = static_cast<int>(box[2]);
        u.height = static_cast<int>(box[3]);
        return in_frame([&] { sink_.update(u); });
    }
    if (what == "merge" || what == "split") {
        std::vector<int> ids;
        if (!e.id_list(what == "merge" ? "from" : "into", ids, error))
            return error;
        return in_frame([&] { what == "merge" ? sink_.merge(track, ids) : sink_.split(track, ids); });
    }
    if (what == "remove")
        return in_frame([&] { sink_.remove(track); });
    if (what == "cross" || what == "enter" || what == "exit") {
        const char* key = what == "cross" ? "line" : "zone";
        const auto name = j.find(key);
        if (name == j.end() || !name->is_string())
            return std::string("no \"") + key + "\" name";
        using Kind = CountEvent::Kind;
        CountEvent event;
        // A crossing also starts as an exit here, until its direction is read below.
        event.kind = what == "enter" ? Kind::enter : Kind::exit;
        // Stays 0 for a crossing or an enter; an exit must bring its own.
        long long dwell = 0;
        if (what == "cross") {
            const auto direction = j.find("direction");
            // A direction that is not a string equals neither text, so it is refused here as well.
            if (direction == j.end() || (*direction != "in" && *direction != "out"))
                return "no \"direction\" in or out";
            event.kind = *direction == "in" ? Kind::in : Kind::out;
        } else if (what == "exit" && !e.integer("dwell_ns", dwell, 0, std::numeric_limits<long long>::max(), error)) {
            return error;
        }
        event.name = name->get<std::string>();
        event.id = track;
        event.dwell_ns = dwell;
        return in_frame([&] { sink_.counted(event); });
    }
    return "unknown event kind \"" + shown(what) + "\"";
}

void EventLineReader::finish() {
    if (in_frame_)
        sink_.end_frame();
    // A second call then does nothing, and a later event begins a new frame.
    in_frame_ = false;
}

} // namespace pelmora_tool
