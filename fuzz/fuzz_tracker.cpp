// Fuzz target: the tracker through its C interface. The input decides the
// parameters (any int, any float), which callbacks exist, and a sequence of
// frames: mask size (up to 96 x 96, 0 x 0 included), position anywhere in
// the int range, pixels, timestamps forward, backward, equal or at the ends
// of the 64-bit range, the debug flag, parameter changes through the
// watches, non-binary and NULL masks, and a NULL tracker.
//
// After every frame: the list and link invariants, the result, the log
// records, the callbacks' arguments and order, and that the updates are
// exactly the reportable blobs of the current list. The whole sequence runs
// twice on fresh trackers and must report the same events both times.
#include "pelmora.h"
#include "pelmora_internal.h"
#include "imx.h"
#include "logger.h"

#include "fuzz_input.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct image_deleter {
    void operator()(imx_image *img) const { imx_image_delete(img); }
};
using image_ptr = std::unique_ptr<imx_image, image_deleter>;

enum class mask_kind { binary, null, u8, planar3, null_tracker };

struct watch_change {
    int param; // index into kParamWatches, or -1 for none
    std::string text;
};

struct frame {
    mask_kind kind = mask_kind::binary;
    image_ptr mask;
    unsigned char debug = 0;
    bool debug_from_callback = false; // the update callback toggles the flag
    watch_change change{-1, {}};
};

struct rect {
    int x, y, w, h;
};

constexpr const char *kParamWatches[] = {
    "tracker->param.min_separation", "tracker->param.min_size",        "tracker->param.min_history",
    "tracker->param.hold_time",      "tracker->param.velocity_update",
};

// Everything one run reports, in order, and what the current frame saw.
struct recorder {
    std::vector<std::string> events;
    enum phase { merges, retire, updates } at = merges;
    struct update {
        int id;
        const imx_image *mask;
        int vx, vy;
    };
    std::vector<update> frame_updates;
    bool toggle_debug = false;
    int log_records = 0;
};

recorder *g_rec = nullptr; // for the log reporter, which has no context

void count_log(int level, const char *file, const char *function, int line, const char *message) {
    FUZZ_CHECK(level == -2 && file && function && message);
    FUZZ_CHECK(line == 337 || line == 341);
    if (g_rec)
        g_rec->log_records++;
}

// Event text: a kind letter and numbers. Appended piece by piece: GCC 12
// warns falsely about `"x" + std::to_string(...)`.
std::string event(char kind, std::initializer_list<int> numbers, const int *ids = nullptr, int n = 0) {
    std::string s(1, kind);
    for (int v : numbers) {
        s += std::to_string(v);
        s += ':';
    }
    for (int i = 0; i < n; ++i) {
        s += std::to_string(ids[i]);
        s += ',';
    }
    return s;
}

void on_update(int id, const imx_image *mask, const int *v, void *c) {
    auto *r = static_cast<recorder *>(c);
    FUZZ_CHECK(id >= 1 && mask && v);
    FUZZ_CHECK(imx_image_get_type_c(mask, 0) == IMX_TYPE_BINARY);
    r->at = recorder::updates;
    r->frame_updates.push_back({id, mask, v[0], v[1]});
    r->events.push_back(event('u', {id, v[0], v[1]}));
    if (r->toggle_debug)
        imx_watch_debug = !imx_watch_debug;
}

void on_split(int id, const int *ids, int n, void *c) {
    auto *r = static_cast<recorder *>(c);
    FUZZ_CHECK(id >= 1 && ids && n >= 2);
    FUZZ_CHECK(r->at != recorder::updates);
    r->at = recorder::retire;
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(ids[i] >= 1);
    r->events.push_back(event('s', {id}, ids, n));
}

void on_merge(int id, const int *ids, int n, void *c) {
    auto *r = static_cast<recorder *>(c);
    FUZZ_CHECK(id >= 1 && ids && n >= 1);
    FUZZ_CHECK(r->at == recorder::merges);
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(ids[i] >= 1);
    r->events.push_back(event('m', {id}, ids, n));
}

void on_remove(int id, void *c) {
    auto *r = static_cast<recorder *>(c);
    FUZZ_CHECK(id >= 1);
    FUZZ_CHECK(r->at != recorder::updates);
    r->at = recorder::retire;
    r->events.push_back(event('r', {id}));
}

