/* imx.h - image library: bit-packed binary and 8-bit images, whole-image
 * operations, and a process-wide registry of named watches.
 *
 * Binary channels are bit-packed: row y starts at byte y * stride, pixel x is
 * bit (x % 8), least significant first, of byte x / 8. The stride is a
 * multiple of 8 bytes so rows can be processed as 64-bit words; bits past the
 * width are always 0. 8-bit channels are planar, one byte per pixel, and the
 * channels of one image share one stride.
 *
 * Every image returned by imx_image_create, imx_image_copy, imx_morph,
 * imx_segment and imx_logic_double belongs to the caller and is released
 * with imx_image_delete. No function here keeps a pointer it was given.
 *
 * Out of memory, a call fails as its comment says and keeps nothing; none
 * aborts. Morphology, segmentation and image deletion keep per-thread
 * storage for the next call; a thread's is freed when the thread ends (the
 * main thread's at exit). */
#ifndef IMX_H
#define IMX_H

#include <stdint.h>

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct imx_image imx_image;

/* Pixel type codes. */
enum { IMX_TYPE_BINARY = 4, IMX_TYPE_U8 = 9 };
/* Channel layouts: one channel, or three planar channels 0, 1, 2. */
enum { IMX_LAYOUT_SINGLE = 1, IMX_LAYOUT_PLANAR3 = 5 };
/* imx_image_copy flag: copy the pixels too (0 copies geometry only). */
enum { IMX_COPY_PIXELS = 256 };
/* imx_morph: square structuring element; closing and opening. */
enum { IMX_SHAPE_SQUARE = 76, IMX_MORPH_OPEN = 71, IMX_MORPH_CLOSE = 72 };
/* imx_segment: 8-connected regions of set pixels. */
enum { IMX_CONNECT_8 = 14 };
/* imx_stat_single: mean of a channel as a Q16 fraction of full scale. */
enum { IMX_STAT_MEAN = 50 };
/* imx_logic_double: AND by frame position; imx_logic_single: clear. */
enum { IMX_LOGIC_AND = 19, IMX_LOGIC_CLEAR = 15 };
/* imx_pixop_single: fade 8-bit pixels toward a level. */
enum { IMX_PIXOP_FADE = 41 };
/* Watch type codes. */
enum { IMX_WATCH_Q16_SECONDS = 16, IMX_WATCH_INT = 33, IMX_WATCH_FLOAT = 35, IMX_WATCH_IMAGE = 36 };

/* Queries. The type query gives -1 for a NULL image or a missing channel;
 * the other getters give 0 for a NULL image. */
PLATFORM_API int imx_image_get_type_c(const imx_image *image, int channel);
PLATFORM_API int64_t imx_image_get_time(const imx_image *image);
PLATFORM_API void imx_image_set_time(imx_image *image, int64_t nanoseconds);
PLATFORM_API int imx_image_get_xpos(const imx_image *image);
PLATFORM_API int imx_image_get_ypos(const imx_image *image);
PLATFORM_API int imx_image_get_width(const imx_image *image);
PLATFORM_API int imx_image_get_height(const imx_image *image);

/* A new image at frame position (x, y), all pixels 0, timestamp 0. Sizes of
 * 0 are allowed. NULL for another type, layout or flags, a negative size, or
 * no memory. type/layout: 4/1 binary, 9/1 or 9/5 8-bit. flags must be 0. */
PLATFORM_API imx_image *imx_image_create(int x, int y, int type, int layout, int width, int height, int flags);
/* flags 256: same position, size, channels, pixels and timestamp; flags 0:
 * the same geometry and timestamp with all pixels 0. NULL on failure. */
PLATFORM_API imx_image *imx_image_copy(const imx_image *source, int flags, int reserved);
/* Accepts NULL. */
PLATFORM_API void imx_image_delete(imx_image *image);

/* Closing (72) or opening (71) of a binary image with a size x size square
 * (shape 76) centred on the pixel. Outside the image nothing is set for the
 * dilation and everything is set for the erosion. size must be odd and >= 1;
 * 1 is the identity. flags must be 0. The result has the source's position,
 * size and timestamp. NULL for bad arguments or no memory. */
PLATFORM_API imx_image *imx_morph(const imx_image *source, int shape, int operation, int size, int flags);
/* 8-connected regions (connectivity 14) of a binary image. Returns n >= 0 and
 * stores a malloc'd array of n new images (NULL allowed when n is 0), each
 * placed and sized as its region's bounding box in the frame, holding exactly
 * that region, with the source's timestamp, in raster order of each region's
 * first pixel. On failure returns -1, stores NULL and leaks nothing. */
PLATFORM_API int imx_segment(const imx_image *source, int connectivity, imx_image ***segments, int flags);
/* Mean of a channel (statistic 50) as a Q16 fraction of full scale. For a
 * binary image (count * 65536 + N / 2) / N, N = width * height; for an 8-bit
 * channel (sum * 65536 + 255 * N / 2) / (255 * N). 0 for an empty image,
 * another channel or statistic, or NULL. */
