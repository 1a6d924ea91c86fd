// pelmoramotion through GstHarness, loaded from the build tree's plugin
// folder, and in a pipeline with pelmoratrack and no OpenCV: the registry
// holds only this plugin and the two system plugins the pipeline needs.
#include "track_events.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <pelmora_motion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Frame = std::vector<uint8_t>; // w * h bytes, one row after the other

std::string caps_string(const char *format, int w, int h) {
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + ",framerate=25/1";
}

Frame flat(int w, int h, uint8_t level) { return Frame(static_cast<size_t>(w) * static_cast<size_t>(h), level); }

void fill(Frame &f, int w, int x0, int y0, int bw, int bh, uint8_t value) {
    const int h = static_cast<int>(f.size()) / w;
    for (int y = std::max(0, y0); y < std::min(h, y0 + bh); ++y)
        for (int x = std::max(0, x0); x < std::min(w, x0 + bw); ++x)
            f[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = value;
}

// A buffer of `format` whose luma is `luma`; the chroma planes and every
// padding byte are noise, which the mask must not see.
GstBuffer *make_buffer(const Frame &luma, int w, int h, GstVideoFormat format, unsigned seed) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, format, static_cast<guint>(w), static_cast<guint>(h));
    GstBuffer *buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    std::mt19937 noise(seed);
    for (gsize i = 0; i < map.size; ++i)
        map.data[i] = static_cast<uint8_t>(noise());
    for (int y = 0; y < h; ++y)
        std::memcpy(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, 0) +
                        static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                    luma.data() + static_cast<size_t>(y) * static_cast<size_t>(w), static_cast<size_t>(w));
    gst_buffer_unmap(buf, &map);
    return buf;
}

// pelmoramotion between the harness's pads, its bus read after each push.
class Motion {
public:
    explicit Motion(const std::string &props = "") {
        h_ = gst_harness_new_parse(("pelmoramotion " + props).c_str());
        element_ = gst_harness_find_element(h_, "pelmoramotion");
        bus_ = gst_bus_new();
        gst_element_set_bus(h_->element, bus_);
    }
    ~Motion() {
        for (GstMessage *m : messages)
            gst_message_unref(m);
        for (GstMessage *m : errors)
            gst_message_unref(m);
        gst_element_set_bus(h_->element, nullptr);
        gst_object_unref(bus_);
        gst_object_unref(element_);
        gst_harness_teardown(h_);
    }
    Motion(const Motion &) = delete;
    Motion &operator=(const Motion &) = delete;

    GObject *element() { return G_OBJECT(element_); }
    GstHarness *h() { return h_; }
    void caps(const char *format, int w, int h) {
        gst_harness_set_src_caps_str(h_, caps_string(format, w, h).c_str());
        format_ = gst_video_format_from_string(format);
        w_ = w;
        h_rows_ = h;
    }

    // Pushes a frame in the negotiated format; on success stores its mask.
    GstFlowReturn push(const Frame &luma, guint64 pts) {
        GstBuffer *buf = make_buffer(luma, w_, h_rows_, format_, static_cast<unsigned>(pts + 7));
        GST_BUFFER_PTS(buf) = pts;
        const GstFlowReturn r = gst_harness_push(h_, buf);
        if (r == GST_FLOW_OK)
            masks.push_back(pull());
        drain();
        return r;
    }

    void read_bus() { drain(); }

