/* pxl.h - single-pixel access to raw channel buffers and line rasterisation.
 * A pixel (x, y) is addressed from the buffer pointer and its row stride in
 * bytes alone; no bounds are checked. */
#ifndef PXL_H
#define PXL_H

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binary buffers: pixel x of row y is bit (bit_offset + x) % 8, least
 * significant first, of byte y * stride + (bit_offset + x) / 8. */
PLATFORM_API int pxl_pixel_get_bin(const void *buffer, int stride, int bit_offset, int x, int y);
PLATFORM_API void pxl_pixel_set_bin(void *buffer, int stride, int bit_offset, int x, int y, int value);
PLATFORM_API int pxl_pixel_get_u8(const void *buffer, int stride, int x, int y);
/* value is stored as its low 8 bits. */
PLATFORM_API void pxl_pixel_set_u8(void *buffer, int stride, int x, int y, int value);
/* Writes the n = max(|x1 - x0|, |y1 - y0|) chain-code digits ('0'..'7': 0 is
 * one column right, then counter-clockwise by 45 degrees, y down) of an
 * 8-connected line from (x0, y0) that ends exactly at (x1, y1), then a NUL;
 * buffer must hold n + 1 bytes. Returns n. A span above INT_MAX cannot be
 * returned: only the NUL is written and the result is 0. */
PLATFORM_API int pxl_rasterize_8conn(char *buffer, int x0, int y0, int x1, int y1);

#ifdef __cplusplus
}
#endif
#endif
