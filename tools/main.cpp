// main.cpp - pelmora-track: tracks moving objects in a video or a sequence of
// motion masks and writes the tracker's events.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "file_run.h"
#include "live_driver.h"
#include "messages.h"
#include "mqtt_publisher.h"
#include "options.h"
#include "report_sink.h"
#include "run_config.h"
#include "signals.h"
#include "store_run.h"

using namespace pelmora_tool;

// Takes the command line to one of four ends: the version, a report built from saved events, a
// store query, or a tracking run on live or file input. Each step before the run returns a status,
// and anything but kExitOk ends the process there. A file run's status then passes through closing
// the store and flushing the MQTT queue. A live run that returns normally leaves from inside the
// try block and reaches neither step.
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    RunConfig config;
    CLI::App app{"pelmora-track: tracks moving objects through a video or a sequence of motion masks and writes "
                 "the tracker's events.",
                 "pelmora-track"};
    const Command command = add_options(app, config);
    // An empty optional means carry on; a value is the exit code, even when it is 0.
    if (const std::optional<int> status = parse(app, argc, argv))
        return *status;
    if (config.version) {
        std::cout << generator() << '\n';
        return kExitOk;
    }
    Settled settled;
    if (const int status = settle(command, config, settled, argc, argv); status != kExitOk)
        return status;
    if (*command.report) {
        const ReportArgs& report = *command.report_args;
        return report_from_events(report.events, report.output, report.background, generator(), config.quiet);
    }

    if (*command.query)
        return run_query(*command.query_args, std::cout);

    StoreOutput store;
    if (const int status = open_store_output(config, store); status != kExitOk)
        return status;
    const bool live = settled.live.kind != LiveKind::none;
    RunSignals& signals = run_signals();
    signals.live = live; // SIGHUP reopens the files instead of stopping
    // Comes after signals.live is set, so that a SIGHUP arriving at once already finds the right
    // mode.
    install_signal_handlers();
    std::optional<MqttPublisher> mqtt;
    if (!config.mqtt.url.empty())
        mqtt.emplace();
    int status;
    try {
        // A live run flushes the queue itself, before it may leave at once.
        if (live)
            return run_live_config(config, settled.live, mqtt ? &*mqtt : nullptr, settled.counting, signals,
                                   store.sink ? &store : nullptr);
        status = run_file(config, settled.counting, mqtt ? &*mqtt : nullptr, signals, store.sink.get());
    } catch (const std::exception& e) {
        // An exception becomes a status instead of leaving main, so the store and the queue below
        // are still finished, after a live run that threw as well.
        status = input_error(std::string("unexpected error: ") + e.what());
    }
    status = finish_store_output(store, config, status);
    if (!mqtt)
        return status;
    MqttEnd end;
    end.settings = &config.mqtt_settings;
    end.flush_timeout = config.mqtt.flush_timeout;
    end.quiet = config.quiet;
    // Handed over by address, so a stop that arrives during the flush can still be noticed. With
    // SIGINT (2) a file run ends with 130, which makes stops_before 1; a status of 0 or 1 makes it
    // 0.
    end.stops = &signals.stops;
    // A file run a signal stopped exits 128 + its number.
    end.stops_before = status > 128 ? 1 : 0;
    return finish_mqtt(*mqtt, end, status);
}
