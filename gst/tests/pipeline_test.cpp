// The GStreamer tutorial's pipeline on a real video: decoding, OpenCV's MOG2
// segmentation, pelmoratrack. A probe writes every mask the element gets
// (motion where alpha > 127, as threshold=127 reads it) with its PTS; then
// pelmora-track runs on that folder, and its events must be the element's,
// event for event.
#include "track_events.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kFrames = 200;
// Shared by the probe's comparison and the launch string, so the masks on disk and the element's
// own reading of alpha cannot drift apart.
constexpr unsigned kThreshold = 127;

// State the probe fills while the pipeline plays. The test reads it after play_to_end has
// returned, and the probe holds a plain pointer to it, so it must outlive the pipeline.
struct Tap {
    fs::path dir;
    // Entry k is the PTS of mask k. The current size also numbers the next file, so a buffer that
    // could not be read leaves no gap in the names.
    std::vector<guint64> times;
    // Empty means no failure. The probe cannot abort the test itself, so it leaves a message here
    // that the test asserts on later.
    std::string failure;
};

// Writes the mask of each buffer reaching pelmoratrack as a PGM (255 motion).
GstPadProbeReturn write_mask(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
    auto *tap = static_cast<Tap *>(data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vinfo;
    GstVideoFrame frame;
    // The order matters: each step needs the one before it, and mapping comes last, so when any
    // check fails there is no mapped frame to release.
    const bool ok = caps && gst_video_info_from_caps(&vinfo, caps) &&
                    GST_VIDEO_INFO_FORMAT(&vinfo) == GST_VIDEO_FORMAT_RGBA &&
                    gst_video_frame_map(&frame, &vinfo, buf, GST_MAP_READ);
    if (caps)
        gst_caps_unref(caps);
    if (!ok) {
        tap->failure = "cannot read a mask at the tap";
        return GST_PAD_PROBE_OK;
    }
    const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
    // The component pointer already starts at the first pixel's alpha byte, so stepping 4 bytes
    // per pixel stays on alpha. Rows are found through the stride, which may be larger than 4 * w.
    const auto *alpha = static_cast<const uint8_t *>(GST_VIDEO_FRAME_COMP_DATA(&frame, GST_VIDEO_COMP_A));
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, GST_VIDEO_COMP_A);
    char name[32];
    std::snprintf(name, sizeof name, "mask_%06zu.pgm", tap->times.size());
    std::ofstream out(tap->dir / name, std::ios::binary);
    out << "P5\n" << w << ' ' << h << "\n255\n";
    std::vector<char> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        // The comparison is strict: alpha 127 becomes 0 and alpha 128 becomes 255.
        for (int x = 0; x < w; ++x)
            row[static_cast<size_t>(x)] = alpha[y * stride + 4 * x] > kThreshold ? '\xff' : '\0';
        out.write(row.data(), w);
    }
    gst_video_frame_unmap(&frame);
    if (!out)
        tap->failure = "cannot write a tapped mask";
    tap->times.push_back(GST_BUFFER_PTS(buf));
    return GST_PAD_PROBE_OK;
}

