// The counting library through its C interface: the geometric cases, splits
// and merges, the definitions it refuses, and a scene of known paths through
// the real tracker. Runs on the host and on the target alike.
#include <array>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora.h"
#include "pelmora_counting.h"

namespace {

// Drives the counter with hand-made frames and compares the events it returns with expected lists.
// Tables of paths and of refused definitions cover the geometry and the parser, and single tests
// cover removal, splits, merges and event order. The last test draws random lines, triangles and
// boxes and checks the counter against separate 128-bit arithmetic. Frames fed through the Counter
// helper are one kSecond apart, so an expected dwell is a number of frames times that constant.
constexpr int64_t kSecond = 1000000000;

// A comparable and printable copy of pelmora_count_event. Equality covers all five fields, so an
// expected crossing also demands a dwell of 0.
struct Ev {
    int kind, shape, id, direction;
    int64_t dwell;
    bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) {
    // Indexed by the event's kind, so the order here has to follow the values of the
    // PELMORA_COUNT_ constants.
    static const char* kinds[] = {"cross", "enter", "exit"};
    return o << kinds[e.kind] << " shape " << e.shape << " id " << e.id << " dir " << e.direction << " dwell "
             << e.dwell;
}
Ev cross(int line, int id, int direction) { return {PELMORA_COUNT_CROSS, line, id, direction, 0}; }
Ev enter(int zone, int id) { return {PELMORA_COUNT_ENTER, zone, id, 0, 0}; }
Ev leave(int zone, int id, int64_t dwell) { return {PELMORA_COUNT_EXIT, zone, id, 0, dwell}; }

// A counter fed by hand: each step is one frame, one second apart.
class Counter {
public:
    // The helper owns the counter and deletes it with itself. Copying is disabled because two
    // owners would delete the same counter twice.
    Counter() : c_(pelmora_counter_create()) {}
    ~Counter() { pelmora_counter_delete(c_); }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;
    pelmora_counter* get() { return c_; }

    void line(const char* definition) { define(PELMORA_COUNT_LINE, definition); }
    void zone(const char* definition) { define(PELMORA_COUNT_ZONE, definition); }

