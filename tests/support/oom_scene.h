// A scene run for out-of-memory sweeps: frames through one tracker, where a
// frame that returns 0 must have reported nothing and changed nothing (the
// tracker's time, ids and every blob as before) and, given again, succeeds.
// The allocation counting is the caller's, through two hooks.
#pragma once

#include "pelmora_internal.h"
#include "invariants.h"
#include "masks.h"

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace oom {

struct frame {
    std::vector<rect> rects;
    bool debug = false;
};

// Moving, splitting, merging, vanishing and returning blobs at 48x16, with
// the debug images on in some frames.
inline const std::vector<frame> &split_merge_scene() {
    static const std::vector<frame> frames = {
        {{{2, 2, 12, 8}, {30, 4, 6, 6}}, false},
        {{{4, 2, 12, 8}, {31, 4, 6, 6}}, true},
        {{{4, 2, 5, 8}, {13, 2, 5, 8}, {32, 4, 6, 6}}, false}, // split
        {{{6, 2, 14, 8}}, true},                               // merge, one lost
        {{{8, 2, 14, 8}, {33, 4, 6, 6}}, true},                // picked up
        {{}, false},
        {{{9, 2, 14, 8}}, true},
    };
    return frames;
}

struct recorder {
    std::vector<std::string> events;
    static void add(void *c, std::string e) { static_cast<recorder *>(c)->events.push_back(std::move(e)); }
    static std::string text(char kind, int id, const int *ids, int n) {
        std::string s(1, kind);
        s += std::to_string(id);
        for (int i = 0; i < n; ++i) {
            s += ',';
            s += std::to_string(ids[i]);
        }
        return s;
    }
    static void on_update(int id, const imx_image *, const int *v, void *c) {
        std::string s = text('u', id, v, 2);
        add(c, s);
    }
    static void on_split(int id, const int *ids, int n, void *c) { add(c, text('s', id, ids, n)); }
    static void on_merge(int id, const int *ids, int n, void *c) { add(c, text('m', id, ids, n)); }
    static void on_remove(int id, void *c) { add(c, text('r', id, nullptr, 0)); }
};

// What a failed frame must leave exactly as it was.
using blob_state = std::tuple<int, int, int, int, int, int, int, int, int, int>;
struct snapshot {
    int64_t last_time;
    int etime, last_id;
    std::vector<blob_state> current, held;
    bool operator==(const snapshot &) const = default;
};
inline snapshot take(const tracker *t) {
    snapshot s{t->last_time, t->etime, t->last_id, {}, {}};
    for (auto [list, out] : {std::pair{&t->current, &s.current}, std::pair{&t->held, &s.held}})
        for (const blob *b = list->first; b; b = b->next)
            out->emplace_back(b->id, b->x, b->y, b->width, b->height, b->area, b->vx, b->vy, b->hold, b->history);
    return s;
}

struct hooks {
    std::function<void(bool)> count;   // counting of allocations on or off
    std::function<int64_t()> failures; // allocations failed so far
};

struct outcome {
    std::vector<std::string> events;
    bool consistent = true;
    int failed_frame = -1;
};

inline outcome run(const std::vector<frame> &frames, int width, int height, const pelmora_param &p, const hooks &h) {
    outcome o;
    recorder rec;
    // Creation is not counted: its one allocation has a test of its own.
    tracker *t = pelmora_create(recorder::on_update, recorder::on_split, recorder::on_merge, recorder::on_remove,
                                &rec, &p);
    if (!t) {
        o.consistent = false;
        return o;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        image_ptr m = make_mask(width, height, frames[i].rects, static_cast<int64_t>(i + 1) * 40000000);
        imx_watch_debug = frames[i].debug;
        const snapshot before = take(t);
        const size_t events_before = rec.events.size();
        const int64_t failures_before = h.failures();
        h.count(true);
        const int ok = pelmora_analyze(t, m.get());
        h.count(false);
        if (!ok) {
            o.failed_frame = static_cast<int>(i);
            if (h.failures() == failures_before || take(t) != before || rec.events.size() != events_before ||
                !tracker_invariants(t))
                o.consistent = false;
            if (pelmora_analyze(t, m.get()) != 1)
                o.consistent = false;
        }
        if (!tracker_invariants(t))
            o.consistent = false;
    }
    imx_watch_debug = 0;
    pelmora_delete(t);
    o.events = std::move(rec.events);
    return o;
}

} // namespace oom
