// live_run.cpp - the live run loop.
#include "live_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "escape.h"
#include "line_output.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

namespace {

struct TrackerDeleter {
    void operator()(tracker* t) const { pelmora_delete(t); }
};
struct ImageDeleter {
    void operator()(imx_image* image) const { imx_image_delete(image); }
};

// A failure of the run: its line, and status 1.
int failed(const std::string& line) {
    say(line);
    return 1;
}

int run_live_input(const LiveRun& r) {
    std::string error;
    LineOutput events, stats;
    // An events file this run makes and never writes to is not left behind
    // by a run that fails (a camera refused or never reached).
    std::error_code ec;
    const bool events_made = !r.events.empty() && r.events != "-" && !fs::exists(fs::symlink_status(r.events, ec));
    bool keep_events = false; // written to, or the run succeeded
    if (!r.events.empty() && !events.open(r.events, error))
        return failed(error);
    struct Unmade {
        const bool& keep;
        std::string path;
        ~Unmade() {
            std::error_code e;
            if (!keep && !path.empty() && fs::is_regular_file(path, e) && fs::file_size(path, e) == 0)
                fs::remove(path, e);
        }
    } unmade{keep_events, events_made ? r.events : std::string()};
    if (!r.settings.stats.empty() && !stats.open(r.settings.stats, error))
        return failed(error);

    // A frame's events are gathered here and written in one piece.
    std::ostringstream text;
    EventWriter writer(text, r.format);
    std::unique_ptr<tracker, TrackerDeleter> tracker(pelmora_create(&EventWriter::on_update, &EventWriter::on_split,
                                                                    &EventWriter::on_merge, &EventWriter::on_remove,
                                                                    &writer, &r.param));
    if (!tracker)
        return failed("cannot create the tracker (out of memory)");
    if (r.prepare)
        if (const int status = r.prepare(); status != 0)
            return status;
    writer.collect_json(static_cast<bool>(r.frame_events));
    if (r.counting != nullptr)
        writer.set_counting(r.counting);

    LiveOptions options = r.settings.source;
    options.clock = r.settings.clock == "stream" ? LiveClockMode::stream : LiveClockMode::wall;
    const volatile std::sig_atomic_t* stop = r.stop;
    options.stop = [stop] { return stop != nullptr && *stop != 0; };
    std::unique_ptr<LiveSource> source = open_live(r.input, r.target, options, error);
    if (!source)
        return failed(error);

    StatsMeter meter(r.camera.empty() ? source->name() : r.camera, r.settings.stats_interval);
    std::string stats_error;
    if (!r.settings.stats.empty())
        meter.add_sink([&](const LiveStats& s) {
            if (stats_error.empty())
                stats.write(stats_json(s, r.stats_extra ? r.stats_extra() : StatsExtra{}) + '\n', stats_error);
        });
    for (const auto& sink : r.stats_sinks)
        meter.add_sink(sink);

    long long n = 0;
    const auto counts = [&] {
        const LiveCounts live = source->counts();
        StatsCounts c;
        c.frames = live.frames;
        c.processed = n;
        c.skipped = live.skipped;
        c.reconnects = live.reconnects;
        c.last_frame = live.last_frame;
        c.live_tracks = writer.live_tracks();
        return c;
    };
    const auto say_messages = [&] {
        for (const auto& line : source->take_messages())
            say(line);
    };
    // Writes what the frame's callbacks gave, in one piece.
    const auto put = [&]() -> bool {
        if (writer.failed()) {
            error = "events: " + writer.failure();
            return false;
        }
        if (!r.events.empty() && text.tellp() > 0 && !events.write(text.str(), error))
            return false;
        keep_events = keep_events || text.tellp() > 0;
        text.str("");
        return true;
    };
    const auto finish = [&](int status) {
        say_messages();
        meter.finish(counts());
        if (!stats_error.empty()) {
            say(stats_error);
            status = status == 0 ? 1 : status;
        }
        return status;
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    clock::duration in_tracker{};
    std::unique_ptr<imx_image, ImageDeleter> mask,
        empty(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 0, 0, 0));
    cv::Size size;
    Frame frame;
    long long restarts = 0;
    while (r.frames <= 0 || n < r.frames) {
        say_messages();
        if (r.stop && *r.stop)
            break;
        if (r.reopen && *r.reopen) {
            *r.reopen = 0;
            if (!events.reopen(error) || !stats.reopen(error))
                return finish(failed(error));
        }
        meter.tick(counts());
        if (!stats_error.empty())
            return finish(1);
        const ReadResult got = source->next(frame, error);
        if (got == ReadResult::idle)
            continue;
        if (got == ReadResult::end)
            break;
        if (got == ReadResult::error) {
            say(error);
            return finish(source->failure_status());
        }
        if (frame.restart && writer.live_tracks() > 0) {
            // Tracks do not go on across a long outage or a new picture:
            // empty frames let the tracker end each one with its remove.
            ++restarts;
            for (int i = 0; i <= r.param.hold_time + 2 && writer.live_tracks() > 0; ++i) {
                writer.begin_frame(n, frame.time_ns);
                imx_image_set_time(empty.get(), frame.time_ns);
                if (!empty || !pelmora_analyze(tracker.get(), empty.get()))
                    return finish(failed("the tracker could not end its tracks (out of memory)"));
                writer.end_frame();
            }
            if (!put())
                return finish(failed(error));
        }
        if (frame.mask.size() != size) {
            // The first frame's size opens the events, as a file run's does;
            // each new size gets its own scene record, for a reader of the file.
            writer.scene(frame.mask.cols, frame.mask.rows, frame.time_ns, n);
            size = frame.mask.size();
            mask.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0));
        }
        if (!mask || imx_image_import_u8(mask.get(), frame.mask.data, static_cast<int>(frame.mask.step[0])) != 0)
            return finish(failed("cannot make the mask image of frame " + std::to_string(n) + " (out of memory)"));
        imx_image_set_time(mask.get(), frame.time_ns);
        writer.begin_frame(n, frame.time_ns);
        const auto t0 = clock::now();
        const int accepted = pelmora_analyze(tracker.get(), mask.get());
        in_tracker += clock::now() - t0;
        if (!accepted)
            return finish(failed("the tracker could not analyse frame " + std::to_string(n) + " (out of memory)"));
        writer.end_frame();
        if (!put())
            return finish(failed(error));
        // One message for the frame, the removes of a restart included.
        if (r.frame_events && !writer.frame_json().empty())
            r.frame_events(n, frame.time_ns, writer.frame_json());
        writer.clear_frame_json();
        ++n;
    }
    const int status = finish(0);
    keep_events = keep_events || status == 0;
    if (!r.quiet) {
        const LiveCounts c = source->counts();
        const double total_s = std::chrono::duration<double>(clock::now() - start).count();
        char line[320];
        std::snprintf(line, sizeof line,
                      "pelmora-track: %lld frames received, %lld processed, %lld skipped, %lld reconnects, "
                      "%lld track restarts in %.1f s\n"
                      "pelmora-track: %lld tracks started, %lld ended; %.3f ms per frame in the tracker\n",
                      c.frames, n, c.skipped, c.reconnects, restarts, total_s, writer.counts().tracks_started,
                      writer.counts().removes,
                      n > 0 ? std::chrono::duration<double, std::milli>(in_tracker).count() / n : 0.0);
        std::cerr << line;
        if (r.counting != nullptr)
            std::cerr << "pelmora-track: " << r.counting->summary() << '\n';
    }
    return status;
}

} // namespace

int run_live(const LiveRun& r) {
    int status = run_live_input(r);
    if (r.at_end)
        status = r.at_end(status);
    if (live_reader_left_running()) {
        // The reader is still in FFmpeg (until its timeout): leave without
        // the static destructors, the outputs being complete already.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace pelmora_tool
