// The tracker through its C interface on the real platform: the worked
// frames, the time step, holding and picking up, callback order, reporting
// thresholds and a long random run checked after every frame.
#include "pelmora.h"
#include "pelmora_internal.h"
#include "invariants.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct update {
    int id, x, y, w, h, vx, vy;
    bool operator==(const update &) const = default;
};

struct recorder {
    std::vector<std::string> order;
    std::vector<update> updates;
    std::vector<int> removed;
    std::vector<std::pair<int, std::vector<int>>> splits, merges;

    static void on_update(int id, const imx_image *m, const int *v, void *c) {
        auto *r = static_cast<recorder *>(c);
        r->updates.push_back({id, imx_image_get_xpos(m), imx_image_get_ypos(m), imx_image_get_width(m),
                              imx_image_get_height(m), v[0], v[1]});
        r->order.push_back("update " + std::to_string(id));
    }
    static void on_split(int id, const int *ids, int n, void *c) {
        auto *r = static_cast<recorder *>(c);
        r->splits.push_back({id, {ids, ids + n}});
        r->order.push_back("split " + std::to_string(id));
    }
    static void on_merge(int id, const int *ids, int n, void *c) {
        auto *r = static_cast<recorder *>(c);
        r->merges.push_back({id, {ids, ids + n}});
        r->order.push_back("merge " + std::to_string(id));
    }
    static void on_remove(int id, void *c) {
        auto *r = static_cast<recorder *>(c);
        r->removed.push_back(id);
        r->order.push_back("remove " + std::to_string(id));
    }
    void clear() { *this = recorder{}; }
};

struct Scenario : ::testing::Test {
    recorder rec;
    tracker *t = nullptr;
    void make(const pelmora_param *p = nullptr) {
        t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove, &rec, p);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override { pelmora_delete(t); }
    int frame(int w, int h, const std::vector<rect> &rects, int64_t time_ns) {
        image_ptr m = make_mask(w, h, rects, time_ns);
        const int r = pelmora_analyze(t, m.get());
        EXPECT_TRUE(tracker_invariants(t));
        return r;
    }
};

TEST_F(Scenario, DefaultsAndGain) {
    make();
    EXPECT_EQ(t->param.min_separation, 9);
    EXPECT_EQ(t->param.min_size, 3);
    EXPECT_EQ(t->param.min_history, 0);
    EXPECT_EQ(t->param.hold_time, 8);
    EXPECT_EQ(t->param.velocity_update, 0.1f);
    EXPECT_EQ(t->velocity_gain, 6554);
    EXPECT_EQ(t->object, nullptr);
    EXPECT_EQ(t->id_buf, nullptr);
    // The header's constants, which the front-ends use, are these values too.
    constexpr pelmora_param init = PELMORA_PARAM_INIT;
    const int ints[][2] = {{PELMORA_DEFAULT_MIN_SEPARATION, 9}, {init.min_separation, 9},
                           {PELMORA_DEFAULT_MIN_SIZE, 3},       {init.min_size, 3},
                           {PELMORA_DEFAULT_MIN_HISTORY, 0},    {init.min_history, 0},
                           {PELMORA_DEFAULT_HOLD_TIME, 8},      {init.hold_time, 8}};
    for (const auto &[got, want] : ints)
        EXPECT_EQ(got, want);
    EXPECT_EQ(PELMORA_DEFAULT_VELOCITY_UPDATE, 0.1);
    EXPECT_EQ(init.velocity_update, 0.1f);
}