// Frame-relative offset of a wrapped int coordinate, as the platform's
// wrapping frame positions give it.
inline int64_t offset(int pos, int origin) {
    return static_cast<int32_t>(static_cast<uint32_t>(pos) - static_cast<uint32_t>(origin));
}

// A list as the tracker keeps it between frames.
void check_list(const blob_list &l, std::set<const blob *> &seen, bool held) {
    int n = 0;
    const blob *prev = nullptr;
    for (const blob *b = l.first; b; b = b->next) {
        FUZZ_CHECK(b->prev == prev);
        FUZZ_CHECK(seen.insert(b).second); // in one list only, no cycle
        FUZZ_CHECK(!b->links && b->nlinks == 0);
        FUZZ_CHECK(b->mask && b->id >= 1);
        FUZZ_CHECK(b->id_taken == 0);
        FUZZ_CHECK(b->x == imx_image_get_xpos(b->mask) && b->y == imx_image_get_ypos(b->mask));
        FUZZ_CHECK(b->width == imx_image_get_width(b->mask) && b->height == imx_image_get_height(b->mask));
        FUZZ_CHECK(b->width >= 1 && b->height >= 1);
        FUZZ_CHECK(b->area >= 1 && b->area <= int64_t{b->width} * b->height);
        // A segment is exactly its region's bounding box.
        int box[4] = {0, 0, 0, 0};
        imx_geom_box(b->mask, box);
        FUZZ_CHECK(box[0] == b->x && box[1] == b->y && box[2] == b->width && box[3] == b->height);
        if (held)
            FUZZ_CHECK(b->hold >= 1 && b->vx == 0 && b->vy == 0);
        prev = b;
        FUZZ_CHECK(++n <= l.count);
    }
    FUZZ_CHECK(n == l.count && l.last == prev);
    FUZZ_CHECK(!l.first || !l.first->prev);
}

struct run_state {
    bool min_history_changed = false;
    bool ids_wrapped = false;
};

// `mask` is the frame's mask when it was accepted, else NULL.
void check_between_frames(const tracker *t, const recorder &rec, const run_state &rs, const imx_image *mask) {
    std::set<const blob *> seen;
    check_list(t->current, seen, false);
    check_list(t->held, seen, true);
    // The frame's links are all given back.
    FUZZ_CHECK(t->link_pool.blocks == nullptr);

    const int mh = t->param.min_history;
    if (!rs.min_history_changed)
        for (const blob_list *l : {&t->current, &t->held})
            for (const blob *b = l->first; b; b = b->next)
                FUZZ_CHECK(b->history <= mh && b->history >= std::min(0, mh));

    // One blob per track: ids are unique until the id counter wraps.
    if (!rs.ids_wrapped) {
        std::set<int> ids;
        for (const blob_list *l : {&t->current, &t->held})
            for (const blob *b = l->first; b; b = b->next) {
                FUZZ_CHECK(ids.insert(b->id).second);
                FUZZ_CHECK(b->id <= t->last_id);
            }
    }

    // Every blob of the frame lies inside the frame's mask.
    if (mask)
        for (const blob *b = t->current.first; b; b = b->next) {
            const int64_t dx = offset(b->x, imx_image_get_xpos(mask));
            const int64_t dy = offset(b->y, imx_image_get_ypos(mask));
            FUZZ_CHECK(dx >= 0 && dx + b->width <= imx_image_get_width(mask));
            FUZZ_CHECK(dy >= 0 && dy + b->height <= imx_image_get_height(mask));
        }

    // The updates are the current blobs that reached min_history, in order.
    if (!mask || !t->on_update) {
        FUZZ_CHECK(rec.frame_updates.empty());
    } else {
        size_t k = 0;
        for (const blob *b = t->current.first; b; b = b->next) {
            if (b->history < mh)
                continue;
            FUZZ_CHECK(k < rec.frame_updates.size());
            const auto &u = rec.frame_updates[k++];
            FUZZ_CHECK(u.id == b->id && u.mask == b->mask && u.vx == b->vx && u.vy == b->vy);
        }
        FUZZ_CHECK(k == rec.frame_updates.size());
    }
}

