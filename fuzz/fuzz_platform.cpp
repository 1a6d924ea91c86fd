// Fuzz target: the image library and pixel primitives on arbitrary images
// and arguments. Each operation is checked against what its header
// promises: morphology against a per-pixel reference (any size, any code),
// segmentation by its properties (disjoint regions whose union is the
// input, raster order, each region 8-connected and maximal, each image its
// region's box), AND against a per-pixel reference, box, mean, fade, pixel
// writes, byte-mask import, copies, rasterised lines (buffer of exactly
// n + 1 bytes, ending at the endpoint) and watches given arbitrary text.
#include "imx.h"
#include "pxl.h"

#include "fuzz_input.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns the input bytes into one to three images and then up to twelve operations, each of which
// calls the library and checks the outcome against one worked out here from byte grids or copies
// of the raw buffers. The images live in a pool owned by LLVMFuzzerTestOneInput; operations borrow
// from it, may be handed null, and some change an image in place, so later steps work on earlier
// results. One fuzz::input feeds everything, so adding or moving a read changes what a stored
// input means. A mismatch ends the process through FUZZ_CHECK.
struct image_deleter {
    void operator()(imx_image *img) const { imx_image_delete(img); }
};
using image_ptr = std::unique_ptr<imx_image, image_deleter>;

// Pixel access through the public buffer query only.
struct view {
    // Borrowed from the image, so a view must not be used after its image is deleted.
    const uint8_t *p = nullptr;
    int stride = 0, w = 0, h = 0, x = 0, y = 0, type = -1;
};

view view_of(const imx_image *img, int channel = 0) {
    view v;
    v.p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, channel, &v.stride));
    v.w = imx_image_get_width(img);
    v.h = imx_image_get_height(img);
    v.x = imx_image_get_xpos(img);
    v.y = imx_image_get_ypos(img);
    // The type comes from channel 0 whatever channel was asked for. op_stat turns away a channel
    // without a type before it uses this.
    v.type = imx_image_get_type_c(img, 0);
    return v;
}

// Pixels are packed lowest bit first: x = 10 is bit 2 of byte 1. There is no bounds check, so
// callers must keep x below stride * 8 and y below the height.
inline bool bit(const view &v, int64_t x, int64_t y) { return (v.p[y * v.stride + (x >> 3)] >> (x & 7)) & 1; }

// Bits past the width are always 0, up to the end of the stride.
void check_tail(const view &v) {
    // With a width of 10 and a stride of 4, bits 10 to 31 of each row must be 0.
    for (int r = 0; r < v.h; ++r)
        for (int64_t c = v.w; c < int64_t{v.stride} * 8; ++c)
            FUZZ_CHECK(!bit(v, c, r));
}

// Frame offset of a position from an origin, wrapping like int positions.
inline int64_t offset(int pos, int origin) {
    // The subtraction is done unsigned because int positions may lie at opposite ends of the
    // range, where a signed one would overflow. INT32_MIN from an origin of INT32_MAX gives 1.
    return static_cast<int32_t>(static_cast<uint32_t>(pos) - static_cast<uint32_t>(origin));
}

