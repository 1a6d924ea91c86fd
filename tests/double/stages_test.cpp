// The stages on hand-made records: list and link operations, the velocity
// arithmetic, the area, identity resolution and retirement.
#include "blob_factory.h"
#include "platform_double.h"
#include "pelmora_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// Runs the stages on blobs built by hand, so each test picks the exact areas, ids, histories and
// velocities that a rule turns on. Most tracker tests put older blobs on current or held, join
// them to fresh blobs with blob_link_add, then let resolve_identities settle ids and merges before
// retirement reports splits and removals. The callbacks write those reports into the fixture,
// where the test compares them. The arithmetic tables call their functions directly, and those for
// factor, gain and area need no tracker. Links have to be in place before identities are resolved,
// and make() has to run before t is used.
struct tracker_fixture : ::testing::Test {
    // Constructed with the fixture and destroyed after TearDown, so the double starts blank before
    // make() and is reset once the tracker is gone.
    dbl::scope scope;
    tracker *t = nullptr;
    std::vector<int> removed, update_ids;
    std::vector<std::pair<int, std::vector<int>>> splits, merges;
    // Holds the reports of all three callbacks in one sequence, since the separate vectors can't
    // show whether a removal came before a split.
    std::vector<std::string> order;

    // Passes the fixture as callback context, which is how the static callbacks find their
    // vectors. A failed ASSERT_NE returns from make() only, not from the test that called it.
    void make(const pelmora_param *p = nullptr) {
        t = pelmora_create(nullptr, on_split, on_merge, on_remove, this, p);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override { pelmora_delete(t); }

    static void on_split(int id, const int *ids, int n, void *c) {
        auto *f = static_cast<tracker_fixture *>(c);
        // Copies the n ids into a vector, so the record doesn't depend on how long the caller's
        // array stays unchanged.
        f->splits.push_back({id, std::vector<int>(ids, ids + n)});
        f->order.push_back(tag("split ", id));
    }
    static void on_merge(int id, const int *ids, int n, void *c) {
        auto *f = static_cast<tracker_fixture *>(c);
        f->merges.push_back({id, std::vector<int>(ids, ids + n)});
        f->order.push_back(tag("merge ", id));
    }
    static void on_remove(int id, void *c) {
        auto *f = static_cast<tracker_fixture *>(c);
        f->removed.push_back(id);
        f->order.push_back(tag("remove ", id));
    }

    // The area is given apart from w and h, so a 1x1 blob can carry area 400 when a test is only
    // about area ratios. Fresh blobs keep the default id 0 until identity resolution numbers them.
    blob *make_blob(int x, int y, int w, int h, int area = 0, int id = 0, int history = 0, int vx = 0, int vy = 0) {
        return make_test_blob(t, {x, y, w, h, area, id, history, vx, vy});
    }
    // Runs identity resolution and retirement, then releases what was retired.
    void resolve_and_retire(blob_list *fresh, int factor = 0) {
        // Has to come before retirement: whether an older blob passed its id on is settled here,
        // and that decides between ending it with or without a removal report.
        resolve_identities(t, fresh, factor);
        blob_list retired{};
        retire_current(t, &retired);
        age_held(t, &retired);
        blob_list_clear(t, &retired);
        // Copies the list header only, so the same blobs are now reachable from both lists.
        // Callers clear t->current afterwards and leave fresh alone, or the blobs would be
        // released twice.
        t->current = *fresh;
        // Blobs living on in current or held must not carry link pointers into the next frame,
        // because the pool takes all links back below.
        drop_links(&t->current);
        drop_links(&t->held);
        objpool_clear(&t->link_pool);
    }
};

// Follows next pointers only; last, count and prev are outside its view, so the list tests check
// those separately.
std::vector<blob *> walk(const blob_list &l) {
    std::vector<blob *> v;
    for (blob *b = l.first; b; b = b->next)
        v.push_back(b);
    return v;
}

using BlobLists = tracker_fixture;

TEST_F(BlobLists, AppendPopUnlinkKeepTheListConsistent) {
    make();
    blob *a = make_blob(0, 0, 1, 1), *b = make_blob(0, 0, 1, 1), *c = make_blob(0, 0, 1, 1);
    blob_list l{};
    EXPECT_EQ(blob_list_pop(&l), nullptr);
    for (blob *x : {a, b, c})
        blob_list_append(&l, x);
    EXPECT_EQ(walk(l), (std::vector<blob *>{a, b, c}));
    EXPECT_EQ(c->prev, b);

    blob_list_unlink(&l, b); // middle
    EXPECT_EQ(walk(l), (std::vector<blob *>{a, c}));
    EXPECT_EQ(c->prev, a);
    EXPECT_EQ(b->next, c) << "an unlinked blob keeps its own next for a running walk";
    blob_list_unlink(&l, a); // head
    EXPECT_EQ(l.first, c);
    EXPECT_EQ(c->prev, nullptr);
    // The list is c alone here, so this makes it c, a. Taking a off again tests the tail case, and
    // popping c then tests the step from one blob to empty.
    blob_list_append(&l, a);
    blob_list_unlink(&l, a); // tail
    EXPECT_EQ(l.last, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(blob_list_pop(&l), c); // only blob
    EXPECT_EQ(l.first, nullptr);
    EXPECT_EQ(l.last, nullptr);
    EXPECT_EQ(l.count, 0);

    for (blob *x : {a, b, c})
        blob_list_append(&l, x);
    // Switched on only now, so the counts below cover the clearing and not the setup. Three blobs
    // must give three image deletions and three pool releases.
    dbl::st().recording = true;
    blob_list_clear(t, &l);
    EXPECT_EQ(dbl::st().named("imx_image_delete").size(), 3u);
    EXPECT_EQ(dbl::st().named("objpool_release").size(), 3u);
    EXPECT_EQ(l.count, 0);
}

// One link sits in two chains, that of the new blob and that of the older one, and counts once in
// nlinks on each side. Adding a and then b leaves b at the head of f's chain, which is why reports
// list ids in reverse order of linking.
TEST_F(BlobLists, LinksGoToTheHeadOfBothChains) {
    make();
    blob *f = make_blob(0, 0, 1, 1), *a = make_blob(0, 0, 1, 1), *b = make_blob(0, 0, 1, 1);
    ASSERT_TRUE(blob_link_add(t, f, a));
    ASSERT_TRUE(blob_link_add(t, f, b));
    EXPECT_EQ(f->nlinks, 2);
    EXPECT_EQ(f->links->old_blob, b);
    EXPECT_EQ(f->links->next_in_new->old_blob, a);
    EXPECT_EQ(f->links->next_in_new->next_in_new, nullptr);
    EXPECT_EQ(a->nlinks, 1);
    EXPECT_EQ(b->nlinks, 1);
    EXPECT_EQ(a->links->new_blob, f);
    objpool_clear(&t->link_pool);
    for (blob *x : {f, a, b})
        blob_release(t, x);
}

TEST(Velocity, FactorTable) {
    // The expected factor is 2^32 / etime rounded to nearest, cut to 32 bits. For 2621 that is
    // 1638674.7, so 1638675. For 1 the quotient 2^32 leaves 0, and for 2 the quotient 2^31 turns
    // into INT_MIN.
    const std::pair<int, int> cases[] = {
        {65536, 65536}, {2621, 1638675}, {2185, 1965660}, {140737, 30518}, {-2621, -1638675}, {0, 0},       {1, 0},
        {-1, 0},        {2, INT_MIN},    {-2, INT_MIN},   {3, 1431655765}, {INT_MIN, -2},     {INT_MAX, 2},
    };
    for (auto [etime, factor] : cases)
        EXPECT_EQ(velocity_factor(etime), factor) << "etime " << etime;
}

TEST(Velocity, GainTable) {
    // The gain is the fraction times 65536, rounded: 0.1 gives 6553.6 and so 6554. NaN has no
    // integer value and must come out as 0.
    const std::pair<float, int> cases[] = {
        {0.1f, 6554},
        {0.05f, 3277},
        {0.25f, 16384},
        {0.5f, 32768},
        {1.0f, 65536},
        {0.0f, 0},
        {-0.1f, -6554},
        // Beyond the int range the gain saturates instead of being undefined.
        {40000.0f, INT_MAX},
        {-40000.0f, INT_MIN},
        {__builtin_nanf(""), 0},
    };
    for (auto [update, gain] : cases)
        EXPECT_EQ(velocity_gain_from(update), gain) << "velocity_update " << update;
}

// One axis of a smoothing step: position, width and velocity of the older blob, then position and
// width of the new one.
struct smooth_case {
    int gain, factor;
    int ox, ow, ovx, nx, nw;
    int expected;
};

TEST_F(tracker_fixture, SmoothTable) {
    make();
    // In the first row twice the centre goes from 220 to 224, so d = 4 and the measured velocity
    // is 4 * 1638675 / 2 = 3277350. That is 655910 above the old 2621440; the gain 6554 / 65536
    // takes 65595 of it, giving 2687035.
    const smooth_case cases[] = {
        {6554, 1638675, 100, 20, 2621440, 102, 20, 2687035},  // worked example, x
        {6554, 1638675, 50, 30, 0, 48, 32, -163878},          // worked example, y
        {65536, 1638675, 100, 20, 2621440, 102, 20, 3277350}, // full gain: the measurement
        {0, 1638675, 100, 20, 2621440, 102, 20, 2621440},     // no gain: the old value
        {6554, 0, 100, 20, 2621440, 130, 20, 2359280},        // same timestamps
        {6554, 1638675, 100, 20, 0, 112, 20, 1966530},        // picked up after three frames
        {65536, 1638675, 100, 20, 0, 100, 21, 819338},        // d = 1 rounds up
        {65536, 1638675, 100, 21, 0, 100, 20, -819337},       // d = -1 rounds toward +inf
        {65536, 1638675, 100, 20, 0, 100, 24, 3277350},       // a change of size alone
        {65536, 1638675, 100, 20, 0, 100, 20, 0},             // no motion
    };
    for (const smooth_case &c : cases) {
        // Overwrites the gain the tracker was created with, so one tracker serves all rows.
        t->velocity_gain = c.gain;
        blob o{}, n{};
        o.x = c.ox;
        o.width = c.ow;
        o.vx = c.ovx;
        n.x = c.nx;
        n.width = c.nw;
        velocity_smooth(t, &n, &o, c.factor);
        EXPECT_EQ(n.vx, c.expected) << "gain " << c.gain << " old x " << c.ox << " new x " << c.nx;
        // The y fields are all zero, so any motion here would mean that the x values leaked into
        // the other axis.
        EXPECT_EQ(n.vy, 0);
    }
}

// Moves a blob 2 to the right per frame and feeds each result into the next step, so rounding adds
// up as it would in a long track. The velocity climbs toward the measured 2 * 1638675 = 3277350
// and is still below it after 30 frames.
TEST_F(tracker_fixture, SmoothSeriesFromRest) {
    make();
    blob o{};
    o.x = 0;
    o.width = 10;
    const std::pair<int, int> expected[] = {{1, 327755},   {2, 622733},   {3, 888211},  {5, 1342173},
                                            {10, 2134686}, {20, 2878954}, {30, 3138448}};
    int frame = 0;
    // The frame counter runs on between checkpoints, so each row continues the series instead of
    // restarting it.
    for (auto [at, vx] : expected) {
        while (frame < at) {
            blob n{};
            n.x = o.x + 2;
            n.width = 10;
            velocity_smooth(t, &n, &o, 1638675);
            o = n;
            ++frame;
        }
        EXPECT_EQ(o.vx, vx) << "after " << at << " frames";
    }
}

// The third value is the set share of the box in 1/65536: 20x30 at 49152 is 600 * 0.75 = 450.
// Halves round up, as 5x5 at 32768 gives 12.5 and so 13.
TEST(Extraction, AreaTable) {
    struct {
        int w, h, s, area;
    } cases[] = {{3, 3, 50972, 7}, {20, 30, 49152, 450}, {5, 5, 32768, 13}, {4, 4, 65536, 16}, {7, 7, 0, 0}};
    for (auto c : cases)
        EXPECT_EQ(blob_area(c.s, c.w, c.h), c.area) << c.w << "x" << c.h;
}

// The worked frame of identity resolution: a merge with a dominant older
// blob, a split whose larger piece keeps the id, and a new track.
TEST_F(tracker_fixture, IdentityWorkedFrame) {
    // The third value is min_history, here 2, which keeps B with history 1 out of the reports
    // while A and C qualify.
    pelmora_param p{9, 3, 2, 8, 0.1f};
    make(&p);
    t->last_id = 3;
    blob *A = make_blob(0, 0, 10, 10, 100, 1, 2, 6, 0);
    blob *B = make_blob(0, 0, 10, 10, 30, 2, 1, 0, 0);
    blob *C = make_blob(0, 0, 10, 10, 200, 3, 2, 0, 8);
    for (blob *b : {A, B, C})
        blob_list_append(&t->current, b);
    blob *F1 = make_blob(0, 0, 1, 1, 120), *F2 = make_blob(0, 0, 1, 1, 150), *F3 = make_blob(0, 0, 1, 1, 40),
         *F4 = make_blob(0, 0, 1, 1, 25);
    blob_list fresh{};
    for (blob *b : {F1, F2, F3, F4})
        blob_list_append(&fresh, b);
    // F1 merges A and B, F2 and F3 share C, and F4 has no link. A dominates B since 100 > 3 * 30,
    // and F2 dominates F3 since 150 > 3 * 40.
    blob_link_add(t, F1, A);
    blob_link_add(t, F1, B);
    blob_link_add(t, F2, C);
    blob_link_add(t, F3, C);

    resolve_identities(t, &fresh, 1638675);
    EXPECT_EQ(F1->id, 1);
    // A already had history 2, equal to min_history, and the merged blob stays at 2.
    EXPECT_EQ(F1->history, 2);
    // A merge averages the older velocities, (6 + 0) / 2 = 3, whereas the pieces of a split
    // inherit theirs, as F3 does with C's vy of 8.
    EXPECT_EQ(F1->vx, 3);
    EXPECT_EQ(F1->vy, 0);
    EXPECT_EQ(F2->id, 3);
    EXPECT_EQ(F3->id, 4);
    EXPECT_EQ(F3->vy, 8);
    EXPECT_EQ(F4->id, 5);
    EXPECT_EQ(F4->history, 0);
    EXPECT_EQ(t->last_id, 5);
    EXPECT_EQ(A->id_taken, 1);
    EXPECT_EQ(B->id_taken, 0);
    EXPECT_EQ(C->id_taken, 1);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0], (std::pair<int, std::vector<int>>{1, {1}}));
    // The buffer is sized for both links of F1, although only A's id was reported.
    EXPECT_EQ(t->id_buf_size, 2);

