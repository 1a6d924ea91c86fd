// Masks whose box is mostly empty (a diagonal stripe's box is the frame) are
// kept by the image library as the words of each row that hold pixels. Every
// call must give on such a mask what it gives on the same pixels held as a
// plane; the shapes put pixels at the places where word spans can go wrong.
#include "imx.h"
#include "masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using image = image_ptr;

constexpr int kW = 1000, kH = 700; // 16 words a row: large enough to pack

// One byte per pixel, turned into a plane image.
struct pixels {
    int w, h;
    std::vector<uint8_t> v;
    pixels(int width, int height) : w(width), h(height), v(static_cast<size_t>(width) * height) {}
    void set(int x, int y) {
        if (x >= 0 && y >= 0 && x < w && y < h)
            v[static_cast<size_t>(y) * w + x] = 1;
    }
    void span(int x0, int x1, int y) {
        for (int x = x0; x <= x1; ++x)
            set(x, y);
    }
    image dense(int x = 0, int y = 0) const {
        image m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
        EXPECT_EQ(imx_image_import_u8(m.get(), v.data(), w), 0);
        return m;
    }
    int64_t count() const { return std::count(v.begin(), v.end(), 1); }
};

// A diagonal band from the top left to the bottom right corner: one region
// whose box is the whole image, two words or so a row.
pixels spine(int w = kW, int h = kH) {
    pixels p(w, h);
    for (int y = 0; y < h; ++y) {
        const int a = static_cast<int>(int64_t{y} * (w - 1) / (h - 1));
        const int b = static_cast<int>(int64_t{std::min(y + 1, h - 1)} * (w - 1) / (h - 1));
        p.span(a, b, y);
    }
    return p;
}

struct shape {
    const char *name;
    std::function<void(pixels &)> add; // on top of the spine
};

const std::vector<shape> &shapes() {
    static const std::vector<shape> s = {
        {"diagonal line", [](pixels &) {}},
        {"ring",
         [](pixels &p) { // a hollow square across the band
             for (int k = 0; k < 41; ++k) {
                 p.set(480 + k, 320);
                 p.set(480 + k, 360);
                 p.set(480, 320 + k);
                 p.set(520, 320 + k);
             }
         }},
        {"L",
         [](pixels &p) { // down the band's left, then along a row
             for (int y = 100; y < 200; ++y)
                 p.set(143, y);
             p.span(143, 400, 199);
         }},
        {"one pixel meeting the band at a corner", [](pixels &p) { p.set(300 * 999 / 699 + 1, 298); }},
        {"runs across word edges",
         [](pixels &p) {
             p.span(63, 64, 45);
             p.span(127, 128, 90);
             p.span(0, 63, 40);     // a whole first word
             p.span(192, 255, 135); // a whole word inside
         }},
        {"the last column", [](pixels &p) { p.span(950, 999, 669); }},
        {"a full row", [](pixels &p) { p.span(0, 999, 350); }},
    };
    return s;
}

// Pixels of an image, row by row, read through its plane.
std::vector<uint8_t> plane_of(const imx_image *img) {
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    if (out.empty())
        return out;
    int stride = 0;
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, 0, &stride));
    EXPECT_TRUE(p);
    if (!p)
        return out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[static_cast<size_t>(y) * w + x] = (p[static_cast<size_t>(y) * stride + x / 8] >> (x % 8)) & 1;
    return out;
}

// The same, read through the rows' word spans only (no plane made).
std::vector<uint8_t> spans_of(const imx_image *img) {
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        int first = -1, count = -1;
        const uint64_t *words = imx_image_row_span(img, y, &first, &count);
        if (!words) {
            EXPECT_EQ(first, 0);
            EXPECT_EQ(count, 0);
            continue;
        }
        EXPECT_GE(first, 0);
        EXPECT_LE(int64_t{first} + count, (int64_t{w} + 63) / 64);
        for (int k = 0; k < count; ++k)
            for (int j = 0; j < 64; ++j) {
                const int64_t x = (int64_t{first} + k) * 64 + j;
                const int v = (words[k] >> j) & 1;
                if (x >= w)
                    EXPECT_EQ(v, 0) << "a bit past the width, row " << y;
                else
                    out[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = static_cast<uint8_t>(v);
            }
    }
    return out;
}

