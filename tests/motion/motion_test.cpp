// The motion model by its definitions, on small synthetic frames: what a
// still, a noisy, a shaken and a relit scene give, moving and stopping
// objects, the ignore mask, strides and sizes, and bad arguments.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "masks.h"
#include "motion_scene.h"
#include "pelmora_motion.h"

namespace {

using motion_test::Frame;
using motion_test::Lcg;
using motion_test::Model;

// A texture of diagonal ridges, 40..80: neighbours differ by at most 8
// levels, and the texture lies far below the objects drawn over it.
Frame textured(int w, int h) {
    Frame f(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int t = (x * 5 + y * 3) % 80;
            f.at(x, y) = static_cast<uint8_t>(40 + (t < 40 ? t : 80 - t));
        }
    return f;
}

std::vector<uint8_t> rect_mask(int w, int h, int rx, int ry, int rw, int rh) {
    std::vector<uint8_t> m(static_cast<size_t>(w) * h, 0);
    for (int y = std::max(ry, 0); y < std::min(ry + rh, h); ++y)
        for (int x = std::max(rx, 0); x < std::min(rx + rw, w); ++x)
            m[static_cast<size_t>(y) * w + x] = 1;
    return m;
}

size_t set_count(const std::vector<uint8_t>& m) { return static_cast<size_t>(std::count(m.begin(), m.end(), 1)); }

TEST(Motion, DefaultsAndOptionRanges) {
    Model m;
    const struct {
        int option, def, lo, hi;
    } table[] = {
        {PELMORA_MOTION_WARMUP, 25, 1, 100000}, {PELMORA_MOTION_PERIOD, 4, 1, 64}, {PELMORA_MOTION_FACTOR, 2, 1, 8},
        {PELMORA_MOTION_FLOOR, 12, 1, 254},     {PELMORA_MOTION_JITTER, 1, 0, 3},  {PELMORA_MOTION_STOPPED, 4, 0, 64},
        {PELMORA_MOTION_GLOBAL, 40, 1, 100},
    };
    for (const auto& o : table) {
        SCOPED_TRACE(o.option);
        EXPECT_EQ(pelmora_motion_get_option(m.m, o.option), o.def);
        EXPECT_EQ(pelmora_motion_set_option(m.m, o.option, o.lo - 1), PELMORA_MOTION_EINVAL);
        EXPECT_EQ(pelmora_motion_set_option(m.m, o.option, o.hi + 1), PELMORA_MOTION_EINVAL);
        EXPECT_EQ(pelmora_motion_get_option(m.m, o.option), o.def);
        EXPECT_EQ(pelmora_motion_set_option(m.m, o.option, o.lo), 0);
        EXPECT_EQ(pelmora_motion_get_option(m.m, o.option), o.lo);
        EXPECT_EQ(pelmora_motion_set_option(m.m, o.option, o.hi), 0);
        EXPECT_EQ(pelmora_motion_get_option(m.m, o.option), o.hi);
    }
    for (int bad : {0, 8, -1})
        EXPECT_EQ(pelmora_motion_get_option(m.m, bad), PELMORA_MOTION_EINVAL);
    EXPECT_EQ(pelmora_motion_set_option(nullptr, PELMORA_MOTION_WARMUP, 5), PELMORA_MOTION_EINVAL);
    EXPECT_EQ(pelmora_motion_get_option(nullptr, PELMORA_MOTION_WARMUP), PELMORA_MOTION_EINVAL);
    pelmora_motion_delete(nullptr);
}

// Warm-up frames learn and say so; a still scene with noise below the floor
// then gives nothing, frame after frame.
TEST(Motion, WarmUpThenStillNoisySceneGivesNothing) {
    const int w = 70, h = 40;
    Model m(w, h);
    ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_WARMUP, 10), 0);
    Lcg rng(7);
    const Frame base = textured(w, h);
    for (int f = 0; f < 200; ++f) {
        Frame frame = base;
        // Noise of up to 7 levels either way, under the floor of 12 with
        // room for the mean's own walk around the true level.
        for (uint8_t& p : frame.px)
            p = static_cast<uint8_t>(p + static_cast<int>(rng.below(15)) - 7);
        const int flags = m.apply(frame);
        ASSERT_EQ(flags, f < 10 ? PELMORA_MOTION_LEARNING : 0) << "frame " << f;
        ASSERT_EQ(set_count(m.mask()), 0u) << "frame " << f;
    }
    EXPECT_EQ(pelmora_motion_frames(m.m), 200);
}

