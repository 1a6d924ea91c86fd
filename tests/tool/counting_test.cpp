// --line and --zone in the tool: bad definitions refused before any work,
// the counting events after each frame's tracker events and as an
// axis-aligned reading of the updates gives them, the tracker's own events
// and the MOT output unchanged, the counts in the summary and the overlay.
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "tool_run.h"

using namespace tool_test;

namespace {

TEST_F(ScratchTest, BadLinesAndZonesExitTwoWithTheReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--line", "door=5,5,5,5"}, "zero-length line"},
        {{"--zone", "desk=0,0,10,0"}, "at least 3 points"},
        {{"--zone", "bow=0,0,10,10,10,0,0,10"}, "self-intersecting"},
        {{"--line", "door=0,0,10,0", "--zone", "door=0,0,10,0,10,10"}, "duplicate name \"door\""},
        {{"--line", "door=0,0,ten,0"}, "\"ten\" is not a number"},
        {{"--line", "door"}, "expected NAME=X1,Y1,X2,Y2"},
        // Shown escaped, so that the message reads as it is.
        {{"--line", "exit\xe2\x80\xae"
                    "tixe=0,0,10,0"},
         "--line exit\\xe2\\x80\\xaetixe=0,0,10,0: a name may not hold control characters or bidirectional "
         "formatting (U+202E at byte 5)"},
        {{"--zone", "z\xe2\x81\xa6=0,0,10,0,10,10"}, "(U+2066 at byte 2)"},
    };
    for (const auto& [args, reason] : cases) {
        std::vector<std::string> all{"--demo", "--events", (dir_ / "events.jsonl").string(), "--overlay",
                                     (dir_ / "overlay").string()};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = run_tool(all, dir_);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(args[args.size() - 2]), std::string::npos) << "names the option: " << r.err;
        EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\xe2\x81\xa6"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir_)) << "nothing written";
    }
}

class CountingDemo : public ScratchTest {
protected:
    // The demo's walkers pass y = 120 and x = 160; the box is a zone.
    static constexpr int kLineY = 120, kLineX = 160;
    static constexpr int kX0 = 100, kY0 = 80, kX1 = 220, kY1 = 160;
    const std::vector<std::string> counting_{"--line", "door=0,120,320,120",
                                             "--line", "v=160,0,160,240",
                                             "--zone", "box=100,80,220,80,220,160,100,160"};

    RunResult run(const std::vector<std::string>& extra, const std::string& events) {
        std::vector<std::string> args{"--demo", "--events", (dir_ / events).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, dir_);
    }
};

// Sign of v: which side of an axis-aligned line, in half pixels.
int side(long long v) { return (v > 0) - (v < 0); }

