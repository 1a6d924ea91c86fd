// Extreme parameters and inputs through the C interface on the real
// platform: sizes beyond the mask or near INT_MAX, hold and history limits
// at the ends of the int range, masks of 0 x 0 up to 8192 x 8192, masks that
// change size, masks placed at the ends of the int range, masks up to
// INT_MAX pixels wide or 2^21 tall on every clean-up route, timestamps at the
// ends of the 64-bit range. Each case has a defined outcome, written out by
// hand below, and the lists stay consistent after every frame.
#include "pelmora.h"
#include "pelmora_internal.h"
#include "imx_clean.h"
#include "invariants.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct update {
    int id, x, y, w, h, vx, vy;
    bool operator==(const update &) const = default;
};
std::ostream &operator<<(std::ostream &os, const update &u) {
    return os << "{id " << u.id << " at " << u.x << "," << u.y << " " << u.w << "x" << u.h << " v " << u.vx << ","
              << u.vy << "}";
}

struct recorder {
    std::vector<update> updates;
    int merges = 0, splits = 0;
    std::vector<int> removed;
    static void on_update(int id, const imx_image *m, const int *v, void *c) {
        static_cast<recorder *>(c)->updates.push_back({id, imx_image_get_xpos(m), imx_image_get_ypos(m),
                                                       imx_image_get_width(m), imx_image_get_height(m), v[0], v[1]});
    }
    static void on_split(int, const int *, int, void *c) { static_cast<recorder *>(c)->splits++; }
    static void on_merge(int, const int *, int, void *c) { static_cast<recorder *>(c)->merges++; }
    static void on_remove(int id, void *c) { static_cast<recorder *>(c)->removed.push_back(id); }
};

// A mask at frame position (x, y) with rectangles given in the mask's own
// pixels, written a byte at a time so that 8192 x 8192 stays quick.
image_ptr local_mask(int w, int h, int x, int y, const std::vector<rect> &rects, int64_t time) {
    image_ptr m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
    int stride = 0;
    auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(m.get(), 0, &stride));
    for (const rect &r : rects)
        for (int yy = std::max(0, r.y); yy < std::min(h, r.y + r.h); ++yy) {
            uint8_t *row = p + static_cast<size_t>(yy) * stride;
            for (int xx = std::max(0, r.x); xx < std::min(w, r.x + r.w); ++xx)
                row[xx >> 3] |= static_cast<uint8_t>(1u << (xx & 7));
        }
    imx_image_set_time(m.get(), time);
    return m;
}

struct frame_in {
    int w, h, x, y;
    std::vector<rect> rects; // in mask pixels
    int repeat = 1;          // the same mask this many times, 40 ms apart
    int64_t time = 0;        // 0: 40 ms after the previous frame
};

struct extreme_case {
    const char *name;
    pelmora_param param;
    bool debug;
    std::vector<frame_in> frames;
    std::vector<std::vector<update>> updates; // per frame, repeats counted
    int merges;
    std::vector<int> removed;
};

constexpr int kTop = INT_MAX;
constexpr int kBottom = INT_MIN;
// Velocity after the first one-to-one frame, default gain, 40 ms apart: a
// move of one pixel, of two pixels.
constexpr int kV1 = 163878, kV2 = 327755;

