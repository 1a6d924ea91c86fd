// options.cpp - the options, how they are read, and their checks.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "escape.h"
#include "help_text.h"
#include "mask_io.h"
#include "motion_stage.h"
#include "messages.h"
#include "mqtt_publisher.h"
#include "output_files.h"
#include "signals.h"
#include "sources.h"
#include "event_store.h"
#include "watch_sets.h"

namespace pelmora_tool {

// Gives the first refusal or "" when all the settings hold. The checks run in order and stop at
// the first failure, so a user with two bad values hears of one at a time. live_problem calls it
// after parsing, once the input is known to be live.
std::string live_settings_problem(const LiveSettings& s) {
    // The isfinite test has to be there: a NaN is neither below low nor above 1e6, so the two
    // comparisons alone would let it through. Both ends are allowed: with low 0.1, 0.1 and 1e6
    // pass and 0.05 is refused.
    const auto bad = [](double v, double low) { return !std::isfinite(v) || v < low || v > 1e6; };
    if (bad(s.source.stall_timeout, 0.1))
        return "--stall-timeout must be 0.1 to 1e6 seconds";
    // The low end is 0 here, not 0.1 as for the other two times, so zero is a valid setting.
    if (bad(s.source.reset_after, 0.0))
        return "--reset-after must be 0 to 1e6 seconds";
    if (bad(s.stats_interval, 0.1))
        return "--stats-interval must be 0.1 to 1e6 seconds";
    // Zero is a setting of its own (never give up), so only values below it are refused.
    if (s.source.reconnect_attempts < 0)
        return "--reconnect-attempts must not be negative";
    return "";
}

namespace {

// Registration, in the order --help lists the options.

CLI::Option* add_max_pixels(CLI::App& app, long long& max_pixels, const char* what) {
    // Shared by the main command and the report subcommand, which both bind the same variable. The
    // range is checked during parsing, so 0 or a negative number ends in parse() as a usage error
    // and never reaches settle(). The default shown in the help is the value max_pixels holds at
    // this moment, so it must be set before registration.
    return app.add_option("--max-pixels", max_pixels, what)
        ->type_name("N")
        ->check(CLI::Range(1LL, static_cast<long long>(kLargestMaxPixels)))
        ->capture_default_str();
}

// The input, the tracker, counting, the outputs and the video's background model.
void add_run_options(CLI::App& app, RunConfig& c, Command& command) {
    // The option keeps a reference to value and writes there when the command line is parsed, so
    // the RunConfig must stay in place until then. capture_default_str copies the present value
    // into the help text.
    const auto with_default = [&app](const char* name, auto& value, const char* what) {
        return app.add_option(name, value, what)->capture_default_str();
    };
    // A positional argument, and not marked required, because --demo, report and query all run
    // without it. run_problem makes sure a tracking run has exactly one of input and --demo.
    app.add_option("input", c.input,
                   "video file, folder of mask images, mask file pattern, or a live input: a stream URL, "
                   "- (standard input) or /dev/videoN");
    app.add_flag("--demo", c.demo, "run the built-in synthetic scene instead of an input");
    with_default("--min-separation", c.param.min_separation, "closing size that joins nearby regions");
    with_default("--min-size", c.param.min_size, "opening size that removes small regions");
    with_default("--min-history", c.param.min_history, "frames a track must be followed before it is reported");
    with_default("--hold-time", c.param.hold_time, "frames a lost blob waits to be picked up again");
    with_default("--velocity-update", c.param.velocity_update, "weight of each new velocity measurement");
    // Lines, zones and --set values are only collected as text here. run_problem parses them
    // later, so a malformed one is reported with the text the user gave.
    app.add_option("--line", c.lines, "count crossings of the line START->END (repeatable; see Counting)")
        ->type_name("NAME=X1,Y1,X2,Y2");
    app.add_option("--zone", c.zones, "count visits of the polygon zone (repeatable; see Counting)")
        ->type_name("NAME=X1,Y1,X2,Y2,X3,Y3[,...]");
    app.add_option("--set", c.sets, "assign a tracker watch NAME=VALUE before the first frame (repeatable)")
        ->type_name("NAME=VALUE");
    // The option itself is kept, since c.events has a value even when nobody typed one. settle()
    // asks its count() to tell a chosen name from the default.
    command.events = with_default("--events", c.events, "events file ('-' is standard output)");
    app.add_option("--report", c.report, "write an HTML report of the run")->type_name("FILE.html");
    app.add_option("--background-out", c.background_out,
                   "write the report's background picture (the input's background model, or the mean of the masks)")
        ->type_name("FILE.png");
    app.add_option("--format", c.format, "events format")
        ->check(CLI::IsMember({"jsonl", "mot"}))
        ->capture_default_str();
    app.add_option("--debug-dir", c.debug_dir, "write the tracker's debug images of every frame here as PNG")
        ->type_name("DIR");
    app.add_option("--overlay", c.overlay, "overlay video (.avi, .mp4, .mkv) or folder of PNG frames (no extension)")
        ->type_name("FILE");
    // Kept so that run_problem can tell -1 as the untouched default from a -1 the user typed; the
    // first is allowed and the second refused.
    command.overlay_min_frames =
        app.add_option(
               "--overlay-min-frames", c.overlay_min_frames,
               "draw a track in the overlay from its Nth update (default: the frames of one second; 0 or 1: all)")
            ->type_name("N");
    app.add_option("--mask-dir", c.mask_dir, "write the masks given to the tracker here (PNG, timestamps.txt)")
        ->type_name("DIR");
    app.add_option("--motion", c.motion_kind,
                   "motion model of video input: pelmora (libpelmora_motion on the luma) or mog2 (OpenCV's MOG2)")
        ->check(CLI::IsMember({"pelmora", "mog2"}))
        ->capture_default_str();
    // The loop variable must be a reference: each option stores where m.value lives and writes
    // there during parsing. With a copy it would write to an object that is gone, and
    // c.motion.options would keep its defaults. The pointers collected here let motion_problem
    // refuse these options under mog2.
    for (MotionOption& m : c.motion.options)
        command.pelmora_motion.push_back(app.add_option(m.flag, m.value, std::string(m.help) + " (--motion pelmora)")
                                             ->type_name("N")
                                             ->check(CLI::Range(m.lo, m.hi))
                                             ->capture_default_str());
    app.add_option("--ignore", c.motion.ignore_text,
                   "pixels inside this polygon are never motion (repeatable; video input)")
        ->type_name("X1,Y1,X2,Y2,X3,Y3[,...]");
    app.add_option("--ignore-mask", c.ignore_mask,
                   "pixels that are not 0 in this image (of the frames' size) are never motion (video input)")
        ->type_name("IMAGE");
    // Both options are kept for motion_problem, which refuses them under --motion pelmora. A
    // braced list is evaluated from left to right, so the help lists the history before the
    // threshold.
    command.mog2 = {with_default("--bg-history", c.bg_history, "MOG2's history (--motion mog2)"),
                    with_default("--bg-threshold", c.bg_threshold, "MOG2's variance threshold (--motion mog2)")};
    // The range named in the help is not enforced during parsing; run_problem checks it through
    // fps_problem.
    with_default("--fps", c.fps, "frame rate of mask input, and of videos that give none (1e-6 to 1e6)");
    app.add_option("--frames", c.frames, "stop after N frames (0: all)")->type_name("N")->capture_default_str();
    add_max_pixels(app, c.max_pixels, "largest mask image or video frame read, in pixels");
    app.add_flag("--quiet", c.quiet, "no progress bar and no summary");
    app.add_flag("--force", c.force,
                 "write into output folders that are not empty (files of the same name are replaced)");
    app.add_flag("--version", c.version, "print the tool's and the library's version");
}

// The queue and timeout options need --store, so giving either without it is a parse error. Their
// ranges are checked in settle(), and only when a store is named.
void add_store_options(CLI::App& app, RunConfig& c) {
    const char* group = "Event store";
    CLI::Option* url = app.add_option("--store", c.store,
                                      "also keep the events in a store: sqlite:///ABSOLUTE/PATH or sqlite:RELATIVE "
                                      "(the camera named as --camera gives it)")
                           ->type_name("URL")
                           ->group(group);
    app.add_option("--store-queue", c.store_queue_mb, "events kept while the store is slow, in MB (the oldest go)")
        ->type_name("MB")
        ->needs(url)
        ->group(group)
        ->capture_default_str();
    app.add_option("--store-flush-timeout", c.store_flush_timeout,
                   "seconds to wait at the end for the queue to be written")
        ->type_name("S")
        ->needs(url)
        ->group(group)
        ->capture_default_str();
}

// The required store URL counts only when the query word was given; a normal run is not asked for
// it. The word is matched before the positional input, so a file called query has to be given as
// ./query. The times are stored as text and are not checked here.
CLI::App* add_query_command(CLI::App& app, QueryArgs& q) {
    CLI::App* query = app.add_subcommand("query", "write the events kept in a store as the events file had them");
    query->add_option("store", q.store, "the store's URL (sqlite:///ABSOLUTE/PATH or sqlite:RELATIVE)")->required();
    query->add_option("--camera", q.camera, "this camera's events only")->type_name("NAME");
    query->add_option("--after", q.after, "events at or after this time (RFC 3339, or ns since the epoch)")
        ->type_name("TIME");
    query->add_option("--before", q.before, "events before this time (RFC 3339, or ns since the epoch)")
        ->type_name("TIME");
    query->add_option("--event", q.event, "events of this kind only")
        ->check(CLI::IsMember({"update", "split", "merge", "remove", "cross", "enter", "exit"}))
        ->type_name("KIND");
    query->add_option("--format", q.format, "jsonl, or csv (MOTChallenge: the updates)")
        ->check(CLI::IsMember({"jsonl", "csv"}))
        ->capture_default_str();
    query->footer("The events come in time order, as the run wrote them, scene record aside; a time that does not "
                  "parse or is outside 1678 to 2262 is exit 2, a store that is missing, corrupt or newer is exit 1.");
    return query;
}

// Every option here except --camera is tied to --mqtt. The camera name also serves the event
// store, so it must work without a broker.
void add_mqtt_options(CLI::App& app, MqttOptions& m, Command& command) {
    const char* group = "MQTT";
    CLI::Option* url =
        app.add_option("--mqtt", m.url, "publish the events to an MQTT broker")->type_name("URL")->group(group);
    command.camera = app.add_option("--camera", m.camera,
                                    "the source's name in topics and payloads (default: from the input's name)")
                         ->type_name("NAME")
                         ->group(group);
    // The others mean something only with a broker.
    const auto with_url = [url, group](CLI::Option* option) { option->needs(url)->group(group); };
    // Sets only the path, the FILE label and the tie to --mqtt. Nothing is opened during
    // registration or parsing.
    const auto file = [&](const char* name, std::string& path, const char* what) {
        with_url(app.add_option(name, path, what)->type_name("FILE"));
    };
    with_url(app.add_option("--mqtt-qos", m.qos, "QoS of the events")->capture_default_str());
    with_url(app.add_option("--mqtt-queue", m.queue_mb, "messages kept while the broker is away, in MB")
                 ->type_name("MB")
                 ->capture_default_str());
    with_url(
        app.add_option("--mqtt-flush-timeout", m.flush_timeout, "seconds to wait at the end for the queue to go out")
            ->type_name("S")
            ->capture_default_str());
    file("--mqtt-password-file", m.password_file,
         "file whose first line is the password (else PELMORA_MQTT_PASSWORD)");
    file("--mqtt-cafile", m.cafile, "CA certificates that sign the broker's (PEM)");
    file("--mqtt-cert", m.certfile, "client certificate (PEM), with --mqtt-key");
    file("--mqtt-key", m.keyfile, "client certificate's private key (PEM)");
    with_url(
        app.add_flag("--mqtt-insecure", m.insecure, "do not check the broker's certificate (a warning says so)"));
}

// The options of a live input; returns them, as a file input refuses them.
std::vector<CLI::Option*> add_live_options(CLI::App& app, LiveSettings& s) {
    // The pointers belong to the CLI::App and are valid only as long as it lives.
    std::vector<CLI::Option*> added;
    // Every live option has to go through this helper. One registered directly on app would be
    // missing from the list, and a file input would then accept it without a word.
    const auto live = [&added](CLI::Option* option) { added.push_back(option->group("Live inputs")); };
    live(app.add_flag("--every-frame", s.source.every_frame,
                      "process every frame through a bounded queue instead of the newest one"));
    live(
        app.add_option("--clock", s.clock, "frame times: wall (arrival) or stream (the stream's own, made monotonic)")
            ->check(CLI::IsMember({"wall", "stream"}))
            ->capture_default_str());
    live(app.add_option("--stall-timeout", s.source.stall_timeout,
                        "seconds without a frame (or an answer) before the input is reopened")
             ->capture_default_str());
    live(app.add_option("--reconnect-attempts", s.source.reconnect_attempts,
                        "failed tries in a row before giving up (0: never give up)")
             ->type_name("N")
             ->capture_default_str());
    live(app.add_option("--reset-after", s.source.reset_after,
                        "an outage longer than this many seconds ends every track")
             ->capture_default_str());
    live(app.add_option("--rtsp-transport", s.source.rtsp_transport, "RTSP over tcp or udp")
             ->check(CLI::IsMember({"tcp", "udp"}))
             ->capture_default_str());
    live(app.add_option("--stats", s.stats,
                        "write a health record (JSON line) every --stats-interval ('-': standard output)")
             ->type_name("FILE"));
    live(app.add_option("--stats-interval", s.stats_interval, "seconds between health records")
             ->capture_default_str());
    return added;
}

// The --config reader: CLI11's TOML reader, with clear words for what it
// would misread. A UTF-8 byte order mark (as Windows editors write it) is
// skipped; a [section] line, and input given on more than one line, are
// refused naming the line.
class ConfigFileReader final : public CLI::ConfigTOML {
public:
    // The stream is read whole because the text is needed twice: one pass looks for what must be
    // refused, then CLI11 parses it. The first pass changes nothing but the byte order mark.
    // Errors are thrown as CLI::ConfigError, which parse() reports with --config in front.
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
        // rfind with position 0 matches only at the very start. Left in place, the three bytes
        // would become part of the first name, and a correct first line such as fps = 5 would be
        // refused as an unknown option.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        std::istringstream lines(text);
        std::string line;
        long long n = 0, input_line = 0;
        // Blank and comment lines are counted too, before they are skipped, so that the number in
        // a message is the one an editor shows.
        while (std::getline(lines, line)) {
            ++n;
            // Trimming also drops the carriage return of a file with Windows line ends; without it
            // a section line would not end in ] and would slip past the test below.
            CLI::detail::trim(line);
            if (line.empty() || line.front() == '#' || line.front() == ';')
                continue;
            // CLI11 would read the options below a section as "section.name".
            if (line.front() == '[' && line.back() == ']' && line.find('=') == std::string::npos)
                throw CLI::ConfigError("line " + std::to_string(n) + ": " + printable(line) +
                                       ": sections are not read; put the name = value lines at the top, "
                                       "without a [section] line");
            // With no = in the line, find gives npos and substr takes the whole line. For "input =
            // a.mp4" the piece is "input " and the trim below makes it "input".
            std::string name = line.substr(0, line.find('='));
            CLI::detail::trim(name);
            if (name == "input") {
                if (input_line > 0)
                    throw CLI::ConfigError("input is given on line " + std::to_string(input_line) +
                                           " and again on line " + std::to_string(n) + ": a run has one input");
                input_line = n;
            }
        }
        // A new stream is needed because the first one has been read to its end. It is made from
        // text, so the byte order mark stays out.
        std::istringstream rest(text);
        // The base class is named explicitly; an unqualified call would come back to this function
        // and never end.
        return CLI::ConfigTOML::from_config(rest);
    }
};

// --max-pixels and --quiet write into the same RunConfig fields as the main command's options, so
// settle() reads one place whichever side they were given on. The events and output names go to
// ReportArgs.
CLI::App* add_report_command(CLI::App& app, RunConfig& c, ReportArgs& r) {
    CLI::App* report = app.add_subcommand("report", "make the HTML report from saved events");
    report->add_option("events", r.events, "events file (JSON Lines)")->required();
    report->add_option("-o,--output", r.output, "the HTML file to write")->required()->type_name("FILE.html");
    report->add_option("--background", r.background, "picture behind the paths (PNG, JPEG, BMP, PNM)")
        ->type_name("IMAGE");
    add_max_pixels(*report, c.max_pixels, "largest background picture decoded, in pixels");
    report->add_flag("--quiet", c.quiet, "no summary line");
    report->footer(std::string(kReportHelpFooter));
    return report;
}

// The checks, each "" or the reason the command line is bad usage.

bool png_name(const std::string& path) {
    // Shorter names must leave here, because size() - 4 is unsigned and would wrap to a huge
    // position, making substr throw.
    if (path.size() < 4)
        return false;
    std::string ext = path.substr(path.size() - 4);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char from a non-ASCII name can have. A name ending in .PNG passes.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png";
}

// The motion model and its ignore mask: "" with them settled, or the refusal.
std::string motion_problem(const Command& command, RunConfig& c) {
    // The parser lets only the two names through, so anything other than mog2 is pelmora. The loop
    // below then walks the options of the model that was not chosen: with --motion mog2, one given
    // pelmora option is enough for a refusal.
    c.motion.kind = c.motion_kind == "mog2" ? MotionKind::mog2 : MotionKind::pelmora;
    // Each model's options go with it only.
    for (CLI::Option* o : c.motion.kind == MotionKind::mog2 ? command.pelmora_motion : command.mog2)
        if (o->count() > 0)
            return o->get_name() + " is an option of --motion " +
                   (c.motion.kind == MotionKind::mog2 ? "pelmora" : "mog2") + ", and this run has --motion " +
                   c.motion_kind;
    // The parsed corners are appended to c.motion.ignore, so this function should run once for
    // each RunConfig; a second call would add every polygon again.
    for (const auto& text : c.motion.ignore_text) {
        std::vector<cv::Point> corners;
        if (const std::string problem = parse_ignore_polygon(text, corners); !problem.empty())
            return "--ignore " + printable(text) + ": " + problem;
        c.motion.ignore.push_back(std::move(corners));
    }
    if (!c.ignore_mask.empty()) {
        // The limit has to be in place before the image is read. settle() sets the same limit only
        // after run_problem has returned, which is too late for this picture.
        set_max_pixels(c.max_pixels);
        if (const std::string problem = read_ignore_mask(c.ignore_mask, c.motion.ignore_image); !problem.empty())
            return "--ignore-mask: " + problem;
        c.motion.ignore_image_name = c.ignore_mask;
    }
    return "";
}

// What a run of any input cannot be given; fills `counting` and settles the motion model.
std::string run_problem(const Command& command, RunConfig& c, Counting& counting) {
    // The report is compared with the events file only when the user named one; a default events
    // name is not held against it. This relies on settle() having set events_given first.
    if (!c.report.empty() && (c.report == "-" || (c.events_given && same_file(c.report, c.events))))
        return "--report needs a file name of its own";
    // True in the two wrong cases: both given (true == true) and neither given (false == false).
    // Exactly one of them passes.
    if (c.demo == !c.input.empty())
        return c.demo ? "--demo takes no input" : "no input given (a video, a mask folder or pattern, or --demo)";
    if (std::string problem = fps_problem("--fps", c.fps); !problem.empty())
        return problem;
    if (c.frames < 0)
        return "--frames must not be negative";
    if (!c.background_out.empty() && !png_name(c.background_out))
        return "--background-out " + c.background_out + ": the picture is written as PNG; name a .png file";
    // -1 stands for the default of one second's frames and passes only when the option was not
    // given. Typing -1, or anything lower, is refused.
    if (c.overlay_min_frames < -1 || (c.overlay_min_frames == -1 && command.overlay_min_frames->count() > 0))
        return "--overlay-min-frames must not be negative";
    // More than a check: it settles c.motion, including the kind, the polygons and the ignore
    // image.
    if (std::string problem = motion_problem(command, c); !problem.empty())
        return problem;
    if (c.bg_history <= 0)
        return "--bg-history must be positive";
    // Written as a negated >= so that NaN is refused too; a plain < 0.0 would let it pass.
    if (!(c.bg_threshold >= 0.0))
        return "--bg-threshold must not be negative";
    for (const auto& s : c.sets)
        if (std::string problem = set_problem(s); !problem.empty())
            return problem;
    if (c.events.empty())
        return "--events needs a file name";
    // Each accepted line is added to counting at once. A later refusal leaves the earlier ones
    // there, which does not matter because settle() then ends with a usage error.
    for (const auto& s : c.lines)
        if (const std::string problem = counting.add_line(s); !problem.empty())
            return "--line " + printable(s) + ": " + problem;
    for (const auto& s : c.zones)
        if (const std::string problem = counting.add_zone(s); !problem.empty())
            return "--zone " + printable(s) + ": " + problem;
    return "";
}

// What a live input cannot be given.
std::string live_problem(const RunConfig& c) {
    // The numeric settings come first, then the outputs. In the loop below the pairs hold
    // references to the strings of c, and the input goes through mask_password so that a stream
    // URL's password is not printed.
    if (std::string problem = live_settings_problem(c.live); !problem.empty())
        return problem;
    // These need the whole run before they are complete.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"--overlay", c.overlay},
                                      {"--report", c.report},
                                      {"--mask-dir", c.mask_dir},
                                      {"--debug-dir", c.debug_dir}})
        if (!value.empty())
            return std::string(name) + " is for files: a live input (" + mask_password(c.input) +
                   ") writes events and --stats only";
    // Two writers on one stream would mix health records with events. This holds whether "-" was
    // typed or is the value events already had.
    if (c.events == "-" && c.live.stats == "-" && (c.events_given || c.report.empty()))
        return "--events and --stats both on standard output: give one of them a file";
    // "-" is left out because it names a stream, not a file to compare.
    if (!c.live.stats.empty() && c.live.stats != "-" && c.events_given && same_file(c.live.stats, c.events))
        return "--stats needs a file of its own";
    return "";
}

