// The debug images: when they are made, what a painting draws (colours,
// velocity lines, trace lines, held blobs), fading and clipping.
#include "blob_factory.h"
#include "platform_double.h"
#include "pelmora_internal.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using rgb = std::array<int, 3>;

// Reads one byte per channel, taking base pointer and stride afresh for each, so the channels need
// not share a layout. Nothing checks the arguments: x and y must lie inside the image.
rgb pixel(const imx_image *img, int x, int y) {
    rgb v{};
    for (int c = 0; c < 3; ++c) {
        int stride = 0;
        const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, c, &stride));
        v[c] = p[y * stride + x];
    }
    return v;
}

// Counts a pixel once if at least one channel is nonzero, however faint, so overlapping blobs or
// lines give less than the sum of their areas.
int lit(const imx_image *img) {
    int n = 0;
    for (int y = 0; y < imx_image_get_height(img); ++y)
        for (int x = 0; x < imx_image_get_width(img); ++x)
            n += pixel(img, x, y) != rgb{0, 0, 0};
    return n;
}

// The flag is global and outlives a test. The destructor clears it even when a failed ASSERT
// leaves the test body early, so the next test starts without painting.
struct flag_guard {
    ~flag_guard() { imx_watch_debug = 0; }
};

struct Debug : ::testing::Test {
    dbl::scope scope;
    flag_guard guard;
    tracker *t = nullptr;
    void SetUp() override { t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
    void TearDown() override { pelmora_delete(t); }

    // A blob with a solid w x h mask at (x, y).
    blob *make_blob(int x, int y, int w, int h, int id, int vx = 0, int vy = 0) {
        blob_values s{x, y, w, h};
        s.id = id;
        s.vx = vx;
        s.vy = vy;
        // release() gives up ownership, so from here the mask goes with the blob. Its origin is
        // (x, y) too, so the rectangle, given in the same coordinates, fills it completely.
        return make_test_blob(t, s, make_mask(w, h, {{x, y, w, h}}, 0, x, y).release());
    }
    // An ASSERT in a helper ends only the helper: after a failure here the test body would run on.
    // The empty mask serves to give the images their size.
    void images(int w, int h) {
        image_ptr m = make_mask(w, h, {});
        debug_create_images(t, m.get());
        ASSERT_NE(t->object, nullptr);
    }
};

TEST_F(Debug, ImagesAreMadeOnTheFirstFlaggedFrameAndKept) {
    image_ptr m = make_mask(50, 40, {{10, 10, 8, 8}}, 1);
    ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
    EXPECT_EQ(t->object, nullptr) << "flag clear: nothing made";
    imx_watch_debug = 1;
    dbl::st().recording = true;
    ASSERT_EQ(pelmora_analyze(t, m.get()), 1);
    dbl::st().recording = false;
    ASSERT_NE(t->object, nullptr);
    EXPECT_EQ(imx_image_get_width(t->trace), 50);
    EXPECT_EQ(imx_image_get_height(t->velocity), 40);
    auto created = dbl::st().named("imx_image_create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args, (std::vector<int64_t>{0, 0, 9, 5, 50, 40, 0}));
    EXPECT_EQ(lit(t->object), 64) << "painted in the same call";
    // Faded, then cleared object and velocity, channel by channel.
    auto fades = dbl::st().named("imx_pixop_single");
    ASSERT_EQ(fades.size(), 3u);
    EXPECT_EQ(fades[2].args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(t->trace), 2, 41, 0, 3277}));

    const imx_image *object = t->object;
    imx_watch_debug = 0;
    image_ptr other = make_mask(50, 40, {{30, 30, 4, 4}}, 2);
    // The frame is still analysed with the flag clear, so the 8 by 8 blob is already lost here
    // although the painting goes on showing it.
    ASSERT_EQ(pelmora_analyze(t, other.get()), 1);
    EXPECT_EQ(lit(t->object), 64) << "flag clear: the last painting stays";
    imx_watch_debug = 1;
    ASSERT_EQ(pelmora_analyze(t, other.get()), 1);
    EXPECT_EQ(t->object, object) << "painting resumes on the same images";
    EXPECT_EQ(lit(t->object), 16 + 64) << "the lost blob is held, and held blobs are drawn too";
}

