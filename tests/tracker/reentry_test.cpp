// A callback that reaches its own tracker again. pelmora_analyze from inside
// a callback is refused with one log record and changes nothing: the run's
// events and the tracker's state after every frame are those of a run
// without it. pelmora_delete from inside a callback waits for the frame's
// end (the tracker still exists when the callback returns) and stops the
// frame's reports: the events are the run's up to that callback, then none.
// Each of the four callbacks in turn.
#include "oom_scene.h"

#include "logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct log_record {
    int level, line;
    std::string function, message;
};
std::vector<log_record> g_log;
void capture_log(int level, const char *, const char *function, int line, const char *message) {
    g_log.push_back({level, line, function, message});
}

enum class action { none, analyze, remove };

// The host: records events like the out-of-memory scenes and acts once, at
// the first event of the chosen kind.
struct host {
    oom::recorder rec;
    tracker *t = nullptr;
    char trigger = 0;
    action act = action::none;
    const imx_image *next_mask = nullptr;
    bool acted = false;
    int nested_result = -1, watches_inside = -1;

    void event(char kind) {
        if (act == action::none || acted || kind != trigger)
            return;
        acted = true;
        if (act == action::analyze) {
            nested_result = pelmora_analyze(t, next_mask);
        } else {
            pelmora_delete(t);
            watches_inside = imx_watch_count();
        }
    }
    static host *of(void *c) { return static_cast<host *>(c); }
    static void on_update(int id, const imx_image *m, const int *v, void *c) {
        oom::recorder::on_update(id, m, v, &of(c)->rec);
        of(c)->event('u');
    }
    static void on_split(int id, const int *ids, int n, void *c) {
        oom::recorder::on_split(id, ids, n, &of(c)->rec);
        of(c)->event('s');
    }
    static void on_merge(int id, const int *ids, int n, void *c) {
        oom::recorder::on_merge(id, ids, n, &of(c)->rec);
        of(c)->event('m');
    }
    static void on_remove(int id, void *c) {
        oom::recorder::on_remove(id, &of(c)->rec);
        of(c)->event('r');
    }
};

struct outcome {
    std::vector<std::string> events;
    std::vector<oom::snapshot> states; // after each frame
    std::vector<int> results;
    bool deleted = false;
};

constexpr int kWidth = 48, kHeight = 16;

image_ptr frame_mask(size_t i) {
    const auto &frames = oom::split_merge_scene();
    return make_mask(kWidth, kHeight, frames[i % frames.size()].rects, static_cast<int64_t>(i + 1) * 40000000);
}

outcome run(host &h) {
    const pelmora_param p{3, 3, 0, 3, 0.5f};
    h.t = pelmora_create(host::on_update, host::on_split, host::on_merge, host::on_remove, &h, &p);
    outcome o;
    const auto &frames = oom::split_merge_scene();
    for (size_t i = 0; i < frames.size(); ++i) {
        image_ptr m = frame_mask(i), next = frame_mask(i + 1);
        h.next_mask = next.get();
        imx_watch_debug = frames[i].debug;
        o.results.push_back(pelmora_analyze(h.t, m.get()));
        if (h.act == action::remove && h.acted) {
            o.deleted = true;
            break;
        }
        o.states.push_back(oom::take(h.t));
        EXPECT_TRUE(tracker_invariants(h.t));
    }
    imx_watch_debug = 0;
    if (!o.deleted)
        pelmora_delete(h.t);
    o.events = h.rec.events;
    return o;
}

struct Reentry : ::testing::TestWithParam<std::tuple<char, action>> {
    logger_report_fn saved = logger_reporter;
    void SetUp() override {
        g_log.clear();
        logger_reporter = capture_log;
    }
    void TearDown() override { logger_reporter = saved; }
};

TEST_P(Reentry, FromEachCallback) {
    const auto [kind, act] = GetParam();
    const int watches_before = imx_watch_count();
    host plain;
    const outcome reference = run(plain);
    ASSERT_TRUE(g_log.empty());
    size_t first = 0; // the first event of this kind in the run
    while (first < reference.events.size() && reference.events[first][0] != kind)
        ++first;
    ASSERT_LT(first, reference.events.size()) << "the scene has no event " << kind;

    host h;
    h.trigger = kind;
    h.act = act;
    const outcome o = run(h);
    ASSERT_TRUE(h.acted);
    EXPECT_EQ(imx_watch_count(), watches_before) << "the tracker was not released";
    for (int r : o.results)
        EXPECT_EQ(r, 1);
    if (act == action::analyze) {
        EXPECT_EQ(h.nested_result, 0);
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].level, -2);
        EXPECT_EQ(g_log[0].function, "pelmora_analyze");
        EXPECT_EQ(g_log[0].message, "Nested analyze call");
        EXPECT_EQ(o.events, reference.events);
        EXPECT_TRUE(o.states == reference.states) << "the nested call changed the tracker";
    } else {
        EXPECT_TRUE(g_log.empty());
        EXPECT_TRUE(o.deleted);
        EXPECT_EQ(h.watches_inside, watches_before + 9) << "deleted before the frame ended";
        const std::vector<std::string> prefix(reference.events.begin(),
                                              reference.events.begin() + static_cast<long>(first) + 1);
        EXPECT_EQ(o.events, prefix) << "a callback after the delete";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, Reentry,
    ::testing::Combine(::testing::Values('u', 's', 'm', 'r'), ::testing::Values(action::analyze, action::remove)),
    [](const auto &info) {
        const char kind = std::get<0>(info.param);
        const std::string from = kind == 'u' ? "Update" : kind == 's' ? "Split" : kind == 'm' ? "Merge" : "Remove";
        return (std::get<1>(info.param) == action::analyze ? "AnalyzeFrom" : "DeleteFrom") + from;
    });

// The refusal is the tracker's own: a callback may analyse another tracker.
TEST(Reentry, AnotherTrackerFromACallbackIsAnalysed) {
    struct pair {
        tracker *other;
        const imx_image *mask;
        int result = -1;
    };
    pair p{pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr};
    image_ptr m = make_mask(kWidth, kHeight, {{2, 2, 6, 6}}, 40000000);
    p.mask = m.get();
    tracker *t = pelmora_create(
        [](int, const imx_image *, const int *, void *c) {
            auto *q = static_cast<pair *>(c);
            q->result = pelmora_analyze(q->other, q->mask);
        },
        nullptr, nullptr, nullptr, &p, nullptr);
    ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.other->current.count, 1);
    pelmora_delete(t);
    pelmora_delete(p.other);
}

} // namespace
