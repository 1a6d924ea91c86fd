/* gstpelmoramotion.c - pelmoramotion: motion masks from raw video, for
 * pelmoratrack.
 *
 * A video filter (not in place): the luma plane of each GRAY8, I420 or NV12
 * frame goes through one pelmora motion model (libpelmora_motion), and a
 * GRAY8 frame of the same size comes out, 255 where there is motion and 0
 * elsewhere, as pelmoratrack takes masks. The warm-up's frames, and a frame
 * the model takes as a global change, come out empty. A frame size that
 * changes restarts the model; the element then posts a message. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <pelmora_counting.h>
#include <pelmora_motion.h>

GST_DEBUG_CATEGORY_STATIC(pelmora_motion_debug);
#define GST_CAT_DEFAULT pelmora_motion_debug
/* After the category: the shared helpers log to it. */
#include "gstpelmoracaps.h"

#define GST_TYPE_PELMORA_MOTION (gst_pelmora_motion_get_type())
G_DECLARE_FINAL_TYPE(GstPelmoraMotion, gst_pelmora_motion, GST, PELMORA_MOTION, GstVideoFilter)

/* The model's options, in the order of their properties. */
static const int motion_options[] = {
    PELMORA_MOTION_WARMUP, PELMORA_MOTION_PERIOD,  PELMORA_MOTION_FACTOR, PELMORA_MOTION_FLOOR,
    PELMORA_MOTION_JITTER, PELMORA_MOTION_STOPPED, PELMORA_MOTION_GLOBAL,
};
#define N_OPTIONS G_N_ELEMENTS(motion_options)

/* One ignore polygon: `points` pairs x, y. */
typedef struct {
    int *xy;
    int points;
} Polygon;

struct _GstPelmoraMotion {
    GstVideoFilter parent;

    /* Properties, under the object lock. */
    int options[N_OPTIONS];
    gboolean options_changed;
    gchar *ignore;

    /* Streaming state. */
    pelmora_motion *model;
    imx_image *mask;   /* packed mask, kept while the frame size stays */
    Polygon *polygons; /* the ignore property taken at start */
    guint n_polygons;
    guint8 *ignore_bytes; /* the polygons at the negotiated size, or NULL */
    int width, height;    /* of the last frame given to the model, 0 before */
    guint64 frame;        /* frames since the model started */
};

enum {
    PROP_0,
    PROP_WARMUP,
    PROP_PERIOD,
    PROP_FACTOR,
    PROP_FLOOR,
    PROP_JITTER,
    PROP_STOPPED,
    PROP_GLOBAL,
    PROP_IGNORE,
};

/* The library's default of each option, read from a fresh model. */
static int option_defaults[N_OPTIONS];

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ GRAY8, I420, NV12 }")));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("GRAY8")));

G_DEFINE_TYPE(GstPelmoraMotion, gst_pelmora_motion, GST_TYPE_VIDEO_FILTER)

/* ---- Ignore polygons: X1,Y1,X2,Y2,X3,Y3[,...] separated by ';'. */

static void free_polygons(Polygon *polygons, guint n) {
    for (guint i = 0; i < n; ++i)
        g_free(polygons[i].xy);
    g_free(polygons);
}

/* Parses `text` into polygons; FALSE with the reason in `why` at the first
 * that is refused. The counting library checks each as it checks a zone (a
 * simple polygon of three or more points), so the two syntaxes stay one. */
