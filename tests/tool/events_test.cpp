// The events' path: the frame loop, the fan-out to the sinks, and the JSON
// Lines format written and read back.
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_fanout.h"
#include "event_lines.h"
#include "event_writer.h"
#include "frame_loop.h"
#include "sources.h"

namespace {

using namespace pelmora_tool;

// Every event as one short word, in order.
class Recorder : public EventSink {
public:
    // Tests compare this list as a whole or search it for single words, and clear it to look at
    // just the events of one step.
    std::vector<std::string> seen;
    void scene(const SceneInfo& s) override {
        seen.push_back("scene " + std::to_string(s.width) + "x" + std::to_string(s.height));
    }
    // The time is dropped, so comparisons between recorders cover the order and kind of events but
    // not their timestamps.
    void begin_frame(long long frame, std::int64_t) override { seen.push_back("begin " + std::to_string(frame)); }
    void update(const TrackUpdate& u) override { seen.push_back("update " + std::to_string(u.id)); }
    void split(int id, const std::vector<int>&) override { seen.push_back("split " + std::to_string(id)); }
    void merge(int id, const std::vector<int>&) override { seen.push_back("merge " + std::to_string(id)); }
    void remove(int id) override { seen.push_back("remove " + std::to_string(id)); }
    void counted(const CountEvent& e) override { seen.push_back("counted " + e.name); }
    void end_frame() override { seen.push_back("end"); }
};

// Fails on updates only; the other events are still recorded through the base class.
class Thrower final : public Recorder {
public:
    void update(const TrackUpdate&) override { throw std::runtime_error("disk on fire"); }
};

// A white 12 x 12 square, centred vertically: with a height of 48 it starts at row 18. It must fit
// inside the picture, so x may be at most width - 12, or OpenCV refuses the region.
cv::Mat square(int width, int height, int x) {
    cv::Mat mask = cv::Mat::zeros(height, width, CV_8U);
    mask(cv::Rect(x, height / 2 - 6, 12, 12)).setTo(255);
    return mask;
}

// The demo scene through a frame loop with a line and a zone, as JSON Lines.
std::string demo_events(Counting& counting) {
    // The stream, the writer and the loop are declared in this order so that they are destroyed in
    // reverse, and the loop never outlives the sink it was given.
    std::ostringstream text;
    EventWriter writer(text, EventFormat::jsonl);
    FrameLoop loop;
    loop.add_sink(writer);
    loop.set_counting(counting);
    std::string error;
    EXPECT_TRUE(loop.start(PELMORA_PARAM_INIT, error)) << error;
    const auto demo = open_demo();
    Frame frame;
    // The loop ends on any result other than a frame, so the end of the demo and a read error both
    // stop it.
    for (long long n = 0; demo->next(frame, error) == ReadResult::frame; ++n)
        EXPECT_TRUE(loop.process(n, frame.time_ns, frame.mask, nullptr, false, error)) << error;
    loop.stop();
    EXPECT_FALSE(writer.failed()) << writer.failure();
    return text.str();
}

TEST(EventLinesTest, EventsReadBackAreWrittenAgainByteForByte) {
    Counting counting;
    // The line runs across the 320 x 240 picture at half height and the zone is its left half, so
    // the moving objects can set off crossings, entries and exits. An empty string means the
    // definition was accepted.
    ASSERT_EQ(counting.add_line("door=0,120,320,120"), "");
    ASSERT_EQ(counting.add_zone("left=0,0,160,0,160,240,0,240"), "");
    const std::string written = demo_events(counting);
    // The round trip proves little for a kind that never occurs, so each one must be present in
    // the text first.
    for (const char* kind :
         {"\"scene\"", "\"update\"", "\"split\"", "\"merge\"", "\"remove\"", "\"cross\"", "\"enter\"", "\"exit\""})
        EXPECT_NE(written.find(std::string("\"event\":") + kind), std::string::npos) << kind;

    std::ostringstream again;
    // Reader and writer are chained: each line taken becomes sink calls, which the writer turns
    // into text again. Anything lost or reordered on the way shows up as a difference in the
    // bytes.
    EventWriter writer(again, EventFormat::jsonl);
    EventLineReader reader(writer);
    std::istringstream lines(written);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n)
        ASSERT_EQ(reader.take(line), "") << "line " << n << ": " << line;
    // The reader is told that no more lines follow before the texts are compared.
    reader.finish();
    EXPECT_EQ(again.str(), written);
}