// Brings a 64-bit sum back to the int a stored position would hold: 2147483648 becomes
// -2147483648.
inline int wrap_int(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

using grid = std::vector<uint8_t>; // one byte per pixel, row-major

// For binary images only, since bit() reads packed pixels; the callers have checked the type
// before they come here.
grid pixels_of(const imx_image *img) {
    const view v = view_of(img);
    grid g(static_cast<size_t>(v.w) * v.h);
    for (int r = 0; r < v.h; ++r)
        for (int c = 0; c < v.w; ++c)
            g[static_cast<size_t>(r) * v.w + c] = bit(v, c, r);
    return g;
}

// One pass of dilation (or of erosion) with a (2r+1)-square that is cut to
// the image: a pixel is set when any (every) pixel of the window inside the
// image is set. The square is separable, rows first; window counts come
// from running sums.
grid square_pass(const grid &in, int w, int h, int64_t r, bool erode) {
    // Filters along one axis: j selects a row or column and i runs along it. The lambda at() maps
    // the pair to the row-major index, so the same loops serve both directions.
    auto pass = [&](const grid &src, bool along_rows) {
        grid out(src.size());
        const int n = along_rows ? w : h, m = along_rows ? h : w;
        // sum[i] counts the set pixels before position i, so the window lo..hi holds sum[hi + 1] -
        // sum[lo]. sum[0] stays 0, which lets one vector serve line after line.
        std::vector<int64_t> sum(static_cast<size_t>(n) + 1);
        auto at = [&](int j, int64_t i) {
            return along_rows ? static_cast<size_t>(j) * w + static_cast<size_t>(i)
                              : static_cast<size_t>(i) * w + static_cast<size_t>(j);
        };
        for (int j = 0; j < m; ++j) {
            for (int i = 0; i < n; ++i)
                sum[i + 1] = sum[i] + src[at(j, i)];
            for (int i = 0; i < n; ++i) {
                // The window is cut at the ends: with n = 5, r = 2 and i = 0 it covers positions 0
                // to 2, and erosion then asks for 3 set pixels, not 5. Pixels beyond the image
                // therefore never erode its border.
                const int64_t lo = std::max<int64_t>(0, i - r), hi = std::min<int64_t>(n - 1, i + r);
                const int64_t count = sum[hi + 1] - sum[lo];
                out[at(j, i)] = erode ? count == hi - lo + 1 : count > 0;
            }
        }
        return out;
    };
    // A square cut to the image is still a rectangle, so rows followed by columns give the same
    // answer as testing the whole window at once.
    return pass(pass(in, true), false);
}

// Owns the images of one run; the pointers it hands out are lent and must not be deleted.
struct images {
    std::vector<image_ptr> all;
    // Byte 255 gives null, so each operation that picks an image must cope with none. An exhausted
    // input reads 0 and so picks the first image.
    const imx_image *pick(fuzz::input &in) {
        const uint8_t k = in.byte();
        if (all.empty() || k == 255)
            return nullptr;
        // With three images, k = 7 picks index 1. Growing the vector moves the owning pointers but
        // not the images, so a picked pointer stays valid across a push_back.
        return all[k % all.size()].get();
    }
    // The pool holds non-const images, so the cast only takes off the const that pick added.
    imx_image *pick_mutable(fuzz::input &in) { return const_cast<imx_image *>(pick(in)); }
};

// Kind 0 is a binary image of raw bits, 1 a binary image of rectangles, 2 a single U8 plane and 3
// three U8 planes. Width and height may be 0, so empty images reach the operations too.
image_ptr make_image(fuzz::input &in) {
    const uint8_t kind = in.byte() % 4;
    const int w = static_cast<int>(in.range(0, 200)), h = static_cast<int>(in.range(0, 48));
    const uint8_t where = in.byte();
    // Half of the values of `where` keep the image near the origin, so that two images often
    // overlap in op_and. The rest may place it at the ends of the int range, where positions wrap.
    const int x = where < 128 ? static_cast<int>(in.range(-8, 8)) : in.edgy_int();
    const int y = where < 128 ? static_cast<int>(in.range(-8, 8)) : in.edgy_int();
    const int type = kind == 0 || kind == 1 ? IMX_TYPE_BINARY : IMX_TYPE_U8;
    const int layout = kind == 3 ? IMX_LAYOUT_PLANAR3 : IMX_LAYOUT_SINGLE;
    image_ptr img(imx_image_create(x, y, type, layout, w, h, 0));
    FUZZ_CHECK(img);
    imx_image_set_time(img.get(), in.edgy_int64());
    const int channels = layout == IMX_LAYOUT_PLANAR3 ? 3 : 1;
    for (int c = 0; c < channels; ++c) {
        int stride = 0;
        auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(img.get(), c, &stride));
        if (type == IMX_TYPE_BINARY) {
            const bool rects = kind == 1;
            if (rects) {
                const int n = static_cast<int>(in.range(0, 6));
                for (int i = 0; i < n; ++i) {
                    const int rx = static_cast<int>(in.range(0, w)), ry = static_cast<int>(in.range(0, h));
                    const int rw = static_cast<int>(in.range(1, 64)), rh = static_cast<int>(in.range(1, 24));
                    // Rectangles are cut to the image: at w = 200, rx = 190 and rw = 64 set
                    // columns 190 to 199, and rx = w sets none. Bits are or-ed in, so a later
                    // rectangle can overlap an earlier one without clearing its neighbours.
                    for (int yy = ry; yy < std::min(h, ry + rh); ++yy)
                        for (int xx = rx; xx < std::min(w, rx + rw); ++xx)
                            p[static_cast<size_t>(yy) * stride + (xx >> 3)] |= static_cast<uint8_t>(1u << (xx & 7));
                }
            } else {
                // When the input runs out, the current row is finished with zeros and the rows
                // after it keep the zeros they were created with.
                for (int yy = 0; yy < h && !in.empty(); ++yy)
                    for (int xx = 0; xx < w; xx += 8) {
                        uint8_t b = in.byte();
                        // The buffer is written directly, so the rule that bits past the width are
                        // 0 has to be kept here. At w = 10 the byte for xx = 8 is masked with 3,
                        // leaving two bits.
                        if (w - xx < 8)
                            b &= static_cast<uint8_t>((1u << (w - xx)) - 1);
                        p[static_cast<size_t>(yy) * stride + (xx >> 3)] = b;
                    }
            }
        } else {
            for (int yy = 0; yy < h && !in.empty(); ++yy)
                for (int xx = 0; xx < w; ++xx)
                    p[static_cast<size_t>(yy) * stride + xx] = in.byte();
        }
    }
    return img;
}

// Mostly sends valid arguments, with a small share of odd ones for each, and compares the result
// with square_pass.
void op_morph(fuzz::input &in, images &imgs) {
    const imx_image *src = imgs.pick(in);
    const int shape = in.byte() < 240 ? IMX_SHAPE_SQUARE : in.edgy_int();
    const uint8_t o = in.byte();
    const int op = o < 120 ? IMX_MORPH_CLOSE : o < 240 ? IMX_MORPH_OPEN : in.edgy_int();
    // The range takes in negative, zero and even sizes, which must be refused, and windows larger
    // than the image, which must work.
    const int size = in.flag() ? static_cast<int>(in.range(-1, 140)) : in.edgy_int();
    const int flags = in.byte() < 250 ? 0 : in.edgy_int();
    image_ptr out(imx_morph(src, shape, op, size, flags));
    const bool valid = src && imx_image_get_type_c(src, 0) == IMX_TYPE_BINARY && shape == IMX_SHAPE_SQUARE &&
                       (op == IMX_MORPH_OPEN || op == IMX_MORPH_CLOSE) && size >= 1 && size % 2 == 1 && flags == 0;
    // Tested in both directions: a valid call must give an image, and an invalid one must give
    // null.
    FUZZ_CHECK(valid == (out != nullptr));
    if (!out)
        return;
    const view s = view_of(src), d = view_of(out.get());
    FUZZ_CHECK(d.type == IMX_TYPE_BINARY && d.w == s.w && d.h == s.h && d.x == s.x && d.y == s.y);
    FUZZ_CHECK(imx_image_get_time(out.get()) == imx_image_get_time(src));
    check_tail(d);
    // A size of 5 gives r = 2, a window of two pixels on either side of the centre.
    const int64_t r = size / 2;
    const grid g = pixels_of(src);
    // For a one-row image 1 0 1 and size 3, closing dilates to 1 1 1 and erodes to 1 1 1, so the
    // gap is filled. Opening erodes to 0 0 0 and the dilation brings nothing back.
    const bool close = op == IMX_MORPH_CLOSE;
    // Closing: dilation then erosion; opening: erosion then dilation.
    const grid want = square_pass(square_pass(g, s.w, s.h, r, !close), s.w, s.h, r, close);
    FUZZ_CHECK(pixels_of(out.get()) == want);
}

