// event_store.cpp - the SQLite store: its URL, schema, migrations, writes and queries.
#include "event_store.h"

#include <charconv>
#include <filesystem>

#include <sqlite3.h>

namespace pelmora_tool {

namespace {

// Each step takes the schema from its index to the next version. The SQL
// is plain: it runs on PostgreSQL as it stands.
const char* const kMigrations[] = {
    "CREATE TABLE cameras (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, camera_id INTEGER NOT NULL REFERENCES cameras(id),"
    " started_ns BIGINT NOT NULL);"
    "CREATE TABLE events (run_id INTEGER NOT NULL REFERENCES runs(id), camera_id INTEGER NOT NULL"
    " REFERENCES cameras(id), frame BIGINT NOT NULL, seq INTEGER NOT NULL, time_ns BIGINT NOT NULL,"
    " kind TEXT NOT NULL, track_id INTEGER NOT NULL, x INTEGER, y INTEGER, width INTEGER, height INTEGER,"
    " area BIGINT, vx_q16 INTEGER, vy_q16 INTEGER, name TEXT, direction TEXT, dwell_ns BIGINT, ids TEXT,"
    " PRIMARY KEY (run_id, frame, seq));"
    "CREATE INDEX events_time ON events (time_ns);"
    "CREATE INDEX events_camera_kind ON events (camera_id, kind, time_ns);",
};
constexpr int kKnown = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
// Ties the list to the version in the header: a step added without raising kStoreSchemaVersion
// does not compile. Add new steps at the end, because stores already made have run the earlier
// ones.
static_assert(kKnown == kStoreSchemaVersion);

// A prepared statement, finalized when it goes.
class Statement {
public:
    // When preparing fails, s_ stays null, which sqlite3_finalize accepts. Callers must test ok()
    // before they bind or step.
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Statement() { sqlite3_finalize(s_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return s_; }
    void bind(int i, long long v) { sqlite3_bind_int64(s_, i, v); }
    // Parameters count from 1, while the columns in text() and integer() count from 0.
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of join_ids()
    // may be passed.
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bind_null(int i) { sqlite3_bind_null(s_, i); }
    // NULL becomes an empty string. The text is copied because SQLite's pointer lasts only until
    // the next step or finalize.
    std::string text(int i) const {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    }
    long long integer(int i) const { return sqlite3_column_int64(s_, i); }

private:
    sqlite3_stmt* s_ = nullptr;
    int rc_ = SQLITE_OK;
};

// The connection gives extended result codes, whose low byte is the primary code:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

} // namespace

std::string parse_store_url(const std::string& url, std::string& path) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return "--store " + url + ": expected sqlite:///ABSOLUTE/PATH or sqlite:RELATIVE/PATH";
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string rest = url.substr(colon + 1);
    // A password on the command line is seen by ps, and URLs go into messages.
    if (rest.starts_with("//")) {
        const std::string authority = rest.substr(2, rest.find('/', 2) - 2);
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
            return "--store: a password in the URL is refused (it would show in ps and in messages)";
    }
    if (scheme == "postgresql" || scheme == "postgres")
        return "--store: PostgreSQL stores are not built yet; use sqlite:///PATH";
    if (scheme != "sqlite")
        return "--store: unknown scheme \"" + scheme + "\"; use sqlite:///ABSOLUTE/PATH or sqlite:RELATIVE/PATH";
    if (rest.find('?') != std::string::npos || rest.find('#') != std::string::npos)
        return "--store: a sqlite URL takes a path only (no ? or #)";
    if (rest.starts_with("//")) {
        if (rest.size() < 3 || rest[2] != '/')
            return "--store: sqlite://HOST is not a path; use sqlite:///ABSOLUTE/PATH";
        rest = rest.substr(2);
    }
    if (rest.empty() || rest.back() == '/')
        return "--store: the URL names no file";
    path = rest;
    return "";
}

std::string join_ids(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) {
        if (!text.empty())
            text += ',';
        text += std::to_string(id);
    }
    return text;
}

