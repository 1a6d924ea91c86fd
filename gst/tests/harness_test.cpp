// pelmoratrack through GstHarness, loaded from the build tree's plugin
// folder, against the library run directly on the same masks and times.
#include "track_events.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A scene of one-byte masks whose tracks merge, split, end and go on.
// The odd width leaves a partial last byte and a padded GStreamer stride.
constexpr int kW = 157, kH = 118;

struct Scene {
    std::vector<std::vector<uint8_t>> masks; // kW bytes per row; the values vary, all non-zero is motion
    std::vector<int64_t> times;
};

// The rectangle is clipped to the frame, and the scene relies on it. At f = 47 the big block
// covers x 145 to 174, of which 145 to 156 are drawn, and the small one starts at x = -1.
void fill(std::vector<uint8_t> &m, int x0, int y0, int w, int h, uint8_t value) {
    for (int y = std::max(0, y0); y < std::min(kH, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(kW, x0 + w); ++x)
            m[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = value;
}

Scene make_scene() {
    Scene s;
    int64_t t = 1'000'000'000;
    for (int f = 0; f < 48; ++f) {
        std::vector<uint8_t> m(static_cast<size_t>(kW) * kH, 0);
        // "big" right and "small" left on one row: they merge, then part.
        fill(m, 4 + 3 * f, 20, 30, 20, static_cast<uint8_t>(200 + f));
        fill(m, 140 - 3 * f, 26, 8, 8, 255);
        // A square that stays for a while, then vanishes: held, then removed.
        if (f >= 3 && f < 20)
            fill(m, 60, 80, 12, 12, 1);
        // Two that come together and split apart again (equal sizes: new ids).
        const int gap = std::abs(24 - f) / 2;
        fill(m, 110 - gap - 10, 70, 10, 30, 77);
        fill(m, 110 + gap, 70, 10, 30, 130);
        // Speckle the opening removes.
        m[static_cast<size_t>((7 * f) % kH) * kW + static_cast<size_t>((13 * f) % kW)] = 9;
        s.masks.push_back(std::move(m));
        s.times.push_back(t);
        t += 40'000'000 + (f % 3) * 3'000'000; // uneven steps reach the velocities
    }
    return s;
}

// Motion where the byte is above the threshold, one byte per pixel.
std::vector<std::vector<uint8_t>> motion_of(const std::vector<std::vector<uint8_t>> &masks, unsigned threshold) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &m : masks) {
        // The comparison below is strict: at threshold 0 a byte of 1 is motion, at threshold 127 a
        // byte of 127 is not and 128 is. The element's own threshold has to agree with this for
        // the results to match.
        std::vector<uint8_t> b(m.size());
        for (size_t i = 0; i < m.size(); ++i)
            b[i] = m[i] > threshold ? 1 : 0;
        out.push_back(std::move(b));
    }
    return out;
}

std::string caps_string(const char *format, int w, int h, const char *rate = "25/1") {
    // With the defaults this gives, for example,
    // "video/x-raw,format=GRAY8,width=157,height=118,framerate=25/1". A rate of 0/1 is how
    // GStreamer says that the rate is variable or unknown.
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + ",framerate=" + rate;
}

// A GRAY8 or RGBA buffer of a mask; RGBA carries the mask in alpha and noise
// in the colours.
GstBuffer *make_buffer(const std::vector<uint8_t> &mask, int w, int h, bool rgba, unsigned seed = 1) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, rgba ? GST_VIDEO_FORMAT_RGBA : GST_VIDEO_FORMAT_GRAY8, static_cast<guint>(w),
                              static_cast<guint>(h));
    GstBuffer *buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    std::mt19937 noise(seed);
    std::memset(map.data, 0xA5, map.size); // stride padding that is not motion-free
    for (int y = 0; y < h; ++y) {
        uint8_t *row = map.data + static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        for (int x = 0; x < w; ++x) {
            const uint8_t v = mask[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
            if (rgba) {
                for (int c = 0; c < 3; ++c)
                    row[4 * x + c] = static_cast<uint8_t>(noise());
                row[4 * x + 3] = v;
            } else {
                row[x] = v;
            }
        }
    }
    gst_buffer_unmap(buf, &map);
    return buf;
}

// Used where metas are compared with updates and their order does not matter. std::sort is not
// stable, so the order is definite as long as an id occurs once in each list.
bool by_id(const Event &a, const Event &b) { return a.id < b.id; }