const std::vector<extreme_case> &cases() {
    using U = std::vector<update>;
    static const std::vector<extreme_case> table = {
        {"separation beyond the mask fills it as soon as a pixel is set",
         {INT_MAX, 1, 0, 8, 0.1f},
         false,
         {{40, 30, 0, 0, {{2, 2, 3, 3}, {30, 20, 4, 4}}}, {40, 30, 0, 0, {{9, 9, 1, 1}}}, {40, 30, 0, 0, {}}},
         {U{{1, 0, 0, 40, 30, 0, 0}}, U{{1, 0, 0, 40, 30, 0, 0}}, U{}},
         0,
         {}},
        {"separation of 1000 on a 40 x 30 mask as well",
         {1000, 1, 0, 8, 0.1f},
         false,
         {{40, 30, 5, 7, {{0, 0, 1, 1}}}},
         {U{{1, 5, 7, 40, 30, 0, 0}}},
         0,
         {}},
        {"size beyond the mask empties it unless every pixel is set",
         {1, INT_MAX, 0, 8, 0.1f},
         false,
         {{40, 30, 0, 0, {{2, 2, 30, 20}}}, {40, 30, 0, 0, {{0, 0, 40, 30}}}, {40, 30, 0, 0, {{0, 0, 40, 29}}}},
         {U{}, U{{1, 0, 0, 40, 30, 0, 0}}, U{}},
         0,
         {}},
        {"both passes skipped at INT_MIN keep single pixels",
         {INT_MIN, INT_MIN, 0, 8, 0.1f},
         false,
         {{8, 4, 0, 0, {{1, 1, 1, 1}, {5, 1, 1, 1}}}},
         {U{{1, 1, 1, 1, 1, 0, 0}, {2, 5, 1, 1, 1, 0, 0}}},
         0,
         {}},
        {"hold_time INT_MAX keeps a lost blob waiting",
         {1, 1, 0, INT_MAX, 0.1f},
         false,
         {{16, 16, 0, 0, {{4, 4, 4, 4}}}, {16, 16, 0, 0, {}, 300}, {16, 16, 0, 0, {{5, 4, 4, 4}}}},
         // Picked up after 300 frames: one pixel over the whole gap.
         {U{{1, 4, 4, 4, 4, 0, 0}}, U{}, U{{1, 5, 4, 4, 4, kV1, 0}}},
         0,
         {}},
        {"hold_time INT_MIN acts as 1",
         {1, 1, 0, INT_MIN, 0.1f},
         false,
         {{16, 16, 0, 0, {{4, 4, 4, 4}}}, {16, 16, 0, 0, {}}, {16, 16, 0, 0, {{4, 4, 4, 4}}}},
         {U{{1, 4, 4, 4, 4, 0, 0}}, U{}, U{{2, 4, 4, 4, 4, 0, 0}}},
         0,
         {1}},
        {"min_history INT_MAX reports nothing, not even the end",
         {1, 1, INT_MAX, 1, 0.1f},
         false,
         {{16, 16, 0, 0, {{4, 4, 4, 4}}, 20}, {16, 16, 0, 0, {}}},
         {U{}, U{}},
         0,
         {}},
        {"min_history INT_MIN reports every blob from its first frame",
         {1, 1, INT_MIN, 1, 0.1f},
         false,
         {{16, 16, 0, 0, {{4, 4, 4, 4}}}, {16, 16, 0, 0, {{5, 4, 4, 4}}}, {16, 16, 0, 0, {}}},
         {U{{1, 4, 4, 4, 4, 0, 0}}, U{{1, 5, 4, 4, 4, kV1, 0}}, U{}},
         0,
         {1}},
        {"mask at the top of the int range",
         {1, 1, 0, 8, 0.1f},
         false,
         {{64, 8, kTop - 63, 0, {{50, 2, 4, 4}}}, {64, 8, kTop - 63, 0, {{52, 2, 4, 4}}}},
         {U{{1, kTop - 13, 2, 4, 4, 0, 0}}, U{{1, kTop - 11, 2, 4, 4, kV2, 0}}},
         0,
         {}},
        {"blob past INT_MAX wraps and is followed there",
         {1, 1, 0, 8, 0.1f},
         false,
         {{64, 8, kTop - 10, 0, {{40, 2, 4, 4}}}, {64, 8, kTop - 10, 0, {{42, 2, 4, 4}}}},
         {U{{1, kBottom + 29, 2, 4, 4, 0, 0}}, U{{1, kBottom + 31, 2, 4, 4, kV2, 0}}},
         0,
         {}},
        {"box across the end of the int range is not linked",
         {1, 1, 0, 1, 0.1f},
         false,
         {{64, 8, kTop - 10, 0, {{5, 2, 12, 4}}}, {64, 8, kTop - 10, 0, {{6, 2, 12, 4}}}},
         {U{{1, kTop - 5, 2, 12, 4, 0, 0}}, U{{2, kTop - 4, 2, 12, 4, 0, 0}}},
         0,
         {1}},
        {"mask at the bottom of the int range",
         {1, 1, 0, 8, 0.1f},
         false,
         {{16, 16, kBottom, kBottom, {{0, 0, 4, 4}}}, {16, 16, kBottom, kBottom, {{1, 0, 4, 4}}}},
         {U{{1, kBottom, kBottom, 4, 4, 0, 0}}, U{{1, kBottom + 1, kBottom, 4, 4, kV1, 0}}},
         0,
         {}},
        {"mask size changes between frames, debug images kept from the first",
         {1, 1, 0, 8, 0.1f},
         true,
         {{64, 48, 0, 0, {{5, 5, 4, 4}}},
          {200, 10, 0, 0, {{5, 5, 4, 4}}},
          {0, 0, 0, 0, {}},
          {1, 1, 0, 0, {{0, 0, 1, 1}}},
          {64, 48, 0, 0, {{6, 5, 4, 4}}}},
         {U{{1, 5, 5, 4, 4, 0, 0}}, U{{1, 5, 5, 4, 4, 0, 0}}, U{}, U{{2, 0, 0, 1, 1, 0, 0}},
          U{{1, 6, 5, 4, 4, kV1, 0}}},
         0,
         {}},
        {"timestamps at the ends of the 64-bit range",
         {1, 1, 0, 8, 0.1f},
         false,
         {{16, 16, 0, 0, {{4, 4, 4, 4}}, 1, INT64_MIN},
          {16, 16, 0, 0, {{5, 4, 4, 4}}, 1, INT64_MAX},
          {16, 16, 0, 0, {{6, 4, 4, 4}}, 1, INT64_MIN},
          {16, 16, 0, 0, {{7, 4, 4, 4}}, 1, INT64_MAX}},
         // The gaps saturate to about 9 hours either way: the factor is 2 or
         // -2 and a one-pixel move measures almost nothing.
         {U{{1, 4, 4, 4, 4, 0, 0}}, U{{1, 5, 4, 4, 4, 0, 0}}, U{{1, 6, 4, 4, 4, 0, 0}}, U{{1, 7, 4, 4, 4, 0, 0}}},
         0,
         {}},
        {"8192 x 8192: three boxes, then all of it",
         {9, 3, 0, 8, 0.1f},
         false,
         {{8192, 8192, 0, 0, {{100, 100, 20, 20}, {8000, 8100, 30, 40}, {4000, 10, 9, 9}}},
          {8192, 8192, 0, 0, {{0, 0, 8192, 8192}}}},
         // Raster order of first pixels; then no box dominates the merge
         // (1200 is not more than 3 x 400), so it takes a new id.
         {U{{1, 4000, 10, 9, 9, 0, 0}, {2, 100, 100, 20, 20, 0, 0}, {3, 8000, 8100, 30, 40, 0, 0}},
          U{{4, 0, 0, 8192, 8192, 0, 0}}},
         1,
         {1, 2, 3}},
    };
    return table;
}