    // Retirement goes on from there: B merged away without heir, C split
    // with a piece keeping its id.
    blob_list retired{};
    retire_current(t, &retired);
    EXPECT_EQ(order, (std::vector<std::string>{"merge 1", "split 3"}))
        << "B's history 1 is below min_history, so it ends unreported";
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0].second, (std::vector<int>{4, 3}));
    blob_list_clear(t, &retired);
    objpool_clear(&t->link_pool);
    // Hands the fresh blobs to the tracker, as a local list going out of scope would release none
    // of them.
    t->current = fresh;
    drop_links(&t->current);
}

struct area_rule_case {
    const char *what;
    std::vector<int> areas; // pieces of one older blob (id 7, area 100)
    std::vector<bool> keeps;
};

// A piece keeps the id only if its area is more than three times that of each other piece. The
// comparison is strict: 91 > 90 passes, 90 > 90 and 0 > 0 don't, and 100 beats 33 but not 34.
TEST_F(tracker_fixture, SplitAreaRule) {
    const area_rule_case cases[] = {
        {"90 and 30: neither dominates", {90, 30}, {false, false}},
        {"91 and 30: the larger keeps the id", {91, 30}, {true, false}},
        {"30 and 91, larger second", {30, 91}, {false, true}},
        {"three pieces, one more than 3x both", {100, 33, 20}, {true, false, false}},
        {"three pieces, not more than 3x one", {100, 34, 20}, {false, false, false}},
        {"a piece of area 0 never dominates", {0, 0}, {false, false}},
    };
    make();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        splits.clear();
        removed.clear();
        blob *o = make_blob(0, 0, 10, 10, 100, 7, 0, 5, -5);
        blob_list_append(&t->current, o);
        blob_list fresh{};
        std::vector<blob *> pieces;
        for (int a : c.areas) {
            blob *f = make_blob(0, 0, 1, 1, a);
            blob_list_append(&fresh, f);
            blob_link_add(t, f, o);
            pieces.push_back(f);
        }
        // New ids start at 8, so a piece with id 7 can only have inherited it.
        t->last_id = 7;
        resolve_and_retire(&fresh);
        bool kept = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i]->id == 7, c.keeps[i]) << "piece " << i;
            EXPECT_EQ(pieces[i]->vx, 5);
            EXPECT_EQ(pieces[i]->vy, -5);
            EXPECT_EQ(pieces[i]->history, 0);
            kept = kept || c.keeps[i];
        }
        ASSERT_EQ(splits.size(), 1u);
        EXPECT_EQ(splits[0].first, 7);
        std::vector<int> expect_ids;
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
            expect_ids.push_back((*it)->id);
        EXPECT_EQ(splits[0].second, expect_ids) << "split ids come in reverse fresh-list order";
        // The split is reported either way; a removal of 7 joins it only when no piece carries the
        // id on.
        EXPECT_EQ(removed, kept ? std::vector<int>{} : std::vector<int>{7});
        blob_list_clear(t, &t->current);
    }
}