PLATFORM_API int imx_stat_single(const imx_image *image, int channel, int statistic);
/* AND (19) by frame position: NULL when the two rectangles do not intersect,
 * else a new binary image covering exactly the intersection. dx, dy must be
 * 0. NULL for other arguments or no memory. */
PLATFORM_API imx_image *imx_logic_double(const imx_image *a, const imx_image *b, int dx, int dy, int operation);
/* Bounding box of the set pixels of channel 0: x, y (frame), width, height;
 * all four 0 when none is set. */
PLATFORM_API void imx_geom_box(const imx_image *image, int box[4]);
/* Operation 15: every pixel of the channel becomes 0. */
PLATFORM_API void imx_logic_single(imx_image *image, int channel, int operation);
/* Operation 41 (fade, 8-bit): every pixel v above the level arguments[0] (Q16
 * of full scale) moves toward it by arguments[1] / 65536 of the distance,
 * rounded, and by at least 1. */
PLATFORM_API void imx_pixop_single(imx_image *image, int channel, int operation, const int arguments[2]);
/* First byte of a channel and its stride in bytes; NULL and stride 0 for a
 * NULL image or a missing channel. A binary image whose box is mostly empty
 * (a region of imx_segment, an intersection of such regions, their copies)
 * may be kept as the words of each row that hold its pixels; its plane is
 * made on the first of these calls (safe from several threads at once), and
 * when memory runs out for it they give NULL and stride 0 too (a later call
 * tries again). After write_pixels, set_pixel or import_u8 the image keeps
 * that plane. The pointer write_pixels gives is for the writes that follow
 * it: after an import_u8 or a clear of the image, ask for it again before
 * writing, so that what the import learnt of the rows is dropped. */
PLATFORM_API const void *imx_image_read_pixels_c(const imx_image *image, int channel, int *stride);
PLATFORM_API void *imx_image_write_pixels_c(imx_image *image, int channel, int *stride);
/* Image-local coordinates; value is a Q16 fraction of full scale. Points
 * outside the image are ignored, and so is the write when the image's plane
 * cannot be made for lack of memory (see read_pixels). */
PLATFORM_API void imx_image_set_pixel_c(imx_image *image, int channel, int x, int y, int value);
/* Row `row` of a binary image as 64-bit words, without making its plane:
 * returns word *first_word of the row and stores in *count how many follow
 * it (pixel 64 * (*first_word + k) + j is bit j of word k); every pixel of
 * the row outside those words is 0, and bits past the width are 0. NULL
 * with *first_word and *count 0 for a row without such words, a row outside
 * the image, or a NULL or non-binary image. Either output may be NULL. */
PLATFORM_API const uint64_t *imx_image_row_span(const imx_image *image, int row, int *first_word, int *count);
/* Number of set pixels of a binary image, without making its plane; -1 for
 * a NULL or non-binary image. */
PLATFORM_API int64_t imx_image_count_set(const imx_image *image);

/* Watch registry, process-wide and thread-safe, keyed by address.
 * Registering an address again replaces its entry. Returns 0, or -1 for a
 * NULL address or name or no memory. The name and file are copied. */
PLATFORM_API int imx_watch_register(void *address, int type, int size, int a, int b, int c, int line,
                                    const char *file, const char *name);
/* Unknown addresses are ignored. */
PLATFORM_API void imx_watch_unregister(void *address);
PLATFORM_API int imx_watch_count(void);
/* Address of the newest entry of that name, or NULL. */
PLATFORM_API void *imx_watch_find(const char *name);
/* Value as text (int "%d"; float "%.9g"; Q16 seconds as seconds "%.6f";
 * image geometry "640x480+0+0", width x height, x, y, or "none"),
 * NUL-terminated within capacity. Returns the length, or -1 for an unknown
 * name, a capacity too small, or an int, float or Q16 watch whose size is not
 * 4; text is unchanged then. An image watch holds an imx_image * whatever
 * size was registered. */
PLATFORM_API int imx_watch_format(const char *name, char *text, int capacity);
/* Parses text into an int or float watch (of size 4). 0, or -1 for an
 * unknown name, a read-only type (Q16 seconds, image) or text that does not
 * parse fully or is out of range (value unchanged). */
PLATFORM_API int imx_watch_assign(const char *name, const char *text);

/* Fills a binary image from one byte per pixel (non-zero sets). 0, or -1 for
 * a NULL or non-binary image or NULL pixels. */
PLATFORM_API int imx_image_import_u8(imx_image *image, const unsigned char *pixels, int stride);

/* Global debug flag, 0 at start; readers take it once per frame. */
PLATFORM_API extern volatile unsigned char imx_watch_debug;

#ifdef __cplusplus
}
#endif
#endif