struct Extremes : ::testing::TestWithParam<size_t> {};

TEST_P(Extremes, DefinedOutcome) {
    const extreme_case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    recorder rec;
    tracker *t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove,
                                &rec, &c.param);
    ASSERT_NE(t, nullptr);
    imx_watch_debug = c.debug;
    int64_t time = 1000000000;
    size_t frame = 0;
    for (const frame_in &f : c.frames)
        for (int k = 0; k < f.repeat; ++k, ++frame) {
            time = f.time && k == 0 ? f.time : time + 40000000;
            image_ptr m = local_mask(f.w, f.h, f.x, f.y, f.rects, time);
            rec.updates.clear();
            ASSERT_EQ(pelmora_analyze(t, m.get()), 1) << "frame " << frame;
            ASSERT_TRUE(tracker_invariants(t)) << "frame " << frame;
            // A repeated frame expects what its group lists.
            const size_t group = static_cast<size_t>(&f - c.frames.data());
            ASSERT_LT(group, c.updates.size());
            EXPECT_EQ(rec.updates, c.updates[group]) << "frame " << frame;
        }
    imx_watch_debug = 0;
    EXPECT_EQ(rec.merges, c.merges);
    EXPECT_EQ(rec.removed, c.removed);
    if (c.debug) {
        // Sized by the first mask painted; later sizes are clipped to it.
        ASSERT_NE(t->object, nullptr);
        EXPECT_EQ(imx_image_get_width(t->object), c.frames[0].w);
        EXPECT_EQ(imx_image_get_height(t->object), c.frames[0].h);
    }
    pelmora_delete(t);
}