// Labels each input pixel with the segment that claims it, then checks the labelling alone:
// coverage and order in one raster scan, connectedness with a flood fill.
void op_segment(fuzz::input &in, images &imgs) {
    const imx_image *src = imgs.pick(in);
    const int conn = in.byte() < 240 ? IMX_CONNECT_8 : in.edgy_int();
    const int flags = in.byte() < 250 ? 0 : in.edgy_int();
    // An exhausted input reads 0 here and so takes the null case.
    const bool null_out = in.byte() == 0;
    imx_image **segs = reinterpret_cast<imx_image **>(uintptr_t{1}); // must be overwritten
    const int n = imx_segment(src, conn, null_out ? nullptr : &segs, flags);
    const bool valid = src && imx_image_get_type_c(src, 0) == IMX_TYPE_BINARY && conn == IMX_CONNECT_8 &&
                       flags == 0 && !null_out;
    if (!valid) {
        FUZZ_CHECK(n == -1);
        // A refused call must still set the caller's pointer to null, if it was given one.
        FUZZ_CHECK(null_out || segs == nullptr);
        return;
    }
    FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(segs != reinterpret_cast<imx_image **>(uintptr_t{1}));
    FUZZ_CHECK(n == 0 || segs);
    const view s = view_of(src);
    const grid g = pixels_of(src);
    // The index of the segment that holds each source pixel, -1 while none does.
    std::vector<int> label(g.size(), -1);
    std::vector<int64_t> size_of(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const imx_image *seg = segs[i];
        FUZZ_CHECK(seg);
        const view v = view_of(seg);
        FUZZ_CHECK(v.type == IMX_TYPE_BINARY && v.w >= 1 && v.h >= 1);
        FUZZ_CHECK(imx_image_get_time(seg) == imx_image_get_time(src));
        check_tail(v);
        // Segments carry frame positions, so the source's own position is taken off to index its
        // grid. offset() keeps this right when the source lies across the wrap of int.
        const int64_t ox = offset(v.x, s.x), oy = offset(v.y, s.y);
        FUZZ_CHECK(ox >= 0 && oy >= 0 && ox + v.w <= s.w && oy + v.h <= s.h);
        // Placed and sized as its region's bounding box.
        int box[4] = {0, 0, 0, 0};
        // op_box tests imx_geom_box on its own; here it shows that a segment has set pixels on all
        // four sides and no empty border.
        imx_geom_box(seg, box);
        FUZZ_CHECK(box[0] == v.x && box[1] == v.y && box[2] == v.w && box[3] == v.h);
        for (int r = 0; r < v.h; ++r)
            for (int c = 0; c < v.w; ++c) {
                if (!bit(v, c, r))
                    continue;
                const size_t at = static_cast<size_t>(oy + r) * s.w + static_cast<size_t>(ox + c);
                FUZZ_CHECK(g[at]);           // only pixels of the input
                FUZZ_CHECK(label[at] == -1); // regions are disjoint
                label[at] = i;
                size_of[i]++;
            }
    }
    // The union is the input; neighbours share a region (maximality); new
    // regions appear in raster order.
    int next_new = 0;
    // All labels are in place before this scan, so a pixel can be compared with neighbours that
    // come later in raster order.
    for (int r = 0; r < s.h; ++r)
        for (int c = 0; c < s.w; ++c) {
            const size_t at = static_cast<size_t>(r) * s.w + c;
            FUZZ_CHECK((label[at] >= 0) == (g[at] != 0));
            if (label[at] < 0)
                continue;
            // next_new is the lowest segment index not met so far. A first pixel labelled 1 fails
            // the check below, because 1 is not less than 0; labels met as 0, 0, 1, 0 pass.
            if (label[at] == next_new)
                ++next_new;
            FUZZ_CHECK(label[at] < next_new);
            // Two set pixels that touch, even at a corner, must have one label; otherwise a region
            // was returned in pieces.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int rr = r + dy, cc = c + dx;
                    if (rr >= 0 && rr < s.h && cc >= 0 && cc < s.w && g[static_cast<size_t>(rr) * s.w + cc])
                        FUZZ_CHECK(label[static_cast<size_t>(rr) * s.w + cc] == label[at]);
                }
        }
    // A segment without any pixel would never be met in the scan and would leave next_new short of
    // n.
    FUZZ_CHECK(next_new == n);
    // Each region is one 8-connected piece: a flood from its first pixel
    // reaches all of it.
    std::vector<uint8_t> seen(g.size(), 0);
    // An explicit stack keeps the flood from recursing once per pixel.
    std::vector<size_t> stack;
    int flooded = 0;
    for (size_t at = 0; at < g.size(); ++at) {
        if (label[at] < 0 || seen[at])
            continue;
        // If region 0 had a second, separate piece, a flood would start there with label 0 while
        // flooded is already 1 or more, and this would fail.
        FUZZ_CHECK(label[at] == flooded); // the first flood of each region is its first
        int64_t count = 0;
        stack.push_back(at);
        // Pixels are marked when pushed, not when popped, so none is pushed or counted twice.
        seen[at] = 1;
        while (!stack.empty()) {
            const size_t p = stack.back();
            stack.pop_back();
            ++count;
            // s.w cannot be 0 here, because a grid of width 0 has no pixels and the outer loop
            // does not run.
            const int r = static_cast<int>(p / s.w), c = static_cast<int>(p % s.w);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int rr = r + dy, cc = c + dx;
                    if (rr < 0 || rr >= s.h || cc < 0 || cc >= s.w)
                        continue;
                    const size_t q = static_cast<size_t>(rr) * s.w + cc;
                    if (label[q] == label[at] && !seen[q]) {
                        seen[q] = 1;
                        stack.push_back(q);
                    }
                }
        }
        // The flood must reach as many pixels as the segment image had set.
        FUZZ_CHECK(count == size_of[label[at]]);
        ++flooded;
    }
    // The caller owns both the images and the array, and they are released differently: the images
    // by the library, the array by free, which accepts the null allowed when n is 0.
    for (int i = 0; i < n; ++i)
        imx_image_delete(segs[i]);
    std::free(segs);
}

