// main.cpp - pelmora-track: tracks moving objects in a video or a sequence of
// motion masks and writes the tracker's events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "counting.h"
#include "debug_images.h"
#include "escape.h"
#include "events.h"
#include "live_run.h"
#include "mask_io.h"
#include "mqtt_publisher.h"
#include "output_files.h"
#include "outputs.h"
#include "overlay.h"
#include "pelmora.h"
#include "report.h"
#include "sources.h"

namespace fs = std::filesystem;
using namespace pelmora_tool;

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
// A live run reopens its files on SIGHUP instead of stopping.
volatile std::sig_atomic_t g_live = 0, g_reopen = 0;
// Signals that asked to stop: one more during the MQTT flush cuts it short.
volatile std::sig_atomic_t g_stops = 0;
extern "C" void on_signal(int signal) {
    if (signal == SIGHUP && g_live) {
        g_reopen = 1;
    } else {
        g_interrupted = signal;
        g_stops = g_stops + 1;
    }
}

struct Options {
    std::string input;
    bool demo = false;
    pelmora_param param = PELMORA_PARAM_INIT;
    std::vector<std::string> sets;
    std::vector<std::string> lines, zones; // --line, --zone
    std::string events = "-";
    std::string format = "jsonl";
    std::string debug_dir, overlay, mask_dir;
    std::string report;
    std::string background_out;
    long long overlay_min_frames = -1; // -1: the frames of one second
    bool events_given = false;
    int bg_history = 500;
    double bg_threshold = 16.0;
    std::string motion_kind = "pelmora";
    MotionSettings motion;
    std::string ignore_mask;
    double fps = 25.0;
    long long frames = 0;
    long long max_pixels = kDefaultMaxPixels;
    bool quiet = false;
    bool version = false;
    bool force = false;
    LiveSettings live;
    MqttOptions mqtt;
    MqttSettings mqtt_settings;
};

// Bad usage: one line with the reason and where to look.
int usage_error(const std::string& reason) {
    std::cerr << "pelmora-track: " << reason << " (see pelmora-track --help)\n";
    return 2;
}

struct ReportCommand {
    std::string events, output, background;
};

int input_error(const std::string& message) {
    std::cerr << "pelmora-track: " << message << '\n';
    return 1;
}

