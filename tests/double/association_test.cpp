// Association with many blobs goes through the reference index, and a fresh
// blob whose box meets many older boxes through the index of the older
// masks' row runs; the links must come out exactly as a scan of every pair
// in list order makes them: the same pairs, and both chains of every blob in
// the same order.
#include "blob_factory.h"
#include "platform_double.h"
#include "pelmora_internal.h"
#include "imx_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

struct scene {
    int refs, fresh; // list lengths
    int extent;      // boxes lie in [origin, origin + extent)
    int min_side, max_side;
    int big_every;       // every n-th blob is large (0: none)
    bool big_fresh_only; // only fresh blobs are large
    int origin;
    int prelinked_every; // every n-th fresh blob already has a link (0: none)
    uint32_t seed;
};

// Cases on both sides of the scan threshold, with boxes much larger than the
// rest (they cover many cells of the index), negative and far-away
// coordinates where the index cannot be built, and fresh blobs that already
// have a link and must be skipped.
const scene kScenes[] = {
    {30, 30, 200, 3, 12, 0, false, 0, 0, 1},               // 900 pairs: plain scan
    {120, 110, 600, 3, 20, 0, false, 0, 0, 2},             // index
    {300, 280, 900, 2, 9, 0, false, -450, 0, 3},           // small blobs, negative positions
    {150, 160, 500, 4, 30, 7, false, 0, 0, 4},             // some large boxes
    {200, 200, 400, 3, 15, 0, false, 0, 3, 5},             // prelinked fresh blobs
    {100, 100, 300, 3, 15, 0, false, INT_MAX - 400, 0, 6}, // edges near the int range: scan fallback
    {80, 400, 300, 1, 6, 40, false, 0, 0, 7},              // one reference covers almost all
    {40, 40, 300, 3, 12, 5, false, 0, 0, 8},               // few pairs, large boxes meeting many
    {120, 16, 300, 3, 12, 4, true, 0, 0, 9},               // large fresh boxes over small ones
};

// A mask whose pixels are set at random (about one in three), so that boxes
// overlap far more often than masks do.
imx_image *random_mask(int x, int y, int w, int h, std::mt19937 &rng) {
    imx_image *m = imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (rng() % 3 == 0)
                imx_image_set_pixel_c(m, 0, c, r, 65536);
    return m;
}

bool pixel(const imx_image *m, int64_t fx, int64_t fy) {
    const int64_t c = fx - imx_image_get_xpos(m), r = fy - imx_image_get_ypos(m);
    if (c < 0 || r < 0 || c >= imx_image_get_width(m) || r >= imx_image_get_height(m))
        return false;
    int stride = 0;
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(m, 0, &stride));
    return (p[r * stride + c / 8] >> (c % 8)) & 1;
}

// The set pixels of a mask, in frame coordinates.
std::vector<std::pair<int64_t, int64_t>> set_pixels(const imx_image *m) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const int64_t x = imx_image_get_xpos(m), y = imx_image_get_ypos(m);
    for (int r = 0; r < imx_image_get_height(m); ++r)
        for (int c = 0; c < imx_image_get_width(m); ++c)
            if (pixel(m, x + c, y + r))
                out.push_back({x + c, y + r});
    return out;
}

// The pair as a full scan sees it: the box pre-test, then a shared pixel.
bool linked(const blob *f, const std::vector<std::pair<int64_t, int64_t>> &f_pixels, const blob *o) {
    const int64_t fx1 = int64_t{f->x} + f->width, ox1 = int64_t{o->x} + o->width;
    const int64_t fy1 = int64_t{f->y} + f->height, oy1 = int64_t{o->y} + o->height;
    if (fx1 < o->x || ox1 < f->x || fy1 < o->y || oy1 < f->y)
        return false;
    for (const auto &[x, y] : f_pixels)
        if (pixel(o->mask, x, y))
            return true;
    return false;
}

// Diagonal stripes: pixels of [0, extent)^2 where (x + y + shift) mod period
// < width, one blob per stripe, placed at origin. Every stripe's box meets
// almost every other's.
struct stripes {
    int extent, origin, period, width, shift;
};

