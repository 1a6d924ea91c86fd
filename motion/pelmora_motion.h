/* pelmora_motion.h - motion masks from 8-bit luma frames, for the tracker.
 *
 * A motion model keeps a background estimate of a fixed camera's view and
 * turns each luma frame into the tracker's binary mask: a pixel is set when
 * it differs from the background by more than the model expects there.
 * Every computation is integer and the model holds no random state, so a
 * sequence of frames gives the same masks on every machine.
 *
 * The model, per pixel (a sigma-delta estimator):
 *  mean M    steps by one grey level toward the frame at each update of the
 *            pixel: every PERIOD frames for a background pixel, every
 *            PERIOD * STOPPED frames for a foreground one (see stopped
 *            objects below).
 *  spread V  steps by one toward FACTOR * |frame - M| at every second
 *            update of the pixel, kept between FLOOR and 254: about FACTOR
 *            mean deviations.
 *  jitter    the frame is compared with the lowest and highest M within
 *            JITTER pixels (a square), so an edge moved by the camera by up
 *            to that many pixels still matches the background.
 *  test      foreground where frame < min(M) - V or frame > max(M) + V.
 * A pixel's updates are spread over the frames by rows (row y is updated in
 * the frames where (frame + y) is a multiple of PERIOD), so every frame
 * costs the same.
 *
 * Warm-up: the first WARMUP frames after a start learn and report no
 * motion: M starts as the first frame, then every pixel is updated in every
 * frame as background, M by a quarter of the difference (at least one
 * level), so what the first frame showed has faded by the warm-up's end.
 *
 * Stopped objects: a foreground pixel learns (M and V) STOPPED times slower
 * than a background one. An object that stops keeps being reported while M
 * under it moves toward it and V grows; with contrast C against a spread V
 * it is absorbed after about 2 / 3 * (C - V) * PERIOD * STOPPED frames
 * (C = 60, V = 20 and the defaults: 427 frames, 17 s at 25 fps). When it
 * leaves, the place it stood is reported until M learns the background back
 * (at the foreground rate, since it is foreground now). STOPPED 0 never
 * absorbs: a foreground pixel then never learns, which also holds a
 * background that changed for good (a moved chair) as motion until a
 * global change re-learns the frame.
 *
 * Sudden global changes: when more than GLOBAL percent of the watched
 * pixels turn foreground in one frame (lights switched, the camera's
 * exposure), the model takes that frame as its background (M = frame, V
 * kept) and reports no motion for it.
 *
 * Ignore mask: pixels the host marks are never reported, and do not count
 * among the watched pixels of the global test.
 *
 * Memory: four bytes per pixel, plus a few rows, allocated when the frame
 * size is first seen or changes; no allocation per frame after that.
 *
 * Errors: every call that can fail returns a negative PELMORA_MOTION_E*
 * code and then has changed nothing (the model, the options and the
 * destination image are as before the call). No call aborts.
 *
 * Threads: a model is used by one thread at a time; different models are
 * independent.
 *
 * Chroma planes (for shadows) will come as a further apply call taking them
 * beside the luma; the calls here keep their meaning. */
#ifndef PELMORA_MOTION_H
#define PELMORA_MOTION_H

#include <stddef.h>

#include "imx.h"

#ifndef PELMORA_MOTION_API
#define PELMORA_MOTION_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of pelmora_motion_apply: a combination of these flags (0 for an
 * ordinary frame)... */
#define PELMORA_MOTION_LEARNING 1  /* a warm-up frame: the mask is empty */
#define PELMORA_MOTION_RESTARTED 2 /* the size differs from the last frame's: the model started again */
#define PELMORA_MOTION_RELEARNED 4 /* a global change: the frame became the background, the mask is empty */
/* ... or one of these errors. */
#define PELMORA_MOTION_EINVAL (-1) /* a bad argument */
#define PELMORA_MOTION_ENOMEM (-2) /* no memory */