// Whether the image keeps fewer words than its rows have.
bool is_sparse(const imx_image *img) {
    const int nw = (imx_image_get_width(img) + 63) / 64;
    for (int y = 0; y < imx_image_get_height(img); ++y) {
        int count = 0;
        imx_image_row_span(img, y, nullptr, &count);
        if (count < nw)
            return true;
    }
    return false;
}

// The only region of a one-region image, as segmentation gives it.
image only_region(const imx_image *src) {
    imx_image **segs = nullptr;
    const int n = imx_segment(src, IMX_CONNECT_8, &segs, 0);
    EXPECT_EQ(n, 1);
    image r(n >= 1 ? segs[0] : nullptr);
    for (int i = 1; i < n; ++i)
        imx_image_delete(segs[i]);
    std::free(segs);
    return r;
}

std::string geometry(const imx_image *img) {
    if (!img)
        return "none";
    int box[4];
    imx_geom_box(img, box);
    return std::to_string(imx_image_get_xpos(img)) + "," + std::to_string(imx_image_get_ypos(img)) + " " +
           std::to_string(imx_image_get_width(img)) + "x" + std::to_string(imx_image_get_height(img)) + " t" +
           std::to_string(imx_image_get_time(img)) + " box " + std::to_string(box[0]) + "," + std::to_string(box[1]) +
           " " + std::to_string(box[2]) + "x" + std::to_string(box[3]) + " n" +
           std::to_string(imx_image_count_set(img)) + " mean " +
           std::to_string(imx_stat_single(img, 0, IMX_STAT_MEAN));
}

// Geometry, box, count, mean and pixels (through spans and plane) agree.
void expect_same(const imx_image *sparse, const imx_image *dense) {
    ASSERT_EQ(!sparse, !dense);
    if (!sparse)
        return;
    EXPECT_EQ(geometry(sparse), geometry(dense));
    const std::vector<uint8_t> want = plane_of(dense);
    EXPECT_TRUE(spans_of(sparse) == want) << "row spans";
    EXPECT_TRUE(plane_of(sparse) == want) << "plane";
}

struct fixture {
    pixels px;
    image dense, sparse;
};

fixture make(const shape &s, int x = 0, int y = 0) {
    fixture f{spine(), nullptr, nullptr};
    s.add(f.px);
    f.dense = f.px.dense(x, y);
    imx_image_set_time(f.dense.get(), 777);
    f.sparse = only_region(f.dense.get());
    return f;
}

TEST(SparseMasks, SegmentationKeepsTheSpansAndGivesThePixels) {
    for (const shape &s : shapes()) {
        SCOPED_TRACE(s.name);
        const fixture f = make(s, -37, 12);
        ASSERT_TRUE(f.sparse);
        EXPECT_TRUE(is_sparse(f.sparse.get()));
        EXPECT_EQ(imx_image_count_set(f.sparse.get()), f.px.count());
        expect_same(f.sparse.get(), f.dense.get());
        // A plane image gives whole rows as its spans.
        int first = -1, count = -1;
        EXPECT_TRUE(imx_image_row_span(f.dense.get(), 5, &first, &count));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(count, (kW + 63) / 64);
    }
}

TEST(SparseMasks, WordsBetweenRunsOfARowAreClearedWhateverTheMemoryHeld) {
    // Row 599 holds three runs of the region, words apart. The same spans
    // filled in are labeled first, so that the memory the second labeling
    // gets is likely the first one's, set where the gaps now are.
    auto with_row = [](bool filled) {
        pixels p = spine();
        p.span(200, 856, 600); // joins the band
        if (filled) {
            p.span(200, 856, 599);
        } else {
            p.set(200, 599);
            p.set(400, 599);
        }
        return p;
    };
    const pixels gapped = with_row(false);
    const image gd = gapped.dense();
    for (int round = 0; round < 3; ++round) {
        {
            const image fd = with_row(true).dense();
            const image fs = only_region(fd.get());
            ASSERT_TRUE(fs);
            EXPECT_TRUE(is_sparse(fs.get()));
        }
        const image gs = only_region(gd.get());
        ASSERT_TRUE(gs);
        EXPECT_TRUE(is_sparse(gs.get()));
        expect_same(gs.get(), gd.get());
    }
}