// Two frames of one 20x30 region moving 4 pixels right in 40 ms.
TEST_F(Scenario, WorkedFrameOfTheDriver) {
    make();
    ASSERT_EQ(frame(200, 120, {{100, 50, 20, 30}}, 1000000000), 1);
    EXPECT_EQ(t->etime, 65536);
    EXPECT_EQ(rec.updates, (std::vector<update>{{1, 100, 50, 20, 30, 0, 0}}));
    ASSERT_EQ(frame(200, 120, {{104, 50, 20, 30}}, 1040000000), 1);
    EXPECT_EQ(t->etime, 2621);
    EXPECT_EQ(t->last_time, 1040000000);
    ASSERT_EQ(rec.updates.size(), 2u);
    EXPECT_EQ(rec.updates[1], (update{1, 104, 50, 20, 30, 655510, 0}));
    EXPECT_EQ(t->current.first->area, 600);
    EXPECT_TRUE(rec.removed.empty());
    EXPECT_EQ(t->held.count, 0);
}

TEST_F(Scenario, TimeStep) {
    const std::pair<int64_t, int> cases[] = {
        {40000000, 2621},
        {33333333, 2185},
        {1000000000, 65536},
        {0, 0},
        {7629, 0},
        {7630, 1},
        {-40000000, -2621},
        {2147483647, 140737},
        // The full gap, not its low 32 bits: long gaps keep their sign.
        {2147483648, 140737},
        {3000000000, 196608},
        {int64_t{1} << 50, INT_MAX},
        {-(int64_t{1} << 50), INT_MIN},
    };
    make();
    for (auto [gap, etime] : cases) {
        const int64_t base = 5000000000;
        t->last_time = base;
        image_ptr m = make_mask(8, 8, {}, base + gap);
        ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
        EXPECT_EQ(t->etime, etime) << "gap " << gap;
        EXPECT_EQ(t->last_time, base + gap);
    }
    // Timestamps at the ends of the 64-bit range saturate.
    t->last_time = INT64_MIN;
    image_ptr m = make_mask(8, 8, {}, INT64_MAX);
    ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
    EXPECT_EQ(t->etime, INT_MAX);
    image_ptr back = make_mask(8, 8, {}, INT64_MIN);
    ASSERT_EQ(pelmora_analyze(t, back.get()), 1);
    EXPECT_EQ(t->etime, INT_MIN);
}

// A blob lost in F1 is held for hold_time frames and ended in F8.
TEST_F(Scenario, HeldBlobEndsInTheEighthFrameWithoutMatch) {
    make();
    const int64_t dt = 40000000;
    ASSERT_EQ(frame(120, 80, {{10, 10, 20, 20}}, dt), 1);
    for (int f = 1; f <= 8; ++f) {
        rec.clear();
        ASSERT_EQ(frame(120, 80, {}, dt * (f + 1)), 1);
        EXPECT_TRUE(rec.updates.empty());
        if (f < 8) {
            EXPECT_TRUE(rec.removed.empty()) << "frame F" << f;
            ASSERT_EQ(t->held.count, 1);
            EXPECT_EQ(t->held.first->hold, 8 - f);
            EXPECT_EQ(t->held.first->vx, 0);
        } else {
            EXPECT_EQ(rec.removed, (std::vector<int>{1}));
            EXPECT_EQ(t->held.count, 0);
        }
    }
}

// Gone for two frames, found again in F3 where it last was: same id, and
// velocity measured over the whole gap, starting from 0.
TEST_F(Scenario, HeldBlobIsPickedUp) {
    pelmora_param p{9, 3, 0, 8, 0.1f};
    make(&p);
    const int64_t dt = 40000000;
    ASSERT_EQ(frame(200, 80, {{90, 10, 20, 20}}, dt), 1);
    ASSERT_EQ(frame(200, 80, {{100, 10, 20, 20}}, 2 * dt), 1);
    ASSERT_EQ(frame(200, 80, {}, 3 * dt), 1);
    ASSERT_EQ(frame(200, 80, {}, 4 * dt), 1);
    rec.clear();
    ASSERT_EQ(frame(200, 80, {{112, 10, 20, 20}}, 5 * dt), 1);
    EXPECT_TRUE(rec.removed.empty());
    ASSERT_EQ(rec.updates.size(), 1u);
    EXPECT_EQ(rec.updates[0].id, 1);
    EXPECT_EQ(rec.updates[0].vx, 1966530) << "24 half-pixels over the gap at 25 frames per second";
    EXPECT_EQ(t->held.count, 0);
}

