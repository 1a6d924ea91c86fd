// The live path's pieces: the health record and its meter, the choice of
// how an input is opened, password masking and the frame clock.
#include <chrono>

#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live_source.h"
#include "stats.h"

using namespace pelmora_tool;
using namespace std::chrono_literals;

namespace {

TEST(StatsTest, RecordIsOneJsonLineWithEveryField) {
    LiveStats s;
    s.camera = "rtsp://u:***@h/\"cam\"\n";
    s.time_ns = 1700000000000000000;
    s.input_fps = 25.004;
    s.processed_fps = 12.5;
    s.frames = 100;
    s.processed = 50;
    s.skipped = 50;
    s.reconnects = 2;
    s.seconds_since_frame = 0.041;
    s.live_tracks = 3;
    const std::string line = stats_json(s, {{"mqtt_sent", 7}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["camera"], s.camera);
    EXPECT_EQ(j["time_ns"], s.time_ns);
    EXPECT_DOUBLE_EQ(j["input_fps"].get<double>(), 25.0);
    EXPECT_DOUBLE_EQ(j["processed_fps"].get<double>(), 12.5);
    EXPECT_EQ(j["frames"], 100);
    EXPECT_EQ(j["processed"], 50);
    EXPECT_EQ(j["skipped"], 50);
    EXPECT_EQ(j["reconnects"], 2);
    EXPECT_DOUBLE_EQ(j["seconds_since_frame"].get<double>(), 0.04);
    EXPECT_EQ(j["live_tracks"], 3);
    EXPECT_EQ(j["mqtt_sent"], 7);
    EXPECT_EQ(j["final"], false);

    s.seconds_since_frame = -1; // no frame yet
    EXPECT_TRUE(nlohmann::json::parse(stats_json(s))["seconds_since_frame"].is_null());
}

TEST(StatsTest, MeterSendsOncePerIntervalWithRatesOverIt) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    StatsMeter meter("cam", 10.0, t0);
    std::vector<LiveStats> got;
    meter.add_sink([&](const LiveStats& s) { got.push_back(s); });
    StatsCounts c;
    c.frames = 100;
    c.processed = 50;
    c.last_frame = t0 + 9s;
    meter.tick(c, t0 + 9s);
    EXPECT_TRUE(got.empty());
    meter.tick(c, t0 + 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].input_fps, 10.0);
    EXPECT_DOUBLE_EQ(got[0].processed_fps, 5.0);
    EXPECT_DOUBLE_EQ(got[0].seconds_since_frame, 1.0);
    EXPECT_FALSE(got[0].final);
    meter.tick(c, t0 + 15s);
    EXPECT_EQ(got.size(), 1u);
    // Rates count only the frames since the last record.
    c.frames = 300;
    c.processed = 250;
    meter.finish(c, t0 + 15s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_DOUBLE_EQ(got[1].input_fps, 40.0);
    EXPECT_DOUBLE_EQ(got[1].processed_fps, 40.0);
    EXPECT_TRUE(got[1].final);
    EXPECT_EQ(got[1].camera, "cam");
}

TEST(StatsTest, NoFrameYetHasNoAge) {
    const auto t0 = std::chrono::steady_clock::now();
    StatsMeter meter("cam", 1.0, t0);
    EXPECT_LT(meter.record(StatsCounts{}, t0 + 5s).seconds_since_frame, 0);
}

TEST(LiveTargetTest, URLsStandardInputAndCapturesAreLiveFilesAreNot) {
    const struct {
        const char* input;
        LiveKind kind;
        const char* url;
        int api;
        bool reconnects;
    } cases[] = {
        {"rtsp://cam/stream", LiveKind::url, "rtsp://cam/stream", cv::CAP_FFMPEG, true},
        {"rtsps://u:p@cam:322/s", LiveKind::url, "rtsps://u:p@cam:322/s", cv::CAP_FFMPEG, true},
        {"http://cam/video.mjpg", LiveKind::url, "http://cam/video.mjpg", cv::CAP_FFMPEG, true},
        {"srt://127.0.0.1:9000", LiveKind::url, "srt://127.0.0.1:9000", cv::CAP_FFMPEG, true},
        {"udp://@:5000", LiveKind::url, "udp://@:5000", cv::CAP_FFMPEG, true},
        {"-", LiveKind::standard_input, "pipe:0", cv::CAP_FFMPEG, false},
        // A capture device is a camera, never a byte stream.
        {"/dev/video0", LiveKind::camera, "/dev/video0", cv::CAP_V4L2, true},
        {"/dev/video12", LiveKind::camera, "/dev/video12", cv::CAP_V4L2, true},
        {"/dev/videox", LiveKind::none, "", 0, true},
        {"/dev/video", LiveKind::none, "", 0, true},
        {"file:///tmp/a.mp4", LiveKind::none, "", 0, true},
        {"clip.mp4", LiveKind::none, "", 0, true},
        {"masks/%06d.png", LiveKind::none, "", 0, true},
        {"odd name://x", LiveKind::none, "", 0, true},
        {"://x", LiveKind::none, "", 0, true},
    };
    for (const auto& c : cases) {
        const LiveTarget t = live_target(c.input);
        EXPECT_EQ(t.kind, c.kind) << c.input;
        EXPECT_EQ(t.url, c.url) << c.input;
        EXPECT_EQ(t.api, c.api) << c.input;
        EXPECT_EQ(t.reconnects, c.reconnects) << c.input;
    }
}

TEST(MaskPasswordTest, EveryUrlPasswordIsHidden) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"rtsp://user:secret@cam/s", "rtsp://user:***@cam/s"},
        {"rtsp://user@cam/s", "rtsp://user@cam/s"},
        {"rtsp://cam:554/s?a=b@c", "rtsp://cam:554/s?a=b@c"},
        {"rtsp://u:p@ss:w@rd@cam:554", "rtsp://u:***@cam:554"},
        {"x http://a:b@h/1 and rtsp://c:d@h/2 y", "x http://a:***@h/1 and rtsp://c:***@h/2 y"},
        {"no url here", "no url here"},
        {"rtsp://u:pw@cam\nnext", "rtsp://u:***@cam\\nnext"},
        // Credentials in the query, by their usual names in any case; other
        // parameters, the path and what follows the URL stay as they are.
        {"http://cam/videostream.cgi?user=admin&pwd=Secret77", "http://cam/videostream.cgi?user=admin&pwd=***"},
        {"http://cam/a?PassWord=x&Token=y&api_key=z&X-Amz-Signature=s&sig=t&channel=1",
         "http://cam/a?PassWord=***&Token=***&api_key=***&X-Amz-Signature=***&sig=***&channel=1"},
        {"rtsp://cam/s?passwd=a;auth=b#pwd=frag", "rtsp://cam/s?passwd=***;auth=***#pwd=frag"},
        {"rtsp://cam/s?pass%77ord=a&secret=", "rtsp://cam/s?pass%77ord=***&secret=***"},
        {"http://cam/s?pass=a b pass=c", "http://cam/s?pass=*** b pass=c"},
        {"http://cam/s?key=k1: cannot open (x)", "http://cam/s?key=***: cannot open (x)"},
        {"http://cam/s?key=***: lost", "http://cam/s?key=***: lost"},
        {"'http://u:p@cam/s?token=t1' and http://cam/t?password=t2",
         "'http://u:***@cam/s?token=***' and http://cam/t?password=***"},
        {"http://cam/a=b?mode=1&password", "http://cam/a=b?mode=1&password"},
        {"http://cam/path/pwd=x", "http://cam/path/pwd=x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_password(c.text), c.shown) << c.text;
}