std::vector<imx_image *> stripe_masks(const stripes &s) {
    std::vector<imx_image *> out;
    for (int d0 = -s.shift; d0 < 2 * s.extent - 1; d0 += s.period) {
        // Stripe of diagonals d0 .. d0 + width - 1 (d = x + y), clipped.
        const int lo = std::max(d0, 0), hi = std::min(d0 + s.width, 2 * s.extent - 1);
        if (lo >= hi)
            continue;
        // The band is symmetric in x and y: both span the same range.
        const int x0 = std::max(0, lo - (s.extent - 1)), x1 = std::min(s.extent - 1, hi - 1);
        const int y0 = x0, y1 = x1;
        imx_image *m = imx_image_create(s.origin + x0, s.origin + y0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, x1 - x0 + 1,
                                        y1 - y0 + 1, 0);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (x + y >= lo && x + y < hi)
                    imx_image_set_pixel_c(m, 0, x - x0, y - y0, 65536);
        int box[4] = {0, 0, 0, 0};
        imx_geom_box(m, box);
        EXPECT_EQ((std::vector<int>{box[0], box[1], box[2], box[3]}),
                  (std::vector<int>{s.origin + x0, s.origin + y0, x1 - x0 + 1, y1 - y0 + 1}))
            << "stripe from diagonal " << d0 << " fills its box";
        out.push_back(m);
    }
    return out;
}

// The same stripe as segmentation gives it: a large stripe's mask is then
// kept as its rows' word spans.
imx_image *as_segmented(imx_image *m) {
    imx_image **segs = nullptr;
    const int n = imx_segment(m, IMX_CONNECT_8, &segs, 0);
    EXPECT_EQ(n, 1);
    imx_image *r = n == 1 ? segs[0] : nullptr;
    if (n == 1) {
        imx_image_delete(m);
        m = r;
    }
    std::free(segs);
    return m;
}

bool kept_as_spans(const imx_image *m) {
    int count = 0;
    imx_image_row_span(m, imx_image_get_height(m) / 2, nullptr, &count);
    return count < (imx_image_get_width(m) + 63) / 64;
}

