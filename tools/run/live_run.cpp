// live_run.cpp - the live run loop.
#include "live_run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "escape.h"
#include "frame_loop.h"
#include "line_output.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

namespace {

// A failure of the run: its line, and status 1.
int failed(const std::string& line) {
    say(line);
    return 1;
}

// Sets up the outputs, the sinks, the tracker and the source in that order, then turns the loop
// until a stop, the end of the input, the frame limit or a failure. Its locals, the source and the
// files among them, are gone before run_live_loop() calls at_end.
int run_live_input(const LiveRun& r) {
    std::string error;
    LineOutput events, stats;
    // An events file this run makes and never writes to is not left behind
    // by a run that fails (a camera refused or never reached).
    std::error_code ec;
    // symlink_status does not follow links, so a link to a missing target counts as existing and
    // is not removed later. This must be asked before open(), which may make the file.
    const bool events_made = !r.events.empty() && r.events != "-" && !fs::exists(fs::symlink_status(r.events, ec));
    bool keep_events = false; // written to, or the run succeeded
    if (!r.events.empty() && !events.open(r.events, error))
        return failed(error);
    // Removes the file on every early return below. `keep` is a reference, so the destructor sees
    // the last value of keep_events, and the size is checked again so that only an empty regular
    // file goes.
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
    // The sinks get the events in the order they are added: the text writer, then the frame
    // messages, then the caller's own.
    FrameLoop loop;
    EventWriter writer(text, r.format);
    loop.add_sink(writer);
    std::optional<FrameEvents> messages;
    if (r.frame_events)
        loop.add_sink(messages.emplace(r.frame_events));
    for (EventSink* sink : r.sinks)
        loop.add_sink(*sink);
    if (r.counting != nullptr)
        loop.set_counting(*r.counting);
    if (!loop.start(r.param, error))
        return failed(error);
    // The tracker exists by now and no input is open yet, so a refused assignment ends the run
    // without touching the camera.
    if (r.prepare)
        if (const int status = r.prepare(); status != 0)
            return status;

    LiveOptions options = r.settings.source;
    // Each value other than "stream" means the wall clock.
    options.clock = r.settings.clock == "stream" ? LiveClockMode::stream : LiveClockMode::wall;
    const volatile std::sig_atomic_t* stop = r.stop;
    // Captures the pointer, not the flag's value, so a signal that arrives later is seen while the
    // source waits on this check.
    options.stop = [stop] { return stop != nullptr && *stop != 0; };
    std::unique_ptr<LiveSource> source = open_live(r.input, r.target, options, error);
    if (!source)
        return failed(error);

    StatsMeter meter(r.camera.empty() ? source->name() : r.camera, r.settings.stats_interval);
    std::string stats_error;
    if (!r.settings.stats.empty())
        meter.add_sink([&](const LiveStats& s) {
            // Only the first write error is kept, and nothing more is written after it. A sink
            // cannot end the run itself, so the loop and finish() look at stats_error.
            if (stats_error.empty())
                stats.write(stats_json(s, r.stats_extra ? r.stats_extra() : StatsExtra{}) + '\n', stats_error);
        });
    for (const auto& sink : r.stats_sinks)
        meter.add_sink(sink);

    long long n = 0;
    // Captures by reference, so each call gives the numbers of that moment; `processed` is n, the
    // frames that went all the way through a turn.
    const auto counts = [&] {
        const LiveCounts live = source->counts();
        StatsCounts c;
        c.frames = live.frames;
        c.processed = n;
        c.skipped = live.skipped;
        c.reconnects = live.reconnects;
        c.last_frame = live.last_frame;
        c.live_tracks = loop.tally().live_tracks();
        return c;
    };
    const auto say_messages = [&] {
        for (const auto& line : source->take_messages())
            say(line);
    };
    // Writes what the frame's callbacks gave, in one piece.
    const auto put = [&](std::string& error) -> bool {
        // The writer's own failure is checked first, so text it could not complete is not written.
        // The buffer is emptied only after success, and also when there is no events file, or it
        // would grow with each frame.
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
    // The common end once the loop has begun: the source's last messages, then the last stats. A
    // stats error turns status 0 into 1 but leaves another failure's status as it is.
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
    Frame frame;
    // A limit of 0 or less means none. Since n grows only with processed frames, idle turns do not
    // use up the limit.
    while (r.frames <= 0 || n < r.frames) {
        say_messages();
        if (r.stop && *r.stop)
            break;
        // The flag is cleared before the files are reopened, so a signal that comes during the
        // reopening is kept for the next turn.
        if (r.reopen && *r.reopen) {
            *r.reopen = 0;
            if (!events.reopen(error) || !stats.reopen(error))
                return finish(failed(error));
        }
        // Ticks on idle turns too, so stats go on while the camera gives no frames.
        meter.tick(counts());
        if (r.on_turn)
            r.on_turn(counts());
        if (!stats_error.empty())
            return finish(1);
        const ReadResult got = source->next(frame, error);
        // Nothing arrived this time: back to the top, where the stop and reopen flags are looked
        // at again.
        if (got == ReadResult::idle)
            continue;
        if (got == ReadResult::end)
            break;
        if (got == ReadResult::error) {
            say(error);
            // The source chooses the exit status here, unlike the other failures, which end with
            // 1.
            return finish(source->failure_status());
        }
        // The removes of a restart and the frame's events go out in one
        // piece, as one message; what a failing frame gave is still written.
        const double tracker_ms = loop.tracker_ms();
        const bool processed = loop.process(n, frame.time_ns, frame.mask, frame.packed, frame.restart, error);
        // Kept apart from `error`, so the write does not overwrite the reason process() gave.
        std::string write_error;
        if (!put(write_error))
            return finish(failed(write_error));
        if (!processed)
            return finish(failed(error));
        // The difference of the two totals is this frame's tracker time, with the empty passes of
        // a restart included: 12.0 ms before and 14.5 ms after give 0.0025 s.
        if (r.frame_done)
            r.frame_done(frame.time_ns, frame.mask.cols, frame.mask.rows, (loop.tracker_ms() - tracker_ms) / 1000.0);
        if (r.on_picture)
            r.on_picture(frame.view.empty() ? frame.mask : frame.view);
        ++n;
    }
    // The closing frame takes number n, one past the last processed. If no picture ever came there
    // is no live track, and end_tracks() returns before it uses the frame's time.
    if (r.end_tracks_at_stop) {
        const bool ended = loop.end_tracks(n, frame.time_ns, error);
        std::string write_error;
        if (!put(write_error))
            return finish(failed(write_error));
        if (!ended)
            return finish(failed(error));
    }
    // finish() can still return 1 for a stats error, so success is known only now. A successful
    // run keeps its events file even when it is empty.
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
                      c.frames, n, c.skipped, c.reconnects, loop.restarts(), total_s,
                      loop.tally().counts().tracks_started, loop.tally().counts().removes,
                      n > 0 ? loop.tracker_ms() / n : 0.0);
        std::cerr << line;
        if (r.counting != nullptr)
            std::cerr << "pelmora-track: " << r.counting->summary() << '\n';
    }
    return status;
}

} // namespace

// at_end runs after failures too, so queues are flushed on each return, and what it returns
// replaces the status.
int run_live_loop(const LiveRun& r) {
    int status = run_live_input(r);
    if (r.at_end)
        status = r.at_end(status);
    return status;
}

// at_end has already run inside run_live_loop() when the process leaves here. _Exit does not flush
// the C and C++ streams, hence the explicit flushes.
int run_live(const LiveRun& r) {
    const int status = run_live_loop(r);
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