    std::vector<Frame> masks;
    std::vector<GstMessage *> messages, errors;

private:
    Frame pull() {
        GstBuffer *out = gst_harness_pull(h_);
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_GRAY8, static_cast<guint>(w_), static_cast<guint>(h_rows_));
        Frame mask(static_cast<size_t>(w_) * static_cast<size_t>(h_rows_));
        GstMapInfo map;
        EXPECT_EQ(gst_buffer_get_size(out), GST_VIDEO_INFO_SIZE(&info));
        if (gst_buffer_get_size(out) == GST_VIDEO_INFO_SIZE(&info) && gst_buffer_map(out, &map, GST_MAP_READ)) {
            for (int y = 0; y < h_rows_; ++y)
                std::memcpy(mask.data() + static_cast<size_t>(y) * static_cast<size_t>(w_),
                            map.data + static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                            static_cast<size_t>(w_));
            gst_buffer_unmap(out, &map);
        }
        gst_buffer_unref(out);
        return mask;
    }
    void drain() {
        while (GstMessage *m = gst_bus_pop(bus_)) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT)
                messages.push_back(m);
            else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
                errors.push_back(m);
            else
                gst_message_unref(m);
        }
    }

    GstHarness *h_;
    GstElement *element_;
    GstBus *bus_;
    GstVideoFormat format_ = GST_VIDEO_FORMAT_GRAY8;
    int w_ = 0, h_rows_ = 0;
};

size_t count_set(const Frame &mask) { return static_cast<size_t>(std::count(mask.begin(), mask.end(), 255)); }

// 255 inside the box, 0 elsewhere.
Frame box_mask(int w, int h, int x0, int y0, int bw, int bh) {
    Frame m = flat(w, h, 0);
    fill(m, w, x0, y0, bw, bh, 255);
    return m;
}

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

// A textured background with sensor noise and a bright square moving over
// it; odd sizes give padded strides in every format.
constexpr int kW = 77, kH = 45;

std::vector<Frame> noisy_scene(int frames) {
    std::mt19937 rng(3);
    Frame texture = flat(kW, kH, 0);
    for (uint8_t &p : texture)
        p = static_cast<uint8_t>(60 + rng() % 80);
    std::vector<Frame> scene;
    for (int f = 0; f < frames; ++f) {
        Frame frame = texture;
        for (uint8_t &p : frame)
            p = static_cast<uint8_t>(p + static_cast<int>(rng() % 7) - 3);
        if (f >= 20)
            fill(frame, kW, 2 * (f - 20), 10 + (f - 20) / 3, 11, 9, 230);
        scene.push_back(std::move(frame));
    }
    return scene;
}

