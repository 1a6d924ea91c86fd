// A short soak: the repeating scene of soak_scene.h for 50 000 frames. The
// heap in use after frame 50 000 is not above what it was after frame 10 000
// (the scene repeats every 1000 frames, so anything more is a leak or
// unbounded growth), and the lists stay consistent. Under the sanitizers,
// whose allocator keeps no such count, the run is shortened and only the
// invariants are checked; on an emulated target it is shortened too.
// PELMORA_SOAK_FRAMES overrides the length.
#include "soak_scene.h"
#include "pelmora_internal.h"
#include "invariants.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

#if defined(PELMORA_SANITIZED)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;
#endif
#if defined(PELMORA_SOAK_DEFAULT_FRAMES)
constexpr int64_t kDefaultFrames = PELMORA_SOAK_DEFAULT_FRAMES;
#else
constexpr int64_t kDefaultFrames = 50000;
#endif

int64_t frames_to_run() {
    if (const char *env = std::getenv("PELMORA_SOAK_FRAMES"))
        return std::max<int64_t>(1, std::strtoll(env, nullptr, 10));
    return kDefaultFrames;
}

TEST(Soak, HeapStaysFlatOverARepeatingScene) {
    const int64_t frames = frames_to_run();
    const int64_t early = std::min<int64_t>(10000, frames);
    soak::counts events;
    tracker *t = soak::make_tracker(&events);
    ASSERT_NE(t, nullptr);
    int64_t heap_early = 0;
    int max_held = 0;
    for (int64_t f = 1; f <= frames; ++f) {
        ASSERT_EQ(soak::analyze_frame(t, f), 1) << "frame " << f;
        max_held = std::max(max_held, t->held.count);
        if (f % soak::kPeriod == 0 || f == frames) {
            ASSERT_TRUE(tracker_invariants(t)) << "frame " << f;
        }
        if (f == early)
            heap_early = soak::heap_in_use();
    }
    const int64_t heap_end = soak::heap_in_use();
    // Lost tracks come and go; the hold list never piles up. Every round of
    // the scene merges, splits and ends tracks.
    EXPECT_LE(max_held, 8);
    if (frames >= soak::kPeriod) {
        EXPECT_GT(events.merges, 0);
        EXPECT_GT(events.splits, 0);
        EXPECT_GT(events.removes, 0);
    }
    pelmora_delete(t);
    if (kHeapCounted && frames > early && heap_early > 0) {
        EXPECT_LE(heap_end, heap_early) << "heap in use grew from frame " << early << " to " << frames;
    }
}

} // namespace
