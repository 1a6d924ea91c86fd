// track_events.h - the element's output and the library's callbacks in one
// comparable form, for the GStreamer tests.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gst/video/video.h>

#include <pelmora.h>
#include <pelmora_counting.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// Holds what every source in these tests is reduced to, so that two runs compare with ==. Fields a
// kind does not use keep their defaults, and a stray value in one makes two events differ. The
// comparison is exact for vx and vy as well, with no tolerance.
struct Event {
    std::string kind; // update, split, merge, remove; "bad: ..." when a field is missing or mistyped
    int id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    // The number of set pixels in the blob's mask, not width times height.
    unsigned area = 0;
    double vx = 0, vy = 0;
    int qx = 0, qy = 0;
    std::vector<int> ids;        // split: into, merge: from
    std::string name, direction; // cross: line and direction; enter, exit: zone
    // In nanoseconds. It stays 0 for every kind but exit, enter included.
    int64_t dwell = 0;           // exit
    bool operator==(const Event &) const = default;
};

// Lets GoogleTest print an event when a comparison fails. Only the fields that matter for the kind
// appear, so a plain removal reads "remove id 3". A zone or line is recognised by a non-empty
// name, a split or merge by a non-empty id list.
inline std::ostream &operator<<(std::ostream &os, const Event &e) {
    os << e.kind << " id " << e.id;
    if (e.kind == "update")
        os << " box " << e.x << ',' << e.y << ' ' << e.width << 'x' << e.height << " area " << e.area << " v " << e.vx
           << ',' << e.vy << " q16 " << e.qx << ',' << e.qy;
    if (!e.name.empty())
        os << " at " << e.name << ' ' << e.direction << (e.kind == "exit" ? " dwell " + std::to_string(e.dwell) : "");
    if (!e.ids.empty()) {
        os << " ids";
        for (int i : e.ids)
            os << ' ' << i;
    }
    return os;
}

// Carries a failure inside the event list itself: no good event has a kind starting with "bad: ",
// so the comparison with the expected list fails and prints the reason.
inline Event bad_event(const std::string &why) {
    Event e;
    e.kind = "bad: " + why;
    return e;
}

// Counts the set pixels of channel 0 one by one. Rows are `stride` bytes apart and packed eight
// pixels to a byte, lowest bit first: column 10 is bit 2 of byte 1 in its row. Padding bits past
// the width are not looked at.
inline unsigned count_bits(const imx_image *mask) {
    int stride = 0;
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(mask, 0, &stride));
    unsigned n = 0;
    for (int r = 0; r < imx_image_get_height(mask); ++r)
        for (int c = 0; c < imx_image_get_width(mask); ++c)
            n += (p[r * stride + c / 8] >> (c % 8)) & 1u;
    return n;
}

// Records the library's callbacks, one list per analysed frame, and feeds
// the counter when there is one.
struct LibraryRecorder {
    // The callbacks append to the last list, so run_library adds an empty one before each
    // analysis; a callback with no list there would call back() on an empty vector.
    std::vector<std::vector<Event>> frames;
    // Borrowed. NULL means that events are only recorded.
    pelmora_counter *counter = nullptr;

    static LibraryRecorder *self(void *c) { return static_cast<LibraryRecorder *>(c); }
    // Copies all it needs before returning, since the mask is valid only during the callback and
    // the two velocity ints are overwritten by the next report.
    static void update(int id, const imx_image *m, const int *v, void *c) {
        Event e;
        e.kind = "update";
        e.id = id;
        e.x = imx_image_get_xpos(m);
        e.y = imx_image_get_ypos(m);
        e.width = imx_image_get_width(m);
        e.height = imx_image_get_height(m);
        e.area = count_bits(m);
        e.qx = v[0];
        e.qy = v[1];
        // Exact: a 32-bit int fits a double and the divisor is a power of two. A Q16 value of
        // 98304 gives 1.5.
        e.vx = v[0] / 65536.0;
        e.vy = v[1] / 65536.0;
        self(c)->frames.back().push_back(e);
        // The counter is fed from inside the callback, so it sees the reports in the very order in
        // which they are recorded.
        if (self(c)->counter)
            pelmora_counter_update(self(c)->counter, e.id, e.x, e.y, e.width, e.height);
    }
    // Shared body of split and merge, which differ only in the kind and in the counter function
    // called. The ids are lent for the call, hence the copy into the event. Any kind other than
    // "split" goes to the counter as a merge.
    static void ids(void *c, const char *kind, int id, const int *ids, int n) {
        Event e;
        e.kind = kind;
        e.id = id;
        e.ids.assign(ids, ids + n);
        self(c)->frames.back().push_back(e);
        if (self(c)->counter)
            (e.kind == "split" ? pelmora_counter_split : pelmora_counter_merge)(self(c)->counter, id, ids, n);
    }
    static void split(int id, const int *v, int n, void *c) { ids(c, "split", id, v, n); }
    static void merge(int id, const int *v, int n, void *c) { ids(c, "merge", id, v, n); }
    static void remove(int id, void *c) {
        Event e;
        e.kind = "remove";
        e.id = id;
        self(c)->frames.back().push_back(e);
        if (self(c)->counter)
            pelmora_counter_remove(self(c)->counter, id);
    }
};