static gboolean parse_polygons(const gchar *text, Polygon **out, guint *n_out, gchar *why, gsize why_size) {
    *out = NULL;
    *n_out = 0;
    if (text == NULL)
        return TRUE;
    pelmora_counter *counter = pelmora_counter_create();
    if (counter == NULL) {
        g_snprintf(why, why_size, "not enough memory");
        return FALSE;
    }
    gchar **parts = g_strsplit(text, ";", -1);
    gboolean ok = TRUE;
    for (gchar **p = parts; ok && *p != NULL; ++p) {
        gchar *polygon = g_strstrip(*p);
        if (*polygon == '\0')
            continue;
        /* A name is allowed, as in a zone, and has no use here. */
        gchar *definition = strchr(polygon, '=') != NULL
                                ? g_strdup(polygon)
                                : g_strdup_printf("ignore%d=%s", pelmora_counter_zones(counter), polygon);
        char reason[256] = "";
        if (pelmora_counter_add_definition(counter, PELMORA_COUNT_ZONE, definition, reason, sizeof reason) < 0) {
            g_snprintf(why, why_size, "%s: %s", polygon, reason);
            ok = FALSE;
        }
        g_free(definition);
    }
    g_strfreev(parts);
    const int n = ok ? pelmora_counter_zones(counter) : 0;
    Polygon *polygons = n > 0 ? g_new0(Polygon, n) : NULL;
    for (int i = 0; ok && i < n; ++i) {
        const int points = pelmora_counter_zone_points(counter, i, NULL, 0);
        polygons[i].points = points;
        polygons[i].xy = g_new(int, 2 * points);
        pelmora_counter_zone_points(counter, i, polygons[i].xy, points);
        /* Bounded so that the rasterisation's products fit in 64 bits. */
        for (int k = 0; k < 2 * points && ok; ++k)
            if (abs(polygons[i].xy[k]) > PELMORA_MOTION_MAX_PIXELS) {
                g_snprintf(why, why_size, "a coordinate beyond %d: %d", PELMORA_MOTION_MAX_PIXELS, polygons[i].xy[k]);
                ok = FALSE;
            }
    }
    pelmora_counter_delete(counter);
    if (!ok) {
        free_polygons(polygons, (guint)n);
        return FALSE;
    }
    *out = polygons;
    *n_out = (guint)n;
    return TRUE;
}

