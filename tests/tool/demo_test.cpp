// The tool on its built-in demo scene, checked against the scene's ground
// truth: the crossing pair merges and splits with the ids the area rule
// gives, the occluded walker keeps its id, and the speckle noise never
// becomes a track.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "demo_scene.h"
#include "overlay.h"
#include "tool_run.h"

using namespace tool_test;
using pelmora_tool::demo_objects;
using pelmora_tool::kDemoFrames;

namespace {

// The event must carry all four box fields, as update records do. The result is a cv::Rect, so
// boxes can be compared exactly and intersected with OpenCV's operators.
cv::Rect box_of(const nlohmann::json& e) {
    return {e["x"].get<int>(), e["y"].get<int>(), e["width"].get<int>(), e["height"].get<int>()};
}

// Scans the scene's objects for the name and returns the part that is visible in that frame. An
// unknown name records a failure but does not stop the test, and the caller goes on with an empty
// rectangle.
cv::Rect truth(int frame, const std::string& name) {
    for (const auto& o : demo_objects(frame))
        if (o.name == name)
            return o.visible;
    ADD_FAILURE() << "no object " << name;
    return {};
}

// The tracker's closing (9 x 9) joins regions less than 9 pixels apart.
bool joined(const cv::Rect& a, const cv::Rect& b) {
    // The gap is the start of the later box minus the end of the earlier one, and is negative when
    // they overlap. With x 10, width 20 against x 35 it is 35 - 30 = 5, near enough to join; at x
    // 39 it is 9, which is not. Both axes must pass, so boxes level in x but far apart in y stay
    // separate.
    const int gap_x = std::max(a.x, b.x) - std::min(a.x + a.width, b.x + b.width);
    const int gap_y = std::max(a.y, b.y) - std::min(a.y + a.height, b.y + b.height);
    return gap_x < 9 && gap_y < 9;
}

// The part of an object the tracker sees: the opening (3 x 3) drops slivers.
bool trackable(const cv::Rect& r) { return r.width >= 3 && r.height >= 3; }

// Runs the tool on the demo once for each test and keeps the parsed events in two forms, in stream
// order and as updates grouped by frame.
class DemoRun : public ScratchTest {
protected:
    // The base set-up goes first because the run below already works in dir_. A failed ASSERT in
    // here makes GoogleTest skip the test body, so the tests can rely on a successful run with at
    // least one event.
    void SetUp() override {
        ScratchTest::SetUp();
        const auto r = run_tool({"--demo", "--quiet", "--events", (dir_ / "events.jsonl").string()}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        events_ = without_scene(parse_jsonl(read_text(dir_ / "events.jsonl")));
        ASSERT_FALSE(events_.empty());
        for (const auto& e : events_)
            if (e["event"] == "update")
                updates_[e["frame"].get<int>()].push_back(e);
    }

    // The id of the update whose box is exactly `box` in `frame`, or 0.
    int id_at(int frame, const cv::Rect& box) {
        // Indexing the map adds an empty list for a frame without updates, so such a frame simply
        // finds nothing. This is also why the method cannot be const.
        for (const auto& e : updates_[frame])
            if (box_of(e) == box)
                return e["id"].get<int>();
        // Since 0 stands for "not found", a test that takes a reference id from here must first
        // check that it is not 0; otherwise two failed lookups would compare equal.
        return 0;
    }

    std::vector<nlohmann::json> of_kind(const char* kind) {
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e["event"] == kind)
                out.push_back(e);
        return out;
    }

