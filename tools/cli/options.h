// options.h - the command line's options and their checks, beside the
// --config reader that reads the same names from a file.
#ifndef PELMORA_TOOLS_OPTIONS_H
#define PELMORA_TOOLS_OPTIONS_H

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "live_run.h"
#include "run_config.h"

namespace pelmora_tool {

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

// What a live input cannot be given (bad usage), or "".
std::string live_problem(const RunConfig& config);

} // namespace pelmora_tool

#endif