// What a file input cannot be given: the first live option given.
std::string live_options_given(const std::vector<CLI::Option*>& options) {
    // It is the count that is tested, not the value, so giving an option with its default value is
    // refused as well. Options from a --config file count too, so a camera's file with live
    // settings cannot be used for a file input.
    for (const CLI::Option* o : options)
        if (o->count() > 0)
            return o->get_name() + " is for live inputs (a stream URL, - or /dev/videoN)";
    return "";
}

// Goes to standard error so that events written to standard output stay clean JSON lines.
void warn(const std::string& warning) { std::cerr << "pelmora-track: warning: " << warning << '\n'; }

// The MQTT settings from the options: kExitOk, or the status with its message said.
int settle_mqtt(const Command& command, RunConfig& c, int argc, char** argv) {
    // Whether the name was given is recorded before make_mqtt_settings runs, since that call takes
    // the whole of c.mqtt and also gets the input's name.
    c.mqtt.camera_given = command.camera->count() > 0;
    // The command line wins over --config: without --mqtt there the URL is the file's.
    c.mqtt.url_from_config = !c.mqtt.url.empty() && std::none_of(argv + 1, argv + argc, [](const char* a) {
        return std::string_view(a) == "--mqtt" || std::string_view(a).starts_with("--mqtt=");
    });
    std::string error;
    std::vector<std::string> warnings;
    // It is called even when no broker was named. The password from the environment is a null
    // pointer when the variable is not set, and a demo run passes "demo" because its input is
    // empty.
    const int status = make_mqtt_settings(c.mqtt, c.demo ? "demo" : c.input, std::getenv("PELMORA_MQTT_PASSWORD"),
                                          c.mqtt_settings, error, warnings);
    // The status decides how the message is said: bad usage goes through usage_error and any other
    // failure through input_error. Warnings are printed only on success.
    if (status == kExitUsage)
        return usage_error(error);
    if (status != kExitOk)
        return input_error(error);
    for (const auto& w : warnings)
        warn(w);
    // Another run has our client id: a live run ends (a file run ends its
    // files first), so that the two stop taking it from each other.
    c.mqtt_settings.on_taken_over = [] {
        // The lambda captures nothing and looks up the live flag when it is called, so it may run
        // long after this function has returned. SIGTERM to our own process ends the run the way
        // an outside request would.
        if (run_signals().live)
            kill(getpid(), SIGTERM);
    };
    return kExitOk;
}

} // namespace

