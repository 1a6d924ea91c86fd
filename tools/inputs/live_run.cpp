// live_run.cpp - the live run loop.
#include "live_run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "escape.h"
#include "line_output.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

// CLI11 writes the parsed values straight into s, so s must outlive the parse, and the help shows
// as defaults what s holds at this call. The returned pointers belong to app.
std::vector<CLI::Option*> add_live_options(CLI::App& app, LiveSettings& s) {
    const char* group = "Live inputs";
    std::vector<CLI::Option*> added;
    added.push_back(app.add_flag("--every-frame", s.source.every_frame,
                                 "process every frame through a bounded queue instead of the newest one")
                        ->group(group));
    added.push_back(
        app.add_option("--clock", s.clock, "frame times: wall (arrival) or stream (the stream's own, made monotonic)")
            ->check(CLI::IsMember({"wall", "stream"}))
            ->capture_default_str()
            ->group(group));
    added.push_back(app.add_option("--stall-timeout", s.source.stall_timeout,
                                   "seconds without a frame (or an answer) before the input is reopened")
                        ->capture_default_str()
                        ->group(group));
    added.push_back(app.add_option("--reconnect-attempts", s.source.reconnect_attempts,
                                   "failed tries in a row before giving up (0: never give up)")
                        ->type_name("N")
                        ->capture_default_str()
                        ->group(group));
    // Compared with the outage that the first frame after a reconnect carries: at 10, a gap of 8 s
    // keeps the tracks; at 0, any gap ends them.
    added.push_back(app.add_option("--reset-after", s.source.reset_after,
                                   "an outage longer than this many seconds ends every track")
                        ->capture_default_str()
                        ->group(group));
    added.push_back(app.add_option("--rtsp-transport", s.source.rtsp_transport, "RTSP over tcp or udp")
                        ->check(CLI::IsMember({"tcp", "udp"}))
                        ->capture_default_str()
                        ->group(group));
    added.push_back(app.add_option("--stats", s.stats,
                                   "write a health record (JSON line) every --stats-interval ('-': standard output)")
                        ->type_name("FILE")
                        ->group(group));
    added.push_back(app.add_option("--stats-interval", s.stats_interval, "seconds between health records")
                        ->capture_default_str()
                        ->group(group));
    return added;
}

std::string live_options_given(const std::vector<CLI::Option*>& options) {
    // An option left at its default has a count of 0 and is passed over; of several given, the
    // first in the order they were added is named.
    for (const CLI::Option* o : options)
        if (o->count() > 0)
            return o->get_name() + " is for live inputs (a stream URL, - or /dev/videoN)";
    return "";
}

namespace {

class ConfigFileReader final : public CLI::ConfigTOML {
public:
    // Goes over the text twice: once to find lines to refuse, once through CLI11's own parser. A
    // stream is used up by one reading, hence the string.
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        std::istringstream lines(text);
        std::string line;
        long long n = 0, input_line = 0;
        while (std::getline(lines, line)) {
            // Counted before blank and comment lines are skipped, so the number in an error
            // matches the line an editor shows.
            ++n;
            CLI::detail::trim(line);
            if (line.empty() || line.front() == '#' || line.front() == ';')
                continue;
            // CLI11 would read the options below a section as "section.name".
            if (line.front() == '[' && line.back() == ']' && line.find('=') == std::string::npos)
                throw CLI::ConfigError("line " + std::to_string(n) + ": " + printable(line) +
                                       ": sections are not read; put the name = value lines at the top, "
                                       "without a [section] line");
            std::string name = line.substr(0, line.find('='));
            CLI::detail::trim(name);
            if (name == "input") {
                if (input_line > 0)
                    throw CLI::ConfigError("input is given on line " + std::to_string(input_line) +
                                           " and again on line " + std::to_string(n) + ": a run has one input");
                input_line = n;
            }
        }
        std::istringstream rest(text);
        return CLI::ConfigTOML::from_config(rest);
    }
};

} // namespace

std::shared_ptr<CLI::Config> config_file_reader() { return std::make_shared<ConfigFileReader>(); }

