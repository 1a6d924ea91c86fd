// The live path's pieces: the health record and its meter.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stats.h"

using namespace pelmora_tool;
using namespace std::chrono_literals;

namespace {

TEST(StatsTest, RecordIsOneJsonLineWithEveryField)
{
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

    s.seconds_since_frame = -1;  // no frame yet
    EXPECT_TRUE(nlohmann::json::parse(stats_json(s))["seconds_since_frame"].is_null());
}

TEST(StatsTest, MeterSendsOncePerIntervalWithRatesOverIt)
{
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

TEST(StatsTest, NoFrameYetHasNoAge)
{
    const auto t0 = std::chrono::steady_clock::now();
    StatsMeter meter("cam", 1.0, t0);
    EXPECT_LT(meter.record(StatsCounts{}, t0 + 5s).seconds_since_frame, 0);
}

}  // namespace