// Both picks may give the same image or null. Nonzero offsets and other operations are tried now
// and then and must be refused.
void op_and(fuzz::input &in, images &imgs) {
    const imx_image *a = imgs.pick(in), *b = imgs.pick(in);
    const int dx = in.byte() < 250 ? 0 : in.edgy_int();
    const int dy = in.byte() < 250 ? 0 : in.edgy_int();
    const int op = in.byte() < 250 ? IMX_LOGIC_AND : in.edgy_int();
    image_ptr out(imx_logic_double(a, b, dx, dy, op));
    const bool valid = a && b && dx == 0 && dy == 0 && op == IMX_LOGIC_AND &&
                       imx_image_get_type_c(a, 0) == IMX_TYPE_BINARY && imx_image_get_type_c(b, 0) == IMX_TYPE_BINARY;
    if (!valid) {
        FUZZ_CHECK(!out);
        return;
    }
    const view va = view_of(a), vb = view_of(b);
    // The intersection of the two rectangles, in frame positions.
    const int64_t x0 = std::max<int64_t>(va.x, vb.x), y0 = std::max<int64_t>(va.y, vb.y);
    // The right and bottom edges are summed in 64 bits, since an image placed at INT32_MAX would
    // overflow int.
    const int64_t x1 = std::min<int64_t>(int64_t{va.x} + va.w, int64_t{vb.x} + vb.w);
    const int64_t y1 = std::min<int64_t>(int64_t{va.y} + va.h, int64_t{vb.y} + vb.h);
    // Rectangles that merely share an edge do not meet: columns 0 to 9 and 10 to 19 give x0 = x1 =
    // 10, and the result must be null, not an empty image.
    if (x1 <= x0 || y1 <= y0) {
        FUZZ_CHECK(!out);
        return;
    }
    FUZZ_CHECK(out);
    const view d = view_of(out.get());
    FUZZ_CHECK(d.type == IMX_TYPE_BINARY && d.x == x0 && d.y == y0 && d.w == x1 - x0 && d.h == y1 - y0);
    check_tail(d);
    // X and Y are frame positions; taking off each image's own position gives the pixel to read in
    // it.
    for (int64_t Y = y0; Y < y1; ++Y)
        for (int64_t X = x0; X < x1; ++X)
            FUZZ_CHECK(bit(d, X - x0, Y - y0) == (bit(va, X - va.x, Y - va.y) && bit(vb, X - vb.x, Y - vb.y)));
}

void op_box(fuzz::input &in, images &imgs) {
    const imx_image *img = imgs.pick(in);
    // Filled with 7 so that a call that leaves the box unwritten does not pass for one that gives
    // zeros.
    int box[4] = {7, 7, 7, 7};
    imx_geom_box(img, box);
    if (!img) {
        FUZZ_CHECK(box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 0);
        return;
    }
    const view v = view_of(img);
    // maxx stays -1 when no pixel is set, which is how a blank or empty image is recognised below.
    int64_t minx = INT64_MAX, maxx = -1, miny = INT64_MAX, maxy = -1;
    for (int r = 0; r < v.h; ++r)
        for (int c = 0; c < v.w; ++c) {
            // A U8 image is judged by channel 0 alone, with any nonzero value counting as set.
            const bool set = v.type == IMX_TYPE_BINARY ? bit(v, c, r)
                                                       : v.p[static_cast<size_t>(r) * v.stride + c] != 0;
            if (set) {
                minx = std::min<int64_t>(minx, c);
                maxx = std::max<int64_t>(maxx, c);
                miny = std::min<int64_t>(miny, r);
                maxy = std::max<int64_t>(maxy, r);
            }
        }
    // A blank image must give four zeros, even if it is placed away from the origin.
    if (maxx < 0) {
        FUZZ_CHECK(box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 0);
        return;
    }
    // Columns 3 to 5 set in an image at x = 10 give a box at 13 with width 3. The position wraps
    // as an int; the size cannot.
    FUZZ_CHECK(box[0] == wrap_int(int64_t{v.x} + minx) && box[1] == wrap_int(int64_t{v.y} + miny));
    FUZZ_CHECK(box[2] == maxx - minx + 1 && box[3] == maxy - miny + 1);
}

