// What only the platform calls show: the passes and their codes, the order
// of deletions, which pairs reach the intersection, the log records, the
// pools, the watches, and frames that run out of memory.
#include "platform_double.h"
#include "pelmora_internal.h"
#include "invariants.h"
#include "masks.h"
#include "oom_scene.h"

#include "logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct log_record {
    int level;
    std::string file, function;
    int line;
    std::string message;
};
std::vector<log_record> g_logs;
void capture_log(int level, const char *file, const char *function, int line, const char *message) {
    g_logs.push_back({level, file, function, line, message});
}

struct Calls : ::testing::Test {
    dbl::scope scope;
    logger_report_fn saved_reporter = logger_reporter;
    int saved_level = logger_level;
    void SetUp() override { g_logs.clear(); }
    void TearDown() override {
        logger_reporter = saved_reporter;
        logger_level = saved_level;
    }
};

TEST_F(Calls, MorphologyPassesFollowTheParameters) {
    struct {
        int separation, size;
        std::vector<std::pair<int, int>> passes; // (op, size)
    } cases[] = {
        {9, 3, {{72, 9}, {71, 3}}}, {1, 3, {{71, 3}}}, {0, 0, {}},
        {-4, 2, {{71, 3}}},         {2, 1, {{72, 3}}}, {10, 10, {{72, 11}, {71, 11}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(tag("min_separation ", c.separation) + tag(" min_size ", c.size));
        pelmora_param p{c.separation, c.size, 0, 8, 0.1f};
        tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, &p);
        image_ptr mask = make_mask(64, 32, {{4, 4, 10, 10}});
        dbl::st().calls.clear();
        dbl::st().recording = true;
        ASSERT_EQ(pelmora_analyze(t, mask.get()), 1);
        dbl::st().recording = false;
        const auto &calls = dbl::st().calls;

        std::vector<std::pair<int, int>> passes;
        for (const auto &m : dbl::st().named("imx_morph")) {
            EXPECT_EQ(m.args[1], 76);
            EXPECT_EQ(m.args[4], 0);
            passes.push_back({static_cast<int>(m.args[2]), static_cast<int>(m.args[3])});
        }
        EXPECT_EQ(passes, c.passes);

        // The copy is made from the caller's mask with the pixels; every
        // intermediate image is deleted at once, the last one at the very end.
        auto copies = dbl::st().named("imx_image_copy");
        ASSERT_FALSE(copies.empty());
        EXPECT_EQ(copies[0].args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(mask.get()), 256, 0}));
        int64_t working = copies[0].result;
        std::vector<int64_t> intermediates;
        for (const auto &m : dbl::st().named("imx_morph")) {
            intermediates.push_back(working);
            working = m.result;
        }
        auto deletes = dbl::st().named("imx_image_delete");
        for (int64_t img : intermediates)
            EXPECT_TRUE(std::any_of(deletes.begin(), deletes.end(), [&](auto &d) { return d.args[0] == img; }));
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().fn, "imx_image_delete");
        EXPECT_EQ(calls.back().args[0], working) << "the working image is deleted last";
        EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](auto &k) { return k.fn == "imx_segment"; }),
                  calls.end());
        pelmora_delete(t);
    }
}

TEST_F(Calls, IntersectionOnlyForBoxesThatMeet) {
    pelmora_param p{0, 0, 0, 8, 0.1f};
    tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, &p);
    // Frame 1: blobs at columns 0-3 and 20-23.
    image_ptr f1 = make_mask(64, 16, {{0, 0, 4, 4}, {20, 0, 4, 4}}, 1000);
    ASSERT_EQ(pelmora_analyze(t, f1.get()), 1);
    // Frame 2: one blob touching the first box edge to edge (columns 4-7),
    // one a column away from the second (25-28): only the touching pair is
    // asked, and it makes no link.
    image_ptr f2 = make_mask(64, 16, {{4, 0, 4, 4}, {25, 0, 4, 4}}, 2000);
    dbl::st().recording = true;
    ASSERT_EQ(pelmora_analyze(t, f2.get()), 1);
    dbl::st().recording = false;
    auto asked = dbl::st().named("imx_logic_double");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args[2], 0);
    EXPECT_EQ(asked[0].args[3], 0);
    EXPECT_EQ(asked[0].args[4], 19);
    EXPECT_EQ(asked[0].result, 0) << "touching boxes share no pixel";
    EXPECT_EQ(t->held.count, 2) << "neither old blob was linked";
    EXPECT_EQ(t->last_id, 4);
    pelmora_delete(t);
}