static int compare_int(const void *a, const void *b) {
    const int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

/* Floor of a / b for b > 0. */
static inline int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

/* Marks (255) the pixels of a width x height byte mask whose centre lies
 * inside one of the polygons (even-odd within each polygon, so a polygon's
 * border holds its inside; a centre exactly on an edge counts as lying just
 * left of it). Exact: a crossing of row y's centre line is the rational x of
 * an edge at y + 1/2, turned into the first pixel whose centre is right of
 * it. `cuts` has room for the largest polygon's point count. */
static void rasterise(guint8 *mask, int width, int height, const Polygon *polygons, guint n, int *cuts) {
    for (int y = 0; y < height; ++y) {
        guint8 *row = mask + (gsize)y * (gsize)width;
        const int64_t yc2 = 2 * (int64_t)y + 1; /* the centre line, in half pixels */
        for (guint i = 0; i < n; ++i) {
            const Polygon *p = &polygons[i];
            int count = 0;
            for (int k = 0; k < p->points; ++k) {
                const int64_t x1 = p->xy[2 * k], y1 = p->xy[2 * k + 1];
                const int64_t x2 = p->xy[2 * ((k + 1) % p->points)], y2 = p->xy[2 * ((k + 1) % p->points) + 1];
                /* Integer corners never lie on a centre line. */
                if ((2 * y1 < yc2) == (2 * y2 < yc2))
                    continue;
                /* The crossing at 2x = num / den; the first pixel right of it
                 * has 2 * px + 1 > num / den. */
                int64_t num = 2 * x1 * (y2 - y1) + (yc2 - 2 * y1) * (x2 - x1), den = y2 - y1;
                if (den < 0) {
                    num = -num;
                    den = -den;
                }
                const int64_t px = floor_div(num - den, 2 * den) + 1;
                cuts[count++] = (int)CLAMP(px, 0, (int64_t)width);
            }
            qsort(cuts, (size_t)count, sizeof cuts[0], compare_int);
            for (int k = 0; k + 1 < count; k += 2)
                if (cuts[k + 1] > cuts[k])
                    memset(row + cuts[k], 255, (size_t)(cuts[k + 1] - cuts[k]));
        }
    }
}

/* ---- Model lifetime. */

static void apply_options(GstPelmoraMotion *self, gboolean all) {
    int options[N_OPTIONS];
    GST_OBJECT_LOCK(self);
    const gboolean changed = self->options_changed;
    memcpy(options, self->options, sizeof options);
    self->options_changed = FALSE;
    GST_OBJECT_UNLOCK(self);
    if (!changed && !all)
        return;
    /* Only what differs: setting the period or the stopped rate again would
     * restart the spread of row updates. */
    for (guint i = 0; i < N_OPTIONS; ++i)
        if (pelmora_motion_get_option(self->model, motion_options[i]) != options[i])
            pelmora_motion_set_option(self->model, motion_options[i], options[i]);
}

/* A fresh model with the properties' options and, for the negotiated size,
 * the ignore mask. FALSE, without a model, when memory runs out. */
static gboolean restart_model(GstPelmoraMotion *self) {
    pelmora_motion_delete(self->model);
    self->model = pelmora_motion_create();
    self->width = self->height = 0;
    self->frame = 0;
    if (self->model == NULL)
        return FALSE;
    apply_options(self, TRUE);
    GstVideoInfo *info = &GST_VIDEO_FILTER(self)->in_info;
    const int w = GST_VIDEO_INFO_WIDTH(info), h = GST_VIDEO_INFO_HEIGHT(info);
    if (self->ignore_bytes != NULL && pelmora_motion_set_ignore(self->model, self->ignore_bytes, w, h, w) != 0) {
        pelmora_motion_delete(self->model);
        self->model = NULL;
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_pelmora_motion_start(GstBaseTransform *trans) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(trans);
    GST_OBJECT_LOCK(self);
    gchar *ignore = g_strdup(self->ignore);
    GST_OBJECT_UNLOCK(self);
    free_polygons(self->polygons, self->n_polygons);
    g_free(self->ignore_bytes);
    self->ignore_bytes = NULL;
    gchar why[320];
    const gboolean parsed = parse_polygons(ignore, &self->polygons, &self->n_polygons, why, sizeof why);
    g_free(ignore);
    if (!parsed) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Cannot use the ignore polygons: %s.", why), (NULL));
        return FALSE;
    }
    if (!restart_model(self)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for a motion model."), (NULL));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_pelmora_motion_stop(GstBaseTransform *trans) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(trans);
    pelmora_motion_delete(self->model);
    self->model = NULL;
    imx_image_delete(self->mask);
    self->mask = NULL;
    free_polygons(self->polygons, self->n_polygons);
    self->polygons = NULL;
    self->n_polygons = 0;
    g_free(self->ignore_bytes);
    self->ignore_bytes = NULL;
    return TRUE;
}

/* ---- Negotiation: any of the three formats in, GRAY8 of the same size out. */

static GstCaps *gst_pelmora_motion_transform_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                                  GstCaps *filter) {
    (void)trans;
    GstCaps *out = gst_caps_copy(caps);
    for (guint i = 0; i < gst_caps_get_size(out); ++i) {
        GstStructure *s = gst_caps_get_structure(out, i);
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", NULL);
        if (direction == GST_PAD_SINK) {
            gst_structure_set(s, "format", G_TYPE_STRING, "GRAY8", NULL);
        } else {
            GValue formats = G_VALUE_INIT, v = G_VALUE_INIT;
            g_value_init(&formats, GST_TYPE_LIST);
            g_value_init(&v, G_TYPE_STRING);
            for (guint k = 0; k < 3; ++k) {
                g_value_set_static_string(&v, (const char *[]){"GRAY8", "I420", "NV12"}[k]);
                gst_value_list_append_value(&formats, &v);
            }
            g_value_unset(&v);
            gst_structure_take_value(s, "format", &formats);
        }
    }
    out = gst_caps_simplify(out);
    if (filter != NULL) {
        GstCaps *both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(out);
        out = both;
    }
    return out;
}

static gboolean gst_pelmora_motion_accept_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps) {
    if (GST_BASE_TRANSFORM_CLASS(gst_pelmora_motion_parent_class)->accept_caps(trans, direction, caps))
        return TRUE;
    gst_pelmora_refuse_caps(trans, direction, caps, &sink_template,
                            "pelmoramotion takes video/x-raw in GRAY8, I420 or NV12");
    return FALSE;
}

