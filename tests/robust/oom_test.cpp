// Running out of memory in a scene of about a hundred blobs, where
// association indexes the older blobs in a grid (more than 2048 pairs) and
// both morphological passes run. Every allocation of the scene fails in
// turn: a failure in the grid's scratch storage must go unnoticed, the
// frame falling back to a scan with the same links; any other failure
// undoes the frame exactly, and the frame given again succeeds. In every
// case the events are those of a run without failure, and nothing leaks.
#include "oom_scene.h"
#include "platform_double.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

// Association is wrapped at link time so that the test knows which
// allocations it made: those numbered (start, end] of the run.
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
const std::vector<oom::frame> &scene() {
    static const std::vector<oom::frame> frames = {{boxes(0, false)}, {boxes(1, false)}, {boxes(2, true)}, {{}},
                                                   {boxes(2, true)},  {boxes(3, true)}};
    return frames;
}

oom::outcome run_scene() {
    g_association.clear();
    const oom::hooks h{[](bool on) { dbl::st().counting = on; }, [] { return dbl::st().failures; }};
    return oom::run(scene(), 140, 128, pelmora_param{3, 3, 0, 8, 0.25f}, h);
}

bool in_association(int64_t k) {
    for (const span &a : g_association)
        if (k > a.start && k <= a.end)
            return true;
    return false;
}

struct ManyBlobsOutOfMemory : ::testing::Test {
    dbl::scope scope;
};

TEST_F(ManyBlobsOutOfMemory, EveryAllocationFailsInTurn) {
    dbl::st().recording = true;
    const oom::outcome reference = run_scene();
    dbl::st().recording = false;
    ASSERT_TRUE(reference.consistent);
    ASSERT_EQ(reference.failed_frame, -1);
    const int64_t total = dbl::st().allocations;
    // Both passes run in every frame; every box is reported in every frame
    // it is seen (100, 100, 110, none, 110, 110), all continuing one track.
    ASSERT_EQ(dbl::st().named("imx_morph").size(), 2u * scene().size());
    ASSERT_EQ(reference.events.size(), 530u);
    EXPECT_EQ(reference.events.back(), "u110,409669,0"); // one pixel, gain 0.25
    EXPECT_TRUE(dbl::st().live_images.empty());
    EXPECT_TRUE(dbl::st().live_blocks.empty());

    int absorbed_in_association = 0, failed_in_association = 0;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(tag("allocation ", k));
        dbl::st().reset();
        dbl::st().fail_at = k;
        const oom::outcome o = run_scene();
        ASSERT_EQ(dbl::st().failures, 1);
        EXPECT_TRUE(o.consistent);
        EXPECT_TRUE(dbl::st().live_images.empty()) << "images leaked";
        EXPECT_TRUE(dbl::st().live_blocks.empty()) << "blocks leaked";
        EXPECT_EQ(o.events, reference.events);
        if (in_association(k)) {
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