TEST(EventLinesTest, BadLinesAreRefusedWithTheReason) {
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"{\"frame\":0,", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"frame":0,"time_ns":0,"id":1})", "no \"event\" kind"},
        {R"({"frame":-1,"time_ns":0,"event":"remove","id":1})", "\"frame\" is out of range"},
        {R"({"frame":0,"time_ns":0,"event":"update","id":1,"x":0,"y":0,"width":2,"height":2,"area":-3})",
         "\"area\" is out of range"},
        {R"({"frame":0,"time_ns":0,"event":"split","id":1,"into":[2,"x"]})",
         "\"into\" holds something that is not a track id"},
        {R"({"frame":0,"time_ns":0,"event":"cross","line":"door","id":1,"direction":"up"})",
         "no \"direction\" in or out"},
        {R"({"frame":0,"time_ns":0,"event":"jump","id":1})", "unknown event kind \"jump\""},
    };
    // Each case gets a fresh reader, so no earlier line can influence the reason. The sink must
    // stay empty, which means that a refused line may not even begin a frame.
    for (const auto& c : cases) {
        Recorder sink;
        EventLineReader reader(sink);
        EXPECT_EQ(reader.take(c.line), c.reason) << c.line;
        EXPECT_TRUE(sink.seen.empty()) << c.line;
    }
    Recorder sink;
    EventLineReader reader(sink);
    const char* scene = R"({"frame":0,"time_ns":0,"event":"scene","width":4,"height":4})";
    // The same line is accepted once and then refused, so the refusal depends on what the reader
    // has already taken, not on the line itself.
    ASSERT_EQ(reader.take(scene), "");
    EXPECT_EQ(reader.take(scene), "a second scene record");
}

TEST(EventFanoutTest, ASinkThatThrowsFailsAloneAndTheOthersGetEveryEvent) {
    // One healthy sink is added ahead of the failing one and one behind it, so the test covers
    // both sides of the failure.
    Recorder before, after;
    Thrower thrower;
    FrameLoop loop;
    loop.add_sink(before);
    loop.add_sink(thrower);
    loop.add_sink(after);
    std::string error;
    ASSERT_TRUE(loop.start(PELMORA_PARAM_INIT, error)) << error;
    // The square moves 3 pixels per frame, from x 4 to 19, and overlaps its last position each
    // time. process() must keep succeeding although one sink has thrown.
    for (int n = 0; n < 6; ++n)
        ASSERT_TRUE(loop.process(n, n * 40'000'000LL, square(64, 48, 4 + 3 * n), nullptr, false, error)) << error;
    EXPECT_TRUE(thrower.failed());
    EXPECT_EQ(thrower.failure(), "disk on fire");
    EXPECT_FALSE(before.failed());
    EXPECT_FALSE(after.failed());
    EXPECT_EQ(before.seen, after.seen);
    // Two equal lists could both lack updates, the very event the other sink throws on, so one is
    // required explicitly.
    EXPECT_NE(std::find(after.seen.begin(), after.seen.end(), "update 1"), after.seen.end());
}

TEST(FrameLoopTest, ARestartEndsEveryTrackBeforeTheNewSceneWithinOneFrame) {
    Recorder events;
    FrameLoop loop;
    loop.add_sink(events);
    std::string error;
    ASSERT_TRUE(loop.start(PELMORA_PARAM_INIT, error)) << error;
    // The counter is declared outside the loop because the frames after it continue the numbering,
    // starting with 6.
    long long n = 0;
    for (; n < 6; ++n)
        ASSERT_TRUE(loop.process(n, n * 40'000'000LL, square(64, 48, 4 + 3 * n), nullptr, false, error)) << error;
    // Without a live track the restart would have nothing to end, and the checks on removes would
    // be pointless.
    ASSERT_GT(loop.tally().live_tracks(), 0);
    events.seen.clear();
    // The picture changes size after an outage: one frame holds the removes,
    // the scene of the new size and its own events.
    ASSERT_TRUE(loop.process(n, n * 40'000'000LL, square(80, 60, 10), nullptr, true, error)) << error;
    ASSERT_GE(events.seen.size(), 4u);
    EXPECT_EQ(events.seen.front(), "begin 6");
    EXPECT_EQ(events.seen[1], "remove 1");
    const auto scene = std::find(events.seen.begin(), events.seen.end(), "scene 80x60");
    ASSERT_NE(scene, events.seen.end());
    // The old track may not be ended again after the new scene has been announced.
    EXPECT_EQ(std::count(scene, events.seen.end(), "remove 1"), 0);
    EXPECT_EQ(events.seen.back(), "end");
    // The restart happens inside the frame, so it may not open a second one.
    EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(), "begin 6"), 1);
    EXPECT_EQ(loop.restarts(), 1);
    EXPECT_EQ(loop.tally().counts().removes, 1);

    // A camera taken away: its last tracks end in a frame of their own.
    ASSERT_GT(loop.tally().live_tracks(), 0);
    events.seen.clear();
    ASSERT_TRUE(loop.end_tracks(n + 1, (n + 1) * 40'000'000LL, error)) << error;
    // The new scene's track is 2, so the restart does not hand out the ended track's id again.
    const std::vector<std::string> ended{"begin 7", "remove 2", "end"};
    EXPECT_EQ(events.seen, ended);
    EXPECT_EQ(loop.tally().live_tracks(), 0);
    events.seen.clear();
    // With nothing left to end the call still succeeds, but sends neither a begin nor an end.
    ASSERT_TRUE(loop.end_tracks(n + 2, 0, error)) << error;
    EXPECT_TRUE(events.seen.empty()) << "no frame without tracks to end";
}

} // namespace
