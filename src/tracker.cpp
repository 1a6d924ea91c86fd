// Tracker creation and deletion.
#include "pelmora_internal.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// Record counts per pool block.
constexpr int kPoolBlock = 128;

constexpr pelmora_param kDefaults = PELMORA_PARAM_INIT;

} // namespace

extern "C" {

// A null `param` selects the defaults. Settings are copied field by field, so the caller's struct
// is not needed after the return. Returns null when memory runs out.
PELMORA_API struct tracker *pelmora_create(pelmora_update_fn on_update, pelmora_split_fn on_split,
                                           pelmora_merge_fn on_merge, pelmora_remove_fn on_remove, void *context,
                                           const pelmora_param *param) {
    const pelmora_param *source = param ? param : &kDefaults;
    // malloc leaves the record uninitialised, so each field needs a value below; tracker_destroy
    // later reads the lists, pools and pointers without further checks on their origin.
    auto *t = static_cast<tracker *>(std::malloc(sizeof(tracker)));
    if (!t)
        return nullptr;
    t->current = blob_list{nullptr, nullptr, 0};
    t->held = blob_list{nullptr, nullptr, 0};
    objpool_init(&t->blob_pool, sizeof(blob), kPoolBlock, std::realloc);
    objpool_init(&t->link_pool, sizeof(blob_link), kPoolBlock, std::realloc);
    t->param.min_separation = source->min_separation;
    t->param.min_size = source->min_size;
    t->param.min_history = source->min_history;
    t->param.hold_time = source->hold_time;
    t->param.velocity_update = source->velocity_update;
    t->context = context;
    t->on_update = on_update;
    t->on_split = on_split;
    t->on_merge = on_merge;
    t->on_remove = on_remove;
    // allocate_id increments before it returns, so the first track gets id 1; after INT_MAX it
    // restarts at 1, not 0.
    t->last_id = 0;
    t->id_buf = nullptr;
    t->id_buf_size = 0;
    t->last_time = 0;
    t->etime = 0;
    t->velocity_gain = velocity_gain_from(source->velocity_update);
    t->object = nullptr;
    t->velocity = nullptr;
    t->trace = nullptr;
    t->assoc = assoc_scratch{};
    // Null with capacity 0 lets the first realloc in chain_reserve act as a plain malloc.
    t->chain = nullptr;
    t->chain_cap = 0;
    t->in_frame = 0;
    t->delete_pending = 0;
    // The watches hold addresses of fields inside *t, so the record must stay where it is until
    // they are unregistered.
    if (!debug_register_watches(t)) {
        // Nothing else is taken yet: the pools hold no block.
        std::free(t);
        return nullptr;
    }
    return t;
}

PELMORA_API void pelmora_delete(struct tracker *t) {
    if (!t)
        return;
    if (t->in_frame) {
        // From a callback: the frame is still using the tracker.
        tracker_delete_after_frame(t);
        return;
    }
    tracker_destroy(t);
}

PELMORA_API int pelmora_version(void) {
    // Two decimal digits each for minor and patch: 2.3.4 gives 20304.
    return PELMORA_VERSION_MAJOR * 10000 + PELMORA_VERSION_MINOR * 100 + PELMORA_VERSION_PATCH;
}

// The image still belongs to the tracker, and is null until debug_create_images has succeeded.
PELMORA_API const imx_image *pelmora_debug_image(const struct tracker *t, int which) {
    if (!t)
        return nullptr;
    switch (which) {
    case 0: return t->object;
    case 1: return t->velocity;
    case 2: return t->trace;
    default: return nullptr;
    }
}

} // extern "C"

void tracker_delete_after_frame(tracker *t) {
    t->delete_pending = 1;
    // No callback after the delete: the frame goes on as without them.
    t->on_update = nullptr;
    // The report functions test these pointers at each call, so clearing them works midway through
    // a frame.
    t->on_split = nullptr;
    t->on_merge = nullptr;
    t->on_remove = nullptr;
}

void tracker_destroy(tracker *t) {
    debug_unregister_watches(t);
    // Blobs are records of blob_pool, so the lists are emptied before the pools are cleared.
    blob_list_clear(t, &t->current);
    blob_list_clear(t, &t->held);
    for (imx_image *image : {t->object, t->velocity, t->trace})
        if (image)
            imx_image_delete(image);
    objpool_clear(&t->blob_pool);
    objpool_clear(&t->link_pool);
    std::free(t->id_buf);
    associate_release_scratch(t);
    debug_release(t);
    std::free(t);
}