static gboolean gst_pelmora_motion_set_info(GstVideoFilter *filter, GstCaps *incaps, GstVideoInfo *in_info,
                                            GstCaps *outcaps, GstVideoInfo *out_info) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(filter);
    (void)incaps;
    (void)outcaps;
    const int w = GST_VIDEO_INFO_WIDTH(in_info), h = GST_VIDEO_INFO_HEIGHT(in_info);
    if (GST_VIDEO_INFO_WIDTH(out_info) != w || GST_VIDEO_INFO_HEIGHT(out_info) != h ||
        GST_VIDEO_INFO_FORMAT(out_info) != GST_VIDEO_FORMAT_GRAY8)
        return FALSE;
    if ((gint64)w * h > PELMORA_MOTION_MAX_PIXELS) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Frames of %dx%d are too large for the motion model.", w, h),
                          ("at most %d pixels", PELMORA_MOTION_MAX_PIXELS));
        return FALSE;
    }
    g_free(self->ignore_bytes);
    self->ignore_bytes = NULL;
    if (self->n_polygons > 0) {
        int most = 0;
        for (guint i = 0; i < self->n_polygons; ++i)
            most = MAX(most, self->polygons[i].points);
        self->ignore_bytes = g_try_malloc0((gsize)w * (gsize)h);
        int *cuts = g_try_new(int, most);
        if (self->ignore_bytes != NULL && cuts != NULL)
            rasterise(self->ignore_bytes, w, h, self->polygons, self->n_polygons, cuts);
        g_free(cuts);
        /* The mask restarts a model of another size; one of this size keeps
         * what it learnt (a new format of the same size). */
        if (cuts == NULL || self->ignore_bytes == NULL ||
            (self->model != NULL && pelmora_motion_set_ignore(self->model, self->ignore_bytes, w, h, w) != 0)) {
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for the ignore mask."), (NULL));
            return FALSE;
        }
    }
    return TRUE;
}

/* ---- Streaming. */

static gboolean gst_pelmora_motion_sink_event(GstBaseTransform *trans, GstEvent *event) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_STREAM_START:
        /* A seek or a new stream: the frames no longer follow the learnt
         * background. */
        if (self->model != NULL && !restart_model(self))
            GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for a motion model."), (NULL));
        break;
    default: break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_pelmora_motion_parent_class)->sink_event(trans, event);
}

/* An element message as pelmoratrack's: structure pelmoramotion with the
 * event, the frame's size, its count since the model started and times. */
static void post_event(GstPelmoraMotion *self, const char *event, GstBuffer *buf) {
    GstBaseTransform *trans = GST_BASE_TRANSFORM(self);
    const GstClockTime time = GST_BUFFER_PTS(buf);
    const GstClockTime running = trans->segment.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(time)
                                     ? gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, time)
                                     : GST_CLOCK_TIME_NONE;
    GstStructure *s = gst_structure_new("pelmoramotion", "event", G_TYPE_STRING, event, "width", G_TYPE_INT,
                                        self->width, "height", G_TYPE_INT, self->height, "frame", G_TYPE_UINT64,
                                        self->frame, "timestamp", G_TYPE_UINT64, (guint64)time, "running-time",
                                        G_TYPE_UINT64, (guint64)running, NULL);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

/* The eight mask bytes of each packed byte: pixel k is bit k. */
static guint8 expand_bits[256][8];

/* 255 for each set bit of the packed rows, 0 for the others; all 0 for a
 * NULL mask. */
static void unpack_mask(const imx_image *mask, guint8 *dst, int dst_stride, int width, int height) {
    int stride = 0;
    const guint8 *bits = mask != NULL ? imx_image_read_pixels_c(mask, 0, &stride) : NULL;
    const int full = width / 8;
    for (int y = 0; y < height; ++y) {
        guint8 *out = dst + (gssize)y * dst_stride;
        if (bits == NULL) {
            memset(out, 0, (size_t)width);
            continue;
        }
        const guint8 *row = bits + (gsize)y * (gsize)stride;
        for (int b = 0; b < full; ++b)
            memcpy(out + 8 * b, expand_bits[row[b]], 8);
        if (width % 8)
            memcpy(out + 8 * full, expand_bits[row[full]], (size_t)(width % 8));
    }
}