// The library's masks of the same luma, 255 for motion.
std::vector<Frame> library_masks(const std::vector<Frame> &scene, int w, int h) {
    pelmora_motion *model = pelmora_motion_create();
    imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
    std::vector<Frame> out;
    for (const Frame &f : scene) {
        EXPECT_GE(pelmora_motion_apply(model, f.data(), w, h, w, mask), 0);
        int stride = 0;
        const auto *bits = static_cast<const uint8_t *>(imx_image_read_pixels_c(mask, 0, &stride));
        Frame m = flat(w, h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                m[static_cast<size_t>(y * w + x)] = ((bits[y * stride + x / 8] >> (x % 8)) & 1) ? 255 : 0;
        out.push_back(std::move(m));
    }
    imx_image_delete(mask);
    pelmora_motion_delete(model);
    return out;
}

TEST(PelmoraMotion, Gray8I420AndNv12GiveTheLibrarysMaskOfTheLuma) {
    const std::vector<Frame> scene = noisy_scene(50);
    const std::vector<Frame> want = library_masks(scene, kW, kH);
    size_t moving = 0;
    for (const Frame &m : want)
        moving += count_set(m) > 0;
    ASSERT_GE(moving, 20u); // the comparison is not of empty masks
    for (const char *format : {"GRAY8", "I420", "NV12"}) {
        SCOPED_TRACE(format);
        Motion m;
        m.caps(format, kW, kH);
        for (size_t f = 0; f < scene.size(); ++f)
            ASSERT_EQ(m.push(scene[f], f * 40 * GST_MSECOND), GST_FLOW_OK);
        ASSERT_EQ(m.masks.size(), want.size());
        for (size_t f = 0; f < want.size(); ++f) {
            EXPECT_EQ(m.masks[f], want[f]) << "frame " << f;
            EXPECT_EQ(count_set(m.masks[f]) +
                          static_cast<size_t>(std::count(m.masks[f].begin(), m.masks[f].end(), 0)),
                      m.masks[f].size());
        }
        // Out: GRAY8 of the same size and rate.
        GstCaps *out = gst_pad_get_current_caps(m.h()->sinkpad);
        ASSERT_NE(out, nullptr);
        GstCaps *expected = gst_caps_from_string(caps_string("GRAY8", kW, kH).c_str());
        EXPECT_TRUE(gst_caps_is_subset(out, expected)) << gst_caps_to_string(out);
        gst_caps_unref(expected);
        gst_caps_unref(out);
        EXPECT_TRUE(m.errors.empty());
        EXPECT_TRUE(m.messages.empty());
    }
}

// A flat background: after the warm-up a moving square is exactly its mask
// (its contrast, 100, is far above the least difference, 12; the places it
// left learnt at most a level of it). The warm-up's masks are empty, even
// of a square that came and went in it.
TEST(PelmoraMotion, AfterTheWarmUpAMovingSquareIsItsMask) {
    constexpr int w = 64, h = 48;
    struct Case {
        const char *props;
        int warm_up;     // frames with empty masks
        int set_at = -1; // the frame before which warm-up=5 is set while playing
    };
    for (const Case &c : {Case{"", 25}, Case{"warm-up=5", 5}, Case{"", 5, 2}}) {
        SCOPED_TRACE(std::string(c.props) + " set at " + std::to_string(c.set_at));
        Motion m(c.props);
        m.caps("I420", w, h);
        for (int f = 0; f < c.warm_up + 12; ++f) {
            if (f == c.set_at)
                g_object_set(m.element(), "warm-up", 5, nullptr);
            Frame frame = flat(w, h, 100);
            const int k = f - c.warm_up;
            if (c.warm_up == 25 && (f == 1 || f == 2))
                fill(frame, w, 40, 30, 8, 8, 200);
            if (k >= 0)
                fill(frame, w, 4 + 3 * k, 10 + k, 10, 10, 200);
            ASSERT_EQ(m.push(frame, static_cast<guint64>(f) * 40 * GST_MSECOND), GST_FLOW_OK);
            const Frame want = k >= 0 ? box_mask(w, h, 4 + 3 * k, 10 + k, 10, 10) : flat(w, h, 0);
            ASSERT_EQ(m.masks.back(), want) << "frame " << f << ": " << count_set(m.masks.back()) << " set";
        }
    }
}

TEST(PelmoraMotion, OtherFormatsAreRefused) {
    for (const std::string &caps :
         {caps_string("RGB", 16, 16), caps_string("RGBA", 16, 16), caps_string("GRAY16_LE", 16, 16),
          caps_string("YUY2", 16, 16),
          std::string("audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved")}) {
        SCOPED_TRACE(caps);
        Motion m;
        gst_harness_set_src_caps_str(m.h(), caps.c_str());
        GstBuffer *buf = gst_buffer_new_allocate(nullptr, 16 * 16 * 4, nullptr);
        EXPECT_NE(gst_harness_push(m.h(), buf), GST_FLOW_OK);
        EXPECT_EQ(gst_harness_buffers_received(m.h()), 0u);
        m.read_bus();
        EXPECT_TRUE(has_error(m.errors, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION));
        EXPECT_TRUE(m.masks.empty());
    }
    // A frame past the model's limit: refused at negotiation, before any
    // buffer of that size.
    Motion m;
    const int side = 1 << 14; // side * (side + 1) is past PELMORA_MOTION_MAX_PIXELS
    static_assert(static_cast<long long>(side) * (side + 1) > PELMORA_MOTION_MAX_PIXELS);
    gst_harness_set_src_caps_str(m.h(), caps_string("GRAY8", side, side + 1).c_str());
    EXPECT_NE(gst_harness_push(m.h(), gst_buffer_new_allocate(nullptr, 16, nullptr)), GST_FLOW_OK);
    m.read_bus();
    EXPECT_TRUE(has_error(m.errors, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT));
}

TEST(PelmoraMotion, PropertiesHaveTheLibrarysDefaultsAndRanges) {
    struct Prop {
        const char *name;
        int value, min, max;
    };
    // As the motion library's header documents its options.
    const Prop props[] = {
        {"warm-up", 25, 1, 100000}, {"period", 4, 1, 64},  {"factor", 2, 1, 8},    {"floor", 12, 1, 254},
        {"jitter", 1, 0, 3},        {"stopped", 4, 0, 64}, {"global", 40, 1, 100},
    };
    Motion m;
    for (const Prop &p : props) {
        SCOPED_TRACE(p.name);
        int v = -1;
        g_object_get(m.element(), p.name, &v, nullptr);
        EXPECT_EQ(v, p.value);
        GParamSpec *param = g_object_class_find_property(G_OBJECT_GET_CLASS(m.element()), p.name);
        ASSERT_NE(param, nullptr);
        ASSERT_EQ(G_PARAM_SPEC_VALUE_TYPE(param), G_TYPE_INT);
        EXPECT_EQ(G_PARAM_SPEC_INT(param)->minimum, p.min);
        EXPECT_EQ(G_PARAM_SPEC_INT(param)->maximum, p.max);
        EXPECT_EQ(G_PARAM_SPEC_INT(param)->default_value, p.value);
        for (int set : {p.min, p.max}) {
            g_object_set(m.element(), p.name, set, nullptr);
            g_object_get(m.element(), p.name, &v, nullptr);
            EXPECT_EQ(v, set);
        }
    }
    gchar *ignore = reinterpret_cast<gchar *>(1);
    g_object_get(m.element(), "ignore", &ignore, nullptr);
    EXPECT_EQ(ignore, nullptr);
    g_object_set(m.element(), "ignore", "0,0,9,0,0,9", nullptr);
    g_object_get(m.element(), "ignore", &ignore, nullptr);
    EXPECT_STREQ(ignore, "0,0,9,0,0,9");
    g_free(ignore);
}

// A block after the warm-up, and polygons over parts of it: a pixel is
// ignored when its centre lies inside (the triangle's hypotenuse, through
// centres, counts as inside: x + y <= 7), one polygon reaching out of the
// frame cuts rows 40 on.
TEST(PelmoraMotion, IgnorePolygonsAreNeverMotion) {
    constexpr int w = 64, h = 48;
    Motion m("warm-up=2 ignore=\"0,0,8,0,0,8; corner=12,12,16,12,16,16,12,16 ;-10,40,100,40,100,100,-10,100\"");
    m.caps("NV12", w, h);
    for (int f = 0; f < 3; ++f) {
        Frame frame = flat(w, h, 100);
        if (f == 2) {
            fill(frame, w, 0, 0, 16, 16, 200);
            fill(frame, w, 30, 36, 16, 12, 200);
        }
        ASSERT_EQ(m.push(frame, static_cast<guint64>(f)), GST_FLOW_OK);
    }
    Frame want = flat(w, h, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (x + y > 7 && !(x >= 12 && y >= 12))
                want[static_cast<size_t>(y * w + x)] = 255;
    fill(want, w, 30, 36, 16, 4, 255);
    EXPECT_EQ(count_set(want), 256u - 36u - 16u + 64u);
    EXPECT_EQ(m.masks.back(), want);
    EXPECT_TRUE(m.errors.empty());
}

TEST(PelmoraMotion, BadIgnorePolygonsStopTheStartWithTheReason) {
    struct Case {
        const char *ignore, *reason;
    };
    const Case cases[] = {
        {"0,0,9,0", "at least 3 points"}, {"0,0,9,9,9,0,0,9", "self-intersecting"}, {"0,0,9,0,x,9", "not a number"},
        {"0,0,9,0,9", "pairs"},           {"0,0,9,0,0,9; 0,0,9", "pairs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ignore);
        GstElement *e = gst_element_factory_make("pelmoramotion", nullptr);
        ASSERT_NE(e, nullptr);
        g_object_set(e, "ignore", c.ignore, nullptr);
        expect_settings_refusal(e, c.reason);
        gst_object_unref(e);
    }
}

// The fields of a "restarted" message.
struct Restart {
    std::string event;
    int width = 0, height = 0;
    guint64 frame = 1, timestamp = 0;
};

Restart restart_of(GstMessage *m) {
    Restart r;
    const GstStructure *s = gst_message_get_structure(m);
    if (!gst_structure_has_name(s, "pelmoramotion"))
        return r;
    r.event = gst_structure_get_string(s, "event") ? gst_structure_get_string(s, "event") : "";
    gst_structure_get_int(s, "width", &r.width);
    gst_structure_get_int(s, "height", &r.height);
    gst_structure_get_uint64(s, "frame", &r.frame);
    gst_structure_get_uint64(s, "timestamp", &r.timestamp);
    return r;
}

// A new size restarts the model (a new warm-up) and posts a message, with
// the ignore polygons drawn again at that size; a new format of the same
// size goes on with what was learnt.
TEST(PelmoraMotion, ASizeChangeRestartsTheModelAndSaysSo) {
    Motion m("warm-up=3 ignore=\"0,0,200,0,200,8,0,8\"");
    guint64 pts = 0;
    // Motion at 8..15 in frames 3 on; a block in the ignored rows 0..7 always.
    auto run = [&](int w, int h, int from, int frames, int warm_up) {
        for (int f = from; f < from + frames; ++f, pts += 40 * GST_MSECOND) {
            Frame frame = flat(w, h, 90);
            fill(frame, w, 0, 0, w, 4, f % 2 ? 250 : 10);
            if (f >= warm_up)
                fill(frame, w, f, 10, 6, 5, 220);
            ASSERT_EQ(m.push(frame, pts), GST_FLOW_OK);
            EXPECT_EQ(m.masks.back(), f >= warm_up ? box_mask(w, h, f, 10, 6, 5) : flat(w, h, 0))
                << w << "x" << h << " frame " << f;
        }
    };
    m.caps("GRAY8", 40, 30);
    run(40, 30, 0, 6, 3);
    ASSERT_TRUE(m.messages.empty());
    m.caps("I420", 40, 30);
    run(40, 30, 6, 2, 3); // no new warm-up
    ASSERT_TRUE(m.messages.empty());
    const guint64 resized_at = pts;
    m.caps("NV12", 31, 23);
    run(31, 23, 0, 6, 3);
    ASSERT_EQ(m.messages.size(), 1u);
    const Restart r = restart_of(m.messages[0]);
    EXPECT_EQ(r.event, "restarted");
    EXPECT_EQ(r.width, 31);
    EXPECT_EQ(r.height, 23);
    EXPECT_EQ(r.frame, 0u);
    EXPECT_EQ(r.timestamp, resized_at);
    EXPECT_TRUE(m.errors.empty());
}

// Lights switched: more than `global` percent of the watched pixels change
// at once. That frame's mask is empty, a message says so, and the new
// scene is the background from then on.
TEST(PelmoraMotion, AGlobalChangeIsAnEmptyMaskAndAMessage) {
    constexpr int w = 40, h = 30;
    Motion m("warm-up=2 global=50");
    m.caps("I420", w, h);
    const int rows[] = {0, 14, 16, 16}; // rows turned bright per frame after the warm-up: 0 %, 47 %, 53 %
    guint64 pts = 0;
    for (int f = 0; f < 2; ++f, pts += 40 * GST_MSECOND)
        ASSERT_EQ(m.push(flat(w, h, 60), pts), GST_FLOW_OK);
    for (int k = 0; k < 4; ++k, pts += 40 * GST_MSECOND) {
        SCOPED_TRACE("rows " + std::to_string(rows[k]) + ", step " + std::to_string(k));
        Frame frame = flat(w, h, 60);
        fill(frame, w, 0, 0, w, rows[k], 200);
        ASSERT_EQ(m.push(frame, pts), GST_FLOW_OK);
        // 14 rows are motion; 16 rows are a global change, after which the
        // same frame again is background.
        const Frame want = k == 1 ? box_mask(w, h, 0, 0, w, 14) : flat(w, h, 0);
        EXPECT_EQ(m.masks.back(), want) << count_set(m.masks.back()) << " set";
        EXPECT_EQ(m.messages.size(), k >= 2 ? 1u : 0u);
    }
    ASSERT_EQ(m.messages.size(), 1u);
    const GstStructure *s = gst_message_get_structure(m.messages[0]);
    EXPECT_TRUE(gst_structure_has_name(s, "pelmoramotion"));
    EXPECT_STREQ(gst_structure_get_string(s, "event"), "relearned");
    guint64 frame = 0, timestamp = 0;
    EXPECT_TRUE(gst_structure_get_uint64(s, "frame", &frame));
    EXPECT_TRUE(gst_structure_get_uint64(s, "timestamp", &timestamp));
    EXPECT_EQ(frame, 4u);
    EXPECT_EQ(timestamp, 4 * 40 * GST_MSECOND);
}

// A seek (flush) or a new stream: the frames no longer follow what was
// learnt, so a new warm-up begins; no message, the size being the same.
TEST(PelmoraMotion, AFlushOrANewStreamStartsANewWarmUp) {
    constexpr int w = 32, h = 24;
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flush" : "stream-start");
        Motion m("warm-up=3");
        m.caps("GRAY8", w, h);
        auto run = [&](int frames) {
            for (int f = 0; f < frames; ++f) {
                Frame frame = flat(w, h, 90);
                if (f >= 3)
                    fill(frame, w, 2 * f, 5, 5, 5, 200);
                ASSERT_EQ(m.push(frame, static_cast<guint64>(f)), GST_FLOW_OK);
                EXPECT_EQ(m.masks.back(), f >= 3 ? box_mask(w, h, 2 * f, 5, 5, 5) : flat(w, h, 0)) << "frame " << f;
            }
        };
        ASSERT_NO_FATAL_FAILURE(run(6));
        if (flush) {
            ASSERT_TRUE(gst_harness_push_event(m.h(), gst_event_new_flush_start()));
            ASSERT_TRUE(gst_harness_push_event(m.h(), gst_event_new_flush_stop(TRUE)));
        } else {
            ASSERT_TRUE(gst_harness_push_event(m.h(), gst_event_new_stream_start("second")));
        }
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_harness_push_event(m.h(), gst_event_new_segment(&segment)));
        // A square in the new warm-up is not reported.
        for (int f = 0; f < 3; ++f) {
            Frame frame = flat(w, h, 90);
            fill(frame, w, 20, 15, 5, 5, 200);
            ASSERT_EQ(m.push(frame, static_cast<guint64>(f)), GST_FLOW_OK);
            EXPECT_EQ(m.masks.back(), flat(w, h, 0)) << "frame " << f;
        }
        m.read_bus();
        EXPECT_TRUE(m.messages.empty());
        EXPECT_TRUE(m.errors.empty());
    }
}

// The whole chain on a test source: tracks of the ball, from the luma, with
// no OpenCV plugin anywhere in the registry.
TEST(PelmoraMotion, BallThroughPelmoramotionAndPelmoratrackGivesItsTrack) {
    ASSERT_EQ(gst_registry_find_plugin(gst_registry_get(), "opencv"), nullptr);
    constexpr int frames = 60, warm_up = 25;
    const std::string launch = "videotestsrc pattern=ball num-buffers=" + std::to_string(frames) +
                               " ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! identity name=tap"
                               " ! pelmoramotion ! pelmoratrack name=track ! fakesink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    ASSERT_TRUE(pipeline != nullptr && error == nullptr) << (error ? error->message : "no pipeline");

    // The ball's box in each frame: its bright luma pixels.
    struct Box {
        int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    };
    std::vector<Box> balls;
    GstElement *tap = gst_bin_get_by_name(GST_BIN(pipeline), "tap");
    GstPad *tap_pad = gst_element_get_static_pad(tap, "src");
    gst_pad_add_probe(
        tap_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *pad, GstPadProbeInfo *info, gpointer data) {
            auto *boxes = static_cast<std::vector<Box> *>(data);
            GstCaps *caps = gst_pad_get_current_caps(pad);
            GstVideoInfo vinfo;
            GstVideoFrame frame;
            Box b;
            if (caps && gst_video_info_from_caps(&vinfo, caps) &&
                gst_video_frame_map(&frame, &vinfo, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ)) {
                const auto *y = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
                const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
                for (int r = 0; r < GST_VIDEO_FRAME_HEIGHT(&frame); ++r)
                    for (int c = 0; c < GST_VIDEO_FRAME_WIDTH(&frame); ++c)
                        if (y[r * stride + c] > 128) {
                            b.x0 = std::min(b.x0, c), b.y0 = std::min(b.y0, r);
                            b.x1 = std::max(b.x1, c), b.y1 = std::max(b.y1, r);
                        }
                gst_video_frame_unmap(&frame);
            }
            if (caps)
                gst_caps_unref(caps);
            boxes->push_back(b);
            return GST_PAD_PROBE_OK;
        },
        &balls, nullptr);
    gst_object_unref(tap_pad);
    gst_object_unref(tap);
    GstElement *track = gst_bin_get_by_name(GST_BIN(pipeline), "track");

    std::vector<FrameMessage> messages;
    const std::string failure = play_to_end(pipeline, [&](GstMessage *m) {
        if (GST_MESSAGE_SRC(m) != GST_OBJECT(track))
            return false;
        messages.push_back(frame_message_of(gst_message_get_structure(m)));
        return true;
    });
    gst_object_unref(track);
    gst_object_unref(pipeline);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(messages.size(), static_cast<size_t>(frames));
    ASSERT_EQ(balls.size(), static_cast<size_t>(frames));
    for (size_t f = 0; f < messages.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        ASSERT_TRUE(messages[f].ok);
        const Box &ball = balls[f];
        ASSERT_GE(ball.x1, 0);
        int at_ball = 0;
        for (const Event &e : messages[f].events) {
            EXPECT_TRUE(f >= static_cast<size_t>(warm_up) || e.kind != "update") << e;
            // An update whose box holds the ball's centre.
            const int cx = (ball.x0 + ball.x1) / 2, cy = (ball.y0 + ball.y1) / 2;
            at_ball += e.kind == "update" && e.x <= cx && cx < e.x + e.width && e.y <= cy && cy < e.y + e.height;
        }
        if (f >= static_cast<size_t>(warm_up)) {
            EXPECT_GE(at_ball, 1);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // This build's plugin and, linked into a folder of this run, the two
    // system plugins the pipeline needs: no other plugin (none of OpenCV's)
    // is in the registry, which lives in the same folder.
    gchar *dir = g_dir_make_tmp("pelmora-gst-motion-XXXXXX", nullptr);
    if (dir == nullptr)
        return 1;
    const fs::path tmp = dir;
    g_free(dir);
    const fs::path plugins = tmp / "plugins";
    fs::create_directory(plugins);
    std::error_code ec;
    for (const char *name : {"libgstcoreelements.so", "libgstvideotestsrc.so"})
        fs::create_symlink(fs::path(PELMORA_GST_SYSTEM_PLUGIN_DIR) / name, plugins / name, ec);
    const std::string path = std::string(PELMORA_GST_PLUGIN_BUILD_DIR) + ":" + plugins.string();
    setenv("GST_PLUGIN_PATH_1_0", path.c_str(), 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", (tmp / "registry.bin").c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    gst_deinit();
    fs::remove_all(tmp, ec);
    return result;
}
