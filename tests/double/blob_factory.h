// Hand-made blob records from a tracker's pool, for tests of single stages.
#pragma once

#include "pelmora_internal.h"

struct blob_values {
    int x = 0, y = 0, width = 1, height = 1;
    int area = 0, id = 0, history = 0, vx = 0, vy = 0;
};

// Every field set as extraction would, plus the values given; the mask is
// the caller's to attach (NULL otherwise).
inline blob *make_test_blob(tracker *t, const blob_values &s, imx_image *mask = nullptr) {
    auto *b = static_cast<blob *>(objpool_alloc(&t->blob_pool));
    *b = blob{};
    b->mask = mask;
    b->x = s.x;
    b->y = s.y;
    b->width = s.width;
    b->height = s.height;
    b->area = s.area;
    b->id = s.id;
    b->history = s.history;
    b->vx = s.vx;
    b->vy = s.vy;
    return b;
}