// Undoes join_ids(): "3,7" gives 3 and 7, and an empty text gives no ids. Reading stops at the
// first piece that is no number or does not fit an int, and the ids before it are kept.
std::vector<int> split_ids(const std::string& text) {
    std::vector<int> ids;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        int v = 0;
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc())
            break;
        ids.push_back(v);
        p = r.ptr;
        if (p < end && *p == ',')
            ++p;
    }
    return ids;
}

// sqlite3_close accepts null, and it refuses to close while statements are unfinalized; the
// methods here keep theirs as locals, so those are gone by now.
EventStore::~EventStore() { sqlite3_close(db_); }

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// call, ROLLBACK included.
std::string EventStore::problem(const std::string& what) const {
    return path_ + ": " + what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

// Returns 0 when the store is ready, 2 for a bad URL and 1 when the file cannot be used, with
// error set in both failures.
int EventStore::open(const std::string& url, bool write, std::string& error) {
    if (std::string bad = parse_store_url(url, path_); !bad.empty()) {
        error = bad;
        return 2;
    }
    if (!write && !std::filesystem::exists(path_)) {
        error = path_ + ": no such store";
        return 1;
    }
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one
    // EventStore at the same time. After a failed open db_ usually still holds a handle, which
    // problem() reads and the destructor closes.
    if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = problem("cannot open the store");
        return 1;
    }
    sqlite3_extended_result_codes(db_, 1);
    // A writer of another run waits a little for the lock; the sink's thread retries.
    sqlite3_busy_timeout(db_, write ? 50 : 5000);
    if (write) {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || sqlite3_step(wal.get()) != SQLITE_ROW) {
            error = problem("not a store that can be written");
            return 1;
        }
    }
    // The version table, when there is one, says what the file holds.
    Statement tables(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    // count(*) gives one row even in an empty database, so a missing row is an error and not a
    // sign of a new file.
    if (!tables.ok() || sqlite3_step(tables.get()) != SQLITE_ROW) {
        error = problem("not a store");
        return 1;
    }
    if (tables.integer(0) == 1) {
        Statement v(db_, "SELECT max(version) FROM schema_version");
        if (!v.ok() || sqlite3_step(v.get()) != SQLITE_ROW) {
            error = problem("cannot read the schema version");
            return 1;
        }
        version_ = static_cast<int>(v.integer(0));
    }
    // A newer schema is refused for reading too, since its tables may not fit the queries here.
    if (version_ > kStoreSchemaVersion) {
        error = path_ + ": the store has schema version " + std::to_string(version_) + ", newer than this " +
                "pelmora-track knows (" + std::to_string(kStoreSchemaVersion) + "): use a newer pelmora-track";
        return 1;
    }
    if (version_ < kStoreSchemaVersion) {
        // A reader has opened the file read-only and cannot migrate it; version 0 stands for a
        // file without a schema.
        if (!write) {
            error = path_ + (version_ == 0 ? ": not a store (no schema)"
                                           : ": the store's schema is older; a run with --store migrates it");
            return 1;
        }
        if (std::string bad = migrate(); !bad.empty()) {
            error = bad;
            return 1;
        }
    }
    return 0;
}