    // One frame: the reports as the tracker makes them, then the events.
    struct Frame {
        // The first of each pair is the id that merges or splits, the second the list of ids that
        // goes with it: {2, {1, 2}} is 1 and 2 merging into 2, {1, {1, 2}} is 1 splitting into 1
        // and 2.
        std::vector<std::pair<int, std::vector<int>>> merges, splits;
        std::vector<int> removes;
        std::vector<std::array<int, 5>> updates; // id, x, y, width, height
    };
    // Feeds a frame in a fixed order: begin, merges, splits, removes, updates, end. Merges and
    // splits go ahead of the updates so that the counter knows which of the coming positions are
    // jumps rather than motion. Each report must be accepted with 0.
    std::vector<Ev> frame(const Frame& f) {
        EXPECT_EQ(pelmora_counter_begin(c_, time_), 0);
        for (const auto& [id, ids] : f.merges)
            EXPECT_EQ(pelmora_counter_merge(c_, id, ids.data(), static_cast<int>(ids.size())), 0);
        for (const auto& [id, ids] : f.splits)
            EXPECT_EQ(pelmora_counter_split(c_, id, ids.data(), static_cast<int>(ids.size())), 0);
        for (const int id : f.removes)
            EXPECT_EQ(pelmora_counter_remove(c_, id), 0);
        for (const auto& u : f.updates)
            EXPECT_EQ(pelmora_counter_update(c_, u[0], u[1], u[2], u[3], u[4]), 0);
        // The return value is the number of events, checked below against the count that
        // pelmora_counter_events gives.
        const int n = pelmora_counter_end(c_);
        // Time moves on even for a frame without reports, so a held track's missing frames still
        // lie between its updates.
        time_ += kSecond;
        int count = -1;
        const pelmora_count_event* e = pelmora_counter_events(c_, &count);
        EXPECT_EQ(n, count);
        std::vector<Ev> out;
        for (int i = 0; i < count; ++i)
            out.push_back({e[i].kind, e[i].shape, e[i].id, e[i].direction, e[i].dwell_ns});
        return out;
    }
    // Track `id`'s anchor moved to (x, y), whole pixels (a 2 x 2 box).
    std::vector<Ev> at(int id, int x, int y) { return frame({{}, {}, {}, {{id, x - 1, y - 1, 2, 2}}}); }

private:
    // Kept a void function because ASSERT_GE returns without a value. A failure leaves this
    // function, not the test that called it.
    void define(int kind, const char* definition) {
        char why[200] = "";
        ASSERT_GE(pelmora_counter_add_definition(c_, kind, definition, why, sizeof why), 0)
            << definition << ": " << why;
    }
    pelmora_counter* c_;
    int64_t time_ = 0;
};

// One track's path and what each step should report. A line and a zone may both be given, and
// either would have index 0 in its own numbering.
struct PathCase {
    const char* what;
    const char* line;                         // or nullptr
    const char* zone;                         // or nullptr
    std::vector<std::pair<int, int>> anchors; // track 1's anchors, one per frame
    std::vector<std::vector<Ev>> events;      // per frame from the second
};

const int64_t S = kSecond;

class Paths : public testing::TestWithParam<PathCase> {};

TEST_P(Paths, GiveTheirEvents) {
    const PathCase& p = GetParam();
    Counter c;
    if (p.line)
        c.line(p.line);
    if (p.zone)
        c.zone(p.zone);
    // The first anchor has no step before it, so events is one shorter than anchors. The loop
    // below relies on this when it reads events[i - 1].
    ASSERT_EQ(p.anchors.size(), p.events.size() + 1);
    // A first update only sets the position from which the next step is measured.
    EXPECT_TRUE(c.at(1, p.anchors[0].first, p.anchors[0].second).empty()) << "a first update counts nothing";
    for (std::size_t i = 1; i < p.anchors.size(); ++i)
        EXPECT_EQ(c.at(1, p.anchors[i].first, p.anchors[i].second), p.events[i - 1]) << p.what << ", step " << i;
}

const int IN = PELMORA_COUNT_IN, OUT = PELMORA_COUNT_OUT;
INSTANTIATE_TEST_SUITE_P(
    Lines, Paths,
    testing::Values(
        PathCase{
            "down the image is in", "door=0,120,320,120", nullptr, {{160, 100}, {160, 140}}, {{cross(0, 1, IN)}}},
        PathCase{
            "up the image is out", "door=0,120,320,120", nullptr, {{160, 140}, {160, 100}}, {{cross(0, 1, OUT)}}},
        PathCase{"the direction follows START->END",
                 "door=320,120,0,120",
                 nullptr,
                 {{160, 100}, {160, 140}},
                 {{cross(0, 1, OUT)}}},
        PathCase{"exactly onto the line and back",
                 "door=0,120,320,120",
                 nullptr,
                 {{160, 100}, {160, 120}, {160, 120}, {150, 110}},
                 {{}, {}, {}}},
        PathCase{"exactly onto the line and over it: counted as it leaves",
                 "door=0,120,320,120",
                 nullptr,
                 {{160, 100}, {160, 120}, {160, 140}, {160, 120}, {160, 100}},
                 {{}, {cross(0, 1, IN)}, {}, {cross(0, 1, OUT)}}},
        PathCase{
            "onto an end point and over", "door=0,120,320,120", nullptr, {{0, 100}, {0, 120}, {0, 140}}, {{}, {}}},
        PathCase{"along the line", "door=0,120,320,120", nullptr, {{10, 120}, {200, 120}, {330, 120}}, {{}, {}}},
        PathCase{"onto the line, along it, and over",
                 "door=0,120,320,120",
                 nullptr,
                 {{10, 100}, {10, 120}, {200, 120}, {200, 140}},
                 {{}, {}, {cross(0, 1, IN)}}},
        PathCase{"onto the line beyond its end, along it, and over",
                 "door=0,120,320,120",
                 nullptr,
                 {{400, 100}, {400, 120}, {200, 120}, {200, 140}},
                 {{}, {}, {cross(0, 1, IN)}}},
        PathCase{"onto the line past its end, then over it there",
                 "door=0,120,320,120",
                 nullptr,
                 {{330, 100}, {330, 120}, {300, 140}},
                 {{}, {}}},
        // Onto the line's extension beyond the segment, along it onto the
        // segment and over: the side it came from holds however it came.
        PathCase{"onto the extension from far, along onto the segment, and over",
                 "door=30,40,30,50",
                 nullptr,
                 {{27, 35}, {30, 38}, {30, 42}, {33, 43}},
                 {{}, {}, {cross(0, 1, OUT)}}},
        PathCase{"onto the extension from near, along onto the segment, and over",
                 "door=30,40,30,50",
                 nullptr,
                 {{27, 41}, {30, 38}, {30, 42}, {33, 43}},
                 {{}, {}, {cross(0, 1, OUT)}}},
        PathCase{"onto the extension from far, along it, and back",
                 "door=30,40,30,50",
                 nullptr,
                 {{27, 35}, {30, 38}, {30, 42}, {27, 43}},
                 {{}, {}, {}}},
        PathCase{"through an end point", "door=0,120,320,120", nullptr, {{-10, 110}, {10, 130}}, {{}}},
        PathCase{
            "just inside an end point", "door=0,120,320,120", nullptr, {{-9, 110}, {11, 130}}, {{cross(0, 1, IN)}}},
        PathCase{"outside the segment's extent", "door=0,120,320,120", nullptr, {{400, 100}, {400, 140}}, {{}}},
        PathCase{"across the whole line in one step",
                 "door=0,120,320,120",
                 nullptr,
                 {{160, -5000}, {160, 9000}},
                 {{cross(0, 1, IN)}}},
        PathCase{"back and forth counts every crossing",
                 "door=0,120,320,120",
                 nullptr,
                 {{160, 100}, {160, 140}, {161, 100}, {150, 130}, {150, 130}},
                 {{cross(0, 1, IN)}, {cross(0, 1, OUT)}, {cross(0, 1, IN)}, {}}},
        PathCase{"a diagonal line, crossed left to right",
                 "d=0,0,100,100",
                 nullptr,
                 {{60, 40}, {40, 60}},
                 {{cross(0, 1, IN)}}},
        // The line passes 1e-9 px above (1, 1): products near 2^61 that a
        // double rounds onto the line.
        PathCase{"exact near a long line",
                 "long=-1073741824,-1073741823,1073741824,1073741823",
                 nullptr,
                 {{1, -5}, {1, 1}, {1, -5}},
                 {{cross(0, 1, IN)}, {cross(0, 1, OUT)}}},
        PathCase{"far from the origin",
                 "far=-1073741824,0,1073741824,0",
                 nullptr,
                 {{1073741000, -3}, {1073741000, 3}, {1073741830, 3}, {1073741830, -3}},
                 {{cross(0, 1, IN)}, {}, {}}}));

// Four corners as x,y pairs. The edge from the last point back to the first is implied, and
// repeating the first point would be refused.
const char* kSquare = "sq=100,100,200,100,200,200,100,200";
// Zone events compare the anchor's state at successive updates, so a step that passes right
// through the square reports nothing. In the first case the updates fall at 0, 1, 2 and 3 s: the
// track enters at 1 and exits at 3, which makes the dwell 2 * S. Points on the border are outside,
// so (150, 101) enters and going back to (150, 100) exits.
INSTANTIATE_TEST_SUITE_P(
    Zones, Paths,
    testing::Values(PathCase{"in and out, the exit with the time inside",
                             nullptr,
                             kSquare,
                             {{50, 150}, {150, 150}, {160, 150}, {250, 150}},
                             {{enter(0, 1)}, {}, {leave(0, 1, 2 * S)}}},
                    PathCase{"in through a corner",
                             nullptr,
                             kSquare,
                             {{90, 90}, {150, 150}, {210, 210}},
                             {{enter(0, 1)}, {leave(0, 1, S)}}},
                    PathCase{"onto a corner and the border is outside",
                             nullptr,
                             kSquare,
                             {{50, 50}, {100, 100}, {150, 100}, {150, 101}, {150, 100}},
                             {{}, {}, {enter(0, 1)}, {leave(0, 1, S)}}},
                    PathCase{"entered and left in the same step", nullptr, kSquare, {{50, 150}, {250, 150}}, {{}}},
                    PathCase{"a concave zone's notch is outside",
                             nullptr,
                             "u=0,0,30,0,30,30,20,30,20,10,10,10,10,30,0,30",
                             {{15, 20}, {15, 5}, {15, 20}, {5, 20}},
                             {{enter(0, 1)}, {leave(0, 1, S)}, {enter(0, 1)}}}));

// In half pixels the anchor's y is 2 * y + height and the line lies at 240. The first two boxes
// give 239 and 241, which are on opposite sides. Rounding to whole pixels would put one of them on
// the line and lose the crossing.
TEST(Counting, HalfPixelAnchorsAreExact) {
    Counter c;
    c.line("door=0,120,320,120");
    // Height 1: the anchor is at y + 0.5, so 119 -> 120 steps over y = 120.
    EXPECT_TRUE(c.frame({{}, {}, {}, {{1, 10, 119, 1, 1}}}).empty());
    EXPECT_EQ(c.frame({{}, {}, {}, {{1, 10, 120, 1, 1}}}), std::vector<Ev>{cross(0, 1, IN)});
    // Height 2 puts the anchor on the line: no crossing either way.
    EXPECT_TRUE(c.frame({{}, {}, {}, {{1, 10, 119, 1, 2}}}).empty());
    // From 241 the anchor went to 240, on the line, and now to 243. It leaves on the side it came
    // from, so nothing counts.
    EXPECT_TRUE(c.frame({{}, {}, {}, {{1, 10, 121, 1, 1}}}).empty());
}

// Extreme boxes whose doubled anchors do not fit in 32 bits: 2 * (INT_MAX - 10) + 2 is 4294967276.
// The line runs down the image, so moving from its right to its left is IN.
TEST(Counting, BoxesAtTheEndsOfTheIntRange) {
    Counter c;
    c.line("edge=1073741824,-5,1073741824,5");
    // Anchors past 2^31 in half pixels: x + width / 2 beyond INT_MAX / 2.
    EXPECT_TRUE(c.frame({{}, {}, {}, {{7, INT_MAX - 10, 0, 2, 2}}}).empty());
    // To x = -1073741824.5 and back, over the line's x = 2^30.
    EXPECT_EQ(c.frame({{}, {}, {}, {{7, INT_MIN, 0, INT_MAX, 2}}}), std::vector<Ev>{cross(0, 7, IN)});
    EXPECT_EQ(c.frame({{}, {}, {}, {{7, INT_MAX - 2, -1, 2, 2}}}), std::vector<Ev>{cross(0, 7, OUT)});
    EXPECT_TRUE(c.frame({{}, {}, {}, {{7, INT_MAX - 2, 10, 2, 2}}}).empty()) << "beyond the line's end";
}

// The exit's dwell ends at the last update, not at the removal. Track 4 enters at 1 s, is last
// seen at 2 s, is missing at 3 s and is removed at 4 s, so the dwell is 1 s and not 3.
TEST(Counting, RemovalInsideAZoneExitsWithTheTimeToTheLastUpdate) {
    Counter c;
    c.zone(kSquare);
    // A second zone that the track does not visit. It shows that events carry the index of the
    // right zone.
    c.zone("other=0,0,50,0,50,50");
    EXPECT_TRUE(c.at(4, 10, 150).empty());
    EXPECT_EQ(c.at(4, 150, 150), std::vector<Ev>{enter(0, 4)});
    EXPECT_TRUE(c.at(4, 151, 150).empty());
    EXPECT_TRUE(c.frame({}).empty()) << "a held track is still inside";
    EXPECT_EQ(c.frame({{}, {}, {4}, {}}), std::vector<Ev>{leave(0, 4, S)});
    // The totals include the exit that the removal caused, so entries and exits balance.
    EXPECT_EQ(pelmora_counter_zone_count(c.get(), 0, PELMORA_COUNT_ENTER), 1);
    EXPECT_EQ(pelmora_counter_zone_count(c.get(), 0, PELMORA_COUNT_EXIT), 1);
    // The id starts again with no history, and removing an unknown id is harmless.
    EXPECT_TRUE(c.at(4, 150, 150).empty());
    EXPECT_TRUE(c.frame({{}, {}, {99}, {}}).empty());
    // Track 4's first update after its removal was already inside and reported nothing. This one
    // enters, as it would for a new track.
    EXPECT_EQ(c.at(4, 160, 150), std::vector<Ev>{enter(0, 4)});
}

// A track counts as outside until an ordinary step ends inside, so one that appears in a zone
// enters one update late. If it is removed before that, there is no entry and hence no exit to
// report.
TEST(Counting, ATrackThatAppearsInsideEntersAtItsNextUpdate) {
    Counter c;
    c.zone(kSquare);
    EXPECT_TRUE(c.at(2, 150, 150).empty());
    EXPECT_EQ(c.at(2, 150, 151), std::vector<Ev>{enter(0, 2)});
    // One update inside, then removed: no visit.
    EXPECT_TRUE(c.at(3, 150, 150).empty());
    EXPECT_TRUE(c.frame({{}, {}, {3}, {}}).empty());
}

// In a frame where a track splits or merges, its anchor moves because its shape changed. The
// counter takes the new anchor as the base for the next step but reports no crossing, entry or
// exit for the jump itself.
TEST(Counting, SplitsAndMergesRebaseTheAnchor) {
    Counter c;
    c.line("door=0,120,320,120");
    c.zone("far=300,300,400,300,400,400,300,400");
    EXPECT_TRUE(c.frame({{}, {}, {}, {{1, 150, 90, 20, 20}}}).empty()); // anchor (160, 100)
    // Track 1 splits; its piece's anchor jumps over the line: nothing counts,
    // neither for it nor for the new track 2.
    EXPECT_TRUE(c.frame({{}, {{1, {1, 2}}}, {}, {{1, 150, 130, 20, 20}, {2, 150, 40, 20, 20}}}).empty());
    // The next ordinary step counts from the re-based anchor.
    EXPECT_EQ(c.frame({{}, {}, {}, {{1, 150, 90, 20, 20}, {2, 150, 130, 20, 20}}}),
              (std::vector<Ev>{cross(0, 1, OUT), cross(0, 2, IN)}));
    // 1 and 2 merge into 2, whose anchor jumps into the zone: no enter yet ...
    EXPECT_TRUE(c.frame({{{2, {1, 2}}}, {}, {1}, {{2, 340, 340, 20, 20}}}).empty());
    // ... its next ordinary update inside enters.
    EXPECT_EQ(c.frame({{}, {}, {}, {{2, 341, 340, 20, 20}}}), std::vector<Ev>{enter(0, 2)});
    // A merge that carries it out again changes no zone state: the exit
    // comes with the next ordinary update outside.
    EXPECT_TRUE(c.frame({{{2, {2, 5}}}, {}, {}, {{2, 10, 10, 2, 2}}}).empty());
    // Entered at 4 s and outside at this ordinary update at 6 s, hence 2 * S. The merge in between
    // left the zone state as it was.
    EXPECT_EQ(c.frame({{}, {}, {}, {{2, 12, 10, 2, 2}}}), std::vector<Ev>{leave(0, 2, 2 * S)});
    // Still one each way, although the merge's jump from (351, 350) to (11, 11) passed over the
    // door too.
    EXPECT_EQ(pelmora_counter_line_count(c.get(), 0, IN), 1);
    EXPECT_EQ(pelmora_counter_line_count(c.get(), 0, OUT), 1);
    // A merge that puts the anchor onto the line keeps the side it came
    // from: going on to the other side counts, going back does not.
    EXPECT_TRUE(c.frame({{}, {}, {}, {{2, 150, 90, 20, 20}}}).empty());
    // Anchor (160, 120), exactly on the door and reached from above. Id 6 has not been seen
    // before, and a merge may name such an id.
    EXPECT_TRUE(c.frame({{{2, {2, 6}}}, {}, {}, {{2, 150, 110, 20, 20}}}).empty());
    EXPECT_EQ(c.frame({{}, {}, {}, {{2, 150, 130, 20, 20}}}), std::vector<Ev>{cross(0, 2, IN)});
    // The same jump onto the door, this time from below at (160, 140). Returning there in the next
    // frame is no crossing.
    EXPECT_TRUE(c.frame({{{2, {2, 7}}}, {}, {}, {{2, 150, 110, 20, 20}}}).empty());
    EXPECT_TRUE(c.frame({{}, {}, {}, {{2, 150, 130, 20, 20}}}).empty());
}

TEST(Counting, EventsFollowTheReportsLinesThenZones) {
    Counter c;
    c.line("a=0,10,100,10");
    c.zone("z=0,15,100,15,100,30,0,30");
    c.line("b=0,12,100,12");
    EXPECT_TRUE(c.frame({{}, {}, {}, {{1, 40, 4, 2, 2}, {2, 60, 20, 2, 2}}}).empty()); // (41,5), (61,21)
    EXPECT_EQ(c.frame({{}, {}, {2}, {{1, 40, 19, 2, 2}}}),
              (std::vector<Ev>{cross(0, 1, IN), cross(1, 1, IN), enter(0, 1)}))
        << "track 2 was never counted inside";
    EXPECT_TRUE(c.frame({{}, {}, {}, {{3, 40, 4, 2, 2}}}).empty());
    // Track 1 entered in its last update, so its exit has a dwell of 0. Track 3 then goes from
    // (41, 5) to (41, 20), over y = 10 and y = 12 and into the zone.
    EXPECT_EQ(c.frame({{}, {}, {1}, {{3, 40, 19, 2, 2}}}),
              (std::vector<Ev>{leave(0, 1, 0), cross(0, 3, IN), cross(1, 3, IN), enter(0, 3)}));
}

// A definition to refuse and a fragment that the reason must contain. The full wording of the
// message stays free to change.
struct BadSpec {
    int kind;
    const char* definition;
    const char* reason;
};
class BadSpecs : public testing::TestWithParam<BadSpec> {};

// A valid line named door is added first so that the table can test duplicates. Names are shared
// by lines and zones, so a zone called door is refused too. The total of 1 at the end shows that a
// refusal leaves the counter as it was.
TEST_P(BadSpecs, AreRefusedWithTheReason) {
    const BadSpec& b = GetParam();
    pelmora_counter* c = pelmora_counter_create();
    char why[160] = "";
    ASSERT_EQ(pelmora_counter_add_definition(c, PELMORA_COUNT_LINE, "door=0,0,10,0", why, sizeof why), 0) << why;
    EXPECT_EQ(pelmora_counter_add_definition(c, b.kind, b.definition, why, sizeof why), -1);
    EXPECT_NE(std::string(why).find(b.reason), std::string::npos) << b.definition << ": " << why;
    // The reason has to fit on one line, whatever the definition held.
    EXPECT_EQ(std::strchr(why, '\n'), nullptr);
    EXPECT_EQ(pelmora_counter_lines(c) + pelmora_counter_zones(c), 1) << "nothing was added";
    pelmora_counter_delete(c);
}

const int L = PELMORA_COUNT_LINE, Z = PELMORA_COUNT_ZONE;
INSTANTIATE_TEST_SUITE_P(
    Definitions, BadSpecs,
    testing::Values(BadSpec{L, "a=5,5,5,5", "zero-length line"}, BadSpec{L, "a=1,2,3", "4 numbers"},
                    BadSpec{L, "a=1,2,3,4,5,6", "4 numbers"}, BadSpec{L, "a=0,0,x,1", "\"x\" is not a number"},
                    BadSpec{L, "a=0,0,1.5,1", "\"1.5\" is not an integer"}, BadSpec{L, "a=0,,1,1", "empty number"},
                    BadSpec{L, "a=0,0,1,1e3", "not an integer"}, BadSpec{L, "a=0,0,1,-", "not a number"},
                    BadSpec{L, "=0,0,1,1", "no name"}, BadSpec{L, "a0,0,1,1", "expected NAME=X1,Y1,X2,Y2"},
                    BadSpec{L, "door=0,1,2,3", "duplicate name \"door\""},
                    BadSpec{Z, "door=0,0,9,0,9,9", "duplicate name"}, BadSpec{L, "a;b=0,0,1,1", "';'"},
                    BadSpec{L, "a=0,0,1073741825,0", "out of range"},
                    BadSpec{L, "a=0,0,99999999999999999999,0", "out of range"},
                    BadSpec{Z, "z=0,0,10,0", "at least 3 points, got 2"}, BadSpec{Z, "z=0,0,10,0,10", "pairs"},
                    BadSpec{Z, "bow=0,0,10,10,10,0,0,10", "self-intersecting polygon"},
                    BadSpec{Z, "flat=0,0,10,0,5,0", "self-intersecting polygon"},
                    BadSpec{Z, "touch=0,0,20,0,20,20,10,0,0,20", "self-intersecting polygon"},
                    BadSpec{Z, "rep=0,0,0,0,10,10,0,10", "repeats the point before it"},
                    BadSpec{Z, "wrap=0,0,10,0,10,10,0,0", "repeats the point before it"},
                    // Characters that would not show as themselves where the
                    // name is printed, and bytes in which they could hide.
                    BadSpec{L, "a\tb=0,0,1,1", "control characters or bidirectional formatting (U+0009 at byte 2)"},
                    BadSpec{L, "a\x7f=0,0,1,1", "(U+007F at byte 2)"},
                    BadSpec{L,
                            "\xc2\x9b"
                            "31m=0,0,1,1",
                            "(U+009B at byte 1)"}, // C1 CSI
                    BadSpec{L, "exit\xe2\x80\xaetixe=0,0,1,1", "(U+202E at byte 5)"},
                    BadSpec{L,
                            "\xe2\x80\xaa"
                            "door=0,0,1,1",
                            "(U+202A at byte 1)"},
                    BadSpec{Z, "z\xe2\x81\xa7=0,0,9,0,9,9", "(U+2067 at byte 2)"},
                    BadSpec{Z, "z\xe2\x81\xa9=0,0,9,0,9,9", "(U+2069 at byte 2)"},
                    BadSpec{L, "\xe2\x80\x8f=0,0,1,1", "(U+200F at byte 1)"},
                    BadSpec{L, "a\xd8\x9c=0,0,1,1", "(U+061C at byte 2)"},
                    BadSpec{L,
                            "a\xe2\x80\xa8"
                            "b=0,0,1,1",
                            "(U+2028 at byte 2)"},
                    BadSpec{L, "a\x9b=0,0,1,1", "byte 0x9b at 2 is not"},
                    BadSpec{L, "a\xf0\x82\x80\xae=0,0,1,1", "byte 0xf0 at 2 is not"}, // U+202E, overlong
                    BadSpec{L, "a\xed\xa0\x80=0,0,1,1", "byte 0xed at 2 is not"},     // a surrogate
                    BadSpec{L, "a\xe2\x80=0,0,1,1", "byte 0xe2 at 2 is not"}));

TEST(Counting, NamesInAnyScriptAreTakenAsTheyAre) {
    pelmora_counter* c = pelmora_counter_create();
    char why[160] = "";
    // Latin, Hebrew (right to left by itself, no mark), CJK, an emoji with a
    // joiner: text, not formatting.
    const char* names[] = {"T\xc3\xbcr", "\xd7\x93\xd7\x9c\xd7\xaa", "\xe5\x85\xa5\xe5\x8f\xa3",
                           "\xf0\x9f\x9a\xaa\xe2\x80\x8d\xf0\x9f\x9a\xb6"};
    for (const char* name : names) {
        const int i = pelmora_counter_add_line(c, name, 0, 0, 1, 1, why, sizeof why);
        ASSERT_GE(i, 0) << why;
        EXPECT_STREQ(pelmora_counter_line_name(c, i), name);
    }
    pelmora_counter_delete(c);
}

// Blanks around names and numbers and a leading plus sign are accepted, and the name reads back
// without its blanks. The first begin closes the set of definitions for good, even after that
// frame has ended.
TEST(Counting, DefinitionsReadBackAndCloseAtTheFirstFrame) {
    pelmora_counter* c = pelmora_counter_create();
    char why[160] = "";
    EXPECT_EQ(pelmora_counter_add_definition(c, L, " door = 0, 120 ,-320,+120", why, sizeof why), 0) << why;
    EXPECT_EQ(pelmora_counter_add_definition(c, Z, "desk=1,2,30,2,30,40", why, sizeof why), 0) << why;
    EXPECT_STREQ(pelmora_counter_line_name(c, 0), "door");
    int xy[6] = {};
    // The last argument is the room in points, not in ints: 2 points fill four of the six values.
    EXPECT_EQ(pelmora_counter_line_points(c, 0, xy, 2), 2);
    EXPECT_EQ(std::vector<int>(xy, xy + 4), (std::vector<int>{0, 120, -320, 120}));
    EXPECT_EQ(pelmora_counter_zone_points(c, 0, xy, 3), 3);
    EXPECT_EQ(std::vector<int>(xy, xy + 6), (std::vector<int>{1, 2, 30, 2, 30, 40}));
    EXPECT_EQ(pelmora_counter_zone_name(c, 1), nullptr);
    EXPECT_EQ(pelmora_counter_end(c), -1) << "no frame begun";
    EXPECT_EQ(pelmora_counter_update(c, 1, 0, 0, 1, 1), -1);
    ASSERT_EQ(pelmora_counter_begin(c, 0), 0);
    // A null list with a count of 2 is refused, and the frame stays usable: the end below still
    // succeeds, with no events.
    EXPECT_EQ(pelmora_counter_split(c, 1, nullptr, 2), -1);
    EXPECT_EQ(pelmora_counter_end(c), 0);
    EXPECT_EQ(pelmora_counter_add_definition(c, L, "late=0,0,1,1", why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("before the first frame"), std::string::npos) << why;
    // A short buffer gets the start of the reason, ended.
    char tiny[5] = "xxxx";
    // Five bytes hold four characters and the terminator, so only the first word of the reason
    // remains.
    EXPECT_EQ(pelmora_counter_add_definition(c, L, "late=0,0,1,1", tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "line");
    pelmora_counter_delete(c);
    pelmora_counter_delete(nullptr);
    EXPECT_EQ(pelmora_counter_begin(nullptr, 0), -1);
}

// The rule for lines as docs/counting.rst states it, applied to a track's whole
// history of anchors (half pixels): a step between opposite sides crosses
// where it meets the segment strictly between its ends; a step off the line
// from a point strictly between the ends crosses when it goes to the other
// side than the last anchor off the line before it; a re-based step counts
// nothing. Small coordinates: every product fits in 64 bits.
struct OracleLine {
    int64_t ax, ay, bx, by; // doubled
    // > 0 right of START -> END on the image (y down), where "in" goes.
    int side(int64_t px, int64_t py) const {
        const int64_t v = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
        return (v > 0) - (v < 0);
    }
    bool between_ends(int64_t px, int64_t py) const {
        return (px - ax) * (bx - ax) + (py - ay) * (by - ay) > 0 && (px - bx) * (ax - bx) + (py - by) * (ay - by) > 0;
    }
    // p and q on opposite sides: the point where pq meets the line is
    // a + t (b - a); t = cross(p - a, q - p) / cross(b - a, q - p).
    bool meets_between(int64_t px, int64_t py, int64_t qx, int64_t qy) const {
        const int64_t d = (bx - ax) * (qy - py) - (by - ay) * (qx - px);
        const int64_t n = (px - ax) * (qy - py) - (py - ay) * (qx - px);
        return d > 0 ? (0 < n && n < d) : (d < n && n < 0);
    }
};

TEST(Counting, TrackHistoriesAgreeWithTheRuleAnchorByAnchor) {
    std::mt19937 r(3217);
    const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); };
    int crossings = 0, off_the_line = 0;
    for (int scenario = 0; scenario < 4000; ++scenario) {
        Counter c;
        std::vector<OracleLine> lines;
        std::string story;
        // Short lines on a small grid, half of them along an axis: anchors
        // often land on a line or its extension.
        while (lines.size() < 3) {
            int x1 = draw(0, 10), y1 = draw(0, 10), x2 = draw(0, 10), y2 = draw(0, 10);
            if (draw(0, 1))
                (draw(0, 1) ? x2 : y2) = draw(0, 1) ? x1 : y1;
            if (x1 == x2 && y1 == y2)
                continue;
            char d[64];
            std::snprintf(d, sizeof d, "l%zu=%d,%d,%d,%d", lines.size(), x1, y1, x2, y2);
            c.line(d);
            story += d;
            story += "\n";
            lines.push_back({2 * int64_t{x1}, 2 * int64_t{y1}, 2 * int64_t{x2}, 2 * int64_t{y2}});
        }
        std::map<int, std::vector<std::pair<int64_t, int64_t>>> tracks; // id -> anchors so far
        for (int f = 0; f < 40; ++f) {
            Counter::Frame frame;
            std::set<int> rebased;
            std::vector<int> live;
            for (const auto& [id, anchors] : tracks)
                live.push_back(id);
            for (const int id : live) {
                const int roll = draw(0, 99);
                if (roll < 5) {
                    frame.removes.push_back(id);
                } else if (roll < 10) {
                    frame.splits.push_back({id, {id}});
                    rebased.insert(id);
                } else if (roll < 13 && id != live[0] && !rebased.count(live[0]) &&
                           !std::count(frame.removes.begin(), frame.removes.end(), live[0])) {
                    frame.merges.push_back({id, {id, live[0]}});
                    frame.removes.push_back(live[0]);
                    rebased.insert(id);
                }
            }
            for (const int id : frame.removes)
                tracks.erase(id);
            std::vector<Ev> want;
            for (int id = 1; id <= 4; ++id) {
                const auto t = tracks.find(id);
                // New tracks now and then; a live one is held without an update at times.
                if (t == tracks.end() ? draw(0, 2) != 0 || std::count(frame.removes.begin(), frame.removes.end(), id)
                                      : draw(0, 19) == 0)
                    continue;
                // A step of up to 3 half pixels each way, now and then a jump.
                int64_t ax = draw(-4, 24), ay = draw(-4, 24);
                if (t != tracks.end() && draw(0, 9) != 0) {
                    ax = t->second.back().first + draw(-3, 3);
                    ay = t->second.back().second + draw(-3, 3);
                }
                // A box whose centre is the anchor: 2x + w = ax.
                const int w = static_cast<int>(ax & 1) + 2 * draw(0, 3),
                          h = static_cast<int>(ay & 1) + 2 * draw(0, 3);
                frame.updates.push_back({id, static_cast<int>((ax - w) / 2), static_cast<int>((ay - h) / 2), w, h});
                char line[96];
                std::snprintf(line, sizeof line, "frame %d: %s%d at %lld,%lld (half pixels)\n", f,
                              rebased.count(id) ? "re-based " : "", id, static_cast<long long>(ax),
                              static_cast<long long>(ay));
                story += line;
                auto& history = tracks[id];
                if (!history.empty() && !rebased.count(id)) {
                    const auto [px, py] = history.back();
                    for (std::size_t i = 0; i < lines.size(); ++i) {
                        const OracleLine& l = lines[i];
                        const int sp = l.side(px, py), sq = l.side(ax, ay);
                        bool crossed = sp != 0 && sq != 0 && sp != sq && l.meets_between(px, py, ax, ay);
                        if (sp == 0 && sq != 0 && l.between_ends(px, py)) {
                            int came_from = 0;
                            for (auto a = history.rbegin(); a != history.rend() && came_from == 0; ++a)
                                came_from = l.side(a->first, a->second);
                            crossed = came_from != 0 && came_from != sq;
                            off_the_line += crossed;
                        }
                        if (crossed)
                            want.push_back(cross(static_cast<int>(i), id, sq > 0 ? IN : OUT));
                    }
                }
                history.emplace_back(ax, ay);
            }
            crossings += static_cast<int>(want.size());
            ASSERT_EQ(c.frame(frame), want) << "scenario " << scenario << ", frame " << f << ":\n" << story;
        }
    }
    // The draw reaches both kinds of crossing many times.
    EXPECT_GT(crossings, 20000);
    EXPECT_GT(off_the_line, 1000);
}

} // namespace

