// stats.h - the health record of a run: one JSON line every --stats-interval
// seconds and one at the end, the figures a camera's operator watches.
//
//   {"camera":"door","time_ns":T,"input_fps":24.9,
//    "processed_fps":24.9,"frames":N,"processed":P,"skipped":S,
//    "reconnects":R,"seconds_since_frame":0.04,"live_tracks":L,"final":false}
//
// camera: the camera's name (--camera, or the one its input gives), as the
// MQTT topics have it, never the URL. time_ns: wall
// clock of the record. input_fps, processed_fps: frames the source
// delivered and the tracker analysed per second over the last interval.
// frames, processed, skipped, reconnects: totals since the start (skipped:
// frames delivered but not analysed, because a newer one came first or the
// --every-frame queue was full). seconds_since_frame: since the source's
// last frame (null before the first). live_tracks: tracks known to the
// tracker now. final: true on the record written as the run ends.
//
// Where the records go: StatsMeter::tick() is called from the run loop at
// every turn and calls each sink when an interval has passed; any number of
// sinks can be added (the --stats file is one), each gets the same record
// and renders it with stats_json(), adding the counts of other outputs as
// `extra` (with --mqtt, every sink adds mqtt_queued, mqtt_sent and
// mqtt_dropped).
#ifndef PELMORA_TOOLS_STATS_H
#define PELMORA_TOOLS_STATS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora_tool {

struct LiveStats {
    std::string camera;
    std::int64_t time_ns = 0;
    double input_fps = 0, processed_fps = 0;
    long long frames = 0, processed = 0, skipped = 0, reconnects = 0;
    double seconds_since_frame = -1; // < 0: no frame yet
    long long live_tracks = 0;
    bool final = false;
};

// Integer fields added to a record: the counts of another output.
using StatsExtra = std::vector<std::pair<std::string, long long>>;

// The record as one JSON object on one line, without the newline; `extra`
// adds integer fields after the others (a sink's own counts).
std::string stats_json(const LiveStats& stats, const StatsExtra& extra = {});

// The running totals the loop keeps up to date for the meter.
struct StatsCounts {
    long long frames = 0, processed = 0, skipped = 0, reconnects = 0;
    long long live_tracks = 0;
    // Steady-clock time of the source's last frame; epoch of the clock when none.
    std::chrono::steady_clock::time_point last_frame{};
};

using StatsSink = std::function<void(const LiveStats&)>;

class StatsMeter {
public:
    using clock = std::chrono::steady_clock;
    StatsMeter(std::string camera, double interval_seconds, clock::time_point start = clock::now())
        : camera_(std::move(camera)), interval_(interval_seconds), last_(start) {}
    void add_sink(StatsSink sink) { sinks_.push_back(std::move(sink)); }
    bool has_sinks() const { return !sinks_.empty(); }
    // Sends a record to every sink once `interval` has passed since the last.
    void tick(const StatsCounts& counts, clock::time_point now = clock::now());
    // The last record, `final` set, whatever the time since the one before.
    void finish(const StatsCounts& counts, clock::time_point now = clock::now());
    // The record as of `now` (fps over the time since the last record sent).
    LiveStats record(const StatsCounts& counts, clock::time_point now) const;

private:
    void send(const StatsCounts& counts, clock::time_point now, bool final);

    std::string camera_;
    double interval_;
    clock::time_point last_;
    long long frames_at_last_ = 0, processed_at_last_ = 0;
    std::vector<StatsSink> sinks_;
};

} // namespace pelmora_tool

#endif