// The low two bits of the id pick the colour: 1 is red, 2 green, 3 blue and 0 white. So 5 (binary
// 101) is red, 4 (100) white and 6 (110) green.
TEST_F(Debug, ColoursFollowTheIdsLowBits) {
    images(40, 20);
    blob *five = make_blob(2, 2, 4, 4, 5), *four = make_blob(20, 2, 4, 4, 4), *six = make_blob(30, 2, 2, 2, 6);
    for (blob *b : {five, four, six})
        blob_list_append(&t->current, b);
    debug_paint(t);
    EXPECT_EQ(pixel(t->object, 3, 3), (rgb{255, 0, 0}));
    EXPECT_EQ(pixel(t->object, 21, 3), (rgb{255, 255, 255}));
    EXPECT_EQ(pixel(t->object, 30, 2), (rgb{0, 255, 0}));
    EXPECT_EQ(pixel(t->object, 10, 10), (rgb{0, 0, 0}));
    // Lines are written through the Q16 pixel call: 255 is 65536.
    EXPECT_EQ(pixel(t->velocity, 4, 4), (rgb{255, 0, 0}));
}

// Velocities are Q16 and the expected ends are rounded down: -32768 is -0.5 and ends at -1, 98304
// is 1.5 and ends at 1. Truncation would give 0 for the first, rounding to nearest 2 for the
// second.
TEST_F(Debug, VelocityLineEndsAtWholePixelsPerSecond) {
    struct {
        int vx;
        int end_dx;
    } cases[] = {{-32768, -1}, {98304, 1}, {0, 0}, {65536 * 5, 5}};
    images(40, 20);
    for (auto c : cases) {
        SCOPED_TRACE(c.vx);
        blob *b = make_blob(10, 5, 4, 4, 1, c.vx, 0); // centre (12, 7)
        blob_list_append(&t->current, b);
        debug_paint(t);
        // The line includes both ends, hence the extra one: 5 pixels per second lights 6 pixels,
        // and a blob at rest still lights its centre.
        EXPECT_EQ(lit(t->velocity), 1 + (c.end_dx < 0 ? -c.end_dx : c.end_dx));
        EXPECT_NE(pixel(t->velocity, 12 + c.end_dx, 7), (rgb{0, 0, 0}));
        blob_list_clear(t, &t->current);
    }
}

TEST_F(Debug, TraceLinesFromEachOlderCentre) {
    images(60, 30);
    // Two older blobs merged into one; their records already left the lists.
    blob *a = make_blob(0, 0, 4, 4, 1), *b = make_blob(20, 0, 4, 4, 2), *m = make_blob(10, 10, 6, 6, 3);
    blob_link_add(t, m, a);
    blob_link_add(t, m, b);
    blob_list_append(&t->current, m);
    // A held blob is drawn with one velocity pixel and no trace line.
    blob *h = make_blob(40, 20, 4, 4, 4);
    blob_list_append(&t->held, h);
    dbl::st().recording = true;
    debug_paint(t);
    dbl::st().recording = false;
    auto lines = dbl::st().named("pxl_rasterize_8conn");
    ASSERT_EQ(lines.size(), 4u); // two velocity, two trace
    // A centre is the position plus half the size: b gives (20 + 2, 0 + 2) and m gives (10 + 3, 10
    // + 3). A trail runs from the older centre to the newer. Entry 0 is m's own velocity line.
    EXPECT_EQ(lines[1].args, (std::vector<int64_t>{22, 2, 13, 13})) << "newest link first";
    EXPECT_EQ(lines[2].args, (std::vector<int64_t>{2, 2, 13, 13}));
    EXPECT_EQ(lines[3].args, (std::vector<int64_t>{42, 22, 42, 22}));
    // The trail takes the newer blob's colour: m's id 3 is blue, where a's id 1 would be red.
    EXPECT_EQ(pixel(t->trace, 2, 2), (rgb{0, 0, 255}));
    EXPECT_EQ(pixel(t->object, 41, 21), (rgb{255, 255, 255}));
    // a and b are in no list, so the test hands them back itself. m stays in t->current until
    // TearDown, so its pointer and count are reset along with the pool; otherwise it would keep
    // links into cleared records.
    objpool_clear(&t->link_pool);
    m->links = nullptr;
    m->nlinks = 0;
    blob_release(t, a);
    blob_release(t, b);
}

TEST_F(Debug, LineFromTenTenToThirteenEleven) {
    images(20, 20);
    blob *b = make_blob(10, 10, 1, 1, 2, 3 * 65536, 1 * 65536); // centre (10, 10)
    blob_list_append(&t->current, b);
    dbl::st().recording = true;
    debug_paint(t);
    dbl::st().recording = false;
    int set_calls = 0;
    for (const auto &c : dbl::st().named("imx_image_set_pixel_c"))
        set_calls += c.args[0] == reinterpret_cast<intptr_t>(t->velocity);
    // From (10, 10) to (13, 11) an 8-connected line takes max(3, 1) + 1 = 4 pixels. The channels
    // that are zero in green are written as well.
    EXPECT_EQ(set_calls, 12) << "4 pixels in each of 3 channels";
    EXPECT_TRUE(dbl::st().named("malloc").empty() && dbl::st().named("realloc").empty())
        << "the painting runs after the first reports: it must need no memory";
    EXPECT_EQ(pixel(t->velocity, 13, 11), (rgb{0, 255, 0}));
    EXPECT_EQ(lit(t->velocity), 4);
}