// pelmoratrack between the harness's pads, its bus read after each push.
class Track {
public:
    // The harness starts the element while it is being built, so properties that are read at start
    // have to come in props; setting them on element() afterwards is too late for the running
    // tracker. Messages posted before the bus is set below are not collected.
    explicit Track(const std::string &props = "") {
        h_ = gst_harness_new_parse(("pelmoratrack " + props).c_str());
        element_ = gst_harness_find_element(h_, "pelmoratrack");
        // The bus belongs to the test and has no main loop behind it; messages wait on it until
        // drain() pops them.
        bus_ = gst_bus_new();
        gst_element_set_bus(h_->element, bus_);
    }
    // h_->element is still needed to detach the bus, so the teardown, which frees h_, comes last.
    // The kept messages go first because each holds a reference to the object that posted it.
    ~Track() {
        clear_out();
        for (GstMessage *m : errors)
            gst_message_unref(m);
        for (GstMessage *m : warnings)
            gst_message_unref(m);
        gst_element_set_bus(h_->element, nullptr);
        gst_object_unref(bus_);
        gst_object_unref(element_);
        gst_harness_teardown(h_);
    }
    // A copy would release the same harness, bus and buffers a second time.
    Track(const Track &) = delete;
    Track &operator=(const Track &) = delete;

    GstHarness *h() { return h_; }
    GObject *element() { return G_OBJECT(element_); }
    // Has to be called before the first push, and again before pushing frames of another size.
    void caps(const std::string &c) { gst_harness_set_src_caps_str(h_, c.c_str()); }

    // Pushes a buffer; on success the output buffer is pulled into out().
    GstFlowReturn push(GstBuffer *buf) {
        // The push takes over the caller's reference to buf, whatever it returns. A test that
        // wants to look at the buffer afterwards must take its own reference first.
        const GstFlowReturn r = gst_harness_push(h_, buf);
        // A pull waits for an output buffer, so it is done only when the push succeeded. After a
        // failed push out() has not grown, and later indexes into it no longer equal the number of
        // pushes.
        if (r == GST_FLOW_OK) {
            out_.push_back(gst_harness_pull(h_));
            add_meta_layouts(out_.back(), layouts);
        }
        // Done after a failed push too, since that is when the error messages are there to be
        // read.
        drain();
        return r;
    }
    // Packs the mask for the current caps and stamps it. The time also seeds the RGBA noise, so
    // frames with different times get different colours. Here rgba, w and h must agree with the
    // caps set before.
    GstFlowReturn push(const std::vector<uint8_t> &mask, int64_t pts, bool rgba = false, int w = kW, int h = kH) {
        GstBuffer *buf = make_buffer(mask, w, h, rgba, static_cast<unsigned>(pts));
        GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(pts);
        return push(buf);
    }

    std::vector<FrameMessage> messages;
    std::set<std::string> layouts; // of every message, event and meta seen
    // These hold references, which the destructor releases. A test may read them but must not
    // unref them.
    std::vector<GstMessage *> errors, warnings;
    std::vector<GstBuffer *> &out() { return out_; }

    // The events of every message, one list per message.
    std::vector<std::vector<Event>> events() const {
        std::vector<std::vector<Event>> all;
        for (const FrameMessage &m : messages)
            all.push_back(m.events);
        return all;
    }

    // Drops the buffers' references, so a pointer taken from out() before is no longer valid. The
    // messages and layouts are left as they are.
    void clear_out() {
        for (GstBuffer *b : out_)
            gst_buffer_unref(b);
        out_.clear();
    }

private:
    void drain() {
        // gst_bus_pop does not wait: it returns null when the bus is empty, which ends the loop.
        // Each message popped is owned here and is either unreffed or kept in a vector.
        while (GstMessage *m = gst_bus_pop(bus_)) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
                // The structure belongs to the message, so both readers must be finished before
                // the unref.
                messages.push_back(frame_message_of(gst_message_get_structure(m)));
                add_message_layouts(gst_message_get_structure(m), layouts);
                gst_message_unref(m);
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                errors.push_back(m);
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
                warnings.push_back(m);
            } else {
                gst_message_unref(m);
            }
        }
    }

    GstHarness *h_;
    // The element itself, with a reference of its own. h_->element is the bin that the launch text
    // was parsed into, so properties are set here and the bus there.
    GstElement *element_;
    GstBus *bus_;
    std::vector<GstBuffer *> out_;
};

