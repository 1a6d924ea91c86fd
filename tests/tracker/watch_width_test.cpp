// The image watches are the tracker's image handle fields themselves: one
// machine word each, so 4 bytes on the 32-bit target like every other watched
// field there. The registry has no size query, so what is checked is that the
// watched address holds the handle the tracker paints into.
#include "masks.h"
#include "pelmora.h"

#include <gtest/gtest.h>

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
    // Word-sized fields that do not overlap.
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            const auto a = reinterpret_cast<uintptr_t>(slot[i]), b = reinterpret_cast<uintptr_t>(slot[j]);
            EXPECT_GE(a > b ? a - b : b - a, sizeof(imx_image *)) << names[i] << " and " << names[j];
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
    pelmora_delete(t);
}

} // namespace