// One frame with every kind of report: merges first, then the previous
// frame's splits and ends in its order, then the held blobs', then updates.
TEST_F(Scenario, CallbackOrderWithinAFrame) {
    pelmora_param p{0, 0, 0, 2, 0.1f};
    make(&p);
    const int64_t dt = 40000000;
    // Frame 1: A (1) and B (2) side by side, C (3) wide, D (4) alone.
    ASSERT_EQ(frame(200, 60, {{0, 0, 10, 10}, {12, 0, 10, 10}, {40, 0, 30, 10}, {100, 0, 10, 10}}, dt), 1);
    // Frame 2: D vanishes (held), the rest continues.
    ASSERT_EQ(frame(200, 60, {{0, 0, 10, 10}, {12, 0, 10, 10}, {40, 0, 30, 10}}, 2 * dt), 1);
    rec.clear();
    // Frame 3: A and B merge; C splits in two equal pieces; D's hold of 2
    // runs out.
    ASSERT_EQ(frame(200, 60, {{0, 0, 22, 10}, {40, 0, 14, 10}, {56, 0, 14, 10}}, 3 * dt), 1);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"merge 5", "remove 1", "remove 2", "split 3", "remove 3",
                                                   "remove 4", "update 5", "update 6", "update 7"}));
    EXPECT_EQ(rec.merges[0].second, (std::vector<int>{2, 1}));
    EXPECT_EQ(rec.splits[0].second, (std::vector<int>{7, 6}));
}

TEST_F(Scenario, NullCallbacksChangeNothingButReports) {
    auto run = [](tracker *tr) {
        const int64_t dt = 40000000;
        const std::vector<std::vector<rect>> frames = {{{0, 0, 10, 10}, {30, 0, 10, 10}},
                                                       {{2, 0, 36, 10}},
                                                       {{4, 0, 10, 10}, {30, 0, 10, 10}},
                                                       {}};
        std::vector<std::vector<int>> ids;
        for (size_t i = 0; i < frames.size(); ++i) {
            image_ptr m = make_mask(64, 16, frames[i], static_cast<int64_t>(i + 1) * dt);
            EXPECT_EQ(pelmora_analyze(tr, m.get()), 1);
            std::vector<int> f;
            for (const blob *b = tr->current.first; b; b = b->next)
                f.insert(f.end(), {b->id, b->vx, b->history});
            ids.push_back(f);
        }
        return ids;
    };
    pelmora_param p{1, 1, 0, 8, 0.1f};
    make(&p);
    tracker *silent = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(run(t), run(silent));
    EXPECT_EQ(silent->id_buf, nullptr) << "no report, so no id buffer";
    EXPECT_EQ(t->last_id, silent->last_id);
    EXPECT_FALSE(rec.merges.empty());
    pelmora_delete(silent);
}

TEST_F(Scenario, MinHistoryGatesUpdates) {
    pelmora_param p{9, 3, 2, 8, 0.1f};
    make(&p);
    const int64_t dt = 40000000;
    for (int f = 0; f < 5; ++f) {
        rec.clear();
        ASSERT_EQ(frame(100, 40, {{10 + f, 10, 10, 10}}, (f + 1) * dt), 1);
        EXPECT_EQ(rec.updates.size(), f >= 2 ? 1u : 0u) << "frame " << f;
        EXPECT_LE(t->current.first->history, 2);
    }
}