struct Association : ::testing::Test {
    dbl::scope scope;
    tracker *t = nullptr;
    void SetUp() override { t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
    void TearDown() override {
        blob_list_clear(t, &fresh);
        blob_list_clear(t, &t->current);
        blob_list_clear(t, &dummies);
        pelmora_delete(t);
    }
    blob_list fresh{}, dummies{};

    blob *add(blob_list *list, const scene &s, int i, std::mt19937 &rng) {
        const bool big = s.big_every && i % s.big_every == 0 && (list == &fresh || !s.big_fresh_only);
        const int span = s.max_side - s.min_side + 1;
        const int w = big ? s.extent / 2 + static_cast<int>(rng() % (s.extent / 2))
                          : s.min_side + static_cast<int>(rng() % span);
        const int h = big ? s.extent / 2 + static_cast<int>(rng() % (s.extent / 2))
                          : s.min_side + static_cast<int>(rng() % span);
        const int x = s.origin + static_cast<int>(rng() % static_cast<unsigned>(s.extent - w + 1));
        const int y = s.origin + static_cast<int>(rng() % static_cast<unsigned>(s.extent - h + 1));
        blob *b = make_test_blob(t, {x, y, w, h}, random_mask(x, y, w, h, rng));
        blob_list_append(list, b);
        return b;
    }
    blob *add_mask(blob_list *list, imx_image *m) {
        blob *b = make_test_blob(
            t, {imx_image_get_xpos(m), imx_image_get_ypos(m), imx_image_get_width(m), imx_image_get_height(m)}, m);
        blob_list_append(list, b);
        return b;
    }

    // Associates fresh with t->current and compares both chains of every
    // blob with a full scan. Fresh blobs with a link beforehand keep only it.
    // Returns the links made.
    int expect_full_scan_links(const std::vector<blob *> &refs, const std::vector<blob *> &news) {
        std::vector<std::vector<const blob *>> of_new(news.size()), of_old(refs.size());
        std::vector<bool> prelinked(news.size());
        for (size_t i = 0; i < news.size(); ++i) {
            prelinked[i] = news[i]->nlinks != 0;
            if (prelinked[i])
                continue;
            const auto f_pixels = set_pixels(news[i]->mask);
            for (size_t j = 0; j < refs.size(); ++j)
                if (linked(news[i], f_pixels, refs[j])) {
                    of_new[i].insert(of_new[i].begin(), refs[j]);
                    of_old[j].insert(of_old[j].begin(), news[i]);
                }
        }

        EXPECT_TRUE(associate_blobs(t, &t->current, &fresh));
        int links = 0;
        for (size_t i = 0; i < news.size(); ++i) {
            if (prelinked[i]) {
                EXPECT_EQ(news[i]->nlinks, 1);
                continue;
            }
            std::vector<const blob *> got;
            for (const blob_link *l = news[i]->links; l; l = l->next_in_new)
                got.push_back(l->old_blob);
            EXPECT_EQ(got, of_new[i]) << "fresh " << i;
            EXPECT_EQ(news[i]->nlinks, static_cast<int>(of_new[i].size()));
            links += news[i]->nlinks;
        }
        for (size_t j = 0; j < refs.size(); ++j) {
            std::vector<const blob *> got;
            for (const blob_link *l = refs[j]->links; l; l = l->next_in_old)
                got.push_back(l->new_blob);
            EXPECT_EQ(got, of_old[j]) << "reference " << j;
            EXPECT_EQ(refs[j]->nlinks, static_cast<int>(of_old[j].size()));
        }
        return links;
    }

    void clear_lists() {
        for (blob_list *l : {&fresh, &t->current, &dummies})
            drop_links(l);
        objpool_clear(&t->link_pool);
        blob_list_clear(t, &fresh);
        blob_list_clear(t, &t->current);
        blob_list_clear(t, &dummies);
    }

    // Both chains of every blob as list positions, newest link first: of each
    // fresh blob its older blobs, then of each older blob its fresh blobs.
    std::vector<std::vector<int>> chains(const std::vector<blob *> &refs, const std::vector<blob *> &news) {
        std::map<const blob *, int> at;
        for (size_t j = 0; j < refs.size(); ++j)
            at[refs[j]] = static_cast<int>(j);
        for (size_t i = 0; i < news.size(); ++i)
            at[news[i]] = static_cast<int>(i);
        std::vector<std::vector<int>> out;
        for (const blob *f : news) {
            out.emplace_back();
            for (const blob_link *l = f->links; l; l = l->next_in_new)
                out.back().push_back(at.at(l->old_blob));
        }
        for (const blob *o : refs) {
            out.emplace_back();
            for (const blob_link *l = o->links; l; l = l->next_in_old)
                out.back().push_back(at.at(l->new_blob));
        }
        return out;
    }

    // A link to a blob outside the reference list: the fresh blob is skipped.
    void prelink(blob *f) {
        blob *d = make_test_blob(t, {0, 0, 1, 1}, nullptr);
        blob_list_append(&dummies, d);
        ASSERT_TRUE(blob_link_add(t, f, d));
    }
};

TEST_F(Association, IndexedLinksEqualAFullScan) {
    for (const scene &s : kScenes) {
        SCOPED_TRACE(testing::Message() << "seed " << s.seed);
        std::mt19937 rng(s.seed);
        std::vector<blob *> refs, news;
        for (int i = 0; i < s.refs; ++i)
            refs.push_back(add(&t->current, s, i, rng));
        for (int i = 0; i < s.fresh; ++i) {
            news.push_back(add(&fresh, s, i, rng));
            if (s.prelinked_every && i % s.prelinked_every == 0)
                prelink(news.back());
        }
        EXPECT_GT(expect_full_scan_links(refs, news), 0);
        clear_lists();
    }
}

// Pairs are tested some at a time, after the index lookups of the fresh
// blobs before them: with many more pairs than one batch holds, and large
// fresh blobs looked up in the run index among small ones tested pair by
// pair, every chain keeps the order of a full scan.
TEST_F(Association, BatchedPairsAndLookupsKeepTheOrderOfAFullScan) {
    const scene s{500, 500, 420, 3, 14, 50, true, 0, 0, 11};
    std::mt19937 rng(s.seed);
    std::vector<blob *> refs, news;
    for (int i = 0; i < s.refs; ++i)
        refs.push_back(add(&t->current, s, i, rng));
    for (int i = 0; i < s.fresh; ++i)
        news.push_back(add(&fresh, s, i, rng));
    int64_t meeting = 0; // pairs whose boxes meet
    for (const blob *f : news)
        for (const blob *o : refs)
            meeting += !(int64_t{f->x} + f->width < o->x || int64_t{o->x} + o->width < f->x ||
                         int64_t{f->y} + f->height < o->y || int64_t{o->y} + o->height < f->y);
    dbl::st().calls.clear();
    dbl::st().recording = true;
    EXPECT_GT(expect_full_scan_links(refs, news), 0);
    dbl::st().recording = false;
    const size_t asked = dbl::st().named("imx_logic_double").size();
    EXPECT_GT(asked, 4 * 256u) << "many batches of pairs";
    EXPECT_LT(asked, static_cast<size_t>(meeting)) << "some fresh blobs were looked up";
    clear_lists();
}

// Stripes moving along the diagonal: every box meets every other, while a
// stripe overlaps only its neighbours of the other frame. The links equal
// a full scan's, in this frame and in the next one (whose older blobs are
// this frame's fresh ones, already indexed), and the image library is asked
// for no more intersections than there are links (not for every pair of
// boxes).
TEST_F(Association, StripesWhoseBoxesAllMeetLinkOnlyWhereTheyOverlap) {
    struct stripes_case {
        stripes older, newer;
        int prelinked_every;    // 0: none
        int links_per_stripe;   // of a fresh stripe inside the frame
        bool segmented = false; // masks as segmentation gives them
    } cases[] = {
        // 60 stripes each: the grid, and every box meets wholesale.
        {{240, 0, 8, 6, 0}, {240, 0, 8, 6, 4}, 0, 2},
        // 37 stripes each (fewer pairs than the grid needs), at negative
        // positions; a fresh stripe overlaps one older one.
        {{480, -1000, 26, 6, 0}, {480, -1000, 26, 6, 2}, 0, 1},
        // Twice as large, the large stripes kept as their rows' word spans.
        {{960, -1000, 26, 6, 0}, {960, -1000, 26, 6, 2}, 0, 1, true},
        // Positions near the end of the int range, where the grid cannot be
        // built; every third fresh stripe already linked.
        {{200, INT_MAX - 400, 8, 6, 0}, {200, INT_MAX - 400, 8, 6, 4}, 3, 2},
        // Wide older stripes with one-pixel gaps, thin fresh ones inside
        // them.
        {{240, 0, 10, 9, 0}, {240, 0, 10, 3, 5}, 0, 1},
    };
    for (const stripes_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "origin " << c.older.origin << " period " << c.older.period);
        std::vector<blob *> refs, news;
        int spans = 0;
        auto prepared = [&](imx_image *m) {
            if (!c.segmented)
                return m;
            m = as_segmented(m);
            spans += kept_as_spans(m);
            return m;
        };
        for (imx_image *m : stripe_masks(c.older))
            refs.push_back(add_mask(&t->current, prepared(m)));
        const std::vector<imx_image *> fresh_masks = stripe_masks(c.newer);
        for (size_t i = 0; i < fresh_masks.size(); ++i) {
            news.push_back(add_mask(&fresh, prepared(fresh_masks[i])));
            if (c.prelinked_every && i % c.prelinked_every == 0)
                prelink(news.back());
        }
        ASSERT_GT(refs.size(), 16u);
        if (c.segmented) {
            EXPECT_GT(spans, static_cast<int>(refs.size() + news.size()) / 3);
        }
        dbl::st().calls.clear();
        dbl::st().recording = true;
        const int links = expect_full_scan_links(refs, news);
        dbl::st().recording = false;
        ASSERT_GT(links, 0);
        EXPECT_LE(dbl::st().named("imx_logic_double").size(), static_cast<size_t>(links));
        // Inner fresh stripes have exactly their neighbours as links.
        size_t middle = news.size() / 2;
        while (c.prelinked_every && middle % c.prelinked_every == 0)
            ++middle;
        EXPECT_EQ(news[middle]->nlinks, c.links_per_stripe);

        // The next frame, as the driver hands it over: the fresh stripes
        // become `current`, and the stripes move on by one pixel.
        for (blob_list *l : {&fresh, &t->current, &dummies})
            drop_links(l);
        objpool_clear(&t->link_pool);
        blob_list_clear(t, &t->current);
        t->current = fresh;
        fresh = blob_list{};
        refs = news;
        news.clear();
        stripes next = c.newer;
        ++next.shift;
        for (imx_image *m : stripe_masks(next))
            news.push_back(add_mask(&fresh, m));
        EXPECT_GT(expect_full_scan_links(refs, news), 0) << "next frame";
        clear_lists();
    }
}

