/* mask_replay.c - pelmora_analyze over a file of 8-bit motion masks, for
 * instruction counts per frame on the target (scripts/test-arm.sh
 * --figures) and on the host. The file holds the frames one after another,
 * width x height bytes each, non-zero set; frames are 40 ms apart.
 *
 *   mask_replay FILE WIDTH HEIGHT [--skip-analyze | --clean-only]
 *
 * --skip-analyze makes the same images without analysing them, so that
 * the difference of two counts is the tracker's work alone; --clean-only
 * runs only the clean-up and labeling with the default sizes. Prints the
 * frames and the updates (or regions) reported. */
#include "imx_clean.h"
#include "pelmora.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long updates;
static void on_update(int id, const imx_image *mask, const int *v, void *ctx) {
    (void)id, (void)mask, (void)v, (void)ctx;
    ++updates;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: mask_replay FILE WIDTH HEIGHT [--skip-analyze]\n");
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]);
    const int skip = argc > 4 && strcmp(argv[4], "--skip-analyze") == 0;
    const int clean = argc > 4 && strcmp(argv[4], "--clean-only") == 0;
    FILE *f = fopen(argv[1], "rb");
    if (!f || w <= 0 || h <= 0) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const size_t n = (size_t)w * (size_t)h;
    unsigned char *buf = malloc(n);
    struct tracker *t = pelmora_create(on_update, NULL, NULL, NULL, NULL, NULL);
    imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
    if (!buf || !t || !mask)
        return 1;
    int frames = 0;
    while (fread(buf, 1, n, f) == n) {
        imx_image_import_u8(mask, buf, w);
        imx_image_set_time(mask, frames * 40000000LL);
        if (clean) {
            imx_image *cleaned = NULL;
            imx_image **regions = NULL;
            const int r = imx_clean_segment(mask, 9, 3, &cleaned, &regions);
            for (int i = 0; i < r; ++i)
                imx_image_delete(regions[i]);
            free(regions);
            imx_image_delete(cleaned);
            updates += r;
        } else if (!skip && !pelmora_analyze(t, mask)) {
            return 1;
        }
        ++frames;
    }
    printf("frames %d updates %ld\n", frames, updates);
    imx_image_delete(mask);
    pelmora_delete(t);
    free(buf);
    fclose(f);
    return 0;
}