// Registration only: nothing is parsed or checked here. The options hold references into config
// and pointers to them are kept in the returned Command, so app and config must both outlive
// parsing and settle(), and config must not be moved in between. The usual order is add_options,
// parse, settle.
Command add_options(CLI::App& app, RunConfig& config) {
    Command command;
    app.footer(std::string(kHelpFooter));
    add_run_options(app, config, command);
    add_mqtt_options(app, config.mqtt, command);
    add_store_options(app, config);
    command.live = add_live_options(app, config.live);
    // The empty default means that no file is read unless --config names one.
    app.set_config("--config", "", "read options from this file (INI or TOML: name = value, one a line)")
        ->type_name("FILE");
    app.config_formatter(std::make_shared<ConfigFileReader>());
    // A misspelt name in a camera's file is an error, not silently the default.
    app.allow_config_extras(CLI::config_extras_mode::error);
    // The subcommands bind to arguments reached through a pointer, so those addresses stay the
    // same when command is returned to the caller.
    command.report = add_report_command(app, config, *command.report_args);
    command.query = add_query_command(app, *command.query_args);
    return command;
}

// An empty result means go on to settle(); a value is the exit status, with its text already
// printed. CallForHelp and ConfigError are both kinds of ParseError, so their handlers must stand
// before the general one or would never be reached.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ConfigError& e) {
        // CLI11 says "INI was not able to parse NAME" for a name it does not know.
        std::string what = e.what();
        // For example, "INI was not able to parse fpss" becomes "no option named fpss". Other
        // messages, such as those from ConfigFileReader, pass unchanged.
        if (const std::string unknown = "INI was not able to parse "; what.rfind(unknown, 0) == 0)
            what = "no option named " + what.substr(unknown.size());
        return usage_error("--config: " + what);
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    return std::nullopt;
}