// The area rule of splits applied to the older blobs: 31 > 3 * 10 and 200 > 3 * 66 give an heir,
// equal areas don't. The velocity is the plain mean whatever the areas, and -3 / 2 comes out as
// -1.
TEST_F(tracker_fixture, MergeCases) {
    make();
    struct merge_case {
        const char *what;
        std::vector<int> areas, vxs;
        int heir; // index of the older blob whose id the merge keeps, -1 new
        int vx;
    } cases[] = {
        {"equal areas: new id", {50, 50}, {0, 0}, -1, 0},
        {"dominant second in list", {10, 31}, {0, 0}, 1, 0},
        {"velocities 3 and -6 average to -1", {10, 10}, {3, -6}, -1, -1},
        {"three with one dominant", {200, 60, 66}, {9, 0, 0}, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        merges.clear();
        removed.clear();
        // Set well above the ids 1 to 3 of the older blobs, so a new id shows up as 101.
        t->last_id = 100;
        std::vector<blob *> olds;
        blob *f = make_blob(0, 0, 1, 1, 10);
        for (size_t i = 0; i < c.areas.size(); ++i) {
            blob *o = make_blob(0, 0, 1, 1, c.areas[i], static_cast<int>(i) + 1, 0, c.vxs[i], 0);
            blob_list_append(&t->current, o);
            olds.push_back(o);
        }
        for (blob *o : olds)
            blob_link_add(t, f, o);
        blob_list fresh{};
        blob_list_append(&fresh, f);
        resolve_and_retire(&fresh);
        EXPECT_EQ(f->id, c.heir < 0 ? 101 : c.heir + 1);
        EXPECT_EQ(f->vx, c.vx);
        ASSERT_EQ(merges.size(), 1u);
        std::vector<int> ids;
        for (auto it = olds.rbegin(); it != olds.rend(); ++it)
            ids.push_back((*it)->id);
        EXPECT_EQ(merges[0].second, ids) << "merge ids in reverse reference-list order";
        // Every older blob that did not pass its id on ends.
        EXPECT_EQ(removed.size(), olds.size() - (c.heir >= 0));
        blob_list_clear(t, &t->current);
    }
}

TEST_F(tracker_fixture, MergeHistoryGatesTheReport) {
    pelmora_param p{9, 3, 3, 8, 0.1f};
    make(&p);
    // Older histories 2 and 2: the merge reaches 3 but no older blob has,
    // so the buffer grows to both links and no call is made.
    blob *a = make_blob(0, 0, 1, 1, 10, 1, 2), *b = make_blob(0, 0, 1, 1, 10, 2, 2);
    blob_list_append(&t->current, a);
    blob_list_append(&t->current, b);
    blob *f = make_blob(0, 0, 1, 1, 10);
    blob_link_add(t, f, a);
    blob_link_add(t, f, b);
    blob_list fresh{};
    blob_list_append(&fresh, f);
    resolve_and_retire(&fresh);
    EXPECT_TRUE(merges.empty());
    EXPECT_EQ(t->id_buf_size, 2);
    EXPECT_EQ(f->history, 3);
    EXPECT_TRUE(removed.empty()) << "history 2 is below min_history 3";
}

TEST_F(tracker_fixture, DominantIdAlreadyTakenGivesNewId) {
    make();
    // F1 continues the split piece path of A first; F2 merges A and B with A
    // dominant, but A's id is gone, and B is not tried.
    blob *A = make_blob(0, 0, 1, 1, 100, 1), *B = make_blob(0, 0, 1, 1, 10, 2);
    blob_list_append(&t->current, A);
    blob_list_append(&t->current, B);
    // F1 gets A's id because 400 > 3 * 50. In F2, A still dominates B with 100 > 3 * 10, but the
    // id can't be given twice.
    blob *F1 = make_blob(0, 0, 1, 1, 400), *F2 = make_blob(0, 0, 1, 1, 50);
    blob_list fresh{};
    blob_list_append(&fresh, F1);
    blob_list_append(&fresh, F2);
    blob_link_add(t, F1, A);
    blob_link_add(t, F2, A);
    blob_link_add(t, F2, B);
    t->last_id = 2;
    resolve_and_retire(&fresh);
    EXPECT_EQ(F1->id, 1);
    EXPECT_EQ(F2->id, 3);
    // Only B ends: A passed its id to F1.
    EXPECT_EQ(removed, (std::vector<int>{2}));
}

// After INT_MAX numbering restarts at 1, so ids stay positive and 0 is not handed out.
TEST_F(tracker_fixture, IdsWrapToOne) {
    make();
    t->last_id = INT_MAX;
    EXPECT_EQ(allocate_id(t), 1);
    EXPECT_EQ(allocate_id(t), 2);
}

// A held blob is one kept on after it was lost. When fresh blobs link to it, it leaves the held
// list in this same frame, with hold time left over.
TEST_F(tracker_fixture, HeldBlobReports) {
    make();
    struct held_case {
        const char *what;
        int pieces;
        bool taken; // the first piece dominates and keeps the id
        std::vector<std::string> expected;
    } cases[] = {
        {"picked up in two, id not kept: remove then split", 2, false, {"remove 5", "split 5"}},
        {"picked up in two, id kept: split alone", 2, true, {"split 5"}},
        {"picked up once: no report", 1, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        order.clear();
        blob *h = make_blob(0, 0, 1, 1, 100, 5);
        h->hold = 4;
        blob_list_append(&t->held, h);
        blob_list fresh{};
        for (int i = 0; i < c.pieces; ++i) {
            // 400 > 3 * 100 lets the first piece keep id 5; with 100 each, neither does and the id
            // ends.
            blob *f = make_blob(0, 0, 1, 1, c.taken && i == 0 ? 400 : 100);
            blob_list_append(&fresh, f);
            blob_link_add(t, f, h);
        }
        t->last_id = 10;
        resolve_and_retire(&fresh);
        EXPECT_EQ(order, c.expected);
        EXPECT_EQ(t->held.count, 0);
        blob_list_clear(t, &t->current);
    }
}

// A blob without a link is reported as removed in the frame that loses it, and nothing stays held,
// even with a hold time of 1.
TEST_F(tracker_fixture, HoldTimeOfZeroOrLessEndsAtOnce) {
    for (int hold_time : {1, 0, -5}) {
        SCOPED_TRACE(hold_time);
        pelmora_param p{9, 3, 0, hold_time, 0.1f};
        // Ends the tracker of the previous pass before make() overwrites t; TearDown deletes only
        // the last one.
        pelmora_delete(t);
        removed.clear();
        make(&p);
        blob_list_append(&t->current, make_blob(0, 0, 1, 1, 10, 9));
        blob_list fresh{};
        resolve_and_retire(&fresh);
        EXPECT_EQ(removed, (std::vector<int>{9}));
        EXPECT_EQ(t->held.count, 0);
    }
}

} // namespace