void op_stat(fuzz::input &in, images &imgs) {
    const imx_image *img = imgs.pick(in);
    const int channel = in.byte() < 200 ? 0 : static_cast<int>(in.range(-2, 4));
    const int statistic = in.byte() < 240 ? IMX_STAT_MEAN : in.edgy_int();
    const int got = imx_stat_single(img, channel, statistic);
    // A null image, another statistic or a channel that does not exist must give 0.
    if (!img || statistic != IMX_STAT_MEAN || imx_image_get_type_c(img, channel) < 0) {
        FUZZ_CHECK(got == 0);
        return;
    }
    const view v = view_of(img, channel);
    const uint64_t n = static_cast<uint64_t>(v.w) * v.h;
    // An empty image has no mean; returning here also keeps the division below from dividing by 0.
    if (n == 0) {
        FUZZ_CHECK(got == 0);
        return;
    }
    uint64_t sum = 0;
    for (int r = 0; r < v.h; ++r)
        for (int c = 0; c < v.w; ++c)
            sum += v.type == IMX_TYPE_BINARY ? bit(v, c, r) : v.p[static_cast<size_t>(r) * v.stride + c];
    // The mean is a share of full scale with 65536 for 1.0, rounded to nearest by adding half the
    // divisor. One set pixel of four gives (65536 + 2) / 4 = 16384; U8 values 255 and 0 give
    // 32768.
    const uint64_t full = v.type == IMX_TYPE_BINARY ? n : n * 255;
    FUZZ_CHECK(static_cast<uint64_t>(got) == (sum * 65536 + full / 2) / full);
}

// Copies of every channel plane, to see what an operation changed.
std::vector<grid> planes_of(const imx_image *img) {
    std::vector<grid> out;
    // Channels are counted by asking for their type until it is negative, so the number of planes
    // tells callers which channels exist.
    for (int c = 0; imx_image_get_type_c(img, c) >= 0; ++c) {
        int stride = 0;
        const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, c, &stride));
        // Whole strides are copied, so a stray write to the padding at a row's end shows up as
        // well.
        out.emplace_back(p, p + static_cast<size_t>(stride) * imx_image_get_height(img));
    }
    return out;
}

// Maps 0..65536 to 0..255 with rounding: 32768 gives 128 and 65536 gives 255. Values outside are
// clamped, and the 64-bit argument keeps v * 255 from overflowing.
inline int q16_to_u8(int64_t v) { return static_cast<int>(std::clamp<int64_t>((v * 255 + 32768) >> 16, 0, 255)); }

// Compares all planes before and after the call, so a fade that touches another channel, or runs
// when it should not, is caught.
void op_fade(fuzz::input &in, images &imgs) {
    imx_image *img = imgs.pick_mutable(in);
    const int channel = static_cast<int>(in.range(-1, 3));
    const int op = in.byte() < 240 ? IMX_PIXOP_FADE : in.edgy_int();
    // args[0] is the level to fade to and args[1] the share of the distance to go, with 65536 for
    // all of it. Braces fix the order of the reads from left to right.
    const int args[2] = {in.flag() ? 0 : in.edgy_int(), in.flag() ? 3277 : in.edgy_int()};
    const bool null_args = in.byte() == 0;
    if (!img) {
        imx_pixop_single(img, channel, op, null_args ? nullptr : args);
        return;
    }
    const std::vector<grid> before = planes_of(img);
    imx_pixop_single(img, channel, op, null_args ? nullptr : args);
    const std::vector<grid> after = planes_of(img);
    const view v = view_of(img);
    const bool applies = op == IMX_PIXOP_FADE && v.type == IMX_TYPE_U8 && channel >= 0 &&
                         channel < static_cast<int>(before.size()) && !null_args;
    for (size_t c = 0; c < before.size(); ++c) {
        // When the arguments do not apply, or for the other channels, the plane must be the same
        // byte for byte.
        if (!applies || static_cast<int>(c) != channel) {
            FUZZ_CHECK(after[c] == before[c]);
            continue;
        }
        const int level = q16_to_u8(args[0]);
        for (int r = 0; r < v.h; ++r)
            for (int x = 0; x < v.w; ++x) {
                const size_t at = static_cast<size_t>(r) * v.stride + x;
                const int old = before[c][at], now = after[c][at];
                // A fade only lowers: pixels at or below the level must stay as they are.
                if (old <= level) {
                    FUZZ_CHECK(now == old);
                    continue;
                }
                // Toward the level by at least one, never past it.
                FUZZ_CHECK(now >= level && now < old);
                // The exact step is checked for shares from 0 to 1; outside that only the bounds
                // above hold.
                if (args[1] >= 0 && args[1] <= 65536) {
                    // With level 0 and 3277, an old value of 200 steps by 10 to 190. A value of 5
                    // gives a rounded step of 0, which is raised to 1, so it still reaches the
                    // level in the end.
                    const double step = std::max(1.0, std::floor((old - level) * (args[1] / 65536.0) + 0.5));
                    FUZZ_CHECK(now == std::max<int>(level, old - static_cast<int>(step)));
                }
            }
    }
}

