/* imx_internal.h - private to the image library: the image record and
 * helpers shared by its modules. Not installed. */
#ifndef IMX_INTERNAL_H
#define IMX_INTERNAL_H

#include "imx.h"

#include <cstddef>
#include <cstdint>

struct imx_image {
    int x, y; /* position in the frame */
    int width, height;
    int type;           /* IMX_TYPE_BINARY or IMX_TYPE_U8 */
    int channels;       /* 1 or 3 */
    int stride;         /* bytes per row, a multiple of 8 */
    int64_t time;       /* nanoseconds */
    size_t plane_bytes; /* stride * height */
    uint8_t *pixels;    /* channels planes of plane_bytes, 8-byte aligned */
};

namespace imx_detail {

/* Allocates an image record and its zeroed planes in one block; NULL when
 * the sizes are out of range or memory runs out. */
imx_image *image_alloc(int x, int y, int type, int channels, int width, int height);

/* Row r of a binary channel as 64-bit words. */
inline uint64_t *row_words(imx_image *img, int r) {
    return reinterpret_cast<uint64_t *>(img->pixels + static_cast<size_t>(r) * img->stride);
}
inline const uint64_t *row_words(const imx_image *img, int r) {
    return reinterpret_cast<const uint64_t *>(img->pixels + static_cast<size_t>(r) * img->stride);
}
inline int words_per_row(const imx_image *img) { return img->stride / 8; }

inline bool has_channel(const imx_image *img, int channel) { return img && channel >= 0 && channel < img->channels; }

inline uint8_t *plane_of(imx_image *img, int channel) {
    return img->pixels + img->plane_bytes * static_cast<size_t>(channel);
}
inline const uint8_t *plane_of(const imx_image *img, int channel) {
    return img->pixels + img->plane_bytes * static_cast<size_t>(channel);
}

} // namespace imx_detail

#endif
