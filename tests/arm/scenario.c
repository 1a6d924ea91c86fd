/* scenario.c - a fixed synthetic scene run through the C interface, with a
 * digest of every callback event.
 *
 * Boxes move over a noisy background: two cross each other (merge, then
 * split), a bar breaks into two pieces that drift apart, a square vanishes
 * for a few frames (held, then picked up) and then for good (removed), and
 * frame times jitter so the time step is not constant. Two trackers watch the
 * scene, one with the defaults, one with its own parameters, and the debug
 * images are painted for a stretch of frames. The digest covers every event
 * with its ids, the blob masks bit by bit and the velocities, plus the debug
 * images at the end, so the host and the target must print the same line.
 *
 *   scenario [--frames N] [--skip-analyze] [--no-debug] [--trace] [--expect FILE]
 *
 * --skip-analyze builds the same frames without analysing them, so that
 * instruction counts of the two runs differ by the tracker's work alone.
 * --trace lists the events on standard error, to find where two runs part.
 * --expect compares the output with FILE and fails on any difference. */
#include "pelmora.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIDTH 160
#define HEIGHT 120
#define TRACKERS 2

/* The scene must not depend on the C library's rand(): a fixed LCG. */
static uint32_t rng_state;
static int trace;
static uint32_t rng_next(void) {
    rng_state = rng_state * 1664525u + 1013904223u;
    return rng_state >> 8;
}

/* FNV-1a, 64 bits, fed with explicit little-endian words so the digest does
 * not depend on the machine's byte order or word size. */
typedef struct digest {
    uint64_t hash;
    long updates, splits, merges, removes;
} digest;

static void digest_bytes(digest *d, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d->hash ^= p[i];
        d->hash *= 1099511628211ull;
    }
}
static void digest_int(digest *d, int64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = (unsigned char)((uint64_t)v >> (8 * i));
    digest_bytes(d, b, sizeof b);
}

typedef struct context {
    digest *d;
    int tracker;
    int frame;
} context;

static void digest_event(context *c, int tag) {
    digest_int(c->d, tag);
    digest_int(c->d, c->tracker);
    digest_int(c->d, c->frame);
}

/* The pixels of a binary image by rows, only the bits inside the width. */
static void digest_binary(digest *d, const imx_image *img) {
    int stride = 0;
    const unsigned char *p = (const unsigned char *)imx_image_read_pixels_c(img, 0, &stride);
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    digest_int(d, imx_image_get_xpos(img));
    digest_int(d, imx_image_get_ypos(img));
    digest_int(d, w);
    digest_int(d, h);
    for (int r = 0; p && r < h; ++r) {
        const unsigned char *row = p + (size_t)r * (size_t)stride;
        for (int k = 0; k < w / 8; ++k)
            digest_int(d, row[k]);
        if (w % 8)
            digest_int(d, row[w / 8] & ((1u << (w % 8)) - 1u));
    }
}

static void digest_u8(digest *d, const imx_image *img) {
    const int w = imx_image_get_width(img), h = imx_image_get_height(img);
    digest_int(d, w);
    digest_int(d, h);
    for (int ch = 0; ch < 3; ++ch) {
        int stride = 0;
        const unsigned char *p = (const unsigned char *)imx_image_read_pixels_c(img, ch, &stride);
        for (int r = 0; p && r < h; ++r)
            digest_bytes(d, p + (size_t)r * (size_t)stride, (size_t)w);
    }
}

static void on_update(int id, const imx_image *mask, const int *velocity, void *ctx) {
    context *c = (context *)ctx;
    ++c->d->updates;
    digest_event(c, 'U');
    digest_int(c->d, id);
    digest_binary(c->d, mask);
    digest_int(c->d, velocity[0]);
    digest_int(c->d, velocity[1]);
    if (trace)
        fprintf(stderr, "%d/%d update %d at %d,%d %dx%d v %d,%d\n", c->frame, c->tracker, id,
                imx_image_get_xpos(mask), imx_image_get_ypos(mask), imx_image_get_width(mask),
                imx_image_get_height(mask), velocity[0], velocity[1]);
}

static void trace_ids(const context *c, const char *what, int id, const int *ids, int count) {
    if (!trace)
        return;
    fprintf(stderr, "%d/%d %s %d:", c->frame, c->tracker, what, id);
    for (int i = 0; i < count; ++i)
        fprintf(stderr, " %d", ids[i]);
    fputc('\n', stderr);
}

/* A split or a merge: the event tag, the id, then the other ids in order. */
static void digest_ids(context *c, int tag, const char *what, int id, const int *ids, int count) {
    digest_event(c, tag);
    digest_int(c->d, id);
    digest_int(c->d, count);
    for (int i = 0; i < count; ++i)
        digest_int(c->d, ids[i]);
    trace_ids(c, what, id, ids, count);
}

static void on_split(int id, const int *ids, int count, void *ctx) {
    context *c = (context *)ctx;
    ++c->d->splits;
    digest_ids(c, 'S', "split", id, ids, count);
}

static void on_merge(int id, const int *ids, int count, void *ctx) {
    context *c = (context *)ctx;
    ++c->d->merges;
    digest_ids(c, 'M', "merge", id, ids, count);
}

static void on_remove(int id, void *ctx) {
    context *c = (context *)ctx;
    ++c->d->removes;
    digest_event(c, 'R');
    digest_int(c->d, id);
    trace_ids(c, "remove", id, NULL, 0);
}