// A warm-up frame reports nothing even where the scene changes, and what
// passed early in the warm-up (a square that leaves the frame by the 10th)
// has faded when it ends.
TEST(Motion, WarmUpReportsNoMotion) {
    const int w = 40, h = 30;
    Model m(w, h);
    for (int f = 0; f < 25; ++f) {
        Frame frame = textured(w, h);
        frame.fill(4 * f, 5, 8, 8, 250);
        ASSERT_EQ(m.apply(frame), PELMORA_MOTION_LEARNING);
        ASSERT_EQ(set_count(m.mask()), 0u);
    }
    Frame frame = textured(w, h);
    frame.fill(10, 10, 8, 8, 250);
    EXPECT_EQ(m.apply(frame), 0);
    EXPECT_EQ(m.mask(), rect_mask(w, h, 10, 10, 8, 8));
}

// A square moving over a textured background is its pixels exactly, for
// each jitter radius (the background's range over the neighbourhood stays
// far below the square).
TEST(Motion, MovingSquareIsItsPixels) {
    const int w = 90, h = 50;
    for (int jitter = 0; jitter <= 3; ++jitter) {
        SCOPED_TRACE(jitter);
        Model m(w, h);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, jitter), 0);
        const Frame base = textured(w, h);
        for (int f = 0; f < 25; ++f)
            ASSERT_EQ(m.apply(base), PELMORA_MOTION_LEARNING);
        for (int f = 0; f < 35; ++f) {
            Frame frame = base;
            frame.fill(-5 + 3 * f, 12 + f / 4, 10, 9, 220);
            ASSERT_EQ(m.apply(frame), 0);
            ASSERT_EQ(m.mask(), rect_mask(w, h, -5 + 3 * f, 12 + f / 4, 10, 9)) << "frame " << f;
        }
    }
}

// The camera shakes the whole view by a few pixels: a shift within the
// jitter radius is no motion; one beyond it shows at the cells' edges. The
// band of the frame's border that the shift brings in from outside is new
// content and not looked at.
TEST(Motion, CameraShakeWithinTheRadiusIsNoMotion) {
    const int w = 64, h = 48;
    // Cells of 8 pixels, 60 and 160: every cell edge is a step of 100.
    const auto checker = [&](int dx, int dy) {
        Frame f(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f.at(x, y) = static_cast<uint8_t>((((x + 64 + dx) / 8 + (y + 64 + dy) / 8) % 2) ? 160 : 60);
        return f;
    };
    const struct {
        int jitter, dx, dy;
        bool motion;
    } table[] = {
        {0, 0, 0, false}, {0, 1, 0, true},   {1, 1, -1, false}, {1, 2, 0, true},  {2, -2, 2, false},
        {2, 3, 0, true},  {3, 3, -3, false}, {3, 0, 3, false},  {3, -4, 0, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "jitter " << c.jitter << " shift " << c.dx << "," << c.dy);
        Model m(w, h);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, c.jitter), 0);
        // A shake over half the frame is still local motion, not a relit scene.
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_GLOBAL, 100), 0);
        for (int f = 0; f < 25; ++f)
            m.apply(checker(0, 0));
        ASSERT_EQ(m.apply(checker(c.dx, c.dy)), 0);
        const auto mask = m.mask();
        int inner = 0;
        for (int y = 4; y < h - 4; ++y)
            for (int x = 4; x < w - 4; ++x)
                inner += mask[static_cast<size_t>(y) * w + x];
        EXPECT_EQ(inner > 0, c.motion);
    }
}