/* Options (pelmora_motion_set_option), with their defaults and ranges. */
#define PELMORA_MOTION_WARMUP 1  /* frames learnt before motion is reported: 25, 1..100000 */
#define PELMORA_MOTION_PERIOD 2  /* frames between updates of a background pixel: 4, 1..64 */
#define PELMORA_MOTION_FACTOR 3  /* mean deviations that make motion (lower is more sensitive): 2, 1..8 */
#define PELMORA_MOTION_FLOOR 4   /* the least difference that is motion, grey levels: 12, 1..254 */
#define PELMORA_MOTION_JITTER 5  /* pixels of camera shake tolerated: 1, 0..3 */
#define PELMORA_MOTION_STOPPED 6 /* a foreground pixel learns this many times slower: 4, 0 (never)..64 */
#define PELMORA_MOTION_GLOBAL 7  /* percent of watched pixels that is a global change: 40, 1..100 (100 never) */

/* Frames past this many pixels are refused (four bytes each). */
#define PELMORA_MOTION_MAX_PIXELS (1 << 28)

typedef struct pelmora_motion pelmora_motion;

/* A model with the default options and no frame yet; NULL when memory runs
 * out. */
PELMORA_MOTION_API pelmora_motion *pelmora_motion_create(void);
/* Accepts NULL. */
PELMORA_MOTION_API void pelmora_motion_delete(pelmora_motion *motion);

/* Sets an option. Returns 0, or PELMORA_MOTION_EINVAL for a NULL model, an
 * unknown option or a value out of its range.
 * 1. WARMUP and GLOBAL apply from the next frame; a warm-up under way ends
 *    after WARMUP frames counted from its start. PERIOD and STOPPED apply
 *    from the next frame too and restart the spread of row updates over
 *    the frames (the learnt background is kept).
 * 2. FACTOR, FLOOR and JITTER reach a row at its next update (within
 *    PERIOD frames; FACTOR and FLOOR through V, at its next step). */
PELMORA_MOTION_API int pelmora_motion_set_option(pelmora_motion *motion, int option, int value);
/* The option's value, or PELMORA_MOTION_EINVAL for a NULL model or an
 * unknown option. */
PELMORA_MOTION_API int pelmora_motion_get_option(const pelmora_motion *motion, int option);

/* Sets the pixels never reported: `mask` holds height rows of width bytes,
 * row y at mask + y * stride (stride may be negative, |stride| >= width); a
 * non-zero byte ignores its pixel. NULL clears the ignore mask (width,
 * height and stride are not used then). Returns 0 or a negative error:
 * EINVAL for a NULL model, sizes below 1 or past PELMORA_MOTION_MAX_PIXELS,
 * |stride| < width; ENOMEM.
 * 1. The mask belongs to its size. When the model has another size (or none
 *    yet), the model starts again at the mask's size and the next frame of
 *    that size begins a warm-up. A frame of another size restarts the model
 *    and drops the mask.
 * 2. Setting a mask keeps what the model has learnt of the other pixels;
 *    a pixel no longer ignored starts with the least spread (FLOOR). */
PELMORA_MOTION_API int pelmora_motion_set_ignore(pelmora_motion *motion, const unsigned char *mask, int width,
                                                 int height, int stride);

/* One frame: `src` holds height rows of width luma bytes, row y at src + y *
 * stride (stride may be negative, |stride| >= width). The mask is written
 * into `dst`, a binary image (IMX_TYPE_BINARY) of the same width and height:
 * each pixel is set for motion and cleared otherwise (its position and time
 * are not touched). Returns the PELMORA_MOTION_LEARNING, _RESTARTED and
 * _RELEARNED flags that apply, or a negative error: EINVAL for a NULL model,
 * source or image, sizes below 1 or past PELMORA_MOTION_MAX_PIXELS,
 * |stride| < width, an image that is not binary or not of the frame's size;
 * ENOMEM when the model for a new size, or the image's plane, cannot be
 * allocated.
 * 1. The first frame, and the first after a size change (which also drops
 *    the ignore mask and reports RESTARTED), start the model: M is the frame
 *    and a warm-up begins.
 * 2. After an ENOMEM for a new size, the model of the old size is kept. */
PELMORA_MOTION_API int pelmora_motion_apply(pelmora_motion *motion, const unsigned char *src, int width, int height,
                                            int stride, imx_image *dst);

/* Frames since the model last started (the warm-up's included), 0 before
 * the first; 0 for NULL. */
PELMORA_MOTION_API long long pelmora_motion_frames(const pelmora_motion *motion);

#ifdef __cplusplus
}
#endif
#endif
