/* motion_internal.h - private to the motion library and its tests: the
 * model's record and its row kernels, built once portable and once for
 * AVX2 (motion_kernels.h), one of them chosen at run time. */
#ifndef PELMORA_MOTION_INTERNAL_H
#define PELMORA_MOTION_INTERNAL_H

#include "pelmora_motion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

struct pelmora_motion;

namespace motion_detail {

constexpr uint8_t kIgnored = 255;
constexpr uint8_t kMaxSpread = 254;
constexpr int kOptionCount = 8; // option numbers 1..7

// The per-row work: every path gives the same bytes and bits.
struct motion_kernels {
    // Motion bits of a row into its words; returns how many are set.
    int64_t (*detect)(const uint8_t *src, const uint8_t *lo, const uint8_t *hi, int width, uint64_t *dst);
    // The bounds of row y from the means around it and its spreads.
    void (*bounds)(const pelmora_motion &m, int y);
    // One update of row y (see motion_kernels.h); `flags` are the row's
    // motion bits against its bounds before the update (NULL in the warm-up).
    void (*update)(pelmora_motion &m, const uint8_t *src, const uint64_t *flags, int y, bool warm,
                   bool foreground_too, bool spread_too);
};

// Paths: 0 portable, in 64-bit words on 64-bit machines; 1 AVX2 (x86-64
// processors that have it); 2 portable in 32-bit words, the target's
// arithmetic on any machine.
enum { kPathPortable = 0, kPathAvx2 = 1, kPathWord32 = 2 };
// NULL for a path this build or processor lacks.
const motion_kernels *kernels_for(int path);
// The path models created from now on use: `path`, or with -1 the best
// there is; returns the path in use (unchanged when `path` is missing).
int select_path(int path);

} // namespace motion_detail

struct pelmora_motion {
    int option[motion_detail::kOptionCount];
    int width = 0, height = 0; // the model's size; 0 before any
    bool started = false;      // M holds a frame
    bool has_ignore = false;
    int64_t watched = 0;  // pixels not ignored
    long long frames = 0; // since the start
    uint32_t phase = 0;   // the row schedule, modulo cycle()
    uint8_t *planes = nullptr;
    const motion_detail::motion_kernels *kernels = nullptr; // chosen at creation

    size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    uint8_t *mean() const { return planes; }
    uint8_t *spread() const { return planes + pixels(); }
    uint8_t *lower() const { return planes + 2 * pixels(); }
    uint8_t *upper() const { return planes + 3 * pixels(); }
    // Two rows of column minima and maxima follow the planes.
    uint8_t *col_min() const { return planes + 4 * pixels(); }
    uint8_t *col_max() const { return planes + 4 * pixels() + static_cast<size_t>(width); }
    uint32_t cycle() const {
        // A multiple of the period, of 2 (the spread's turn) and of STOPPED,
        // so that wrapping the phase changes no row's turn.
        return static_cast<uint32_t>(option[PELMORA_MOTION_PERIOD] * 2 * std::max(option[PELMORA_MOTION_STOPPED], 1));
    }
};

#endif