// Lights switched on: the frame after the step re-learns and reports
// nothing, and so do the frames after it; a step over a smaller part than
// GLOBAL is motion there.
TEST(Motion, GlobalStepRelearnsAtOnce) {
    const int w = 60, h = 40;
    Model m(w, h);
    const Frame base = textured(w, h);
    for (int f = 0; f < 25; ++f)
        m.apply(base);
    Frame bright = base;
    for (uint8_t& p : bright.px)
        p = static_cast<uint8_t>(p + 80);
    EXPECT_EQ(m.apply(bright), PELMORA_MOTION_RELEARNED);
    EXPECT_EQ(set_count(m.mask()), 0u);
    for (int f = 0; f < 20; ++f) {
        ASSERT_EQ(m.apply(bright), 0);
        ASSERT_EQ(set_count(m.mask()), 0u) << "frame " << f;
    }
    // 30 % of the frame (18 of 60 columns) brighter: below GLOBAL's 40 %.
    Frame part = bright;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 18; ++x)
            part.at(x, y) = static_cast<uint8_t>(part.at(x, y) + 60);
    EXPECT_EQ(m.apply(part), 0);
    EXPECT_EQ(m.mask(), rect_mask(w, h, 0, 0, 18, h));
}

// A square that stops is absorbed at the rate STOPPED sets, and never with
// STOPPED 0. Period 1, STOPPED 1: the mean under it steps every frame and
// the spread at most every second, from the floor of 12, so a contrast of
// 40 is gone after at most 28 frames and still there after (40 - 12) / 1.5.
TEST(Motion, StoppedObjectIsAbsorbedAsSet) {
    const int w = 40, h = 30;
    Frame base(w, h);
    base.fill(0, 0, w, h, 100);
    Frame still = base;
    still.fill(10, 8, 12, 10, 140);
    const auto square = rect_mask(w, h, 10, 8, 12, 10);
    {
        Model m(w, h);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_PERIOD, 1), 0);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_STOPPED, 1), 0);
        for (int f = 0; f < 25; ++f)
            m.apply(base);
        int first_empty = -1;
        for (int f = 0; f < 40 && first_empty < 0; ++f) {
            m.apply(still);
            if (f < 18) {
                ASSERT_EQ(m.mask(), square) << "frame " << f;
            }
            if (set_count(m.mask()) == 0)
                first_empty = f;
        }
        EXPECT_GE(first_empty, 18);
        EXPECT_LE(first_empty, 28);
    }
    {
        Model m(w, h);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_PERIOD, 1), 0);
        ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_STOPPED, 0), 0);
        for (int f = 0; f < 25; ++f)
            m.apply(base);
        for (int f = 0; f < 300; ++f)
            m.apply(still);
        EXPECT_EQ(m.mask(), square);
    }
}

// Ignored pixels are never reported and do not count for the global test.
TEST(Motion, IgnoreMask) {
    const int w = 80, h = 40;
    Model m(w, h);
    // The right half ignored, given with a padded stride.
    const int stride = w + 5;
    std::vector<uint8_t> ignore(static_cast<size_t>(stride) * h, 0xee);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ignore[static_cast<size_t>(y) * stride + x] = x >= 40 ? 1 : 0;
    ASSERT_EQ(pelmora_motion_set_ignore(m.m, ignore.data(), w, h, stride), 0);
    const Frame base = textured(w, h);
    for (int f = 0; f < 25; ++f)
        ASSERT_EQ(m.apply(base), PELMORA_MOTION_LEARNING);
    for (int f = 0; f < 25; ++f) {
        Frame frame = base;
        frame.fill(3 * f, 10, 10, 10, 230);
        ASSERT_EQ(m.apply(frame), 0);
        const int x0 = 3 * f, x1 = std::min(3 * f + 10, 40);
        ASSERT_EQ(m.mask(), rect_mask(w, h, x0, 10, std::max(x1 - x0, 0), 10)) << "frame " << f;
    }
    // The left half (all the watched pixels) brighter: a global change,
    // though only half the frame.
    Frame left = base;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 40; ++x)
            left.at(x, y) = static_cast<uint8_t>(left.at(x, y) + 70);
    EXPECT_EQ(m.apply(left), PELMORA_MOTION_RELEARNED);
    // Cleared: the right half is watched again, from what it learnt.
    ASSERT_EQ(pelmora_motion_set_ignore(m.m, nullptr, 0, 0, 0), 0);
    Frame frame = left;
    frame.fill(50, 5, 6, 6, 240);
    EXPECT_EQ(m.apply(frame), 0);
    EXPECT_EQ(m.mask(), rect_mask(w, h, 50, 5, 6, 6));
}

