// run_config.h - a run's settled configuration: what the command line and
// --config gave, checked, as the runs take it.
#ifndef PELMORA_TOOLS_RUN_CONFIG_H
#define PELMORA_TOOLS_RUN_CONFIG_H

#include <string>
#include <vector>

#include "live_run.h"
#include "mask_io.h"
#include "motion_stage.h"
#include "mqtt_publisher.h"
#include "pelmora.h"
#include "sources.h"

namespace pelmora_tool {

struct RunConfig {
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
    std::string store;               // --store URL ("" none)
    double store_queue_mb = 16.0;    // events kept while the store is slow
    double store_flush_timeout = 10; // seconds to write the queue at the end
};

} // namespace pelmora_tool

#endif