INSTANTIATE_TEST_SUITE_P(Table, Extremes, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             std::string name = cases()[info.param].name;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace

namespace {

// With min_history INT_MAX a track's history can reach INT_MAX (after 2^31
// frames; set here directly). One more frame keeps it there, reported,
// for a continuation and for a merge alike, instead of wrapping to INT_MIN.
TEST(ExtremeHistory, StaysAtIntMax) {
    recorder rec;
    const pelmora_param p{1, 1, INT_MAX, 8, 0.1f};
    tracker *t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove,
                                &rec, &p);
    image_ptr two = local_mask(32, 8, 0, 0, {{2, 2, 4, 4}, {20, 2, 4, 4}}, 1000);
    ASSERT_EQ(pelmora_analyze(t, two.get()), 1);
    for (blob *b = t->current.first; b; b = b->next)
        b->history = INT_MAX;
    image_ptr moved = local_mask(32, 8, 0, 0, {{3, 2, 4, 4}, {21, 2, 4, 4}}, 2000);
    ASSERT_EQ(pelmora_analyze(t, moved.get()), 1);
    EXPECT_EQ(rec.updates.size(), 2u) << "continuations at INT_MAX are still reported";
    image_ptr merged = local_mask(32, 8, 0, 0, {{3, 2, 22, 4}}, 3000);
    ASSERT_EQ(pelmora_analyze(t, merged.get()), 1);
    EXPECT_EQ(rec.merges, 1);
    ASSERT_EQ(rec.updates.size(), 3u) << "the merge at INT_MAX is still reported";
    ASSERT_TRUE(tracker_invariants(t));
    EXPECT_EQ(t->current.first->history, INT_MAX);
    pelmora_delete(t);
}

} // namespace

