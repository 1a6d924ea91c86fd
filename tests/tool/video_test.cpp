// The tool on a real video: people walking in OpenCV's vtest.avi are
// tracked with either motion model, and a run on the masks the first run
// wrote repeats its events.
#include <cmath>
#include <map>

#include "tool_run.h"

using namespace tool_test;

namespace {

struct Track {
    int frames = 0;
    double first_x = 0, first_y = 0, last_x = 0, last_y = 0;
};

// One model's run: tracks of people, then the same events from its masks.
void check_video_run(const fs::path& dir, const std::vector<std::string>& model, std::size_t most_tracks);

struct ModelCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t most_tracks; // speckle makes short tracks: fewer for the better model
};

TEST_F(ScratchTest, VideoTracksPeopleAndMaskRunRepeatsIt) {
    if (!fs::exists(vtest_path()))
        GTEST_SKIP() << vtest_path() << " missing (package opencv-doc)";
    // Ours with its defaults; MOG2 with a stricter threshold than its
    // default, which keeps its speckle in this compressed video down.
    const ModelCase cases[] = {{"pelmora", {}, 120}, {"mog2", {"--motion", "mog2", "--bg-threshold", "32"}, 400}};
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = dir_ / c.name;
        fs::create_directories(dir);
        check_video_run(dir, c.args, c.most_tracks);
    }
}

void check_video_run(const fs::path& dir, const std::vector<std::string>& model, std::size_t most_tracks) {
    const auto masks = dir / "masks", first = dir / "video.jsonl", second = dir / "masks.jsonl";
    std::vector<std::string> args{vtest_path(), "--frames",     "150",        "--mask-dir", masks.string(),
                                  "--events",   first.string(), "--min-size", "5",          "--quiet"};
    args.insert(args.end(), model.begin(), model.end());
    const auto r = run_tool(args, dir);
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
    EXPECT_LT(tracks.size(), most_tracks);

    // The masks and their times, then the same events from them.
    int pngs = 0;
    for (const auto& entry : fs::directory_iterator(masks))
        pngs += entry.path().extension() == ".png";
    EXPECT_EQ(pngs, 150);
    const auto again = run_tool({masks.string(), "--quiet", "--min-size", "5", "--events", second.string()}, dir);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_text(second), read_text(first));
    const auto pattern = run_tool({(masks / "%06d.png").string(), "--quiet", "--min-size", "5"}, dir);
    ASSERT_EQ(pattern.status, 0) << pattern.err;
    EXPECT_EQ(pattern.out, read_text(first));

    // Without timestamps.txt the masks are stamped from --fps: same tracks,
    // other times.
    fs::remove(masks / "timestamps.txt");
    const auto at_fps = run_tool({masks.string(), "--quiet", "--min-size", "5", "--fps", "4", "--frames", "3"}, dir);
    ASSERT_EQ(at_fps.status, 0) << at_fps.err;
    for (const auto& e : parse_jsonl(at_fps.out))
        EXPECT_EQ(e["time_ns"].get<long long>(), std::llround(e["frame"].get<int>() * 1e9 / 4.0));
}

} // namespace