// Older blobs of several frames in one list (held blobs among current
// ones): wide stripes with thin ones inside them, so that in a row thin
// runs start after a wide one and end before it. Fresh stripes lie in the
// wide ones past the thin ones: a lookup must see the wide run's end past
// the thin runs. The links equal a full scan's.
TEST_F(Association, OlderRunsOverlappingInARowLinkAsAFullScan) {
    struct overlap_case {
        int extent, origin;
    } cases[] = {{240, 0}, {480, -1000}};
    for (const overlap_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "extent " << c.extent);
        std::vector<blob *> refs, news;
        // Diagonals [0, 20) of every 26 and [2, 4), [6, 8), [10, 12) inside
        // them, listed stripe after stripe as x grows along a row, so that
        // the rows' runs come in order of their first column.
        std::vector<std::vector<imx_image *>> sets;
        for (const int shift : {0, -2, -6, -10})
            sets.push_back(stripe_masks({c.extent, c.origin, 26, shift == 0 ? 20 : 2, shift}));
        for (size_t j = 0; j < sets[0].size(); ++j)
            for (const std::vector<imx_image *> &set : sets)
                if (j < set.size())
                    refs.push_back(add_mask(&t->current, set[j]));
        for (const std::vector<imx_image *> &set : sets)
            for (size_t j = sets[0].size(); j < set.size(); ++j)
                refs.push_back(add_mask(&t->current, set[j]));
        for (imx_image *m : stripe_masks({c.extent, c.origin, 26, 3, -15})) // diagonals [15, 18)
            news.push_back(add_mask(&fresh, m));
        ASSERT_GT(news.size(), 16u);
        const int links = expect_full_scan_links(refs, news);
        EXPECT_GE(links, static_cast<int>(news.size()) / 2) << "fresh stripes inside wide ones";
        clear_lists();
    }
}