TEST_F(Calls, RejectionsLogOneRecordAndChangeNothing) {
    logger_reporter = capture_log;
    tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    image_ptr u8(imx_image_create(0, 0, 9, 1, 8, 8, 0));
    struct {
        tracker *tr;
        const imx_image *mask;
        int line;
        const char *message;
    } cases[] = {
        {nullptr, u8.get(), 337, "NULL tracker instance"},
        {t, u8.get(), 341, "Invalid motion mask"},
        {t, nullptr, 341, "Invalid motion mask"},
    };
    for (int level : {0, -2, -3}) {
        logger_level = level;
        for (const auto &c : cases) {
            g_logs.clear();
            dbl::st().calls.clear();
            dbl::st().recording = true;
            const int64_t before_time = t->last_time;
            EXPECT_EQ(pelmora_analyze(c.tr, c.mask), 0);
            dbl::st().recording = false;
            EXPECT_EQ(t->last_time, before_time);
            EXPECT_TRUE(dbl::st().named("imx_image_copy").empty());
            if (level < -2) {
                EXPECT_TRUE(g_logs.empty());
                continue;
            }
            ASSERT_EQ(g_logs.size(), 1u);
            EXPECT_EQ(g_logs[0].level, -2);
            EXPECT_EQ(g_logs[0].file, "analyze.cpp");
            EXPECT_EQ(g_logs[0].function, "pelmora_analyze");
            EXPECT_EQ(g_logs[0].line, c.line);
            EXPECT_EQ(g_logs[0].message, c.message);
        }
    }
    pelmora_delete(t);
}

TEST_F(Calls, CreationSetsUpPoolsAndWatchesLast) {
    dbl::st().recording = true;
    tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbl::st().recording = false;
    const auto &calls = dbl::st().calls;
    auto pools = dbl::st().named("objpool_init");
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(&t->blob_pool),
                                                   static_cast<int64_t>(sizeof(blob)), 128, 1}));
    EXPECT_EQ(pools[1].args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(&t->link_pool),
                                                   static_cast<int64_t>(sizeof(blob_link)), 128, 1}));
    const char *names[] = {"min_separation", "min_size", "min_history", "hold_time", "velocity_update"};
    std::vector<std::string> registered;
    for (const auto &c : calls)
        if (c.fn.rfind("imx_watch_register:", 0) == 0)
            registered.push_back(c.fn.substr(strlen("imx_watch_register:")));
    std::vector<std::string> expected;
    for (const char *n : names)
        expected.push_back(std::string("tracker->param.") + n);
    for (const char *n : {"etime", "object", "velocity", "trace"})
        expected.push_back(std::string("tracker->") + n);
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(calls.back().fn, "imx_watch_register:tracker->trace") << "registration is the last step";
    // Lines, types and the real size of each field; handles are pointers.
    const int types[] = {33, 33, 33, 33, 35, 16, 36, 36, 36};
    int i = 0;
    for (const auto &c : calls) {
        if (c.fn.rfind("imx_watch_register:", 0) != 0)
            continue;
        EXPECT_EQ(c.args[1], types[i]);
        EXPECT_EQ(c.args[2], i >= 6 ? static_cast<int64_t>(sizeof(void *)) : 4);
        EXPECT_EQ((std::vector<int64_t>{c.args[3], c.args[4], c.args[5], c.args[6]}),
                  (std::vector<int64_t>{0, 0, 1, 286 + i}));
        ++i;
    }

    dbl::st().calls.clear();
    dbl::st().recording = true;
    pelmora_delete(t);
    dbl::st().recording = false;
    ASSERT_GE(dbl::st().calls.size(), 9u);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(dbl::st().calls[k].fn, "imx_watch_unregister") << "watches go first";
}

// Runs the split and merge scene; a frame that fails must have changed and
// reported nothing, and is given again.
oom::outcome run_scene() {
    const oom::hooks h{[](bool on) { dbl::st().counting = on; }, [] { return dbl::st().failures; }};
    return oom::run(oom::split_merge_scene(), 48, 16, pelmora_param{3, 3, 0, 3, 0.5f}, h);
}

// Every allocation of the scene fails in turn: the frame returns 0 with no
// report and no change, runs again with memory, and the events end up the
// same as without a failure. Nothing leaks.
TEST_F(Calls, EveryAllocationFailureIsSurvived) {
    const oom::outcome first = run_scene();
    ASSERT_TRUE(first.consistent);
    const std::vector<std::string> &reference = first.events;
    const int64_t total = dbl::st().allocations;
    ASSERT_GT(total, 20);
    EXPECT_TRUE(dbl::st().live_images.empty());
    EXPECT_TRUE(dbl::st().live_blocks.empty());
    // The scene splits, merges, loses and picks up tracks.
    for (const char *e : {"s1,4,3", "r1", "m5,4,3", "u2,819338,0"})
        EXPECT_NE(std::find(reference.begin(), reference.end(), e), reference.end()) << e;

    int failed_frames = 0;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(tag("allocation ", k));
        dbl::st().reset();
        dbl::st().fail_at = k;
        const oom::outcome o = run_scene();
        EXPECT_TRUE(o.consistent);
        EXPECT_EQ(dbl::st().failures, 1);
        EXPECT_TRUE(dbl::st().live_images.empty()) << "images leaked";
        EXPECT_TRUE(dbl::st().live_blocks.empty()) << "blocks leaked";
        failed_frames += o.failed_frame >= 0;
        // A failure in the debug painting only skips drawing; anywhere else
        // the frame is given again and the story stays the same.
        EXPECT_EQ(o.events, reference);
    }
    EXPECT_GT(failed_frames, 0);
}

TEST_F(Calls, CreateReturnsNullWithoutMemory) {
    dbl::st().counting = true;
    dbl::st().fail_at = 1;
    EXPECT_EQ(pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    dbl::st().counting = false;
    EXPECT_TRUE(dbl::st().live_blocks.empty());
}

} // namespace
