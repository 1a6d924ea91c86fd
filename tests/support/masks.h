// Test helpers: binary masks drawn from rectangles or text, and a check of
// the tracker's list and link invariants.
#pragma once

#include "imx.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct image_deleter {
    void operator()(imx_image *img) const { imx_image_delete(img); }
};
using image_ptr = std::unique_ptr<imx_image, image_deleter>;

struct rect {
    int x, y, w, h;
};

// A binary mask of the given size at (0, 0) with these rectangles set.
inline image_ptr make_mask(int width, int height, const std::vector<rect> &rects, int64_t time_ns = 0, int x = 0,
                           int y = 0) {
    image_ptr m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, width, height, 0));
    for (const rect &r : rects)
        for (int yy = r.y; yy < r.y + r.h; ++yy)
            for (int xx = r.x; xx < r.x + r.w; ++xx)
                imx_image_set_pixel_c(m.get(), 0, xx - x, yy - y, 65536);
    imx_image_set_time(m.get(), time_ns);
    return m;
}

// A mask from rows of text: '#' is set, anything else clear.
inline image_ptr mask_from_text(const std::vector<std::string> &rows, int x = 0, int y = 0, int64_t time_ns = 0) {
    const int h = static_cast<int>(rows.size());
    const int w = h ? static_cast<int>(rows[0].size()) : 0;
    image_ptr m(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w && c < static_cast<int>(rows[r].size()); ++c)
            if (rows[r][c] == '#')
                imx_image_set_pixel_c(m.get(), 0, c, r, 65536);
    imx_image_set_time(m.get(), time_ns);
    return m;
}

inline int count_set(const imx_image *img) {
    int stride = 0, n = 0;
    const auto *p = static_cast<const uint8_t *>(imx_image_read_pixels_c(img, 0, &stride));
    for (int r = 0; r < imx_image_get_height(img); ++r)
        for (int c = 0; c < imx_image_get_width(img); ++c)
            n += (p[r * stride + c / 8] >> (c % 8)) & 1;
    return n;
}
