// Blob lists, links and releases. Lists are intrusive and doubly linked;
// every operation but the clear is constant-time.
#include "pelmora_internal.h"

#include <cstdlib>

void blob_list_append(blob_list *list, blob *b) {
    b->prev = list->last;
    b->next = nullptr;
    if (list->last)
        list->last->next = b;
    else
        list->first = b;
    list->last = b;
    list->count++;
}

blob *blob_list_pop(blob_list *list) {
    blob *b = list->first;
    if (!b)
        return nullptr;
    list->first = b->next;
    if (list->first)
        list->first->prev = nullptr;
    else
        list->last = nullptr;
    list->count--;
    return b;
}

// The blob keeps its own next and prev, so a walk that read b->next before
// the unlink goes on correctly.
void blob_list_unlink(blob_list *list, blob *b) {
    if (b->prev)
        b->prev->next = b->next;
    else
        list->first = b->next;
    if (b->next)
        b->next->prev = b->prev;
    else
        list->last = b->prev;
    list->count--;
}

// The deletion reads each mask's record: fetched some blobs ahead.
void blob_list_clear(tracker *t, blob_list *list) {
    const blob *scout = list->first;
    for (int k = 0; k < kFetchAhead && scout; ++k, scout = scout->next)
        fetch_image(scout->mask);
    while (blob *b = blob_list_pop(list)) {
        if (scout) {
            fetch_image(scout->mask);
            scout = scout->next;
        }
        blob_release(t, b);
    }
}

void blob_release(tracker *t, blob *b) {
    imx_image_delete(b->mask);
    objpool_release(&t->blob_pool, b);
}

void drop_links(blob_list *list) {
    for (blob *b = list->first; b; b = b->next) {
        b->links = nullptr;
        b->nlinks = 0;
    }
}

// New links go to the head of both chains, so chains list the newest first.
bool blob_link_add(tracker *t, blob *new_blob, blob *old_blob) {
    auto *link = static_cast<blob_link *>(objpool_alloc(&t->link_pool));
    if (!link)
        return false;
    link->next_in_new = new_blob->links;
    new_blob->links = link;
    new_blob->nlinks++;
    link->next_in_old = old_blob->links;
    old_blob->links = link;
    old_blob->nlinks++;
    link->new_blob = new_blob;
    link->old_blob = old_blob;
    return true;
}

// Grows the id array of the split and merge reports to n ids; it never
// shrinks. False, with the array unchanged, when memory runs out.
bool id_buf_reserve(tracker *t, int n) {
    if (t->id_buf_size >= n)
        return true;
    void *grown = std::realloc(t->id_buf, static_cast<size_t>(n) * sizeof(int));
    if (!grown)
        return false;
    t->id_buf = static_cast<int *>(grown);
    t->id_buf_size = n;
    return true;
}
