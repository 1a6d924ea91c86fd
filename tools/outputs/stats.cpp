// stats.cpp - the health record and its meter.
#include "stats.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace pelmora_tool {

namespace {

// Two decimals are all an operator reads; keeps the line short.
double rounded(double v) { return std::isfinite(v) ? std::round(v * 100.0) / 100.0 : 0.0; }

} // namespace

std::string stats_json(const LiveStats& s, const StatsExtra& extra) {
    // The ordered type keeps the keys in the order they are assigned here.
    nlohmann::ordered_json j;
    j["camera"] = s.camera;
    j["time_ns"] = s.time_ns;
    j["input_fps"] = rounded(s.input_fps);
    j["processed_fps"] = rounded(s.processed_fps);
    j["frames"] = s.frames;
    j["processed"] = s.processed;
    j["skipped"] = s.skipped;
    j["reconnects"] = s.reconnects;
    // A negative value is record()'s mark for no frame so far and becomes null, so it cannot be
    // read as an age.
    if (s.seconds_since_frame < 0)
        j["seconds_since_frame"] = nullptr;
    else
        j["seconds_since_frame"] = rounded(s.seconds_since_frame);
    j["live_tracks"] = s.live_tracks;
    for (const auto& [key, value] : extra)
        j[key] = value;
    // Set after the extras, so an extra key of the same name cannot change its value.
    j["final"] = s.final;
    // Writes a single line; invalid UTF-8, say in a camera name, is replaced instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LiveStats StatsMeter::record(const StatsCounts& c, clock::time_point now) const {
    LiveStats s;
    s.camera = camera_;
    s.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    const double span = std::chrono::duration<double>(now - last_).count();
    // Rates cover the time since the last send: 50 more frames in 2 seconds give 25. Without
    // elapsed time the division is skipped.
    if (span > 0) {
        s.input_fps = static_cast<double>(c.frames - frames_at_last_) / span;
        s.processed_fps = static_cast<double>(c.processed - processed_at_last_) / span;
    }
    s.frames = c.frames;
    s.processed = c.processed;
    s.skipped = c.skipped;
    s.reconnects = c.reconnects;
    s.seconds_since_frame = c.last_frame == clock::time_point{}
                                ? -1.0
                                : std::chrono::duration<double>(now - c.last_frame).count();
    s.live_tracks = c.live_tracks;
    return s;
}

// The baseline moves only after the record is built and delivered; moved earlier, both rates would
// be measured over no time.
void StatsMeter::send(const StatsCounts& counts, clock::time_point now, bool final) {
    LiveStats s = record(counts, now);
    s.final = final;
    for (const auto& sink : sinks_)
        sink(s);
    last_ = now;
    frames_at_last_ = counts.frames;
    processed_at_last_ = counts.processed;
}

void StatsMeter::tick(const StatsCounts& counts, clock::time_point now) {
    // Calls before the interval is up change nothing, so their frames count towards the next
    // record.
    if (!sinks_.empty() && std::chrono::duration<double>(now - last_).count() >= interval_)
        send(counts, now, false);
}

void StatsMeter::finish(const StatsCounts& counts, clock::time_point now) {
    // Ignores the interval, so a short run still sends one record.
    if (!sinks_.empty())
        send(counts, now, true);
}

} // namespace pelmora_tool