static GstFlowReturn gst_pelmora_motion_transform_frame(GstVideoFilter *filter, GstVideoFrame *inframe,
                                                        GstVideoFrame *outframe) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(filter);
    const int w = GST_VIDEO_FRAME_WIDTH(inframe), h = GST_VIDEO_FRAME_HEIGHT(inframe);
    guint8 *dst = GST_VIDEO_FRAME_PLANE_DATA(outframe, 0);
    const int dst_stride = GST_VIDEO_FRAME_PLANE_STRIDE(outframe, 0);

    if (self->mask == NULL || imx_image_get_width(self->mask) != w || imx_image_get_height(self->mask) != h) {
        imx_image_delete(self->mask);
        self->mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, w, h, 0);
    }
    if (self->model == NULL)
        restart_model(self); /* after a failed restart: tried again at each frame */
    int result = PELMORA_MOTION_ENOMEM;
    if (self->model != NULL && self->mask != NULL) {
        apply_options(self, FALSE);
        /* The luma: plane 0 of all three formats. */
        result = pelmora_motion_apply(self->model, GST_VIDEO_FRAME_PLANE_DATA(inframe, 0), w, h,
                                      GST_VIDEO_FRAME_PLANE_STRIDE(inframe, 0), self->mask);
    }
    if (result < 0) {
        GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory to find motion in a frame."),
                            ("frame %" G_GUINT64_FORMAT " of %dx%d passed on as an empty mask", self->frame, w, h));
        unpack_mask(NULL, dst, dst_stride, w, h);
        return GST_FLOW_OK;
    }
    const gboolean resized = self->width != 0 && (self->width != w || self->height != h);
    if (resized || (result & PELMORA_MOTION_RESTARTED))
        self->frame = 0;
    self->width = w;
    self->height = h;
    if (resized || (result & PELMORA_MOTION_RESTARTED))
        post_event(self, "restarted", inframe->buffer);
    if (result & PELMORA_MOTION_RELEARNED)
        post_event(self, "relearned", inframe->buffer);
    unpack_mask(self->mask, dst, dst_stride, w, h);
    self->frame++;
    return GST_FLOW_OK;
}

/* ---- Properties. */

