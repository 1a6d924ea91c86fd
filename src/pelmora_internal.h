// pelmora_internal.h - private to the tracker: its records and the stages of
// a frame. Not installed; hosts see only pelmora.h.
#ifndef PELMORA_INTERNAL_H
#define PELMORA_INTERNAL_H

#include "pelmora.h"
#include "objpool.h"

#include <cstdint>
#include <type_traits>

struct blob_link;

struct blob {
    blob *next;
    blob *prev;
    blob_link *links;
    int nlinks;
    imx_image *mask;
    int x;
    int y;
    int width;
    int height;
    int area;
    int vx; // Q16 pixels per second
    int vy;
    int hold;
    int history;
    int id;
    uint8_t id_taken; // 0 or 1
};

struct blob_link {
    blob_link *next_in_new;
    blob_link *next_in_old;
    blob *new_blob;
    blob *old_blob;
};

struct blob_list {
    blob *first;
    blob *last;
    int count;
};

struct assoc_runs_store;

// Scratch of the association index, kept across frames so that a steady
// scene needs no allocation for it.
struct assoc_scratch {
    blob **refs;     // reference blobs in list order
    int *ref_cells;  // per reference: first and last cell column, row
    int *cell_start; // ncells + 1 offsets into cell_items
    int *cell_items; // reference indices, ascending within a cell
    int *stamp;      // per reference: last fresh blob that saw it
    int *candidates;
    int refs_cap, ref_cells_cap, cells_cap, items_cap, stamp_cap, cand_cap;
    // Row runs of masks, for fresh blobs whose box meets many reference
    // boxes; NULL until first needed.
    assoc_runs_store *runs;
};

struct tracker {
    pelmora_update_fn on_update;
    pelmora_split_fn on_split;
    pelmora_merge_fn on_merge;
    pelmora_remove_fn on_remove;
    void *context;
    pelmora_param param;
    blob_list held;
    blob_list current;
    objpool blob_pool;
    objpool link_pool;
    int last_id;
    int *id_buf;
    int id_buf_size;
    int64_t last_time;
    int etime;         // Q16 seconds
    int velocity_gain; // Q16
    imx_image *object;
    imx_image *velocity;
    imx_image *trace;
    // Private working storage, after the documented fields.
    assoc_scratch assoc;
    char *chain; // chain codes of the debug lines
    int64_t chain_cap;
    // A frame is in progress: its callbacks may not analyse, and a delete
    // from one of them waits for the frame's end.
    uint8_t in_frame;
    uint8_t delete_pending;
};

static_assert(std::is_standard_layout_v<tracker> && std::is_standard_layout_v<blob> &&
              std::is_standard_layout_v<blob_link> && std::is_standard_layout_v<blob_list>);

// Wrapping 32-bit arithmetic: the tracker's fixed-point values keep their low
// 32 bits, and signed overflow must not be undefined behaviour.
constexpr int wrap32(int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
constexpr int wrap_add(int a, int b) { return wrap32(static_cast<int64_t>(a) + b); }
constexpr int wrap_sub(int a, int b) { return wrap32(static_cast<int64_t>(a) - b); }

// Weak: a host's own platform need not read rows as word spans; its masks
// are then read through their pixels.
#pragma weak imx_image_row_span

// Walks over the blobs of a frame read records that the rest of the frame,
// with many blobs, has pushed out of the core's caches, and the next ones
// are known: these fetch a record some blobs ahead of its use, wherever it
// starts in a cache line.
constexpr int kFetchAhead = 8;
inline void fetch_lines(const void *p, int bytes) {
    // Addresses, not pointers: the span may pass the end of the object.
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (int k = 0; k < bytes; k += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(a + static_cast<uintptr_t>(k)));
    __builtin_prefetch(reinterpret_cast<const void *>(a + static_cast<uintptr_t>(bytes - 1)));
}
inline void fetch_blob(const blob *b) { fetch_lines(b, sizeof(blob)); }
// The image record of a mask (its size is the image library's: two lines
// cover it).
inline void fetch_image(const imx_image *m) { fetch_lines(m, 64); }
// The first 128 bytes of rows of a mask whose record is already in the
// cache: all of a small blob's. A fetch past the end of the rows is harmless.
// Where the platform gives rows as spans, the first row's words are asked
// for instead of the pixels, which a mask kept as spans would have to make.
inline void fetch_rows(const imx_image *m) {
    const void *p = nullptr;
    if (imx_image_row_span) {
        p = imx_image_row_span(m, 0, nullptr, nullptr);
    } else {
        int stride = 0;
        p = imx_image_read_pixels_c(m, 0, &stride);
    }
    if (p)
        fetch_lines(p, 128);
}

// tracker.cpp: releases everything the tracker owns, and the tracker; and
// the delete asked for by a callback, done by the driver at the frame's end
void tracker_destroy(tracker *t);
void tracker_delete_after_frame(tracker *t);

// blob.cpp
void blob_list_append(blob_list *list, blob *b);
blob *blob_list_pop(blob_list *list);
void blob_list_unlink(blob_list *list, blob *b);
void blob_list_clear(tracker *t, blob_list *list);
void blob_release(tracker *t, blob *b);
bool blob_link_add(tracker *t, blob *new_blob, blob *old_blob);
// links NULL and nlinks 0 on every blob of the list; the records stay in
// link_pool until it is cleared
void drop_links(blob_list *list);
bool id_buf_reserve(tracker *t, int n);

// extract.cpp: the fresh list and the working image; false when memory ran
// out, having released everything it took.
bool extract_blobs(tracker *t, const imx_image *mask, blob_list *fresh, imx_image **working);
int blob_area(int s, int width, int height);

// associate.cpp: false when memory ran out (links made so far remain).
bool associate_blobs(tracker *t, blob_list *reference, blob_list *fresh);
void associate_release_scratch(tracker *t);

// velocity.cpp
int velocity_factor(int etime);
void velocity_smooth(const tracker *t, blob *new_blob, const blob *old_blob, int factor);
int velocity_gain_from(float velocity_update);

// identity.cpp
int allocate_id(tracker *t);
int merge_history(const blob *fresh);
void resolve_identities(tracker *t, blob_list *fresh, int factor);

// retire.cpp: blobs given up go to `retired`, released by the driver once
// the debug painting no longer needs their boxes.
void retire_current(tracker *t, blob_list *retired);
void age_held(tracker *t, blob_list *retired);

// debug.cpp
// false when memory ran out, having registered none of them
bool debug_register_watches(tracker *t);
void debug_unregister_watches(tracker *t);
// false when memory ran out, leaving the three images NULL
bool debug_create_images(tracker *t, const imx_image *mask);
// Room for the chain codes of every line the painting of this frame may
// draw, so that it needs no memory; false when memory ran out.
bool debug_reserve(tracker *t, const blob_list *fresh);
void debug_paint(tracker *t);
void debug_release(tracker *t);

#endif