#ifdef __SIZEOF_INT128__
namespace {

using i128 = __int128;
// Reduces the 128-bit value to -1, 0 or 1 before it becomes an int. A plain cast could change the
// sign or turn a large value into 0.
int sgn(i128 v) { return (v > 0) - (v < 0); }
// Orientation of p against a -> b in 128 bits: the oracle.
int orient128(i128 ax, i128 ay, i128 bx, i128 by, i128 px, i128 py) {
    return sgn((bx - ax) * (py - ay) - (by - ay) * (px - ax));
}

// The anchor is kept doubled, 2 * x + w, so that an odd size gives a whole number instead of a
// half. The line and triangle corners have to be doubled as well before they are compared with it.
struct RandomBox {
    int x, y, w, h;
    i128 ax() const { return 2 * static_cast<i128>(x) + w; }
    i128 ay() const { return 2 * static_cast<i128>(y) + h; }
};

// Coordinates at one of three reaches: a few pixels (ties and touching are
// common), thousands, or the whole range (products beyond 64 bits).
int coord(std::mt19937_64& r, int reach) {
    // A reach of 8 gives r() % 17 - 8, that is -8 to 8. The span is computed in 64 bits because 2
    // * 2^30 + 1 does not fit in an int.
    return static_cast<int>(static_cast<int64_t>(r() % (2 * static_cast<uint64_t>(reach) + 1)) - reach);
}

} // namespace