void set_bit(imx_image *m, int x, int y) {
    int stride = 0;
    auto *p = static_cast<uint8_t *>(imx_image_write_pixels_c(m, 0, &stride));
    p[static_cast<size_t>(y) * stride + (x >> 3)] |= static_cast<uint8_t>(1u << (x & 7));
}

void draw(imx_image *m, const rect &r) {
    const int w = imx_image_get_width(m), h = imx_image_get_height(m);
    for (int y = std::max(0, r.y); y < std::min(h, r.y + r.h); ++y)
        for (int x = std::max(0, r.x); x < std::min(w, r.x + r.w); ++x)
            set_bit(m, x, y);
}

// The whole sequence of frames, decided before the first run so that both
// runs see the same masks.
struct scenario {
    bool defaults = false;
    pelmora_param param{};
    bool callbacks[4] = {};
    std::vector<frame> frames;
};

scenario decode(fuzz::input &in) {
    scenario s;
    s.defaults = in.byte() < 16;
    s.param.min_separation = in.edgy_int();
    s.param.min_size = in.edgy_int();
    s.param.min_history = in.edgy_int();
    s.param.hold_time = in.edgy_int();
    s.param.velocity_update = in.any_float();
    const uint8_t cb = in.byte();
    for (int i = 0; i < 4; ++i)
        s.callbacks[i] = !((cb >> i) & 1); // mostly present

    int w = static_cast<int>(in.range(1, 96)), h = static_cast<int>(in.range(1, 96));
    int x = 0, y = 0;
    int64_t time = in.edgy_int64();
    std::vector<rect> rects;
    const int nframes = static_cast<int>(in.range(1, 24));
    for (int f = 0; f < nframes && !(f > 0 && in.empty()); ++f) {
        frame fr;
        const uint8_t what = in.byte();
        if (what < 6)
            fr.kind = mask_kind::null;
        else if (what < 10)
            fr.kind = mask_kind::u8;
        else if (what < 12)
            fr.kind = mask_kind::planar3;
        else if (what < 14)
            fr.kind = mask_kind::null_tracker;

        // Geometry: mostly unchanged, sometimes new, sometimes anywhere.
        const uint8_t geo = in.byte();
        if (geo >= 200) {
            w = static_cast<int>(in.range(0, 96));
            h = static_cast<int>(in.range(0, 96));
        }
        if (geo >= 240) {
            x = in.edgy_int();
            y = in.edgy_int();
        }
        // Time: mostly 40 ms forward.
        const uint8_t tm = in.byte();
        if (tm < 160)
            time = static_cast<int64_t>(static_cast<uint64_t>(time) + 40000000u);
        else if (tm < 200)
            time = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(in.raw<int32_t>()));
        else if (tm < 220)
            time = in.edgy_int64();
        // else the same timestamp again
        fr.debug = in.byte() >= 200;
        fr.debug_from_callback = in.byte() >= 250;
        if (in.byte() >= 240) {
            fr.change.param = in.byte() % 5;
            fr.change.text = in.flag() ? std::to_string(in.edgy_int()) : in.text(12);
        }

        if (fr.kind == mask_kind::u8 || fr.kind == mask_kind::planar3) {
            fr.mask.reset(imx_image_create(x, y, IMX_TYPE_U8,
                                           fr.kind == mask_kind::u8 ? IMX_LAYOUT_SINGLE : IMX_LAYOUT_PLANAR3, w, h,
                                           0));
            FUZZ_CHECK(fr.mask);
        } else if (fr.kind == mask_kind::binary || fr.kind == mask_kind::null_tracker) {
            fr.mask.reset(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0));
            FUZZ_CHECK(fr.mask);
            imx_image_set_time(fr.mask.get(), time);
            const uint8_t how = in.byte() % 4;
            if (how == 0 || rects.empty()) {
                rects.clear();
                const int n = static_cast<int>(in.range(0, 7));
                for (int i = 0; i < n; ++i)
                    rects.push_back({static_cast<int>(in.range(-4, 99)), static_cast<int>(in.range(-4, 99)),
                                     static_cast<int>(in.range(1, 40)), static_cast<int>(in.range(1, 40))});
            } else if (how == 1) {
                // Raw bitmap rows, bits past the width left 0.
                for (int r = 0; r < h && !in.empty(); ++r)
                    for (int c0 = 0; c0 < w; c0 += 8) {
                        const uint8_t bits = in.byte();
                        for (int b = 0; b < 8 && c0 + b < w; ++b)
                            if (bits >> b & 1)
                                set_bit(fr.mask.get(), c0 + b, r);
                    }
            } else {
                // The previous shapes moved, resized, dropped or split.
                std::vector<rect> next;
                for (rect r : rects) {
                    const uint8_t op = in.byte();
                    r.x += static_cast<int>(in.range(-4, 4));
                    r.y += static_cast<int>(in.range(-4, 4));
                    r.w = std::max(1, r.w + static_cast<int>(in.range(-2, 2)));
                    r.h = std::max(1, r.h + static_cast<int>(in.range(-2, 2)));
                    if (op < 16)
                        continue;
                    if (op < 40 && r.w >= 3) {
                        const int cut = static_cast<int>(in.range(1, r.w - 2));
                        const int gap = static_cast<int>(in.range(1, 12));
                        next.push_back({r.x, r.y, cut, r.h});
                        next.push_back({r.x + cut + gap, r.y, r.w - cut, r.h});
                        continue;
                    }
                    next.push_back(r);
                }
                if (how == 3 && in.byte() < 64)
                    next.push_back({static_cast<int>(in.range(-4, 99)), static_cast<int>(in.range(-4, 99)),
                                    static_cast<int>(in.range(1, 40)), static_cast<int>(in.range(1, 40))});
                rects = std::move(next);
            }
            for (const rect &r : rects)
                draw(fr.mask.get(), r);
        }
        s.frames.push_back(std::move(fr));
    }
    return s;
}

