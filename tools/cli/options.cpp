// options.cpp - the options and their checks.
#include "options.h"

#include <cmath>
#include <iterator>
#include <sstream>

#include "escape.h"
#include "report.h"

namespace pelmora_tool {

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
    for (const CLI::Option* o : options)
        if (o->count() > 0)
            return o->get_name() + " is for live inputs (a stream URL, - or /dev/videoN)";
    return "";
}

namespace {

class ConfigFileReader final : public CLI::ConfigTOML {
public:
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        std::istringstream lines(text);
        std::string line;
        long long n = 0, input_line = 0;
        while (std::getline(lines, line)) {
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

std::string live_problem(const RunConfig& opt) {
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

} // namespace pelmora_tool
