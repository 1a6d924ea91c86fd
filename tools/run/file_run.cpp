// file_run.cpp - the file run.
#include "file_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "escape.h"
#include "mask_folder.h"
#include "event_writer.h"
#include "frame_loop.h"
#include "messages.h"
#include "outputs.h"
#include "progress.h"
#include "report_sink.h"
#include "sources.h"
#include "watch_sets.h"

namespace pelmora_tool {

namespace {

// The run's settings as the report lists them, by option name.
std::vector<std::pair<std::string, std::string>> report_parameters(const RunConfig& opt, bool video) {
    // Stream formatting keeps at most six significant digits and drops trailing zeros: 0.5 gives
    // "0.5", where std::to_string would give "0.500000".
    auto text = [](double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    std::vector<std::pair<std::string, std::string>> p{{"--min-separation", std::to_string(opt.param.min_separation)},
                                                       {"--min-size", std::to_string(opt.param.min_size)},
                                                       {"--min-history", std::to_string(opt.param.min_history)},
                                                       {"--hold-time", std::to_string(opt.param.hold_time)},
                                                       {"--velocity-update", text(opt.param.velocity_update)}};
    // A repeatable option gets one entry per use, in the order given, which is why the result is a
    // list of pairs and not a map.
    for (const auto& s : opt.sets)
        p.emplace_back("--set", s);
    for (const auto& s : opt.lines)
        p.emplace_back("--line", s);
    for (const auto& s : opt.zones)
        p.emplace_back("--zone", s);
    // The caller passes has_background() as `video`. The options that shape the motion mask are
    // listed only then; other inputs list their frame rate instead, and the demo lists neither.
    if (video) {
        p.emplace_back("--motion", opt.motion_kind);
        if (opt.motion.kind == MotionKind::mog2) {
            p.emplace_back("--bg-history", std::to_string(opt.bg_history));
            p.emplace_back("--bg-threshold", text(opt.bg_threshold));
        } else {
            for (const MotionOption& o : opt.motion.options)
                p.emplace_back(o.flag, std::to_string(o.value));
        }
        for (const auto& s : opt.motion.ignore_text)
            p.emplace_back("--ignore", s);
        if (!opt.ignore_mask.empty())
            p.emplace_back("--ignore-mask", opt.ignore_mask);
    } else if (!opt.demo) {
        p.emplace_back("--fps", text(opt.fps));
    }
    if (opt.frames > 0)
        p.emplace_back("--frames", std::to_string(opt.frames));
    return p;
}

} // namespace

// Runs one input from start to end and returns the exit status. The order is: check the paths,
// open the input, open the outputs, add the sinks, start the loop, process the frames, write the
// report and the background, commit. The outputs are put in place by out.commit() near the end, so
// each return before it leaves them uncommitted.
int run_file(const RunConfig& opt, Counting& counting, MqttPublisher* mqtt, const RunSignals& signals,
             EventSink* store) {
    // With --report and no --events, no events are written.
    const bool events_out = opt.events_given || opt.report.empty();
    OutputPaths paths;
    paths.input = opt.demo ? "" : opt.input;
    paths.events = events_out ? opt.events : "";
    paths.report = opt.report;
    paths.background = opt.background_out;
    paths.overlay = opt.overlay;
    paths.debug_dir = opt.debug_dir;
    paths.mask_dir = opt.mask_dir;
    paths.force = opt.force;
    // Checked before the input is opened, so a bad combination of paths ends the run at once.
    if (const std::string problem = check_output_paths(paths); !problem.empty())
        return usage_error(problem);

    // Asked first: a video run hides the decoder's standard error.
    const bool stderr_is_terminal = isatty(STDERR_FILENO);
    // Pick and open the input.
    std::string error;
    std::unique_ptr<FrameSource> source;
    if (opt.demo) {
        source = open_demo();
    } else {
        VideoOptions video;
        video.bg_history = opt.bg_history;
        video.bg_threshold = opt.bg_threshold;
        video.motion = opt.motion;
        video.fps_fallback = opt.fps;
        // The source can ask this while it waits for input. It holds a reference to the caller's
        // signals, which outlive the source.
        video.stop = [&signals] { return signals.stop != 0; };
        int status = 1;
        // `status` tells the two failures apart: 2 is reported as a usage error, anything else as
        // an input error with that status returned.
        source = open_input(opt.input, video, opt.fps, error, status);
        if (!source && status == 2)
            return usage_error(error);
        if (!source) {
            input_error(error);
            return status;
        }
    }

    // The smaller of the frame limit and the input's length, where a negative length is unknown.
    // With a limit of 100, a length of 40 gives 40 and a length of -1 gives 100; with no limit, -1
    // is passed on as it is.
    const long long total = opt.frames > 0 && (source->length() < 0 || source->length() > opt.frames)
                                ? opt.frames
                                : source->length();
    Progress progress(!opt.quiet && stderr_is_terminal, total);
    // Tracks shorter than a second are mostly speckle: the overlay leaves
    // them out, as the report hides them at first.
    paths.overlay_min_frames = opt.overlay_min_frames >= 0 ? opt.overlay_min_frames
                                                           : std::max(1L, std::lround(source->fps()));
    RunOutputs out;
    long long n = 0;
    cv::Size size;
    // Returns 128 plus the signal number, as shells do: 130 for SIGINT, which is 2. The text about
    // what is left is asked for before abandon() drops the outputs.
    const auto stopped = [&]() {
        progress.clear();
        std::cerr << "pelmora-track: interrupted after " << n << " frames; " << out.left_after_stop() << '\n';
        out.abandon();
        return 128 + static_cast<int>(signals.stop);
    };
    // What the run wrote goes with `out` when run() returns.
    auto fail = [&](const std::string& message) {
        // A signal can itself make a read or write fail, so it takes precedence over the message.
        if (signals.stop)
            return stopped();
        progress.clear();
        return input_error(message);
    };
    // A refused output is a usage error, other failures are not; when a signal has arrived, fail()
    // reports the interruption instead.
    if (!out.open(paths, source->fps(), error)) {
        if (out.refused() && !signals.stop) {
            progress.clear();
            return usage_error(error);
        }
        return fail(error);
    }

    FrameLoop loop;
    // Any format other than "mot" is written as JSON Lines. The writer is added even when no
    // events are wanted; the empty events path covers that case.
    EventWriter writer(out.events(), opt.format == "mot" ? EventFormat::mot : EventFormat::jsonl);
    loop.add_sink(writer);
    loop.set_counting(counting);
    if (!counting.empty())
        out.set_counting(&counting);
    // Held here and not inside the loop, because the run later asks this same object for failures
    // and for the page.
    std::optional<ReportSink> report;
    if (!opt.report.empty())
        loop.add_sink(report.emplace());
    std::optional<FrameEvents> messages;
    if (mqtt != nullptr) {
        if (!mqtt->start(opt.mqtt_settings, error))
            return fail(error);
        loop.add_sink(messages.emplace([mqtt](long long frame, std::int64_t time_ns, const std::string& events) {
            mqtt->publish_events(frame, time_ns, events);
        }));
    }
    if (store != nullptr)
        loop.add_sink(*store);
    // The mean of the masks, for the picture of inputs without a background model.
    std::optional<MaskMean> mean;
    // Averaging costs work on every frame, so it is done only when a picture is wanted and the
    // source cannot supply one.
    if ((report || !opt.background_out.empty()) && !source->has_background())
        mean.emplace();
    // All sinks are added by this point, so they see the run from its first frame.
    if (!loop.start(opt.param, error))
        return fail(error);
    if (const int status = apply_sets(opt.sets); status != 0)
        return status;

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    Frame frame;
    const std::string input_name = opt.demo ? "demo" : printable(opt.input);
    // A limit of 0 or less means no limit.
    while (opt.frames <= 0 || n < opt.frames) {
        if (signals.stop)
            return stopped();
        const ReadResult r = source->next(frame, error);
        // Looked at before `r`, since an interrupted read may come back as an end or an error, and
        // an end would let a cut run pass as complete. `n` has not changed, so the loop condition
        // still holds and the test at the top returns stopped().
        if (signals.stop)
            continue; // a wait for input ended by the signal
        if (r == ReadResult::end)
            break;
        if (r == ReadResult::error)
            return fail(error);
        // The first frame sets the size for the whole run. Frames are numbered from 0 in this
        // message.
        if (n > 0 && frame.mask.size() != size)
            return fail(input_name + ": frame " + std::to_string(n) + " changes size");
        size = frame.mask.size();
        if (mean)
            mean->add(frame.mask);
        if (!loop.process(n, frame.time_ns, frame.mask, frame.packed, false, error))
            return fail(error);
        // The sinks cannot return an error through process(), so each is asked after the frame. A
        // bad stream is described by the outputs; otherwise the writer's own reason is used,
        // prefixed with the destination.
        if (writer.failed())
            return fail(out.events().bad() ? out.events_failure()
                                           : (opt.events == "-" ? std::string("standard output") : opt.events) +
                                                 ": " + writer.failure());
        if (report && report->failed())
            return fail(opt.report + ": " + report->failure());
        // Has to follow process(), because it takes this frame's blobs from the loop's tally.
        if (!out.write_frame(n, frame.time_ns, frame.view, frame.mask, loop.tally().frame_blobs(), error))
            return fail(error);
        // Counted only after every step succeeded, so `n` is both the number of finished frames
        // and the index of the next one.
        ++n;
        progress.tick(n, std::chrono::duration<double>(clock::now() - start).count());
    }
    loop.stop();
    progress.clear();
    // Also keeps the per-frame averages below from dividing by zero.
    if (n == 0)
        return fail(input_name + ": no frames");
    if (const std::string warning = source->warning(); !warning.empty())
        std::cerr << "pelmora-track: warning: " << warning << '\n';

    // The signal may arrive after the last read, when the loop no longer looks. This test still
    // stops the run before anything is committed.
    if (signals.stop)
        return stopped();
    // The input's background model, or the mean of the masks.
    const bool pictured = report || !opt.background_out.empty();
    // Taken after the loop, so either picture covers the whole run. It stays empty when neither a
    // report nor a background is wanted.
    const cv::Mat picture = !pictured ? cv::Mat() : mean ? mean->picture() : source->background();
    if (report) {
        ReportRun run;
        run.input = opt.demo ? "the demo scene" : opt.input;
        run.fps = source->fps();
        run.parameters = report_parameters(opt, source->has_background());
        run.background = mean ? "the mean of the masks" : "the input's background model at the end of the run";
        // The page goes to the stream held by `out` and is put in place together with the other
        // outputs.
        if (!report->write_page(picture, run, generator(), out.report(), error))
            return fail(opt.report + ": " + error);
    }
    if (!opt.background_out.empty()) {
        std::vector<unsigned char> png;
        // The empty test comes first because imencode() throws on an empty image instead of
        // returning false.
        if (picture.empty() || !cv::imencode(".png", picture, png))
            return fail(opt.background_out + ": cannot encode the background as PNG");
        out.background().write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::vector<std::string> notes;
    // Comes after the last write, so a failure in the report or the background leaves none of the
    // outputs committed.
    if (!out.commit(error, notes))
        return fail(error);
    for (const auto& note : notes)
        std::cerr << "pelmora-track: note: " << note << '\n';

    // Quiet drops this summary only; warnings and notes are printed regardless.
    if (!opt.quiet) {
        // Measured from just before the first read up to here, so it includes writing the page and
        // the commit. 2 s over 500 frames prints as 4.000 ms per frame.
        const double total_s = std::chrono::duration<double>(clock::now() - start).count();
        const double tracker_ms = loop.tracker_ms();
        const EventCounts& c = loop.tally().counts();
        char line[256];
        std::snprintf(line, sizeof line,
                      "pelmora-track: %lld frames, %lld tracks started, %lld ended, %lld splits, %lld merges\n"
                      "pelmora-track: %.3f ms per frame in the tracker, %.3f ms per frame in the whole pipeline\n",
                      n, c.tracks_started, c.removes, c.splits, c.merges, tracker_ms / n, total_s * 1000.0 / n);
        std::cerr << line;
        if (!counting.empty())
            std::cerr << "pelmora-track: " << counting.summary() << '\n';
        // Events sent to standard output have no file to name.
        if (events_out && opt.events != "-")
            std::cerr << "pelmora-track: events written to " << opt.events << '\n';
        if (report)
            std::cerr << "pelmora-track: report written to " << opt.report << '\n';
        if (!opt.background_out.empty())
            std::cerr << "pelmora-track: background written to " << opt.background_out << '\n';
        if (!opt.overlay.empty())
            std::cerr << "pelmora-track: overlay written to " << opt.overlay << '\n';
        if (!opt.debug_dir.empty())
            std::cerr << "pelmora-track: debug images written to " << opt.debug_dir << '\n';
        if (!opt.mask_dir.empty())
            std::cerr << "pelmora-track: masks written to " << opt.mask_dir << " (with " << kTimestampsFile << ")\n";
    }
    return 0;
}

} // namespace pelmora_tool