void op_set_pixel(fuzz::input &in, images &imgs) {
    imx_image *img = imgs.pick_mutable(in);
    const int channel = static_cast<int>(in.range(-1, 3));
    // The near ranges reach just past the largest image make_image builds, 200 by 48, so borders
    // are hit from both sides.
    const bool near = in.flag();
    const int x = near ? static_cast<int>(in.range(-2, 202)) : in.edgy_int();
    const int y = near ? static_cast<int>(in.range(-2, 50)) : in.edgy_int();
    // -1 and 65537 lie just outside full scale and test the clamping.
    const int value = in.flag() ? static_cast<int>(in.range(-1, 65537)) : in.edgy_int();
    if (!img) {
        imx_image_set_pixel_c(img, channel, x, y, value);
        return;
    }
    const std::vector<grid> before = planes_of(img);
    imx_image_set_pixel_c(img, channel, x, y, value);
    std::vector<grid> after = planes_of(img);
    const view v = view_of(img);
    const bool inside = channel >= 0 && channel < static_cast<int>(before.size()) && x >= 0 && y >= 0 && x < v.w &&
                        y < v.h;
    if (inside) {
        // Binary images hold eight pixels to the byte, U8 images one.
        const size_t at = static_cast<size_t>(y) * v.stride + (v.type == IMX_TYPE_BINARY ? x >> 3 : x);
        uint8_t &b = after[channel][at];
        if (v.type == IMX_TYPE_BINARY) {
            // A binary pixel is set from half of full scale upward: 32768 sets it and 32767 clears
            // it.
            FUZZ_CHECK(((b >> (x & 7)) & 1) == (value >= 32768));
            // Puts the old bit back into the copy. The comparison at the end then covers the other
            // seven bits of this byte along with the rest of the planes.
            b = static_cast<uint8_t>((b & ~(1u << (x & 7))) | (before[channel][at] & (1u << (x & 7))));
        } else {
            FUZZ_CHECK(b == q16_to_u8(value));
            b = before[channel][at];
        }
    }
    // Nothing else changed; points outside are not written at all.
    FUZZ_CHECK(after == before);
}

void op_rasterize(fuzz::input &in) {
    const int x0 = in.edgy_int(), y0 = in.edgy_int();
    int x1, y1;
    if (in.flag()) {
        // Endpoints near each other give lines short enough to check step by step, and wrapping
        // keeps them valid when the start is at the end of the int range.
        x1 = wrap_int(int64_t{x0} + in.range(-300, 300));
        y1 = wrap_int(int64_t{y0} + in.range(-300, 300));
    } else {
        x1 = in.edgy_int();
        y1 = in.edgy_int();
    }
    const int64_t dx = int64_t{x1} - x0, dy = int64_t{y1} - y0;
    // An 8-connected line takes as many steps as its longer axis: (0,0) to (5,-3) takes 5.
    const int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
    // A step count that does not fit an int must give 0 and an empty string. The buffer is one
    // byte, so nothing more may be written.
    if (n > INT32_MAX) {
        char one = 'x';
        FUZZ_CHECK(pxl_rasterize_8conn(&one, x0, y0, x1, y1) == 0 && one == '\0');
        return;
    }
    if (n > 4096)
        return; // a valid call, but its buffer would dominate the run
    // Exactly n + 1 bytes on the heap, so one byte too many is caught.
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(n) + 1]);
    FUZZ_CHECK(pxl_rasterize_8conn(buf.get(), x0, y0, x1, y1) == n);
    FUZZ_CHECK(buf[n] == '\0');
    // The steps for codes 0 to 7: 0 is right, 2 is up and 4 is left, with y growing downward.
    static constexpr int sx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static constexpr int sy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    // On a tie x is the major axis; an exact diagonal moves both by one at each step, so either
    // choice would do.
    const bool x_major = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    const int64_t minor_total = x_major ? dy : dx;
    int64_t x = x0, y = y0;
    for (int64_t i = 0; i < n; ++i) {
        const char ch = buf[i];
        FUZZ_CHECK(ch >= '0' && ch <= '7');
        const int d = ch - '0';
        // Every step advances the major axis by one toward the end, and
        // the minor coordinate stays within half a pixel of the ideal line.
        FUZZ_CHECK((x_major ? sx[d] * (dx < 0 ? -1 : 1) : sy[d] * (dy < 0 ? -1 : 1)) == 1);
        x += sx[d];
        y += sy[d];
        const int64_t minor = x_major ? y - y0 : x - x0;
        // Scaling by 2 n keeps the test in whole numbers. For dx = 4 and dy = 1 the ideal offset
        // after two steps is 0.5; a minor of 0 or 1 gives a difference of 4 either way, which is
        // within n = 4.
        const int64_t ideal2 = 2 * (i + 1) * minor_total; // 2 n times the ideal minor offset
        FUZZ_CHECK(std::llabs(2 * n * minor - ideal2) <= n);
    }
    FUZZ_CHECK(x == x1 && y == y1);
}

void op_import(fuzz::input &in, images &imgs) {
    imx_image *img = imgs.pick_mutable(in);
    const view v = view_of(img);
    // Up to 8 extra bytes a row make sure that the import steps by the stride and not by the
    // width.
    const int stride = v.w + static_cast<int>(in.range(0, 8));
    std::vector<unsigned char> bytes(static_cast<size_t>(stride) * v.h + 1); // never empty: data() is not NULL
    // About half the bytes become 0 and the others take a value from the input, so nonzero values
    // besides 255 are tried and must set the pixel too.
    for (auto &b : bytes)
        b = in.byte() < 128 ? 0 : in.byte();
    const bool null_pixels = in.byte() == 0;
    const std::vector<grid> before = img ? planes_of(img) : std::vector<grid>{};
    const int r = imx_image_import_u8(img, null_pixels ? nullptr : bytes.data(), stride);
    // A refused import must return -1 and leave the image as it was.
    if (!img || null_pixels || v.type != IMX_TYPE_BINARY) {
        FUZZ_CHECK(r == -1);
        if (img)
            FUZZ_CHECK(planes_of(img) == before);
        return;
    }
    FUZZ_CHECK(r == 0);
    const view after = view_of(img);
    check_tail(after);
    for (int yy = 0; yy < v.h; ++yy)
        for (int xx = 0; xx < v.w; ++xx)
            FUZZ_CHECK(bit(after, xx, yy) == (bytes[static_cast<size_t>(yy) * stride + xx] != 0));
}

