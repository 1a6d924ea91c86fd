// live_driver.h - a live run of the tool's configuration: its options, its
// --set assignments and its MQTT publisher wired to the live run.
#ifndef PELMORA_TOOLS_LIVE_DRIVER_H
#define PELMORA_TOOLS_LIVE_DRIVER_H

#include "counting.h"
#include "mqtt_publisher.h"
#include "run_config.h"
#include "run_signals.h"
#include "store_run.h"

namespace pelmora_tool {

// Runs the live input `live` of `config` until it ends or a signal stops
// it; the store's and the MQTT queues are flushed before the process may
// leave at once.
int run_live_config(const RunConfig& config, const LiveTarget& live, MqttPublisher* mqtt, Counting& counting,
                    RunSignals& signals, StoreOutput* store = nullptr);

} // namespace pelmora_tool

#endif
