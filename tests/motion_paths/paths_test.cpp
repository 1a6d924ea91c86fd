// Every kernel path (portable in 64-bit words, portable in 32-bit words as
// on the target, AVX2 where the processor has it) gives the masks, flags
// and model planes of the portable one, over random scenes and options.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../motion/motion_scene.h"
#include "motion_internal.h"

namespace {

using motion_test::Frame;
using motion_test::Lcg;
using motion_test::Model;

struct Outcome {
    std::vector<int> flags;
    std::vector<std::vector<uint8_t>> masks;
    std::vector<uint8_t> planes; // M, V, lo, hi at the end
};

// Scene `seed` on the given path: its size (or the given width), options,
// ignore mask and frames all drawn from the seed.
Outcome run(int path, uint32_t seed, int width = 0) {
    motion_detail::select_path(path);
    Lcg rng(seed);
    const int drawn = 1 + static_cast<int>(rng.below(150)), h = 1 + static_cast<int>(rng.below(40));
    const int w = width > 0 ? width : drawn;
    Model m(w, h);
    EXPECT_EQ(m.m->kernels, motion_detail::kernels_for(path));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_WARMUP, 1 + static_cast<int>(rng.below(12)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_PERIOD, 1 + static_cast<int>(rng.below(5)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_FACTOR, 1 + static_cast<int>(rng.below(8)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_FLOOR, 1 + static_cast<int>(rng.below(30)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, static_cast<int>(rng.below(4)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_STOPPED, static_cast<int>(rng.below(4)));
    pelmora_motion_set_option(m.m, PELMORA_MOTION_GLOBAL, 20 + static_cast<int>(rng.below(81)));
    if (rng.below(2)) {
        std::vector<uint8_t> ignore(static_cast<size_t>(w) * h);
        for (uint8_t &b : ignore)
            b = rng.below(5) == 0;
        pelmora_motion_set_ignore(m.m, ignore.data(), w, h, w);
    }
    Outcome r;
    const int step_at = static_cast<int>(rng.below(60));
    for (int f = 0; f < 60; ++f) {
        Frame frame(w, h);
        for (uint8_t &p : frame.px)
            p = static_cast<uint8_t>(rng.below(256) < 200 ? 60 + rng.below(20) : rng.below(256));
        frame.fill(static_cast<int>(rng.below(w + 1)) - 4, static_cast<int>(rng.below(h + 1)) - 4, 9, 7,
                   static_cast<uint8_t>(rng.below(256)));
        if (f >= step_at)
            for (uint8_t &p : frame.px)
                p = static_cast<uint8_t>(p / 2 + 120);
        r.flags.push_back(m.apply(frame, static_cast<int>(rng.below(3))));
        r.masks.push_back(m.mask());
    }
    r.planes.assign(m.m->planes, m.m->planes + 4 * m.m->pixels());
    return r;
}

void compare_paths(uint32_t seed, int width) {
    std::vector<int> paths{motion_detail::kPathWord32};
    if (motion_detail::kernels_for(motion_detail::kPathAvx2))
        paths.push_back(motion_detail::kPathAvx2);
    const Outcome want = run(motion_detail::kPathPortable, seed, width);
    for (int path : paths) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " width " << width << " path " << path);
        const Outcome got = run(path, seed, width);
        ASSERT_EQ(got.flags, want.flags);
        for (size_t f = 0; f < want.masks.size(); ++f)
            ASSERT_EQ(got.masks[f], want.masks[f]) << "frame " << f;
        ASSERT_EQ(got.planes, want.planes);
    }
}

TEST(MotionPaths, EveryPathGivesThePortableResults) {
    const int original = motion_detail::select_path(-1);
    if (!motion_detail::kernels_for(motion_detail::kPathAvx2))
        std::printf("no AVX2 on this machine: that path is not compared\n");
    for (uint32_t seed = 1; seed <= 40; ++seed)
        compare_paths(seed, 0);
    motion_detail::select_path(original);
}

// The word kernels' edges: rows narrower than a word, a word and a byte
// either side of one, and of the 64 pixels a mask word holds.
TEST(MotionPaths, RowsAroundWordSizes) {
    const int original = motion_detail::select_path(-1);
    for (int width : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 63, 64, 65, 71, 72})
        for (uint32_t seed = 1; seed <= 3; ++seed)
            compare_paths(seed, width);
    motion_detail::select_path(original);
}

} // namespace