// Stripes 6 pixels wide every 26 along x + y, moving 2 pixels a frame,
// through the whole frame with the default parameters: each stripe overlaps
// only its own successor, so it keeps its track (new ids only where a stripe
// enters at a corner), nothing merges or splits, and the image library is
// asked for no intersection per pair of boxes. The stripes' masks are kept
// as their rows' spans, and nothing the tracker does to them (association,
// its fetches ahead) makes their planes.
TEST(AssociationThroughTheDriver, StripesKeepTheirTracks) {
    dbl::scope scope;
    struct events {
        std::vector<std::vector<int>> ids; // per frame, in report order
        int merges = 0, splits = 0;
        int packed = 0, planes = 0;
    } ev;
    auto on_update = [](int id, const imx_image *m, const int *, void *c) {
        auto *e = static_cast<events *>(c);
        e->ids.back().push_back(id);
        if (imx_detail::is_packed(m)) {
            ++e->packed;
            e->planes += m->pixels != nullptr;
        }
    };
    auto on_merge = [](int, const int *, int, void *c) { ++static_cast<events *>(c)->merges; };
    auto on_split = [](int, const int *, int, void *c) { ++static_cast<events *>(c)->splits; };
    tracker *t = pelmora_create(on_update, on_split, on_merge, nullptr, &ev, nullptr);
    const int size = 640;
    std::vector<unsigned char> bytes(size * size);
    size_t asked = 0;
    for (int f = 0; f < 6; ++f) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                bytes[y * size + x] = (x + y + 2 * f) % 26 < 6;
        imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size, size, 0);
        ASSERT_EQ(imx_image_import_u8(mask, bytes.data(), size), 0);
        imx_image_set_time(mask, (f + 1) * 40000000LL);
        ev.ids.emplace_back();
        dbl::st().calls.clear();
        dbl::st().recording = true;
        ASSERT_EQ(pelmora_analyze(t, mask), 1);
        dbl::st().recording = false;
        asked += dbl::st().named("imx_logic_double").size();
        imx_image_delete(mask);
    }
    for (size_t f = 1; f < ev.ids.size(); ++f) {
        SCOPED_TRACE(tag("frame ", static_cast<int>(f)));
        const std::vector<int> &before = ev.ids[f - 1], &now = ev.ids[f];
        ASSERT_GT(now.size(), 45u) << "boxes of more pairs than a scan takes";
        size_t kept = 0;
        for (int id : now)
            kept += std::find(before.begin(), before.end(), id) != before.end();
        EXPECT_GE(kept + 2, now.size());
        EXPECT_GE(kept + 2, before.size());
    }
    EXPECT_EQ(ev.merges, 0);
    EXPECT_EQ(ev.splits, 0);
    EXPECT_LE(asked, ev.ids.back().size() * ev.ids.size());
    EXPECT_GT(ev.packed, 0);
    EXPECT_EQ(ev.planes, 0);
    pelmora_delete(t);
}