void op_copy_create(fuzz::input &in, images &imgs) {
    const imx_image *src = imgs.pick(in);
    const uint8_t f = in.byte();
    // Copies with pixels and copies of the shape alone are tried about equally often, with other
    // flags now and then, which must give null.
    const int flags = f < 120 ? IMX_COPY_PIXELS : f < 240 ? 0 : in.edgy_int();
    image_ptr copy(imx_image_copy(src, flags, in.edgy_int()));
    FUZZ_CHECK((copy != nullptr) == (src && (flags == 0 || flags == IMX_COPY_PIXELS)));
    if (copy) {
        const view s = view_of(src), d = view_of(copy.get());
        FUZZ_CHECK(d.w == s.w && d.h == s.h && d.x == s.x && d.y == s.y && d.type == s.type && d.stride == s.stride);
        FUZZ_CHECK(imx_image_get_time(copy.get()) == imx_image_get_time(src));
        // Without the pixel flag the copy must have the same shape, place and time but zeros in
        // all planes, so the expected planes are cleared.
        std::vector<grid> want = planes_of(src);
        if (flags == 0)
            for (grid &g : want)
                std::fill(g.begin(), g.end(), 0);
        FUZZ_CHECK(planes_of(copy.get()) == want);
    }
    const int type = in.byte() < 200 ? (in.flag() ? IMX_TYPE_BINARY : IMX_TYPE_U8) : in.edgy_int();
    const int layout = in.byte() < 200 ? (in.flag() ? IMX_LAYOUT_SINGLE : IMX_LAYOUT_PLANAR3) : in.edgy_int();
    // Negative sizes must be refused, while 0 is a valid width or height.
    const int w = static_cast<int>(in.range(-3, 70)), h = static_cast<int>(in.range(-3, 70));
    const int cflags = in.byte() < 250 ? 0 : in.edgy_int();
    image_ptr made(imx_image_create(in.edgy_int(), in.edgy_int(), type, layout, w, h, cflags));
    // Binary images come in the single layout alone; U8 images may be single or planar.
    const bool valid = cflags == 0 && w >= 0 && h >= 0 &&
                       ((type == IMX_TYPE_BINARY && layout == IMX_LAYOUT_SINGLE) ||
                        (type == IMX_TYPE_U8 && (layout == IMX_LAYOUT_SINGLE || layout == IMX_LAYOUT_PLANAR3)));
    FUZZ_CHECK(valid == (made != nullptr));
    if (made) {
        FUZZ_CHECK(imx_image_get_width(made.get()) == w && imx_image_get_height(made.get()) == h);
        FUZZ_CHECK(imx_image_get_time(made.get()) == 0);
        // A new image must start as zeros, row padding included.
        for (const grid &g : planes_of(made.get()))
            FUZZ_CHECK(std::all_of(g.begin(), g.end(), [](uint8_t b) { return b == 0; }));
        // The image joins the pool for later steps while the pool holds fewer than six; otherwise
        // it is freed on return.
        if (imgs.all.size() < 6)
            imgs.all.push_back(std::move(made));
    }
}

void op_clear(fuzz::input &in, images &imgs) {
    imx_image *img = imgs.pick_mutable(in);
    const int channel = static_cast<int>(in.range(-1, 3));
    const int op = in.byte() < 240 ? IMX_LOGIC_CLEAR : in.edgy_int();
    if (!img) {
        imx_logic_single(img, channel, op);
        return;
    }
    // Builds the expected planes first. Clearing must zero the chosen channel with its padding,
    // and an unknown operation or missing channel must change nothing.
    std::vector<grid> want = planes_of(img);
    imx_logic_single(img, channel, op);
    if (op == IMX_LOGIC_CLEAR && channel >= 0 && channel < static_cast<int>(want.size()))
        std::fill(want[channel].begin(), want[channel].end(), 0);
    FUZZ_CHECK(planes_of(img) == want);
}

void op_pixel_primitives(fuzz::input &in) {
    uint8_t buf[64];
    for (auto &b : buf)
        b = in.byte();
    const int stride = static_cast<int>(in.range(0, 16));
    const int bit_offset = static_cast<int>(in.range(0, 40));
    // x may be negative, but not below -bit_offset, so the bit position counted from the row's
    // start is never below 0.
    const int x = static_cast<int>(in.range(-bit_offset, 100)), y = static_cast<int>(in.range(0, 8));
    // An offset of 10 and x = -3 give position 7, the top bit of the row's first byte.
    const int64_t pos = int64_t{bit_offset} + x;
    const int64_t at = int64_t{y} * stride + (pos >> 3);
    // Positions beyond the 64 bytes are skipped before the call, so each write lands inside buf.
    if (at >= 0 && at < 64) {
        uint8_t want[64];
        std::memcpy(want, buf, sizeof buf);
        const int value = in.flag();
        pxl_pixel_set_bin(buf, stride, bit_offset, x, y, value);
        // One bit changes; comparing the whole buffer shows that the other bits of the byte are
        // kept.
        want[at] = static_cast<uint8_t>((want[at] & ~(1u << (pos & 7))) | (value << (pos & 7)));
        FUZZ_CHECK(std::memcmp(buf, want, sizeof buf) == 0);
        FUZZ_CHECK(pxl_pixel_get_bin(buf, stride, bit_offset, x, y) == value);
    }
    // A negative x can still fall inside the buffer on a later row: y = 2, stride 16 and x = -5
    // give byte 27.
    const int64_t at8 = int64_t{y} * stride + x;
    if (at8 >= 0 && at8 < 64) {
        const int value = in.edgy_int();
        pxl_pixel_set_u8(buf, stride, x, y, value);
        // The value is cut to its low byte, not clamped: 1000 is stored as 232.
        FUZZ_CHECK(buf[at8] == static_cast<uint8_t>(value));
        FUZZ_CHECK(pxl_pixel_get_u8(buf, stride, x, y) == static_cast<uint8_t>(value));
    }
}

