// file_run.h - the run of a file input (a video, masks, the demo): every
// output checked before the first frame and put in place at the end.
#ifndef PELMORA_TOOLS_FILE_RUN_H
#define PELMORA_TOOLS_FILE_RUN_H

#include "counting.h"
#include "event_sink.h"
#include "mqtt_publisher.h"
#include "run_config.h"
#include "run_signals.h"

namespace pelmora_tool {

// Runs `config` to the input's end (or --frames) and returns the exit
// status; `mqtt`, when not null, publishes each frame's events. A stop
// signal ends it with 128 + its number and leaves no output behind.
// `store`, when not null, gets the events after the others.
int run_file(const RunConfig& config, Counting& counting, MqttPublisher* mqtt, const RunSignals& signals,
             EventSink* store = nullptr);

} // namespace pelmora_tool

#endif
