// The tracker's list and link invariants between two frames, as a gtest
// assertion helper. Needs the tracker's private records.
#pragma once

#include "pelmora_internal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

inline ::testing::AssertionResult list_ok(const blob_list &l, std::set<const blob *> &seen, const char *name) {
    int n = 0;
    const blob *prev = nullptr;
    for (const blob *b = l.first; b; b = b->next) {
        if (b->prev != prev)
            return ::testing::AssertionFailure() << name << ": prev link broken at blob " << n;
        if (!seen.insert(b).second)
            return ::testing::AssertionFailure() << name << ": blob in two lists or a cycle";
        if (b->links || b->nlinks)
            return ::testing::AssertionFailure() << name << ": blob keeps links between frames";
        if (!b->mask)
            return ::testing::AssertionFailure() << name << ": blob without mask";
        if (b->id < 1)
            return ::testing::AssertionFailure() << name << ": blob without id";
        prev = b;
        if (++n > l.count)
            break;
    }
    if (n != l.count || l.last != prev || (l.first && l.first->prev))
        return ::testing::AssertionFailure() << name << ": count " << l.count << " but walked " << n;
    return ::testing::AssertionSuccess();
}

// Between frames: current and held are consistent lists, disjoint, without
// links; held blobs wait with a positive count and no velocity.
inline ::testing::AssertionResult tracker_invariants(const tracker *t) {
    std::set<const blob *> seen;
    if (auto r = list_ok(t->current, seen, "current"); !r)
        return r;
    if (auto r = list_ok(t->held, seen, "held"); !r)
        return r;
    for (const blob *b = t->held.first; b; b = b->next)
        if (b->hold < 1 || b->vx || b->vy)
            return ::testing::AssertionFailure() << "held blob " << b->id << " hold " << b->hold;
    return ::testing::AssertionSuccess();
}
