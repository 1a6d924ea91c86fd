// main.cpp - pelmora-track: tracks moving objects in a video or a sequence of
// motion masks and writes the tracker's events.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "debug_images.h"
#include "escape.h"
#include "events.h"
#include "mask_io.h"
#include "output_files.h"
#include "overlay.h"
#include "pelmora.h"
#include "sources.h"

namespace fs = std::filesystem;
using namespace pelmora_tool;

namespace {

constexpr const char* kToolVersion = "1.0.0";

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

struct Options {
    std::string input;
    bool demo = false;
    pelmora_param param{9, 3, 0, 8, 0.1f};
    std::vector<std::string> sets;
    std::string events = "-";
    std::string format = "jsonl";
    std::string debug_dir, overlay, mask_dir;
    int bg_history = 500;
    double bg_threshold = 16.0;
    double fps = 25.0;
    long long frames = 0;
    long long max_pixels = kDefaultMaxPixels;
    bool quiet = false;
    bool version = false;
};

// Bad usage: one line with the reason and where to look.
int usage_error(const std::string& reason)
{
    std::cerr << "pelmora-track: " << reason << " (see pelmora-track --help)\n";
    return 2;
}

int input_error(const std::string& message)
{
    std::cerr << "pelmora-track: " << message << '\n';
    return 1;
}

std::string library_version()
{
    const int v = pelmora_version();
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

const char* kFooter = R"(Inputs:
  VIDEO            any file OpenCV decodes, or a FIFO or device streaming
                   one; each frame goes through a MOG2 background model
                   (shadows count as background). Times are the container's
                   frame times, or n / frame rate where the container has none.
  FOLDER           mask images (PNG, PGM, BMP) sorted by name; every pixel
                   that is not 0 is motion.
  MASK             one mask image (by its name or its first bytes): one frame.
  PATTERN          printf pattern such as masks/%06d.png: from index 0 or 1
                   upward until a file is missing. A name that exists is
                   taken as it is, even with a % in it.
  --demo           a built-in synthetic scene (320x240, 120 frames, 25 fps).
  Masks get the time n * 1e9 / --fps ns, unless their folder holds
  timestamps.txt with one time in nanoseconds per mask, as --mask-dir writes
  it: a run on the masks written by --mask-dir repeats the run that wrote them.

Events (--events, default standard output), JSON Lines in callback order:
  {"frame":N,"time_ns":T,"event":"update","id":I,"x":X,"y":Y,"width":W,
   "height":H,"area":A,"vx":VX,"vy":VY,"vx_q16":QX,"vy_q16":QY}
  {"frame":N,"time_ns":T,"event":"merge","id":I,"from":[...]}
  {"frame":N,"time_ns":T,"event":"split","id":I,"into":[...]}
  {"frame":N,"time_ns":T,"event":"remove","id":I}
  Velocities in pixels per second; --format mot writes the updates as
  MOTChallenge CSV (frame,id,x,y,w,h,1,-1,-1,-1, frames from 1).

--set NAME=VALUE assigns a tracker watch before the first frame, e.g.
  --set tracker->param.min_size=5 (or short: --set min_size=5).

Images larger than --max-pixels are refused before they are decoded.

Exit status: 0 success, also when a video ends before the frame count its
container gives (a warning says after how many frames; the outputs hold
those); 1 an input or output that cannot be used (nothing is left looking
complete); 2 bad usage; 130 interrupted.)";

// Resolves a --set name to a registered watch name ("" when none).
std::string find_watch(const std::string& name)
{
    for (const std::string& candidate : {name, "tracker->param." + name, "tracker->" + name})
        if (imx_watch_find(candidate.c_str()) != nullptr)
            return candidate;
    return "";
}

// Applies the --set assignments to the live tracker's watches.
int apply_sets(const std::vector<std::string>& sets, bool quiet)
{
    for (const auto& s : sets) {
        const auto eq = s.find('=');
        const std::string name = s.substr(0, eq), value = s.substr(eq + 1);
        const std::string watch = find_watch(name);
        if (watch.empty())
            return usage_error("--set " + s + ": no watch named \"" + name + "\"");
        if (imx_watch_assign(watch.c_str(), value.c_str()) != 0)
            return usage_error("--set " + s + ": \"" + value + "\" is not a valid value for " + watch +
                               " (or the watch cannot be assigned)");
        if (!quiet && watch == "tracker->param.velocity_update")
            std::cerr << "pelmora-track: note: velocity_update is read only when the tracker is made; "
                         "use --velocity-update\n";
    }
    return 0;
}

class Progress {
public:
    Progress(bool enabled, long long total) : enabled_(enabled), total_(total) {}

