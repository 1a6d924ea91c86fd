// Diagnostics: the watches on parameters and state, and the object,
// velocity and trace images painted while the debug flag is set.
#include "pelmora_internal.h"
#include "pxl.h"

#include <algorithm>
#include <initializer_list>
#include <cstdlib>

namespace {

constexpr int debug_colours[4][3] = {
    {255, 255, 255},
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
};
constexpr int chain_step_x[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int chain_step_y[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Fade of the trace per painting: 0.05 of the way to black, in Q16.
constexpr int kFade[2] = {0, 3277};

// Lines longer than this are not drawn: their buffer alone would be absurd.
constexpr int64_t kMaxLine = int64_t{1} << 26;
// A velocity line is at most this long (|v >> 16| of a Q16 int), or is one
// that wrapped around the int range and is not drawn.
constexpr int64_t kMaxVelocityLine = 32768;

struct watch_row {
    const char *name;
    int type;
    int line;
};

constexpr watch_row kWatches[9] = {
    {"tracker->param.min_separation", IMX_WATCH_INT, 286},
    {"tracker->param.min_size", IMX_WATCH_INT, 287},
    {"tracker->param.min_history", IMX_WATCH_INT, 288},
    {"tracker->param.hold_time", IMX_WATCH_INT, 289},
    {"tracker->param.velocity_update", IMX_WATCH_FLOAT, 290},
    {"tracker->etime", IMX_WATCH_Q16_SECONDS, 291},
    {"tracker->object", IMX_WATCH_IMAGE, 292},
    {"tracker->velocity", IMX_WATCH_IMAGE, 293},
    {"tracker->trace", IMX_WATCH_IMAGE, 294},
};

struct watched {
    void *address;
    int size;
};

// The watched fields in table order, each with its real size here.
template <typename T>
watched field(T &f) {
    return {&f, static_cast<int>(sizeof f)};
}

void watched_fields(tracker *t, watched out[9]) {
    out[0] = field(t->param.min_separation);
    out[1] = field(t->param.min_size);
    out[2] = field(t->param.min_history);
    out[3] = field(t->param.hold_time);
    out[4] = field(t->param.velocity_update);
    out[5] = field(t->etime);
    out[6] = field(t->object);
    out[7] = field(t->velocity);
    out[8] = field(t->trace);
}

// Steps of the line from (x0, y0) to (x1, y1).
inline int64_t line_steps(int x0, int y0, int x1, int y1) {
    const int64_t dx = int64_t{x1} - x0, dy = int64_t{y1} - y0;
    return std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
}

// The chain codes go to the tracker's buffer, which debug_reserve sized for
// every line of the frame.
void debug_draw_line(tracker *t, imx_image *image, int x0, int y0, int x1, int y1, const int colour[3]) {
    const int64_t n = line_steps(x0, y0, x1, y1);
    if (n > kMaxLine || n + 1 > t->chain_cap)
        return;
    char *chain = t->chain;
    pxl_rasterize_8conn(chain, x0, y0, x1, y1);
    int q[3];
    for (int ch = 0; ch < 3; ++ch)
        q[ch] = (colour[ch] * 65536 + 127) / 255;
    int x = x0, y = y0;
    for (int ch = 0; ch < 3; ++ch)
        imx_image_set_pixel_c(image, ch, x, y, q[ch]);
    for (int64_t i = 0; i < n; ++i) {
        const int digit = (chain[i] - '0') & 7;
        x = wrap_add(x, chain_step_x[digit]);
        y = wrap_add(y, chain_step_y[digit]);
        for (int ch = 0; ch < 3; ++ch)
            imx_image_set_pixel_c(image, ch, x, y, q[ch]);
    }
}

inline int centre(int pos, int size) { return wrap_add(pos, size / 2); }

void debug_draw_blob(tracker *t, const blob *b) {
    imx_image *const object = t->object, *const velocity = t->velocity, *const trace = t->trace;
    const int *colour = debug_colours[b->id & 3];
    const imx_image *mask = b->mask;
    const int w = imx_image_get_width(mask), h = imx_image_get_height(mask);
    const int mx = imx_image_get_xpos(mask), my = imx_image_get_ypos(mask);
    const int cx = centre(b->x, b->width), cy = centre(b->y, b->height);

    int s = 0, d = 0;
    const void *src = imx_image_read_pixels_c(mask, 0, &s);
    void *dst[3];
    for (int c = 0; c < 3; ++c)
        dst[c] = imx_image_write_pixels_c(object, c, &d);
    if (src && dst[0] && dst[1] && dst[2]) {
        // Only the part of the mask that lies inside the image is painted.
        const int64_t ow = imx_image_get_width(object), oh = imx_image_get_height(object);
        const int64_t k0 = std::max<int64_t>(0, -int64_t{mx}), k1 = std::min<int64_t>(w, ow - mx);
        const int64_t r0 = std::max<int64_t>(0, -int64_t{my}), r1 = std::min<int64_t>(h, oh - my);
        for (int64_t r = r0; r < r1; ++r)
            for (int64_t k = k0; k < k1; ++k)
                if (pxl_pixel_get_bin(src, s, 0, static_cast<int>(k), static_cast<int>(r)))
                    for (int c = 0; c < 3; ++c)
                        pxl_pixel_set_u8(dst[c], d, static_cast<int>(mx + k), static_cast<int>(my + r), colour[c]);
    }

    debug_draw_line(t, velocity, cx, cy, wrap_add(cx, b->vx >> 16), wrap_add(cy, b->vy >> 16), colour);
    for (const blob_link *l = b->links; l; l = l->next_in_new) {
        const blob *a = l->old_blob;
        debug_draw_line(t, trace, centre(a->x, a->width), centre(a->y, a->height), cx, cy, colour);
    }
}

} // namespace

bool debug_register_watches(tracker *t) {
    watched fields[9];
    watched_fields(t, fields);
    for (int i = 0; i < 9; ++i) {
        if (imx_watch_register(fields[i].address, kWatches[i].type, fields[i].size, 0, 0, 1, kWatches[i].line,
                               __FILE__, kWatches[i].name) != 0) {
            // The registry is out of memory (the addresses are never NULL).
            while (i-- > 0)
                imx_watch_unregister(fields[i].address);
            return false;
        }
    }
    return true;
}

void debug_unregister_watches(tracker *t) {
    watched fields[9];
    watched_fields(t, fields);
    for (const watched &w : fields)
        imx_watch_unregister(w.address);
}

namespace {

bool chain_reserve(tracker *t, int64_t n) {
    if (n <= t->chain_cap)
        return true;
    void *grown = std::realloc(t->chain, static_cast<size_t>(n));
    if (!grown)
        return false;
    t->chain = static_cast<char *>(grown);
    t->chain_cap = n;
    return true;
}

} // namespace

bool debug_create_images(tracker *t, const imx_image *mask) {
    const int w = imx_image_get_width(mask), h = imx_image_get_height(mask);
    t->object = imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, w, h, 0);
    if (t->object) {
        t->velocity = imx_image_copy(t->object, IMX_COPY_PIXELS, 0);
        t->trace = imx_image_copy(t->object, IMX_COPY_PIXELS, 0);
    }
    if (!t->object || !t->velocity || !t->trace || !chain_reserve(t, kMaxVelocityLine + 1)) {
        // Without all three there is nothing to paint; try again next frame.
        for (imx_image **image : {&t->object, &t->velocity, &t->trace}) {
            if (*image)
                imx_image_delete(*image);
            *image = nullptr;
        }
        return false;
    }
    for (int c = 0; c < 3; ++c)
        imx_logic_single(t->trace, c, IMX_LOGIC_CLEAR);
    return true;
}

bool debug_reserve(tracker *t, const blob_list *fresh) {
    // Velocity lines fit since the images were made; the trail lines join
    // each fresh blob to the older blobs it is linked to.
    int64_t need = 0;
    for (const blob *f = fresh->first; f; f = f->next)
        for (const blob_link *l = f->links; l; l = l->next_in_new) {
            const blob *a = l->old_blob;
            const int64_t n = line_steps(centre(a->x, a->width), centre(a->y, a->height), centre(f->x, f->width),
                                         centre(f->y, f->height));
            if (n <= kMaxLine)
                need = std::max(need, n + 1);
        }
    return chain_reserve(t, need);
}

void debug_release(tracker *t) {
    std::free(t->chain);
    t->chain = nullptr;
    t->chain_cap = 0;
}

void debug_paint(tracker *t) {
    for (int c = 0; c < 3; ++c) {
        imx_pixop_single(t->trace, c, IMX_PIXOP_FADE, kFade);
        imx_logic_single(t->object, c, IMX_LOGIC_CLEAR);
        imx_logic_single(t->velocity, c, IMX_LOGIC_CLEAR);
    }
    for (const blob_list *list : {&t->current, &t->held})
        for (const blob *b = list->first; b; b = b->next)
            if (b->history >= t->param.min_history)
                debug_draw_blob(t, b);
}