// The counter's events of the frame just ended, as the element gives them.
inline std::vector<Event> counting_events(const pelmora_counter *c, int n) {
    std::vector<Event> out;
    const pelmora_count_event *e = pelmora_counter_events(c, nullptr);
    for (int i = 0; i < n; ++i) {
        Event x;
        x.id = e[i].id;
        if (e[i].kind == PELMORA_COUNT_CROSS) {
            x.kind = "cross";
            x.name = pelmora_counter_line_name(c, e[i].shape);
            x.direction = e[i].direction == PELMORA_COUNT_IN ? "in" : "out";
        } else {
            x.kind = e[i].kind == PELMORA_COUNT_ENTER ? "enter" : "exit";
            x.name = pelmora_counter_zone_name(c, e[i].shape);
            // Dwell is taken for exits only, so that an enter compares equal to one read from the
            // element, where event_of leaves it 0.
            x.dwell = e[i].kind == PELMORA_COUNT_EXIT ? e[i].dwell_ns : 0;
        }
        out.push_back(x);
    }
    return out;
}

// Runs the library directly. `motion[f]` holds one byte per pixel (non-zero
// is motion), `width` bytes per row.
// With `counter`, each frame's counting events follow its callbacks.
inline std::vector<std::vector<Event>> run_library(const std::vector<std::vector<uint8_t>> &motion, int width,
                                                   int height, const std::vector<int64_t> &times,
                                                   const pelmora_param &param, pelmora_counter *counter = nullptr) {
    LibraryRecorder rec;
    rec.counter = counter;
    // The tracker keeps the address of `rec` as its context, so `rec` has to stay in place until
    // pelmora_delete.
    struct tracker *t = pelmora_create(LibraryRecorder::update, LibraryRecorder::split, LibraryRecorder::merge,
                                       LibraryRecorder::remove, &rec, &param);
    for (size_t f = 0; f < motion.size(); ++f) {
        imx_image *m = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, width, height, 0);
        imx_image_import_u8(m, motion[f].data(), width);
        imx_image_set_time(m, times[f]);
        // The list for this frame must exist before the analysis, as the callbacks run inside
        // pelmora_analyze and write to it.
        rec.frames.emplace_back();
        // The counter's frame is opened before the analysis, because the callbacks already feed
        // it, and closed after it, when its events can be read.
        if (counter)
            pelmora_counter_begin(counter, times[f]);
        if (!pelmora_analyze(t, m))
            rec.frames.back().push_back(bad_event("analyze failed"));
        if (counter) {
            const int n = pelmora_counter_end(counter);
            // Both arms of the conditional yield a vector by value, and the range-for keeps that
            // temporary alive for the whole loop.
            for (const Event &e :
                 n < 0 ? std::vector<Event>{bad_event("counting failed")} : counting_events(counter, n))
                rec.frames.back().push_back(e);
        }
        // The tracker only reads the mask and never keeps it, so each frame's image can go at
        // once.
        imx_image_delete(m);
    }
    pelmora_delete(t);
    return rec.frames;
}

// ---- Reading the element's messages and metas.

inline bool get_int_list(const GstStructure *s, const char *field, std::vector<int> &out) {
    const GValue *list = gst_structure_get_value(s, field);
    if (list == nullptr || !GST_VALUE_HOLDS_ARRAY(list))
        return false;
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) {
        const GValue *v = gst_value_array_get_value(list, i);
        if (!G_VALUE_HOLDS_INT(v))
            return false;
        out.push_back(g_value_get_int(v));
    }
    return true;
}