// Strides wider than the row, negative ones (bottom-up storage) and widths
// around the word size all give the masks of the packed frame.
TEST(Motion, StridesAndWidths) {
    for (int w : {1, 7, 63, 64, 65, 129}) {
        const int h = 9;
        SCOPED_TRACE(w);
        Model plain(w, h), wide(w, h), flipped(w, h);
        for (Model* m : {&plain, &wide, &flipped})
            ASSERT_EQ(pelmora_motion_set_option(m->m, PELMORA_MOTION_GLOBAL, 100), 0);
        for (int f = 0; f < 40; ++f) {
            Frame frame = textured(w, h);
            if (f >= 25)
                frame.fill((f - 25) * 5 % w, 2, 4, 4, 250);
            const int a = plain.apply(frame);
            const int b = wide.apply(frame, 3 + w % 5);
            const int c = flipped.apply_flipped(frame);
            ASSERT_EQ(a, f < 25 ? PELMORA_MOTION_LEARNING : 0);
            ASSERT_EQ(b, a);
            ASSERT_EQ(c, a);
            const auto expect = f < 25 ? rect_mask(w, h, 0, 0, 0, 0) : rect_mask(w, h, (f - 25) * 5 % w, 2, 4, 4);
            ASSERT_EQ(plain.mask(), expect) << "frame " << f;
            ASSERT_EQ(wide.mask(), expect);
            ASSERT_EQ(flipped.mask(), expect);
            // Bits past the width stay clear in the destination's words.
            ASSERT_TRUE(plain.tail_clear());
        }
    }
}

TEST(Motion, OnePixel) {
    Model m(1, 1);
    ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_WARMUP, 3), 0);
    Frame dark(1, 1), light(1, 1);
    dark.px[0] = 30;
    light.px[0] = 200;
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(m.apply(dark), PELMORA_MOTION_LEARNING);
    EXPECT_EQ(m.apply(dark), 0);
    EXPECT_EQ(m.mask(), std::vector<uint8_t>{0});
    // The one pixel is the whole frame: a global change by default...
    EXPECT_EQ(m.apply(light), PELMORA_MOTION_RELEARNED);
    EXPECT_EQ(m.mask(), std::vector<uint8_t>{0});
    // ... and motion without the global test.
    ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_GLOBAL, 100), 0);
    EXPECT_EQ(m.apply(dark), 0);
    EXPECT_EQ(m.mask(), std::vector<uint8_t>{1});
}

// A frame of another size starts the model again: warm-up, the ignore mask
// dropped, the frame count from 1.
TEST(Motion, SizeChangeRestarts) {
    Model m(32, 24);
    std::vector<uint8_t> ignore(32 * 24, 1);
    ASSERT_EQ(pelmora_motion_set_ignore(m.m, ignore.data(), 32, 24, 32), 0);
    for (int f = 0; f < 30; ++f)
        m.apply(textured(32, 24));
    EXPECT_EQ(pelmora_motion_frames(m.m), 30);
    m.resize(40, 30);
    EXPECT_EQ(m.apply(textured(40, 30)), PELMORA_MOTION_RESTARTED | PELMORA_MOTION_LEARNING);
    EXPECT_EQ(pelmora_motion_frames(m.m), 1);
    for (int f = 1; f < 25; ++f)
        ASSERT_EQ(m.apply(textured(40, 30)), PELMORA_MOTION_LEARNING);
    Frame frame = textured(40, 30);
    frame.fill(0, 0, 5, 5, 250);
    EXPECT_EQ(m.apply(frame), 0);
    EXPECT_EQ(m.mask(), rect_mask(40, 30, 0, 0, 5, 5)); // nothing ignored any more
    // An ignore mask of another size starts the model at its size too.
    std::vector<uint8_t> none(20 * 10, 0);
    ASSERT_EQ(pelmora_motion_set_ignore(m.m, none.data(), 20, 10, 20), 0);
    m.resize(20, 10);
    EXPECT_EQ(m.apply(textured(20, 10)), PELMORA_MOTION_LEARNING);
    EXPECT_EQ(pelmora_motion_frames(m.m), 1);
}

