/* pelmora.h - blob tracking through binary motion masks.
 *
 * A host creates a tracker with four callbacks, hands it one binary motion
 * mask per frame with pelmora_analyze, and deletes it at the end. For each
 * frame the tracker cleans the mask (closing, then opening), splits it into
 * 8-connected blobs, links them to the previous frame's blobs and to recently
 * lost ones by mask overlap, and reports through the callbacks which track
 * every blob carries on, with its smoothed velocity.
 *
 * Times are the masks' timestamps in nanoseconds. Velocities are Q16 pixels
 * per second (65536 = one pixel per second). Track ids run from 1 to
 * 2147483647 and then start again at 1.
 *
 * Threads: a tracker is used by one thread at a time; separate trackers are
 * independent. Callbacks run synchronously inside pelmora_analyze, while
 * the frame is half done. A callback may use other trackers freely. On its
 * own tracker, pelmora_analyze is refused (see there) and pelmora_delete
 * waits for the end of the frame (see there).
 *
 * Memory: when an allocation fails, the call fails as its comment says
 * (pelmora_create gives NULL, pelmora_analyze 0 with the frame undone);
 * nothing else aborts, and the next call works. Each thread that analyses
 * keeps some scratch memory for the next frame; it is freed when the
 * thread ends. */
#ifndef PELMORA_H
#define PELMORA_H

#include "imx.h"

#ifndef PELMORA_API
#define PELMORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, written only here: the build reads these three
 * lines, and the packages and every front-end's version come from them. */
#define PELMORA_VERSION_MAJOR 1
#define PELMORA_VERSION_MINOR 0
#define PELMORA_VERSION_PATCH 0

/* Parameters, copied at creation. All values are stored as given; every int
 * is accepted, INT_MIN and INT_MAX included. Each default is the constant
 * named after the field (PELMORA_DEFAULT_MIN_SEPARATION, ...) below.
 *  min_separation  size of the closing that joins nearby regions; below 2
 *                  skips it; an even size acts as the next odd one.
 *                  A size beyond the mask acts like one just covering it:
 *                  the closing fills the whole mask once one pixel is set.
 *  min_size        size of the opening that removes small regions; below 2
 *                  skips it; even acts as the next odd one. Beyond the
 *                  mask, the opening empties it unless every pixel is set.
 *  min_history     frames a track must have been followed before it is
 *                  reported. 0 or less reports every blob from its first
 *                  frame; INT_MAX reports nothing, not even ends.
 *  hold_time       frames a lost blob waits for a blob to pick its track up
 *                  again; 0 or less acts as 1 (ended at once). A huge
 *                  value keeps lost blobs, and the association work they
 *                  cost, until they are picked up or the tracker ends.
 *  velocity_update weight of each new velocity measurement; read only at
 *                  creation. NaN acts as 0 (velocities keep their start
 *                  value, 0); from 32768 up, or -32768 down, the Q16 weight
 *                  saturates at INT_MAX or INT_MIN. */
typedef struct pelmora_param {
    int min_separation;
    int min_size;
    int min_history;
    int hold_time;
    float velocity_update;
} pelmora_param;

/* The defaults, which a NULL `param` of pelmora_create gives as well, and
 * PELMORA_PARAM_INIT, an initializer of the whole block holding them
 * (`pelmora_param p = PELMORA_PARAM_INIT;`, then change what differs).
 * The velocity weight is written as a double, so that a front-end taking
 * doubles shows 0.1; the block stores the float nearest to it. */
#define PELMORA_DEFAULT_MIN_SEPARATION 9
#define PELMORA_DEFAULT_MIN_SIZE 3
#define PELMORA_DEFAULT_MIN_HISTORY 0
#define PELMORA_DEFAULT_HOLD_TIME 8
#define PELMORA_DEFAULT_VELOCITY_UPDATE 0.1
#define PELMORA_PARAM_INIT                                                                                           \
    {                                                                                                                \
        PELMORA_DEFAULT_MIN_SEPARATION, PELMORA_DEFAULT_MIN_SIZE, PELMORA_DEFAULT_MIN_HISTORY,                       \
            PELMORA_DEFAULT_HOLD_TIME, PELMORA_DEFAULT_VELOCITY_UPDATE                                               \
    }

/* A blob of the frame carries track `id`. `mask` is the blob's own binary
 * image, placed in the frame (imx_image_get_xpos/ypos/width/height); it stays
 * the tracker's and is valid until the callback returns. `velocity` points at
 * two ints, vx then vy, in Q16 pixels per second, overwritten by the next
 * report. Reported once per frame for every tracked blob, in segmentation
 * order, after all other reports of the frame. */