    std::vector<nlohmann::json> events_;
    std::map<int, std::vector<nlohmann::json>> updates_;
};

// The expected merge and split frames are worked out from the scene's geometry instead of being
// written down, so moving the pair in the scene moves the expectations too.
TEST_F(DemoRun, CrossingPairMergesIntoTheBigIdAndSplitsOffANewSmallId) {
    int merge_frame = -1, split_frame = -1;
    // Finds the first frame in which the two are joined and the first one after it in which they
    // are not. Later changes are not recorded, so the pair is expected to meet once; a second
    // meeting would fail the checks on single events below.
    for (int n = 0; n < kDemoFrames; ++n) {
        const bool together = joined(truth(n, "big"), truth(n, "small"));
        if (together && merge_frame < 0)
            merge_frame = n;
        if (!together && merge_frame >= 0 && split_frame < 0)
            split_frame = n;
    }
    // The pair must start apart, because the ids of both are read from frame 0. A pair that never
    // meets leaves -1 and stops here too.
    ASSERT_GT(merge_frame, 0);
    ASSERT_GT(split_frame, merge_frame);

    const int big = id_at(0, truth(0, "big")), small = id_at(0, truth(0, "small"));
    ASSERT_NE(big, 0);
    ASSERT_NE(small, 0);
    ASSERT_NE(big, small);

    const auto merges = of_kind("merge");
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0]["frame"], merge_frame);
    EXPECT_EQ(merges[0]["id"], big);
    const auto from = merges[0]["from"].get<std::vector<int>>();
    // The set ignores the order of the ids, and the size check after it rules out repeats: a list
    // of 1, 2, 2 would give the right set but has three entries.
    EXPECT_EQ(std::set<int>(from.begin(), from.end()), (std::set<int>{big, small}));
    EXPECT_EQ(from.size(), 2u);

    // The small track ends at the merge; the big one never does.
    const auto removes = of_kind("remove");
    // One remove in the whole run also means that tracks still live at the last frame get no
    // remove event when the demo ends.
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0]["id"], small);
    EXPECT_EQ(removes[0]["frame"], merge_frame);

    // While merged: one blob, the bounding box of both, carrying the big id.
    for (int n = merge_frame; n < split_frame; ++n)
        EXPECT_EQ(id_at(n, truth(n, "big") | truth(n, "small")), big) << "frame " << n;

    const auto splits = of_kind("split");
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0]["frame"], split_frame);
    EXPECT_EQ(splits[0]["id"], big);
    const auto into = splits[0]["into"].get<std::vector<int>>();
    ASSERT_EQ(into.size(), 2u);
    // The list holds the surviving id and the new one in either order. With big as 1, both 1, 5
    // and 5, 1 give 5. If neither entry is big, the next check fails.
    const int piece = into[0] == big ? into[1] : into[0];
    EXPECT_TRUE(into[0] == big || into[1] == big);
    // The piece must not get the small object's old id back, nor any other id already reported
    // before the split.
    EXPECT_NE(piece, small);
    for (int n = 0; n < split_frame; ++n)
        for (const auto& e : updates_[n])
            EXPECT_NE(e["id"], piece) << "the split-off id was already in use at frame " << n;

    // From the split to the last frame both ids must stay with their own object, so a swap in any
    // later frame fails here.
    for (int n = split_frame; n < kDemoFrames; ++n) {
        EXPECT_EQ(id_at(n, truth(n, "big")), big) << "frame " << n;
        EXPECT_EQ(id_at(n, truth(n, "small")), piece) << "frame " << n;
    }
}

// Follows the walker through every frame: when enough of it shows, its exact box must carry the id
// from frame 0, and otherwise that id must be absent from the updates.
TEST_F(DemoRun, OccludedWalkerIsHeldAndPickedUpWithItsId) {
    const int walker = id_at(0, truth(0, "walker"));
    ASSERT_NE(walker, 0);
    int hidden = 0, longest_gap = 0;
    for (int n = 0; n < kDemoFrames; ++n) {
        const cv::Rect seen = truth(n, "walker");
        // A strip 2 pixels wide counts as hidden even though some of the walker is still visible.
        if (trackable(seen)) {
            EXPECT_EQ(id_at(n, seen), walker) << "frame " << n;
            // A gap is counted only once the walker is seen again: after five hidden frames the
            // next sighting stores 5 and resets the counter. Hidden frames at the very end of the
            // demo would not count, since nothing is picked up after them.
            longest_gap = std::max(longest_gap, hidden);
            hidden = 0;
        } else {
            ++hidden;
            for (const auto& e : updates_[n])
                EXPECT_NE(e["id"], walker) << "a held blob is not reported, frame " << n;
        }
    }
    // The scene must really hide it, for fewer frames than the hold time (8).
    EXPECT_GE(longest_gap, 3);
    EXPECT_LT(longest_gap, 8);
    for (const auto& e : of_kind("remove"))
        EXPECT_NE(e["id"], walker);
}