std::string live_settings_problem(const LiveSettings& s) {
    // NaN compares false with both bounds, so isfinite has to catch it. The bounds themselves
    // pass: for --stall-timeout 0.1 and 1e6 are accepted, 0.05 is not.
    const auto bad = [](double v, double low) { return !std::isfinite(v) || v < low || v > 1e6; };
    if (bad(s.source.stall_timeout, 0.1))
        return "--stall-timeout must be 0.1 to 1e6 seconds";
    if (bad(s.source.reset_after, 0.0))
        return "--reset-after must be 0 to 1e6 seconds";
    if (bad(s.stats_interval, 0.1))
        return "--stats-interval must be 0.1 to 1e6 seconds";
    if (s.source.reconnect_attempts < 0)
        return "--reconnect-attempts must not be negative";
    return "";
}

namespace {

struct TrackerDeleter {
    void operator()(tracker* t) const { pelmora_delete(t); }
};
struct ImageDeleter {
    void operator()(imx_image* image) const { imx_image_delete(image); }
};

void warn(const std::string& line) { std::cerr << "pelmora-track: " << line << '\n' << std::flush; }

// A failure of the run: its line, and status 1.
int failed(const std::string& line) {
    warn(line);
    return 1;
}

// Opens the outputs, the tracker and the input in that order, then loops until a stop, the input's
// end, the frame limit or a failure. Each frame becomes a mask image for pelmora_analyze, whose
// callbacks fill text through writer; put() then writes text to the events file. Once the input is
// open, returns go through finish(), so that the last messages and stats get out.
int run_live_input(const LiveRun& r) {
    std::string error;
    LineOutput events, stats;
    // An events file this run makes and never writes to is not left behind
    // by a run that fails (a camera refused or never reached).
    std::error_code ec;
    // Asked before events.open() can make the file. symlink_status looks at the link itself, so a
    // dangling link counts as already there and is left alone.
    const bool events_made = !r.events.empty() && r.events != "-" && !fs::exists(fs::symlink_status(r.events, ec));
    bool keep_events = false; // written to, or the run succeeded
    if (!r.events.empty() && !events.open(r.events, error))
        return failed(error);
    // keep is a reference, so the destructor sees the value keep_events has at the return,
    // whichever one is taken. A file with bytes in it stays even when keep is false.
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
    // Declared before the tracker so that it is destroyed after it: the tracker is given &writer
    // for its callbacks.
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
    // The predicate copies this pointer instead of referring to r, because the reader thread keeps
    // the predicate and can outlive this call when it is left behind in FFmpeg. The flag itself
    // must last as long as that thread.
    const volatile std::sig_atomic_t* stop = r.stop;
    options.stop = [stop] { return stop != nullptr && *stop != 0; };
    std::unique_ptr<LiveSource> source = open_live(r.input, r.target, options, error);
    if (!source)
        return failed(error);

    StatsMeter meter(r.camera.empty() ? source->name() : r.camera, r.settings.stats_interval);
    std::string stats_error;
    if (!r.settings.stats.empty())
        meter.add_sink([&](const LiveStats& s) {
            // After the first failed write no more records are tried; the loop checks stats_error
            // right after its tick and ends the run with status 1.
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
            warn(line);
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
        // Emptied after the write, which also takes tellp() back to 0; otherwise the next frame
        // would write these events again.
        text.str("");
        return true;
    };
    const auto finish = [&](int status) {
        say_messages();
        meter.finish(counts());
        if (!stats_error.empty()) {
            warn(stats_error);
            // A stats failure turns 0 into 1 but leaves another status alone: a 2 from
            // failure_status() stays 2.
            status = status == 0 ? 1 : status;
        }
        return status;
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    clock::duration in_tracker{};
    std::unique_ptr<imx_image, ImageDeleter> mask,
        empty(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 0, 0, 0));
    // Starts as 0 x 0, so the first frame counts as a new size and gets its scene record and its
    // mask image.
    cv::Size size;
    Frame frame;
    long long restarts = 0;
    while (r.frames <= 0 || n < r.frames) {
        say_messages();
        if (r.stop && *r.stop)
            break;
        // Cleared before the files are reopened, so a signal that comes during the reopening is
        // served on the next turn.
        if (r.reopen && *r.reopen) {
            *r.reopen = 0;
            if (!events.reopen(error) || !stats.reopen(error))
                return finish(failed(error));
        }
        // Ticked on idle turns too, so health records can go on while the input is down.
        meter.tick(counts());
        if (r.on_turn)
            r.on_turn(counts());
        if (!stats_error.empty())
            return finish(1);
        // Waits for a limited time and then gives idle, so the stop and reopen flags are looked at
        // even when no frame comes.
        const ReadResult got = source->next(frame, error);
        if (got == ReadResult::idle)
            continue;
        if (got == ReadResult::end)
            break;
        if (got == ReadResult::error) {
            warn(error);
            return finish(source->failure_status());
        }
        if (frame.restart && writer.live_tracks() > 0) {
            // Tracks do not go on across a long outage or a new picture:
            // empty frames let the tracker end each one with its remove.
            ++restarts;
            // The bound ends the loop even if a track stays live: with a hold_time of 10 at most
            // 13 empty frames are fed (i from 0 to 12), fewer once no track is live. They carry
            // the number and time of the frame that still waits to be analysed.
            for (int i = 0; i <= r.param.hold_time + 2 && writer.live_tracks() > 0; ++i) {
                writer.begin_frame(n, frame.time_ns);
                imx_image_set_time(empty.get(), frame.time_ns);
                if (!empty || !pelmora_analyze(tracker.get(), empty.get()))
                    return finish(failed("the tracker could not end its tracks (out of memory)"));
                writer.end_frame();
            }
            // Written now, so that the removes stand before the scene record that a new size
            // brings.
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
        // step[0] is the row length in bytes, which can be more than the width when the rows are
        // padded.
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
        if (r.frame_done)
            r.frame_done(frame.time_ns, size.width, size.height,
                         std::chrono::duration<double>(clock::now() - t0).count());
        if (r.on_picture)
            r.on_picture(frame.view.empty() ? frame.mask : frame.view);
        // One message for the frame, the removes of a restart included.
        if (r.frame_events && !writer.frame_json().empty())
            r.frame_events(n, frame.time_ns, writer.frame_json());
        // Cleared whether or not it was handed on, or the next frame's message would repeat these
        // events.
        writer.clear_frame_json();
        // Raised last, so that everything above reports the frame under its own number, from 0.
        // Idle turns do not get here: the frame limit counts analysed frames.
        ++n;
    }
    // Reached after a stop, the input's end or the frame limit; the failure returns above skip it.
    // n is one past the last frame here: after frames 0 to 99 the removes carry number 100, with
    // the time of frame 99.
    if (r.end_tracks_at_stop && writer.live_tracks() > 0) {
        // As at a restart: empty frames end each track with its remove.
        for (int i = 0; i <= r.param.hold_time + 2 && writer.live_tracks() > 0; ++i) {
            writer.begin_frame(n, frame.time_ns);
            imx_image_set_time(empty.get(), frame.time_ns);
            if (!empty || !pelmora_analyze(tracker.get(), empty.get()))
                return finish(failed("the tracker could not end its tracks (out of memory)"));
            writer.end_frame();
        }
        if (!put())
            return finish(failed(error));
        if (r.frame_events && !writer.frame_json().empty())
            r.frame_events(n, frame.time_ns, writer.frame_json());
        writer.clear_frame_json();
    }
    const int status = finish(0);
    // A good run keeps an events file it wrote nothing to. This comes after finish(), which can
    // still turn 0 into 1 for a stats failure.
    keep_events = keep_events || status == 0;
    if (!r.quiet) {
        const LiveCounts c = source->counts();
        const double total_s = std::chrono::duration<double>(clock::now() - start).count();
        char line[320];
        // A run without frames prints a mean of 0.000 instead of dividing by zero; 500 ms over 250
        // frames prints 2.000.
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

// The source is destroyed when run_live_input returns, its reader joined or left behind, so at_end
// runs after that. Its answer replaces the status: it has to pass on a failure it is given.
int run_live_loop(const LiveRun& r) {
    int status = run_live_input(r);
    if (r.at_end)
        status = r.at_end(status);
    return status;
}

int run_live(const LiveRun& r) {
    const int status = run_live_loop(r);
    // The source's destructor sets this flag, so it can be read only after the loop has returned.
    if (live_reader_left_running()) {
        // The reader is still in FFmpeg (until its timeout): leave without
        // the static destructors, the outputs being complete already.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        // A normal exit would destroy statics that the reader still uses, such as the store of
        // decoder messages. _Exit skips those destructors and need not flush streams, hence the
        // flushes above.
        std::_Exit(status);
    }
    return status;
}

} // namespace pelmora_tool