static void gst_pelmora_motion_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(object);
    GST_OBJECT_LOCK(self);
    if (prop_id >= PROP_WARMUP && prop_id < PROP_WARMUP + N_OPTIONS) {
        self->options[prop_id - PROP_WARMUP] = g_value_get_int(value);
        self->options_changed = TRUE;
    } else if (prop_id == PROP_IGNORE) {
        g_free(self->ignore);
        self->ignore = g_value_dup_string(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_pelmora_motion_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(object);
    GST_OBJECT_LOCK(self);
    if (prop_id >= PROP_WARMUP && prop_id < PROP_WARMUP + N_OPTIONS)
        g_value_set_int(value, self->options[prop_id - PROP_WARMUP]);
    else if (prop_id == PROP_IGNORE)
        g_value_set_string(value, self->ignore);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    GST_OBJECT_UNLOCK(self);
}

static void gst_pelmora_motion_finalize(GObject *object) {
    GstPelmoraMotion *self = GST_PELMORA_MOTION(object);
    pelmora_motion_delete(self->model);
    imx_image_delete(self->mask);
    free_polygons(self->polygons, self->n_polygons);
    g_free(self->ignore_bytes);
    g_free(self->ignore);
    G_OBJECT_CLASS(gst_pelmora_motion_parent_class)->finalize(object);
}

/* The range the library takes for an option, around its default: the ranges
 * are contiguous, so a binary search on set_option finds each end. */
static void option_range(pelmora_motion *probe, int option, int value, int *lo, int *hi) {
    int64_t ok = value, bad = (int64_t)G_MININT - 1;
    while (ok - bad > 1) {
        const int64_t mid = bad + (ok - bad) / 2;
        if (pelmora_motion_set_option(probe, option, (int)mid) == 0)
            ok = mid;
        else
            bad = mid;
    }
    *lo = (int)ok;
    ok = value;
    bad = (int64_t)G_MAXINT + 1;
    while (bad - ok > 1) {
        const int64_t mid = ok + (bad - ok) / 2;
        if (pelmora_motion_set_option(probe, option, (int)mid) == 0)
            ok = mid;
        else
            bad = mid;
    }
    *hi = (int)ok;
}

static void gst_pelmora_motion_class_init(GstPelmoraMotionClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass *filter_class = GST_VIDEO_FILTER_CLASS(klass);

    gobject_class->set_property = gst_pelmora_motion_set_property;
    gobject_class->get_property = gst_pelmora_motion_get_property;
    gobject_class->finalize = gst_pelmora_motion_finalize;
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k)
            expand_bits[v][k] = (v >> k) & 1 ? 255 : 0;

    /* Defaults and ranges are the library's, asked of a model. */
    static const struct {
        const char *name, *nick, *blurb;
    } props[N_OPTIONS] = {
        {"warm-up", "Warm-up", "Frames learnt after a start before motion is reported (their masks are empty)"},
        {"period", "Learning period",
         "Frames between updates of a background pixel's estimate (higher learns slower)"},
        {"factor", "Sensitivity factor",
         "Mean deviations from the background that make motion (lower is more "
         "sensitive)"},
        {"floor", "Difference floor", "The least difference from the background that is motion, in grey levels"},
        {"jitter", "Camera jitter",
         "Pixels of camera shake tolerated: a pixel is compared with the background "
         "within this distance"},
        {"stopped", "Stopped objects",
         "A foreground pixel learns this many times slower than a background one, so a stopped object fades "
         "into the background; 0 never"},
        {"global", "Global change",
         "Percent of the watched pixels turning to motion at once that is a global "
         "change (lights, exposure): that frame becomes the background; 100 never"},
    };
    pelmora_motion *probe = pelmora_motion_create();
    if (probe == NULL)
        g_error("pelmoramotion: not enough memory to read the motion library's options");
    const GParamFlags live_flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING;
    for (guint i = 0; i < N_OPTIONS; ++i) {
        const int value = pelmora_motion_get_option(probe, motion_options[i]);
        int lo = value, hi = value;
        option_range(probe, motion_options[i], value, &lo, &hi);
        pelmora_motion_set_option(probe, motion_options[i], value);
        option_defaults[i] = value;
        g_object_class_install_property(gobject_class, PROP_WARMUP + i,
                                        g_param_spec_int(props[i].name, props[i].nick, props[i].blurb, lo, hi, value,
                                                         live_flags));
    }
    pelmora_motion_delete(probe);
    g_object_class_install_property(
        gobject_class, PROP_IGNORE,
        g_param_spec_string("ignore", "Ignore polygons",
                            "Areas never reported as motion, as polygons X1,Y1,X2,Y2,X3,Y3[,...] separated by "
                            "';' (pixels whose centre lies inside); taken at start",
                            NULL, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

    gst_element_class_set_static_metadata(
        element_class, "Pelmora motion masks", "Filter/Analyzer/Video",
        "Finds motion against a learnt background in the luma of GRAY8, I420 or NV12 video: a GRAY8 mask, "
        "255 for motion, for pelmoratrack",
        "Pelmora developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    trans_class->start = GST_DEBUG_FUNCPTR(gst_pelmora_motion_start);
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_pelmora_motion_stop);
    trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_pelmora_motion_transform_caps);
    trans_class->accept_caps = GST_DEBUG_FUNCPTR(gst_pelmora_motion_accept_caps);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_pelmora_motion_sink_event);
    filter_class->set_info = GST_DEBUG_FUNCPTR(gst_pelmora_motion_set_info);
    filter_class->transform_frame = GST_DEBUG_FUNCPTR(gst_pelmora_motion_transform_frame);
}

static void gst_pelmora_motion_init(GstPelmoraMotion *self) {
    memcpy(self->options, option_defaults, sizeof self->options);
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), FALSE);
    /* The model learns from every frame: late frames are not dropped. */
    gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), FALSE);
}

/* Called by the plugin's init (gstpelmoratrack.c). */
gboolean gst_pelmora_motion_register(GstPlugin *plugin);
gboolean gst_pelmora_motion_register(GstPlugin *plugin) {
    GST_DEBUG_CATEGORY_INIT(pelmora_motion_debug, "pelmoramotion", 0, "pelmora motion masks");
    return gst_element_register(plugin, "pelmoramotion", GST_RANK_NONE, GST_TYPE_PELMORA_MOTION);
}