static void fill_box(unsigned char *px, int x, int y, int w, int h) {
    for (int r = y; r < y + h; ++r)
        for (int k = x; k < x + w; ++k)
            if (r >= 0 && r < HEIGHT && k >= 0 && k < WIDTH)
                px[r * WIDTH + k] = 1;
}

/* Frame f of the scene into px (one byte per pixel). */
static void draw_frame(unsigned char *px, int f) {
    memset(px, 0, WIDTH * HEIGHT);
    /* Two boxes on crossing paths: they meet near the middle, merge, and
     * come apart again. */
    fill_box(px, 4 + 2 * f, 20 + f / 8, 14, 10);
    fill_box(px, 150 - 3 * f, 24, 10, 12);
    /* A bar that breaks in two at frame 30; the pieces drift apart. */
    if (f < 30) {
        fill_box(px, 30 + f / 2, 70, 36, 8);
    } else {
        const int gap = 2 * (f - 30);
        fill_box(px, 30 + f / 2 - gap, 70 + (f - 30) / 4, 12, 8);
        fill_box(px, 54 + f / 2 + gap, 70, 12, 8);
    }
    /* A square that is away for frames 40-44, comes back, and leaves for good
     * at frame 70. */
    if ((f < 40 || f > 44) && f < 70)
        fill_box(px, 120 + (f & 1), 90, 9, 9);
    /* A slow blob that grows. */
    fill_box(px, 10, 100 - f / 6, 6 + f / 10, 6 + f / 12);
    /* Salt noise that the size pass removes, and pairs the separation pass
     * may join. */
    for (int i = 0; i < 40; ++i) {
        const int x = (int)(rng_next() % WIDTH), y = (int)(rng_next() % HEIGHT);
        px[y * WIDTH + x] = 1;
        if (i % 8 == 0 && x + 1 < WIDTH)
            px[y * WIDTH + x + 1] = 1;
    }
}

static void usage(void) {
    fputs("usage: scenario [--frames N] [--skip-analyze] [--no-debug] [--trace] [--expect FILE]\n", stderr);
    exit(2);
}

int main(int argc, char **argv) {
    int frames = 96, analyze = 1, debug = 1;
    const char *expect = NULL;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--skip-analyze"))
            analyze = 0;
        else if (!strcmp(argv[i], "--no-debug"))
            debug = 0;
        else if (!strcmp(argv[i], "--trace"))
            trace = 1;
        else if (!strcmp(argv[i], "--expect") && i + 1 < argc)
            expect = argv[++i];
        else
            usage();
    }

    static const pelmora_param own = {5, 3, 2, 4, 0.25f};
    digest d = {14695981039346656037ull, 0, 0, 0, 0};
    context ctx[TRACKERS];
    struct tracker *t[TRACKERS];
    for (int k = 0; k < TRACKERS; ++k) {
        ctx[k].d = &d;
        ctx[k].tracker = k;
        ctx[k].frame = -1;
        t[k] = pelmora_create(on_update, on_split, on_merge, on_remove, &ctx[k], k ? &own : NULL);
        if (!t[k]) {
            fputs("scenario: pelmora_create failed\n", stderr);
            return 1;
        }
    }

    unsigned char *px = (unsigned char *)malloc(WIDTH * HEIGHT);
    imx_image *mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, WIDTH, HEIGHT, 0);
    if (!px || !mask) {
        fputs("scenario: out of memory\n", stderr);
        return 1;
    }
    rng_state = 12345u;
    int64_t time_ns = 1000000000;
    int rejected = 0;
    for (int f = 0; f < frames; ++f) {
        draw_frame(px, f);
        imx_image_import_u8(mask, px, WIDTH);
        /* 25 frames per second with up to 3 ms of jitter. */
        time_ns += 40000000 + (int64_t)(rng_next() % 6000001u) - 3000000;
        imx_image_set_time(mask, time_ns);
        imx_watch_debug = (unsigned char)(debug && f >= 20 && f < 50);
        for (int k = 0; analyze && k < TRACKERS; ++k) {
            ctx[k].frame = f;
            rejected += !pelmora_analyze(t[k], mask);
        }
    }
    imx_watch_debug = 0;

    /* The debug images of the newest tracker, through its watches. */
    static const char *const images[3] = {"tracker->object", "tracker->velocity", "tracker->trace"};
    for (int i = 0; analyze && debug && i < 3; ++i) {
        imx_image *const *slot = (imx_image *const *)imx_watch_find(images[i]);
        if (!slot || !*slot) {
            fprintf(stderr, "scenario: no debug image behind watch %s\n", images[i]);
            return 1;
        }
        digest_u8(&d, *slot);
    }

    for (int k = 0; k < TRACKERS; ++k)
        pelmora_delete(t[k]);
    imx_image_delete(mask);
    free(px);

    char line[256];
    snprintf(line, sizeof line,
             "frames %d rejected %d updates %ld splits %ld merges %ld removes %ld digest %016llx\n", frames, rejected,
             d.updates, d.splits, d.merges, d.removes, (unsigned long long)d.hash);
    fputs(line, stdout);

    if (expect) {
        char want[256] = "";
        FILE *in = fopen(expect, "r");
        if (!in || !fgets(want, sizeof want, in)) {
            fprintf(stderr, "scenario: cannot read %s\n", expect);
            return 1;
        }
        fclose(in);
        if (strcmp(want, line) != 0) {
            fprintf(stderr, "scenario: differs from %s, which holds\n%s", expect, want);
            return 1;
        }
    }
    return rejected ? 1 : 0;
}