std::string library_version() {
    const int v = pelmora_version();
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

std::string generator() {
    return std::string("pelmora-track ") + PELMORA_TOOL_VERSION + " (pelmora library " + library_version() + ")";
}

const char* kFooter = R"(Inputs:
  VIDEO            any file OpenCV decodes, or a FIFO or device streaming
                   one; each frame goes through the motion model (below).
                   Times are the container's frame times, or n / frame rate
                   where the container has none.
  FOLDER           mask images (PNG, PGM, BMP) sorted by name; every pixel
                   that is not 0 is motion. Dot-files (.name, macOS ._name)
                   are skipped.
  MASK             one mask image (by its name or its first bytes): one frame.
  PATTERN          printf pattern such as masks/%06d.png: from index 0 or 1
                   upward until a file is missing. A name that exists is
                   taken as it is, even with a % in it.
  --demo           a built-in synthetic scene (320x240, 120 frames, 25 fps).
  URL, -, /dev/videoN  a live input, below.
  Masks get the time n * 1e9 / --fps ns, unless their folder holds
  timestamps.txt with one time in nanoseconds per mask, as --mask-dir writes
  it: a run on the masks written by --mask-dir repeats the run that wrote them.

Motion (--motion, video and live inputs): pelmora, the default, is
  libpelmora_motion on the frame's luma (a live stream's Y plane as it is
  decoded, a file's grey from OpenCV's picture): integer, the same masks on
  every machine; its first --motion-warmup frames learn the scene and report
  no motion, and so do the first after a new frame size (said once). It writes
  the tracker's packed mask directly. --motion-sensitivity is its threshold
  in mean deviations (lower: more motion), --motion-floor the least grey-level
  difference that counts, --motion-jitter the camera shake it tolerates,
  --motion-stopped how much slower a moving pixel learns (0: a stopped object
  is never absorbed), --motion-global the share of the picture that, changing
  at once, is a new background (lights). mog2 is OpenCV's MOG2 on the colour
  picture (shadows count as background), with --bg-history and
  --bg-threshold; each model's options are refused with the other.
  --ignore X1,Y1,X2,Y2,X3,Y3[,...] (repeatable, corners inside the frame)
  and --ignore-mask IMAGE (the frames' size, non-zero ignored) mark pixels
  that are never motion, with either model; a polygon that is not simple or
  leaves the frame, or a mask of another size, is bad usage (status 2).

Events (--events, default standard output), JSON Lines in callback order,
  after one line that describes the scene (frame size; it has no id):
  {"frame":0,"time_ns":T,"event":"scene","width":W,"height":H}
  {"frame":N,"time_ns":T,"event":"update","id":I,"x":X,"y":Y,"width":W,
   "height":H,"area":A,"vx":VX,"vy":VY,"vx_q16":QX,"vy_q16":QY}
  {"frame":N,"time_ns":T,"event":"merge","id":I,"from":[...]}
  {"frame":N,"time_ns":T,"event":"split","id":I,"into":[...]}
  {"frame":N,"time_ns":T,"event":"remove","id":I}
  Velocities in pixels per second; --format mot writes the updates as
  MOTChallenge CSV (frame,id,x,y,w,h,1,-1,-1,-1, frames from 1).
  With --line or --zone, after each frame's tracker events:
  {"frame":N,"time_ns":T,"event":"cross","line":NAME,"id":I,"direction":"in"|"out"}
  {"frame":N,"time_ns":T,"event":"enter","zone":NAME,"id":I}
  {"frame":N,"time_ns":T,"event":"exit","zone":NAME,"id":I,"dwell_ns":D}

Counting (--line NAME=X1,Y1,X2,Y2, --zone NAME=X1,Y1,X2,Y2,X3,Y3[,...],
  each repeatable, integer pixels): a track's anchor is its box centre. It
  crosses a line when the anchors of two consecutive updates lie strictly
  on either side and the step passes strictly between the line's ends;
  from the left of START->END to its right as seen on the image (y down)
  is "in" (a line drawn left to right: moving down the image is in). An
  anchor exactly on the line has no side: the track counts as it leaves the
  line to the other side than it came from. It enters a zone (a simple polygon, its border outside) at its first update
  strictly inside, and exits at the first update outside or when it ends
  inside; the exit gives the time from the enter to then (to its last
  update when it ended). A track's first update only places it; so does an
  update right after a split or merge of that track (its jump counts
  nothing, its next update counts again). The summary gives the crossings
  per line and direction and the visits per zone; the overlay draws them.

Outputs (--events, --report, --background-out, --overlay, --mask-dir,
  --debug-dir) appear only when the run succeeds. A file is written beside its target and then takes its
  place, with the old file's mode and owner; standard output, FIFOs, devices
  and terminals are written directly, symbolic links are followed. Output
  folders must be new or empty: a folder that holds anything is refused
  unless --force is given, and then only files of the same name are
  replaced; a run never removes files it did not write. New frames are
  written into a hidden folder inside and moved in at the end, so a failed
  or interrupted run leaves every folder as it found it, and removes the
  folders it made. An overlay video is read back at the end: one that does
  not hold every frame is a failure. Two outputs at one place, or an output
  at the input, are refused before any work.
Report (--report FILE.html, beside or instead of --events: without --events
  no events are written): one HTML file that any browser opens offline, with
  the tracks' paths over the input's background, a timeline with the splits
  and merges, a summary, the tracks and the run's parameters. It opens on
  the tracks that last a second or more (the rest drawn faintly); beyond
  10^5 ended tracks the shortest are counted, not drawn. --background-out
  FILE.png saves the picture behind the paths, and
  `pelmora-track report EVENTS.jsonl -o FILE.html [--background FILE.png]`
  makes the same page from saved events.
The overlay draws a track from its update of one second on (speckle of a
  few frames stays out); --overlay-min-frames 0 draws every blob.

MQTT (--mqtt mqtt://[USER@]HOST[:PORT][/PREFIX], mqtts:// for TLS; ports
  1883 and 8883, prefix pelmora): PREFIX/CAMERA/events gets one message per
  frame with events, {"camera":NAME,"frame":N,"time_ns":T,"events":[...]},
  each element the JSON Lines object above; PREFIX/CAMERA/available holds a
  retained online, and offline after the run (also the Last Will, for a
  tool that is killed); PREFIX/CAMERA/stats the --stats record of a live
  run, with mqtt_queued, mqtt_sent and mqtt_dropped. The password comes
  from PELMORA_MQTT_PASSWORD or --mqtt-password-file, never from the URL.
  While the broker is away the run goes on: messages wait in order in the
  queue and go out on reconnect (one session per camera, kept by the
  broker); at the bound the oldest are dropped and counted. At the end the
  tool waits up to --mqtt-flush-timeout seconds for the queue to drain (a
  signal then, or a second one after the one that ended a live run, stops
  the wait at once).
  mqtts:// checks the broker's certificate and host name against the
  system's CAs or --mqtt-cafile.

Live inputs: a stream URL (rtsp://, rtsps://, http://, https://, udp://,
  rtp://, srt://, tcp://: what FFmpeg reads; RTSP over --rtsp-transport),
  - (a stream on standard input, e.g. ffmpeg ... -f matroska -) or
  /dev/videoN (a V4L2 camera). A reader thread takes the frames as they come;
  the tracker takes the newest and skips, and counts, those it had no time
  for (--every-frame: all of them, through a queue of 64 frames or 256 MB
  that drops and says so when full; standard input waits for room instead).
  Times are the wall clock at arrival in ns since the epoch (--clock stream:
  the stream's own, placed on the wall clock), never going back. No frame
  for --stall-timeout s, a read error or the stream's end reopens it after
  0.5 s doubling to 30 s, for ever unless --reconnect-attempts (frames
  above --max-pixels end the run with status 2 instead); each loss
  and recovery is one line on standard error, also with --quiet. An outage
  longer than --reset-after s ends every track with its remove before the
  next frame (so does a new frame size, and the background model starts
  again); track ids go on. Events are appended to --events a frame at a
  time as whole lines; SIGHUP reopens the events and --stats files; SIGINT
  and SIGTERM end the run after the frame in progress with status 0.
  Standard input ends the run at its end. --overlay, --report, --mask-dir
  and --debug-dir are for files and refused here. Passwords in URLs are
  shown as user:***@, and credentials in their queries (pwd=, token=, ...)
  as pwd=***.
--stats FILE|- writes every --stats-interval s and at the end one JSON line:
  {"camera":C,"time_ns":T,"input_fps":F,"processed_fps":P,"frames":N,
   "processed":M,"skipped":S,"reconnects":R,"seconds_since_frame":A,
   "live_tracks":L,"final":B}, C being the --camera name; with --mqtt also
  "mqtt_queued", "mqtt_sent" and "mqtt_dropped" before "final".
--config FILE reads options as name = value lines (INI or TOML, long names
  without --, input = ... for the input, no [sections]); the command line
  wins over it.

--set NAME=VALUE assigns a tracker watch before the first frame, e.g.
  --set tracker->param.min_size=5 (or short: --set min_size=5). A watch the
  tracker reads only when it is made (velocity_update) is refused: use its
  option (--velocity-update).

Images larger than --max-pixels (masks, video frames, the report's
--background) are refused before they are decoded.

Exit status: 0 success, also when a video ends before the frame count its
container gives (a warning says after how many frames; the outputs hold
those), and a live run stopped by SIGINT or SIGTERM; 1 an input or output
that cannot be used (nothing is left looking complete), or a live input
given up after --reconnect-attempts; 2 bad usage (also colliding outputs, a
folder that is not empty without --force, and a live run whose MQTT client
id another client took); 3 the run and its files are
complete but MQTT messages were not delivered (dropped at --mqtt-queue's
bound, or still queued when --mqtt-flush-timeout ran out; a line says how
many); 128 + the signal's number when a file run is stopped by SIGINT (130),
SIGHUP (129) or SIGTERM (143).)";

// The watch names a --set name may stand for, in the order they are tried.
std::vector<std::string> watch_candidates(const std::string& name) {
    return {name, "tracker->param." + name, "tracker->" + name};
}

// Resolves a --set name to a registered watch name ("" when none).
std::string find_watch(const std::string& name) {
    for (const std::string& candidate : watch_candidates(name))
        if (imx_watch_find(candidate.c_str()) != nullptr)
            return candidate;
    return "";
}

// Watches the tracker reads only when it is made: assigned before the first
// frame they would change nothing. Each with the option that sets it.
struct CreationOnlyWatch {
    const char* watch;
    const char* option;
};
constexpr CreationOnlyWatch kCreationOnlyWatches[] = {{"tracker->param.velocity_update", "--velocity-update"}};

// The refusal of a --set assignment to such a watch ("" for any other).
std::string creation_only_problem(const std::string& assignment) {
    const auto eq = assignment.find('=');
    for (const std::string& candidate : watch_candidates(assignment.substr(0, eq)))
        for (const auto& w : kCreationOnlyWatches)
            if (candidate == w.watch)
                return "--set " + assignment + ": " + w.watch + " is read only when the tracker is made; use " +
                       w.option + " " + assignment.substr(eq + 1);
    return "";
}

// Applies the --set assignments to the live tracker's watches.
int apply_sets(const std::vector<std::string>& sets) {
    for (const auto& s : sets) {
        const auto eq = s.find('=');
        const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
        const std::string watch = find_watch(name);
        if (watch.empty())
            return usage_error("--set " + s + ": no watch named \"" + name + "\"");
        if (imx_watch_assign(watch.c_str(), value.c_str()) != 0)
            return usage_error("--set " + s + ": \"" + value + "\" is not a valid value for " + watch +
                               " (or the watch cannot be assigned)");
    }
    return 0;
}

class Progress {
public:
    Progress(bool enabled, long long total) : enabled_(enabled), total_(total) {}

    void tick(long long frames, double seconds) {
        if (!enabled_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (frames != total_ && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double fps = seconds > 0 ? frames / seconds : 0.0;
        char line[160];
        if (total_ > 0) {
            const int width = 24;
            const int filled = static_cast<int>(width * std::min(1.0, static_cast<double>(frames) / total_));
            const double left = fps > 0 ? (total_ - frames) / fps : 0.0;
            std::snprintf(line, sizeof line, "\r[%-*s] %lld/%lld frames  %.1f fps  %d:%02d left", width,
                          std::string(static_cast<std::size_t>(filled), '#').c_str(), frames, total_, fps,
                          static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        } else {
            std::snprintf(line, sizeof line, "\r%lld frames  %.1f fps", frames, fps);
        }
        std::cerr << line << "\033[K" << std::flush;
        shown_ = true;
    }

    void clear() {
        if (shown_)
            std::cerr << "\r\033[K" << std::flush;
        shown_ = false;
    }

private:
    bool enabled_;
    long long total_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// The run's settings as the report lists them, by option name.
std::vector<std::pair<std::string, std::string>> report_parameters(const Options& opt, bool video) {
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
    for (const auto& s : opt.sets)
        p.emplace_back("--set", s);
    for (const auto& s : opt.lines)
        p.emplace_back("--line", s);
    for (const auto& s : opt.zones)
        p.emplace_back("--zone", s);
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

struct TrackerDeleter {
    void operator()(tracker* t) const { pelmora_delete(t); }
};
struct ImageDeleter {
    void operator()(imx_image* image) const { imx_image_delete(image); }
};

// What a live input cannot be given, or "".
std::string live_problem(const Options& opt) {
    if (const std::string problem = live_settings_problem(opt.live); !problem.empty())
        return problem;
    // These need the whole run before they are complete.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"--overlay", opt.overlay},
                                      {"--report", opt.report},
                                      {"--mask-dir", opt.mask_dir},
                                      {"--debug-dir", opt.debug_dir}})
        if (!value.empty())
            return std::string(name) + " is for files: a live input (" + mask_password(opt.input) +
                   ") writes events and --stats only";
    if (opt.events == "-" && opt.live.stats == "-" && (opt.events_given || opt.report.empty()))
        return "--events and --stats both on standard output: give one of them a file";
    if (!opt.live.stats.empty() && opt.live.stats != "-" && opt.events_given && same_file(opt.live.stats, opt.events))
        return "--stats needs a file of its own";
    return "";
}

// Lets the queue drain for --mqtt-flush-timeout; what could not go out is
// told, and makes a run that succeeded otherwise exit with 3. A stop signal
// during the flush (a second one, after the one that ended a live run) ends
// it at once.
int finish_mqtt(MqttPublisher& mqtt, const Options& opt, int status) {
    const MqttCounts before = mqtt.counts();
    // Two signals before the flush began count too.
    const std::sig_atomic_t stops = g_stops;
    bool cut = false;
    const long long undelivered = mqtt.finish(
        opt.mqtt.flush_timeout, [stops] { return g_stops != stops || g_stops >= 2; }, cut);
    const MqttCounts after = mqtt.counts();
    const std::string broker = opt.mqtt_settings.url.host + ':' + std::to_string(opt.mqtt_settings.url.port);
    if (undelivered > 0) {
        std::ostringstream waited;
        waited << opt.mqtt.flush_timeout;
        std::cerr << "pelmora-track: mqtt: " << messages(undelivered) << (undelivered == 1 ? " was" : " were")
                  << " not delivered to " << broker << " (" << after.dropped << " dropped at the queue's bound, "
                  << undelivered - after.dropped << " still queued "
                  << (cut ? "when a signal cut the flush short"
                          : "after " + waited.str() + " s of --mqtt-flush-timeout")
                  << "; " << after.sent << " delivered)\n";
        status = status == 0 ? 3 : status;
    } else if (!opt.quiet && (before.sent > 0 || after.sent > 0)) {
        std::cerr << "pelmora-track: mqtt: " << messages(after.sent) << " delivered to " << broker << '\n';
    }
    // A live run that lost its client id: a restart would take it back.
    return mqtt.gave_up() && g_live ? 2 : status;
}

int run_live_input(const Options& opt, const LiveTarget& live, MqttPublisher* mqtt, Counting& counting) {
    LiveRun run;
    run.counting = counting.empty() ? nullptr : &counting;
    run.input = opt.input;
    run.target = live;
    run.settings = opt.live;
    run.settings.source.bg_history = opt.bg_history;
    run.settings.source.bg_threshold = opt.bg_threshold;
    run.settings.source.motion = opt.motion;
    run.param = opt.param;
    run.format = opt.format == "mot" ? EventFormat::mot : EventFormat::jsonl;
    run.events = opt.events;
    run.frames = opt.frames;
    run.quiet = opt.quiet;
    run.prepare = [&opt] { return apply_sets(opt.sets); };
    run.stop = &g_interrupted;
    run.reopen = &g_reopen;
    // The record names the camera as the topics and events do.
    run.camera = opt.mqtt_settings.camera;
    if (mqtt != nullptr) {
        std::string error;
        if (!mqtt->start(opt.mqtt_settings, error))
            return input_error(error);
        run.frame_events = [mqtt](long long frame, std::int64_t time_ns, const std::string& events) {
            mqtt->publish_events(frame, time_ns, events);
        };
        run.stats_extra = [mqtt] {
            const MqttCounts c = mqtt->counts();
            return StatsExtra{{"mqtt_queued", c.queued}, {"mqtt_sent", c.sent}, {"mqtt_dropped", c.dropped}};
        };
        run.stats_sinks.push_back([mqtt, extra = run.stats_extra](const LiveStats& stats) {
            mqtt->publish_stats(stats_json(stats, extra()));
        });
        run.at_end = [mqtt, &opt](int status) { return finish_mqtt(*mqtt, opt, status); };
    }
    return run_live(run);
}

int run(const Options& opt, Counting& counting, MqttPublisher* mqtt) {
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
        video.stop = [] { return g_interrupted != 0; };
        int status = 1;
        source = open_input(opt.input, video, opt.fps, error, status);
        if (!source && status == 2)
            return usage_error(error);
        if (!source) {
            input_error(error);
            return status;
        }
    }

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
    const auto stopped = [&]() {
        progress.clear();
        std::cerr << "pelmora-track: interrupted after " << n << " frames; " << out.left_after_stop() << '\n';
        out.abandon();
        return 128 + static_cast<int>(g_interrupted);
    };
    // What the run wrote goes with `out` when run() returns.
    auto fail = [&](const std::string& message) {
        if (g_interrupted)
            return stopped();
        progress.clear();
        return input_error(message);
    };
    if (!out.open(paths, source->fps(), error)) {
        if (out.refused() && !g_interrupted) {
            progress.clear();
            return usage_error(error);
        }
        return fail(error);
    }

    EventWriter writer(out.events(), opt.format == "mot" ? EventFormat::mot : EventFormat::jsonl);
    if (!counting.empty()) {
        writer.set_counting(&counting);
        out.set_counting(&counting);
    }
    if (mqtt != nullptr) {
        if (!mqtt->start(opt.mqtt_settings, error))
            return fail(error);
        writer.collect_json(true);
    }
    std::optional<RunReport> report;
    if (!opt.report.empty())
        report.emplace(writer, !source->has_background());
    // The mean of the masks for --background-out without a report.
    std::optional<MaskMean> mean;
    if (!report && !opt.background_out.empty() && !source->has_background())
        mean.emplace();
    std::unique_ptr<tracker, TrackerDeleter> tracker(
        report ? pelmora_create(&RunReport::on_update, &RunReport::on_split, &RunReport::on_merge,
                                &RunReport::on_remove, &*report, &opt.param)
               : pelmora_create(&EventWriter::on_update, &EventWriter::on_split, &EventWriter::on_merge,
                                &EventWriter::on_remove, &writer, &opt.param));
    if (!tracker)
        return fail("cannot create the tracker (out of memory)");
    if (const int status = apply_sets(opt.sets); status != 0)
        return status;

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    clock::duration in_tracker{};
    cv::Size size;
    Frame frame;
    std::unique_ptr<imx_image, ImageDeleter> mask;
    const std::string input_name = opt.demo ? "demo" : printable(opt.input);
    while (opt.frames <= 0 || n < opt.frames) {
        if (g_interrupted)
            return stopped();
        const ReadResult r = source->next(frame, error);
        if (g_interrupted)
            continue; // a wait for input ended by the signal
        if (r == ReadResult::end)
            break;
        if (r == ReadResult::error)
            return fail(error);
        if (n == 0) {
            size = frame.mask.size();
            if (report)
                report->scene(size.width, size.height, frame.time_ns, counting.empty() ? nullptr : &counting);
            else
                writer.scene(size.width, size.height, frame.time_ns);
        } else if (frame.mask.size() != size)
            return fail(input_name + ": frame " + std::to_string(n) + " changes size");

        // One packed image for the run: the tracker copies what it keeps.
        if (!mask && !frame.packed)
            mask.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0));
        if (!frame.packed &&
            (!mask || imx_image_import_u8(mask.get(), frame.mask.data, static_cast<int>(frame.mask.step[0])) != 0))
            return fail("cannot make the mask image of frame " + std::to_string(n) + " (out of memory)");
        imx_image* const packed = frame.packed ? frame.packed : mask.get(); // the motion model's own, or imported
        imx_image_set_time(packed, frame.time_ns);
        if (report)
            report->begin_frame(n, frame.time_ns, frame.mask);
        else
            writer.begin_frame(n, frame.time_ns);
        if (mean)
            mean->add(frame.mask);
        const auto t0 = clock::now();
        const int accepted = pelmora_analyze(tracker.get(), packed);
        in_tracker += clock::now() - t0;
        if (!accepted)
            return fail("the tracker could not analyse frame " + std::to_string(n) + " (out of memory)");
        writer.end_frame();
        if (report && !counting.empty())
            report->counted(counting);
        if (writer.failed())
            return fail(out.events().bad() ? out.events_failure()
                                           : (opt.events == "-" ? std::string("standard output") : opt.events) +
                                                 ": " + writer.failure());
        if (report && report->failed())
            return fail(opt.report + ": " + report->failure());
        if (mqtt != nullptr && !writer.frame_json().empty()) {
            mqtt->publish_events(n, frame.time_ns, writer.frame_json());
            writer.clear_frame_json();
        }
        if (!out.write_frame(n, frame.time_ns, frame.view, frame.mask, writer.frame_blobs(), error))
            return fail(error);
        ++n;
        progress.tick(n, std::chrono::duration<double>(clock::now() - start).count());
    }
    tracker.reset();
    progress.clear();
    if (n == 0)
        return fail(input_name + ": no frames");
    if (const std::string warning = source->warning(); !warning.empty())
        std::cerr << "pelmora-track: warning: " << warning << '\n';

    if (g_interrupted)
        return stopped();
    if (report) {
        ReportRun run;
        run.input = opt.demo ? "the demo scene" : opt.input;
        run.fps = source->fps();
        run.parameters = report_parameters(opt, source->has_background());
        if (!report->write_page(source->background(), run, generator(), out.report(), error))
            return fail(opt.report + ": " + error);
    }
    if (!opt.background_out.empty()) {
        const cv::Mat picture = report ? report->picture(source->background())
                                       : (mean ? mean->picture() : source->background());
        std::vector<unsigned char> png;
        if (picture.empty() || !cv::imencode(".png", picture, png))
            return fail(opt.background_out + ": cannot encode the background as PNG");
        out.background().write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::vector<std::string> notes;
    if (!out.commit(error, notes))
        return fail(error);
    for (const auto& note : notes)
        std::cerr << "pelmora-track: note: " << note << '\n';

    if (!opt.quiet) {
        const double total_s = std::chrono::duration<double>(clock::now() - start).count();
        const double tracker_ms = std::chrono::duration<double, std::milli>(in_tracker).count();
        const EventCounts& c = writer.counts();
        char line[256];
        std::snprintf(line, sizeof line,
                      "pelmora-track: %lld frames, %lld tracks started, %lld ended, %lld splits, %lld merges\n"
                      "pelmora-track: %.3f ms per frame in the tracker, %.3f ms per frame in the whole pipeline\n",
                      n, c.tracks_started, c.removes, c.splits, c.merges, tracker_ms / n, total_s * 1000.0 / n);
        std::cerr << line;
        if (!counting.empty())
            std::cerr << "pelmora-track: " << counting.summary() << '\n';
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

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    Options opt;
    CLI::App app{"pelmora-track: tracks moving objects through a video or a sequence of motion masks and writes "
                 "the tracker's events.",
                 "pelmora-track"};
    app.footer(kFooter);
    app.add_option("input", opt.input,
                   "video file, folder of mask images, mask file pattern, or a live input: a stream URL, "
                   "- (standard input) or /dev/videoN");
    app.add_flag("--demo", opt.demo, "run the built-in synthetic scene instead of an input");
    app.add_option("--min-separation", opt.param.min_separation, "closing size that joins nearby regions")
        ->capture_default_str();
    app.add_option("--min-size", opt.param.min_size, "opening size that removes small regions")
        ->capture_default_str();
    app.add_option("--min-history", opt.param.min_history, "frames a track must be followed before it is reported")
        ->capture_default_str();
    app.add_option("--hold-time", opt.param.hold_time, "frames a lost blob waits to be picked up again")
        ->capture_default_str();
    app.add_option("--velocity-update", opt.param.velocity_update, "weight of each new velocity measurement")
        ->capture_default_str();
    app.add_option("--line", opt.lines, "count crossings of the line START->END (repeatable; see Counting)")
        ->type_name("NAME=X1,Y1,X2,Y2");
    app.add_option("--zone", opt.zones, "count visits of the polygon zone (repeatable; see Counting)")
        ->type_name("NAME=X1,Y1,X2,Y2,X3,Y3[,...]");
    app.add_option("--set", opt.sets, "assign a tracker watch NAME=VALUE before the first frame (repeatable)")
        ->type_name("NAME=VALUE");
    auto* events_option =
        app.add_option("--events", opt.events, "events file ('-' is standard output)")->capture_default_str();
    app.add_option("--report", opt.report, "write an HTML report of the run")->type_name("FILE.html");
    app.add_option("--background-out", opt.background_out,
                   "write the report's background picture (the input's background model, or the mean of the masks)")
        ->type_name("FILE.png");
    app.add_option("--format", opt.format, "events format")
        ->check(CLI::IsMember({"jsonl", "mot"}))
        ->capture_default_str();
    app.add_option("--debug-dir", opt.debug_dir, "write the tracker's debug images of every frame here as PNG")
        ->type_name("DIR");
    app.add_option("--overlay", opt.overlay,
                   "overlay video (.avi, .mp4, .mkv) or folder of PNG frames (no extension)")
        ->type_name("FILE");
    app.add_option("--overlay-min-frames", opt.overlay_min_frames,
                   "draw a track in the overlay from its Nth update (default: the frames of one second; 0 or 1: all)")
        ->type_name("N");
    app.add_option("--mask-dir", opt.mask_dir, "write the masks given to the tracker here (PNG, timestamps.txt)")
        ->type_name("DIR");
    app.add_option("--motion", opt.motion_kind,
                   "motion model of video input: pelmora (libpelmora_motion on the luma) or mog2 (OpenCV's MOG2)")
        ->check(CLI::IsMember({"pelmora", "mog2"}))
        ->capture_default_str();
    std::vector<CLI::Option*> pelmora_options;
    for (MotionOption& o : opt.motion.options)
        pelmora_options.push_back(app.add_option(o.flag, o.value, std::string(o.help) + " (--motion pelmora)")
                                      ->type_name("N")
                                      ->check(CLI::Range(o.lo, o.hi))
                                      ->capture_default_str());
    app.add_option("--ignore", opt.motion.ignore_text,
                   "pixels inside this polygon are never motion (repeatable; video input)")
        ->type_name("X1,Y1,X2,Y2,X3,Y3[,...]");
    app.add_option("--ignore-mask", opt.ignore_mask,
                   "pixels that are not 0 in this image (of the frames' size) are never motion (video input)")
        ->type_name("IMAGE");
    auto* bg_history_option =
        app.add_option("--bg-history", opt.bg_history, "MOG2's history (--motion mog2)")->capture_default_str();
    auto* bg_threshold_option = app.add_option("--bg-threshold", opt.bg_threshold,
                                               "MOG2's variance threshold (--motion mog2)")
                                    ->capture_default_str();
    app.add_option("--fps", opt.fps, "frame rate of mask input, and of videos that give none (1e-6 to 1e6)")
        ->capture_default_str();
    app.add_option("--frames", opt.frames, "stop after N frames (0: all)")->type_name("N")->capture_default_str();
    app.add_option("--max-pixels", opt.max_pixels, "largest mask image or video frame read, in pixels")
        ->type_name("N")
        ->check(CLI::Range(1LL, static_cast<long long>(kLargestMaxPixels)))
        ->capture_default_str();
    app.add_flag("--quiet", opt.quiet, "no progress bar and no summary");
    app.add_flag("--force", opt.force,
                 "write into output folders that are not empty (files of the same name are replaced)");
    app.add_flag("--version", opt.version, "print the tool's and the library's version");
    auto* mqtt_option = app.add_option("--mqtt", opt.mqtt.url, "publish the events to an MQTT broker")
                            ->type_name("URL")
                            ->group("MQTT");
    auto* camera_option = app.add_option("--camera", opt.mqtt.camera,
                                         "the source's name in topics and payloads (default: from the input's name)")
                              ->type_name("NAME")
                              ->group("MQTT");
    app.add_option("--mqtt-qos", opt.mqtt.qos, "QoS of the events")
        ->capture_default_str()
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-queue", opt.mqtt.queue_mb, "messages kept while the broker is away, in MB")
        ->type_name("MB")
        ->capture_default_str()
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-flush-timeout", opt.mqtt.flush_timeout,
                   "seconds to wait at the end for the queue to go out")
        ->type_name("S")
        ->capture_default_str()
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-password-file", opt.mqtt.password_file,
                   "file whose first line is the password (else PELMORA_MQTT_PASSWORD)")
        ->type_name("FILE")
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-cafile", opt.mqtt.cafile, "CA certificates that sign the broker's (PEM)")
        ->type_name("FILE")
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-cert", opt.mqtt.certfile, "client certificate (PEM), with --mqtt-key")
        ->type_name("FILE")
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_option("--mqtt-key", opt.mqtt.keyfile, "client certificate's private key (PEM)")
        ->type_name("FILE")
        ->needs(mqtt_option)
        ->group("MQTT");
    app.add_flag("--mqtt-insecure", opt.mqtt.insecure, "do not check the broker's certificate (a warning says so)")
        ->needs(mqtt_option)
        ->group("MQTT");
    const std::vector<CLI::Option*> live_options = add_live_options(app, opt.live);
    app.set_config("--config", "", "read options from this file (INI or TOML: name = value, one a line)")
        ->type_name("FILE");
    app.config_formatter(config_file_reader());
    // A misspelt name in a camera's file is an error, not silently the default.
    app.allow_config_extras(CLI::config_extras_mode::error);
    ReportCommand report;
    CLI::App* report_app = app.add_subcommand("report", "make the HTML report from saved events");
    report_app->add_option("events", report.events, "events file (JSON Lines)")->required();
    report_app->add_option("-o,--output", report.output, "the HTML file to write")
        ->required()
        ->type_name("FILE.html");
    report_app->add_option("--background", report.background, "picture behind the paths (PNG, JPEG, BMP, PNM)")
        ->type_name("IMAGE");
    report_app->add_option("--max-pixels", opt.max_pixels, "largest background picture decoded, in pixels")
        ->type_name("N")
        ->check(CLI::Range(1LL, static_cast<long long>(kLargestMaxPixels)))
        ->capture_default_str();
    report_app->add_flag("--quiet", opt.quiet, "no summary line");
    report_app->footer(
        "The page of a run, from the events it wrote (JSON Lines). Without --background the paths are\n"
        "drawn on black; a background larger than --max-pixels is refused before it is decoded. A bad\n"
        "event stops it with the file and line named; nothing is written then.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ConfigError& e) {
        // CLI11 says "INI was not able to parse NAME" for a name it does not know.
        std::string what = e.what();
        if (const std::string unknown = "INI was not able to parse "; what.rfind(unknown, 0) == 0)
            what = "no option named " + what.substr(unknown.size());
        return usage_error("--config: " + what);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (opt.version) {
        std::cout << generator() << '\n';
        return 0;
    }
    if (*report_app) {
        if (opt.demo || !opt.input.empty() || !opt.report.empty())
            return usage_error("report makes a page from saved events: it takes no input to track");
        if (same_file(report.events, report.output))
            return usage_error("report: the output " + report.output + " is the events file");
        set_max_pixels(opt.max_pixels);
        return report_from_events(report.events, report.output, report.background, generator(), opt.quiet);
    }
    opt.events_given = events_option->count() > 0;
    if (!opt.report.empty() && (opt.report == "-" || (opt.events_given && same_file(opt.report, opt.events))))
        return usage_error("--report needs a file name of its own");
    if (opt.demo == !opt.input.empty())
        return usage_error(opt.demo ? "--demo takes no input"
                                    : "no input given (a video, a mask folder or pattern, or --demo)");
    if (const std::string problem = fps_problem("--fps", opt.fps); !problem.empty())
        return usage_error(problem);
    if (opt.frames < 0)
        return usage_error("--frames must not be negative");
    if (!opt.background_out.empty() && (opt.background_out.size() < 4 || [&] {
            std::string ext = opt.background_out.substr(opt.background_out.size() - 4);
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            return ext != ".png";
        }()))
        return usage_error("--background-out " + opt.background_out +
                           ": the picture is written as PNG; name a .png file");
    if (opt.overlay_min_frames < -1 || (opt.overlay_min_frames == -1 && app.count("--overlay-min-frames") > 0))
        return usage_error("--overlay-min-frames must not be negative");
    opt.motion.kind = opt.motion_kind == "mog2" ? MotionKind::mog2 : MotionKind::pelmora;
    // Each model's options go with it only.
    for (CLI::Option* o : opt.motion.kind == MotionKind::mog2
                              ? pelmora_options
                              : std::vector<CLI::Option*>{bg_history_option, bg_threshold_option})
        if (o->count() > 0)
            return usage_error(o->get_name() + " is an option of --motion " +
                               (opt.motion.kind == MotionKind::mog2 ? "pelmora" : "mog2") +
                               ", and this run has --motion " + opt.motion_kind);
    for (const auto& text : opt.motion.ignore_text) {
        std::vector<cv::Point> corners;
        if (const std::string problem = parse_ignore_polygon(text, corners); !problem.empty())
            return usage_error("--ignore " + printable(text) + ": " + problem);
        opt.motion.ignore.push_back(std::move(corners));
    }
    if (!opt.ignore_mask.empty()) {
        set_max_pixels(opt.max_pixels);
        if (const std::string problem = read_ignore_mask(opt.ignore_mask, opt.motion.ignore_image); !problem.empty())
            return usage_error("--ignore-mask: " + problem);
        opt.motion.ignore_image_name = opt.ignore_mask;
    }
    if (opt.bg_history <= 0)
        return usage_error("--bg-history must be positive");
    if (!(opt.bg_threshold >= 0.0))
        return usage_error("--bg-threshold must not be negative");
    for (const auto& s : opt.sets) {
        if (s.find('=') == std::string::npos || s.front() == '=')
            return usage_error("--set " + s + ": expected NAME=VALUE");
        if (const std::string problem = creation_only_problem(s); !problem.empty())
            return usage_error(problem);
    }
    if (opt.events.empty())
        return usage_error("--events needs a file name");
    Counting counting;
    for (const auto& s : opt.lines)
        if (const std::string problem = counting.add_line(s); !problem.empty())
            return usage_error("--line " + printable(s) + ": " + problem);
    for (const auto& s : opt.zones)
        if (const std::string problem = counting.add_zone(s); !problem.empty())
            return usage_error("--zone " + printable(s) + ": " + problem);
    if (const std::string warning = velocity_update_warning(opt.param.velocity_update); !warning.empty())
        std::cerr << "pelmora-track: warning: " << warning << '\n';
    set_max_pixels(opt.max_pixels);
    opt.mqtt.camera_given = camera_option->count() > 0;
    // The command line wins over --config: without --mqtt there the URL is the file's.
    opt.mqtt.url_from_config = !opt.mqtt.url.empty() && std::none_of(argv + 1, argv + argc, [](const char* a) {
        return std::string_view(a) == "--mqtt" || std::string_view(a).starts_with("--mqtt=");
    });
    {
        std::string error;
        std::vector<std::string> warnings;
        const int status = make_mqtt_settings(opt.mqtt, opt.demo ? "demo" : opt.input,
                                              std::getenv("PELMORA_MQTT_PASSWORD"), opt.mqtt_settings, error,
                                              warnings);
        if (status == 2)
            return usage_error(error);
        if (status != 0)
            return input_error(error);
        for (const auto& w : warnings)
            std::cerr << "pelmora-track: warning: " << w << '\n';
        // Another run has our client id: a live run ends (a file run ends
        // its files first), so that the two stop taking it from each other.
        opt.mqtt_settings.on_taken_over = [] {
            if (g_live)
                kill(getpid(), SIGTERM);
        };
    }
    const LiveTarget live = live_target(opt.input);
    if (live.kind == LiveKind::none) {
        if (const std::string problem = live_options_given(live_options); !problem.empty())
            return usage_error(problem);
    } else {
        if (const std::string problem = live_problem(opt); !problem.empty())
            return usage_error(problem);
        g_live = 1;
    }

    // Without SA_RESTART: a wait for a FIFO's reader or writer gives up.
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
    // A reader that went away is a write error, so the outputs are cleaned up.
    std::signal(SIGPIPE, SIG_IGN);
    watch_stop_flag(&g_interrupted);
    std::optional<MqttPublisher> mqtt;
    if (!opt.mqtt.url.empty())
        mqtt.emplace();
    int status;
    try {
        // A live run flushes the queue itself, before it may leave at once.
        if (live.kind != LiveKind::none)
            return run_live_input(opt, live, mqtt ? &*mqtt : nullptr, counting);
        status = run(opt, counting, mqtt ? &*mqtt : nullptr);
    } catch (const std::exception& e) {
        status = input_error(std::string("unexpected error: ") + e.what());
    }
    return mqtt ? finish_mqtt(*mqtt, opt, status) : status;
}
