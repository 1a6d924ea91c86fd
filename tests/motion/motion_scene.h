// Private to the motion tests: luma frames, a model with its destination
// mask, and a generator that gives the same numbers on every machine.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "masks.h"
#include "pelmora_motion.h"

namespace motion_test {

// A fixed LCG: the standard library's distributions may differ between
// machines, and the digest table must not.
struct Lcg {
    uint32_t state;
    explicit Lcg(uint32_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

struct Frame {
    int w, h;
    std::vector<uint8_t> px;
    Frame(int width, int height) : w(width), h(height), px(static_cast<size_t>(width) * height, 0) {}
    uint8_t &at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
    // A rectangle of one level, clipped to the frame.
    void fill(int x0, int y0, int rw, int rh, uint8_t value) {
        for (int y = std::max(y0, 0); y < std::min(y0 + rh, h); ++y)
            for (int x = std::max(x0, 0); x < std::min(x0 + rw, w); ++x)
                at(x, y) = value;
    }
};

struct Model {
    pelmora_motion *m;
    image_ptr dst;
    int w = 0, h = 0;
    Model() : m(pelmora_motion_create()) {}
    Model(int width, int height) : m(pelmora_motion_create()) { resize(width, height); }
    ~Model() { pelmora_motion_delete(m); }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    void resize(int width, int height) {
        w = width;
        h = height;
        dst.reset(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
    }
    // The frame with `pad` bytes past each row (filled with 0xff, which a
    // reader past the width would see as motion).
    int apply(const Frame &f, int pad = 0) {
        const int stride = f.w + pad;
        std::vector<uint8_t> buf(static_cast<size_t>(stride) * f.h, 0xff);
        for (int y = 0; y < f.h; ++y)
            std::copy_n(f.px.begin() + static_cast<ptrdiff_t>(y) * f.w, f.w,
                        buf.begin() + static_cast<ptrdiff_t>(y) * stride);
        return pelmora_motion_apply(m, buf.data(), f.w, f.h, stride, dst.get());
    }
    // The frame stored bottom-up, given with a negative stride.
    int apply_flipped(const Frame &f) {
        std::vector<uint8_t> buf(f.px.size());
        for (int y = 0; y < f.h; ++y)
            std::copy_n(f.px.begin() + static_cast<ptrdiff_t>(y) * f.w, f.w,
                        buf.begin() + static_cast<ptrdiff_t>(f.h - 1 - y) * f.w);
        return pelmora_motion_apply(m, buf.data() + static_cast<ptrdiff_t>(f.h - 1) * f.w, f.w, f.h, -f.w, dst.get());
    }
    // The destination as one byte (0 or 1) per pixel.
    std::vector<uint8_t> mask() const {
        int stride = 0;
        const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(dst.get(), 0, &stride));
        std::vector<uint8_t> out(static_cast<size_t>(w) * h, 0);
        for (int y = 0; p && y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[static_cast<size_t>(y) * w + x] = (p[static_cast<size_t>(y) * stride + x / 8] >> (x % 8)) & 1;
        return out;
    }
    // No bit past the width is set.
    bool tail_clear() const {
        int stride = 0;
        const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(dst.get(), 0, &stride));
        for (int y = 0; p && y < h; ++y)
            for (int x = w; x < stride * 8; ++x)
                if ((p[static_cast<size_t>(y) * stride + x / 8] >> (x % 8)) & 1)
                    return false;
        return p != nullptr;
    }
};

} // namespace motion_test
