// Soak run: the moving scene of soak_scene.h through one tracker for many
// frames (default one million), with peak memory reported at frame 10 000 and
// at the end. The scene repeats every 1000 frames, so the heap in use at the
// end must not exceed what it was at frame 10 000, and the peak resident set
// must stay within 1 MiB of it; otherwise the run fails.
//   pelmora_soak [frames]
#include "soak_scene.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const int64_t frames = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1000000;
    constexpr int64_t kEarly = 10000;
    if (frames < kEarly) {
        std::fprintf(stderr, "pelmora_soak: at least %lld frames\n", static_cast<long long>(kEarly));
        return 2;
    }
    // Printing first: the output buffer is allocated by the first print, and
    // must not count as growth of the heap.
    std::printf("soak: %lld frames of %dx%d\n", static_cast<long long>(frames), soak::kWidth, soak::kHeight);
    std::fflush(stdout);
    soak::counts events;
    tracker *t = soak::make_tracker(&events);
    if (!t)
        return 1;
    long rss_early = -1;
    int64_t heap_early = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t f = 1; f <= frames; ++f) {
        if (soak::analyze_frame(t, f) != 1) {
            std::fprintf(stderr, "pelmora_soak: frame %lld was not analysed\n", static_cast<long long>(f));
            return 1;
        }
        if (f == kEarly) {
            rss_early = soak::peak_rss_kib();
            heap_early = soak::heap_in_use();
        }
        if (f == kEarly || f % 100000 == 0 || f == frames)
            std::printf("frame %8lld  peak RSS %6ld KiB  heap in use %9lld bytes\n", static_cast<long long>(f),
                        soak::peak_rss_kib(), static_cast<long long>(soak::heap_in_use()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_end = soak::peak_rss_kib();
    const int64_t heap_end = soak::heap_in_use();
    pelmora_delete(t);
    std::printf("%lld frames of %dx%d in %.1f s: %lld updates, %lld merges, %lld splits, %lld removes\n",
                static_cast<long long>(frames), soak::kWidth, soak::kHeight, seconds,
                static_cast<long long>(events.updates), static_cast<long long>(events.merges),
                static_cast<long long>(events.splits), static_cast<long long>(events.removes));
    std::printf("peak RSS at frame %lld: %ld KiB; at frame %lld: %ld KiB\n", static_cast<long long>(kEarly),
                rss_early, static_cast<long long>(frames), rss_end);
    bool ok = heap_end <= heap_early && rss_end - rss_early <= 1024;
    if (events.merges == 0 || events.splits == 0 || events.removes == 0) {
        std::printf("the scene made no merge, split or remove\n");
        ok = false;
    }
    std::printf("%s\n", ok ? "memory flat" : "memory GREW");
    return ok ? 0 : 1;
}