// All steps and the version number go into one transaction, so a failure leaves the file at its
// old version.
std::string EventStore::migrate() {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return problem("cannot migrate the schema");
    // The message is taken first, because the ROLLBACK would replace the connection's error text.
    auto fail = [this](const std::string& what) {
        std::string why = problem(what);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return why;
    };
    if (version_ == 0 && sqlite3_exec(db_, "CREATE TABLE schema_version (version INTEGER NOT NULL)", nullptr, nullptr,
                                      nullptr) != SQLITE_OK)
        return fail("cannot make the version table");
    // Step v leads from version v to v + 1, so a store at version 0 starts with kMigrations[0],
    // and a failure there names version 1.
    for (int v = version_; v < kStoreSchemaVersion; ++v)
        if (sqlite3_exec(db_, kMigrations[v], nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail("cannot migrate to schema version " + std::to_string(v + 1));
    // Prepared only now, as preparing fails while schema_version does not exist. Deleting before
    // inserting keeps the table at one row.
    Statement del(db_, "DELETE FROM schema_version");
    Statement ins(db_, "INSERT INTO schema_version (version) VALUES (?)");
    if (!del.ok() || sqlite3_step(del.get()) != SQLITE_DONE || !ins.ok())
        return fail("cannot write the schema version");
    ins.bind(1, kStoreSchemaVersion);
    if (sqlite3_step(ins.get()) != SQLITE_DONE)
        return fail("cannot write the schema version");
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("cannot migrate the schema");
    // Set only after the commit, so version_ does not run ahead of the file.
    version_ = kStoreSchemaVersion;
    return "";
}

// Returns the new run's id, or -1 with error set. It begins no transaction itself: called after
// begin_write(), its rows are committed by write() together with the events, and a failure here
// rolls the whole transaction back.
long long EventStore::add_run(const std::string& camera, std::int64_t started_ns, std::string& error) {
    auto fail = [&](const std::string& what) {
        error = problem(what);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1LL;
    };
    long long camera_id = -1;
    {
        Statement find(db_, "SELECT id FROM cameras WHERE name = ?");
        if (!find.ok())
            return fail("cannot read the cameras");
        find.bind(1, camera);
        if (sqlite3_step(find.get()) == SQLITE_ROW)
            camera_id = find.integer(0);
    }
    // Ids start at 1, since coalesce turns the NULL maximum of an empty table into 0, so a
    // negative value can only mean that the name was not found. With a highest id of 4 the new
    // camera gets 5.
    if (camera_id < 0) {
        Statement add(db_, "INSERT INTO cameras (id, name) SELECT coalesce(max(id), 0) + 1, ? FROM cameras");
        if (!add.ok())
            return fail("cannot add the camera");
        add.bind(1, camera);
        if (sqlite3_step(add.get()) != SQLITE_DONE)
            return fail("cannot add the camera");
        // An INTEGER PRIMARY KEY is the rowid itself, so this is the id the insert has just
        // chosen.
        camera_id = sqlite3_last_insert_rowid(db_);
    }
    Statement run(db_,
                  "INSERT INTO runs (id, camera_id, started_ns) SELECT coalesce(max(id), 0) + 1, ?, ? FROM runs");
    if (!run.ok())
        return fail("cannot add the run");
    run.bind(1, camera_id);
    run.bind(2, static_cast<long long>(started_ns));
    if (sqlite3_step(run.get()) != SQLITE_DONE)
        return fail("cannot add the run");
    return sqlite3_last_insert_rowid(db_);
}

// Returns "" once the transaction is open, "busy" when another connection holds the lock and the
// caller may try again, or a message for any other error. IMMEDIATE takes the write lock now, so
// the wait falls here and not in the middle of a batch.
std::string EventStore::begin_write() {
    const int begun = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (busy(begun))
        return "busy";
    return begun == SQLITE_OK ? "" : problem("cannot write");
}

// Needs the transaction from begin_write() and ends it either way: every event is committed, or a
// failure rolls back the batch and what add_run() added in it.
std::string EventStore::write(const std::vector<StoredEvent>& events) {
    auto fail = [this](const std::string& what) {
        std::string why = problem(what);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return why;
    };
    // The camera is taken from the run's row, so the run must already be in runs. camera_id uses
    // no parameter, which puts the later numbers one behind their columns; the run is bound twice,
    // as 1 and as 18.
    Statement ins(db_, "INSERT INTO events (run_id, camera_id, frame, seq, time_ns, kind, track_id, x, y, width,"
                       " height, area, vx_q16, vy_q16, name, direction, dwell_ns, ids)"
                       " SELECT ?, camera_id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM runs WHERE id = ?");
    if (!ins.ok())
        return fail("cannot write");
    for (const StoredEvent& e : events) {
        sqlite3_reset(ins.get());
        // A reset keeps the old bindings. Without this, a "cross" after an "update" would be
        // stored with the update's box and speed.
        sqlite3_clear_bindings(ins.get());
        ins.bind(1, e.run);
        ins.bind(2, e.frame);
        ins.bind(3, e.seq);
        ins.bind(4, static_cast<long long>(e.time_ns));
        ins.bind(5, e.kind);
        ins.bind(6, e.track_id);
        // Other kinds leave these columns NULL, which query() reads back as 0.
        if (e.kind == "update") {
            ins.bind(7, e.x);
            ins.bind(8, e.y);
            ins.bind(9, e.width);
            ins.bind(10, e.height);
            ins.bind(11, e.area);
            ins.bind(12, e.vx_q16);
            ins.bind(13, e.vy_q16);
        }
        // These three kinds store even an empty name as text; for others an empty name stays NULL.
        if (!e.name.empty() || e.kind == "cross" || e.kind == "enter" || e.kind == "exit")
            ins.bind(14, e.name);
        if (!e.direction.empty())
            ins.bind(15, e.direction);
        if (e.kind == "exit")
            ins.bind(16, static_cast<long long>(e.dwell_ns));
        if (e.kind == "split" || e.kind == "merge")
            ins.bind(17, join_ids(e.ids));
        ins.bind(18, e.run);
        // The primary key is run, frame and seq, so a repeated triple fails here and takes the
        // whole batch with it.
        if (const int rc = sqlite3_step(ins.get()); rc != SQLITE_DONE)
            return fail("cannot write an event");
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("cannot commit");
    return "";
}

// Hands over each event as it is read, ordered by time and then by run, frame and seq. It returns
// "" on success, also when the callback stops it early.
std::string EventStore::query(const StoreFilter& f, const std::function<bool(const StoredEvent&)>& each) {
    // Each filter takes two parameters: a NULL in the first switches it off, and the second is the
    // value compared. The time range includes its start but not its end: 100 to 200 matches 100
    // and 199, not 200.
    Statement q(db_, "SELECT e.run_id, e.frame, e.seq, e.time_ns, e.kind, e.track_id, e.x, e.y, e.width, e.height,"
                     " e.area, e.vx_q16, e.vy_q16, e.name, e.direction, e.dwell_ns, e.ids"
                     " FROM events e JOIN cameras c ON c.id = e.camera_id"
                     " WHERE (? IS NULL OR c.name = ?) AND (? IS NULL OR e.kind = ?)"
                     " AND (? IS NULL OR e.time_ns >= ?) AND (? IS NULL OR e.time_ns < ?)"
                     " ORDER BY e.time_ns, e.run_id, e.frame, e.seq");
    if (!q.ok())
        return problem("cannot read the events");
    const auto text = [&q](int i, const std::string& v) {
        if (v.empty()) {
            q.bind_null(i);
            q.bind_null(i + 1);
        } else {
            q.bind(i, v);
            q.bind(i + 1, v);
        }
    };
    // An unset optional switches the bound off, so 0 remains a usable time.
    const auto time = [&q](int i, const std::optional<std::int64_t>& v) {
        if (!v) {
            q.bind_null(i);
            q.bind_null(i + 1);
        } else {
            q.bind(i, static_cast<long long>(*v));
            q.bind(i + 1, static_cast<long long>(*v));
        }
    };
    text(1, f.camera);
    text(3, f.kind);
    time(5, f.after);
    time(7, f.before);
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        StoredEvent e;
        e.run = q.integer(0);
        e.frame = q.integer(1);
        e.seq = static_cast<int>(q.integer(2));
        e.time_ns = q.integer(3);
        e.kind = q.text(4);
        e.track_id = static_cast<int>(q.integer(5));
        e.x = static_cast<int>(q.integer(6));
        e.y = static_cast<int>(q.integer(7));
        e.width = static_cast<int>(q.integer(8));
        e.height = static_cast<int>(q.integer(9));
        e.area = q.integer(10);
        e.vx_q16 = static_cast<int>(q.integer(11));
        e.vy_q16 = static_cast<int>(q.integer(12));
        e.name = q.text(13);
        e.direction = q.text(14);
        e.dwell_ns = q.integer(15);
        e.ids = split_ids(q.text(16));
        // A false answer ends the reading, and the destructor of q finalizes the statement in
        // mid-result.
        if (!each(e))
            return "";
    }
    // The loop also ends on an error, and events handed over before it are not taken back.
    return rc == SQLITE_DONE ? "" : problem("cannot read the events");
}

} // namespace pelmora_tool
