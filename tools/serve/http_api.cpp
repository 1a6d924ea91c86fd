// http_api.cpp - the HTTP API, the metrics and the state file.
#include "http_api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include "escape.h"
#include "live_source.h"
#include "web_page.h"

namespace fs = std::filesystem;

namespace pelmora_serve {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// 65536 bytes. routes() gives this to the server as its payload limit, and the 413 text of the
// error handler spells out 64 KiB, so the two change together.
constexpr std::size_t kBodyLimit = 64 * 1024;
// Upper bound of the limit parameter of /api/events. The refusal there spells out 10000 as text,
// so change both.
constexpr std::size_t kEventsLimit = 10000;

// Requests on a fixed number of threads; beyond `queue` waiting connections
// the server stops accepting (the kernel's backlog holds the rest), so that
// no number of clients makes threads or memory grow.
class BoundedPool final : public httplib::TaskQueue {
public:
    // The threads start in the body, after every member is initialised, because work() uses the
    // mutex, the queue and shutdown_ at once.
    BoundedPool(std::size_t threads, std::size_t queue) : queue_(queue) {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    // A shutdown() that has run already leaves no joinable thread, so calling it again here does
    // nothing harmful. Destroying a std::thread that is still joinable would end the process.
    ~BoundedPool() override { shutdown(); }
    // Blocks the caller, the server's accept loop, while the queue is full; that is what holds
    // back new connections. With 8 threads and a queue of 64, 8 jobs run and 64 wait, and the next
    // call sleeps until a worker takes one. A queue_ of 0 would make the call wait until shutdown.
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // shutdown_ is part of the condition so that a caller stuck on a full queue wakes when the
        // pool ends. Its job is still queued then.
        room_.wait(lock, [&] { return jobs_.size() < queue_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }
    // Ends the pool once the queued jobs have run: sets the flag, wakes both kinds of waiter and
    // joins the workers. It must not be called from a job, since a thread cannot join itself.
    void shutdown() override {
        {
            // The flag changes under the mutex, so a worker that has just tested its condition and
            // is about to sleep cannot miss the wake-up. The block gives the mutex back before the
            // joins, because the workers need it to finish.
            const std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    // Each worker's loop: wait for a job, take it under the lock, run it without the lock.
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // Reached with an empty queue only on shutdown. Testing the queue and not
                // shutdown_ makes the workers drain what is already queued before they leave.
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // One job taken is one place free, so waking one blocked enqueue() is enough.
                room_.notify_one();
            }
            // Runs after the lock's scope has closed; otherwise one slow request would stop the
            // other workers from taking jobs.
            job();
        }
    }

    // Bounds the waiting jobs only; those being run are no longer in jobs_.
    const std::size_t queue_;
    std::mutex mutex_;
    // ready_ wakes workers when a job arrives, room_ wakes enqueue() when a place frees up. Both
    // go with mutex_, which also guards jobs_ and shutdown_.
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void reply(httplib::Response& res, const Service::Answer& answer) { reply(res, answer.status, answer.body); }

std::string error_body(const std::string& message) {
    // Messages can echo text of the request. With the default handler, dump() throws on invalid
    // UTF-8; replace puts U+FFFD there instead.
    return json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Service::Answer error(int status, const std::string& message) { return {status, error_body(message)}; }

bool loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// Compares in a time that does not depend on where the two differ.
bool same_token(const std::string& given, const std::string& token) {
    // A difference in length sets a bit that the loop can only add to, never clear. Given "aba"
    // and token "ab", the loop wraps round to compare the third character with the first and finds
    // no difference, yet diff stays 1 and the result is false.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    // Runs over the whole of `given` without an early exit, so the time follows the length the
    // client sent. The max() keeps the modulo from dividing by zero when the token is empty; an
    // empty token then matches nothing.
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i % std::max<std::size_t>(token.size(), 1)]);
    return diff == 0 && !token.empty();
}

// The camera object used by the list, the single camera and the answers to changes. Values that do
// not exist yet are null, so those keys stay present; only exit_status is left out until it is 0
// or more.
ordered_json view_json(const CameraView& v, const CameraConfig& config) {
    ordered_json j;
    j["name"] = v.name;
    j["state"] = v.state;
    j["width"] = v.width;
    j["height"] = v.height;
    j["frames"] = v.frames;
    j["processed"] = v.processed;
    j["skipped"] = v.skipped;
    j["fps"] = v.fps;
    j["input_fps"] = v.input_fps;
    j["tracks_active"] = v.live_tracks;
    j["last_frame_time_ns"] = v.last_frame_ns > 0 ? ordered_json(v.last_frame_ns) : ordered_json(nullptr);
    j["seconds_since_frame"] = v.seconds_since_frame >= 0 ? ordered_json(v.seconds_since_frame)
                                                          : ordered_json(nullptr);
    j["reconnects"] = v.reconnects;
    if (v.exit_status >= 0)
        j["exit_status"] = v.exit_status;
    // Masked, because this goes to clients; save_state() writes the same object unmasked.
    j["config"] = camera_json(config, true);
    return j;
}

ordered_json counts_json(const CameraView& v) {
    // Made as objects from the start, so a camera without lines or zones gives {} and not null.
    ordered_json lines = ordered_json::object(), zones = ordered_json::object();
    for (const auto& [name, totals] : v.lines)
        lines[name] = {{"in", totals.in}, {"out", totals.out}};
    for (const auto& [name, inside] : v.zones)
        zones[name] = {{"occupancy", inside}};
    return {{"camera", v.name}, {"lines", lines}, {"zones", zones}};
}

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A label value of the exposition format.
std::string label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char text[64];
    // 17 significant digits are enough to read back the same double. Whole values stay short: 1.0
    // prints as 1, while 0.1 prints as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

double now_seconds() {
    // The system clock and not a steady one, because process_start_time_seconds is counted from
    // the epoch.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A strict integer of a query ("12", "-3"), or nullopt.
std::optional<long long> integer(const std::string& text) {
    long long n = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blanks and no plus sign, and reports a number too large for long
    // long as an error. It stops at the first character that does not fit, so "12x" parses as 12
    // but leaves `at` short of `end` and is refused.
    const auto [at, problem] = std::from_chars(text.data(), end, n);
    if (text.empty() || problem != std::errc() || at != end || text.front() == '+')
        return std::nullopt;
    return n;
}

} // namespace

Service::Service(ServiceConfig config, std::string token)
    : config_(std::move(config)), token_(std::move(token)), server_(std::make_unique<httplib::Server>()),
      start_time_(now_seconds()) {
    // Only registers handlers; nothing listens until bind() and then serve() are called.
    routes();
}

Service::~Service() {
    // The server is asked to stop first, so that it takes no new connections while the cameras are
    // ending.
    stop_http();
    stop_cameras();
}

void Service::start_cameras() {
    // Held for the whole loop, so a request that looks at cameras_ meanwhile waits and then finds
    // all the configured cameras.
    const std::lock_guard lock(cameras_mutex_);
    for (const auto& c : config_.cameras) {
        auto camera = std::make_shared<Camera>(c, config_.ring);
        camera->start();
        cameras_[c.name] = camera;
    }
}

void Service::stop_cameras() {
    // The cameras are moved to a local list under the lock and stopped outside it, so that find()
    // and cameras() do not wait while they end. The shared pointers keep them alive after the
    // clear().
    std::vector<std::shared_ptr<Camera>> all;
    {
        const std::lock_guard lock(cameras_mutex_);
        for (auto& [name, camera] : cameras_)
            all.push_back(camera);
        cameras_.clear();
    }
    // All asked at once: the cameras end side by side.
    for (auto& c : all)
        c->ask_stop();
    for (auto& c : all)
        c->stop();
}

void Service::reopen_files() {
    for (auto& c : cameras())
        c->reopen();
}

// Returns a copy, so callers can query or stop cameras without holding cameras_mutex_. A camera
// removed meanwhile stays valid for as long as the caller keeps its pointer.
std::vector<std::shared_ptr<Camera>> Service::cameras() const {
    const std::lock_guard lock(cameras_mutex_);
    std::vector<std::shared_ptr<Camera>> out;
    for (const auto& [name, camera] : cameras_)
        out.push_back(camera);
    return out;
}

// Null when there is none. The pointer shares ownership, so a request can go on using a camera
// that another request removes.
std::shared_ptr<Camera> Service::find(const std::string& name) const {
    const std::lock_guard lock(cameras_mutex_);
    const auto it = cameras_.find(name);
    return it == cameras_.end() ? nullptr : it->second;
}

// Must succeed before serve(). Writes the port in use back to the configuration, which is how a
// caller learns the one picked for port 0; after a failure the port there is -1.
bool Service::bind(std::string& error) {
    // Port 0: one the system picks, said on standard error.
    if (config_.http.port == 0)
        config_.http.port = server_->bind_to_any_port(config_.http.host);
    else if (!server_->bind_to_port(config_.http.host, config_.http.port))
        config_.http.port = -1;
    // One test for both ways: bind_to_any_port() returns -1 on failure, and the fixed port was set
    // to -1 above.
    if (config_.http.port <= 0) {
        error = "cannot listen on " + config_.http.host;
        return false;
    }
    return true;
}

// Blocks, serving requests, until stop_http() is called from elsewhere.
void Service::serve() { server_->listen_after_bind(); }

void Service::stop_http() {
    if (server_)
        server_->stop();
}

// Returns the text for a 409, or "" when the events and stats files are free. `except` names a
// camera to pass over: the one being replaced, which may keep its own files. add() passes "".
// Callers hold changes_mutex_, so no other change can claim a file between this test and the
// start.
std::string Service::output_clash(const CameraConfig& camera, const std::string& except) const {
    const auto same = [](const std::string& a, const std::string& b) {
        // An empty name means no file, so two cameras that write none do not clash.
        if (a.empty() || b.empty())
            return false;
        std::error_code ec;
        // Resolves links and dots in the part of the path that exists and only tidies the rest, so
        // files not created yet compare too: out/../a.log and a.log are the same file.
        return fs::weakly_canonical(fs::absolute(a, ec), ec) == fs::weakly_canonical(fs::absolute(b, ec), ec);
    };
    for (const std::string& own : config_.own_files)
        for (const std::string* mine : {&camera.events, &camera.live.stats})
            if (same(*mine, own))
                return "the service's own file " + pelmora_tool::printable(own) + " is no camera's output";
    for (const auto& other : cameras()) {
        const CameraConfig& o = other->config();
        if (o.name == except)
            continue;
        // Four pairs, because one camera's events file must not be another's stats file either.
        for (const std::string* mine : {&camera.events, &camera.live.stats})
            for (const std::string* theirs : {&o.events, &o.live.stats})
                if (same(*mine, *theirs))
                    return "camera " + o.name + " writes " + pelmora_tool::printable(*theirs) + " already";
    }
    return "";
}

// Writes the full set of cameras as it is to become, not as it runs now: callers pass the changed
// map before touching any camera, so a failure here leaves the service as it was.
bool Service::save_state(const std::map<std::string, CameraConfig>& cameras, std::string& error) const {
    ordered_json list = ordered_json::array();
    // Unmasked: the passwords in the URLs are needed to open the cameras again. This is why the
    // file is created with mode 0600.
    for (const auto& [name, c] : cameras)
        list.push_back(camera_json(c, false));
    const std::string text = dump(ordered_json{{"cameras", list}}) + '\n';
    // Beside the file, then in its place: a crash leaves the old or the new one.
    const fs::path path = config_.state_file;
    // state.json is written as .state.json.new in the same folder; rename() replaces a file in one
    // step only within one file system.
    std::string name = ".";
    name += path.filename().string();
    name += ".new";
    const fs::path temporary = path.parent_path() / name;
    // O_TRUNC clears what an interrupted save may have left. O_NOFOLLOW makes the open fail if the
    // temporary name is a symbolic link, rather than write to its target.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write the state file " + temporary.string();
        return false;
    }
    bool ok = true;
    // write() may take only part of the text, so each turn goes on from `done`. Of 1000 bytes, a
    // first write of 600 leaves 400 for the next. A result of 0 or less ends the loop as a
    // failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The system call stands left of && so that it runs even after an earlier failure; for close()
    // below, the other order would leak the descriptor. The sync comes before the rename, so that
    // the final name does not point to data that is not yet on disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    // The old state file is still in place here; only the temporary one is removed.
    if (!ok) {
        ::unlink(temporary.c_str());
        error = "cannot write the state file " + path.string();
        return false;
    }
    // The rename is an entry in the folder, so the folder is synced as well to make it last
    // through a power cut. Failure is ignored, since the new file is already in place. A bare file
    // name has no parent path, hence ".".
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

Service::Answer Service::add(const std::string& body) {
    // The false turns exceptions off: bad input gives a discarded value, answered with 400,
    // instead of a throw that would end as 500.
    const json object = json::parse(body, nullptr, false);
    if (object.is_discarded())
        return error(400, "the body is not JSON");
    CameraConfig camera;
    std::string problem;
    if (!camera_from_json(object, Origin::request, config_.output_dir, camera, problem))
        return error(400, problem);
    // Held to the end, so that the name test, the clash test, the save and the start are one step
    // with respect to other changes. Lock order: changes_mutex_ first, then cameras_mutex_, which
    // is taken only for short moments, so reads go on during a change.
    const std::lock_guard change(changes_mutex_);
    if (find(camera.name))
        return error(409, "a camera named " + camera.name + " exists");
    if (const std::string clash = output_clash(camera, ""); !clash.empty())
        return error(409, clash);
    std::map<std::string, CameraConfig> next;
    for (const auto& c : cameras())
        next[c->config().name] = c->config();
    next[camera.name] = camera;
    // Saved before the camera starts: if the save fails, the client gets 500 and nothing has
    // changed.
    if (!save_state(next, problem))
        return error(500, problem);
    auto started = std::make_shared<Camera>(camera, config_.ring);
    started->start();
    {
        // Only the insertion needs the lock; the camera was started before it, so that readers are
        // not held up.
        const std::lock_guard lock(cameras_mutex_);
        cameras_[camera.name] = started;
    }
    return {201, dump(view_json(started->view(), camera))};
}

// Shares the steps of add(), but the camera must exist, and the old one is stopped between the
// save and the start of the new one.
Service::Answer Service::replace(const std::string& name, const std::string& body) {
    json object = json::parse(body, nullptr, false);
    if (object.is_discarded())
        return error(400, "the body is not JSON");
    // The body may leave out the name, as the path gives it. The is_object() test matters because
    // indexing an array or a number with a key throws; such bodies go on to camera_from_json() as
    // they are.
    if (object.is_object() && !object.contains("name"))
        object["name"] = name;
    CameraConfig camera;
    std::string problem;
    if (!camera_from_json(object, Origin::request, config_.output_dir, camera, problem))
        return error(400, problem);
    // A replacement cannot rename: the map and the state file are keyed by the name in the path.
    if (camera.name != name)
        return error(400, "the body names camera " + camera.name + ", the path " + name);
    const std::lock_guard change(changes_mutex_);
    const std::shared_ptr<Camera> old = find(name);
    if (!old)
        return error(404, "no camera named " + name);
    if (const std::string clash = output_clash(camera, name); !clash.empty())
        return error(409, clash);
    std::map<std::string, CameraConfig> next;
    for (const auto& c : cameras())
        next[c->config().name] = c->config();
    next[name] = camera;
    if (!save_state(next, problem))
        return error(500, problem);
    // The old run ends (its tracks with their removes) before the new one opens its files.
    old->stop();
    auto started = std::make_shared<Camera>(camera, config_.ring);
    started->start();
    {
        const std::lock_guard lock(cameras_mutex_);
        // Until this line readers still find the old camera, already stopped, rather than a 404.
        cameras_[name] = started;
    }
    return {200, dump(view_json(started->view(), camera))};
}

// Saves the state without the camera, then stops it, then takes it out of the map. A failed save
// leaves the camera running.
Service::Answer Service::remove(const std::string& name) {
    const std::lock_guard change(changes_mutex_);
    const std::shared_ptr<Camera> old = find(name);
    if (!old)
        return error(404, "no camera named " + name);
    std::map<std::string, CameraConfig> next;
    for (const auto& c : cameras())
        if (c->config().name != name)
            next[c->config().name] = c->config();
    std::string problem;
    if (!save_state(next, problem))
        return error(500, problem);
    old->stop();
    {
        const std::lock_guard lock(cameras_mutex_);
        cameras_.erase(name);
    }
    // `old` keeps the camera alive after the erase, and the view is taken after stop(), so the
    // answer describes the ended run.
    return {200, dump(view_json(old->view(), old->config()))};
}

// Builds the Prometheus text. The format wants all samples of a metric together under one HELP and
// TYPE, so the loops go metric by metric with the cameras inside, not the other way round.
std::string Service::metrics() const {
    std::ostringstream m;
    const auto family = [&](const char* name, const char* type, const char* help) {
        m << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    // Each camera is viewed once and that view serves all the metrics, so the figures of one
    // scrape belong to the same moment for a given camera.
    std::vector<std::pair<std::shared_ptr<Camera>, CameraView>> all;
    for (const auto& c : cameras())
        all.emplace_back(c, c->view());
    const auto per_camera = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const auto& [camera, v] : all)
            m << name << "{camera=\"" << label(v.name) << "\"} " << number(value(v)) << '\n';
    };
    per_camera("pelmora_camera_up", "gauge", "1 while the camera delivers frames, else 0.",
               [](const CameraView& v) { return v.state == "up" ? 1.0 : 0.0; });
    per_camera("pelmora_frames_received_total", "counter", "Frames the camera delivered.",
               [](const CameraView& v) { return static_cast<double>(v.frames); });
    per_camera("pelmora_frames_processed_total", "counter", "Frames the tracker analysed.",
               [](const CameraView& v) { return static_cast<double>(v.processed); });
    per_camera("pelmora_frames_skipped_total", "counter", "Frames delivered but not analysed.",
               [](const CameraView& v) { return static_cast<double>(v.skipped); });
    per_camera("pelmora_reconnects_total", "counter", "Reopens of the camera's input.",
               [](const CameraView& v) { return static_cast<double>(v.reconnects); });
    per_camera("pelmora_tracks_active", "gauge", "Tracks the tracker follows now.",
               [](const CameraView& v) { return static_cast<double>(v.live_tracks); });
    // Nanoseconds to seconds: 1500000000 gives 1.5.
    per_camera("pelmora_last_frame_timestamp_seconds", "gauge", "Time of the last analysed frame (0: none yet).",
               [](const CameraView& v) { return static_cast<double>(v.last_frame_ns) / 1e9; });
    family("pelmora_events_total", "counter", "Events written, by kind.");
    for (const auto& [camera, v] : all) {
        // A copy, to which emplace() adds the usual kinds at 0 without touching those already
        // counted. The series thus exist before the first event, and a rate sees the step from 0
        // to 1.
        std::map<std::string, long long> kinds = v.events_by_kind;
        for (const char* k : {"update", "split", "merge", "remove", "cross", "enter", "exit"})
            kinds.emplace(k, 0);
        for (const auto& [kind, n] : kinds)
            m << "pelmora_events_total{camera=\"" << label(v.name) << "\",event=\"" << label(kind) << "\"} " << n
              << '\n';
    }
    family("pelmora_line_crossings_total", "counter", "Crossings of each line, by direction.");
    for (const auto& [camera, v] : all)
        for (const auto& [line, totals] : v.lines)
            for (const auto& [direction, n] :
                 {std::pair<const char*, long long>{"in", totals.in}, {"out", totals.out}})
                m << "pelmora_line_crossings_total{camera=\"" << label(v.name) << "\",line=\"" << label(line)
                  << "\",direction=\"" << direction << "\"} " << n << '\n';
    family("pelmora_zone_occupancy", "gauge", "Tracks inside each zone now.");
    for (const auto& [camera, v] : all)
        for (const auto& [zone, inside] : v.zones)
            m << "pelmora_zone_occupancy{camera=\"" << label(v.name) << "\",zone=\"" << label(zone) << "\"} "
              << inside << '\n';
    family("pelmora_frame_processing_seconds", "histogram", "Time the tracker and the event writing took per frame.");
    for (const auto& [camera, v] : all) {
        const std::string cam = "camera=\"" + label(v.name) + "\"";
        // The view counts each bucket by itself, while the format wants each bucket to include all
        // smaller ones: counts of 3, 2 and 0 are written as 3, 5 and 5.
        long long cumulative = 0;
        for (std::size_t i = 0; i < kFrameSecondsBuckets.size(); ++i) {
            cumulative += v.frame_buckets[i];
            m << "pelmora_frame_processing_seconds_bucket{" << cam << ",le=\"" << number(kFrameSecondsBuckets[i])
              << "\"} " << cumulative << '\n';
        }
        // The total, not the running sum, because frames slower than the last bound are in no
        // bucket. The format requires this to equal the _count line.
        m << "pelmora_frame_processing_seconds_bucket{" << cam << ",le=\"+Inf\"} " << v.frame_count << '\n';
        m << "pelmora_frame_processing_seconds_sum{" << cam << "} " << number(v.frame_seconds_sum) << '\n';
        m << "pelmora_frame_processing_seconds_count{" << cam << "} " << v.frame_count << '\n';
    }
    // The process, under the names every Prometheus client library uses.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart: 2.3 s user and 1.9 s system give 3 + 1200000 /
    // 1e6 = 4.2.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
    m << "process_cpu_seconds_total " << number(cpu) << '\n';
    // The first two fields of statm are the total and the resident size in pages, hence the factor
    // of the page size: 2500 pages of 4096 bytes are 10240000 bytes. Where the file cannot be
    // read, both metrics are left out.
    long pages = 0, resident = 0;
    if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident) {
        family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
        m << "process_resident_memory_bytes " << resident * sysconf(_SC_PAGESIZE) << '\n';
        family("process_virtual_memory_bytes", "gauge", "Virtual memory of the process.");
        m << "process_virtual_memory_bytes " << pages * sysconf(_SC_PAGESIZE) << '\n';
    }
    family("process_start_time_seconds", "gauge", "Start of the process, in seconds since the epoch.");
    m << "process_start_time_seconds " << number(start_time_) << '\n';
    std::error_code ec;
    long long fds = 0;
    // increment(ec) reports errors instead of throwing as ++ would. The count includes the
    // descriptor that this listing itself holds open.
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++fds;
    family("process_open_fds", "gauge", "Open file descriptors of the process.");
    m << "process_open_fds " << fds << '\n';
    return m.str();
}

