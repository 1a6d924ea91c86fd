// live_run.h - the run loop of a live input (camera or stream) and its
// options: runs until stopped, writes events and stats as it goes.
#ifndef PELMORA_TOOLS_LIVE_RUN_H
#define PELMORA_TOOLS_LIVE_RUN_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "events.h"
#include "live_source.h"
#include "pelmora.h"
#include "stats.h"

namespace pelmora_tool {

// The live options as the command line gives them.
struct LiveSettings {
    LiveOptions source;
    std::string clock = "wall";
    std::string stats; // "" none, "-" standard output
    double stats_interval = 10.0;
};

// Adds --every-frame, --clock, --stall-timeout, --reconnect-attempts,
// --reset-after, --rtsp-transport, --stats and --stats-interval; returns them.
std::vector<CLI::Option*> add_live_options(CLI::App& app, LiveSettings& settings);
// What is wrong with the live settings (bad usage), or "".
std::string live_settings_problem(const LiveSettings& settings);
// The --config reader: CLI11's TOML reader, with clear words for what it
// would misread. A UTF-8 byte order mark (as Windows editors write it) is
// skipped; a [section] line, and input given on more than one line, are
// refused naming the line (CLI::ConfigError).
std::shared_ptr<CLI::Config> config_file_reader();
// For a file input: the first live option given ("--stats is for live
// inputs ..."), or "".
std::string live_options_given(const std::vector<CLI::Option*>& options);

struct LiveRun {
    std::string input;
    LiveTarget target;
    LiveSettings settings;
    pelmora_param param{};
    EventFormat format = EventFormat::jsonl;
    std::string events = "-"; // "" none
    long long frames = 0;     // stop after this many (0: never)
    bool quiet = false;
    // The run's lines and zones, or null: their events follow each frame's.
    Counting* counting = nullptr;
    // Run once the tracker exists (the --set assignments); non-zero ends
    // the run with that status.
    std::function<int()> prepare;
    // The camera's name in the stats record ("": the input, password masked).
    std::string camera;
    // Counts of other outputs added to every stats record, --stats and
    // stats_sinks' alike (the MQTT queue's).
    std::function<StatsExtra()> stats_extra;
    // More receivers of the stats record, beside --stats.
    std::vector<StatsSink> stats_sinks;
    // Gets each frame's events as JSON objects joined by ',' (frames with
    // events only), as EventWriter::frame_json() gives them.
    std::function<void(long long frame, std::int64_t time_ns, const std::string& events)> frame_events;
    // Runs after the loop, before the process may leave at once (a reader
    // still inside FFmpeg), given the run's status and returning the one to
    // exit with: the MQTT queue's flush.
    std::function<int(int status)> at_end;
    // Set by the signal handlers: a stop (SIGINT, SIGTERM) and a reopen of
    // the events and stats files (SIGHUP).
    const volatile std::sig_atomic_t* stop = nullptr;
    volatile std::sig_atomic_t* reopen = nullptr;
    // For a service that watches the run: called at every turn of the loop
    // (at least every LiveSource::kWait) with the running totals, and after
    // each frame analysed with its size and the tracker's time on it.
    std::function<void(const StatsCounts& counts)> on_turn;
    std::function<void(std::int64_t time_ns, int width, int height, double tracker_seconds)> frame_done;
    // The picture of each frame analysed (the mask where the input has none), lent for the call.
    std::function<void(const cv::Mat& picture)> on_picture;
    // The run's end (a stop, the input's end) ends every live track with
    // its remove first (empty frames), so that the events of a camera taken
    // away are complete.
    bool end_tracks_at_stop = false;
};

// Runs until the input ends, the run is stopped (exit status 0 either way,
// the outputs complete) or the input is given up (1). Messages go to
// standard error; losses and recoveries also with quiet.
int run_live(const LiveRun& run);
// The same run, but it never leaves the process: for a service running many
// cameras, which decides itself what to do about a reader still in FFmpeg
// (live_reader_left_running()).
int run_live_loop(const LiveRun& run);

} // namespace pelmora_tool

#endif
