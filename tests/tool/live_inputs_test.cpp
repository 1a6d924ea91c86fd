// Live inputs and the camera's config file without a server: what the
// reader refuses up front and the reasons it gives, the bounds it keeps,
// and the --config reader.
#include "live_source.h"
#include "mask_io.h"
#include "sources.h"
#include "tool_run.h"

using namespace pelmora_tool;
using namespace tool_test;

namespace {

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(FrameSizeTest, TheBackgroundModelBoundHoldsUnderAnyPixelLimit) {
    const std::int64_t saved = max_pixels();
    set_max_pixels(kLargestMaxPixels);
    // MOG2 keeps 25 floats a pixel in one Mat of int columns: 2^31 - 1 = 2147483647,
    // and 2147483647 / 25 = 85899345.88.
    EXPECT_EQ(kMaxModelPixels, 85899345);
    const struct {
        std::int64_t width, height;
        const char* says; // "": read
    } cases[] = {
        {9268, 9268, ""},                  // 85 895 824
        {17179869, 5, "sides of at most"}, // exactly the bound, but a side above 2^20
        {9269, 9268, "85899345 pixels a frame's background model (MOG2) can hold"}, // 85 905 092
        {10000, 10000, "(MOG2)"}, // under the default --max-pixels of 10^8
        {32768, 32768, "(MOG2)"},
    };
    for (const auto& c : cases) {
        std::string error;
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(check_frame_size(c.width, c.height, error), *c.says ? 0 : 1);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        if (*c.says) {
            EXPECT_EQ(error.rfind("frames of " + std::to_string(c.width) + "x" + std::to_string(c.height), 0), 0u)
                << error;
        }
    }
    // Below the bound, --max-pixels decides.
    set_max_pixels(1000);
    std::string error;
    EXPECT_EQ(check_frame_size(40, 26, error), 0);
    EXPECT_NE(error.find("raise it with --max-pixels"), std::string::npos) << error;
    set_max_pixels(saved);
}

TEST(FrameQueueTest, HoldsAtMostItsBytesAndAlwaysOneFrame) {
    constexpr std::size_t MB = std::size_t{1} << 20;
    const struct {
        std::size_t frame_bytes, frames, bytes, expected;
    } cases[] = {
        {1 * MB, 64, 256 * MB, 64},      // the frame count binds
        {5 * MB, 64, 256 * MB, 51},      // 256 / 5
        {96 * MB, 64, 256 * MB, 2},      // 8000 x 4000 BGR
        {147 * MB, 64, 256 * MB, 1},     // 7000 x 7000 BGR: two would take 294 MB
        {85899345 * 3, 64, 256 * MB, 1}, // the largest frame the model holds fits once
        {300 * MB, 64, 256 * MB, 1},     // larger than the whole bound: still one
        {0, 64, 256 * MB, 64},
    };
    for (const auto& c : cases) {
        const std::size_t got = queue_limit(c.frame_bytes, c.frames, c.bytes);
        EXPECT_EQ(got, c.expected) << c.frame_bytes;
        EXPECT_TRUE(got == 1 || got * c.frame_bytes <= c.bytes) << c.frame_bytes;
    }
}

// A video whose header claims frames the background model cannot hold is
// refused from it, before a frame is decoded (the stream holds none).
TEST_F(ScratchTest, VideoAboveTheBackgroundModelBoundIsRefusedFromItsHeader) {
    write_file(dir_ / "big.y4m", "YUV4MPEG2 W9300 H9300 F25:1 Ip A1:1 C420jpeg\n");
    const auto r = run_tool({(dir_ / "big.y4m").string(), "--events", (dir_ / "e.jsonl").string()}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("big.y4m: frames of 9300x9300 pixels: more than the 85899345 pixels"), std::string::npos)
        << r.err;
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "e.jsonl"));
}

TEST_F(ScratchTest, CameraThatCannotBeOpenedSaysWhy) {
    const auto r = run_tool({"/dev/video987", "--reconnect-attempts", "1", "--events", (dir_ / "e.jsonl").string()},
                            dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("/dev/video987: cannot open after 1 attempt (No such file or directory)"), std::string::npos)
        << r.err;
    // The run made the events file and wrote nothing: it is not left behind.
    EXPECT_FALSE(fs::exists(dir_ / "e.jsonl"));
}

TEST(LiveTargetTest, SchemesAreCaseInsensitive) {
    const struct {
        const char* input;
        LiveKind kind;
        const char* url;
    } cases[] = {
        {"RTSP://cam/Stream", LiveKind::url, "rtsp://cam/Stream"},
        {"Http://U:P@cam/A.mjpg", LiveKind::url, "http://U:P@cam/A.mjpg"},
        {"FILE:///tmp/a.mp4", LiveKind::none, ""},
    };
    for (const auto& c : cases) {
        const LiveTarget t = live_target(c.input);
        EXPECT_EQ(t.kind, c.kind) << c.input;
        EXPECT_EQ(t.url, c.url) << c.input;
    }
}

struct ConfigCase {
    const char* name;
    std::string text;
    int status;
    const char* says; // in the one line of standard error ("" for a run that works)
};

TEST_F(ScratchTest, ConfigFileReadsWhatEditorsWriteAndRefusesWhatItWouldMisread) {
    const std::string events = (dir_ / "e.jsonl").string();
    const std::string run = "demo = true\nframes = 3\nquiet = true\nevents = \"" + events + "\"\n";
    const std::vector<ConfigCase> cases{
        {"plain", run, 0, ""},
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + run, 0, ""},
        {"a byte order mark and Windows line ends",
         "\xEF\xBB\xBF"
         "demo = true\r\nframes = 3\r\nquiet = true\r\n"
         "events = \"" +
             events + "\"\r\n",
         0, ""},
        {"a section", "# door\n[pelmora]\n" + run, 2,
         "--config: line 2: [pelmora]: sections are not read; put the name = value lines at the top"},
        {"input twice", "input = \"a.avi\"\nevents = \"x\"\n  input = \"b.avi\"\n", 2,
         "--config: input is given on line 1 and again on line 3: a run has one input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(events);
        write_file(dir_ / "door.conf", c.text);
        const auto r = run_tool({"--config", (dir_ / "door.conf").string()}, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            const auto got = parse_jsonl(read_text(events));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front()["event"], "scene");
            EXPECT_LE(got.back()["frame"].get<int>(), 2);
        } else {
            EXPECT_EQ(line_count(r.err), 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(events));
        }
    }
}

} // namespace
