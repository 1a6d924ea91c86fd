// Scenes whose masks and flags, digested, the host and the target must both
// give: the table below was computed on the host; the ARM suite runs the
// same test under qemu. After a deliberate change of the model, renew the
// table from a host build (the failure prints the new digests).
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "motion_scene.h"

namespace {

using motion_test::Frame;
using motion_test::Lcg;
using motion_test::Model;

// FNV-1a, 64 bits.
struct Digest {
    uint64_t hash = 14695981039346656037ull;
    void add(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (v >> (8 * i)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
};

struct Scene {
    const char *name;
    int width, height, frames;
    int jitter, period, stopped, global;
    bool shake, step, ignore, flipped;
};

// Noisy texture, two squares crossing, and as the scene asks: camera shake
// of up to two pixels, a brightness step at the middle frame, an ignored
// band, the frame stored bottom-up.
uint64_t run(const Scene &s, long &set) {
    Model m(s.width, s.height);
    pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, s.jitter);
    pelmora_motion_set_option(m.m, PELMORA_MOTION_PERIOD, s.period);
    pelmora_motion_set_option(m.m, PELMORA_MOTION_STOPPED, s.stopped);
    pelmora_motion_set_option(m.m, PELMORA_MOTION_GLOBAL, s.global);
    if (s.ignore) {
        std::vector<uint8_t> band(static_cast<size_t>(s.width) * s.height, 0);
        for (int y = 0; y < s.height; ++y)
            for (int x = s.width / 3; x < s.width / 2; ++x)
                band[static_cast<size_t>(y) * s.width + x] = 1;
        pelmora_motion_set_ignore(m.m, band.data(), s.width, s.height, s.width);
    }
    Lcg rng(12345);
    Digest d;
    for (int f = 0; f < s.frames; ++f) {
        const int dx = s.shake ? static_cast<int>(rng.below(5)) - 2 : 0;
        const int dy = s.shake ? static_cast<int>(rng.below(5)) - 2 : 0;
        const int lift = s.step && f >= s.frames / 2 ? 50 : 0;
        Frame frame(s.width, s.height);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const int t = ((x + dx + 8) * 3 + (y + dy + 8) * 7) % 90;
                const int v = 30 + (t < 45 ? t : 90 - t) * 2 + lift + static_cast<int>(rng.below(13)) - 6;
                frame.at(x, y) = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        frame.fill(f * 2 - 10, s.height / 4, 12, 10, 230);
        frame.fill(s.width - f * 3, s.height / 3, 9, 14, 15);
        const int flags = s.flipped ? m.apply_flipped(frame) : m.apply(frame);
        d.add(static_cast<uint32_t>(flags));
        for (uint8_t b : m.mask()) {
            d.add(b);
            set += b;
        }
    }
    return d.hash;
}

TEST(MotionDigest, ScenesGiveTheTable) {
    const Scene scenes[] = {
        {"defaults", 96, 64, 80, 1, 4, 4, 40, false, false, false, false},
        {"shaken", 101, 57, 70, 3, 1, 1, 40, true, false, false, false},
        {"relit", 77, 45, 60, 2, 2, 0, 30, false, true, true, true},
        {"exact", 130, 20, 50, 0, 3, 2, 100, true, true, false, false},
    };
    const uint64_t expected[] = {0xf41ba333387ab955, 0x90dd7809933c10f4, 0xc644f7bad9855290, 0x541f666a9c1a5e95};
    for (size_t i = 0; i < sizeof scenes / sizeof scenes[0]; ++i) {
        long set = 0;
        const uint64_t got = run(scenes[i], set);
        EXPECT_GT(set, 0) << scenes[i].name << " shows no motion at all";
        EXPECT_EQ(got, expected[i]) << scenes[i].name << ": 0x" << std::hex << got;
    }
}

} // namespace