// Every message and every buffer's metas against the library's callbacks.
void expect_same_as_library(Track &t, const std::vector<std::vector<Event>> &want,
                            const std::vector<int64_t> &times) {
    // These asserts keep the indexes below in range. A failed ASSERT leaves this helper but not
    // the test that called it, which goes on with its next line.
    ASSERT_EQ(t.messages.size(), want.size());
    ASSERT_EQ(t.out().size(), want.size());
    for (size_t f = 0; f < want.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const FrameMessage &m = t.messages[f];
        ASSERT_TRUE(m.ok);
        // Frame numbers are expected to start at 0, so this fits a tracker that began with
        // messages[0]. After a flush the caller must clear the old messages and buffers first.
        EXPECT_EQ(m.frame, f);
        EXPECT_EQ(m.timestamp, static_cast<guint64>(times[f]));
        // Here the order of events counts as well, unlike for the metas below.
        EXPECT_EQ(m.events, want[f]);
        // Only updates have a meta: splits, merges, removes and counting events appear in the
        // message alone, so they are filtered out of the library's list before comparing.
        std::vector<Event> metas = meta_events(t.out()[f]), updates = updates_of(want[f]);
        std::sort(metas.begin(), metas.end(), by_id);
        std::sort(updates.begin(), updates.end(), by_id);
        EXPECT_EQ(metas, updates);
    }
}

// Returns 0 when there are no events, which is below the first id, 1.
int max_id(const std::vector<Event> &events) {
    int m = 0;
    for (const Event &e : events)
        m = std::max(m, e.id);
    return m;
}

bool has_kind(const std::vector<std::vector<Event>> &frames, const std::string &kind) {
    for (const auto &f : frames)
        for (const Event &e : f)
            if (e.kind == kind)
                return true;
    return false;
}

// props and param must say the same thing, one for the element and one for the library.
struct ParamCase {
    const char *props;
    pelmora_param param;
};

TEST(PelmoraTrack, EventsAndMetasEqualTheLibrarysOnTheSameMasksAndTimes) {
    const Scene s = make_scene();
    // The second case shows the order of the fields: separation 3, size 5, history 2, hold time 3,
    // velocity update 0.5. A property left out takes its default, as the history of 0 in the third
    // case does; the first case checks the defaults of them all.
    const ParamCase cases[] = {
        {"", {9, 3, 0, 8, 0.1f}},
        {"min-separation=3 min-size=5 min-history=2 hold-time=3 velocity-update=0.5", {3, 5, 2, 3, 0.5f}},
        {"min-separation=0 min-size=0 hold-time=1 velocity-update=1.0", {0, 0, 0, 1, 1.0f}},
    };
    for (const ParamCase &c : cases) {
        SCOPED_TRACE(std::string("properties: ") + c.props);
        // The library gets masks already reduced to 0 and 1, the element the raw bytes, so the
        // element's default threshold is tested on the way.
        const auto want = run_library(motion_of(s.masks, 0), kW, kH, s.times, c.param);
        // The scene reaches every kind of event.
        for (const char *kind : {"update", "split", "merge", "remove"})
            EXPECT_TRUE(has_kind(want, kind)) << kind;
        // A new element for each case, since the parameters are taken at start.
        Track t(c.props);
        t.caps(caps_string("GRAY8", kW, kH));
        for (size_t f = 0; f < s.masks.size(); ++f)
            ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
        expect_same_as_library(t, want, s.times);
        EXPECT_TRUE(t.errors.empty());
        EXPECT_TRUE(t.warnings.empty());
    }
}

TEST(PelmoraTrack, RgbaAlphaTracksAsGray8) {
    const Scene s = make_scene();
    // Above 100 are the big block (200 + f), the small one (255) and the right one of the pair
    // (130); the values 1, 77 and 9 drop out. The speckle is drawn last, so it can also punch a
    // hole: in frame 3 it sits at (39, 21), inside the big block, and turns 203 into 9.
    const auto want = run_library(motion_of(s.masks, 100), kW, kH, s.times, {9, 3, 0, 8, 0.1f});
    // Both formats are held against the same list, so they must also agree with each other.
    for (bool rgba : {false, true}) {
        SCOPED_TRACE(rgba ? "RGBA" : "GRAY8");
        Track t("threshold=100");
        t.caps(caps_string(rgba ? "RGBA" : "GRAY8", kW, kH));
        for (size_t f = 0; f < s.masks.size(); ++f)
            ASSERT_EQ(t.push(s.masks[f], s.times[f], rgba), GST_FLOW_OK);
        expect_same_as_library(t, want, s.times);
    }
}

