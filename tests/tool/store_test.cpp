// --store and query on real SQLite files: the stored events come back as
// the run's JSON Lines byte for byte; the filters; bad URLs, files, schemas
// and times; SQL in the query's parameters; the queue's bound while the
// store is locked by another connection.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <sqlite3.h>

#include "event_store.h"
#include "store_sink.h"
#include "tool_run.h"

namespace tool_test {
namespace {

using pelmora_tool::EventStore;
using pelmora_tool::StoreCounts;
using pelmora_tool::StoreSink;

// The lines of `text` but the scene records.
std::string without_scene_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find("\"event\":\"scene\"") == std::string::npos)
            kept += line + '\n';
    return kept;
}

// Runs SQL on its own connection to `path`: "" or the error.
std::string exec_sql(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        error = "cannot open";
    else if (char* message = nullptr; sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : "error";
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return error;
}

int lines_of(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class Store : public ScratchTest {
protected:
    std::string url(const std::string& name = "events.db") const { return "sqlite://" + (dir_ / name).string(); }

    // A run into the store and the events file `events`.
    RunResult run(std::vector<std::string> args, const std::string& events, const std::string& store) {
        args.insert(args.end(), {"--quiet", "--events", (dir_ / events).string(), "--store", store});
        return run_tool(args, dir_);
    }
    RunResult query(std::vector<std::string> args) {
        args.insert(args.begin(), "query");
        return run_tool(args, dir_);
    }
    const std::vector<std::string> counting_{"--line", "door=0,120,320,120",
                                             "--line", "v=160,0,160,240",
                                             "--zone", "box=100,80,220,80,220,160,100,160"};
};

// The store gives back what the events file has, but its scene record.
TEST_F(Store, QueryGivesTheRunsEventsByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string format; // the run's --format; query's csv is its mot
    };
    std::vector<std::string> counted{"--demo"};
    counted.insert(counted.end(), counting_.begin(), counting_.end());
    const std::vector<Case> cases{
        {"demo", {"--demo"}, "jsonl"},
        {"counting demo", counted, "jsonl"},
        {"vtest", {vtest_path(), "--frames", "100"}, "jsonl"},
        {"vtest with a zone", {vtest_path(), "--frames", "100", "--zone", "hall=0,0,400,0,400,576,0,576"}, "jsonl"},
        {"demo as MOT", {"--demo"}, "mot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = std::string(c.name) + ".db";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", c.format});
        const auto r = run(args, "events.out", "sqlite:" + (dir_ / db).string());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string events = read_text(dir_ / "events.out");
        const auto q = query({url(db), "--format", c.format == "mot" ? "csv" : "jsonl"});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_GT(lines_of(q.out), 10);
        EXPECT_EQ(q.out, without_scene_lines(events));
        // The counting kinds went through the store too.
        EXPECT_EQ(q.out.find("\"event\":\"cross\"") != std::string::npos, c.name == std::string("counting demo"));
        EXPECT_EQ(q.out.find("\"dwell_ns\"") != std::string::npos, c.name == std::string("vtest with a zone"));
    }
}

// Two cameras in one store: each filter against the same selection made
// from the events files.
TEST_F(Store, FiltersSelectByCameraTimeAndKind) {
    ASSERT_EQ(run({"--demo", "--camera", "gate"}, "gate.jsonl", url()).status, 0);
    std::vector<std::string> counted{"--demo", "--camera", "yard"};
    counted.insert(counted.end(), counting_.begin(), counting_.end());
    ASSERT_EQ(run(counted, "yard.jsonl", url()).status, 0);

    struct Line {
        std::string camera, text;
        nlohmann::json j;
    };
    std::vector<Line> all;
    for (const std::string camera : {"gate", "yard"}) {
        std::istringstream in(without_scene_lines(read_text(dir_ / (camera + ".jsonl"))));
        std::string line;
        while (std::getline(in, line))
            all.push_back({camera, line + '\n', nlohmann::json::parse(line)});
    }
    // The store's order: time, then run (gate's first), then the run's order.
    std::stable_sort(all.begin(), all.end(), [](const Line& a, const Line& b) {
        return a.j["time_ns"].get<long long>() < b.j["time_ns"].get<long long>();
    });
    const long long t1 = 1000000000, t2 = 2000000000; // the demo's second and third seconds
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Line&)> keep;
    };
    const std::vector<Case> cases{
        {{}, [](const Line&) { return true; }},
        {{"--camera", "gate"}, [](const Line& l) { return l.camera == "gate"; }},
        {{"--camera", "yard", "--event", "cross"}, [](const Line& l) { return l.j["event"] == "cross"; }},
        {{"--event", "update"}, [](const Line& l) { return l.j["event"] == "update"; }},
        {{"--event", "remove"}, [](const Line& l) { return l.j["event"] == "remove"; }},
        {{"--event", "split", "--camera", "gate"},
         [](const Line& l) { return l.camera == "gate" && l.j["event"] == "split"; }},
        {{"--after", std::to_string(t1)}, [&](const Line& l) { return l.j["time_ns"] >= t1; }},
        {{"--before", "1970-01-01T00:00:02Z"}, [&](const Line& l) { return l.j["time_ns"] < t2; }},
        {{"--after", "1970-01-01T01:00:01+01:00", "--before", "1970-01-01T00:00:02.000000000Z", "--camera", "gate"},
         [&](const Line& l) { return l.camera == "gate" && l.j["time_ns"] >= t1 && l.j["time_ns"] < t2; }},
        {{"--camera", "nobody"}, [](const Line&) { return false; }},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (const Line& l : all)
            if (c.keep(l))
                expected += l.text;
        std::vector<std::string> args{url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto q = query(args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out, expected);
    }
    // The time filters cut inside the run: neither keeps all or nothing.
    EXPECT_NE(query({url(), "--after", std::to_string(t1)}).out, query({url()}).out);
    EXPECT_FALSE(query({url(), "--after", std::to_string(t1), "--before", std::to_string(t2)}).out.empty());
}