// Each bad call returns its error and changes nothing: a twin model that
// never saw the bad calls gives the same masks and flags afterwards, and the
// destination keeps its pixels.
TEST(Motion, BadArgumentsChangeNothing) {
    const int w = 50, h = 20;
    Model m(w, h), twin(w, h);
    Lcg rng(3);
    std::vector<Frame> frames;
    for (int f = 0; f < 60; ++f) {
        Frame frame = textured(w, h);
        frame.fill(static_cast<int>(rng.below(40)), static_cast<int>(rng.below(12)), 8, 6, 230);
        frames.push_back(frame);
    }
    for (int f = 0; f < 30; ++f) {
        m.apply(frames[f]);
        twin.apply(frames[f]);
    }
    const std::vector<uint8_t> before = m.mask();
    ASSERT_GT(set_count(before), 0u);
    const Frame& fr = frames[30];
    image_ptr other_size(imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w + 1, h, 0));
    image_ptr grey(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_SINGLE, w, h, 0));
    const struct {
        const char* what;
        int result;
    } calls[] = {
        {"NULL model", pelmora_motion_apply(nullptr, fr.px.data(), w, h, w, m.dst.get())},
        {"NULL source", pelmora_motion_apply(m.m, nullptr, w, h, w, m.dst.get())},
        {"NULL image", pelmora_motion_apply(m.m, fr.px.data(), w, h, w, nullptr)},
        {"width 0", pelmora_motion_apply(m.m, fr.px.data(), 0, h, w, m.dst.get())},
        {"height -1", pelmora_motion_apply(m.m, fr.px.data(), w, -1, w, m.dst.get())},
        {"short stride", pelmora_motion_apply(m.m, fr.px.data(), w, h, w - 1, m.dst.get())},
        {"short negative stride", pelmora_motion_apply(m.m, fr.px.data(), w, h, -(w - 1), m.dst.get())},
        {"too many pixels", pelmora_motion_apply(m.m, fr.px.data(), 1 << 15, 1 << 14, 1 << 15, m.dst.get())},
        {"image of another size", pelmora_motion_apply(m.m, fr.px.data(), w, h, w, other_size.get())},
        {"8-bit image", pelmora_motion_apply(m.m, fr.px.data(), w, h, w, grey.get())},
        {"ignore: NULL model", pelmora_motion_set_ignore(nullptr, fr.px.data(), w, h, w)},
        {"ignore: height 0", pelmora_motion_set_ignore(m.m, fr.px.data(), w, 0, w)},
        {"ignore: short stride", pelmora_motion_set_ignore(m.m, fr.px.data(), w, h, 3)},
        {"option out of range", pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, 4)},
        {"unknown option", pelmora_motion_set_option(m.m, 99, 1)},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.result, PELMORA_MOTION_EINVAL) << c.what;
    EXPECT_EQ(m.mask(), before);
    EXPECT_EQ(pelmora_motion_frames(m.m), 30);
    EXPECT_EQ(pelmora_motion_set_ignore(nullptr, nullptr, 0, 0, 0), PELMORA_MOTION_EINVAL);
    for (int f = 30; f < 60; ++f) {
        ASSERT_EQ(m.apply(frames[f]), twin.apply(frames[f]));
        ASSERT_EQ(m.mask(), twin.mask()) << "frame " << f;
    }
}

} // namespace