// Every allocation of two frames of stripes fails in turn, each try with a
// new tracker, so that the pools and the scratch grow again: a failure of
// the run index's storage goes unnoticed, with the same links; a link record
// that cannot be had fails the run, and the run given again (as the driver
// gives the frame again) makes the same links. Nothing leaks.
TEST_F(Association, StripesOutOfMemoryKeepTheLinksOrFailTheRun) {
    std::vector<std::vector<imx_image *>> masks;
    for (const stripes &s : {stripes{240, 0, 8, 6, 0}, stripes{240, 0, 8, 6, 4}, stripes{240, 0, 8, 6, 5}})
        masks.push_back(stripe_masks(s));
    // Chains of both runs, and whether a run failed.
    struct outcome {
        std::vector<std::vector<std::vector<int>>> chains;
        int failed_runs = 0;
    };
    auto run = [&](int64_t fail_at) {
        outcome o;
        clear_lists();
        pelmora_delete(t);
        dbl::st().reset();
        t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        std::vector<blob *> refs, news;
        for (const imx_image *m : masks[0])
            refs.push_back(add_mask(&t->current, imx_image_copy(m, IMX_COPY_PIXELS, 0)));
        for (size_t step = 1; step < masks.size(); ++step) {
            news.clear();
            for (const imx_image *m : masks[step])
                news.push_back(add_mask(&fresh, imx_image_copy(m, IMX_COPY_PIXELS, 0)));
            dbl::st().fail_at = fail_at;
            dbl::st().counting = true;
            const bool ok = associate_blobs(t, &t->current, &fresh);
            dbl::st().counting = false;
            if (!ok) {
                ++o.failed_runs;
                drop_links(&fresh);
                drop_links(&t->current);
                objpool_clear(&t->link_pool);
                EXPECT_TRUE(associate_blobs(t, &t->current, &fresh));
            }
            o.chains.push_back(chains(refs, news));
            // The fresh stripes become the older ones, as at a frame's end.
            drop_links(&fresh);
            drop_links(&t->current);
            objpool_clear(&t->link_pool);
            blob_list_clear(t, &t->current);
            t->current = fresh;
            fresh = blob_list{};
            refs = news;
        }
        clear_lists();
        pelmora_delete(t);
        EXPECT_TRUE(dbl::st().live_blocks.empty()) << "blocks leaked";
        t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return o;
    };
    const outcome reference = run(0);
    const int64_t total = dbl::st().allocations;
    ASSERT_EQ(reference.failed_runs, 0);
    ASSERT_GT(total, 4);
    int failed = 0;
    for (int64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(tag("allocation ", static_cast<int>(k)));
        const outcome o = run(k);
        EXPECT_EQ(dbl::st().failures, 1);
        EXPECT_EQ(o.chains, reference.chains);
        failed += o.failed_runs;
    }
    EXPECT_GT(failed, 0) << "link records were allocated and failed";
    EXPECT_LT(failed, total) << "the run index's storage failed unnoticed";
    for (const auto &frame : masks)
        for (imx_image *m : frame)
            imx_image_delete(m);
}

} // namespace
