// live_driver.cpp - the tool's live run.
#include "live_driver.h"

#include "messages.h"
#include "watch_sets.h"

namespace pelmora_tool {

int run_live_config(const RunConfig& opt, const LiveTarget& live, MqttPublisher* mqtt, Counting& counting,
                    RunSignals& signals, StoreOutput* store) {
    LiveRun run;
    run.counting = counting.empty() ? nullptr : &counting;
    run.input = opt.input;
    run.target = live;
    run.settings = opt.live;
    run.settings.source.bg_history = opt.bg_history;
    run.settings.source.bg_threshold = opt.bg_threshold;
    run.settings.source.motion = opt.motion;
    run.param = opt.param;
    run.format = opt.format == "mot" ? EventFormat::mot : EventFormat::jsonl;
    run.events = opt.events;
    run.frames = opt.frames;
    run.quiet = opt.quiet;
    // Called by the run once its tracker exists and before the input is opened; a non-zero status
    // ends the run there.
    run.prepare = [&opt] { return apply_sets(opt.sets); };
    run.stop = &signals.stop;
    run.reopen = &signals.reopen;
    // The record names the camera as the topics and events do.
    run.camera = opt.mqtt_settings.camera;
    // The publisher is started before the run, so a refused start returns without opening the
    // input or calling at_end.
    if (mqtt != nullptr) {
        std::string error;
        if (!mqtt->start(opt.mqtt_settings, error))
            return input_error(error);
        run.frame_events = [mqtt](long long frame, std::int64_t time_ns, const std::string& events) {
            mqtt->publish_events(frame, time_ns, events);
        };
        run.stats_extra = [mqtt] {
            const MqttCounts c = mqtt->counts();
            return StatsExtra{{"mqtt_queued", c.queued}, {"mqtt_sent", c.sent}, {"mqtt_dropped", c.dropped}};
        };
        // `extra` is a copy of stats_extra as it stands here, with the MQTT counts alone. The
        // store counts added further down reach the stats file but not the published stats.
        run.stats_sinks.push_back([mqtt, extra = run.stats_extra](const LiveStats& stats) {
            mqtt->publish_stats(stats_json(stats, extra()));
        });
        MqttEnd end;
        end.settings = &opt.mqtt_settings;
        end.flush_timeout = opt.mqtt.flush_timeout;
        end.quiet = opt.quiet;
        end.live = true;
        end.stops = &signals.stops;
        // The lambda is mutable because it fills in stops_before when the run is over: the signal
        // that ended the run must not count as the further one that cuts the flush short.
        run.at_end = [mqtt, end, &signals](int status) mutable {
            // A live run ends by a stop signal, or by itself (its input's end).
            end.stops_before = signals.stop != 0 ? 1 : 0;
            return finish_mqtt(*mqtt, end, status);
        };
    }
    if (store != nullptr && store->sink) {
        run.sinks.push_back(store->sink.get());
        // Wraps the function set for MQTT, if there is one, so that the store's counts follow the
        // MQTT counts in one list.
        run.stats_extra = [sink = store->sink.get(), before = run.stats_extra] {
            StatsExtra extra = before ? before() : StatsExtra{};
            const StoreCounts c = sink->counts();
            extra.insert(extra.end(),
                         {{"store_queued", c.queued}, {"store_written", c.written}, {"store_dropped", c.dropped}});
            return extra;
        };
        // The store is finished first and its status handed on, so a store failure is already in
        // the status that the MQTT end receives. Without MQTT, `before` is empty and the store's
        // status is the result.
        run.at_end = [store, &opt, before = run.at_end](int status) {
            status = finish_store_output(*store, opt, status);
            return before ? before(status) : status;
        };
    }
    return run_live(run);
}

} // namespace pelmora_tool