TEST_F(DemoRun, SpeckleNoiseNeverBecomesATrack) {
    std::set<int> ids;
    // Goes through the frames that have updates; a frame without any has nothing to check.
    for (auto& [n, list] : updates_) {
        const auto objects = demo_objects(n);
        for (const auto& e : list) {
            ids.insert(e["id"].get<int>());
            EXPECT_GT(e["area"].get<int>(), 2) << e.dump();
            const cv::Rect box = box_of(e);
            bool on_object = false;
            // Any overlap is enough, because a merged blob covers more than one object and matches
            // none of them exactly.
            for (const auto& o : objects)
                on_object = on_object || (box & o.visible).area() > 0;
            EXPECT_TRUE(on_object) << "update away from every object: " << e.dump();
            // The box may not even touch a dot, so the scene has to keep its noise clear of the
            // tracked boxes.
            for (const auto& dot : pelmora_tool::demo_noise(n))
                EXPECT_EQ((box & dot).area(), 0) << "update on a noise dot: " << e.dump();
        }
    }
    // Four objects, and one new id for the piece that splits off.
    EXPECT_EQ(ids.size(), 5u);
}

TEST_F(DemoRun, UpdatesCarryMaskGeometryTimesAndBothVelocityForms) {
    const std::vector<std::string> keys{"frame",  "time_ns", "event", "id", "x",      "y",     "width",
                                        "height", "area",    "vx",    "vy", "vx_q16", "vy_q16"};
    // The raw text is parsed again here because the order of the keys is checked. A plain
    // nlohmann::json sorts its keys by name, while ordered_json keeps them as written.
    const auto text = read_text(dir_ / "events.jsonl");
    std::istringstream lines(text);
    std::string line;
    int last_frame = -1;
    bool update_seen_in_frame = false;
    while (std::getline(lines, line)) {
        const auto e = nlohmann::ordered_json::parse(line);
        const int frame = e["frame"].get<int>();
        // Many events may share a frame, but the frame number must never go back.
        ASSERT_GE(frame, last_frame);
        // The flag has to be cleared before last_frame is overwritten, or the start of a new frame
        // would go unnoticed.
        if (frame != last_frame)
            update_seen_in_frame = false;
        last_frame = frame;
        // At 25 frames per second a frame lasts 40,000,000 ns, so frame 55 is at 2,200,000,000.
        EXPECT_EQ(e["time_ns"].get<long long>(), std::llround(frame * 1e9 / 25.0));
        if (e["event"] != "update") {
            EXPECT_FALSE(update_seen_in_frame) << "updates come last in a frame: " << line;
            continue;
        }
        update_seen_in_frame = true;
        std::vector<std::string> got;
        for (const auto& item : e.items())
            got.push_back(item.key());
        EXPECT_EQ(got, keys);
        // Dividing an int by 65536 is exact in a double, so the two forms can be compared without
        // a tolerance. A speed of 50 is 3276800 in the integer form.
        EXPECT_EQ(e["vx"].get<double>(), e["vx_q16"].get<int>() / 65536.0);
        EXPECT_EQ(e["vy"].get<double>(), e["vy_q16"].get<int>() / 65536.0);
        // Every demo object is a filled rectangle: alone, its area is its box.
        const cv::Rect box = box_of(e);
        for (const auto& o : demo_objects(frame)) {
            // A blob whose box matches no single object is left out of the area check.
            if (o.visible == box) {
                EXPECT_EQ(e["area"].get<int>(), box.area()) << line;
            }
        }
    }
    EXPECT_EQ(last_frame, kDemoFrames - 1);

    // The big object moves right at 2 px per frame, 50 px per second; its
    // smoothed velocity has nearly reached that after 55 frames.
    const int big = id_at(0, truth(0, "big"));
    // The lookup needs the big object's own box at frame 55, so the speed below is not taken from
    // a differently shaped merged blob.
    ASSERT_EQ(id_at(55, truth(55, "big")), big);
    for (const auto& e : updates_[55]) {
        if (e["id"] != big)
            continue;
        // The lower bound leaves room for the smoothing to lag behind 50, the upper one for only a
        // slight overshoot.
        EXPECT_GT(e["vx"].get<double>(), 45.0);
        EXPECT_LE(e["vx"].get<double>(), 50.5);
        EXPECT_NEAR(e["vy"].get<double>(), 0.0, 0.5);
    }
}

