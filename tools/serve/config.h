// config.h - pelmora-serve's configuration: the service, its HTTP server and
// its cameras, from the TOML file (--config) or, for one camera, from the
// JSON of the HTTP API. A camera takes the keys of pelmora-track's --config
// (min_size, hold_time, stall_timeout, every_frame, ...) with the tool's
// defaults, which come from the same structs the tool fills.
#ifndef PELMORA_SERVE_CONFIG_H
#define PELMORA_SERVE_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_run.h"
#include "pelmora.h"

namespace pelmora_serve {

struct CameraConfig {
    std::string name, url;
    std::vector<std::string> lines, zones; // the tool's NAME=X1,Y1,... syntax
    pelmora_param param = PELMORA_PARAM_INIT;
    pelmora_tool::LiveSettings live; // the live options, --stats and --stats-interval included
    std::string events;              // events file ("": none)
};

struct HttpConfig {
    std::string host = "127.0.0.1";
    int port = 8090;
    std::string token_file; // "": no token, changes are refused
    int threads = 8;        // requests served at once
    int queue = 64;         // connections accepted and waiting beyond those
};

struct ServiceConfig {
    HttpConfig http;
    std::string state_file;   // the cameras as the API left them ("" before the default is set)
    std::string output_dir;   // where cameras added through the API write their files ("": they write none)
    std::size_t ring = 10000; // events kept per camera for /api/events
    // The service's own files (config, state, token): no camera writes them.
    std::vector<std::string> own_files;
    std::vector<CameraConfig> cameras;
};

// Reads the TOML file; false with `error` naming the key and its line.
bool read_config(const std::string& path, ServiceConfig& config, std::string& error);

// Where a camera's description comes from: the operator's files may name
// any output path and input; a request of the API only a network URL and
// bare file names inside the service's output folder.
enum class Origin { file, request };

// One camera from a JSON object with the config's keys; false with `error`.
bool camera_from_json(const nlohmann::json& json, Origin origin, const std::string& output_dir, CameraConfig& camera,
                      std::string& error);
// The camera as JSON with every key (the defaults too); `masked` shows
// passwords in the URL as ***.
nlohmann::ordered_json camera_json(const CameraConfig& camera, bool masked);
// What is wrong with the camera as a whole (lines, zones, ranges), or "".
std::string camera_problem(const CameraConfig& camera);
bool valid_camera_name(const std::string& name);

} // namespace pelmora_serve

#endif
