// Identity resolution: which track each fresh blob carries on. An id passes
// to a split piece or a merge result only when that heir is more than three
// times as large as each competitor, and to one successor only.
#include "pelmora_internal.h"

#include <algorithm>
#include <limits>

namespace {

inline bool dominates(int area, int other_area) { return static_cast<int64_t>(other_area) * 3 < area; }

// Case C: does the piece f dominate the other pieces of its older blob?
bool dominates_siblings(const blob *f, const blob *older) {
    for (const blob_link *l = older->links; l; l = l->next_in_old)
        if (l->new_blob != f && !dominates(f->area, l->new_blob->area))
            return false;
    return true;
}

// Case D: the first older blob, in chain order, that dominates all others.
blob *dominant_older(const blob *f) {
    for (const blob_link *c = f->links; c; c = c->next_in_new) {
        bool wins = true;
        for (const blob_link *l = f->links; l && wins; l = l->next_in_new)
            if (l != c && !dominates(c->old_blob->area, l->old_blob->area))
                wins = false;
        if (wins)
            return c->old_blob;
    }
    return nullptr;
}

void take_or_allocate(tracker *t, blob *f, blob *heir_of) {
    if (heir_of && !heir_of->id_taken) {
        f->id = heir_of->id;
        heir_of->id_taken = 1;
    } else {
        f->id = allocate_id(t);
    }
}

void report_merge(tracker *t, const blob *f) {
    if (!t->on_merge || f->history < t->param.min_history)
        return;
    // Grown to every link before the ids are counted; a buffer that cannot
    // grow means no report rather than one through a null array.
    if (!id_buf_reserve(t, f->nlinks))
        return;
    int n = 0;
    for (const blob_link *l = f->links; l; l = l->next_in_new)
        if (l->old_blob->history >= t->param.min_history)
            t->id_buf[n++] = l->old_blob->id;
    if (n > 0)
        t->on_merge(f->id, t->id_buf, n, t->context);
}

// One frame more. History only counts up to min_history, so at INT_MAX it
// stays there instead of wrapping to INT_MIN and dropping out of reports.
inline int next_history(int h) { return h == std::numeric_limits<int>::max() ? h : h + 1; }

} // namespace

int allocate_id(tracker *t) {
    t->last_id = t->last_id == std::numeric_limits<int>::max() ? 1 : t->last_id + 1;
    return t->last_id;
}

// One more than the largest history among the older blobs (at least 0).
int merge_history(const blob *f) {
    int h = 0;
    for (const blob_link *l = f->links; l; l = l->next_in_new)
        h = std::max(h, l->old_blob->history);
    return next_history(h);
}

// The older blob of each fresh blob's first link is fetched some blobs
// ahead: the fresh list and the old one are walked in step, but through the
// links.
void resolve_identities(tracker *t, blob_list *fresh, int factor) {
    const blob *scout = fresh->first;
    for (int k = 0; k < kFetchAhead && scout; ++k, scout = scout->next)
        if (scout->links)
            fetch_blob(scout->links->old_blob);
    for (blob *f = fresh->first; f; f = f->next) {
        if (scout) {
            if (scout->links)
                fetch_blob(scout->links->old_blob);
            scout = scout->next;
        }
        if (f->nlinks == 0) {
            f->id = allocate_id(t);
        } else if (f->nlinks == 1) {
            blob *o = f->links->old_blob;
            if (o->nlinks == 1) {
                f->id = o->id;
                velocity_smooth(t, f, o, factor);
            } else {
                take_or_allocate(t, f, dominates_siblings(f, o) ? o : nullptr);
                f->vx = o->vx;
                f->vy = o->vy;
            }
            f->history = next_history(o->history);
        } else {
            take_or_allocate(t, f, dominant_older(f));
            f->history = merge_history(f);
            int sx = 0, sy = 0;
            for (const blob_link *l = f->links; l; l = l->next_in_new) {
                sx = wrap_add(sx, l->old_blob->vx);
                sy = wrap_add(sy, l->old_blob->vy);
            }
            f->vx = sx / f->nlinks;
            f->vy = sy / f->nlinks;
            report_merge(t, f);
        }
        f->history = std::min(f->history, t->param.min_history);
    }
}
