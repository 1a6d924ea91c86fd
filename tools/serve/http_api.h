// http_api.h - the service: its cameras, the HTTP API over them, the
// Prometheus metrics, and the state file that keeps the API's changes.
#ifndef PELMORA_SERVE_HTTP_API_H
#define PELMORA_SERVE_HTTP_API_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera.h"
#include "config.h"

namespace httplib {
class Server;
}

namespace pelmora_serve {

class Service {
public:
    explicit Service(ServiceConfig config, std::string token);
    ~Service();
    // Starts the cameras; then bind() and serve() run the HTTP server.
    void start_cameras();
    bool bind(std::string& error);
    void serve(); // returns after stop_http()
    void stop_http();
    // Ends every camera, their outputs complete.
    void stop_cameras();
    void reopen_files();
    const HttpConfig& http() const { return config_.http; }

    // The API's answer to a request, for the handlers and their tests.
    struct Answer {
        int status = 200;
        std::string body;
    };

private:
    void routes();
    std::string metrics() const;
    bool save_state(const std::map<std::string, CameraConfig>& cameras, std::string& error) const;
    std::vector<std::shared_ptr<Camera>> cameras() const;
    std::shared_ptr<Camera> find(const std::string& name) const;
    Answer add(const std::string& body);
    Answer replace(const std::string& name, const std::string& body);
    Answer remove(const std::string& name);
    // An output file another camera writes already, or "".
    std::string output_clash(const CameraConfig& camera, const std::string& except) const;

    ServiceConfig config_;
    std::string token_;
    std::unique_ptr<httplib::Server> server_;
    mutable std::mutex cameras_mutex_;
    std::map<std::string, std::shared_ptr<Camera>> cameras_;
    std::mutex changes_mutex_; // one change at a time, state file included
    double start_time_ = 0;    // seconds since the epoch
};

} // namespace pelmora_serve

#endif