TEST(PelmoraTrack, ThresholdSeparatesMotionFromBackground) {
    // Five squares of different values, 30 pixels apart.
    const uint8_t values[] = {1, 127, 128, 200, 255};
    // The squares are 12 wide and start at x = 5, 35, 65, 95 and 125. The 18 empty columns between
    // them exceed the default separation of 9, so each stays a track of its own.
    std::vector<uint8_t> mask(static_cast<size_t>(kW) * kH, 0);
    for (int i = 0; i < 5; ++i)
        fill(mask, 5 + 30 * i, 40, 12, 12, values[i]);
    // The thresholds lie on and next to the values. At 127 the squares of 1 and 127 drop out and x
    // = 65, 95 and 125 remain; at 254 only x = 125 does.
    for (unsigned threshold : {0u, 1u, 126u, 127u, 128u, 254u}) {
        for (bool rgba : {false, true}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + (rgba ? " RGBA" : " GRAY8"));
            Track t("threshold=" + std::to_string(threshold));
            t.caps(caps_string(rgba ? "RGBA" : "GRAY8", kW, kH));
            ASSERT_EQ(t.push(mask, 0, rgba), GST_FLOW_OK);
            ASSERT_EQ(t.messages.size(), 1u);
            // The lists are compared unsorted, so the events have to come from left to right. On a
            // first frame there is nothing to merge or remove, and each event's x is the left edge
            // of its square.
            std::vector<int> got, expected;
            for (const Event &e : t.messages[0].events)
                got.push_back(e.x);
            for (int i = 0; i < 5; ++i)
                if (values[i] > threshold)
                    expected.push_back(5 + 30 * i);
            EXPECT_EQ(got, expected);
        }
    }
    // The property's range ends at 254: 255 would make nothing motion.
    Track t;
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(t.element()), "threshold");
    ASSERT_NE(pspec, nullptr);
    EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->maximum, 254u);
    EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->default_value, 0u);
}

TEST(PelmoraTrack, BuffersPassUnchanged) {
    const Scene s = make_scene();
    for (bool rgba : {false, true}) {
        SCOPED_TRACE(rgba ? "RGBA" : "GRAY8");
        Track t;
        const std::string caps = caps_string(rgba ? "RGBA" : "GRAY8", kW, kH);
        t.caps(caps);
        for (int f = 0; f < 12; ++f) {
            GstBuffer *in = make_buffer(s.masks[static_cast<size_t>(f)], kW, kH, rgba, static_cast<unsigned>(f));
            // The timestamps, the duration and the offset are all set, so that a field lost on the
            // way shows up as a difference.
            GST_BUFFER_PTS(in) = 1000u + static_cast<GstClockTime>(f) * 40'000'000u;
            GST_BUFFER_DTS(in) = GST_BUFFER_PTS(in);
            GST_BUFFER_DURATION(in) = 40'000'000;
            GST_BUFFER_OFFSET(in) = static_cast<guint64>(f);
            // Held here too, so the element must not write into it.
            gst_buffer_ref(in);
            GstMapInfo before;
            gst_buffer_map(in, &before, GST_MAP_READ);
            // Copied before the push, padding included. Comparing with the input afterwards would
            // not show a write, because input and output may share memory.
            const std::vector<uint8_t> bytes(before.data, before.data + before.size);
            gst_buffer_unmap(in, &before);
            ASSERT_EQ(t.push(in), GST_FLOW_OK);
            GstBuffer *out = t.out().back();
            EXPECT_EQ(gst_buffer_get_size(out), bytes.size());
            GstMapInfo after;
            gst_buffer_map(out, &after, GST_MAP_READ);
            // The size is checked first, as memcmp would otherwise read past the shorter one. For
            // GRAY8 the comparison also covers the three padding bytes of each row.
            EXPECT_TRUE(after.size == bytes.size() && std::memcmp(after.data, bytes.data(), bytes.size()) == 0);
            gst_buffer_unmap(out, &after);
            EXPECT_EQ(GST_BUFFER_PTS(out), GST_BUFFER_PTS(in));
            EXPECT_EQ(GST_BUFFER_DTS(out), GST_BUFFER_DTS(in));
            EXPECT_EQ(GST_BUFFER_DURATION(out), GST_BUFFER_DURATION(in));
            EXPECT_EQ(GST_BUFFER_OFFSET(out), GST_BUFFER_OFFSET(in));
            // The metas went on the output, the buffer held elsewhere has none.
            EXPECT_EQ(meta_events(out).size(), updates_of(t.messages.back().events).size());
            // Without this the equality above would also hold with no metas and no updates at all.
            EXPECT_FALSE(updates_of(t.messages.back().events).empty());
            EXPECT_TRUE(meta_events(in).empty());
            gst_buffer_unref(in);
        }
        // The harness's sink pad receives what the element sends, so these are the caps after the
        // element. The call returns a new reference, or null if no caps arrived.
        GstCaps *src_caps = gst_pad_get_current_caps(t.h()->sinkpad);
        GstCaps *want = gst_caps_from_string(caps.c_str());
        EXPECT_TRUE(src_caps != nullptr && gst_caps_is_equal(src_caps, want));
        gst_caps_unref(want);
        if (src_caps)
            gst_caps_unref(src_caps);
    }
}

