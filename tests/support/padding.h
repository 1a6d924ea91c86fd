// Test helper: the bits past the width of a packed row stay 0.
#pragma once

#include "imx.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

// Every bit past the width of every row, up to the stride, is 0.
inline ::testing::AssertionResult padding_clear(const imx_image *img) {
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    int stride = 0;
    const auto *bits = static_cast<const unsigned char *>(imx_image_read_pixels_c(img, 0, &stride));
    for (int r = 0; r < h; ++r)
        for (int64_t c = w; c < int64_t{stride} * 8; ++c)
            if (bits[static_cast<size_t>(r) * stride + c / 8] >> (c % 8) & 1)
                return ::testing::AssertionFailure()
                       << "padding bit " << c << " of row " << r << " is set, width " << w;
    return ::testing::AssertionSuccess();
}
