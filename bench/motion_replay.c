/* motion_replay.c - the motion model over synthetic luma frames, for
 * instruction counts per pixel on the target (scripts/test-arm.sh
 * --figures) and on the host. The frames are a ridged texture with noise
 * and three squares crossing it, from a fixed generator; the model's
 * warm-up is one frame, so nearly every frame is a steady one.
 *
 *   motion_replay WIDTH HEIGHT FRAMES [--skip-apply]
 *
 * --skip-apply makes the same frames without the model, so that the
 * difference of two counts is the model's work alone. Prints the frames
 * and the motion pixels of the last. */
#include "pelmora_motion.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t rng_state = 1;
static uint32_t rng_next(void) {
    rng_state = rng_state * 1664525u + 1013904223u;
    return rng_state >> 8;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: motion_replay WIDTH HEIGHT FRAMES [--skip-apply]\n");
        return 2;
    }
    const int w = atoi(argv[1]), h = atoi(argv[2]), frames = atoi(argv[3]);
    const int skip = argc > 4 && strcmp(argv[4], "--skip-apply") == 0;
    if (w < 16 || h < 16 || frames < 1) {
        fprintf(stderr, "motion_replay: at least 16x16 and one frame\n");
        return 2;
    }
    unsigned char *luma = malloc((size_t)w * h);
    pelmora_motion *m = pelmora_motion_create();
    imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
    if (!luma || !m || !mask || pelmora_motion_set_option(m, PELMORA_MOTION_WARMUP, 1) != 0) {
        fprintf(stderr, "motion_replay: no memory\n");
        return 1;
    }
    long long set = 0;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int t = (x * 3 + y * 5) % 120;
                luma[(size_t)y * w + x] = (unsigned char)(40 + (t < 60 ? t : 120 - t) + (int)(rng_next() % 9));
            }
        for (int s = 0; s < 3; ++s) {
            const int sx = (f * (3 + s) + s * w / 3) % w, sy = h / 4 + s * h / 5;
            for (int y = sy; y < sy + h / 8 && y < h; ++y)
                for (int x = sx; x < sx + w / 10 && x < w; ++x)
                    luma[(size_t)y * w + x] = (unsigned char)(200 + 20 * s);
        }
        if (!skip) {
            if (pelmora_motion_apply(m, luma, w, h, w, mask) < 0) {
                fprintf(stderr, "motion_replay: apply failed\n");
                return 1;
            }
            if (f == frames - 1)
                set = imx_image_count_set(mask);
        }
    }
    printf("frames %d set %lld\n", frames, set);
    imx_image_delete(mask);
    pelmora_motion_delete(m);
    free(luma);
    return 0;
}