// Reads strictly: each field must be there with its exact type, and the field count must match, so
// an extra field is an error too. The checks stop at the first failure, and a bad event may
// therefore hold some fields already read. Its kind then carries the whole structure as text.
inline Event event_of(const GstStructure *s) {
    Event e;
    const std::string kind = gst_structure_get_name(s);
    bool ok = gst_structure_get_int(s, "id", &e.id);
    if (kind == "update") {
        // The count of 10 is the id read above plus the nine fields named here.
        ok = ok && gst_structure_get_int(s, "x", &e.x) && gst_structure_get_int(s, "y", &e.y) &&
             gst_structure_get_int(s, "width", &e.width) && gst_structure_get_int(s, "height", &e.height) &&
             gst_structure_get_uint(s, "area", &e.area) && gst_structure_get_double(s, "vx", &e.vx) &&
             gst_structure_get_double(s, "vy", &e.vy) && gst_structure_get_int(s, "vx-q16", &e.qx) &&
             gst_structure_get_int(s, "vy-q16", &e.qy) && gst_structure_n_fields(s) == 10;
    } else if (kind == "split") {
        ok = ok && get_int_list(s, "into", e.ids) && gst_structure_n_fields(s) == 2;
    } else if (kind == "merge") {
        ok = ok && get_int_list(s, "from", e.ids) && gst_structure_n_fields(s) == 2;
    } else if (kind == "cross") {
        const char *line = gst_structure_get_string(s, "line"), *direction = gst_structure_get_string(s, "direction");
        ok = ok && line && direction && gst_structure_n_fields(s) == 3;
        // The strings belong to the structure and may be NULL, so they are copied only once the
        // checks have passed.
        if (ok) {
            e.name = line;
            e.direction = direction;
        }
    } else if (kind == "enter" || kind == "exit") {
        const char *zone = gst_structure_get_string(s, "zone");
        gint64 dwell = 0;
        ok = ok && zone &&
             (kind == "enter" ? gst_structure_n_fields(s) == 2
                              : gst_structure_get_int64(s, "dwell-ns", &dwell) && gst_structure_n_fields(s) == 3);
        if (ok) {
            e.name = zone;
            e.dwell = dwell;
        }
    } else {
        // Anything else must be a removal with nothing but its id; an unknown name ends up here
        // and fails.
        ok = ok && kind == "remove" && gst_structure_n_fields(s) == 1;
    }
    if (ok) {
        e.kind = kind;
    } else {
        gchar *text = gst_structure_to_string(s);
        e.kind = std::string("bad: ") + text;
        g_free(text);
    }
    return e;
}

// A structure's name and its fields in order, each with its type, e.g.
// "remove: id gint"; an array's element types follow it in <>.
inline std::string layout_of(const GstStructure *s) {
    std::string out = gst_structure_get_name(s);
    out += ':';
    for (int i = 0; i < gst_structure_n_fields(s); ++i) {
        const char *name = gst_structure_nth_field_name(s, static_cast<guint>(i));
        const GValue *v = gst_structure_get_value(s, name);
        out += std::string(i ? ", " : " ") + name + ' ' + G_VALUE_TYPE_NAME(v);
        if (GST_VALUE_HOLDS_ARRAY(v)) {
            // A set, so each element type is named once and in sorted order, however long the
            // array is. An array of ints gives "<gint>", an empty one "<>".
            std::set<std::string> types;
            for (guint k = 0; k < gst_value_array_get_size(v); ++k)
                types.insert(G_VALUE_TYPE_NAME(gst_value_array_get_value(v, k)));
            out += '<';
            for (const std::string &t : types)
                out += (out.back() == '<' ? "" : "|") + t;
            out += '>';
        }
    }
    return out;
}

// The layouts of an element message and of each of its events.
inline void add_message_layouts(const GstStructure *s, std::set<std::string> &layouts) {
    layouts.insert(layout_of(s));
    const GValue *events = gst_structure_get_value(s, "events");
    if (events != nullptr && GST_VALUE_HOLDS_ARRAY(events))
        for (guint i = 0; i < gst_value_array_get_size(events); ++i) {
            const GValue *v = gst_value_array_get_value(events, i);
            if (G_VALUE_TYPE(v) == GST_TYPE_STRUCTURE)
                layouts.insert(layout_of(gst_value_get_structure(v)));
        }
}

