// store_run.h - --store for a run (the store opened, the sink, its end said)
// and the query subcommand that reads a store back as the events file.
#ifndef PELMORA_TOOLS_STORE_RUN_H
#define PELMORA_TOOLS_STORE_RUN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "event_store.h"
#include "store_sink.h"

namespace pelmora_tool {

struct RunConfig;

// The run's store and its sink, when --store is given.
struct StoreOutput {
    EventStore store;
    std::unique_ptr<StoreSink> sink;
};

// Opens --store for the run's camera: 0, or the exit status with its message said.
int open_store_output(const RunConfig& config, StoreOutput& out);
// Flushes the queue within --store-flush-timeout and says what was lost;
// the status to exit with (1 for a store that failed a run that did not).
int finish_store_output(StoreOutput& out, const RunConfig& config, int status);

// The query subcommand's arguments.
struct QueryArgs {
    std::string store, camera, after, before, event;
    std::string format = "jsonl";
};

// Nanoseconds since the epoch from RFC 3339 (2027-01-04T20:00:00.5Z,
// +01:00 offsets) or digits: "" or why not.
std::string parse_time(const std::string& text, std::int64_t& ns);

// Writes the stored events as the run's events file had them: the exit status.
int run_query(const QueryArgs& args, std::ostream& out);

} // namespace pelmora_tool

#endif