TEST(PelmoraTrack, FlushAndNewStreamStartFreshTrackersAFrameSizeChangeDoesNot) {
    const Scene s = make_scene();
    const pelmora_param defaults{9, 3, 0, 8, 0.1f};
    // Of the 48 frames, 30 are replayed, and the next five are left to carry the tracks on in the
    // larger size.
    const size_t n = 30;
    const std::vector<std::vector<uint8_t>> first(s.masks.begin(), s.masks.begin() + n);
    const std::vector<int64_t> times(s.times.begin(), s.times.begin() + n);
    const auto want = run_library(motion_of(first, 0), kW, kH, times, defaults);

    Track t;
    t.caps(caps_string("GRAY8", kW, kH));
    for (size_t f = 0; f < n; ++f)
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    // If few ids had been used by now, starting again at id 1 could not be told from going on.
    ASSERT_GT(max_id(t.messages.back().events), 2) << "the scene should have used several ids by now";
    // The first n masks again, what came out before cleared.
    const auto replay = [&] {
        t.messages.clear();
        t.clear_out();
        for (size_t f = 0; f < n; ++f)
            ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    };

    // A seek: flush, then a new segment; the same masks again give the same
    // events from frame 0 and id 1.
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_flush_start()));
    // The flush also discards the segment, so a new one has to follow before the next buffer. The
    // replay starts at 1 s again, earlier than the last time seen, and a tracker kept from before
    // would meet a step back in time.
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_segment(&segment)));
    ASSERT_NO_FATAL_FAILURE(replay());
    expect_same_as_library(t, want, times);

    // A new stream: the same again.
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_stream_start("second")));
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_segment(&segment)));
    ASSERT_NO_FATAL_FAILURE(replay());
    expect_same_as_library(t, want, times);

    // A larger frame with the same content around the same place: the
    // tracks go on, as the library's do when its masks grow.
    const int w2 = kW + 40, h2 = kH + 30;
    std::vector<std::vector<uint8_t>> all = motion_of(first, 0), big;
    for (size_t f = n; f < n + 5; ++f) {
        std::vector<uint8_t> m(static_cast<size_t>(w2) * h2, 0);
        // Copied row by row, since the rows start at other places: row y is at y * 197 in the new
        // mask and at y * 157 in the old one.
        for (int y = 0; y < kH; ++y)
            std::memcpy(&m[static_cast<size_t>(y) * w2], &s.masks[f][static_cast<size_t>(y) * kW], kW);
        big.push_back(m);
    }
    t.caps(caps_string("GRAY8", w2, h2));
    // Just the messages are cleared: out() keeps the 30 earlier buffers and is not compared in
    // this part.
    t.messages.clear();
    for (size_t i = 0; i < big.size(); ++i)
        ASSERT_EQ(t.push(big[i], s.times[n + i], false, w2, h2), GST_FLOW_OK);
    // The library, fed the first masks and then the larger ones.
    LibraryRecorder rec;
    struct tracker *lib = pelmora_create(LibraryRecorder::update, LibraryRecorder::split, LibraryRecorder::merge,
                                         LibraryRecorder::remove, &rec, &defaults);
    for (size_t f = 0; f < n + big.size(); ++f) {
        const bool large = f >= n;
        const int w = large ? w2 : kW, h = large ? h2 : kH;
        // all holds the first n masks, already reduced to 0 and 1. big holds raw bytes for the
        // element, so they are reduced here, and its index starts again at f - n.
        std::vector<uint8_t> bits = large ? motion_of({big[f - n]}, 0)[0] : all[f];
        imx_image *m = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
        imx_image_import_u8(m, bits.data(), w);
        imx_image_set_time(m, s.times[f]);
        // The list for this frame must exist before pelmora_analyze, because the callbacks record
        // into rec while it runs.
        rec.frames.emplace_back();
        pelmora_analyze(lib, m);
        imx_image_delete(m);
    }
    pelmora_delete(lib);
    ASSERT_EQ(t.messages.size(), big.size());
    for (size_t i = 0; i < big.size(); ++i) {
        // The numbers go on at 30 to 34. A tracker made anew for the new size would start at 0.
        EXPECT_EQ(t.messages[i].frame, n + i);
        EXPECT_EQ(t.messages[i].events, rec.frames[n + i]);
    }
    EXPECT_GT(max_id(t.messages[0].events), 2);
}

