// pelmora-bench-gst: pelmoratrack alone, appsrc ! pelmoratrack ! fakesink, on
// 1920x1080 GRAY8 masks, against the same masks through the C library
// directly (packing the bytes and pelmora_analyze), in one run.
//
//   pelmora-bench-gst [--frames N] [--reps R] [--size WxH] [--only ROW]
//
// --size scales the masks to another size, the width a multiple of 4
// (768x576: the video's own).
// --only keeps the library's row and row ROW (1 to 3), for profiling.
//
// Masks: OpenCV's MOG2 foreground of vtest.avi, shadows as background,
// scaled to 1920x1080. Each row is the median over the repetitions, which
// run interleaved. The element's rows time the stretch between the first
// and the last buffer reaching fakesink, the library's the same frames.
#include "bench_common.h"
#include "motion_masks.h"

#include <pelmora.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
int kWidth = 1920, kHeight = 1080; // --size changes them
constexpr guint64 kFrameNs = 40'000'000;

struct Counts {
    long long updates = 0, others = 0;
};
void count_update(int, const imx_image *, const int *, void *c) { ++static_cast<Counts *>(c)->updates; }
void count_ids(int, const int *, int, void *c) { ++static_cast<Counts *>(c)->others; }
void count_remove(int, void *c) { ++static_cast<Counts *>(c)->others; }

// Seconds per frame over frames 1 .. n-1, the library directly: what a host
// holding one byte per pixel does. A function of its own, for callgrind.sh.
[[gnu::noinline]] double run_library(const std::vector<cv::Mat> &masks, int n, Counts &counts) {
    struct tracker *t = pelmora_create(count_update, count_ids, count_ids, count_remove, &counts, nullptr);
    imx_image *img = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, kWidth, kHeight, 0);
    Clock::time_point start;
    for (int f = 0; f < n; ++f) {
        const cv::Mat &m = masks[static_cast<size_t>(f) % masks.size()];
        imx_image_import_u8(img, m.data, static_cast<int>(m.step));
        imx_image_set_time(img, static_cast<int64_t>(f) * static_cast<int64_t>(kFrameNs));
        pelmora_analyze(t, img);
        if (f == 0)
            start = Clock::now();
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    imx_image_delete(img);
    pelmora_delete(t);
    return s / (n - 1);
}

struct SinkTimes {
    std::atomic<int> seen{0};
    Clock::time_point first, last;
};

GstPadProbeReturn on_sink_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
    auto *times = static_cast<SinkTimes *>(data);
    const auto now = Clock::now();
    if (times->seen.fetch_add(1) == 0)
        times->first = now;
    times->last = now;
    return GST_PAD_PROBE_OK;
}

// The application's side: each element message is read (its events
// counted) as it is posted, in the streaming thread, and dropped.
GstBusSyncReply read_message(GstBus *, GstMessage *msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ELEMENT)
        return GST_BUS_PASS;
    const GValue *events = gst_structure_get_value(gst_message_get_structure(msg), "events");
    if (events != nullptr && GST_VALUE_HOLDS_ARRAY(events))
        *static_cast<long long *>(data) += gst_value_array_get_size(events);
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

