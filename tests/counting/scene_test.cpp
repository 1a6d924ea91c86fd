// A scene of known paths through the real tracker and the counter: every
// crossing and visit is reported in its frame, for the right track.
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "masks.h"
#include "pelmora.h"
#include "pelmora_counting.h"

namespace {

constexpr int64_t kFrameNs = 40000000;

// The tracker's reports go to the counter; ids seen first at a box's top left
// are kept to name the tracks.
struct Feed {
    pelmora_counter* counter;
    std::map<std::pair<int, int>, int> first_ids; // (x, y) of the first box -> id
    std::vector<int> removed;
};

void on_update(int id, const imx_image* mask, const int*, void* context) {
    auto* f = static_cast<Feed*>(context);
    const int x = imx_image_get_xpos(mask), y = imx_image_get_ypos(mask);
    f->first_ids.emplace(std::pair{x, y}, id);
    pelmora_counter_update(f->counter, id, x, y, imx_image_get_width(mask), imx_image_get_height(mask));
}
void on_split(int id, const int* ids, int n, void* context) {
    pelmora_counter_split(static_cast<Feed*>(context)->counter, id, ids, n);
}
void on_merge(int id, const int* ids, int n, void* context) {
    pelmora_counter_merge(static_cast<Feed*>(context)->counter, id, ids, n);
}
void on_remove(int id, void* context) {
    auto* f = static_cast<Feed*>(context);
    f->removed.push_back(id);
    pelmora_counter_remove(f->counter, id);
}

TEST(CountingScene, KnownPathsGiveTheirCrossingsAndVisits) {
    pelmora_counter* counter = pelmora_counter_create();
    ASSERT_NE(counter, nullptr);
    char why[128];
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_LINE, "mid=0,81,200,81", why, sizeof why), 0);
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_ZONE, "box=150,20,185,20,185,50,150,50", why,
                                             sizeof why),
              0);
    ASSERT_EQ(pelmora_counter_add_definition(counter, PELMORA_COUNT_ZONE, "bay=140,90,190,90,190,130,140,130", why,
                                             sizeof why),
              1);
    Feed feed{counter, {}, {}};
    tracker* t = pelmora_create(on_update, on_split, on_merge, on_remove, &feed, nullptr);
    ASSERT_NE(t, nullptr);

    // A walks down past the line (anchor y = 10 + 2f, on the line never:
    // 80 -> 82 at frame 36), B up (128 - 2f: 82 -> 80 at frame 24), C right
    // into `box` and back out (anchor x 135 + f, then 194 - f), D stands in
    // `bay` and vanishes after frame 59.
    constexpr int kMoving = 60, kFrames = 75;
    using Key = std::tuple<long long, int, int, char, int, int64_t>; // frame, kind, shape, track, direction, dwell
    std::vector<std::tuple<long long, int, int, int, int, int64_t>> seen;
    std::vector<std::pair<long long, int>> removes;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<rect> rects;
        if (f < kMoving)
            rects = {{20, 5 + 2 * f, 10, 10},
                     {100, 123 - 2 * f, 10, 10},
                     {f < 30 ? 130 + f : 189 - f, 30, 10, 10},
                     {160, 105, 10, 10}};
        const image_ptr mask = make_mask(200, 160, rects, f * kFrameNs);
        ASSERT_EQ(pelmora_counter_begin(counter, f * kFrameNs), 0);
        feed.removed.clear();
        ASSERT_EQ(pelmora_analyze(t, mask.get()), 1);
        const int n = pelmora_counter_end(counter);
        ASSERT_GE(n, 0);
        const pelmora_count_event* e = pelmora_counter_events(counter, nullptr);
        for (int i = 0; i < n; ++i)
            seen.emplace_back(f, e[i].kind, e[i].shape, e[i].id, e[i].direction, e[i].dwell_ns);
        for (const int id : feed.removed)
            removes.emplace_back(f, id);
    }
    pelmora_delete(t);

    const std::map<char, int> id{{'A', feed.first_ids.at({20, 5})},
                                 {'B', feed.first_ids.at({100, 123})},
                                 {'C', feed.first_ids.at({130, 30})},
                                 {'D', feed.first_ids.at({160, 105})}};
    long long d_removed = -1;
    for (const auto& [f, rid] : removes)
        if (rid == id.at('D'))
            d_removed = f;
    ASSERT_GT(d_removed, kMoving - 1) << "D is removed after it vanished";
    std::vector<Key> got;
    for (const auto& [f, kind, shape, track, direction, dwell] : seen) {
        char name = '?';
        for (const auto& [letter, i] : id)
            if (i == track)
                name = letter;
        got.emplace_back(f, kind, shape, name, direction, dwell);
    }
    const std::vector<Key> expected{
        {1, PELMORA_COUNT_ENTER, 1, 'D', 0, 0}, // appeared inside: enters at its next update
        {16, PELMORA_COUNT_ENTER, 0, 'C', 0, 0},
        {24, PELMORA_COUNT_CROSS, 0, 'B', PELMORA_COUNT_OUT, 0},
        {36, PELMORA_COUNT_CROSS, 0, 'A', PELMORA_COUNT_IN, 0},
        {44, PELMORA_COUNT_EXIT, 0, 'C', 0, 28 * kFrameNs},
        {d_removed, PELMORA_COUNT_EXIT, 1, 'D', 0, 58 * kFrameNs}, // removed inside: to its last update
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pelmora_counter_line_count(counter, 0, PELMORA_COUNT_IN), 1);
    EXPECT_EQ(pelmora_counter_line_count(counter, 0, PELMORA_COUNT_OUT), 1);
    EXPECT_EQ(pelmora_counter_zone_count(counter, 1, PELMORA_COUNT_ENTER), 1);
    EXPECT_EQ(pelmora_counter_zone_count(counter, 1, PELMORA_COUNT_EXIT), 1);
    pelmora_counter_delete(counter);
}

} // namespace