TEST(PelmoraTrack, BuffersWithoutPtsFollowThePreviousTime) {
    const Scene s = make_scene();
    struct Step {
        bool pts;
        GstClockTime value;    // the PTS, or the duration (NONE: none)
        GstClockTime expected; // the time used
    };
    const GstClockTime ms = GST_MSECOND;
    // First without PTS: 0. Then duration, then the caps' rate (20/1: 50 ms).
    const std::vector<Step> steps = {
        {false, GST_CLOCK_TIME_NONE, 0},
        {true, 100 * ms, 100 * ms},
        {false, 30 * ms, 130 * ms},
        {false, GST_CLOCK_TIME_NONE, 180 * ms},
        {false, GST_CLOCK_TIME_NONE, 230 * ms},
        {true, 300 * ms, 300 * ms},
        {false, 7 * ms, 307 * ms},
        {true, 350 * ms, 350 * ms},
    };
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> masks;
    Track t;
    t.caps(caps_string("GRAY8", kW, kH, "20/1"));
    // A segment whose running time starts at 5 s.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.base = 5 * GST_SECOND;
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_segment(&segment)));
    for (size_t i = 0; i < steps.size(); ++i) {
        GstBuffer *buf = make_buffer(s.masks[i], kW, kH, false);
        if (steps[i].pts)
            GST_BUFFER_PTS(buf) = steps[i].value;
        else
            GST_BUFFER_DURATION(buf) = steps[i].value;
        ASSERT_EQ(t.push(buf), GST_FLOW_OK);
        times.push_back(static_cast<int64_t>(steps[i].expected));
        masks.push_back(s.masks[i]);
    }
    expect_same_as_library(t, run_library(motion_of(masks, 0), kW, kH, times, {9, 3, 0, 8, 0.1f}), times);
    for (size_t i = 0; i < t.messages.size(); ++i)
        EXPECT_EQ(t.messages[i].running_time, steps[i].expected + 5 * GST_SECOND);

    // No rate and no duration: the last step again.
    Track v;
    v.caps(caps_string("GRAY8", kW, kH, "0/1"));
    for (GstClockTime pts : {GstClockTime(0), 40 * ms, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE}) {
        GstBuffer *buf = make_buffer(s.masks[0], kW, kH, false);
        GST_BUFFER_PTS(buf) = pts;
        ASSERT_EQ(v.push(buf), GST_FLOW_OK);
    }
    ASSERT_EQ(v.messages.size(), 4u);
    EXPECT_EQ(v.messages[2].timestamp, 80 * ms);
    EXPECT_EQ(v.messages[3].timestamp, 120 * ms);
}

TEST(PelmoraTrack, TrackerParametersAreTakenAtStartThresholdAtOnce) {
    const Scene s = make_scene();
    const auto want = run_library(motion_of(s.masks, 0), kW, kH, s.times, {9, 3, 0, 8, 0.1f});
    Track t;
    t.caps(caps_string("GRAY8", kW, kH));
    for (size_t f = 0; f < s.masks.size(); ++f) {
        if (f == 10) // while playing: kept for the next start, the running tracker goes on as it was
            g_object_set(t.element(), "min-history", 1000, "min-size", 40, "hold-time", 0, "velocity-update", 1.0f,
                         nullptr);
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    }
    expect_same_as_library(t, want, s.times);
    int min_history = 0;
    g_object_get(t.element(), "min-history", &min_history, nullptr);
    EXPECT_EQ(min_history, 1000);

    // The threshold applies from the next buffer: at the highest value, no motion.
    std::vector<uint8_t> mask = s.masks.back();
    for (uint8_t &v : mask)
        v = std::min<uint8_t>(v, 254);
    g_object_set(t.element(), "threshold", 254u, nullptr);
    t.messages.clear();
    ASSERT_EQ(t.push(mask, s.times.back() + 40'000'000), GST_FLOW_OK);
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_TRUE(updates_of(t.messages[0].events).empty());
}

TEST(PelmoraTrack, PostMessagesOffKeepsTheMetas) {
    const Scene s = make_scene();
    Track t("post-messages=false");
    t.caps(caps_string("GRAY8", kW, kH));
    for (size_t f = 0; f < 10; ++f)
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    EXPECT_TRUE(t.messages.empty());
    const auto want = run_library(motion_of(s.masks, 0), kW, kH, s.times, {9, 3, 0, 8, 0.1f});
    // Without messages expect_same_as_library cannot be used, so the metas are compared on their
    // own. want covers the whole scene, but a frame's events do not depend on later frames, so its
    // first ten fit.
    for (size_t f = 0; f < 10; ++f) {
        std::vector<Event> metas = meta_events(t.out()[f]), updates = updates_of(want[f]);
        std::sort(metas.begin(), metas.end(), by_id);
        std::sort(updates.begin(), updates.end(), by_id);
        EXPECT_EQ(metas, updates);
    }
}