std::vector<std::string> run(const scenario &s) {
    recorder rec;
    g_rec = &rec;
    tracker *t = pelmora_create(s.callbacks[0] ? on_update : nullptr, s.callbacks[1] ? on_split : nullptr,
                                s.callbacks[2] ? on_merge : nullptr, s.callbacks[3] ? on_remove : nullptr, &rec,
                                s.defaults ? nullptr : &s.param);
    FUZZ_CHECK(t);
    run_state rs;
    for (const frame &fr : s.frames) {
        if (fr.change.param >= 0) {
            const int before = t->param.min_history;
            const int r = imx_watch_assign(kParamWatches[fr.change.param], fr.change.text.c_str());
            FUZZ_CHECK(r == 0 || r == -1);
            rs.min_history_changed |= t->param.min_history != before;
        }
        imx_watch_debug = fr.debug;
        rec.toggle_debug = fr.debug_from_callback;
        rec.at = recorder::merges;
        rec.frame_updates.clear();
        rec.log_records = 0;
        const size_t events_before = rec.events.size();
        const int64_t time_before = t->last_time;
        const int last_id_before = t->last_id;
        const int current_before = t->current.count, held_before = t->held.count;

        const imx_image *mask = fr.kind == mask_kind::null ? nullptr : fr.mask.get();
        const int result = pelmora_analyze(fr.kind == mask_kind::null_tracker ? nullptr : t, mask);
        if (fr.kind == mask_kind::binary) {
            FUZZ_CHECK(result == 1);
            FUZZ_CHECK(rec.log_records == 0);
            FUZZ_CHECK(t->last_time == imx_image_get_time(mask));
        } else {
            // Rejected: one record, no callback, nothing changed.
            FUZZ_CHECK(result == 0);
            FUZZ_CHECK(rec.log_records == 1);
            FUZZ_CHECK(rec.events.size() == events_before);
            FUZZ_CHECK(t->last_time == time_before && t->last_id == last_id_before);
            FUZZ_CHECK(t->current.count == current_before && t->held.count == held_before);
        }
        rs.ids_wrapped |= t->last_id < last_id_before;
        check_between_frames(t, rec, rs, fr.kind == mask_kind::binary ? mask : nullptr);
        rec.events.push_back("|");
    }
    imx_watch_debug = 0;
    pelmora_delete(t);
    g_rec = nullptr;
    return std::move(rec.events);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    logger_reporter = count_log;
    logger_level = 0;
    pelmora_delete(nullptr);
    fuzz::input in(data, size);
    const scenario s = decode(in);
    const std::vector<std::string> first = run(s);
    // A second tracker on the same frames tells the same story: nothing
    // depends on leftovers of the first one or on uninitialised storage.
    const std::vector<std::string> second = run(s);
    FUZZ_CHECK(first == second);
    return 0;
}