void Service::routes() {
    httplib::Server& s = *server_;
    // Called when the server starts to listen, not here, so it reads the configuration as it is
    // then. The server owns the pool and deletes it.
    s.new_task_queue = [this] {
        return new BoundedPool(static_cast<std::size_t>(config_.http.threads),
                               static_cast<std::size_t>(config_.http.queue));
    };
    s.set_payload_max_length(kBodyLimit);
    // An open connection occupies one of the pool's few threads, so a silent or slow client is
    // dropped after 5 s, an idle kept-alive one after 2 s, and any connection ends after 100
    // requests.
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_timeout(2);
    s.set_keep_alive_max_count(100);
    // Runs before every route, so the rule is kept in one place: GET and HEAD from this host pass,
    // everything else needs the token, changes from this host included. Handled ends the request
    // with the reply set here; Unhandled lets it go on to its route.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const bool reads = req.method == "GET" || req.method == "HEAD";
        if (reads && loopback(req.remote_addr))
            return httplib::Server::HandlerResponse::Unhandled;
        // Must come before the comparison, to tell the client that no token can help.
        if (token_.empty()) {
            reply(res, 401,
                  error_body(reads ? "reads from other hosts need a token: this service has none"
                                   : "changes need a token: this service has none (http.token_file)"));
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string header = req.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        // The scheme is matched exactly, capital B and one space; what follows is the token.
        if (header.rfind(scheme, 0) != 0 || !same_token(header.substr(scheme.size()), token_)) {
            res.set_header("WWW-Authenticate", "Bearer");
            reply(res, 401, error_body(header.empty() ? "this needs the bearer token" : "wrong token"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Called for error statuses. Routes put their own message in the body, and that is kept; only
    // the errors the server raises itself, such as an unknown path or too large a body, arrive
    // empty and get a JSON text here.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            const char* words = res.status == 404   ? "no such path"
                                : res.status == 413 ? "the body is over 64 KiB"
                                : res.status == 405 ? "method not allowed"
                                                    : "bad request";
            reply(res, res.status, error_body(words));
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // The client gets a fixed text; what the exception says is not passed on.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        reply(res, 500, error_body("internal error"));
    });

    // Any other method on a path of the API: 405 with the ones it takes.
    const auto only = [&s](const std::string& pattern, const std::string& allowed) {
        const auto refuse = [allowed](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", allowed);
            reply(res, 405, error_body("this path takes " + allowed));
        };
        if (allowed.find("POST") == std::string::npos)
            s.Post(pattern, refuse);
        if (allowed.find("PUT") == std::string::npos)
            s.Put(pattern, refuse);
        if (allowed.find("DELETE") == std::string::npos)
            s.Delete(pattern, refuse);
        if (allowed.find("GET") == std::string::npos)
            s.Get(pattern, refuse);
        s.Patch(pattern, refuse);
    };

    // Answers 200 with "ok" whenever the service can answer, even with all cameras down; `up`
    // against `cameras` shows that. With three cameras and one delivering, they are 1 and 3.
    s.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        long long up = 0, total = 0;
        for (const auto& c : cameras()) {
            ++total;
            up += c->view().state == "up";
        }
        reply(res, 200, dump({{"status", "ok"}, {"cameras", total}, {"up", up}}));
    });
    only("/healthz", "GET");

    s.Get("/api/cameras", [this](const httplib::Request&, httplib::Response& res) {
        ordered_json list = ordered_json::array();
        for (const auto& c : cameras())
            list.push_back(view_json(c->view(), c->config()));
        reply(res, 200, dump({{"cameras", list}}));
    });
    s.Post("/api/cameras",
           [this](const httplib::Request& req, httplib::Response& res) { reply(res, add(req.body)); });
    only("/api/cameras", "GET, POST");

    // One path segment without a slash, so this pattern does not also catch the longer snapshot
    // path.
    const std::string one = "/api/cameras/([^/]+)";
    // Sets `name` from the path. On false the 400 is already in the response, so the caller only
    // has to return.
    const auto named = [](const httplib::Request& req, httplib::Response& res, std::string& name) {
        name = req.matches[1];
        if (!valid_camera_name(name)) {
            reply(res, 400, error_body("not a camera name (1 to 64 of A-Z a-z 0-9 _ -)"));
            return false;
        }
        return true;
    };
    s.Get(one, [this, named](const httplib::Request& req, httplib::Response& res) {
        std::string name;
        if (!named(req, res, name))
            return;
        const auto camera = find(name);
        if (!camera)
            return reply(res, 404, error_body("no camera named " + name));
        reply(res, 200, dump(view_json(camera->view(), camera->config())));
    });
    s.Put(one, [this, named](const httplib::Request& req, httplib::Response& res) {
        std::string name;
        if (named(req, res, name))
            reply(res, replace(name, req.body));
    });
    s.Delete(one, [this, named](const httplib::Request& req, httplib::Response& res) {
        std::string name;
        if (named(req, res, name))
            reply(res, remove(name));
    });
    only(one, "GET, PUT, DELETE");
    // The camera's next picture, as JPEG; 503 when none comes within 5 s.
    s.Get(one + "/snapshot\\.jpg", [this, named](const httplib::Request& req, httplib::Response& res) {
        std::string name;
        if (!named(req, res, name))
            return;
        const auto camera = find(name);
        if (!camera)
            return reply(res, 404, error_body("no camera named " + name));
        std::vector<unsigned char> jpeg;
        // The wait holds one of the pool's threads for up to 5 s. The camera is held by a shared
        // pointer, so a DELETE meanwhile does not pull it away.
        if (!camera->snapshot(jpeg, std::chrono::seconds(5)))
            return reply(res, 503, error_body("camera " + name + " gave no picture within 5 s"));
        res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
    });
    only(one + "/snapshot\\.jpg", "GET");

    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        EventQuery q;
        std::optional<std::string> camera;
        for (const auto& [key, value] : req.params) {
            // The parameters are a multimap; a repeated key is refused rather than letting the
            // last one win unseen.
            if (req.params.count(key) > 1)
                return reply(res, 400, error_body(key + " is given more than once"));
            // The nested choice below picks the variable to assign to, which works only while all
            // four have the same type. The final branch stands for zone, so a new key needs its
            // own test there as well as here.
            if (key == "camera" || key == "event" || key == "line" || key == "zone") {
                if (value.empty() || value.size() > 256)
                    return reply(res, 400, error_body(key + " must be 1 to 256 characters"));
                (key == "camera" ? camera : key == "event" ? q.event : key == "line" ? q.line : q.zone) = value;
            } else if (key == "id" || key == "after" || key == "before" || key == "limit") {
                const auto n = integer(value);
                // Only limit has a range; the other three take any long long, negative ones
                // included.
                if (!n || (key == "limit" && (*n < 1 || *n > static_cast<long long>(kEventsLimit))))
                    return reply(res, 400,
                                 error_body(key + (key == "limit" ? " must be an integer from 1 to 10000"
                                                                  : " must be an integer")));
                if (key == "id")
                    q.id = *n;
                else if (key == "after")
                    q.after = *n;
                else if (key == "before")
                    q.before = *n;
                else
                    q.limit = static_cast<std::size_t>(*n);
            } else {
                return reply(res, 400, error_body("unknown parameter " + pelmora_tool::printable(key)));
            }
        }
        std::vector<std::shared_ptr<Camera>> from;
        if (camera) {
            // A malformed name is answered like an unknown one, with 404, and is made printable
            // before it is echoed.
            const auto c = valid_camera_name(*camera) ? find(*camera) : nullptr;
            if (!c)
                return reply(res, 404, error_body("no camera named " + pelmora_tool::printable(*camera)));
            from.push_back(c);
        } else {
            from = cameras();
        }
        std::vector<json> events;
        for (const auto& c : from)
            c->events(q, events);
        // Across cameras in time order, then the first `limit`.
        std::stable_sort(events.begin(), events.end(), [](const json& a, const json& b) {
            return a.value("time_ns", std::int64_t{0}) < b.value("time_ns", std::int64_t{0});
        });
        // Cut only after the merge: with a limit of 3, times 10 and 40 from one camera and 20 and
        // 30 from another give 10, 20 and 30.
        if (events.size() > q.limit)
            events.resize(q.limit);
        reply(res, 200, json{{"events", events}}.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    only("/api/events", "GET");

    s.Get("/api/counts", [this](const httplib::Request& req, httplib::Response& res) {
        // Unknown keys are refused, so that a misspelt "camera" does not quietly return the counts
        // of all cameras.
        for (const auto& [key, value] : req.params)
            if (key != "camera")
                return reply(res, 400, error_body("unknown parameter " + pelmora_tool::printable(key)));
        std::vector<std::shared_ptr<Camera>> from;
        if (req.has_param("camera")) {
            const std::string name = req.get_param_value("camera");
            const auto c = valid_camera_name(name) ? find(name) : nullptr;
            if (!c)
                return reply(res, 404, error_body("no camera named " + pelmora_tool::printable(name)));
            from.push_back(c);
        } else {
            from = cameras();
        }
        ordered_json list = ordered_json::array();
        for (const auto& c : from)
            list.push_back(counts_json(c->view()));
        reply(res, 200, dump({{"cameras", list}}));
    });
    only("/api/counts", "GET");

    // The page and its script, under a policy that allows nothing from elsewhere.
    const auto page = [](const char* body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(body, type);
        };
    };
    s.Get("/", page(kPageHtml, "text/html; charset=utf-8"));
    only("/", "GET");
    s.Get("/page.js", page(kPageJs, "text/javascript; charset=utf-8"));
    only("/page.js", "GET");

    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        // 0.0.4 is the version of the Prometheus text format, not of this service; scrapers choose
        // their parser by it.
        res.set_content(metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    only("/metrics", "GET");
}

} // namespace pelmora_serve