TEST_F(Debug, TraceFadesToZero) {
    images(20, 20);
    blob *b = make_blob(2, 2, 4, 4, 1);
    blob *old = make_blob(10, 10, 4, 4, 1);
    blob_link_add(t, b, old);
    blob_list_append(&t->current, b);
    debug_paint(t);
    objpool_clear(&t->link_pool);
    b->links = nullptr;
    b->nlinks = 0;
    blob_release(t, old);
    ASSERT_GT(lit(t->trace), 0);
    // With no blob left, later paintings add nothing to the trace and the loop sees the fade
    // alone.
    blob_list_clear(t, &t->current);
    int paintings = 0;
    // The limit ends the loop should the fade stall at a small nonzero value, as integer scaling
    // can through rounding.
    while (lit(t->trace) > 0 && paintings < 1000) {
        debug_paint(t);
        ++paintings;
    }
    EXPECT_EQ(lit(t->trace), 0);
    EXPECT_GT(paintings, 20) << "a slow fade, not a clear";
}

TEST_F(Debug, PointsOutsideTheImagesAreNotWritten) {
    images(16, 16);
    // A blob partly outside, with a velocity line leaving the image, and one
    // entirely outside at a negative position.
    blob *big = make_blob(10, 10, 20, 20, 1, 100 * 65536, -100 * 65536);
    blob *far = make_blob(-50, -50, 10, 10, 2);
    blob_list_append(&t->current, big);
    blob_list_append(&t->current, far);
    debug_paint(t);
    // big covers columns and rows 10 to 29 of an image that ends at 15, which leaves 6 by 6
    // pixels. far spans -50 to -41 and adds none.
    EXPECT_EQ(lit(t->object), 36);
    EXPECT_EQ(pixel(t->object, 15, 15), (rgb{255, 0, 0}));
}

// The three images and the buffer of the velocity lines: any of them
// failing fails the frame, with no image left behind, before anything else.
TEST_F(Debug, FailedImagesFailTheFrame) {
    image_ptr m = make_mask(20, 20, {{2, 2, 5, 5}}, 1);
    imx_watch_debug = 1;
    for (int64_t k : {1, 2, 3, 4}) {
        SCOPED_TRACE(k);
        dbl::st().counting = true;
        // The count restarts in each pass, so k is a position within this one frame. At k = 4
        // three finished images have to be given back.
        dbl::st().allocations = 0;
        dbl::st().fail_at = k;
        EXPECT_EQ(pelmora_analyze(t, m.get()), 0);
        dbl::st().counting = false;
        EXPECT_EQ(t->object, nullptr);
        EXPECT_EQ(t->velocity, nullptr);
        EXPECT_EQ(t->trace, nullptr);
        EXPECT_EQ(t->last_time, 0) << "the frame is undone";
        EXPECT_EQ(t->current.count, 0);
    }
    dbl::st().fail_at = 0;
    EXPECT_EQ(pelmora_analyze(t, m.get()), 1);
    EXPECT_NE(t->trace, nullptr);
    EXPECT_GT(lit(t->object), 0) << "painted";
}

// A trail line longer than any velocity line (a blob 70 000 wide shrinking to
// its left end) gets its room before the frame's reports; without that room
// it would not be drawn.
TEST_F(Debug, LongTrailLineIsDrawn) {
    // Replaces the fixture's tracker; TearDown deletes the new one. With separation and size both
    // 1 neither morphology pass runs, so rows one pixel high reach the segmentation as they are.
    pelmora_delete(t);
    const pelmora_param p{1, 1, 0, 8, 0.1f};
    t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, &p);
    imx_watch_debug = 1;
    image_ptr wide = make_mask(70000, 2, {{0, 0, 70000, 1}}, 1);
    ASSERT_EQ(pelmora_analyze(t, wide.get()), 1);
    image_ptr left = make_mask(70000, 2, {{0, 0, 1, 1}}, 2);
    dbl::st().recording = true;
    ASSERT_EQ(pelmora_analyze(t, left.get()), 1);
    dbl::st().recording = false;
    auto lines = dbl::st().named("pxl_rasterize_8conn");
    ASSERT_EQ(lines.size(), 2u); // velocity, then the trail
    EXPECT_EQ(lines[1].args, (std::vector<int64_t>{35000, 0, 0, 0}));
    // The centres are 70000 / 2 = 35000 and 0, so the trail covers columns 0 to 35000: 35001
    // points.
    EXPECT_GE(t->chain_cap, 35001);
    EXPECT_EQ(pixel(t->trace, 17500, 0), (rgb{255, 0, 0}));
}

} // namespace
