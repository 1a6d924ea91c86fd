// main.cpp - pelmora-track: tracks moving objects in a video or a sequence of
// motion masks and writes the tracker's events.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "counting.h"
#include "escape.h"
#include "file_run.h"
#include "live_driver.h"
#include "messages.h"
#include "mqtt_publisher.h"
#include "options.h"
#include "output_files.h"
#include "report_sink.h"
#include "run_config.h"
#include "signals.h"
#include "sources.h"
#include "watch_sets.h"

using namespace pelmora_tool;

namespace {

struct ReportCommand {
    std::string events, output, background;
};

const char* kFooter = R"(Inputs:
  VIDEO            any file OpenCV decodes, or a FIFO or device streaming
                   one; each frame goes through a MOG2 background model
                   (shadows count as background). Times are the container's
                   frame times, or n / frame rate where the container has none.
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

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    RunConfig opt;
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
    app.add_option("--bg-history", opt.bg_history, "background model history (video input)")->capture_default_str();
    app.add_option("--bg-threshold", opt.bg_threshold, "background model variance threshold (video input)")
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
    if (opt.bg_history <= 0)
        return usage_error("--bg-history must be positive");
    if (!(opt.bg_threshold >= 0.0))
        return usage_error("--bg-threshold must not be negative");
    for (const auto& s : opt.sets)
        if (const std::string problem = set_problem(s); !problem.empty())
            return usage_error(problem);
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
            if (run_signals().live)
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
        run_signals().live = 1;
    }

    install_signal_handlers();
    RunSignals& signals = run_signals();
    std::optional<MqttPublisher> mqtt;
    if (!opt.mqtt.url.empty())
        mqtt.emplace();
    int status;
    try {
        // A live run flushes the queue itself, before it may leave at once.
        if (live.kind != LiveKind::none)
            return run_live_config(opt, live, mqtt ? &*mqtt : nullptr, counting, signals);
        status = run_file(opt, counting, mqtt ? &*mqtt : nullptr, signals);
    } catch (const std::exception& e) {
        status = input_error(std::string("unexpected error: ") + e.what());
    }
    if (!mqtt)
        return status;
    MqttEnd end;
    end.settings = &opt.mqtt_settings;
    end.flush_timeout = opt.mqtt.flush_timeout;
    end.quiet = opt.quiet;
    end.stops = &signals.stops;
    return finish_mqtt(*mqtt, end, status);
}