    void tick(long long frames, double seconds)
    {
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

    void clear()
    {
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

struct Outputs {
    AtomicFile events_file;
    std::ostream* events = nullptr;
    std::optional<OverlayWriter> overlay;
    std::optional<DebugImageWriter> debug;
    std::optional<OutputFolder> masks;
    AtomicFile mask_times;

    // Whatever is not committed when the run ends (also by an exception) goes.
    ~Outputs() { abandon(); }
    void abandon()
    {
        events_file.abandon();
        if (overlay)
            overlay->abandon();
        if (debug)
            debug->abandon();
        mask_times.abandon();
        if (masks)
            masks->abandon();
    }
};

struct TrackerDeleter {
    void operator()(tracker* t) const { pelmora_delete(t); }
};
struct ImageDeleter {
    void operator()(imx_image* image) const { imx_image_delete(image); }
};

int run(const Options& opt)
{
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
    Outputs out;
    if (opt.events == "-") {
        out.events = &std::cout;
    } else {
        if (!out.events_file.open(opt.events, error))
            return input_error(error);
        out.events = &out.events_file.stream();
    }
    // What the run wrote goes with `out` when run() returns.
    auto fail = [&](const std::string& message) {
        progress.clear();
        return input_error(message);
    };
    if (!opt.overlay.empty()) {
        out.overlay.emplace();
        if (!out.overlay->open(opt.overlay, source->fps(), error))
            return fail(error);
    }
    if (!opt.debug_dir.empty()) {
        out.debug.emplace();
        if (!out.debug->open(opt.debug_dir, error))
            return fail(error);
    }
    if (!opt.mask_dir.empty()) {
        out.masks.emplace();
        if (!out.masks->open(opt.mask_dir, error) ||
            !out.mask_times.open(out.masks->path(kTimestampsFile), error))
            return fail(error);
    }

    EventWriter writer(*out.events, opt.format == "mot" ? EventFormat::mot : EventFormat::jsonl);
    std::unique_ptr<tracker, TrackerDeleter> tracker(pelmora_create(
        &EventWriter::on_update, &EventWriter::on_split, &EventWriter::on_merge, &EventWriter::on_remove, &writer,
        &opt.param));
    if (!tracker)
        return fail("cannot create the tracker (out of memory)");
    if (const int status = apply_sets(opt.sets, opt.quiet); status != 0)
        return status;

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    clock::duration in_tracker{};
    long long n = 0;
    cv::Size size;
    Frame frame;
    std::unique_ptr<imx_image, ImageDeleter> mask;
    const std::string input_name = opt.demo ? "demo" : printable(opt.input);
    while (opt.frames <= 0 || n < opt.frames) {
        if (g_interrupted) {
            progress.clear();
            std::cerr << "pelmora-track: interrupted after " << n << " frames; nothing written\n";
            return 130;
        }
        const ReadResult r = source->next(frame, error);
        if (g_interrupted)
            continue; // a wait for input ended by the signal
        if (r == ReadResult::end)
            break;
        if (r == ReadResult::error)
            return fail(error);
        if (n == 0)
            size = frame.mask.size();
        else if (frame.mask.size() != size)
            return fail(input_name + ": frame " + std::to_string(n) + " changes size");

        // One packed image for the run: the tracker copies what it keeps.
        if (!mask)
            mask.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0));
        if (!mask || imx_image_import_u8(mask.get(), frame.mask.data, static_cast<int>(frame.mask.step[0])) != 0)
            return fail("cannot make the mask image of frame " + std::to_string(n) + " (out of memory)");
        imx_image_set_time(mask.get(), frame.time_ns);
        writer.begin_frame(n, frame.time_ns);
        const auto t0 = clock::now();
        const int accepted = pelmora_analyze(tracker.get(), mask.get());
        in_tracker += clock::now() - t0;
        if (!accepted)
            return fail("the tracker could not analyse frame " + std::to_string(n) + " (out of memory)");
        if (writer.failed())
            return fail((opt.events == "-" ? std::string("standard output") : opt.events) + ": " + writer.failure());
        if (out.debug && !out.debug->write(n, error))
            return fail(error);
        if (out.overlay && !out.overlay->write(frame.view, frame.mask, writer.frame_blobs(), n, error))
            return fail(error);
        if (out.masks) {
            const std::string file = out.masks->frame_path("", n);
            if (!write_mask_png(file, frame.mask, error))
                return fail(error);
            out.masks->wrote(file);
            out.mask_times.stream() << frame.time_ns << '\n';
        }
        ++n;
        progress.tick(n, std::chrono::duration<double>(clock::now() - start).count());
    }
    tracker.reset();
    progress.clear();
    if (n == 0)
        return fail(input_name + ": no frames");
    if (const std::string warning = source->warning(); !warning.empty())
        std::cerr << "pelmora-track: warning: " << warning << '\n';

    // Commit: the events last, so that a complete events file means a complete run.
    if (out.overlay && !out.overlay->finish(error))
        return fail(error);
    if (out.debug)
        out.debug->finish();
    if (out.masks) {
        if (!out.mask_times.commit(error))
            return fail(error);
        out.masks->remove_stale({""});
    }
    if (opt.events == "-") {
        std::cout.flush();
        if (!std::cout)
            return fail("standard output: write error");
    } else if (!out.events_file.commit(error)) {
        return fail(error);
    }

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
        if (opt.events != "-")
            std::cerr << "pelmora-track: events written to " << opt.events << '\n';
        if (out.overlay)
            std::cerr << "pelmora-track: overlay written to " << opt.overlay << '\n';
        if (out.debug)
            std::cerr << "pelmora-track: debug images written to " << opt.debug_dir << '\n';
        if (out.masks)
            std::cerr << "pelmora-track: masks written to " << opt.mask_dir << " (with " << kTimestampsFile << ")\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::ios::sync_with_stdio(false);
    Options opt;
    CLI::App app{"pelmora-track: tracks moving objects through a video or a sequence of motion masks and writes "
                 "the tracker's events.",
                 "pelmora-track"};
    app.footer(kFooter);
    app.add_option("input", opt.input, "video file, folder of mask images, or mask file pattern");
    app.add_flag("--demo", opt.demo, "run the built-in synthetic scene instead of an input");
    app.add_option("--min-separation", opt.param.min_separation, "closing size that joins nearby regions")
        ->capture_default_str();
    app.add_option("--min-size", opt.param.min_size, "opening size that removes small regions")->capture_default_str();
    app.add_option("--min-history", opt.param.min_history, "frames a track must be followed before it is reported")
        ->capture_default_str();
    app.add_option("--hold-time", opt.param.hold_time, "frames a lost blob waits to be picked up again")
        ->capture_default_str();
    app.add_option("--velocity-update", opt.param.velocity_update, "weight of each new velocity measurement")
        ->capture_default_str();
    app.add_option("--set", opt.sets, "assign a tracker watch NAME=VALUE before the first frame (repeatable)")
        ->type_name("NAME=VALUE");
    app.add_option("--events", opt.events, "events file ('-' is standard output)")->capture_default_str();
    app.add_option("--format", opt.format, "events format")
        ->check(CLI::IsMember({"jsonl", "mot"}))
        ->capture_default_str();
    app.add_option("--debug-dir", opt.debug_dir, "write the tracker's debug images of every frame here as PNG")
        ->type_name("DIR");
    app.add_option("--overlay", opt.overlay, "overlay video (.avi, .mp4, .mkv) or folder of PNG frames")
        ->type_name("FILE");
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
    app.add_flag("--version", opt.version, "print the tool's and the library's version");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (opt.version) {
        std::cout << "pelmora-track " << kToolVersion << " (pelmora library " << library_version() << ")\n";
        return 0;
    }
    if (opt.demo == !opt.input.empty())
        return usage_error(opt.demo ? "--demo takes no input" : "no input given (a video, a mask folder or pattern, or --demo)");
    if (const std::string problem = fps_problem("--fps", opt.fps); !problem.empty())
        return usage_error(problem);
    if (opt.frames < 0)
        return usage_error("--frames must not be negative");
    if (opt.bg_history <= 0)
        return usage_error("--bg-history must be positive");
    if (!(opt.bg_threshold >= 0.0))
        return usage_error("--bg-threshold must not be negative");
    for (const auto& s : opt.sets)
        if (s.find('=') == std::string::npos || s.front() == '=')
            return usage_error("--set " + s + ": expected NAME=VALUE");
    if (opt.events.empty())
        return usage_error("--events needs a file name");
    if (const std::string warning = velocity_update_warning(opt.param.velocity_update); !warning.empty())
        std::cerr << "pelmora-track: warning: " << warning << '\n';
    set_max_pixels(opt.max_pixels);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        return input_error(std::string("unexpected error: ") + e.what());
    }
}
