// Blob extraction: a working copy of the mask, the closing that joins
// nearby regions, the opening that removes small ones, then segmentation
// into the fresh list.
#include "pelmora_internal.h"
#include "fx.h"
#include "imx_clean.h"

#include <algorithm>
#include <cstdlib>

// Weak: a host's own platform need not have the one-pass clean-up.
#pragma weak imx_clean_segment
#pragma weak imx_clean_covers

namespace {

// The platform's one-pass clean-up gives what its imx_morph and imx_segment
// give, bit for bit. Where those were replaced (a host's own platform, or a
// wrapper that watches the calls), the passes go through them one by one.
bool one_pass_available() {
    return imx_clean_segment && imx_clean_covers && imx_clean_covers(&imx_morph, &imx_segment);
}

// Replaces *working by one morphological pass of it; false when the pass
// could not get memory (*working is kept then).
bool morph_pass(imx_image **working, int operation, int size) {
    imx_image *r = imx_morph(*working, IMX_SHAPE_SQUARE, operation, size | 1, 0);
    if (!r)
        return false;
    imx_image_delete(*working);
    *working = r;
    return true;
}

} // namespace

// Area from the Q16 fraction of set pixels, in single precision, as the
// target computes it: the only float work of a frame.
int blob_area(int s, int width, int height) {
    float f = static_cast<float>(s) * fx_xtof_tab[16];
    f = f * static_cast<float>(static_cast<int64_t>(width) * height);
    return static_cast<int>(static_cast<double>(f) + 0.5);
}

bool extract_blobs(tracker *t, const imx_image *mask, blob_list *fresh, imx_image **working) {
    *fresh = blob_list{nullptr, nullptr, 0};
    imx_image **segments = nullptr;
    int n;
    if (one_pass_available()) {
        // It only reads the mask, so no working copy is needed before it.
        const int close = t->param.min_separation > 1 ? t->param.min_separation | 1 : 1;
        const int open = t->param.min_size > 1 ? t->param.min_size | 1 : 1;
        n = imx_clean_segment(mask, close, open, working, &segments);
    } else {
        *working = imx_image_copy(mask, IMX_COPY_PIXELS, 0);
        if (!*working)
            return false;
        if (t->param.min_separation > 1 && !morph_pass(working, IMX_MORPH_CLOSE, t->param.min_separation))
            return false;
        if (t->param.min_size > 1 && !morph_pass(working, IMX_MORPH_OPEN, t->param.min_size))
            return false;
        n = imx_segment(*working, IMX_CONNECT_8, &segments, 0);
    }
    if (n < 0) {
        // The working copy is binary, so a failure here is lack of memory.
        std::free(segments);
        return false;
    }
    // The labeling wrote every segment's record before any of their pixels,
    // so with many blobs the records are out of the caches again by now:
    // each is fetched some segments ahead, and its rows, which the area
    // reads, once the record is there.
    for (int i = 0; i < std::min(n, 2 * kFetchAhead); ++i)
        fetch_image(segments[i]);
    for (int i = 0; i < n; ++i) {
        if (i + 2 * kFetchAhead < n)
            fetch_image(segments[i + 2 * kFetchAhead]);
        if (i + kFetchAhead < n)
            fetch_rows(segments[i + kFetchAhead]);
        auto *b = static_cast<blob *>(objpool_alloc(&t->blob_pool));
        if (!b) {
            for (int j = i; j < n; ++j)
                imx_image_delete(segments[j]);
            std::free(segments);
            blob_list_clear(t, fresh);
            return false;
        }
        imx_image *m = segments[i];
        b->mask = m;
        b->x = imx_image_get_xpos(m);
        b->y = imx_image_get_ypos(m);
        b->width = imx_image_get_width(m);
        b->height = imx_image_get_height(m);
        b->area = blob_area(imx_stat_single(m, 0, IMX_STAT_MEAN), b->width, b->height);
        b->vx = 0;
        b->vy = 0;
        b->history = 0;
        b->hold = 0;
        b->id = 0;
        b->id_taken = 0;
        b->links = nullptr;
        b->nlinks = 0;
        blob_list_append(fresh, b);
    }
    std::free(segments);
    return true;
}
