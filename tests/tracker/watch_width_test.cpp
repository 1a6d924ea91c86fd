// The image watches are the tracker's image handle fields themselves: one
// machine word each, so 4 bytes on the 32-bit target like every other watched
// field there. The registry has no size query, so what is checked is that the
// watched address holds the handle the tracker paints into.
#include "masks.h"
#include "pelmora.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#if defined(__arm__)
static_assert(sizeof(imx_image *) == 4, "image handles are one 32-bit word on the target");
#endif

namespace {

struct debug_flag_guard {
    ~debug_flag_guard() { imx_watch_debug = 0; }
};

TEST(ImageWatches, HoldTheTrackersHandles) {
    static const char *const names[3] = {"tracker->object", "tracker->velocity", "tracker->trace"};
    debug_flag_guard guard;
    tracker *t = pelmora_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);

    imx_image **slot[3];
    for (int i = 0; i < 3; ++i) {
        slot[i] = static_cast<imx_image **>(imx_watch_find(names[i]));
        ASSERT_NE(slot[i], nullptr) << names[i];
        EXPECT_EQ(*slot[i], nullptr) << names[i] << " before any debug frame";
        char text[64];
        ASSERT_GT(imx_watch_format(names[i], text, sizeof text), 0) << names[i];
        EXPECT_STREQ(text, "none") << names[i];
    }

    imx_watch_debug = 1;
    image_ptr mask = make_mask(40, 30, {{5, 5, 8, 6}}, 1000000);
    ASSERT_EQ(pelmora_analyze(t, mask.get()), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(*slot[i], nullptr) << names[i] << " after a debug frame";
        EXPECT_EQ(imx_image_get_width(*slot[i]), 40) << names[i];
        EXPECT_EQ(imx_image_get_height(*slot[i]), 30) << names[i];
        EXPECT_EQ(imx_image_get_type_c(*slot[i], 2), IMX_TYPE_U8) << names[i];
        char text[64];
        ASSERT_GT(imx_watch_format(names[i], text, sizeof text), 0) << names[i];
        EXPECT_STRNE(text, "none") << names[i];
    }
    // Three images, each under its own name: the object image is the one
    // with the blob painted in (the trace has no line on a first frame).
    EXPECT_NE(*slot[0], *slot[1]);
    EXPECT_NE(*slot[0], *slot[2]);
    EXPECT_NE(*slot[1], *slot[2]);
    const auto painted = [&](int x, int y) {
        int any = 0;
        for (int c = 0; c < 3; ++c) {
            int stride = 0;
            const auto *row = static_cast<const uint8_t *>(imx_image_read_pixels_c(*slot[0], c, &stride));
            any |= row ? row[static_cast<std::ptrdiff_t>(y) * stride + x] : 0;
        }
        return any != 0;
    };
    EXPECT_TRUE(painted(5, 5));
    EXPECT_TRUE(painted(12, 10));
    EXPECT_FALSE(painted(4, 5));
    EXPECT_FALSE(painted(30, 20));
    pelmora_delete(t);
}

} // namespace
