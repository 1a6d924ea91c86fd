// Velocity in Q16 pixels per second: one reciprocal of the time step per
// frame, then multiplications and shifts per blob. Integer only, so the
// per-frame path needs no floating point on the target.
#include "pelmora_internal.h"

#include <limits>

int velocity_factor(int etime) {
    if (etime == 0)
        return 0;
    const int64_t e = etime;
    const int64_t h = (e < 0 ? -e : e) / 2;
    const int64_t n = (int64_t{1} << 32) + h;
    return wrap32(n / e); // for |etime| of 1 or 2 only the low 32 bits remain
}

namespace {

// One component, from the new and old box positions and sizes and the old
// velocity v.
int smooth_component(int factor, int gain, int new_pos, int new_size, int old_pos, int old_size, int v) {
    const int d = wrap_sub(wrap_add(wrap_add(new_pos, new_pos), new_size),
                           wrap_add(wrap_add(old_pos, old_pos), old_size));
    // Measured velocity: factor times twice the shift, halved with halves up.
    const int m = wrap32((static_cast<int64_t>(factor) * d + 1) >> 1);
    const int e = wrap_sub(m, v);
    const int64_t p = static_cast<int64_t>(gain) * e;
    const int c = wrap32(((p >> 15) + 1) >> 1);
    return wrap_add(v, c);
}

} // namespace

void velocity_smooth(const tracker *t, blob *new_blob, const blob *old_blob, int factor) {
    new_blob->vx = smooth_component(factor, t->velocity_gain, new_blob->x, new_blob->width, old_blob->x,
                                    old_blob->width, old_blob->vx);
    new_blob->vy = smooth_component(factor, t->velocity_gain, new_blob->y, new_blob->height, old_blob->y,
                                    old_blob->height, old_blob->vy);
}

// The one float computation outside the blob area: at creation only.
// Rounds halves away from zero; a gain beyond the int range saturates and
// NaN gives 0.
int velocity_gain_from(float velocity_update) {
    const float p = velocity_update * 65536.0f;
    const float s = velocity_update > 0.0f ? p + 0.5f : p - 0.5f;
    if (!(s == s))
        return 0;
    if (s >= 2147483648.0f)
        return std::numeric_limits<int>::max();
    if (s <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return static_cast<int>(s);
}