namespace {

// Masks of extreme sizes on every route of the clean-up: the portable, AVX2
// and 32-bit word paths of the one-pass pipeline, and the separate morphology
// and labeling calls that a closing too wide to stream takes. Each mask holds
// at most one run, a few pixels far from anything else, which both closings
// keep as it is (at the mask's far end, where a row's last word is partial
// or the word count is near its limit). The same mask twice: the second
// frame links the run to the first. Nothing but a run's rows is written, so
// a wide mask costs its zero pages only; a 32-bit target may run out of
// address space, which must give 0.
struct size_case {
    const char *name;
    int w, h, x, y;
    std::vector<rect> rects;     // in mask pixels
    std::vector<update> updates; // each frame
    // Also through the separate calls, which dilate a row with a run whole
    // (a radius of 64): one such row of INT_MAX pixels on a 64-bit host.
    enum { no_calls, calls, calls_on_64_bit } calls_too;
};

constexpr int kTall = 1 << 21;

const std::vector<size_case> &size_cases() {
    static const std::vector<size_case> table = {
        {"no pixel, INT_MAX wide, no row", kTop, 0, 0, 0, {}, {}, size_case::calls},
        {"no pixel, INT_MAX tall, no column", 0, kTop, 0, 0, {}, {}, size_case::calls},
        {"no pixel, INT_MAX x 1", kTop, 1, 0, 0, {}, {}, size_case::calls},
        {"run at the end of INT_MAX x 1",
         kTop,
         1,
         0,
         0,
         {{kTop - 5, 0, 5, 1}},
         {{1, kTop - 5, 0, 5, 1, 0, 0}},
         size_case::calls_on_64_bit},
        {"run at the end of INT_MAX x 2",
         kTop,
         2,
         0,
         0,
         {{kTop - 9, 0, 9, 2}},
         {{1, kTop - 9, 0, 9, 2, 0, 0}},
         size_case::no_calls},
        {"last width whose 64-bit word count fits w + 63",
         2147483584,
         1,
         0,
         0,
         {{2147483584 - 4, 0, 4, 1}},
         {{1, 2147483584 - 4, 0, 4, 1, 0, 0}},
         size_case::no_calls},
        {"first width past it",
         2147483585,
         1,
         0,
         0,
         {{2147483585 - 4, 0, 4, 1}},
         {{1, 2147483585 - 4, 0, 4, 1, 0, 0}},
         size_case::no_calls},
        {"first width past w + 31",
         2147483617,
         1,
         0,
         0,
         {{2147483617 - 33, 0, 33, 1}},
         {{1, 2147483617 - 33, 0, 33, 1, 0, 0}},
         size_case::no_calls},
        {"INT_MAX x 1 from INT_MIN: the box ends at -1",
         kTop,
         1,
         kBottom,
         0,
         {{kTop - 4, 0, 4, 1}},
         {{1, -5, 0, 4, 1, 0, 0}},
         size_case::no_calls},
        {"run at the bottom of 1 x 2^21",
         1,
         kTall,
         0,
         kTop - kTall,
         {{0, kTall - 4, 1, 4}},
         {{1, 0, kTop - 4, 1, 4, 0, 0}},
         size_case::calls},
        {"run in the middle of 3 x 2^21",
         3,
         kTall,
         0,
         0,
         {{0, kTall / 2, 3, 5}},
         {{1, 0, kTall / 2, 3, 5, 0, 0}},
         size_case::calls},
    };
    return table;
}

// Routes: imx_clean_path's paths, then the separate calls.
constexpr int kRoutes = 4;
constexpr const char *kRouteNames[kRoutes] = {"portable", "avx2", "word32", "calls"};

struct ExtremeSizes : ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(ExtremeSizes, OneOrOutOfMemory) {
    const size_case &c = size_cases()[std::get<0>(GetParam())];
    const int route = std::get<1>(GetParam());
    SCOPED_TRACE(c.name);
    const int before = imx_clean_path(-1);
    const bool small_memory = sizeof(void *) < 8;
    if (route == 1 && imx_clean_path(1) != 1)
        GTEST_SKIP() << "no AVX2 here";
    if (route == 2 && small_memory)
        GTEST_SKIP() << "the portable path is the 32-bit one here";
    imx_clean_path(route == 2 ? 2 : route == 1 ? 1 : 0);
    // Closings of 3 and of 129 (radius 64: beyond what the pipeline streams
    // either way), then an opening of 3.
    const pelmora_param p{route == 3 ? 129 : 3, 3, 0, 8, 0.1f};
    recorder rec;
    tracker *t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove,
                                &rec, &p);
    ASSERT_NE(t, nullptr);
    // The separate calls dilate whole rows by a radius of 64: one frame.
    for (int frame = 0; frame < (route == 3 ? 1 : 2); ++frame) {
        image_ptr m = local_mask(c.w, c.h, c.x, c.y, c.rects, 1000000000 + frame * 40000000);
        if (!m) {
            ASSERT_TRUE(small_memory) << "a mask of zero pages fits a 64-bit address space";
            break;
        }
        rec.updates.clear();
        const int r = pelmora_analyze(t, m.get());
        if (r == 0 && small_memory)
            break;
        ASSERT_EQ(r, 1) << "frame " << frame;
        ASSERT_TRUE(tracker_invariants(t));
        EXPECT_EQ(rec.updates, c.updates) << "frame " << frame;
    }
    EXPECT_EQ(rec.removed, std::vector<int>{});
    pelmora_delete(t);
    imx_clean_path(before);
}

// Every case on the pipeline's paths, the marked ones through the calls.
std::vector<std::tuple<size_t, int>> size_runs() {
    std::vector<std::tuple<size_t, int>> runs;
    for (size_t k = 0; k < size_cases().size(); ++k) {
        const auto calls = size_cases()[k].calls_too;
        for (int route = 0; route < kRoutes; ++route)
            if (route < 3 || calls == size_case::calls ||
                (calls == size_case::calls_on_64_bit && sizeof(void *) == 8))
                runs.emplace_back(k, route);
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Table, ExtremeSizes, ::testing::ValuesIn(size_runs()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, int>> &info) {
                             std::string name = size_cases()[std::get<0>(info.param)].name;
                             name += std::string("_") + kRouteNames[std::get<1>(info.param)];
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
