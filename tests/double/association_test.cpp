// Association with many blobs goes through the reference index; its links
// must come out exactly as a scan of every pair in list order makes them:
// the same pairs, and both chains of every blob in the same order.
#include "blob_factory.h"
#include "platform_double.h"
#include "pelmora_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct scene {
    int refs, fresh;      // list lengths
    int extent;           // boxes lie in [origin, origin + extent)
    int min_side, max_side;
    int big_every;        // every n-th blob is large (0: none)
    int origin;
    int prelinked_every;  // every n-th fresh blob already has a link (0: none)
    uint32_t seed;
};

// Cases on both sides of the scan threshold, with boxes much larger than the
// rest (they cover many cells of the index), negative and far-away
// coordinates where the index cannot be built, and fresh blobs that already
// have a link and must be skipped.
const scene kScenes[] = {
    {30, 30, 200, 3, 12, 0, 0, 0, 1},             // 900 pairs: plain scan
    {120, 110, 600, 3, 20, 0, 0, 0, 2},           // index
    {300, 280, 900, 2, 9, 0, -450, 0, 3},         // small blobs, negative positions
    {150, 160, 500, 4, 30, 7, 0, 0, 4},           // some large boxes
    {200, 200, 400, 3, 15, 0, 0, 3, 5},           // prelinked fresh blobs
    {100, 100, 300, 3, 15, 0, INT_MAX - 400, 0, 6}, // edges near the int range: scan fallback
    {80, 400, 300, 1, 6, 40, 0, 0, 7},            // one reference covers almost all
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

// The pair as a full scan sees it: the box pre-test, then a shared pixel.
bool linked(const blob *f, const blob *o) {
    const int64_t fx1 = int64_t{f->x} + f->width, ox1 = int64_t{o->x} + o->width;
    const int64_t fy1 = int64_t{f->y} + f->height, oy1 = int64_t{o->y} + o->height;
    if (fx1 < o->x || ox1 < f->x || fy1 < o->y || oy1 < f->y)
        return false;
    for (int64_t y = std::max<int64_t>(f->y, o->y); y < std::min(fy1, oy1); ++y)
        for (int64_t x = std::max<int64_t>(f->x, o->x); x < std::min(fx1, ox1); ++x)
            if (pixel(f->mask, x, y) && pixel(o->mask, x, y))
                return true;
    return false;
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
        const bool big = s.big_every && i % s.big_every == 0;
        const int span = s.max_side - s.min_side + 1;
        const int w = big ? s.extent / 2 + static_cast<int>(rng() % (s.extent / 2)) : s.min_side + static_cast<int>(rng() % span);
        const int h = big ? s.extent / 2 + static_cast<int>(rng() % (s.extent / 2)) : s.min_side + static_cast<int>(rng() % span);
        const int x = s.origin + static_cast<int>(rng() % static_cast<unsigned>(s.extent - w + 1));
        const int y = s.origin + static_cast<int>(rng() % static_cast<unsigned>(s.extent - h + 1));
        blob *b = make_test_blob(t, {x, y, w, h}, random_mask(x, y, w, h, rng));
        blob_list_append(list, b);
        return b;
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
            if (s.prelinked_every && i % s.prelinked_every == 0) {
                // A link to a blob outside the reference list: skipped.
                blob *d = make_test_blob(t, {0, 0, 1, 1}, nullptr);
                blob_list_append(&dummies, d);
                ASSERT_TRUE(blob_link_add(t, news.back(), d));
            }
        }

        // Expected chains: newest link first on both sides.
        std::vector<std::vector<const blob *>> of_new(news.size()), of_old(refs.size());
        for (size_t i = 0; i < news.size(); ++i) {
            if (news[i]->nlinks)
                continue;
            for (size_t j = 0; j < refs.size(); ++j)
                if (linked(news[i], refs[j])) {
                    of_new[i].insert(of_new[i].begin(), refs[j]);
                    of_old[j].insert(of_old[j].begin(), news[i]);
                }
        }

        ASSERT_TRUE(associate_blobs(t, &t->current, &fresh));
        int links = 0;
        for (size_t i = 0; i < news.size(); ++i) {
            if (s.prelinked_every && static_cast<int>(i) % s.prelinked_every == 0) {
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
        EXPECT_GT(links, 0);

        for (blob_list *l : {&fresh, &t->current, &dummies})
            drop_links(l);
        objpool_clear(&t->link_pool);
        blob_list_clear(t, &fresh);
        blob_list_clear(t, &t->current);
        blob_list_clear(t, &dummies);
    }
}

} // namespace