TEST(Counting, RandomStepsAgreeWithAnOracleIn128Bits) {
    // A fixed seed, so a failing round comes up again in the next run.
    std::mt19937_64 r(20261225);
    const int reaches[] = {8, 4096, PELMORA_COUNT_MAX_COORD};
    int crossings = 0, ties = 0, visits = 0;
    for (int n = 0; n < 30000; ++n) {
        const int reach = reaches[n % 3];
        pelmora_counter* c = pelmora_counter_create();
        char why[128];
        const int x1 = coord(r, reach), y1 = coord(r, reach), x2 = coord(r, reach), y2 = coord(r, reach);
        const int x3 = coord(r, reach), y3 = coord(r, reach);
        // The line is refused when both ends fall on the same point, which is common at reach 8.
        // No crossing is expected then.
        const bool line = pelmora_counter_add_line(c, "l", x1, y1, x2, y2, why, sizeof why) == 0;
        const int tri[6] = {x1, y1, x2, y2, x3, y3};
        // Just the sign of the doubled area. It is 0 when the three corners lie on one line or
        // coincide.
        const int area = orient128(x1, y1, x2, y2, x3, y3);
        const bool zone = pelmora_counter_add_zone(c, "z", tri, 3, why, sizeof why) == 0;
        ASSERT_EQ(zone, area != 0) << "a triangle is simple unless flat";
        // Boxes anywhere in the int range at the widest reach.
        const auto box = [&] {
            // The casts keep the low 32 bits, so x and y span the whole int range, while the sizes
            // stay between 0 and INT_MAX.
            if (reach == PELMORA_COUNT_MAX_COORD)
                return RandomBox{static_cast<int>(r()), static_cast<int>(r()), static_cast<int>(r() % 2147483648u),
                                 static_cast<int>(r() % 2147483648u)};
            // Sizes of 0, 1 and 2 mix whole and half-pixel anchors and include empty boxes.
            return RandomBox{coord(r, reach), coord(r, reach), static_cast<int>(r() % 3), static_cast<int>(r() % 3)};
        };
        const RandomBox p = box(), q = box();
        // All frames carry time 0, since this test does not look at dwell.
        const auto step = [&](const RandomBox& b) {
            pelmora_counter_begin(c, 0);
            pelmora_counter_update(c, 1, b.x, b.y, b.w, b.h);
            pelmora_counter_end(c);
            int count = 0;
            const pelmora_count_event* e = pelmora_counter_events(c, &count);
            return std::vector<pelmora_count_event>(e, e + count);
        };
        // A first step from far outside every triangle, so that q's zone
        // state is its being inside.
        step(RandomBox{INT_MIN, INT_MIN, 0, 0});
        // As a second update, p sets the zone state: if p is inside, the track enters here. As a
        // first update it would report nothing, and q would then enter even when p was already
        // inside.
        step(p);
        const auto events = step(q);
        // Doubled line ends against the anchors.
        const i128 ax = 2 * static_cast<i128>(x1), ay = 2 * static_cast<i128>(y1), bx = 2 * static_cast<i128>(x2),
                   by = 2 * static_cast<i128>(y2);
        const int o1 = orient128(ax, ay, bx, by, p.ax(), p.ay()), o2 = orient128(ax, ay, bx, by, q.ax(), q.ay());
        const int o3 = orient128(p.ax(), p.ay(), q.ax(), q.ay(), ax, ay),
                  o4 = orient128(p.ax(), p.ay(), q.ax(), q.ay(), bx, by);
        // p's own step (from the far corner) may have left it on the line
        // with a side: steps from the line are left to the table above.
        const bool clear = o1 != 0;
        ties += !clear || o2 == 0 || o3 == 0 || o4 == 0;
        int want_cross = 0;
        // A proper crossing needs p and q strictly on opposite sides of the line, and the line's
        // ends strictly on opposite sides of the path. With o2 at 0 the step stops on the line and
        // is not counted yet.
        if (line && clear && o2 != 0 && o1 != o2 && o3 != 0 && o4 != 0 && o3 != o4)
            want_cross = o1 < 0 ? PELMORA_COUNT_IN : PELMORA_COUNT_OUT;
        // A direction of 0 stands for no crossing. With one line and one track, a step gives at
        // most one.
        int got_cross = 0, got_enter = 0;
        for (const auto& e : events) {
            if (e.kind == PELMORA_COUNT_CROSS)
                got_cross = e.direction;
            got_enter += e.kind == PELMORA_COUNT_ENTER;
        }
        if (clear) {
            ASSERT_EQ(got_cross, want_cross) << "line " << x1 << "," << y1 << " " << x2 << "," << y2;
        }
        crossings += want_cross != 0;
        if (zone) {
            const i128 tx[3] = {2 * static_cast<i128>(x1), 2 * static_cast<i128>(x2), 2 * static_cast<i128>(x3)};
            const i128 ty[3] = {2 * static_cast<i128>(y1), 2 * static_cast<i128>(y2), 2 * static_cast<i128>(y3)};
            const auto inside = [&](const RandomBox& b) {
                int s[3];
                for (int k = 0; k < 3; ++k)
                    s[k] = orient128(tx[k], ty[k], tx[(k + 1) % 3], ty[(k + 1) % 3], b.ax(), b.ay());
                // Inside means the same nonzero side of all three edges, which works for either
                // winding. For (0, 0), (10, 0), (0, 10), the point (1, 1) is positive for each
                // edge, while (5, 0) gives 0 for the first and is on the border.
                return s[0] != 0 && s[0] == s[1] && s[1] == s[2];
            };
            // If p was inside, the track entered at the step before, so q must not report it
            // again.
            const int want_enter = !inside(p) && inside(q) ? 1 : 0;
            ASSERT_EQ(got_enter, want_enter)
                << "triangle " << x1 << "," << y1 << " " << x2 << "," << y2 << " " << x3 << "," << y3;
            visits += want_enter;
        }
        pelmora_counter_delete(c);
    }
    // The draw reaches every kind of case.
    EXPECT_GT(crossings, 1000);
    // These floors keep the comparison from passing on an empty sample. If a changed range or seed
    // made crossings, ties or entries rare, the test would fail here.
    EXPECT_GT(ties, 200);
    EXPECT_GT(visits, 100);
}
#endif
