// camera.h - one camera of the service: a thread running the tool's live
// loop with a stop flag of its own, and what the HTTP API shows of it (its
// state, counts, a bounded ring of its recent events and its line and zone
// totals), all taken from the loop's hooks and kept under one mutex, so
// that a reader never waits on the camera's input.
#ifndef PELMORA_SERVE_CAMERA_H
#define PELMORA_SERVE_CAMERA_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace pelmora_serve {

// The upper bounds of the frame processing time histogram, in seconds.
inline constexpr std::array<double, 12> kFrameSecondsBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                                0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

struct LineTotals {
    long long in = 0, out = 0;
};

// A copy of what the API shows, taken at once.
struct CameraView {
    std::string name;
    std::string state; // connecting, up, down
    int width = 0, height = 0;
    long long frames = 0, processed = 0, skipped = 0, reconnects = 0, live_tracks = 0;
    double fps = 0, input_fps = 0;
    std::int64_t last_frame_ns = 0; // the last analysed frame's time (0: none yet)
    double seconds_since_frame = -1;
    int exit_status = -1; // the loop's status once it ended
    std::map<std::string, long long> events_by_kind;
    std::vector<std::pair<std::string, LineTotals>> lines;
    std::vector<std::pair<std::string, long long>> zones; // tracks inside now
    std::array<long long, kFrameSecondsBuckets.size()> frame_buckets{};
    long long frame_count = 0;
    double frame_seconds_sum = 0;
};

struct EventQuery {
    std::optional<std::string> event, line, zone;
    std::optional<long long> id;
    std::optional<std::int64_t> after, before; // time_ns, exclusive
    std::size_t limit = 100;
};

class Camera {
public:
    Camera(CameraConfig config, std::size_t ring);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraConfig& config() const { return config_; }
    void start();
    // Ends the run: its tracks end with their removes and its files are
    // complete when this returns.
    void stop();
    void ask_stop() { stop_ = 1; }
    void reopen() { reopen_ = 1; }
    CameraView view() const;
    // Events of the ring that match, oldest first, at most query.limit.
    void events(const EventQuery& query, std::vector<nlohmann::json>& out) const;
    // The next frame's picture as JPEG, waiting at most `wait` for it;
    // false when none came (the camera is not up).
    bool snapshot(std::vector<unsigned char>& jpeg, std::chrono::milliseconds wait);

private:
    void run();
    void on_events(const std::string& events);

    const CameraConfig config_;
    const std::size_t ring_size_;
    // The loop's flags, as the signal handlers set the tool's.
    volatile std::sig_atomic_t stop_ = 0, reopen_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    // A snapshot asked for: the camera's thread encodes its next picture.
    std::atomic<bool> snapshot_wanted_{false};
    std::condition_variable snapshot_taken_;
    long long snapshot_serial_ = 0;
    std::vector<unsigned char> jpeg_;
    bool ended_ = false;
    int exit_status_ = -1;
    int width_ = 0, height_ = 0;
    pelmora_tool::StatsCounts counts_;
    std::int64_t last_frame_ns_ = 0;
    // (time, frames received, frames analysed) samples for the rates.
    struct Sample {
        std::chrono::steady_clock::time_point at;
        long long frames, processed;
    };
    std::deque<Sample> samples_;
    std::deque<nlohmann::json> ring_;
    std::map<std::string, long long> by_kind_;
    std::vector<std::pair<std::string, LineTotals>> lines_;
    std::vector<std::pair<std::string, std::set<long long>>> zones_;
    std::array<long long, kFrameSecondsBuckets.size()> buckets_{};
    long long frame_count_ = 0;
    double frame_seconds_ = 0;
};

} // namespace pelmora_serve

#endif
