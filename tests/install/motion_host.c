/* Builds against the installed motion library: one warm-up frame, then a
 * bright square on a grey frame is reported as its 16 pixels. */
#include <stdio.h>
#include <string.h>

#include <pelmora_motion.h>

int main(void) {
    unsigned char frame[32 * 24];
    pelmora_motion *m = pelmora_motion_create();
    imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 32, 24, 0);
    if (!m || !mask || pelmora_motion_set_option(m, PELMORA_MOTION_WARMUP, 1) != 0)
        return 1;
    memset(frame, 90, sizeof frame);
    const int learning = pelmora_motion_apply(m, frame, 32, 24, 32, mask);
    for (int y = 10; y < 14; ++y)
        memset(frame + y * 32 + 5, 240, 4);
    const int flags = pelmora_motion_apply(m, frame, 32, 24, 32, mask);
    printf("flags %d %d, set %lld\n", learning, flags, (long long)imx_image_count_set(mask));
    imx_image_delete(mask);
    pelmora_motion_delete(m);
    return 0;
}
