// Retirement of the previous frame's blobs and ageing of the hold list:
// split and end-of-track reports. Blobs given up here still lend their boxes
// to the debug painting, so they go to `retired` and the driver releases
// them at the end of the frame.
#include "pelmora_internal.h"

namespace {

void report_remove(tracker *t, const blob *b) {
    if (b->history < t->param.min_history || !t->on_remove)
        return;
    t->on_remove(b->id, t->context);
}

void report_split(tracker *t, const blob *b) {
    if (b->history < t->param.min_history || !t->on_split)
        return;
    const int n = b->nlinks;
    if (!id_buf_reserve(t, n))
        return; // no report through a buffer that could not grow
    int i = 0;
    for (const blob_link *l = b->links; l && i < n; l = l->next_in_old)
        t->id_buf[i++] = l->new_blob->id;
    t->on_split(b->id, t->id_buf, n, t->context);
}

// A blob with one link whose fresh blob merged several tracks ends here
// unless that fresh blob took over its id.
inline bool merged_away(const blob *b) { return b->links->new_blob->nlinks >= 2 && !b->id_taken; }

} // namespace

// The fresh blob of each older blob's first link is fetched some blobs
// ahead, as identity resolution fetches the older ones.
void retire_current(tracker *t, blob_list *retired) {
    const blob *scout = t->current.first;
    for (int k = 0; k < kFetchAhead && scout; ++k, scout = scout->next)
        if (scout->links)
            fetch_blob(scout->links->new_blob);
    while (t->current.count > 0) {
        if (scout) {
            if (scout->links)
                fetch_blob(scout->links->new_blob);
            scout = scout->next;
        }
        blob *b = blob_list_pop(&t->current);
        if (b->nlinks == 0) {
            // Lost: wait on the hold list. A hold time of 0 or less would
            // count down for 2^32 frames; it acts as 1.
            b->hold = t->param.hold_time > 0 ? t->param.hold_time : 1;
            b->vx = 0;
            b->vy = 0;
            blob_list_append(&t->held, b);
            continue;
        }
        if (b->nlinks == 1) {
            if (merged_away(b))
                report_remove(t, b);
        } else {
            report_split(t, b);
            if (!b->id_taken)
                report_remove(t, b);
        }
        blob_list_append(retired, b);
    }
}

void age_held(tracker *t, blob_list *retired) {
    blob *next = nullptr;
    for (blob *b = t->held.first; b; b = next) {
        next = b->next;
        if (b->nlinks == 0) {
            if (--b->hold != 0)
                continue;
            blob_list_unlink(&t->held, b);
            report_remove(t, b);
        } else if (b->nlinks == 1) {
            blob_list_unlink(&t->held, b);
            if (merged_away(b))
                report_remove(t, b);
        } else {
            blob_list_unlink(&t->held, b);
            if (!b->id_taken)
                report_remove(t, b);
            report_split(t, b);
        }
        blob_list_append(retired, b);
    }
}