TEST_F(CountingDemo, EventsFollowTheFramesTrackerEventsAndTheGeometry) {
    const auto r = run(counting_, "counted.jsonl");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = without_scene(parse_jsonl(read_text(dir_ / "counted.jsonl")));

    // The same run without counting gives the same tracker events.
    ASSERT_EQ(run({"--quiet"}, "plain.jsonl").status, 0);
    std::vector<nlohmann::json> tracker_events;
    for (const auto& e : events)
        if (e["event"] != "cross" && e["event"] != "enter" && e["event"] != "exit")
            tracker_events.push_back(e);
    EXPECT_EQ(tracker_events, without_scene(parse_jsonl(read_text(dir_ / "plain.jsonl"))));

    // An independent reading of the updates: anchors in half pixels against
    // the axis-aligned lines and the box. The demo's splits and merges
    // re-base, and no anchor lands on a line outside them.
    std::set<int> rebased_in_frame;
    long long frame = -1;
    std::map<int, std::pair<long long, long long>> anchor;
    std::map<int, long long> entered;
    std::map<std::pair<int, int>, int> onto; // (line, id) -> the side it came onto the line from
    std::vector<nlohmann::json> expected, counted;
    bool counting_seen = false;
    for (const auto& e : events) {
        const std::string kind = e["event"];
        if (e["frame"].get<long long>() != frame) {
            frame = e["frame"].get<long long>();
            rebased_in_frame.clear();
            counting_seen = false;
        }
        const bool counting = kind == "cross" || kind == "enter" || kind == "exit";
        if (counting) {
            counting_seen = true;
            counted.push_back(e);
            continue;
        }
        EXPECT_FALSE(counting_seen) << "a tracker event after the frame's counting events: " << e;
        const int id = e["id"];
        const nlohmann::json stamp{{"frame", frame}, {"time_ns", e["time_ns"]}};
        if (kind == "split" || kind == "merge") {
            rebased_in_frame.insert(id);
            if (kind == "split")
                for (const int i : e["into"])
                    rebased_in_frame.insert(i);
            continue;
        }
        if (kind == "remove") {
            if (entered.count(id))
                ADD_FAILURE() << "the demo's tracks end outside the box";
            anchor.erase(id);
            continue;
        }
        const long long ax = 2LL * e["x"].get<int>() + e["width"].get<int>();
        const long long ay = 2LL * e["y"].get<int>() + e["height"].get<int>();
        const auto was = anchor.find(id);
        if (was == anchor.end()) {
            anchor[id] = {ax, ay};
            continue;
        }
        const auto [px, py] = was->second;
        anchor[id] = {ax, ay};
        const bool rebase = rebased_in_frame.count(id) > 0;
        auto add = [&](nlohmann::json j) {
            nlohmann::json full = stamp;
            full.update(j);
            full["id"] = id;
            expected.push_back(full);
        };
        // Sides of a line as signs, `right` the sign of its right side; an
        // anchor on it has none and the side it came from is kept.
        const auto line = [&](int index, const char* name, int from, int to, int right) {
            const int s0 = side(from) * right, s1 = side(to) * right;
            int& came = onto[{index, id}];
            if (px == ax && py == ay)
                return;
            if (s1 == 0) {
                came = s0 != 0 ? s0 : came;
                return;
            }
            const int start = s0 != 0 ? s0 : came;
            came = 0;
            // Every anchor of the demo lies well within the lines' ends.
            if (!rebase && start != 0 && start != s1)
                add({{"event", "cross"}, {"line", name}, {"direction", s1 > 0 ? "in" : "out"}});
        };
        line(0, "door", static_cast<int>(py - 2 * kLineY), static_cast<int>(ay - 2 * kLineY), 1); // right: down
        line(1, "v", static_cast<int>(px - 2 * kLineX), static_cast<int>(ax - 2 * kLineX), -1);   // right: -x
        if (rebase)
            continue;
        const bool in = ax > 2 * kX0 && ax < 2 * kX1 && ay > 2 * kY0 && ay < 2 * kY1;
        if (in && !entered.count(id)) {
            entered[id] = e["time_ns"];
            add({{"event", "enter"}, {"zone", "box"}});
        } else if (!in && entered.count(id)) {
            add({{"event", "exit"}, {"zone", "box"}, {"dwell_ns", e["time_ns"].get<long long>() - entered[id]}});
            entered.erase(id);
        }
    }
    ASSERT_GE(counted.size(), 3u) << "the scene crosses both lines";
    // Key order as documented: frame, time_ns, event, line|zone, id, ...
    std::vector<nlohmann::json> reordered;
    for (const auto& e : expected) {
        nlohmann::ordered_json o;
        for (const char* k : {"frame", "time_ns", "event", "line", "zone", "id", "direction", "dwell_ns"})
            if (e.contains(k))
                o[k] = e[k];
        reordered.push_back(nlohmann::json::parse(o.dump()));
    }
    EXPECT_EQ(counted, reordered);
    const std::string first = read_text(dir_ / "counted.jsonl");
    EXPECT_NE(first.find("\"event\":\"cross\",\"line\":\"door\",\"id\":"), std::string::npos);

    // The summary's counts are the events'.
    long long door_in = 0, door_out = 0, v_in = 0, v_out = 0, visits = 0;
    for (const auto& e : counted) {
        if (e["event"] == "cross")
            ++(e["line"] == "door" ? (e["direction"] == "in" ? door_in : door_out)
                                   : (e["direction"] == "in" ? v_in : v_out));
        visits += e["event"] == "enter";
    }
    const std::string summary = "door: " + std::to_string(door_in) + " in, " + std::to_string(door_out) +
                                " out; v: " + std::to_string(v_in) + " in, " + std::to_string(v_out) +
                                " out; box: " + std::to_string(visits) + (visits == 1 ? " visit, " : " visits, ");
    EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;

    // The report takes the saved events with their counting events.
    const auto page =
        run_tool({"report", (dir_ / "counted.jsonl").string(), "-o", (dir_ / "page.html").string(), "--quiet"}, dir_);
    EXPECT_EQ(page.status, 0) << page.err;
}

TEST_F(CountingDemo, MotOutputIsUnchangedAndTheOverlayDrawsTheShapes) {
    std::vector<std::string> with = counting_;
    for (const char* a : {"--format", "mot", "--quiet", "--overlay"})
        with.push_back(a);
    with.push_back((dir_ / "drawn").string());
    ASSERT_EQ(run(with, "counted.txt").status, 0);
    ASSERT_EQ(run({"--format", "mot", "--quiet", "--overlay", (dir_ / "plain").string()}, "plain.txt").status, 0);
    EXPECT_EQ(read_text(dir_ / "counted.txt"), read_text(dir_ / "plain.txt"));
    // Frame 0: the door line in yellow, the box's right edge in cyan, where
    // the plain overlay has neither.
    const cv::Mat drawn = cv::imread((dir_ / "drawn" / "000000.png").string());
    const cv::Mat plain = cv::imread((dir_ / "plain" / "000000.png").string());
    ASSERT_FALSE(drawn.empty());
    const auto yellow = [](cv::Vec3b p) { return p[0] < 60 && p[1] > 200 && p[2] > 200; };
    const auto cyan = [](cv::Vec3b p) { return p[0] > 200 && p[1] > 200 && p[2] < 60; };
    EXPECT_TRUE(yellow(drawn.at<cv::Vec3b>(kLineY, 300))) << drawn.at<cv::Vec3b>(kLineY, 300);
    EXPECT_TRUE(cyan(drawn.at<cv::Vec3b>(120, kX1))) << drawn.at<cv::Vec3b>(120, kX1);
    EXPECT_FALSE(yellow(plain.at<cv::Vec3b>(kLineY, 300)));
    EXPECT_FALSE(cyan(plain.at<cv::Vec3b>(120, kX1)));
}

} // namespace