// One event with the frame and time it came with.
struct Stamped {
    guint64 frame, time;
    Event event;
    // Compares frame, time and the whole event exactly, with no tolerance for numeric fields.
    bool operator==(const Stamped &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Stamped &s) {
    return os << "frame " << s.frame << " time " << s.time << ": " << s.event;
}

// Turns one line of the tool's output into the form used for the element's events. Kinds other
// than update, split and merge carry just their id; at() throws if an expected key is absent.
Stamped from_json(const nlohmann::json &j) {
    // The event starts value-initialised, so fields its kind does not use hold defaults and don't
    // disturb the equality check.
    Stamped s{j.at("frame").get<guint64>(), j.at("time_ns").get<guint64>(), {}};
    Event &e = s.event;
    e.kind = j.at("event").get<std::string>();
    e.id = j.at("id").get<int>();
    if (e.kind == "update") {
        e.x = j.at("x");
        e.y = j.at("y");
        e.width = j.at("width");
        e.height = j.at("height");
        e.area = j.at("area");
        e.vx = j.at("vx");
        e.vy = j.at("vy");
        e.qx = j.at("vx_q16");
        e.qy = j.at("vy_q16");
    } else if (e.kind == "split") {
        e.ids = j.at("into").get<std::vector<int>>();
    } else if (e.kind == "merge") {
        e.ids = j.at("from").get<std::vector<int>>();
    }
    return s;
}

// Removes the folder on every way out of the test, including the early returns made by ASSERT
// macros. A failed creation gives an empty path, which the destructor skips.
struct TempDir {
    fs::path path;
    TempDir() {
        gchar *p = g_dir_make_tmp("pelmora-gst-XXXXXX", nullptr);
        path = p ? p : "";
        g_free(p);
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

TEST(Pipeline, RealVideoGivesTheEventsOfPelmoraTrackOnTheSameMasks) {
    if (!fs::exists(kVideo))
        GTEST_SKIP() << kVideo << " is missing (opencv-doc)";
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    Tap tap{tmp.path / "masks", {}, {}};
    fs::create_directory(tap.dir);

    // Debian's segmentation (1.22) leaves alpha at 255 unless test-mode is
    // on, which writes the mask into all four channels, alpha included.
    const std::string launch = std::string("filesrc location=") + kVideo +
                               " ! decodebin ! identity eos-after=" + std::to_string(kFrames) +
                               " ! videoconvert ! segmentation method=mog2 test-mode=true"
                               " ! pelmoratrack name=track threshold=" +
                               std::to_string(kThreshold) + " ! fakesink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    // gst_parse_launch can return a pipeline and still set an error for a recoverable problem, so
    // both are checked.
    ASSERT_TRUE(pipeline != nullptr && error == nullptr) << (error ? error->message : "no pipeline");
    // This takes a reference, held until after playback because the message callback compares
    // senders with this pointer.
    GstElement *track = gst_bin_get_by_name(GST_BIN(pipeline), "track");
    GstPad *sink = gst_element_get_static_pad(track, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, write_mask, &tap, nullptr);
    gst_object_unref(sink);

    std::vector<Stamped> from_element;
    guint64 messages = 0;
    const std::string failure = play_to_end(pipeline, [&](GstMessage *m) {
        if (GST_MESSAGE_SRC(m) == GST_OBJECT(track)) {
            const FrameMessage f = frame_message_of(gst_message_get_structure(m));
            // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a
            // lambda that returns a value.
            EXPECT_TRUE(f.ok);
            // Frames count from 0 without gaps, so the number must equal the messages seen so far:
            // the third message carries frame 2.
            EXPECT_EQ(f.frame, messages);
            ++messages;
            for (const Event &e : f.events)
                from_element.push_back({f.frame, f.timestamp, e});
        }
        return true;
    });
    gst_object_unref(track);
    gst_object_unref(pipeline);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(tap.failure, "");
    // Under load the end of stream (identity's eos-after, against
    // decodebin's own queue thread) was seen to come one buffer early.
    // Every buffer that came through was tapped and reported.
    ASSERT_GE(messages, static_cast<guint64>(kFrames - 1));
    ASSERT_LE(messages, static_cast<guint64>(kFrames));
    // One message per tapped buffer, even for frames without events; this ties frame k to mask k.
    ASSERT_EQ(tap.times.size(), messages);
    {
        // The inner scope closes the stream, so the timestamps are flushed to disk before the tool
        // starts.
        std::ofstream times(tap.dir / "timestamps.txt");
        for (guint64 t : tap.times)
            times << t << '\n';
    }

    // pelmora-track on the tapped masks, with the same (default) parameters.
    const fs::path events = tmp.path / "events.jsonl";
    // Named strings keep the c_str() pointers in argv valid during the spawn.
    const std::string mask_dir = tap.dir.string(), events_file = events.string();
    const gchar *argv[] = {PELMORA_TRACK_EXE, mask_dir.c_str(), "--events", events_file.c_str(), "--quiet", nullptr};
    gint status = -1;
    gchar *err_text = nullptr;
    // A true result only says that the process ran. Its exit status is checked separately below,
    // with the captured stderr as the failure message.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                             nullptr, nullptr, &err_text, &status, nullptr));
    const std::string tool_stderr = err_text ? err_text : "";
    g_free(err_text);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << tool_stderr;

    std::vector<Stamped> from_tool;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        const auto e = nlohmann::json::parse(line);
        if (e["event"] != "scene") // the frame size, before the tracker's events
            from_tool.push_back(from_json(e));
    }

    // A real scene: people walking, meeting and leaving.
    size_t updates = 0, ends = 0, merges = 0, splits = 0;
    for (const Stamped &s : from_element) {
        updates += s.event.kind == "update";
        ends += s.event.kind == "remove";
        merges += s.event.kind == "merge";
        splits += s.event.kind == "split";
    }
    std::printf("%d frames: %zu updates, %zu merges, %zu splits, %zu removes\n", static_cast<int>(messages), updates,
                merges, splits, ends);
    // Without these lower bounds, two empty event lists would compare as equal and the test would
    // pass having shown nothing.
    EXPECT_GT(updates, 500u);
    EXPECT_GT(ends, 0u);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(from_element.size(), from_tool.size());
    for (size_t i = 0; i < from_tool.size(); ++i)
        ASSERT_EQ(from_element[i], from_tool[i]) << "event " << i;
}

} // namespace

int main(int argc, char **argv) {
    // Both variables must be set before gst_init, which reads them when it loads the plugin
    // registry. The final 1 overrides values from the caller's environment.
    setenv("GST_PLUGIN_PATH_1_0", PELMORA_GST_PLUGIN_BUILD_DIR, 1);
    setenv("GST_REGISTRY_1_0", PELMORA_GST_TEST_REGISTRY, 1);
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    gst_deinit();
    return result;
}