TEST(SparseMasks, CopiesAndIntersections) {
    for (const shape &s : shapes()) {
        SCOPED_TRACE(s.name);
        const fixture f = make(s, 5, 7);
        ASSERT_TRUE(f.sparse);
        image copy(imx_image_copy(f.sparse.get(), IMX_COPY_PIXELS, 0));
        EXPECT_TRUE(is_sparse(copy.get()));
        expect_same(copy.get(), f.dense.get());
        image blank(imx_image_copy(f.sparse.get(), 0, 0)), blank_dense(imx_image_copy(f.dense.get(), 0, 0));
        expect_same(blank.get(), blank_dense.get());

        // Against itself, a plane image, and a shifted copy of the band
        // (both forms), at offsets around word edges on either side.
        for (int dx : {0, 1, 64, 65, -1, -130}) {
            for (int dy : {0, 40}) {
                SCOPED_TRACE("offset " + std::to_string(dx) + "," + std::to_string(dy));
                pixels other = spine();
                other.span(0, kW - 1, 300); // a full row meets every shape
                image od = other.dense(5 + dx, 7 + dy);
                image os = only_region(od.get());
                ASSERT_TRUE(os);
                for (const imx_image *o : {od.get(), os.get()}) {
                    for (bool swap : {false, true}) {
                        image got(swap ? imx_logic_double(o, f.sparse.get(), 0, 0, IMX_LOGIC_AND)
                                       : imx_logic_double(f.sparse.get(), o, 0, 0, IMX_LOGIC_AND));
                        image want(swap ? imx_logic_double(od.get(), f.dense.get(), 0, 0, IMX_LOGIC_AND)
                                        : imx_logic_double(f.dense.get(), od.get(), 0, 0, IMX_LOGIC_AND));
                        expect_same(got.get(), want.get());
                    }
                }
            }
        }
        image self(imx_logic_double(f.sparse.get(), f.sparse.get(), 0, 0, IMX_LOGIC_AND));
        EXPECT_TRUE(is_sparse(self.get())) << "an intersection of two bands is kept as spans too";
        expect_same(self.get(), f.dense.get());
        // Rectangles that do not meet.
        pixels far(10, 10);
        far.set(0, 0);
        image fd = far.dense(5 + kW, 7);
        EXPECT_EQ(imx_logic_double(f.sparse.get(), fd.get(), 0, 0, IMX_LOGIC_AND), nullptr);
    }
}

TEST(SparseMasks, MorphologyAndSegmentationOfASparseSource) {
    for (const shape &s : shapes()) {
        SCOPED_TRACE(s.name);
        const fixture f = make(s);
        ASSERT_TRUE(f.sparse);
        for (int op : {IMX_MORPH_CLOSE, IMX_MORPH_OPEN}) {
            image a(imx_morph(f.sparse.get(), IMX_SHAPE_SQUARE, op, 3, 0));
            image b(imx_morph(f.dense.get(), IMX_SHAPE_SQUARE, op, 3, 0));
            expect_same(a.get(), b.get());
        }
        image again = only_region(f.sparse.get());
        expect_same(again.get(), f.dense.get());
    }
}