// Bad URLs, files, schemas and times: one line and the status; the
// query's parameters holding SQL match nothing and leave the file as it was.
TEST_F(Store, BadInputIsRefusedWithOneLine) {
    ASSERT_EQ(run({"--demo", "--camera", "gate"}, "gate.jsonl", url()).status, 0);
    write_file(dir_ / "corrupt.db", std::string(8192, 'x'));
    ASSERT_EQ(run({"--demo"}, "newer.jsonl", url("newer.db")).status, 0);
    ASSERT_EQ(exec_sql(dir_ / "newer.db", "UPDATE schema_version SET version = 99"), "");
    const std::string before = read_text(dir_ / "events.db");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
        bool matches_nothing = false;
    };
    const std::string demo = "--demo";
    const std::vector<Case> cases{
        {{demo, "--store", "sqlite://user:secret@host/" + (dir_ / "x.db").string()}, 2, "password"},
        {{demo, "--store", "postgresql://user:secret@localhost/events"}, 2, "password"},
        {{demo, "--store", "postgresql://localhost/events"}, 2, "not built yet"},
        {{demo, "--store", "mysql:///" + (dir_ / "x.db").string()}, 2, "unknown scheme \"mysql\""},
        {{demo, "--store", (dir_ / "x.db").string()}, 2, "expected sqlite:///ABSOLUTE/PATH"},
        {{demo, "--store", "sqlite://host/x.db"}, 2, "not a path"},
        {{demo, "--store", "sqlite:" + (dir_ / "x.db").string() + "?mode=ro"}, 2, "path only"},
        {{demo, "--store", url(), "--store-queue", "0"}, 2, "--store-queue"},
        {{demo, "--store", url("corrupt.db")}, 1, "corrupt.db"},
        {{"query", url("corrupt.db")}, 1, "corrupt.db"},
        {{demo, "--store", url("newer.db")}, 1, "schema version 99, newer"},
        {{"query", url("newer.db")}, 1, "schema version 99, newer"},
        {{"query", url("missing.db")}, 1, "no such store"},
        {{"query", "ftp://host/x.db"}, 2, "unknown scheme"},
        {{"query", url(), "--after", "99999999999999999999"}, 2, "out of range"},
        {{"query", url(), "--before", "2263-01-01T00:00:00Z"}, 2, "out of range"},
        {{"query", url(), "--after", "1600-01-01T00:00:00Z"}, 2, "out of range"},
        {{"query", url(), "--after", "2027-02-30T00:00:00Z"}, 2, "is not a time"},
        {{"query", url(), "--after", "2027-01-04T25:00:00Z"}, 2, "is not a time"},
        {{"query", url(), "--after", "2027-01-04T20:00:00"}, 2, "is not a time"},
        {{"query", url(), "--after", "-5"}, 2, "is not a time"},
        {{"query", url(), "--format", "xml"}, 2, "xml"},
        // SQL in every parameter: a name that matches nothing, or a refusal.
        {{"query", url(), "--camera", "gate' OR '1'='1"}, 0, "", true},
        {{"query", url(), "--camera", "x'; DROP TABLE events; --"}, 0, "", true},
        {{"query", url(), "--camera", "%"}, 0, "", true},
        {{"query", url(), "--event", "update' OR 1=1 --"}, 2, "--event"},
        {{"query", url(), "--after", "0; DELETE FROM events"}, 2, "is not a time"},
        {{"query", url(), "--before", "1 OR 1=1"}, 2, "is not a time"},
        {{"query", url() + "'; DROP TABLE events; --"}, 1, "no such store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run_tool(c.args, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(lines_of(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        }
        if (c.matches_nothing) {
            EXPECT_EQ(r.out, "");
        }
    }
    // Nothing changed the store, and it still gives its events.
    EXPECT_EQ(read_text(dir_ / "events.db"), before);
    EXPECT_EQ(query({url(), "--camera", "gate"}).out, without_scene_lines(read_text(dir_ / "gate.jsonl")));
    EXPECT_EQ(read_text(dir_ / "corrupt.db"), std::string(8192, 'x')) << "a file that is no store was changed";
}

