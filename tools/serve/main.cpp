// main.cpp - pelmora-serve: every camera of a site in one process, with an
// HTTP API and Prometheus metrics.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <pthread.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "config.h"
#include "http_api.h"
#include "live_source.h"
#include "pelmora.h"

namespace fs = std::filesystem;
using namespace pelmora_serve;

namespace {

bool loopback_host(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int fail(const std::string& line) {
    std::cerr << "pelmora-serve: " << line << '\n';
    return 1;
}

// The first line of the token file, without its line end.
bool read_token(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path);
    // getline fails on a file with no bytes as well as on one that cannot be opened. A first line
    // that is blank gets past here and is refused by the length check.
    if (!in || !std::getline(in, token)) {
        error = "cannot read the token file " + path;
        return false;
    }
    // getline removes only the '\n', so a file with CRLF line ends would otherwise leave '\r' in
    // the token and no request would match it.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < 16) {
        error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

// The cameras as the API left them, when it changed any.
bool read_state(ServiceConfig& config, std::string& error) {
    std::error_code ec;
    if (!fs::exists(config.state_file, ec))
        return true;
    std::ifstream in(config.state_file);
    // With exceptions off, bad JSON comes back as a discarded value. The contains() test must come
    // before state["cameras"], because operator[] on a const object needs the key to exist.
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded() || !state.is_object() || !state.contains("cameras") || !state["cameras"].is_array()) {
        error = config.state_file + ": not a state file of pelmora-serve";
        return false;
    }
    // Gathered apart from config, so a bad entry halfway through leaves config.cameras as it was.
    std::vector<CameraConfig> cameras;
    for (const auto& object : state["cameras"]) {
        CameraConfig camera;
        if (!camera_from_json(object, Origin::file, config.output_dir, camera, error)) {
            error = config.state_file + ": " + error;
            return false;
        }
        cameras.push_back(std::move(camera));
    }
    // The state file replaces the list from the TOML file and is not merged with it: an empty
    // array there means no cameras at all.
    config.cameras = std::move(cameras);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool version = false;
    CLI::App app{"pelmora-serve: runs every camera of a site, with an HTTP API and Prometheus metrics.",
                 "pelmora-serve"};
    app.add_option("--config", config_path, "the service's TOML file ([[camera]], [http], [service])")
        ->type_name("FILE");
    app.add_flag("--version", version, "print the version");
    try {
        // CLI11 reports --help by throwing CallForHelp, which derives from ParseError, so its
        // handler has to come first or help would end with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "pelmora-serve: " << e.what() << " (see pelmora-serve --help)\n";
        return 2;
    }
    if (version) {
        std::cout << "pelmora-serve " << PELMORA_TOOL_VERSION << '\n';
        return 0;
    }
    // Checked by hand and not marked required in CLI11, since then --version alone would fail to
    // parse.
    if (config_path.empty()) {
        std::cerr << "pelmora-serve: --config FILE is needed (see pelmora-serve --help)\n";
        return 2;
    }
    ServiceConfig config;
    std::string error;
    std::error_code ec;
    if (!read_config(config_path, config, error)) {
        std::cerr << "pelmora-serve: " << error << '\n';
        return 2;
    }
    // The service manager's state folder (StateDirectory=), else beside the config.
    if (const char* state = std::getenv("STATE_DIRECTORY"); config.state_file.empty() && state && *state)
        config.state_file = std::string(state).substr(0, std::string(state).find(':')) + "/cameras.json";
    // The last resort: a config at /etc/p.toml gets /etc/p.toml.state.json. STATE_DIRECTORY may
    // list several folders parted by colons, and only the first is used above.
    if (config.state_file.empty())
        config.state_file = config_path + ".state.json";
    config.own_files = {config_path, config.state_file, config.http.token_file};
    std::string token;
    if (!config.http.token_file.empty() && !read_token(config.http.token_file, token, error))
        return fail(error);
    if (!loopback_host(config.http.host) && token.empty()) {
        std::cerr << "pelmora-serve: listening on " << config.http.host
                  << " (not loopback) needs http.token_file: every request from there must carry the token\n";
        return 2;
    }
    if (!config.output_dir.empty() && !fs::is_directory(config.output_dir))
        return fail("service.output_dir " + config.output_dir + " is not a folder");
    // Must run before the check for clashing outputs, because it can swap in a different set of
    // cameras.
    if (!read_state(config, error))
        return fail(error);
    // Two cameras never write one file, nor one of the service's own.
    {
        std::vector<std::pair<fs::path, std::string>> outputs;
        for (const std::string& own : config.own_files)
            if (!own.empty())
                outputs.emplace_back(fs::weakly_canonical(fs::absolute(own, ec), ec), "the service");
        for (const auto& camera : config.cameras)
            for (const std::string* file : {&camera.events, &camera.live.stats}) {
                if (file->empty())
                    continue;
                // Canonical paths make out/../a.json and a.json compare equal, and
                // weakly_canonical accepts a file that does not exist yet.
                const fs::path path = fs::weakly_canonical(fs::absolute(*file, ec), ec);
                for (const auto& [other, owner] : outputs)
                    if (other == path) {
                        std::cerr << "pelmora-serve: camera " << camera.name << " writes " << *file << ", as "
                                  << (owner == "the service" ? owner : "camera " + owner) << " does\n";
                        return 2;
                    }
                // Added after each file, not after each camera, so a camera whose events and stats
                // name the same file clashes with itself.
                outputs.emplace_back(path, camera.name);
            }
    }

    // Signals are taken by this thread alone, with sigwait, so that no
    // camera's or server's thread is interrupted by one.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, s);
    // Has to precede the Service and the HTTP thread, since a new thread inherits the mask of the
    // one that starts it. sigwait also needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        Service service(std::move(config), token);
        // Bound before any camera starts, so a port already in use ends the program with no camera
        // to stop.
        if (!service.bind(error))
            return fail(error);
        service.start_cameras();
        std::thread http([&] { service.serve(); });
        const HttpConfig& bound = service.http();
        std::cerr << "pelmora-serve: listening on " << bound.host << ':' << bound.port << '\n' << std::flush;
        for (;;) {
            int got = 0;
            if (sigwait(&signals, &got) != 0)
                continue;
            // SIGHUP only reopens the files and waits again; SIGINT and SIGTERM leave the loop and
            // begin the shutdown.
            if (got == SIGHUP) {
                service.reopen_files();
                continue;
            }
            break;
        }
        // serve() returns only after stop_http(), so joining first would wait forever. The cameras
        // stop last, once the HTTP thread has ended.
        service.stop_http();
        http.join();
        service.stop_cameras();
    }
    if (pelmora_tool::live_reader_left_running()) {
        // A reader is still inside FFmpeg (until its timeout): every output
        // is complete, so leave without the static destructors.
        std::cout.flush();
        std::cerr.flush();
        // _Exit flushes nothing itself, so buffered output has to be written out first; a null
        // argument covers every open C output stream.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