// The layouts of a buffer's region-of-interest metas' parameters, "meta "
// before each, the parameters of one meta joined by " + " in their order.
inline void add_meta_layouts(GstBuffer *buf, std::set<std::string> &layouts) {
    gpointer state = nullptr;
    while (
        GstMeta *meta = gst_buffer_iterate_meta_filtered(buf, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        std::string params = "meta";
        for (GList *l = reinterpret_cast<GstVideoRegionOfInterestMeta *>(meta)->params; l != nullptr; l = l->next)
            params += (params == "meta" ? " " : " + ") + layout_of(static_cast<const GstStructure *>(l->data));
        layouts.insert(params);
    }
}

// One "pelmora" element message.
struct FrameMessage {
    guint64 frame = 0, timestamp = 0, running_time = 0;
    std::vector<Event> events;
    bool ok = false; // every field there, with its type
};

// `ok` covers the message's own fields only: an unreadable event becomes a "bad: ..." entry in its
// place and leaves `ok` true. When `ok` is false, no events are read.
inline FrameMessage frame_message_of(const GstStructure *s) {
    FrameMessage m;
    const GValue *events = gst_structure_get_value(s, "events");
    m.ok = gst_structure_has_name(s, "pelmora") && gst_structure_get_uint64(s, "frame", &m.frame) &&
           gst_structure_get_uint64(s, "timestamp", &m.timestamp) &&
           gst_structure_get_uint64(s, "running-time", &m.running_time) && events != nullptr &&
           GST_VALUE_HOLDS_ARRAY(events);
    if (m.ok)
        for (guint i = 0; i < gst_value_array_get_size(events); ++i) {
            const GValue *v = gst_value_array_get_value(events, i);
            if (G_VALUE_TYPE(v) == GST_TYPE_STRUCTURE)
                m.events.push_back(event_of(gst_value_get_structure(v)));
            else
                m.events.push_back(bad_event("not a structure"));
        }
    return m;
}

// The region-of-interest metas of a buffer as update events, in the order
// the buffer lists them.
inline std::vector<Event> meta_events(GstBuffer *buf) {
    std::vector<Event> out;
    gpointer state = nullptr;
    while (
        GstMeta *meta = gst_buffer_iterate_meta_filtered(buf, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
        auto *roi = reinterpret_cast<GstVideoRegionOfInterestMeta *>(meta);
        Event e;
        e.kind = "update";
        e.id = roi->id;
        e.x = static_cast<int>(roi->x);
        e.y = static_cast<int>(roi->y);
        e.width = static_cast<int>(roi->w);
        e.height = static_cast<int>(roi->h);
        GstStructure *p = gst_video_region_of_interest_meta_get_param(roi, "pelmora");
        GstStructure *o = gst_video_region_of_interest_meta_get_param(roi, "object_id");
        int pid = 0, oid = 0;
        // The id is stored three times, in the meta and in both parameters, and all three must
        // agree. On a failure the box and id are kept for the printout, and the changed kind alone
        // makes the comparison fail.
        const bool ok = std::string(g_quark_to_string(roi->roi_type)) == "pelmora" && p != nullptr && o != nullptr &&
                        gst_structure_get_int(p, "id", &pid) && gst_structure_get_int(o, "id", &oid) &&
                        pid == roi->id && oid == roi->id && gst_structure_get_uint(p, "area", &e.area) &&
                        gst_structure_get_double(p, "vx", &e.vx) && gst_structure_get_double(p, "vy", &e.vy) &&
                        gst_structure_get_int(p, "vx-q16", &e.qx) && gst_structure_get_int(p, "vy-q16", &e.qy);
        if (!ok)
            e.kind = "bad: roi meta";
        out.push_back(e);
    }
    return out;
}

// The update events of one frame, for comparison with its metas.
inline std::vector<Event> updates_of(const std::vector<Event> &events) {
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.kind == "update")
            out.push_back(e);
    return out;
}

// Plays `pipeline` to its end of stream and hands each element message to
// `on_message`, which returns false for one it did not expect. "" at the end
// of stream; else what went wrong (an error, an unexpected message, no end
// within a minute). The pipeline is back in NULL on return.
template <typename OnMessage>
inline std::string play_to_end(GstElement *pipeline, OnMessage &&on_message) {
    std::string failure;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return "the pipeline did not start";
    GstBus *bus = gst_element_get_bus(pipeline);
    for (bool done = false; !done;) {
        // The minute starts anew for each message popped, so a long stream passes while messages
        // keep coming. Messages of other types are discarded by the filtered pop.
        GstMessage *m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS |
                                                                               GST_MESSAGE_ERROR));
        if (m == nullptr) {
            failure = "no end of stream within a minute";
            break;
        }
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError *err = nullptr;
            gst_message_parse_error(m, &err, nullptr);
            failure = err->message;
            g_error_free(err);
            done = true;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            done = true;
        } else if (!on_message(m)) {
            failure = "an unexpected element message";
        }
        gst_message_unref(m);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    return failure;
}

// Starting `e` fails with a LIBRARY/SETTINGS error whose message holds
// `reason`; `e` is back in NULL afterwards.
inline void expect_settings_refusal(GstElement *e, const std::string &reason) {
    // The element is started on its own, outside a pipeline, so it needs a bus to post its error
    // to.
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // This pop does not wait: the error has to be on the bus by the time the state change returns.
    // The checks are EXPECT ones so that the cleanup below runs even when they fail.
    if (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_SETTINGS));
        EXPECT_NE(std::string(error->message).find(reason), std::string::npos) << error->message;
        g_error_free(error);
        gst_message_unref(m);
    } else {
        ADD_FAILURE() << "no error message";
    }
    gst_element_set_state(e, GST_STATE_NULL);
    // The element holds its own reference to the bus, so it is detached before the local one is
    // dropped.
    gst_element_set_bus(e, nullptr);
    gst_object_unref(bus);
}
