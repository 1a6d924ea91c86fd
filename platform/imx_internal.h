/* imx_internal.h - private to the image library: the image record and
 * helpers shared by its modules. Not installed. */
#ifndef IMX_INTERNAL_H
#define IMX_INTERNAL_H

#include "imx.h"

#include <cstddef>
#include <cstdint>

/* Row r of a packed binary image: words [first, first + count) of the row,
 * stored from word `start` of the image's words, count being the next row's
 * start less this one's; every other word is 0. */
struct imx_row_span {
    uint32_t start;
    int32_t first;
};

struct imx_image {
    int x, y; /* position in the frame */
    int width, height;
    int type;            /* IMX_TYPE_BINARY or IMX_TYPE_U8 */
    int channels;        /* 1 or 3 */
    int stride;          /* bytes per row, a multiple of 8 */
    uint8_t form;        /* imx_detail::form_dense, form_packed or form_unpacked */
    uint8_t spans_known; /* dense binary: the row spans after the plane hold */
    int64_t time;        /* nanoseconds */
    size_t plane_bytes;  /* stride * height */
    /* Dense: channels planes of plane_bytes, 8-byte aligned, in the record's
     * block. Packed: NULL, or the plane made from the rows on first use (a
     * separate block, published atomically). Unpacked: that plane, now the
     * pixels. */
    uint8_t *pixels;
    /* Packed and unpacked: height + 1 spans in the record's block (the last
     * one's start is the number of words), then the words. NULL: dense. */
    imx_row_span *rows;
};

namespace imx_detail {

/* A binary image whose box is mostly empty (a diagonal stripe's box is the
 * frame) keeps only the words of each row that hold its pixels. A packed
 * image written through a pixel pointer becomes unpacked: the plane it was
 * given is its pixels from then on. */
enum : uint8_t { form_dense = 0, form_packed = 1, form_unpacked = 2 };

inline bool is_packed(const imx_image *img) { return img->form == form_packed; }
inline const uint64_t *packed_words(const imx_image *img) {
    return reinterpret_cast<const uint64_t *>(img->rows + img->height + 1);
}
inline uint64_t *packed_words(imx_image *img) { return reinterpret_cast<uint64_t *>(img->rows + img->height + 1); }
inline int64_t packed_total(const imx_image *img) { return img->rows[img->height].start; }
inline int span_count(const imx_image *img, int r) {
    return static_cast<int>(img->rows[r + 1].start - img->rows[r].start);
}

/* Worth packing: the box's words are many, and more than 4 times the
 * packed ones (a span costs one word). */
inline bool pack_pays(int64_t box_words, int64_t rows, int64_t words) {
    constexpr int64_t kMinBoxWords = 2048; // 16 KiB
    return box_words >= kMinBoxWords && box_words > 4 * (words + rows + 1) && words <= UINT32_MAX;
}

/* A packed binary image of `words` words, zeroed unless the caller writes
 * every one, the total set; the caller sets every row's span, in order.
 * NULL when the sizes are out of range or memory runs out. */
imx_image *packed_alloc(int x, int y, int width, int height, int64_t words, bool zeroed = true);

/* The dense plane of channel 0 of any image, made from the rows on first
 * use for a packed one; NULL when that needs memory there is not. Safe on
 * one image from several threads. */
const uint8_t *dense_pixels(const imx_image *img);

/* A packed image becomes unpacked, so it can be written through its plane;
 * false when memory runs out (it stays packed then). */
bool make_writable(imx_image *img);

/* A dense binary image of some width keeps, after its plane, one span per
 * row: the 64-bit words from its first to its last non-zero one, empty
 * (lo >= hi) for an empty row. The import writes them as it packs the rows
 * and sets spans_known; every other write clears it (make_writable and the
 * clearing), so that the clean-up need not scan the rows. */
struct imx_word_span {
    int32_t lo, hi;
};
inline size_t span_bytes(int type, int width, int height) {
    return type == IMX_TYPE_BINARY && width > 0 ? static_cast<size_t>(height) * sizeof(imx_word_span) : 0;
}
inline imx_word_span *row_spans(imx_image *img) {
    return reinterpret_cast<imx_word_span *>(img->pixels + img->plane_bytes);
}
/* The spans when they hold, NULL otherwise. */
inline const imx_word_span *known_spans(const imx_image *img) {
    return img->form == form_dense && img->spans_known ? row_spans(const_cast<imx_image *>(img)) : nullptr;
}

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
