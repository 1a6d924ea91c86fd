// event_store.h - the events kept in a database: SQLite now, named by a URL
// so that another server can take its place. The same SQL runs on both
// (plain types; only the pragmas are SQLite's).
//
// Tables: schema_version(version), cameras(id, name), runs(id, camera_id,
// started_ns) and events, one row per event of the four tracker kinds and
// the three counting kinds, in the order of the run (run, frame, seq).
#ifndef PELMORA_TOOLS_EVENT_STORE_H
#define PELMORA_TOOLS_EVENT_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace pelmora_tool {

// The schema this program writes and reads; an older store is migrated.
constexpr int kStoreSchemaVersion = 1;

// One stored event: the columns of a row of events.
struct StoredEvent {
    long long run = 0;
    long long frame = 0;
    int seq = 0; // its place among the frame's events
    std::int64_t time_ns = 0;
    std::string kind; // update, split, merge, remove, cross, enter, exit
    int track_id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    long long area = 0;
    int vx_q16 = 0, vy_q16 = 0;
    std::string name;      // the line or zone
    std::string direction; // in or out (cross)
    std::int64_t dwell_ns = 0;
    std::vector<int> ids; // from (merge) or into (split)
};

// What query() selects: "" and nothing mean any.
struct StoreFilter {
    std::string camera, kind;
    std::optional<std::int64_t> after, before; // after <= time_ns < before
};

// The file a store URL names: sqlite:///ABS/PATH or sqlite:RELATIVE.
// "" when good, else why not (a password, another scheme, no path).
std::string parse_store_url(const std::string& url, std::string& path);

class EventStore {
public:
    EventStore() = default;
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Opens (for writing: creates and migrates) the store at `url`: 0, or
    // the exit status (2 for the URL, 1 for the file) with `error` set.
    int open(const std::string& url, bool write, std::string& error);

    // A new run of `camera` (made when new) inside the write begun: its
    // id, or -1 with `error` (the write is then rolled back).
    long long add_run(const std::string& camera, std::int64_t started_ns, std::string& error);

    // Takes the write lock: "" when ours, "busy" when another connection
    // holds it (try again), else the error.
    std::string begin_write();
    // Writes `events` after begin_write() and commits: "" or the error
    // (nothing written).
    std::string write(const std::vector<StoredEvent>& events);

    // The matching events in their order; `each` returning false stops.
    std::string query(const StoreFilter& filter, const std::function<bool(const StoredEvent&)>& each);

    int schema_version() const { return version_; }

private:
    std::string migrate();
    std::string problem(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::string path_;
    int version_ = 0;
};

// "1,2,3" and back: the from and into ids as one text column.
std::string join_ids(const std::vector<int>& ids);
std::vector<int> split_ids(const std::string& text);

} // namespace pelmora_tool

#endif
