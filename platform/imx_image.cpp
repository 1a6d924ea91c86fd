// Image records: creation, copies, deletion and the geometry queries.
#include "imx_internal.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The record and its planes in one block: one allocation per image. The
// planes are zeroed unless the caller overwrites every byte of them.
imx_image *image_block(int x, int y, int type, int channels, int width, int height, bool zeroed) {
    if (width < 0 || height < 0)
        return nullptr;
    const int64_t stride = type == IMX_TYPE_BINARY ? (static_cast<int64_t>(width) + 63) / 64 * 8
                                                   : (static_cast<int64_t>(width) + 7) / 8 * 8;
    const uint64_t plane = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    const uint64_t header = (sizeof(imx_image) + 15) / 16 * 16;
    if (stride > std::numeric_limits<int>::max() ||
        plane > (std::numeric_limits<size_t>::max() - header) / 4)
        return nullptr;
    const uint64_t total = header + plane * static_cast<uint64_t>(channels);
    void *block = zeroed ? std::calloc(1, static_cast<size_t>(total)) : std::malloc(static_cast<size_t>(total));
    if (!block)
        return nullptr;
    auto *img = static_cast<imx_image *>(block);
    img->x = x;
    img->y = y;
    img->width = width;
    img->height = height;
    img->type = type;
    img->channels = channels;
    img->stride = static_cast<int>(stride);
    img->time = 0;
    img->plane_bytes = static_cast<size_t>(plane);
    img->pixels = static_cast<uint8_t *>(block) + header;
    return img;
}

} // namespace

namespace imx_detail {

imx_image *image_alloc(int x, int y, int type, int channels, int width, int height) {
    return image_block(x, y, type, channels, width, height, true);
}

} // namespace imx_detail

using namespace imx_detail;

extern "C" {

int imx_image_get_type_c(const imx_image *image, int channel) {
    if (!image || channel < 0 || channel >= image->channels)
        return -1;
    return image->type;
}

int64_t imx_image_get_time(const imx_image *image) { return image ? image->time : 0; }

void imx_image_set_time(imx_image *image, int64_t nanoseconds) {
    if (image)
        image->time = nanoseconds;
}

int imx_image_get_xpos(const imx_image *image) { return image ? image->x : 0; }
int imx_image_get_ypos(const imx_image *image) { return image ? image->y : 0; }
int imx_image_get_width(const imx_image *image) { return image ? image->width : 0; }
int imx_image_get_height(const imx_image *image) { return image ? image->height : 0; }

imx_image *imx_image_create(int x, int y, int type, int layout, int width, int height, int flags) {
    if (flags != 0)
        return nullptr;
    int channels;
    if (type == IMX_TYPE_BINARY && layout == IMX_LAYOUT_SINGLE)
        channels = 1;
    else if (type == IMX_TYPE_U8 && layout == IMX_LAYOUT_SINGLE)
        channels = 1;
    else if (type == IMX_TYPE_U8 && layout == IMX_LAYOUT_PLANAR3)
        channels = 3;
    else
        return nullptr;
    return image_alloc(x, y, type, channels, width, height);
}

imx_image *imx_image_copy(const imx_image *source, int flags, int reserved) {
    (void)reserved;
    if (!source || (flags != 0 && flags != IMX_COPY_PIXELS))
        return nullptr;
    // A pixel copy writes every byte of the planes, padding included, so
    // zeroing them first would only double the memory traffic.
    const bool pixels = flags == IMX_COPY_PIXELS;
    imx_image *img = image_block(source->x, source->y, source->type, source->channels, source->width,
                                 source->height, !pixels);
    if (!img)
        return nullptr;
    img->time = source->time;
    if (pixels && img->plane_bytes)
        std::memcpy(img->pixels, source->pixels, img->plane_bytes * static_cast<size_t>(img->channels));
    return img;
}

void imx_image_delete(imx_image *image) { std::free(image); }

const void *imx_image_read_pixels_c(const imx_image *image, int channel, int *stride) {
    if (!image || channel < 0 || channel >= image->channels) {
        if (stride)
            *stride = 0;
        return nullptr;
    }
    if (stride)
        *stride = image->stride;
    return image->pixels + image->plane_bytes * static_cast<size_t>(channel);
}

void *imx_image_write_pixels_c(imx_image *image, int channel, int *stride) {
    return const_cast<void *>(imx_image_read_pixels_c(image, channel, stride));
}

} // extern "C"
