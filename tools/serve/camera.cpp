// camera.cpp - a camera's thread and its view.
#include "camera.h"

#include <algorithm>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include "counting.h"
#include "escape.h"
#include "live_source.h"

namespace pelmora_serve {

using json = nlohmann::json;

namespace {

// Takes the text before the first '=', so "door=0,0,10,10" gives "door". Without an '=' find
// returns npos and the whole text is the name.
std::string shape_name(const std::string& definition) { return definition.substr(0, definition.find('=')); }

} // namespace

// The loops read config_ and not the parameter, which has been moved from by then. Each shape gets
// its entry here, so a view lists it with zeros before its first event, and on_events only updates
// names it finds among these entries.
Camera::Camera(CameraConfig config, std::size_t ring) : config_(std::move(config)), ring_size_(ring) {
    for (const auto& line : config_.lines)
        lines_.emplace_back(shape_name(line), LineTotals{});
    for (const auto& zone : config_.zones)
        zones_.emplace_back(shape_name(zone), std::set<long long>{});
}

Camera::~Camera() { stop(); }

// The thread keeps `this`, so the object must stay where it is until the join. A second start
// while the thread is joinable would end the process, as std::thread does when assigned over.
void Camera::start() {
    thread_ = std::thread([this] { run(); });
}

void Camera::stop() {
    stop_ = 1;
    // The test lets the destructor call stop() again after an explicit one, or on a camera that
    // was never started.
    if (thread_.joinable())
        thread_.join();
}

void Camera::run() {
    // Stays 1 when an exception skips the assignment below, so the camera then ends with a failure
    // status.
    int status = 1;
    try {
        // The run holds a pointer to this local, which must outlive run_live_loop. camera_problem
        // in config.cpp makes the same add calls and reports what they refuse.
        pelmora_tool::Counting counting;
        for (const auto& line : config_.lines)
            counting.add_line(line);
        for (const auto& zone : config_.zones)
            counting.add_zone(zone);
        pelmora_tool::LiveRun run;
        run.input = config_.url;
        run.target = pelmora_tool::live_target(config_.url);
        run.settings = config_.live;
        run.param = config_.param;
        run.events = config_.events;
        run.quiet = true;
        run.counting = counting.empty() ? nullptr : &counting;
        run.camera = config_.name;
        // Pointers to the members, so that a flag set by stop(), ask_stop() or reopen() is seen by
        // the loop already running.
        run.stop = &stop_;
        run.reopen = &reopen_;
        run.end_tracks_at_stop = true;
        run.frame_events = [this](long long, std::int64_t, const std::string& events) { on_events(events); };
        run.on_turn = [this](const pelmora_tool::StatsCounts& c) {
            const auto now = std::chrono::steady_clock::now();
            const std::lock_guard lock(mutex_);
            counts_ = c;
            // At most one sample per 250 ms, however often the loop turns. The trim below tests
            // the second sample, not the first: with ages of 5.3, 5.1 and 4.8 s the first is
            // dropped and the 5.1 s one stays, so the window still spans five seconds.
            if (samples_.empty() || now - samples_.back().at >= std::chrono::milliseconds(250))
                samples_.push_back({now, c.frames, c.processed});
            // The rates are over the last five seconds.
            while (samples_.size() > 2 && now - samples_[1].at >= std::chrono::seconds(5))
                samples_.pop_front();
        };
        run.frame_done = [this](std::int64_t time_ns, int width, int height, double seconds) {
            const std::lock_guard lock(mutex_);
            last_frame_ns_ = time_ns;
            width_ = width;
            height_ = height;
            // Finds the first bound not below the time: 0.003 s and exactly 0.005 s both count in
            // the 0.005 bucket. The buckets are not cumulative, and a time above 2.5 s is in none
            // of them but still in the count and the sum below.
            const auto bucket = std::lower_bound(kFrameSecondsBuckets.begin(), kFrameSecondsBuckets.end(), seconds);
            if (bucket != kFrameSecondsBuckets.end())
                ++buckets_[static_cast<std::size_t>(bucket - kFrameSecondsBuckets.begin())];
            ++frame_count_;
            frame_seconds_ += seconds;
        };
        run.on_picture = [this](const cv::Mat& picture) {
            // Reading and clearing the flag in one step gives one encoding per request, and
            // requests made before the same picture share it.
            if (!snapshot_wanted_.exchange(false))
                return;
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
            // Locked only after the encoding, so that readers of the view do not wait for it.
            const std::lock_guard lock(mutex_);
            jpeg_ = std::move(jpeg);
            ++snapshot_serial_;
            snapshot_taken_.notify_all();
        };
        status = pelmora_tool::run_live_loop(run);
    } catch (const std::exception& e) {
        std::cerr << "pelmora-serve: camera " << config_.name << ": " << e.what() << '\n';
    }
    const std::lock_guard lock(mutex_);
    // Notifying before ended_ is set loses no wakeup: a waiter needs the mutex to test its
    // condition, and it is held until this function returns.
    snapshot_taken_.notify_all();
    ended_ = true;
    exit_status_ = status;
    // An ended run follows no track (a stop ended each with its remove).
    counts_.live_tracks = 0;
    if (status != 0)
        std::cerr << "pelmora-serve: camera " << config_.name << " ended with status " << status << '\n';
}

void Camera::on_events(const std::string& events) {
    // The brackets turn a comma-separated run of objects into an array, and empty text into an
    // empty one. With exceptions off, malformed text gives a value that is not an array, and the
    // whole batch is dropped.
    json list = json::parse("[" + events + "]", nullptr, false);
    if (!list.is_array())
        return;
    const std::lock_guard lock(mutex_);
    for (auto& e : list) {
        const std::string kind = e.value("event", "");
        ++by_kind_[kind];
        if (kind == "cross") {
            const std::string line = e.value("line", "");
            for (auto& [name, totals] : lines_)
                if (name == line)
                    (e.value("direction", "") == "in" ? totals.in : totals.out) += 1;
        } else if (kind == "enter" || kind == "exit") {
            const std::string zone = e.value("zone", "");
            // Ids are kept rather than a count, so a repeated enter counts once and an exit
            // without its enter changes nothing.
            for (auto& [name, inside] : zones_)
                if (name == zone) {
                    const long long id = e.value("id", -1LL);
                    if (kind == "enter")
                        inside.insert(id);
                    else
                        inside.erase(id);
                }
        }
        // The move comes last because it empties e, whose fields are read above.
        ring_.push_back(std::move(e));
        if (ring_.size() > ring_size_)
            ring_.pop_front();
    }
}

CameraView Camera::view() const {
    const std::lock_guard lock(mutex_);
    CameraView v;
    v.name = config_.name;
    v.width = width_;
    v.height = height_;
    v.frames = counts_.frames;
    v.processed = counts_.processed;
    v.skipped = counts_.skipped;
    v.reconnects = counts_.reconnects;
    v.live_tracks = counts_.live_tracks;
    v.last_frame_ns = last_frame_ns_;
    const auto now = std::chrono::steady_clock::now();
    // A default time point means no frame yet: seconds_since_frame keeps its -1, which the state
    // below takes as connecting.
    if (counts_.last_frame != std::chrono::steady_clock::time_point{})
        v.seconds_since_frame = std::chrono::duration<double>(now - counts_.last_frame).count();
    // Rates need two samples and stay 0 until then. Frames going from 100 to 225 over 5 s give an
    // input_fps of 25.
    if (samples_.size() >= 2) {
        const Sample& a = samples_.front();
        const Sample& b = samples_.back();
        const double span = std::chrono::duration<double>(b.at - a.at).count();
        if (span > 0) {
            v.fps = static_cast<double>(b.processed - a.processed) / span;
            v.input_fps = static_cast<double>(b.frames - a.frames) / span;
        }
    }
    // The end is tested first, since a run that has just ended may still have a recent frame.
    if (ended_)
        v.state = "down";
    else if (v.seconds_since_frame < 0 || v.seconds_since_frame > config_.live.source.stall_timeout)
        v.state = "connecting";
    else
        v.state = "up";
    v.exit_status = ended_ ? exit_status_ : -1;
    v.events_by_kind = by_kind_;
    v.lines = lines_;
    for (const auto& [name, inside] : zones_)
        v.zones.emplace_back(name, static_cast<long long>(inside.size()));
    v.frame_buckets = buckets_;
    v.frame_count = frame_count_;
    v.frame_seconds_sum = frame_seconds_;
    return v;
}

bool Camera::snapshot(std::vector<unsigned char>& jpeg, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Noted under the lock before asking, so a picture published during the wait shows as a
    // changed serial. After a timeout the request stays set: the next picture is still encoded,
    // but a later call waits for a newer one.
    const long long serial = snapshot_serial_;
    snapshot_wanted_ = true;
    snapshot_taken_.wait_for(lock, wait, [&] { return snapshot_serial_ != serial || ended_; });
    if (snapshot_serial_ == serial || jpeg_.empty())
        return false;
    jpeg = jpeg_;
    return true;
}

void Camera::events(const EventQuery& q, std::vector<json>& out) const {
    const std::lock_guard lock(mutex_);
    for (const json& e : ring_) {
        // The limit counts what is already in out, so a caller that passes one vector to several
        // cameras gets one limit for them together.
        if (out.size() >= q.limit)
            return;
        const auto time = e.value("time_ns", std::int64_t{0});
        if ((q.after && time <= *q.after) || (q.before && time >= *q.before))
            continue;
        if ((q.event && e.value("event", "") != *q.event) || (q.id && e.value("id", -1LL) != *q.id) ||
            (q.line && e.value("line", "") != *q.line) || (q.zone && e.value("zone", "") != *q.zone))
            continue;
        // The camera's name goes into a copy, and the ring's entry stays as the loop reported it.
        json copy = e;
        copy["camera"] = config_.name;
        out.push_back(std::move(copy));
    }
}

} // namespace pelmora_serve
