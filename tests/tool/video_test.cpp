// The tool on a real video: people walking in OpenCV's vtest.avi are
// tracked, and a run on the masks the first run wrote repeats its events.
#include <cmath>
#include <map>

#include "tool_run.h"

using namespace tool_test;

namespace {

struct Track {
    int frames = 0;
    double first_x = 0, first_y = 0, last_x = 0, last_y = 0;
};

TEST_F(ScratchTest, VideoTracksPeopleAndMaskRunRepeatsIt) {
    if (!fs::exists(vtest_path()))
        GTEST_SKIP() << vtest_path() << " missing (package opencv-doc)";
    const auto masks = dir_ / "masks", first = dir_ / "video.jsonl", second = dir_ / "masks.jsonl";
    // A stricter background threshold than the default keeps MOG2's
    // speckle in this compressed video down; the defaults track it too.
    const std::vector<std::string> tuning{"--bg-threshold", "32", "--min-size", "5", "--quiet"};
    std::vector<std::string> args{vtest_path(),   "--frames", "150",         "--mask-dir",
                                  masks.string(), "--events", first.string()};
    args.insert(args.end(), tuning.begin(), tuning.end());
    const auto r = run_tool(args, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    const auto events = parse_jsonl(read_text(first));
    std::map<int, Track> tracks;
    int last_frame = -1;
    for (const auto& e : events) {
        last_frame = e["frame"].get<int>();
        // vtest.avi is 10 frames per second with container times.
        EXPECT_EQ(e["time_ns"].get<long long>(), last_frame * 100000000LL);
        if (e["event"] != "update")
            continue;
        auto& t = tracks[e["id"].get<int>()];
        const double cx = e["x"].get<int>() + e["width"].get<int>() / 2.0;
        const double cy = e["y"].get<int>() + e["height"].get<int>() / 2.0;
        if (t.frames++ == 0) {
            t.first_x = cx;
            t.first_y = cy;
        }
        t.last_x = cx;
        t.last_y = cy;
    }
    EXPECT_EQ(last_frame, 149);
    int long_tracks = 0, walkers = 0;
    for (const auto& [id, t] : tracks) {
        if (t.frames <= 20)
            continue;
        ++long_tracks;
        walkers += std::hypot(t.last_x - t.first_x, t.last_y - t.first_y) > 15.0;
    }
    EXPECT_GE(long_tracks, 5);
    EXPECT_GE(walkers, 3) << "long tracks should follow people walking";
    EXPECT_LT(tracks.size(), 400u);

    // The masks and their times, then the same events from them.
    int pngs = 0;
    for (const auto& entry : fs::directory_iterator(masks))
        pngs += entry.path().extension() == ".png";
    EXPECT_EQ(pngs, 150);
    const auto again = run_tool({masks.string(), "--quiet", "--min-size", "5", "--events", second.string()}, dir_);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_text(second), read_text(first));
    const auto pattern = run_tool({(masks / "%06d.png").string(), "--quiet", "--min-size", "5"}, dir_);
    ASSERT_EQ(pattern.status, 0) << pattern.err;
    EXPECT_EQ(pattern.out, read_text(first));

    // Without timestamps.txt the masks are stamped from --fps: same tracks,
    // other times.
    fs::remove(masks / "timestamps.txt");
    const auto at_fps = run_tool({masks.string(), "--quiet", "--min-size", "5", "--fps", "4", "--frames", "3"}, dir_);
    ASSERT_EQ(at_fps.status, 0) << at_fps.err;
    for (const auto& e : parse_jsonl(at_fps.out))
        EXPECT_EQ(e["time_ns"].get<long long>(), std::llround(e["frame"].get<int>() * 1e9 / 4.0));
}

} // namespace