// Each line must match the update at the same position in the fixture's run, so other kinds of
// event may not produce lines of their own.
TEST_F(DemoRun, MotFormatListsTheSameUpdatesFromFrameOne) {
    const auto r = run_tool({"--demo", "--quiet", "--format", "mot"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::size_t i = 0;
    std::vector<nlohmann::json> updates;
    for (const auto& e : events_)
        if (e["event"] == "update")
            updates.push_back(e);
    while (std::getline(lines, line)) {
        // Stops on a surplus line before the index runs past the end of the list.
        ASSERT_LT(i, updates.size());
        const auto& e = updates[i++];
        // Frame 0, id 1 and a 30 x 40 box at 10, 20 become "1,1,10,20,30,40,1,-1,-1,-1".
        const std::string expected = std::to_string(e["frame"].get<int>() + 1) + "," +
                                     std::to_string(e["id"].get<int>()) + "," + std::to_string(e["x"].get<int>()) +
                                     "," + std::to_string(e["y"].get<int>()) + "," +
                                     std::to_string(e["width"].get<int>()) + "," +
                                     std::to_string(e["height"].get<int>()) + ",1,-1,-1,-1";
        EXPECT_EQ(line, expected);
    }
    // Catches missing lines, which the loop alone would not notice.
    EXPECT_EQ(i, updates.size());
}

// The two outputs come from separate runs, so equality also requires the tool to give the same
// bytes each time.
TEST_F(DemoRun, StandardOutputGetsTheSameEventsAsAFile) {
    const auto r = run_tool({"--demo", "--quiet"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_text(dir_ / "events.jsonl"));
    EXPECT_EQ(r.err, "");
}

// Parameters reach the tracker: without the size pass the dots are tracked;
// with a hold time of 1 the walker's track ends when it hides, and --set on
// the watch does what the option does.
TEST_F(DemoRun, ParametersAndWatchAssignmentsReachTheTracker) {
    const auto noisy = run_tool({"--demo", "--quiet", "--min-size", "1"}, dir_);
    ASSERT_EQ(noisy.status, 0) << noisy.err;
    int tiny = 0;
    // Counts updates, not tracks: one dot followed for ten frames adds ten.
    for (const auto& e : parse_jsonl(noisy.out))
        tiny += e["event"] == "update" && e["area"].get<int>() <= 2;
    EXPECT_GT(tiny, 100);

    const auto by_option = run_tool({"--demo", "--quiet", "--hold-time", "1"}, dir_);
    const auto by_watch = run_tool({"--demo", "--quiet", "--set", "tracker->param.hold_time=1"}, dir_);
    const auto by_short = run_tool({"--demo", "--quiet", "--set", "hold_time=1"}, dir_);
    ASSERT_EQ(by_option.status, 0) << by_option.err;
    ASSERT_EQ(by_watch.status, 0) << by_watch.err;
    // The whole output is compared, so the spellings must have the same effect on every event.
    EXPECT_EQ(by_option.out, by_watch.out);
    EXPECT_EQ(by_option.out, by_short.out);
    // The id comes from the fixture's run with the default hold time, so this relies on both runs
    // numbering the first frame's objects alike.
    const int walker = id_at(0, truth(0, "walker"));
    bool walker_removed = false;
    for (const auto& e : parse_jsonl(by_option.out))
        walker_removed = walker_removed || (e["event"] == "remove" && e["id"] == walker);
    EXPECT_TRUE(walker_removed);
}

// --min-history N: a track is reported from the frame it has been followed
// for N frames before, and one that never got that far has no events at
// all, not even its end. A square moves through frames 0-7; another is there
// in frames 2 and 3 only.
TEST_F(ScratchTest, MinHistoryHoldsBackYoungTracks) {
    for (int f = 0; f < 12; ++f) {
        // The first square moves one pixel per frame and so overlaps its last position. The second
        // lies well clear of it, and frames 8 to 11 are empty so that the end of the long track
        // can be seen.
        cv::Mat m = cv::Mat::zeros(48, 64, CV_8U);
        if (f < 8)
            m(cv::Rect(4 + f, 4, 8, 8)).setTo(255);
        if (f == 2 || f == 3)
            m(cv::Rect(44, 30, 8, 8)).setTo(255);
        char name[16];
        // The zero padding makes the order of the names the order of the frames.
        std::snprintf(name, sizeof name, "%06d.png", f);
        fs::create_directories(dir_ / "m");
        ASSERT_TRUE(cv::imwrite((dir_ / "m" / name).string(), m));
    }
    // Frames of each kind of event, per track (the long one is the first seen).
    const auto frames_of = [&](const char* min_history) {
        // With a hold time of 1 a track ends in the first frame without it: the squares last seen
        // in frames 7 and 3 are removed in 8 and 4.
        const auto r = run_tool({(dir_ / "m").string(), "--quiet", "--hold-time", "1", "--min-history", min_history},
                                dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::pair<bool, std::string>, std::vector<int>> seen;
        int first = -1;
        for (const auto& e : without_scene(parse_jsonl(r.out))) {
            const int id = e["id"].get<int>();
            // The first update settles which id counts as the long track. This works with a
            // history of 3 too, where the first update comes from that same square in frame 3.
            if (first < 0 && e["event"] == "update")
                first = id;
            seen[{id == first, e["event"].get<std::string>()}].push_back(e["frame"].get<int>());
        }
        return seen;
    };
    using Seen = std::map<std::pair<bool, std::string>, std::vector<int>>;
    const Seen every{{{true, "update"}, {0, 1, 2, 3, 4, 5, 6, 7}},
                     {{true, "remove"}, {8}},
                     {{false, "update"}, {2, 3}},
                     {{false, "remove"}, {4}}};
    EXPECT_EQ(frames_of("0"), every);
    // In frame 3 the long track has three frames behind it and appears. The short one has only one
    // behind it when it ends, so neither its updates nor its remove may show.
    const Seen held{{{true, "update"}, {3, 4, 5, 6, 7}}, {{true, "remove"}, {8}}};
    EXPECT_EQ(frames_of("3"), held);
}

TEST_F(ScratchTest, DemoDebugImagesAndOverlayShowTheTracks) {
    const auto debug = dir_ / "debug", frames = dir_ / "overlay", video = dir_ / "overlay.avi";
    // Runs without --quiet because the summary on standard error is checked below. The 0 lets
    // tracks be drawn from their first update, so frame 0 can be inspected.
    const auto r = run_tool({"--demo", "--debug-dir", debug.string(), "--overlay", frames.string(),
                             "--overlay-min-frames", "0", "--events", (dir_ / "e.jsonl").string()},
                            dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary says where everything went.
    for (const auto& p : {debug, frames, dir_ / "e.jsonl"})
        EXPECT_NE(r.err.find(p.string()), std::string::npos) << r.err;
    const auto events = without_scene(parse_jsonl(read_text(dir_ / "e.jsonl")));
    ASSERT_FALSE(events.empty());
    const int big = events[0]["id"].get<int>();
    const cv::Rect box = box_of(events[0]);
    // Everything below takes the first event to be the big object's update in frame 0, which this
    // makes sure of.
    ASSERT_EQ(box, truth(0, "big"));

    int images = 0;
    for (const auto& entry : fs::directory_iterator(debug)) {
        const cv::Mat m = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(m.type(), CV_8UC3) << entry.path();
        ASSERT_EQ(m.size(), cv::Size(320, 240));
        ++images;
    }
    // Three debug images are expected for each frame.
    EXPECT_EQ(images, 3 * kDemoFrames);
    // Channel 0 is red: id 1 paints (255, 0, 0) in channels 0, 1, 2.
    ASSERT_EQ(big & 3, 1);
    const cv::Mat object = cv::imread((debug / "object_000000.png").string());
    // imread returns channels in blue, green, red order, so pure red reads as (0, 0, 255).
    EXPECT_EQ(object.at<cv::Vec3b>(box.y + box.height / 2, box.x + box.width / 2), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(object.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));

    int pngs = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(frames))
        ++pngs;
    EXPECT_EQ(pngs, kDemoFrames);
    const cv::Mat first = cv::imread((frames / "000000.png").string());
    ASSERT_EQ(first.size(), cv::Size(320, 240));
    const cv::Scalar c = pelmora_tool::id_colour(big);
    // The middle of the box's top edge must have exactly the id's colour.
    EXPECT_EQ(first.at<cv::Vec3b>(box.y, box.x + box.width / 2),
              cv::Vec3b(static_cast<uchar>(c[0]), static_cast<uchar>(c[1]), static_cast<uchar>(c[2])));

    // By default a track is drawn from its update of one second on (25
    // frames here): not in the first frame, in frame 24 at its box.
    const auto later = dir_ / "later";
    // Thirty frames are enough to include frame 24, the 25th update of a track seen since frame 0.
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--frames", "30", "--overlay", later.string(), "--events",
                        (dir_ / "l.jsonl").string()},
                       dir_)
                  .status,
              0);
    const auto colour = cv::Vec3b(static_cast<uchar>(c[0]), static_cast<uchar>(c[1]), static_cast<uchar>(c[2]));
    EXPECT_NE(cv::imread((later / "000000.png").string()).at<cv::Vec3b>(box.y, box.x + box.width / 2), colour);
    for (const auto& e : events)
        if (e["event"] == "update" && e["id"] == big && e["frame"] == 24) {
            // The box comes from the first run's events. The same pixel is tested in frame 23 as
            // well, which pins the start of the drawing to one exact frame.
            const cv::Rect at = box_of(e);
            EXPECT_EQ(cv::imread((later / "000024.png").string()).at<cv::Vec3b>(at.y, at.x + at.width / 2), colour);
            EXPECT_NE(cv::imread((later / "000023.png").string()).at<cv::Vec3b>(at.y, at.x + at.width / 2), colour);
        }

    const auto v = run_tool({"--demo", "--quiet", "--frames", "30", "--overlay", video.string(), "--events",
                             (dir_ / "v.jsonl").string()},
                            dir_);
    ASSERT_EQ(v.status, 0) << v.err;
    cv::VideoCapture capture(video.string());
    ASSERT_TRUE(capture.isOpened());
    int decoded = 0;
    // The count goes up only after a successful read, so it ends as the number of decodable
    // frames.
    for (cv::Mat f; capture.read(f); ++decoded)
        EXPECT_EQ(f.size(), cv::Size(320, 240));
    EXPECT_EQ(decoded, 30);
    // After all the runs, no entry directly in the scratch directory may still have a temporary
    // name.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

} // namespace