// Turns parsed values into a checked run. It returns kExitOk, or a status whose message has been
// said. The subcommands leave early; a tracking run then goes through the general checks, MQTT,
// the store, and last the rules that depend on whether the input is live.
int settle(const Command& command, RunConfig& config, Settled& settled, int argc, char** argv) {
    // This is not a null test: the pointer is dereferenced, and a CLI::App converts to true when
    // its subcommand was given.
    if (*command.report) {
        const ReportArgs& report = *command.report_args;
        if (config.demo || !config.input.empty() || !config.report.empty())
            return usage_error("report makes a page from saved events: it takes no input to track");
        // Writing the page over its own source would destroy the saved events.
        if (same_file(report.events, report.output))
            return usage_error("report: the output " + report.output + " is the events file");
        // Needed here because this branch returns before the call that serves tracking runs.
        set_max_pixels(config.max_pixels);
        return kExitOk;
    }
    if (*command.query) {
        if (config.demo || !config.input.empty())
            return usage_error("query reads a store: it takes no input to track");
        return kExitOk;
    }
    // Must come before run_problem and live_problem, which both read it.
    config.events_given = command.events->count() > 0;
    if (const std::string problem = run_problem(command, config, settled.counting); !problem.empty())
        return usage_error(problem);
    // Only a warning; the run goes on with the value as given.
    if (const std::string warning = velocity_update_warning(config.param.velocity_update); !warning.empty())
        warn(warning);
    set_max_pixels(config.max_pixels);
    if (const int status = settle_mqtt(command, config, argc, argv); status != kExitOk)
        return status;
    if (!config.store.empty()) {
        std::string path;
        // Only the refusal is used here; the path is dropped at the end of the block, and
        // config.store keeps the URL.
        if (const std::string problem = parse_store_url(config.store, path); !problem.empty())
            return usage_error(problem);
        // Zero is refused for the queue but allowed for the flush timeout, where it means no
        // waiting. Without --store both checks are skipped, as the options cannot be given then.
        if (!std::isfinite(config.store_queue_mb) || config.store_queue_mb <= 0 || config.store_queue_mb > 1e6)
            return usage_error("--store-queue must be more than 0 and at most 1e6 MB");
        if (!std::isfinite(config.store_flush_timeout) || config.store_flush_timeout < 0 ||
            config.store_flush_timeout > 1e6)
            return usage_error("--store-flush-timeout must be 0 to 1e6 seconds");
    }
    settled.live = live_target(config.input);
    // Exactly one of the two checks applies: a file input must have no live option, and a live
    // input must have valid live settings and no output meant for files.
    const std::string problem = settled.live.kind == LiveKind::none ? live_options_given(command.live)
                                                                    : live_problem(config);
    return problem.empty() ? kExitOk : usage_error(problem);
}

} // namespace pelmora_tool