// True as soon as one error has this domain and code and a text that is not empty. The parsed
// error is a copy and is freed on each turn, before the result is used.
bool has_error(const std::vector<GstMessage *> &errors, GQuark domain, int code) {
    for (GstMessage *m : errors) {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        const bool match = err->domain == domain && err->code == code && err->message && *err->message;
        g_error_free(err);
        if (match)
            return true;
    }
    return false;
}

TEST(PelmoraTrack, BadInputGivesAnElementError) {
    const std::vector<uint8_t> mask(16 * 16, 255);
    for (const std::string &caps :
         {caps_string("RGB", 16, 16), caps_string("GRAY16_LE", 16, 16),
          std::string("audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved")}) {
        SCOPED_TRACE(caps);
        Track t;
        t.caps(caps);
        // The buffer is packed as GRAY8 in each case; it is the caps that must be refused. The
        // exact flow return is left open, the error message checked below is not.
        EXPECT_NE(t.push(make_buffer(mask, 16, 16, false)), GST_FLOW_OK);
        EXPECT_TRUE(has_error(t.errors, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION));
        EXPECT_TRUE(t.messages.empty());
    }
    // A buffer too small for its caps.
    Track t;
    t.caps(caps_string("GRAY8", 16, 16));
    // Ten bytes where 16 rows of 16 need 256. The caps are good, so the failure comes from the
    // buffer and is a stream error instead of a negotiation error.
    GstBuffer *tiny = gst_buffer_new_allocate(nullptr, 10, nullptr);
    gst_buffer_memset(tiny, 0, 255, 10);
    EXPECT_EQ(t.push(tiny), GST_FLOW_ERROR);
    EXPECT_TRUE(has_error(t.errors, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED));
    EXPECT_TRUE(t.messages.empty());
    // The element goes on with good buffers.
    EXPECT_EQ(t.push(mask, 0, false, 16, 16), GST_FLOW_OK);
    // One message from two pushes: the refused buffer gave none.
    EXPECT_EQ(t.messages.size(), 1u);
}

TEST(PelmoraTrack, PropertiesAndTheirDefaults) {
    Track t;
    GObject *e = t.element();
    struct IntProp {
        const char *name;
        int value;
    };
    for (const IntProp &p :
         {IntProp{"min-separation", 9}, IntProp{"min-size", 3}, IntProp{"min-history", 0}, IntProp{"hold-time", 8}}) {
        // Starts at a value that is none of the defaults, so a property that could not be read
        // does not pass by chance. The same holds for vu and post below.
        int v = -1;
        g_object_get(e, p.name, &v, nullptr);
        EXPECT_EQ(v, p.value) << p.name;
    }
    float vu = 0;
    gboolean post = FALSE;
    g_object_get(e, "velocity-update", &vu, "post-messages", &post, nullptr);
    EXPECT_EQ(vu, 0.1f);
    EXPECT_TRUE(post);
}

} // namespace

// The tests further down run as well: gtest registers each TEST during static initialisation,
// before main starts.
int main(int argc, char **argv) {
    // Only this build's plugin, scanned in this process (a scanner helper
    // could not load a sanitized module), with a registry of its own.
    setenv("GST_PLUGIN_PATH_1_0", PELMORA_GST_PLUGIN_BUILD_DIR, 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", PELMORA_GST_TEST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    // GStreamer reads these variables while it initialises and scans for plugins, so they have to
    // be set before this call.
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Ends GStreamer for the whole process, so it comes after the last test; the result is kept
    // across it.
    gst_deinit();
    return result;
}

// Lines and zones over the scene: the message holds the tracker's events,
// then the counter's, as the two libraries give them on the same masks.
TEST(PelmoraTrack, CountingEventsFollowTheTrackersAsTheLibraryGivesThem) {
    // Both moving blocks change sides of the line at x = 78: the big one goes from x = 4 to 145,
    // the small one from 140 to the left edge.
    const Scene s = make_scene();
    // The element gets both lines in one string, split at the semicolon, while the counter below
    // gets them one by one. The two must be kept the same, in the same order.
    const char *lines = "mid=78,0,78,118; h=0,59,157,59", *zones = "box=20,20,120,20,120,90,20,90";
    pelmora_counter *counter = pelmora_counter_create();
    char why[128];
    // The call returns the index of the definition within its kind: the lines get 0 and 1, and the
    // zone starts at 0 again.
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_LINE, "mid=78,0,78,118", why, sizeof why), 0);
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_LINE, "h=0,59,157,59", why, sizeof why), 1);
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_ZONE, zones, why, sizeof why), 0);
    const auto want = run_library(motion_of(s.masks, 0), kW, kH, s.times, {9, 3, 0, 8, 0.1f}, counter);
    pelmora_counter_delete(counter);
    for (const char *kind : {"cross", "enter", "exit"})
        EXPECT_TRUE(has_kind(want, kind)) << "the scene gives " << kind;
    // The quotes are needed because the launch text would otherwise end the value at the space
    // after the semicolon.
    Track t(std::string("lines=\"") + lines + "\" zones=\"" + zones + "\"");
    t.caps(caps_string("GRAY8", kW, kH));
    for (size_t f = 0; f < s.masks.size(); ++f)
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    expect_same_as_library(t, want, s.times);
    EXPECT_TRUE(t.errors.empty());
    // A flush starts the counting afresh with the tracker: the same events again.
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(t.h(), gst_event_new_segment(&segment)));
    // The frame numbers start at 0 again after the flush, so what came out before has to go.
    t.messages.clear();
    t.clear_out();
    for (size_t f = 0; f < s.masks.size(); ++f)
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    expect_same_as_library(t, want, s.times);
}