// Seconds per frame over frames 1 .. n-1 through a pipeline; `middle` is
// put between appsrc and fakesink ("" for none).
double run_pipeline(const std::vector<cv::Mat> &masks, int n, const std::string &middle, long long &metas) {
    const std::string launch = "appsrc name=src format=time block=true max-bytes=100000000 ! " +
                               (middle.empty() ? std::string() : middle + " ! ") + "fakesink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!pipeline || error) {
        std::fprintf(stderr, "pelmora-bench-gst: %s: %s\n", launch.c_str(), error ? error->message : "no pipeline");
        std::exit(1);
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", "width", G_TYPE_INT, kWidth,
                                        "height", G_TYPE_INT, kHeight, "framerate", GST_TYPE_FRACTION, 25, 1,
                                        nullptr);
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    gst_caps_unref(caps);
    SinkTimes times;
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_buffer, &times, nullptr);
    struct Metas {
        long long *count;
    } m{&metas};
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            *static_cast<Metas *>(data)->count += gst_buffer_get_n_meta(GST_PAD_PROBE_INFO_BUFFER(info),
                                                                        GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE);
            return GST_PAD_PROBE_OK;
        },
        &m, nullptr);
    gst_object_unref(pad);
    long long events = 0;
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, read_message, &events, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int f = 0; f < n; ++f) {
        const cv::Mat &mask = masks[static_cast<size_t>(f) % masks.size()];
        GstBuffer *buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, mask.data, mask.total(), 0,
                                                     mask.total(), nullptr, nullptr);
        GST_BUFFER_PTS(buf) = static_cast<guint64>(f) * kFrameNs;
        GST_BUFFER_DURATION(buf) = kFrameNs;
        gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        std::fprintf(stderr, "pelmora-bench-gst: the pipeline failed: %s\n", launch.c_str());
        std::exit(1);
    }
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (times.seen.load() != n) {
        std::fprintf(stderr, "pelmora-bench-gst: %d of %d buffers reached fakesink\n", times.seen.load(), n);
        std::exit(1);
    }
    return std::chrono::duration<double>(times.last - times.first).count() / (n - 1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int frames = 300, reps = 5, only = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(2, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--only"))
            only = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--size")) {
            if (std::sscanf(argv[i + 1], "%dx%d", &kWidth, &kHeight) != 2 || kWidth <= 0 || kWidth % 4 != 0 ||
                kHeight <= 0) { // whole rows as GStreamer lays GRAY8 out
                std::fprintf(stderr, "pelmora-bench-gst: --size WxH, W a multiple of 4\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "pelmora-bench-gst: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: pelmora-bench-gst [--frames N] [--reps R] [--size WxH] [--only ROW]\n");
        return 2;
    }
    // This build's plugin, unless the caller points elsewhere.
    setenv("GST_PLUGIN_PATH_1_0", PELMORA_GST_PLUGIN_BUILD_DIR, 0);
    setenv("GST_REGISTRY_1_0", PELMORA_GST_BENCH_REGISTRY, 0);
    gst_init(&argc, &argv);
    if (GstElementFactory *f = gst_element_factory_find("pelmoratrack"))
        gst_object_unref(f);
    else {
        std::fprintf(stderr, "pelmora-bench-gst: no pelmoratrack element in %s\n", PELMORA_GST_PLUGIN_BUILD_DIR);
        return 1;
    }

    const std::vector<cv::Mat> small = mog2_motion_masks(bench::kVideo, 50, 100);
    if (small.empty()) {
        std::fprintf(stderr, "pelmora-bench-gst: cannot read %s\n", bench::kVideo);
        return 1;
    }
    std::vector<cv::Mat> masks;
    for (const cv::Mat &m : small)
        masks.push_back(bench::scaled(m, cv::Size(kWidth, kHeight)));

    struct Row {
        const char *name;
        std::string middle; // "library" for the direct run
        std::vector<double> seconds;
        long long reports = 0;
    };
    std::vector<Row> rows = {
        {"library: pack + pelmora_analyze", "library", {}},
        {"appsrc ! pelmoratrack ! fakesink", "pelmoratrack", {}},
        {"  the same, post-messages=false", "pelmoratrack post-messages=false", {}},
        {"appsrc ! fakesink (no tracking)", "", {}},
    };
    if (only >= 0 && only < static_cast<int>(rows.size()))
        rows = {rows[0], rows[static_cast<size_t>(only)]};
    for (int r = 0; r < reps; ++r)
        for (Row &row : rows) {
            long long reports = 0;
            if (row.middle == "library") {
                Counts c;
                row.seconds.push_back(run_library(masks, frames, c));
                reports = c.updates;
            } else {
                row.seconds.push_back(run_pipeline(masks, frames, row.middle, reports));
            }
            row.reports = reports;
        }

    const double lib = median(rows[0].seconds);
    std::printf("%dx%d GRAY8 MOG2 masks of vtest.avi, %d frames, median of %d interleaved runs\n", kWidth, kHeight,
                frames, reps);
    const double per_frame = static_cast<double>(rows[0].reports) / frames;
    std::printf("%.1f updates per frame\n\n", per_frame);
    std::printf("| %-34s | ms/frame | frames/s | x library | overhead us/frame | us/update | updates or metas |\n",
                "");
    std::printf("|%s|---|---|---|---|---|---|\n", std::string(36, '-').c_str());
    for (const Row &row : rows) {
        const double s = median(row.seconds);
        if (row.middle.empty()) { // what the pipeline alone costs
            std::printf("| %-34s | %8.3f | %8.0f | %9s | %17s | %9s | %16s |\n", row.name, s * 1e3, 1.0 / s, "-", "-",
                        "-", "-");
            continue;
        }
        std::printf("| %-34s | %8.3f | %8.0f | %9.2f | %17.1f | %9.2f | %16lld |\n", row.name, s * 1e3, 1.0 / s,
                    s / lib, (s - lib) * 1e6, per_frame > 0 ? (s - lib) * 1e6 / per_frame : 0.0, row.reports);
    }
    gst_deinit();
    return 0;
}
