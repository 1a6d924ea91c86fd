// The model's heap use: nothing per frame once its size is known, and a
// failed allocation for a new size keeps the old model. The library
// allocates with the nothrow forms of new only; this test replaces them to
// count and fail them.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "motion_scene.h"

namespace {

std::atomic<long> g_allocs{0};
std::atomic<long> g_fail_after{-1}; // fail every allocation once this reaches 0

void *counted(std::size_t n) {
    ++g_allocs;
    long left = g_fail_after.load();
    while (left >= 0 && !g_fail_after.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        g_fail_after = 0;
        return nullptr;
    }
    return std::malloc(n ? n : 1);
}

} // namespace

__attribute__((visibility("default"))) void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return counted(n);
}
__attribute__((visibility("default"))) void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return counted(n);
}
// The rest of the family on malloc and free too, so that every delete meets
// the allocator of its new (AddressSanitizer checks that they match).
void *operator new(std::size_t n) {
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using motion_test::Frame;
using motion_test::Model;

Frame scene(int w, int h, int f) {
    Frame frame(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame.at(x, y) = static_cast<uint8_t>(50 + (x * 3 + y) % 40);
    frame.fill(f % w, h / 3, 6, 5, 220);
    return frame;
}

struct NoFailures {
    ~NoFailures() { g_fail_after = -1; }
};

TEST(MotionAlloc, NoAllocationPerFrame) {
    const int w = 80, h = 40;
    Model m(w, h);
    std::vector<uint8_t> ignore(static_cast<size_t>(w) * h, 0);
    ignore[5] = 1;
    m.apply(scene(w, h, 0));
    const long before = g_allocs;
    for (int f = 1; f < 60; ++f)
        ASSERT_GE(m.apply(scene(w, h, f)), 0);
    ASSERT_EQ(pelmora_motion_set_ignore(m.m, ignore.data(), w, h, w), 0);
    ASSERT_EQ(pelmora_motion_set_option(m.m, PELMORA_MOTION_JITTER, 3), 0);
    for (int f = 60; f < 70; ++f)
        ASSERT_GE(m.apply(scene(w, h, f)), 0);
    EXPECT_EQ(g_allocs - before, 0);
    // The counter does see the library's allocations: a new size allocates.
    m.resize(40, 20);
    ASSERT_GE(m.apply(scene(40, 20, 0)), 0);
    EXPECT_GT(g_allocs - before, 0);
}

TEST(MotionAlloc, NoMemoryKeepsTheModel) {
    NoFailures guard;
    g_fail_after = 0;
    EXPECT_EQ(pelmora_motion_create(), nullptr);
    g_fail_after = -1;

    const int w = 48, h = 30;
    Model m(w, h), twin(w, h);
    for (int f = 0; f < 30; ++f) {
        m.apply(scene(w, h, f));
        twin.apply(scene(w, h, f));
    }
    // A frame and an ignore mask of a new size, with no memory for them.
    Model big(64, 40);
    std::vector<uint8_t> ignore(64 * 40, 1);
    g_fail_after = 0;
    EXPECT_EQ(pelmora_motion_apply(m.m, scene(64, 40, 0).px.data(), 64, 40, 64, big.dst.get()),
              PELMORA_MOTION_ENOMEM);
    EXPECT_EQ(pelmora_motion_set_ignore(m.m, ignore.data(), 64, 40, 64), PELMORA_MOTION_ENOMEM);
    g_fail_after = -1;
    EXPECT_EQ(pelmora_motion_frames(m.m), 30);
    for (int f = 30; f < 60; ++f) {
        ASSERT_EQ(m.apply(scene(w, h, f)), twin.apply(scene(w, h, f))) << "frame " << f;
        ASSERT_EQ(m.mask(), twin.mask()) << "frame " << f;
    }
}

} // namespace
