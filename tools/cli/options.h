// options.h - the command line of pelmora-track: every option and the
// report subcommand registered in one place, read from the arguments and
// --config, and checked into the run's settled configuration.
#ifndef PELMORA_TOOLS_OPTIONS_H
#define PELMORA_TOOLS_OPTIONS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "counting.h"
#include "live_source.h"
#include "run_config.h"
#include "store_run.h"

namespace pelmora_tool {

// The report subcommand's own arguments.
struct ReportArgs {
    std::string events, output, background;
};

// What the checks after parsing need of the registered options.
struct Command {
    CLI::App* report = nullptr; // the report subcommand
    // Its options write here; held apart so that it stays put when the Command moves.
    std::unique_ptr<ReportArgs> report_args = std::make_unique<ReportArgs>();
    CLI::App* query = nullptr; // the query subcommand
    std::unique_ptr<QueryArgs> query_args = std::make_unique<QueryArgs>();
    CLI::Option* events = nullptr;             // given, or standard output by default
    CLI::Option* camera = nullptr;             // given, or named from the input
    CLI::Option* overlay_min_frames = nullptr; // its default -1 is refused when given
    std::vector<CLI::Option*> live;            // refused for a file input
    std::vector<CLI::Option*> pelmora_motion;  // refused with --motion mog2
    std::vector<CLI::Option*> mog2;            // refused with --motion pelmora
};

// What settle() makes beside the configuration.
struct Settled {
    Counting counting; // --line and --zone
    LiveTarget live;   // kind none: a file input (a video, masks, the demo)
};

// Registers every option of pelmora-track, its help and the report
// subcommand on `app`, with `config` taking the values.
Command add_options(CLI::App& app, RunConfig& config);

// Reads the command line and --config. Nothing when the run goes on, else
// the exit status: 0 after printing the help, kExitUsage with CLI11's words
// (a name that --config does not know is "no option named NAME").
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Checks what was parsed and completes `config` (the MQTT settings, the
// largest image) and `settled`; says the warnings. kExitOk when the run
// (or with *command.report the report subcommand) goes on, else the exit
// status with its message said. `argv` tells whether --mqtt came from the
// command line or from --config.
int settle(const Command& command, RunConfig& config, Settled& settled, int argc, char** argv);

// What is wrong with the live settings (bad usage), or "": the tool's and
// the service's cameras alike.
std::string live_settings_problem(const LiveSettings& settings);

} // namespace pelmora_tool

#endif
