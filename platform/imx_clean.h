/* imx_clean.h - the image library's one-pass clean-up of a motion mask, for
 * the tracker's extraction; not installed. */
#ifndef IMX_CLEAN_H
#define IMX_CLEAN_H

#include "imx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The closing of source with close_size, then the opening of that with
 * open_size, then its 8-connected regions: what imx_morph(72, close_size),
 * imx_morph(71, open_size) on its result and imx_segment(14) on that give,
 * bit for bit, in one pass over the rows. A size of 1 skips its pass; sizes
 * must be odd and >= 1. *cleaned receives the cleaned image (source's
 * position, size and timestamp), *segments the array of regions (NULL when
 * there is none). Returns the region count; -1 for bad arguments or no
 * memory, with *cleaned and *segments NULL (when not NULL themselves). */
PLATFORM_API int imx_clean_segment(const imx_image *source, int close_size, int open_size, imx_image **cleaned,
                                   imx_image ***segments);

/* Non-zero when morph and segment are this library's imx_morph and
 * imx_segment, so that imx_clean_segment stands for calls to them. */
PLATFORM_API int imx_clean_covers(imx_image *(*morph)(const imx_image *, int, int, int, int),
                                  int (*segment)(const imx_image *, int, imx_image ***, int));

/* Code path of imx_clean_segment. path 0: portable, in the machine's word;
 * 1: AVX2 where the processor has it (x86-64); 2: portable in 32-bit words
 * (what a 32-bit target runs); negative: no change. The first call of the
 * clean-up picks AVX2 where it can. Returns the path now in use; for tests
 * and benchmarks. */
PLATFORM_API int imx_clean_path(int path);

#ifdef __cplusplus
}
#endif
#endif