TEST_F(Scenario, CallersMaskIsUnchangedAndNotKept) {
    make();
    image_ptr m = make_mask(70, 70, {{3, 3, 1, 1}, {10, 10, 20, 5}, {10, 20, 5, 20}}, 1);
    image_ptr before(imx_image_copy(m.get(), 256, 0));
    ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
    int s1 = 0, s2 = 0;
    const void *a = imx_image_read_pixels_c(m.get(), 0, &s1);
    const void *b = imx_image_read_pixels_c(before.get(), 0, &s2);
    EXPECT_EQ(std::memcmp(a, b, static_cast<size_t>(s1) * 70), 0);
    m.reset(); // the tracker must not hold on to it
    image_ptr next = make_mask(70, 70, {{10, 10, 20, 5}}, 2);
    EXPECT_EQ(pelmora_analyze(t, next.get()), 1);
}

TEST_F(Scenario, FrameWithoutBlobsAndOddMasks) {
    make();
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {1, 300}, {300, 1}}) {
        image_ptr m = make_mask(w, h, {{0, 0, w, h}}, 1);
        EXPECT_EQ(pelmora_analyze(t, m.get()), 1) << w << "x" << h;
        EXPECT_TRUE(tracker_invariants(t));
    }
}

// Thousands of frames of shapes that move, cross, split, vanish and come
// back; the invariants hold after every frame, every update is a track that
// has started and not ended, and deletion leaves nothing behind (the
// sanitizer run checks leaks).
TEST(LongRun, RandomScene) {
    struct object {
        double x, y, vx, vy;
        int w, h;
    };
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> u(0, 1);
    recorder rec;
    pelmora_param p{5, 3, 1, 4, 0.2f};
    tracker *t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove,
                                &rec, &p);
    const int W = 160, H = 120;
    std::vector<object> objs;
    for (int i = 0; i < 8; ++i)
        objs.push_back({u(rng) * W, u(rng) * H, u(rng) * 4 - 2, u(rng) * 4 - 2, 4 + static_cast<int>(u(rng) * 16),
                        4 + static_cast<int>(u(rng) * 16)});
    std::set<int> live, ended;
    size_t seen = 0;
    for (int f = 0; f < 3000; ++f) {
        std::vector<rect> rects;
        for (object &o : objs) {
            o.x += o.vx;
            o.y += o.vy;
            if (o.x < -10 || o.x > W)
                o.vx = -o.vx;
            if (o.y < -10 || o.y > H)
                o.vy = -o.vy;
            if (u(rng) < 0.02)
                o.vx = u(rng) * 4 - 2;
            if (u(rng) > 0.05) // flicker: sometimes missing for a frame
                rects.push_back({static_cast<int>(o.x), static_cast<int>(o.y), o.w, o.h});
        }
        for (int k = 0; k < 5; ++k)
            rects.push_back({static_cast<int>(u(rng) * W), static_cast<int>(u(rng) * H), 1, 1});
        image_ptr m = make_mask(W, H, rects, int64_t{f} * 40000000);
        ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
        ASSERT_TRUE(tracker_invariants(t)) << "frame " << f;
        // In report order: a remove ends a track that was reported and has
        // not ended, and no update comes for a track that has ended.
        for (; seen < rec.order.size(); ++seen) {
            const std::string &event = rec.order[seen];
            const int id = std::stoi(event.substr(event.find(' ') + 1));
            if (event.starts_with("remove ")) {
                ASSERT_EQ(live.erase(id), 1u) << "frame " << f << ": " << event << " of no live track";
                ended.insert(id);
            } else if (event.starts_with("update ")) {
                ASSERT_EQ(ended.count(id), 0u) << "frame " << f << ": " << event << " after its remove";
                live.insert(id);
            }
        }
        for (const blob *b = t->current.first; b; b = b->next) {
            ASSERT_LE(b->history, 1);
            ASSERT_GE(b->area, 1);
            ASSERT_LE(b->area, b->width * b->height);
        }
    }
    EXPECT_GT(rec.merges.size(), 10u);
    EXPECT_GT(rec.splits.size(), 10u);
    EXPECT_GT(rec.removed.size(), 10u);
    pelmora_delete(t);
}

} // namespace