TEST(SparseMasks, WritesTurnTheMaskIntoItsPlane) {
    const shape &s = shapes()[1];
    fixture f = make(s);
    ASSERT_TRUE(f.sparse);
    struct write {
        const char *name;
        std::function<void(imx_image *)> apply;
    };
    const std::vector<write> writes = {
        {"set a pixel far from the band", [](imx_image *m) { imx_image_set_pixel_c(m, 0, 990, 3, 65536); }},
        {"clear a pixel of the band", [](imx_image *m) { imx_image_set_pixel_c(m, 0, 0, 0, 0); }},
        {"write through the plane",
         [](imx_image *m) {
             int stride = 0;
             auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(m, 0, &stride));
             ASSERT_TRUE(p);
             p[static_cast<size_t>(600) * stride + 2] = 0xff; // columns 16..23 of row 600
         }},
        {"import",
         [](imx_image *m) {
             pixels q(kW, kH);
             q.span(10, 900, 650);
             ASSERT_EQ(imx_image_import_u8(m, q.v.data(), kW), 0);
         }},
        {"clear", [](imx_image *m) { imx_logic_single(m, 0, IMX_LOGIC_CLEAR); }},
        {"clear after the plane was made",
         [](imx_image *m) {
             int stride = 0;
             ASSERT_TRUE(imx_image_read_pixels_c(m, 0, &stride));
             imx_logic_single(m, 0, IMX_LOGIC_CLEAR);
         }},
    };
    for (const write &w : writes) {
        SCOPED_TRACE(w.name);
        image a(imx_image_copy(f.sparse.get(), IMX_COPY_PIXELS, 0));
        image b(imx_image_copy(f.dense.get(), IMX_COPY_PIXELS, 0));
        ASSERT_TRUE(is_sparse(a.get()));
        w.apply(a.get());
        w.apply(b.get());
        expect_same(a.get(), b.get());
        // What follows a write sees it, copies and intersections included.
        image ca(imx_image_copy(a.get(), IMX_COPY_PIXELS, 0)), cb(imx_image_copy(b.get(), IMX_COPY_PIXELS, 0));
        expect_same(ca.get(), cb.get());
        image ia(imx_logic_double(a.get(), f.sparse.get(), 0, 0, IMX_LOGIC_AND));
        image ib(imx_logic_double(b.get(), f.dense.get(), 0, 0, IMX_LOGIC_AND));
        expect_same(ia.get(), ib.get());
    }
}

TEST(SparseMasks, TwoThreadsAskingForThePlaneGetTheSameOne) {
    const fixture f = make(shapes()[0]);
    ASSERT_TRUE(f.sparse);
    const std::vector<uint8_t> want = plane_of(f.dense.get());
    for (int round = 0; round < 40; ++round) {
        image m(imx_image_copy(f.sparse.get(), IMX_COPY_PIXELS, 0));
        std::atomic<int> ready{0};
        const void *got[2] = {nullptr, nullptr};
        int strides[2] = {0, 0};
        auto ask = [&](int i) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            got[i] = imx_image_read_pixels_c(m.get(), 0, &strides[i]);
        };
        std::thread t0(ask, 0), t1(ask, 1);
        t0.join();
        t1.join();
        ASSERT_TRUE(got[0]);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(strides[0], strides[1]);
        EXPECT_TRUE(plane_of(m.get()) == want);
    }
}

TEST(SparseMasks, RowSpanArguments) {
    const fixture f = make(shapes()[0]);
    pixels small(10, 2);
    small.set(3, 1);
    const image u8(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_SINGLE, 10, 2, 0));
    int first = -1, count = -1;
    for (auto [img, row] : std::vector<std::pair<const imx_image *, int>>{
             {nullptr, 0}, {u8.get(), 0}, {f.sparse.get(), -1}, {f.sparse.get(), kH}, {f.dense.get(), kH}}) {
        first = count = -1;
        EXPECT_EQ(imx_image_row_span(img, row, &first, &count), nullptr);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(imx_image_count_set(nullptr), -1);
    EXPECT_EQ(imx_image_count_set(u8.get()), -1);
    const image sd = small.dense();
    EXPECT_EQ(imx_image_count_set(sd.get()), 1);
    EXPECT_TRUE(imx_image_row_span(sd.get(), 1, nullptr, nullptr));
}

} // namespace
