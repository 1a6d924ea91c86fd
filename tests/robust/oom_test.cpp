// Running out of memory in a scene of about a hundred blobs, where
// association indexes the older blobs in a grid (more than 2048 pairs) and
// both morphological passes run. Every allocation of the scene fails in
// turn: a failure in the grid's scratch storage must go unnoticed, the
// frame falling back to a scan with the same links; any other failure
// undoes the frame exactly, and the frame given again succeeds. In every
// case the events are those of a run without failure, and nothing leaks.
#include "platform_double.h"
#include "pelmora_internal.h"
#include "invariants.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

// Association is wrapped at link time so that the test knows which
// allocations it made: those numbered [start, end) of the frame.
namespace {
struct span {
    int64_t start, end;
};
std::vector<span> g_association;
} // namespace

extern "C" bool __real__Z15associate_blobsP7trackerP9blob_listS2_(tracker *, blob_list *, blob_list *);
extern "C" bool __wrap__Z15associate_blobsP7trackerP9blob_listS2_(tracker *t, blob_list *reference,
                                                                  blob_list *fresh) {
    const int64_t start = dbl::st().allocations;
    const bool ok = __real__Z15associate_blobsP7trackerP9blob_listS2_(t, reference, fresh);
    g_association.push_back({start, dbl::st().allocations});
    return ok;
}

namespace {

// A 10 x 10 grid of 4 x 4 boxes, 12 pixels apart, shifted by `offset`; an
// extra column of ten boxes from frame 2 on grows the grid's storage.
std::vector<rect> boxes(int offset, bool extra_column) {
    std::vector<rect> r;
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < (extra_column ? 11 : 10); ++col)
            r.push_back({4 + col * 12 + offset, 4 + row * 12, 4, 4});
    return r;
}

// Moving, growing, all lost at once (held) and all found again (the grid
// then indexes the held list), moving on.
std::vector<std::vector<rect>> scene() {
    return {boxes(0, false), boxes(1, false), boxes(2, true), {}, boxes(2, true), boxes(3, true)};
}

struct recorder {
    std::vector<std::string> events;
};
void on_update(int id, const imx_image *, const int *v, void *c) {
    static_cast<recorder *>(c)->events.push_back(tag("u", id) + tag(":", v[0]) + tag(",", v[1]));
}
void on_split(int id, const int *, int n, void *c) { static_cast<recorder *>(c)->events.push_back(tag("s", id) + tag("/", n)); }
void on_merge(int id, const int *, int n, void *c) { static_cast<recorder *>(c)->events.push_back(tag("m", id) + tag("/", n)); }
void on_remove(int id, void *c) { static_cast<recorder *>(c)->events.push_back(tag("r", id)); }

// What a failed frame must leave exactly as it was.
using blob_state = std::tuple<int, int, int, int, int, int, int, int, int, int>;
struct snapshot {
    int64_t last_time;
    int etime, last_id;
    std::vector<blob_state> current, held;
    bool operator==(const snapshot &) const = default;
};
snapshot take(const tracker *t) {
    snapshot s{t->last_time, t->etime, t->last_id, {}, {}};
    for (auto [list, out] : {std::pair{&t->current, &s.current}, std::pair{&t->held, &s.held}})
        for (const blob *b = list->first; b; b = b->next)
            out->emplace_back(b->id, b->x, b->y, b->width, b->height, b->area, b->vx, b->vy, b->hold, b->history);
    return s;
}

struct outcome {
    std::vector<std::string> events;
    bool consistent = true;
    int failed_frame = -1;
    bool failed_in_association = false;
};

// The scene through one tracker; a frame that returns 0 must have changed
// nothing and reported nothing, and is given again.
outcome run_scene() {
    outcome o;
    recorder rec;
    pelmora_param p{3, 3, 0, 8, 0.25f};
    auto &s = dbl::st();
    // Creation is not counted: its one allocation has a test of its own.
    tracker *t = pelmora_create(on_update, on_split, on_merge, on_remove, &rec, &p);
    if (!t) {
        o.consistent = false;
        return o;
    }
    const auto frames = scene();
    for (size_t i = 0; i < frames.size(); ++i) {
        image_ptr m = make_mask(140, 128, frames[i], static_cast<int64_t>(i + 1) * 40000000);
        const snapshot before = take(t);
        const size_t events_before = rec.events.size();
        const int64_t failures_before = s.failures;
        g_association.clear();
        s.counting = true;
        const int ok = pelmora_analyze(t, m.get());
        s.counting = false;
        if (s.failures != failures_before)
            for (const span &a : g_association)
                o.failed_in_association |= s.fail_at > a.start && s.fail_at <= a.end;
        if (!ok) {
            o.failed_frame = static_cast<int>(i);
            if (take(t) != before || rec.events.size() != events_before || !tracker_invariants(t))
                o.consistent = false;
            // Counted too (it fails nothing more), so that blocks it moves
            // with realloc stay tracked.
            s.counting = true;
            if (pelmora_analyze(t, m.get()) != 1)
                o.consistent = false;
            s.counting = false;
        }
        if (!tracker_invariants(t))
            o.consistent = false;
    }
    pelmora_delete(t);
    o.events = std::move(rec.events);
    return o;
}

struct ManyBlobsOutOfMemory : ::testing::Test {
    dbl::scope scope;
};

TEST_F(ManyBlobsOutOfMemory, EveryAllocationFailsInTurn) {
    dbl::st().recording = true;
    const outcome reference = run_scene();
    dbl::st().recording = false;
    ASSERT_TRUE(reference.consistent);
    ASSERT_EQ(reference.failed_frame, -1);
    const int64_t total = dbl::st().allocations;
    // Both passes run in every frame; every box is reported in every frame
    // it is seen (100, 100, 110, none, 110, 110), all continuing one track.
    ASSERT_EQ(dbl::st().named("imx_morph").size(), 2u * scene().size());
    ASSERT_EQ(reference.events.size(), 530u);
    EXPECT_EQ(reference.events.back(), "u110:409669,0");  // one pixel, gain 0.25
    EXPECT_TRUE(dbl::st().live_images.empty());
    EXPECT_TRUE(dbl::st().live_blocks.empty());

    int absorbed_in_association = 0, failed_in_association = 0;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(tag("allocation ", k));
        dbl::st().reset();
        dbl::st().fail_at = k;
        const outcome o = run_scene();
        ASSERT_EQ(dbl::st().failures, 1);
        EXPECT_TRUE(o.consistent);
        EXPECT_TRUE(dbl::st().live_images.empty()) << "images leaked";
        EXPECT_TRUE(dbl::st().live_blocks.empty()) << "blocks leaked";
        EXPECT_EQ(o.events, reference.events);
        if (o.failed_in_association) {
            (o.failed_frame < 0 ? absorbed_in_association : failed_in_association)++;
        } else {
            EXPECT_GE(o.failed_frame, 0) << "a failure outside association must fail its frame";
        }
    }
    // Five arrays at the first grid, and more as it grows; each failure
    // falls back to the scan unnoticed. Links and intersections that cannot
    // get memory fail their frame.
    EXPECT_GE(absorbed_in_association, 5);
    EXPECT_GT(failed_in_association, 100);
    std::printf("%lld allocations failed in turn: %d in the grid's scratch (absorbed), %d other in association, "
                "%lld elsewhere\n",
                static_cast<long long>(total), absorbed_in_association, failed_in_association,
                static_cast<long long>(total) - absorbed_in_association - failed_in_association);
}

} // namespace