// Watches on local variables, under names and with texts from the input.
void op_watch(fuzz::input &in) {
    static int int_var;
    static float float_var;
    static int q16_var;
    static imx_image *image_var;
    // Compared again at the end, so that the operation leaves the list of watches as long as it
    // found it.
    const int count_before = imx_watch_count();
    const std::string name = in.text(24);
    const uint8_t which = in.byte() % 4;
    void *addr = which == 0   ? static_cast<void *>(&int_var)
                 : which == 1 ? static_cast<void *>(&float_var)
                 : which == 2 ? static_cast<void *>(&q16_var)
                              : static_cast<void *>(&image_var);
    const int type = which == 0   ? IMX_WATCH_INT
                     : which == 1 ? IMX_WATCH_FLOAT
                     : which == 2 ? IMX_WATCH_Q16_SECONDS
                                  : IMX_WATCH_IMAGE;
    // The natural size is 4 bytes, or that of a pointer for the image watch; other sizes are tried
    // to see that assignment refuses them.
    const int size = in.byte() < 240 ? static_cast<int>(which == 3 ? sizeof(void *) : 4) : in.edgy_int();
    int_var = in.raw<int>();
    float_var = in.raw<float>();
    q16_var = in.raw<int>();
    image_var = nullptr;
    // Registration must succeed for any name, the empty one included, and for odd sizes too.
    FUZZ_CHECK(imx_watch_register(addr, type, size, 0, 0, 1, 1, "fuzz", name.c_str()) == 0);
    FUZZ_CHECK(imx_watch_count() == count_before + 1);
    FUZZ_CHECK(imx_watch_find(name.c_str()) == addr);

    for (int k = 0; k < 3; ++k) {
        const std::string text = in.flag() ? in.text(20) : std::to_string(in.edgy_int());
        uint8_t before[sizeof(void *)];
        // A snapshot of the variable, so that a refused assignment can be shown to have left it
        // alone.
        std::memcpy(before, addr, which == 3 ? sizeof(void *) : 4);
        const int r = imx_watch_assign(name.c_str(), text.c_str());
        FUZZ_CHECK(r == 0 || r == -1);
        if (which >= 2 || size != 4)
            FUZZ_CHECK(r == -1); // read-only kinds and odd sizes are never written
        if (r == -1) {
            FUZZ_CHECK(std::memcmp(before, addr, which == 3 ? sizeof(void *) : 4) == 0);
            continue;
        }
        // From here on the watch is an int or a float of size 4, since the other cases were
        // refused above. Four bytes are therefore enough to compare.
        FUZZ_CHECK(!text.empty());
        // What was written reads back, and its text assigns the same value.
        char shown[64];
        const int len = imx_watch_format(name.c_str(), shown, sizeof shown);
        FUZZ_CHECK(len > 0 && shown[len] == '\0' && static_cast<size_t>(len) == std::strlen(shown));
        uint8_t written[4];
        std::memcpy(written, addr, 4);
        if (which == 0)
            FUZZ_CHECK(std::string(shown) == std::to_string(int_var));
        // Assigning the printed text must succeed and, as checked below, bring back the same four
        // bytes, so printing loses no precision.
        FUZZ_CHECK(imx_watch_assign(name.c_str(), shown) == 0);
        // NaN has many bit patterns and its text need not name which one, so the bytes are not
        // compared.
        if (which == 1 && std::isnan(float_var))
            continue;
        FUZZ_CHECK(std::memcmp(written, addr, 4) == 0);
    }
    // Formatting within any capacity: all or nothing.
    const int capacity = static_cast<int>(in.range(-1, 40));
    char text[48];
    // The fill shows whether a failed call wrote anything: all 48 bytes must still be '#'.
    std::memset(text, '#', sizeof text);
    const int len = imx_watch_format(name.c_str(), capacity >= 0 ? text : nullptr, capacity);
    if (len >= 0) {
        // len must be less than the capacity, because the closing 0 needs a place as well; a
        // capacity of 5 holds at most 4 characters.
        FUZZ_CHECK(len < capacity && text[len] == '\0');
    } else {
        FUZZ_CHECK(std::all_of(text, text + sizeof text, [](char c) { return c == '#'; }));
    }
    imx_watch_unregister(addr);
    FUZZ_CHECK(imx_watch_count() == count_before);
    // The name may still lead to something else, but no longer to this variable.
    FUZZ_CHECK(imx_watch_find(name.c_str()) == nullptr || imx_watch_find(name.c_str()) != addr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::input in(data, size);
    images imgs;
    // Images are built before any operation is chosen, so there is at least one to pick from.
    const int nimages = static_cast<int>(in.range(1, 3));
    for (int i = 0; i < nimages; ++i)
        imgs.all.push_back(make_image(in));
    // Twelve steps bound the time of a run. A step that starts with few bytes left still
    // completes, reading zeros.
    for (int step = 0; step < 12 && !in.empty(); ++step) {
        // Byte 20 gives 7, the line rasteriser; the remainder 12 falls to the default, the
        // watches.
        switch (in.byte() % 13) {
        case 0: op_morph(in, imgs); break;
        case 1: op_segment(in, imgs); break;
        case 2: op_and(in, imgs); break;
        case 3: op_box(in, imgs); break;
        case 4: op_stat(in, imgs); break;
        case 5: op_fade(in, imgs); break;
        case 6: op_set_pixel(in, imgs); break;
        case 7: op_rasterize(in); break;
        case 8: op_import(in, imgs); break;
        case 9: op_copy_create(in, imgs); break;
        case 10: op_clear(in, imgs); break;
        case 11: op_pixel_primitives(in); break;
        default: op_watch(in); break;
        }
    }
    return 0;
}
