// The nine watches: present for the tracker's life, read and changed by
// name, with changes taking effect at their next use.
#include "pelmora.h"
#include "pelmora_internal.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The order matters: the first test pairs these names by index with the field addresses in
// fields_a.
const char *const kNames[9] = {
    "tracker->param.min_separation",
    "tracker->param.min_size",
    "tracker->param.min_history",
    "tracker->param.hold_time",
    "tracker->param.velocity_update",
    "tracker->etime",
    "tracker->object",
    "tracker->velocity",
    "tracker->trace",
};

// A negative result becomes "<error>", which no expectation here uses, so a name that cannot be
// formatted shows up as a plain text mismatch.
std::string format(const char *name) {
    char text[128];
    return imx_watch_format(name, text, sizeof text) >= 0 ? text : "<error>";
}

// Both trackers register the same nine names for their own fields, and a look-up returns the
// newest match. Creating b therefore hides a's entries without replacing them: the count rises by
// 18 in all, and deleting b makes the names lead to a's fields again.
TEST(Watches, PresentForTheTrackersLifeNewestFirst) {
    const int before = imx_watch_count();
    tracker *a = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(imx_watch_count(), before + 9);
    void *fields_a[9] = {&a->param.min_separation,
                         &a->param.min_size,
                         &a->param.min_history,
                         &a->param.hold_time,
                         &a->param.velocity_update,
                         &a->etime,
                         &a->object,
                         &a->velocity,
                         &a->trace};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(imx_watch_find(kNames[i]), fields_a[i]) << kNames[i];

    // Five different values, so reading the wrong field would show: min_size must come out as 5,
    // not as a neighbour's 4 or 6.
    pelmora_param p{4, 5, 6, 7, 0.5f};
    tracker *b = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(imx_watch_count(), before + 18);
    EXPECT_EQ(imx_watch_find("tracker->param.hold_time"), &b->param.hold_time) << "the newest tracker's";
    EXPECT_EQ(format("tracker->param.min_size"), "5");
    EXPECT_EQ(format("tracker->param.velocity_update"), "0.5");
    EXPECT_EQ(format("tracker->object"), "none");

    pelmora_delete(b);
    EXPECT_EQ(imx_watch_count(), before + 9);
    EXPECT_EQ(imx_watch_find("tracker->param.hold_time"), &a->param.hold_time);
    pelmora_delete(a);
    EXPECT_EQ(imx_watch_count(), before);
    // Holds only while no other tracker is alive, since a surviving one would still answer to
    // these names.
    for (const char *n : kNames)
        EXPECT_EQ(imx_watch_find(n), nullptr) << n;
}

TEST(Watches, EtimeReadsTheTimeStep) {
    tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    image_ptr m1 = make_mask(16, 16, {}, 1000000000), m2 = make_mask(16, 16, {}, 1040000000);
    pelmora_analyze(t, m1.get());
    pelmora_analyze(t, m2.get());
    // The step is kept in seconds with 16 fractional bits: the frames are 40000000 ns apart, and
    // 0.04 * 65536 = 2621.44 is cut to 2621. Formatting divides back, 2621 / 65536 = 0.039993,
    // hence not 0.04 below.
    EXPECT_EQ(*static_cast<int *>(imx_watch_find("tracker->etime")), 2621);
    EXPECT_EQ(format("tracker->etime"), "0.039993");
    EXPECT_EQ(imx_watch_assign("tracker->etime", "1"), -1) << "the time step is read-only";
    pelmora_delete(t);
}

int g_removed;
int g_updates;
void count_remove(int, void *) { ++g_removed; }
void count_update(int, const imx_image *, const int *, void *) { ++g_updates; }

TEST(Watches, ChangesTakeEffectAtTheNextUse) {
    // The counters are globals shared with the callbacks, so they start from zero here.
    g_removed = g_updates = 0;
    tracker *t = pelmora_create(count_update, nullptr, nullptr, count_remove, nullptr, nullptr);
    image_ptr blob_mask = make_mask(64, 64, {{10, 10, 12, 12}}, 40000000);
    image_ptr empty = make_mask(64, 64, {}, 80000000);
    ASSERT_EQ(pelmora_analyze(t, blob_mask.get()), 1);
    // hold_time 1: a blob lost in the next frame ends in that frame.
    ASSERT_EQ(imx_watch_assign("tracker->param.hold_time", "1"), 0);
    EXPECT_EQ(t->param.hold_time, 1);
    ASSERT_EQ(pelmora_analyze(t, empty.get()), 1);
    EXPECT_EQ(g_removed, 1);

    // min_history 3: the next frame's new blob is not reported.
    ASSERT_EQ(imx_watch_assign("tracker->param.min_history", "3"), 0);
    // Cleared so that only reports from the third frame count; the first frame's blob may already
    // have added some.
    g_updates = 0;
    image_ptr again = make_mask(64, 64, {{10, 10, 12, 12}}, 120000000);
    ASSERT_EQ(pelmora_analyze(t, again.get()), 1);
    EXPECT_EQ(g_updates, 0);

    // velocity_update was turned into the gain at creation only.
    ASSERT_EQ(imx_watch_assign("tracker->param.velocity_update", "1.0"), 0);
    // The field itself changes, but the gain stays at 6554, which is 0.1 * 65536 rounded; a gain
    // recomputed from 1.0 would be 65536.
    EXPECT_EQ(t->param.velocity_update, 1.0f);
    EXPECT_EQ(t->velocity_gain, 6554);
    // Trailing text makes the whole assignment fail, so hold_time keeps 1 instead of taking the
    // leading 12.
    EXPECT_EQ(imx_watch_assign("tracker->param.hold_time", "12x"), -1);
    EXPECT_EQ(t->param.hold_time, 1);
    pelmora_delete(t);
}

// The per-tracker accessor gives each tracker its own images, whichever
// tracker the name look-up would find.
TEST(Watches, DebugImagesAreEachTrackersOwn) {
    tracker *a = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int which = 0; which < 3; ++which)
        EXPECT_EQ(pelmora_debug_image(a, which), nullptr) << "none before a debug frame";
    const unsigned char flag = imx_watch_debug;
    imx_watch_debug = 1;
    image_ptr mask = make_mask(32, 24, {{4, 4, 6, 6}}, 40000000);
    ASSERT_EQ(pelmora_analyze(a, mask.get()), 1);
    imx_watch_debug = flag;
    // Created after the flag is restored and never given a frame, b has no images, yet it is now
    // the tracker a name look-up finds. An accessor that went by name would return b's null
    // handles for a.
    tracker *b = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const imx_image *own[3] = {a->object, a->velocity, a->trace};
    for (int which = 0; which < 3; ++which) {
        ASSERT_NE(own[which], nullptr);
        EXPECT_EQ(pelmora_debug_image(a, which), own[which]) << which;
        EXPECT_EQ(pelmora_debug_image(b, which), nullptr) << which;
    }
    EXPECT_EQ(imx_image_get_width(pelmora_debug_image(a, 2)), 32);
    // Just below the range, just above it, and far out: with 4-byte pointers, 1 << 30 times the
    // element size wraps to offset 0, so an unchecked index could look valid.
    for (const int which : {-1, 3, 1 << 30})
        EXPECT_EQ(pelmora_debug_image(a, which), nullptr) << which;
    EXPECT_EQ(pelmora_debug_image(nullptr, 0), nullptr);
    pelmora_delete(b);
    pelmora_delete(a);
}

} // namespace