// A folder the run may not write: the store cannot be made, said in one line.
TEST_F(Store, ReadOnlyFolderIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a run as another user needs root";
    chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "ro");
    chmod((dir_ / "ro").c_str(), 0755);
    const auto r = run_tool_as(65534,
                               {"--demo", "--quiet", "--events", "/dev/null", "--store",
                                "sqlite://" + (dir_ / "ro" / "events.db").string()},
                               dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(r.err), 1) << r.err;
    EXPECT_NE(r.err.find((dir_ / "ro" / "events.db").string()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "ro" / "events.db"));
}

// A migrated store keeps its version; a second run adds a run of its own.
TEST_F(Store, SchemaIsVersionedAndRunsAddUp) {
    ASSERT_EQ(run({"--demo"}, "a.jsonl", url()).status, 0);
    EventStore store;
    std::string error;
    ASSERT_EQ(store.open(url(), false, error), 0) << error;
    EXPECT_EQ(store.schema_version(), pelmora_tool::kStoreSchemaVersion);
    ASSERT_EQ(run({"--demo", "--frames", "40"}, "b.jsonl", url()).status, 0);
    long long first = 0, second = 0;
    ASSERT_EQ(store.query({},
                          [&](const pelmora_tool::StoredEvent& e) {
                              ++(e.run == 1 ? first : second);
                              return true;
                          }),
              "");
    EXPECT_EQ(first, lines_of(without_scene_lines(read_text(dir_ / "a.jsonl"))));
    EXPECT_EQ(second, lines_of(without_scene_lines(read_text(dir_ / "b.jsonl"))));
}

// With the store locked by another connection, the queue keeps its bound
// by dropping the oldest; once the lock goes, the newest are written.
TEST_F(Store, FullQueueDropsTheOldestWhileTheStoreIsLocked) {
    EventStore store;
    std::string error;
    ASSERT_EQ(store.open(url(), true, error), 0) << error;

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "events.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    pelmora_tool::StoredEvent sample;
    sample.kind = "update";
    const std::size_t keep = 50;
    constexpr int kEvents = 3000;
    StoreCounts counts;
    {
        StoreSink sink(store, "cam", 0, keep * pelmora_tool::queued_size(sample));
        for (int frame = 0; frame < kEvents; ++frame) {
            sink.begin_frame(frame, frame * 1000LL);
            sink.update({1, frame, 0, 4, 4, 16, 0, 0});
            sink.end_frame();
        }
        EXPECT_EQ(sink.counts().written, 0);
        EXPECT_EQ(sink.counts().dropped, static_cast<long long>(kEvents - keep));
        ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sink.finish(std::chrono::seconds(60), counts), "");
    }
    sqlite3_close(other);
    EXPECT_EQ(counts.written, static_cast<long long>(keep));
    EXPECT_EQ(counts.dropped, static_cast<long long>(kEvents - keep));
    EXPECT_EQ(counts.unwritten, 0);
    std::vector<long long> frames;
    ASSERT_EQ(store.query({},
                          [&](const pelmora_tool::StoredEvent& e) {
                              frames.push_back(e.frame);
                              EXPECT_EQ(e.x, e.frame);
                              return true;
                          }),
              "");
    std::vector<long long> newest;
    for (int f = kEvents - static_cast<int>(keep); f < kEvents; ++f)
        newest.push_back(f);
    EXPECT_EQ(frames, newest);
}

// The tool with its store locked the whole run: the frames go on, and the
// end says how many events were dropped and how many not written.
TEST_F(Store, LockedStoreNeverHoldsUpTheRunAndTheLossIsSaid) {
    ASSERT_EQ(run({"--demo", "--frames", "1"}, "first.jsonl", url()).status, 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "events.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto r = run_tool({"--demo", "--events", (dir_ / "events.jsonl").string(), "--store", url(),
                             "--store-queue", "0.002", "--store-flush-timeout", "0.3"},
                            dir_);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(r.status, 0) << r.err;
    // (std::regex trips GCC's uninitialized-use warning under the sanitizers.)
    const std::size_t at = r.err.find("store: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    long long written = -1, dropped = -1, unwritten = -1;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at,
                          "store: %lld events written, %lld dropped (the oldest, the queue was full), %lld not "
                          "written within the flush timeout",
                          &written, &dropped, &unwritten),
              3)
        << r.err;
    EXPECT_NE(r.err.find("not written within the flush timeout"), std::string::npos) << r.err;
    EXPECT_EQ(written, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(unwritten, 0);
    EXPECT_EQ(written + dropped + unwritten, lines_of(without_scene_lines(read_text(dir_ / "events.jsonl"))));
    EXPECT_EQ(query({url()}).out, without_scene_lines(read_text(dir_ / "first.jsonl")))
        << "events of the locked run were written";
}

} // namespace
} // namespace tool_test