// What applications parse: every structure's name, fields, their order and
// types, as documented, over a run that gives every kind of event.
TEST(PelmoraTrack, MessagesAndMetasHoldTheDocumentedFieldsInOrder) {
    const Scene s = make_scene();
    Track t("lines=\"mid=78,0,78,118; h=0,59,157,59\" zones=\"box=20,20,120,20,120,90,20,90\"");
    t.caps(caps_string("GRAY8", kW, kH));
    for (size_t f = 0; f < s.masks.size(); ++f)
        ASSERT_EQ(t.push(s.masks[f], s.times[f]), GST_FLOW_OK);
    // A set, so a layout that comes many times counts once. A field added, renamed, moved or given
    // another type makes a new string and fails, and so does a kind of event that the scene no
    // longer reaches.
    const std::set<std::string> want = {
        "pelmora: frame guint64, timestamp guint64, running-time guint64, events GstValueArray<GstStructure>",
        "update: id gint, x gint, y gint, width gint, height gint, area guint, vx gdouble, vy gdouble, "
        "vx-q16 gint, vy-q16 gint",
        "split: id gint, into GstValueArray<gint>",
        "merge: id gint, from GstValueArray<gint>",
        "remove: id gint",
        "cross: line gchararray, id gint, direction gchararray",
        "enter: zone gchararray, id gint",
        "exit: zone gchararray, id gint, dwell-ns gint64",
        "meta pelmora: id gint, area guint, vx gdouble, vy gdouble, vx-q16 gint, vy-q16 gint + object_id: id gint",
    };
    EXPECT_EQ(t.layouts, want);
}

TEST(PelmoraTrack, BadLinesOrZonesStopTheStartWithTheReason) {
    struct Case {
        const char *lines, *zones, *reason;
    };
    const Case cases[] = {
        {"d=1,1,1,1", nullptr, "zero-length line"},
        {"d=0,0,9,9;d=0,9,9,0", nullptr, "duplicate name"},
        {"d=0,0,9,9", "d=0,0,9,0,9,9", "duplicate name"},
        {nullptr, "z=0,0,9,9,9,0,0,9", "self-intersecting"},
        {nullptr, "z=0,0,9", "pairs"},
        {"d=0,0,x,9", nullptr, "not a number"},
        {"exit\xe2\x80\xae"
         "d=0,0,9,9",
         nullptr, "bidirectional formatting (U+202E at byte 5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lines ? c.lines : "") + " | " + (c.zones ? c.zones : ""));
        GstElement *e = gst_element_factory_make("pelmoratrack", nullptr);
        ASSERT_NE(e, nullptr);
        g_object_set(e, "lines", c.lines, "zones", c.zones, nullptr);
        expect_settings_refusal(e, c.reason);
        gst_object_unref(e);
    }
    // Unset, or only separators: no counting, no counting events.
    const std::vector<uint8_t> mask(16 * 16, 255);
    Track t("lines=\" ; \"");
    gchar *zones = nullptr;
    g_object_get(t.element(), "zones", &zones, nullptr);
    EXPECT_EQ(zones, nullptr);
    t.caps(caps_string("GRAY8", 16, 16));
    EXPECT_EQ(t.push(mask, 0, false, 16, 16), GST_FLOW_OK);
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].events.size(), 1u);
}
