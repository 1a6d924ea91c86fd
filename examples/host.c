/* A minimal host: a square moves across a 64x48 mask for ten frames. */
#include <stdio.h>
#include <pelmora.h>

/* Feeds one mask per frame to a tracker that reports back through on_update and on_remove, each
   printing one line. */
static void on_update(int id, const imx_image *mask, const int *v, void *ctx) {
    (void)ctx;
    /* v[0] is fixed point with 65536 for 1.0, so 98304 prints as 1.5. */
    printf("track %d at %d,%d moving %.1f px/s\n", id, imx_image_get_xpos(mask), imx_image_get_ypos(mask),
           v[0] / 65536.0);
}
static void on_remove(int id, void *ctx) {
    (void)ctx;
    printf("track %d ended\n", id);
}

int main(void) {
    struct tracker *t = pelmora_create(on_update, NULL, NULL, on_remove, NULL, NULL);
    for (int f = 0; f < 10; ++f) {
        imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 64, 48, 0);
        /* In the last frame, f = 9, columns 36 to 45 are set, still inside the 64. */
        for (int y = 20; y < 30; ++y)
            for (int x = 0; x < 10; ++x)
                imx_image_set_pixel_c(mask, 0, 4 * f + x, y, 65536);
        imx_image_set_time(mask, f * 40000000LL); /* 25 frames per second */
        pelmora_analyze(t, mask);
        imx_image_delete(mask);
    }
    pelmora_delete(t);
    return 0;
}
