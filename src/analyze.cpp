// The frame driver: validation, time step, the stages in order, the update
// reports and the end-of-frame cleanup.
#include "pelmora_internal.h"
#include "logger.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace {

// The two rejections report at these lines; hosts filter logs by them.
constexpr int kLineNullTracker = 337;
constexpr int kLineInvalidMask = 341;
constexpr int kLineNested = 345;

void log_rejection(int line, const char *message) {
    if (logger_level < -2)
        return;
    if (logger_report_fn report = logger_reporter)
        report(-2, logger_strip(__FILE__), "pelmora_analyze", line, message);
}

// Nanoseconds to Q16 seconds, rounded half away from zero, saturated to the
// int range. Beyond about nine hours the result saturates anyway, which also
// keeps d * 65536 inside 64 bits.
int q16_seconds(int64_t d) {
    constexpr int64_t kLimit = int64_t{40} * 1000 * 1000 * 1000 * 1000;
    if (d > kLimit)
        return std::numeric_limits<int>::max();
    if (d < -kLimit)
        return std::numeric_limits<int>::min();
    const int64_t r = d < 0 ? -500000000 : 500000000;
    const int64_t q = (d * 65536 + r) / 1000000000;
    return static_cast<int>(std::clamp<int64_t>(q, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int time_step(int64_t t, int64_t last) {
    int64_t d;
    if (__builtin_sub_overflow(t, last, &d))
        return t > last ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    return q16_seconds(d);
}

// The largest id list that this frame's split and merge reports will need,
// so the buffer can grow before any report is made.
int report_capacity_needed(const tracker *t, const blob_list *fresh) {
    int need = 0;
    const int min_history = t->param.min_history;
    if (t->on_merge)
        for (const blob *f = fresh->first; f; f = f->next)
            if (f->nlinks >= 2 && merge_history(f) >= min_history)
                need = std::max(need, f->nlinks);
    if (t->on_split)
        for (const blob_list *list : {&t->current, &t->held})
            for (const blob *b = list->first; b; b = b->next)
                if (b->nlinks >= 2 && b->history >= min_history)
                    need = std::max(need, b->nlinks);
    return need;
}

} // namespace

extern "C" PELMORA_API int pelmora_analyze(struct tracker *t, const imx_image *mask) {
    if (!t) {
        log_rejection(kLineNullTracker, "NULL tracker instance");
        return 0;
    }
    if (t->in_frame) {
        // A callback of this tracker's frame: the frame is half done.
        log_rejection(kLineNested, "Nested analyze call");
        return 0;
    }
    if (imx_image_get_type_c(mask, 0) != IMX_TYPE_BINARY) {
        log_rejection(kLineInvalidMask, "Invalid motion mask");
        return 0;
    }

    const unsigned char debug = imx_watch_debug;
    const bool new_images = debug && !t->object;
    if (new_images && !debug_create_images(t, mask))
        return 0;

    const int64_t previous_time = t->last_time;
    const int previous_etime = t->etime;
    const int64_t now = imx_image_get_time(mask);
    t->etime = time_step(now, t->last_time);
    t->last_time = now;

    blob_list fresh{nullptr, nullptr, 0};
    imx_image *working = nullptr;
    bool ok = extract_blobs(t, mask, &fresh, &working);
    ok = ok && associate_blobs(t, &t->current, &fresh);
    ok = ok && associate_blobs(t, &t->held, &fresh);
    if (ok) {
        const int need = report_capacity_needed(t, &fresh);
        ok = need == 0 || id_buf_reserve(t, need);
    }
    // All the memory the frame needs is taken before its first report.
    ok = ok && (!debug || !t->object || debug_reserve(t, &fresh));
    if (!ok) {
        // Out of memory before any report: undo the frame as if it had not
        // been given, so the tracker stays as it was.
        drop_links(&t->current);
        drop_links(&t->held);
        objpool_clear(&t->link_pool);
        blob_list_clear(t, &fresh);
        if (working)
            imx_image_delete(working);
        if (new_images)
            for (imx_image **image : {&t->object, &t->velocity, &t->trace}) {
                imx_image_delete(*image);
                *image = nullptr;
            }
        t->last_time = previous_time;
        t->etime = previous_etime;
        return 0;
    }

    // From here on the frame runs to its end; callbacks can reach the
    // tracker again (pelmora_analyze refuses, pelmora_delete waits).
    t->in_frame = 1;

    const int factor = velocity_factor(t->etime);
    resolve_identities(t, &fresh, factor);
    blob_list retired{nullptr, nullptr, 0};
    retire_current(t, &retired);
    age_held(t, &retired);
    t->current = fresh;

    if (debug && t->object)
        debug_paint(t);

    int velocity[2];
    for (blob *b = t->current.first; b; b = b->next) {
        if (t->on_update && b->history >= t->param.min_history) {
            velocity[0] = b->vx;
            velocity[1] = b->vy;
            t->on_update(b->id, b->mask, velocity, t->context);
        }
        b->links = nullptr;
        b->nlinks = 0;
    }
    drop_links(&t->held);
    // The painting is done: the older blobs given up this frame can go.
    blob_list_clear(t, &retired);
    objpool_clear(&t->link_pool);
    imx_image_delete(working);
    t->in_frame = 0;
    if (t->delete_pending)
        tracker_destroy(t);
    return 1;
}