typedef void (*pelmora_update_fn)(int id, const imx_image *mask, const int *velocity, void *context);
/* Track `id` split into the `count` blobs whose ids are in `ids` (lent for
 * the call; one of them may be `id` itself, when a piece kept it). */
typedef void (*pelmora_split_fn)(int id, const int *ids, int count, void *context);
/* The `count` tracks in `ids` (lent for the call) merged into a blob that
 * carries `id`, which may be one of them. */
typedef void (*pelmora_merge_fn)(int id, const int *ids, int count, void *context);
/* Track `id` ended. */
typedef void (*pelmora_remove_fn)(int id, void *context);

struct tracker;

/* Makes a tracker. Any callback may be NULL (that event is not reported);
 * `context` is handed back to every callback and never dereferenced; `param`
 * NULL gives the defaults, PELMORA_PARAM_INIT (it is read only here). Returns
 * NULL when memory runs out, having released what it took. */
PELMORA_API struct tracker *pelmora_create(pelmora_update_fn on_update, pelmora_split_fn on_split,
                                           pelmora_merge_fn on_merge, pelmora_remove_fn on_remove, void *context,
                                           const pelmora_param *param);

/* Analyses one frame. `mask` is a binary image (type 4 on channel 0) with the
 * frame's timestamp; it is only read, never kept. Returns 1 when the frame was
 * analysed, its callbacks made. Returns 0 when it was not:
 *  1. a NULL tracker or a NULL or non-binary mask: one log record at level -2
 *     (when logger_level allows) and nothing changes;
 *  2. memory ran out: no callback was made and the tracker is as it was
 *     before the call, still usable and deletable. All the memory of a
 *     frame is taken before its first callback, the debug images' included:
 *     once a callback is made, the frame runs to its end and returns 1;
 *  3. called from one of this tracker's own callbacks: one log record at
 *     level -2, "Nested analyze call" (when logger_level allows), and
 *     nothing changes; the frame in progress goes on.
 * Extreme inputs, all accepted:
 *  4. Any size, 0 x 0 included (no blob), and a different size in every
 *     frame. Time and memory grow with the mask's area and its number of
 *     blobs: a working image is width * height / 8 bytes (8 MiB at 8192 x
 *     8192), a few exist at once, and each blob holds its own mask.
 *  5. The debug images are made at the size of the first mask analysed
 *     while imx_watch_debug is set (three 8-bit planes each) and are never
 *     resized; they cover frame pixels (0, 0) to that size, and whatever
 *     lies outside is not painted.
 *  6. Any position in the int range. Frame positions wrap like ints: a blob
 *     past INT_MAX sits near INT_MIN and is followed there, but a blob whose
 *     box crosses the end of the int range links to no other frame's blob,
 *     so it starts a new track in every frame.
 *  7. Any timestamp. The step is the full 64-bit difference from the last
 *     accepted frame in Q16 seconds, saturated to the int range (about 9.1
 *     hours either way). An earlier timestamp gives a negative step, and
 *     velocities of the opposite sign; an equal one gives 0, and velocities
 *     that only decay. Velocities beyond about 32768 pixels per second wrap.
 *  8. Track ids go on from 2147483647 at 1, without regard to ids in use. */
PELMORA_API int pelmora_analyze(struct tracker *tracker, const imx_image *mask);

/* Ends a tracker and releases all it owns, without reports. Accepts NULL.
 * Called from one of the tracker's own callbacks, it takes effect when the
 * frame ends: no further callback is made (the rest of the frame's reports
 * are dropped), pelmora_analyze returns 1 and the tracker is gone. */
PELMORA_API void pelmora_delete(struct tracker *tracker);

/* The library's version as MAJOR * 10000 + MINOR * 100 + PATCH. */
PELMORA_API int pelmora_version(void);

/* This tracker's debug image `which`: 0 object, 1 velocity, 2 trace (the
 * images the watches "tracker->object" etc. show). NULL for a NULL tracker,
 * another `which`, or before the first frame analysed with imx_watch_debug
 * set. It stays the tracker's and is valid until pelmora_delete; it is
 * repainted by pelmora_analyze, so read it between frames. Unlike a look-up
 * by watch name, it is this tracker's even while other trackers are made. */
PELMORA_API const imx_image *pelmora_debug_image(const struct tracker *tracker, int which);

#ifdef __cplusplus
}
#endif
#endif