TEST(LiveClockTest, WallTimesNeverGoBackWhenTheClockSteps) {
    LiveClock clock(LiveClockMode::wall);
    EXPECT_EQ(clock.stamp(1000, 10, 0), 1000);
    EXPECT_EQ(clock.stamp(2000, 20, 0), 2000);
    // The system clock steps back by far: the monotonic step goes on.
    EXPECT_EQ(clock.stamp(500, 35, 0), 2015);
    EXPECT_EQ(clock.stamp(600, 35, 0), 2016); // never equal
    EXPECT_EQ(clock.stamp(5000, 40, 0), 5000);
}

TEST(LiveClockTest, StreamTimesSitOnTheWallClockAndShowTheOutage) {
    LiveClock clock(LiveClockMode::stream);
    const std::int64_t s = 1'000'000'000;
    EXPECT_EQ(clock.stamp(100 * s, 1 * s, 5000.0), 100 * s);                  // anchored at arrival
    EXPECT_EQ(clock.stamp(100 * s + 7, 2 * s, 5040.0), 100 * s + 40'000'000); // the stream's step, not arrival's
    // Reconnected 30 s later, the stream's times start again from 0.
    clock.reconnected();
    EXPECT_EQ(clock.stamp(130 * s, 31 * s, 0.0), 130 * s);
    EXPECT_EQ(clock.stamp(130 * s, 32 * s, 40.0), 130 * s + 40'000'000);
    // A stream time that goes back is placed anew, after the last time.
    const std::int64_t back = clock.stamp(131 * s, 33 * s, 10.0);
    EXPECT_GT(back, 130 * s + 40'000'000);
    EXPECT_GT(clock.stamp(131 * s, 33 * s + 40'000'000, 50.0), back);
}

} // namespace
