/* gstpelmoratrack.c - pelmoratrack: tracks blobs through motion masks in a
 * GStreamer pipeline.
 *
 * An in-place transform that passes every buffer on unchanged. Each mask
 * (GRAY8, or the alpha channel of RGBA) goes through one pelmora tracker;
 * every reported update becomes a GstVideoRegionOfInterestMeta on the buffer,
 * and all of the frame's events, in callback order, one element message.
 * With lines or zones set, the frame's counting events (libpelmora_counting)
 * follow the tracker's in that message. */
#include <stdint.h>
#include <string.h>

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <pelmora.h>
#include <pelmora_counting.h>

/* Each buffer's mask is packed to one bit per pixel and given to the tracker, whose callbacks run
   during pelmora_analyze and turn its reports into metas, message events and counter input. Start
   copies the tracker and counting properties, so those hold until the next start, while threshold
   and post-messages are read again for each buffer. The tracker and its counter live and die
   together: start makes them, a flush or new stream drops them, and the next buffer makes new
   ones. Callbacks reach the current buffer and event array through fields of the element, which
   are valid only around the analysis. A shortage of memory while tracking gives a warning and the
   buffer still goes on, but a buffer that cannot be mapped stops the stream. */
GST_DEBUG_CATEGORY_STATIC(pelmora_track_debug);
#define GST_CAT_DEFAULT pelmora_track_debug
/* After the category: the shared helpers log to it. */
#include "gstpelmoracaps.h"

#define GST_TYPE_PELMORA_TRACK (gst_pelmora_track_get_type())
/* A final type keeps the instance struct private to its source, so fields can be added or moved
   without breaking other code. It also declares the GST_PELMORA_TRACK cast used below. */
G_DECLARE_FINAL_TYPE(GstPelmoraTrack, gst_pelmora_track, GST, PELMORA_TRACK, GstBaseTransform)

struct _GstPelmoraTrack {
    /* Must stay the first member: GObject casts between the instance and its parent by address. */
    GstBaseTransform parent;

    /* Properties, under the object lock. */
    pelmora_param props;
    /* Unlike the tracker parameters, threshold and post_messages are read under the lock for every
       buffer, so a change while playing takes effect from the next one. */
    guint threshold;
    gboolean post_messages;
    gchar *lines, *zones; /* the tool's syntax, definitions separated by ';' */

    /* Streaming state. */
    pelmora_param param;                    /* the properties taken at start */
    gchar *counting_lines, *counting_zones; /* lines and zones taken at start */
    pelmora_counter *counter;               /* with the tracker, when there are lines or zones */
    struct tracker *tracker;                /* NULL after a flush or a new stream, until the next buffer */
    imx_image *mask;                        /* packed mask, kept while the frame size stays */
    GstVideoInfo info;
    /* Set by accepted caps, cleared by refused ones and by stop. While it is FALSE, info does not
       describe the incoming buffers and transform_ip refuses them. */
    gboolean negotiated;
    guint64 frame; /* frames given to the current tracker */
    /* Tells a previous buffer whose time was really 0 from no previous buffer at all, which
       last_time alone cannot do. */
    gboolean have_time;
    GstClockTime last_time; /* the time used for the previous buffer */
    GstClockTime last_step; /* between the last two times, for buffers that say nothing */

    /* The frame being analysed, for the callbacks. */
    GstBuffer *buffer;
    GValue events;     /* GstValueArray of GstStructure, or unset */
    guint last_events; /* events of the previous frame: the room reserved for the next */
    /* TRUE only during pelmora_analyze with post-messages on. It tells the callbacks that events
       is an initialised array they may append to. */
    gboolean collect;
};

/* PROP_0 holds the place of id 0, which GObject does not accept for a property. */
enum {
    PROP_0,
    PROP_MIN_SEPARATION,
    PROP_MIN_SIZE,
    PROP_MIN_HISTORY,
    PROP_HOLD_TIME,
    PROP_VELOCITY_UPDATE,
    PROP_THRESHOLD,
    PROP_POST_MESSAGES,
    PROP_LINES,
    PROP_ZONES,
};

/* The tracker's properties default to the library's own defaults. */
#define DEFAULT_MIN_SEPARATION PELMORA_DEFAULT_MIN_SEPARATION
#define DEFAULT_MIN_SIZE PELMORA_DEFAULT_MIN_SIZE
#define DEFAULT_MIN_HISTORY PELMORA_DEFAULT_MIN_HISTORY
#define DEFAULT_HOLD_TIME PELMORA_DEFAULT_HOLD_TIME
#define DEFAULT_VELOCITY_UPDATE PELMORA_DEFAULT_VELOCITY_UPDATE
#define DEFAULT_THRESHOLD 0
/* No 8-bit value is above 255, so a threshold of 255 would leave every mask empty; at 254 only
   pixels of 255 are motion. */
#define MAX_THRESHOLD 254
#define DEFAULT_POST_MESSAGES TRUE

/* Both pads share these caps since the buffer goes through in place: what comes in must be valid
   going out. Size and frame rate are left open. */
#define PELMORA_CAPS GST_VIDEO_CAPS_MAKE("{ GRAY8, RGBA }")

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                                    GST_STATIC_CAPS(PELMORA_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                                   GST_STATIC_CAPS(PELMORA_CAPS));

/* Besides the type function this defines gst_pelmora_track_parent_class, through which the
   overrides below chain up to the base transform. */
G_DEFINE_TYPE(GstPelmoraTrack, gst_pelmora_track, GST_TYPE_BASE_TRANSFORM)

/* Structure and field names, interned once: a name is otherwise looked up
 * in GLib's quark table, under its lock, for every field of every event. */
static GQuark q_pelmora, q_object_id, q_update, q_split, q_merge, q_remove;
static GQuark q_id, q_x, q_y, q_width, q_height, q_area, q_vx, q_vy, q_vx_q16, q_vy_q16, q_into, q_from;
static GQuark q_frame, q_timestamp, q_running_time, q_events;
static GQuark q_cross, q_enter, q_exit, q_line, q_zone, q_direction, q_dwell_ns;

/* Runs from class_init, before an instance can exist, so the quarks are set before any callback
   uses them. GLib keeps the pointers without copying, which is why the names must be string
   literals. They are also the names applications read from the messages and metas, so changing one
   breaks its readers. */
static void intern_names(void) {
    q_pelmora = g_quark_from_static_string("pelmora");
    q_object_id = g_quark_from_static_string("object_id");
    q_update = g_quark_from_static_string("update");
    q_split = g_quark_from_static_string("split");
    q_merge = g_quark_from_static_string("merge");
    q_remove = g_quark_from_static_string("remove");
    q_id = g_quark_from_static_string("id");
    q_x = g_quark_from_static_string("x");
    q_y = g_quark_from_static_string("y");
    q_width = g_quark_from_static_string("width");
    q_height = g_quark_from_static_string("height");
    q_area = g_quark_from_static_string("area");
    q_vx = g_quark_from_static_string("vx");
    q_vy = g_quark_from_static_string("vy");
    q_vx_q16 = g_quark_from_static_string("vx-q16");
    q_vy_q16 = g_quark_from_static_string("vy-q16");
    q_into = g_quark_from_static_string("into");
    q_from = g_quark_from_static_string("from");
    q_frame = g_quark_from_static_string("frame");
    q_timestamp = g_quark_from_static_string("timestamp");
    q_running_time = g_quark_from_static_string("running-time");
    q_events = g_quark_from_static_string("events");
    q_cross = g_quark_from_static_string("cross");
    q_enter = g_quark_from_static_string("enter");
    q_exit = g_quark_from_static_string("exit");
    q_line = g_quark_from_static_string("line");
    q_zone = g_quark_from_static_string("zone");
    q_direction = g_quark_from_static_string("direction");
    q_dwell_ns = g_quark_from_static_string("dwell-ns");
}

/* ---- The tracker's callbacks: metas on the buffer, events for the message. */

/* Counted from the words the mask holds: a mask kept as its rows' spans is
 * not made into a plane for it. */
static guint count_set_pixels(const imx_image *mask) {
    /* A negative count is turned into 0, since the cast to unsigned would otherwise make it a huge
       area. */
    const int64_t n = imx_image_count_set(mask);
    return n > 0 ? (guint)n : 0;
}

/* Takes ownership of the event: the boxed value adopts the structure and the array adopts the
   value, so nothing is copied and the caller must not free or use it afterwards. self->events must
   be initialised, hence the callers' checks of collect or post. */
static void append_event(GstPelmoraTrack *self, GstStructure *event) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&v, event);
    gst_value_array_append_and_take_value(&self->events, &v);
}

/* Stores the ids as an array field of ints. With no ids, a NULL pointer or a negative count the
   field is still there with an empty array, so readers need not handle a missing one. */
static void set_id_list(GstStructure *s, GQuark field, const int *ids, int count) {
    GValue list = G_VALUE_INIT;
    gst_value_array_init(&list, count > 0 ? (guint)count : 0);
    for (int i = 0; i < count && ids != NULL; ++i) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_INT);
        g_value_set_int(&v, ids[i]);
        gst_value_array_append_and_take_value(&list, &v);
    }
    gst_structure_id_take_value(s, field, &list);
}

/* Reports one tracked blob in up to three places: the counter, a meta on the buffer and an event
   for the message. The position and size of the mask image serve as the blob's box. The counter
   and the meta do not depend on post-messages; only the event does. */
static void on_update(int id, const imx_image *mask, const int *velocity, void *context) {
    GstPelmoraTrack *self = context;
    const int x = imx_image_get_xpos(mask), y = imx_image_get_ypos(mask);
    const int w = imx_image_get_width(mask), h = imx_image_get_height(mask);
    /* A missing velocity is reported as zero. Velocities come as fixed point with 16 fraction
       bits, so 98304 becomes 98304 / 65536.0 = 1.5; both forms are published, the integer one
       being exact. */
    const int qx = velocity ? velocity[0] : 0, qy = velocity ? velocity[1] : 0;
    const guint area = count_set_pixels(mask);
    const double vx = qx / 65536.0, vy = qy / 65536.0;
    if (self->counter != NULL)
        pelmora_counter_update(self->counter, id, x, y, w, h);

    /* Blobs lie inside the frame, which starts at (0, 0). */
    GstVideoRegionOfInterestMeta *meta =
        gst_buffer_add_video_region_of_interest_meta_id(self->buffer, q_pelmora, (guint)MAX(x, 0), (guint)MAX(y, 0),
                                                        (guint)MAX(w, 0), (guint)MAX(h, 0));
    /* Without a meta there is nothing to hang the parameters on, but the event below is still
       made. */
    if (meta != NULL) {
        meta->id = id;
        /* The meta takes ownership of both structures. The first carries id, area and velocity,
           the second the id alone under the name object_id. */
        gst_video_region_of_interest_meta_add_param(meta, gst_structure_new_id(q_pelmora, q_id, G_TYPE_INT, id,
                                                                               q_area, G_TYPE_UINT, area, q_vx,
                                                                               G_TYPE_DOUBLE, vx, q_vy, G_TYPE_DOUBLE,
                                                                               vy, q_vx_q16, G_TYPE_INT, qx, q_vy_q16,
                                                                               G_TYPE_INT, qy, NULL));
        gst_video_region_of_interest_meta_add_param(meta,
                                                    gst_structure_new_id(q_object_id, q_id, G_TYPE_INT, id, NULL));
    }
    if (self->collect)
        append_event(self, gst_structure_new_id(q_update, q_id, G_TYPE_INT, id, q_x, G_TYPE_INT, x, q_y, G_TYPE_INT,
                                                y, q_width, G_TYPE_INT, w, q_height, G_TYPE_INT, h, q_area,
                                                G_TYPE_UINT, area, q_vx, G_TYPE_DOUBLE, vx, q_vy, G_TYPE_DOUBLE, vy,
                                                q_vx_q16, G_TYPE_INT, qx, q_vy_q16, G_TYPE_INT, qy, NULL));
}

/* The counter hears of the split before the collect check, so counting goes on with messages
   turned off. It is given a count of 0 when there is no id array, so the pair it receives is
   consistent. */
static void on_split(int id, const int *ids, int count, void *context) {
    GstPelmoraTrack *self = context;
    if (self->counter != NULL)
        pelmora_counter_split(self->counter, id, ids, ids != NULL ? count : 0);
    if (!self->collect)
        return;
    GstStructure *s = gst_structure_new_id(q_split, q_id, G_TYPE_INT, id, NULL);
    set_id_list(s, q_into, ids, count);
    append_event(self, s);
}

/* The mirror of on_split: id is the track that goes on and the list goes into the field "from".
   Here too the counter comes first and does not depend on collect. */
static void on_merge(int id, const int *ids, int count, void *context) {
    GstPelmoraTrack *self = context;
    if (self->counter != NULL)
        pelmora_counter_merge(self->counter, id, ids, ids != NULL ? count : 0);
    if (!self->collect)
        return;
    GstStructure *s = gst_structure_new_id(q_merge, q_id, G_TYPE_INT, id, NULL);
    set_id_list(s, q_from, ids, count);
    append_event(self, s);
}

/* The counter must hear of the removal even when no message is wanted, or it would go on holding a
   track that has ended. */
static void on_remove(int id, void *context) {
    GstPelmoraTrack *self = context;
    if (self->counter != NULL)
        pelmora_counter_remove(self->counter, id);
    if (self->collect)
        append_event(self, gst_structure_new_id(q_remove, q_id, G_TYPE_INT, id, NULL));
}

/* The counter's events of the frame, after the tracker's: cross, line, id,
 * direction ("in" or "out"); enter, zone, id; exit, zone, id, dwell-ns. */
static void append_counting_events(GstPelmoraTrack *self, int count) {
    /* The events belong to the counter, so they are read here before it is used for another frame.
       The count comes from pelmora_counter_end, which the caller has already found not to be
       negative. */
    const pelmora_count_event *e = pelmora_counter_events(self->counter, NULL);
    for (int i = 0; i < count; ++i) {
        /* shape is an index whose meaning depends on kind: into the lines for a crossing, into the
           zones for the other two. The structure copies the name string, so the message stays
           valid after the counter is deleted. */
        if (e[i].kind == PELMORA_COUNT_CROSS)
            append_event(self, gst_structure_new_id(q_cross, q_line, G_TYPE_STRING,
                                                    pelmora_counter_line_name(self->counter, e[i].shape), q_id,
                                                    G_TYPE_INT, e[i].id, q_direction, G_TYPE_STRING,
                                                    e[i].direction == PELMORA_COUNT_IN ? "in" : "out", NULL));
        else if (e[i].kind == PELMORA_COUNT_ENTER)
            append_event(self, gst_structure_new_id(q_enter, q_zone, G_TYPE_STRING,
                                                    pelmora_counter_zone_name(self->counter, e[i].shape), q_id,
                                                    G_TYPE_INT, e[i].id, NULL));
        else
            append_event(self,
                         gst_structure_new_id(q_exit, q_zone, G_TYPE_STRING,
                                              pelmora_counter_zone_name(self->counter, e[i].shape), q_id, G_TYPE_INT,
                                              e[i].id, q_dwell_ns, G_TYPE_INT64, (gint64)e[i].dwell_ns, NULL));
    }
}

/* ---- Counting: lines and zones in the tool's syntax, separated by ';'. */

/* Adds each of the ;-separated `definitions` to `counter`; FALSE with the reason in
 * `why` at the first that is refused. */
static gboolean add_definitions(pelmora_counter *counter, int kind, const gchar *definitions, gchar *why,
                                gsize why_size) {
    if (definitions == NULL)
        return TRUE;
    /* The split makes copies, so trimming the parts leaves the caller's string whole and it can be
       parsed again for the next counter. */
    gchar **parts = g_strsplit(definitions, ";", -1);
    gboolean ok = TRUE;
    for (gchar **p = parts; ok && *p != NULL; ++p) {
        gchar *definition = g_strstrip(*p);
        /* Empty parts are skipped, so a trailing or doubled ';' is accepted: "a=0,0,9,0;
           ;b=0,5,9,5;" gives two definitions. */
        if (*definition == '\0')
            continue;
        char reason[256] = "";
        if (pelmora_counter_add_definition(counter, kind, definition, reason, sizeof reason) < 0) {
            /* The text names the property, the definition and the reason. It is cut to the size of
               the caller's buffer when the definition is long. */
            g_snprintf(why, why_size, "%s %s: %s", kind == PELMORA_COUNT_LINE ? "lines" : "zones", definition,
                       reason);
            ok = FALSE;
        }
    }
    g_strfreev(parts);
    return ok;
}

/* A fresh counter of the lines and zones taken at start, NULL when there are
 * none (or on failure: `why` then holds the reason). */
static pelmora_counter *make_counter(GstPelmoraTrack *self, gboolean *failed, gchar *why, gsize why_size) {
    *failed = FALSE;
    /* g_strstrip trims in place, which is allowed because these are the element's own copies from
       start, not the property strings. Only blank strings count as none: a lone ';' still makes a
       counter, one without definitions. */
    const gboolean none = (self->counting_lines == NULL || *g_strstrip(self->counting_lines) == '\0') &&
                          (self->counting_zones == NULL || *g_strstrip(self->counting_zones) == '\0');
    if (none)
        return NULL;
    pelmora_counter *counter = pelmora_counter_create();
    if (counter == NULL) {
        g_snprintf(why, why_size, "not enough memory for the counter");
        *failed = TRUE;
        return NULL;
    }
    if (!add_definitions(counter, PELMORA_COUNT_LINE, self->counting_lines, why, why_size) ||
        !add_definitions(counter, PELMORA_COUNT_ZONE, self->counting_zones, why, why_size)) {
        /* A definition that is refused discards the whole counter, also those lines and zones
           already added, so a counter is never returned half configured. */
        pelmora_counter_delete(counter);
        *failed = TRUE;
        return NULL;
    }
    return counter;
}

/* ---- Tracker lifetime. */

static void drop_tracker(GstPelmoraTrack *self) {
    /* Resets everything tied to one run of ids: tracker, counter, frame number and time history.
       The time history has to go too, or the first buffer after a seek without a PTS would be
       placed after the old position. The mask image and negotiated caps are kept, as they do not
       depend on what was tracked. */
    pelmora_delete(self->tracker);
    self->tracker = NULL;
    /* The ids start again: so does the counting. */
    pelmora_counter_delete(self->counter);
    self->counter = NULL;
    self->frame = 0;
    self->have_time = FALSE;
    self->last_time = 0;
    self->last_step = GST_CLOCK_TIME_NONE;
}

/* Does nothing when a tracker exists, so transform_ip can call it for each buffer. Otherwise it
   builds the counter first and then the tracker, from the values copied at start and not from the
   current properties; a flush therefore does not bring in settings changed since. */
static gboolean ensure_tracker(GstPelmoraTrack *self) {
    if (self->tracker == NULL) {
        gboolean failed = FALSE;
        gchar why[320];
        self->counter = make_counter(self, &failed, why, sizeof why);
        if (failed)
            return FALSE;
        /* The element itself is the callbacks' context, without a reference being taken, so the
           tracker must be deleted before the element is freed. */
        self->tracker = pelmora_create(on_update, on_split, on_merge, on_remove, self, &self->param);
    }
    return self->tracker != NULL;
}

static gboolean gst_pelmora_track_start(GstBaseTransform *trans) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(trans);
    /* The lock covers only the copying. It has to be released before any error is reported,
       because posting a message takes the same lock, which is not recursive. */
    GST_OBJECT_LOCK(self);
    self->param = self->props;
    g_free(self->counting_lines);
    g_free(self->counting_zones);
    self->counting_lines = g_strdup(self->lines);
    self->counting_zones = g_strdup(self->zones);
    GST_OBJECT_UNLOCK(self);
    drop_tracker(self);
    /* A definition that is refused stops the start, with the reason. */
    gboolean failed = FALSE;
    gchar why[320];
    /* A trial counter, thrown away at once. ensure_tracker builds its own, but returns only FALSE
       on failure; this pass is what gets the reason to the application. */
    pelmora_counter *check = make_counter(self, &failed, why, sizeof why);
    pelmora_counter_delete(check);
    if (failed) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Cannot count: %s.", why), (NULL));
        return FALSE;
    }
    if (!ensure_tracker(self)) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for a tracker."), (NULL));
        return FALSE;
    }
    return TRUE;
}

/* Frees what streaming built up. The strings copied at start stay until the next start replaces
   them or finalize frees them. */
static gboolean gst_pelmora_track_stop(GstBaseTransform *trans) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(trans);
    drop_tracker(self);
    imx_image_delete(self->mask);
    self->mask = NULL;
    self->negotiated = FALSE;
    return TRUE;
}

/* ---- Negotiation. */

static gboolean gst_pelmora_track_accept_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps) {
    /* The base class decides; the helper is called only for caps it has refused, with a hint on
       what is supported, and does not change the answer. */
    if (GST_BASE_TRANSFORM_CLASS(gst_pelmora_track_parent_class)->accept_caps(trans, direction, caps))
        return TRUE;
    gst_pelmora_refuse_caps(trans, direction, caps, &sink_template,
                            "pelmoratrack takes video/x-raw in GRAY8 or RGBA (mask in alpha)");
    return FALSE;
}

static gboolean gst_pelmora_track_set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps *outcaps) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(trans);
    (void)outcaps;
    /* Parsed into a local first, so refused caps do not overwrite the last good info. A change of
       caps leaves the tracker running; pack_mask replaces the mask image if the size differs. */
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, incaps) || (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_GRAY8 &&
                                                     GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGBA)) {
        gchar *text = gst_caps_to_string(incaps);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Cannot track on these caps: %s.", text), (NULL));
        g_free(text);
        self->negotiated = FALSE;
        return FALSE;
    }
    self->info = info;
    self->negotiated = TRUE;
    return TRUE;
}

/* ---- Streaming. */

static gboolean gst_pelmora_track_sink_event(GstBaseTransform *trans, GstEvent *event) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(trans);
    /* Both events are serialized with the buffers, so the tracker is not dropped while
       transform_ip is using it. The next buffer makes a new one through ensure_tracker. */
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_STREAM_START:
        /* A seek or a new stream: what was tracked no longer continues. */
        drop_tracker(self);
        break;
    default: break;
    }
    /* The event goes on to the base class in every case: it keeps the segment used for running
       times and forwards the event downstream. */
    return GST_BASE_TRANSFORM_CLASS(gst_pelmora_track_parent_class)->sink_event(trans, event);
}

/* The time of a buffer: its PTS; without one, the previous time plus the
 * buffer's duration, or one frame at the negotiated rate, or the last step. */
static GstClockTime frame_time(GstPelmoraTrack *self, GstBuffer *buf) {
    if (GST_BUFFER_PTS_IS_VALID(buf))
        return GST_BUFFER_PTS(buf);
    /* The first buffer without a PTS starts the clock at 0. */
    if (!self->have_time)
        return 0;
    /* If no source gives a step it stays 0 and the buffer repeats the previous time. With the
       previous time at 2 s, a duration of 40 ms gives 2.04 s; without a duration, 30/1 frames per
       second gives a step of 33333333 ns. */
    GstClockTime step = 0;
    if (GST_BUFFER_DURATION_IS_VALID(buf))
        step = GST_BUFFER_DURATION(buf);
    else if (GST_VIDEO_INFO_FPS_N(&self->info) > 0 && GST_VIDEO_INFO_FPS_D(&self->info) > 0)
        step = gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&self->info),
                                         GST_VIDEO_INFO_FPS_N(&self->info));
    else if (GST_CLOCK_TIME_IS_VALID(self->last_step))
        step = self->last_step;
    return self->last_time + step;
}

/* Bits of one row: pixel x is motion when its byte, `pstride` bytes apart,
 * is above `threshold`. Writes every byte of the row's width, so the bits
 * past the width stay 0. */
static inline void pack_row(guint8 *dst, const guint8 *src, int pstride, int width, guint threshold) {
    /* Pixel 0 goes into the lowest bit of the first byte. A width of 10 gives full = 1 and rest =
       2: pixels 0 to 7 fill dst[0], pixels 8 and 9 become bits 0 and 1 of dst[1], and its upper
       six bits are 0. */
    const int full = width / 8;
    for (int b = 0; b < full; ++b, src += 8 * pstride) {
        guint bits = 0;
        for (int k = 0; k < 8; ++k)
            bits |= (guint)(src[k * pstride] > threshold) << k;
        dst[b] = (guint8)bits;
    }
    const int rest = width % 8;
    if (rest) {
        guint bits = 0;
        for (int k = 0; k < rest; ++k)
            bits |= (guint)(src[k * pstride] > threshold) << k;
        dst[full] = (guint8)bits;
    }
}

/* Turns the mapped frame into self->mask and returns FALSE when the image cannot be made or
   written. The image is reused between frames and replaced only when the width or height changes,
   which saves an allocation per buffer. */
static gboolean pack_mask(GstPelmoraTrack *self, GstVideoFrame *frame, guint threshold) {
    const int width = GST_VIDEO_FRAME_WIDTH(frame), height = GST_VIDEO_FRAME_HEIGHT(frame);
    if (self->mask == NULL || imx_image_get_width(self->mask) != width ||
        imx_image_get_height(self->mask) != height) {
        imx_image_delete(self->mask);
        self->mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, width, height, 0);
        /* self->mask is NULL after a failure here, so the next buffer simply tries again. */
        if (self->mask == NULL)
            return FALSE;
    }
    const gboolean rgba = GST_VIDEO_FRAME_FORMAT(frame) == GST_VIDEO_FORMAT_RGBA;
    const guint comp = rgba ? GST_VIDEO_COMP_A : 0;
    /* For RGBA the component pointer already stands on the first pixel's alpha byte, so steps of 4
       bytes visit only alpha values. */
    const guint8 *src = GST_VIDEO_FRAME_COMP_DATA(frame, comp);
    const int src_stride = GST_VIDEO_FRAME_COMP_STRIDE(frame, comp);
    /* The library's own import takes GRAY8 masks when the threshold is 0; it returns 0 on success.
       RGBA and higher thresholds need the packing below. */
    if (!rgba && threshold == 0)
        return imx_image_import_u8(self->mask, src, src_stride) == 0;
    int stride = 0;
    guint8 *bits = imx_image_write_pixels_c(self->mask, 0, &stride);
    /* No pointer is an error only for a frame that has pixels; with a width or height of 0 there
       is nothing to write. */
    if (bits == NULL && width > 0 && height > 0)
        return FALSE;
    for (int y = 0; y < height; ++y) {
        /* Offsets are widened before multiplying, so the product cannot overflow an int on large
           frames. Source and mask have their own strides, as either may pad its rows. */
        const guint8 *row = src + (gssize)y * src_stride;
        guint8 *out = bits + (gsize)y * (gsize)stride;
        /* Constant pixel strides, so each loop compiles on its own. */
        if (rgba)
            pack_row(out, row, 4, width, threshold);
        else
            pack_row(out, row, 1, width, threshold);
    }
    return TRUE;
}

/* Sends the frame's number, times and events as one message on the bus. It needs self->events
   initialised and gives it away. It runs inside transform_ip, so the message is posted before the
   buffer is pushed downstream. */
static void post_frame_message(GstPelmoraTrack *self, GstClockTime time) {
    GstBaseTransform *trans = GST_BASE_TRANSFORM(self);
    /* A running time exists only for a segment in time format, and not for a time outside the
       segment. In those cases the field holds GST_CLOCK_TIME_NONE, the largest 64-bit value, which
       readers must check for. */
    const GstClockTime running = trans->segment.format == GST_FORMAT_TIME
                                     ? gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, time)
                                     : GST_CLOCK_TIME_NONE;
    GstStructure *s = gst_structure_new_id(q_pelmora, q_frame, G_TYPE_UINT64, self->frame, q_timestamp, G_TYPE_UINT64,
                                           (guint64)time, q_running_time, G_TYPE_UINT64, (guint64)running, NULL);
    /* The array moves into the structure rather than being copied, which leaves self->events
       unset, ready to be initialised for the next frame. */
    gst_structure_id_take_value(s, q_events, &self->events);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

/* Handles one buffer in a fixed order: work out its time, pack the mask, unmap, analyse with the
   callbacks running, finish the counting, post the message. The pixels are only read; the
   callbacks change nothing but the buffer's metas. */
static GstFlowReturn gst_pelmora_track_transform_ip(GstBaseTransform *trans, GstBuffer *buf) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(trans);
    if (!self->negotiated) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("A buffer came before any caps."), (NULL));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    /* Both values are copied in one go so the frame uses one consistent pair, and the lock is free
       again before messages are posted, which take it themselves. */
    GST_OBJECT_LOCK(self);
    const guint threshold = self->threshold;
    const gboolean post = self->post_messages;
    GST_OBJECT_UNLOCK(self);

    const GstClockTime time = frame_time(self, buf);
    /* The step is kept only when time does not run backwards, as the unsigned difference would
       wrap to a huge value. Times of 40 ms and 80 ms give a step of 40 ms, so a following buffer
       with no PTS, duration or frame rate is placed at 120 ms. */
    if (self->have_time && time >= self->last_time)
        self->last_step = time - self->last_time;
    self->have_time = TRUE;
    self->last_time = time;

    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &self->info, buf, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot read a mask buffer."),
                          ("%" G_GSIZE_FORMAT " bytes do not map as a %dx%d %s frame", gst_buffer_get_size(buf),
                           GST_VIDEO_INFO_WIDTH(&self->info), GST_VIDEO_INFO_HEIGHT(&self->info),
                           GST_VIDEO_INFO_NAME(&self->info)));
        return GST_FLOW_ERROR;
    }
    const gboolean packed = pack_mask(self, &frame, threshold);
    /* Must come before the analysis: the mapped frame holds a reference to the buffer, which makes
       it not writable, and on_update could then add no metas. */
    gst_video_frame_unmap(&frame);
    if (!packed || !ensure_tracker(self)) {
        GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory to track a frame."),
                            ("frame %" G_GUINT64_FORMAT " passed on without tracking", self->frame));
        /* A buffer that was not tracked still takes a number, so the frame numbers in the messages
           keep in step with the buffers, with a gap where one was passed on untracked. */
        self->frame++;
        return GST_FLOW_OK;
    }
    /* The mask image is reused from frame to frame, so it needs the new time each time. */
    imx_image_set_time(self->mask, (int64_t)time);

    /* Lent to the callbacks for the analysis only and cleared right after it; no reference is
       taken. */
    self->buffer = buf;
    self->collect = post;
    if (post)
        gst_value_array_init(&self->events, self->last_events);
    if (self->counter != NULL)
        pelmora_counter_begin(self->counter, (int64_t)time);
    const int analysed = pelmora_analyze(self->tracker, self->mask);
    self->buffer = NULL;
    self->collect = FALSE;
    /* The counter's frame is opened before the analysis, fed by the callbacks during it and closed
       here, as crossings and visits are read once all the reports are in. A failure costs only the
       counting events: the tracker's are still posted. */
    if (analysed && self->counter != NULL) {
        const int counted = pelmora_counter_end(self->counter);
        if (counted < 0)
            GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory to count a frame."),
                                ("frame %" G_GUINT64_FORMAT " counted nothing", self->frame));
        else if (post)
            append_counting_events(self, counted);
    }
    if (!analysed) {
        /* The tracker is as before the frame, and made no reports. */
        if (post)
            g_value_unset(&self->events);
        GST_ELEMENT_WARNING(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory to track a frame."),
                            ("frame %" G_GUINT64_FORMAT " passed on without tracking", self->frame));
    } else if (post) {
        /* Remembered as the size to reserve for the next frame, as neighbouring frames tend to
           have similar numbers of events. It is only a hint; the array grows when there are more. */
        self->last_events = gst_value_array_get_size(&self->events);
        post_frame_message(self, time);
    }
    self->frame++;
    return GST_FLOW_OK;
}

/* ---- Properties. */

static void gst_pelmora_track_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(object);
    /* The lock keeps a change from the application's thread apart from start and transform_ip
       reading in others. The parameters land in props, not in param, so a running tracker is not
       affected. */
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_MIN_SEPARATION: self->props.min_separation = g_value_get_int(value); break;
    case PROP_MIN_SIZE: self->props.min_size = g_value_get_int(value); break;
    case PROP_MIN_HISTORY: self->props.min_history = g_value_get_int(value); break;
    case PROP_HOLD_TIME: self->props.hold_time = g_value_get_int(value); break;
    case PROP_VELOCITY_UPDATE: self->props.velocity_update = g_value_get_float(value); break;
    case PROP_THRESHOLD: self->threshold = g_value_get_uint(value); break;
    case PROP_POST_MESSAGES: self->post_messages = g_value_get_boolean(value); break;
    case PROP_LINES:
        /* The old string can be freed at once because start duplicates it under the same lock and
           nothing else keeps a pointer to it. */
        g_free(self->lines);
        self->lines = g_value_dup_string(value);
        break;
    case PROP_ZONES:
        g_free(self->zones);
        self->zones = g_value_dup_string(value);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_pelmora_track_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_MIN_SEPARATION: g_value_set_int(value, self->props.min_separation); break;
    case PROP_MIN_SIZE: g_value_set_int(value, self->props.min_size); break;
    case PROP_MIN_HISTORY: g_value_set_int(value, self->props.min_history); break;
    case PROP_HOLD_TIME: g_value_set_int(value, self->props.hold_time); break;
    case PROP_VELOCITY_UPDATE: g_value_set_float(value, self->props.velocity_update); break;
    case PROP_THRESHOLD: g_value_set_uint(value, self->threshold); break;
    case PROP_POST_MESSAGES: g_value_set_boolean(value, self->post_messages); break;
    /* The value receives its own copy, made under the lock, so a later change of the property
       cannot pull the string away from the caller. */
    case PROP_LINES: g_value_set_string(value, self->lines); break;
    case PROP_ZONES: g_value_set_string(value, self->zones); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

/* Releases the streaming state here as well, for an element that goes away without a stop. The
   parent's finalize comes last because it frees the instance itself. */
static void gst_pelmora_track_finalize(GObject *object) {
    GstPelmoraTrack *self = GST_PELMORA_TRACK(object);
    pelmora_delete(self->tracker);
    pelmora_counter_delete(self->counter);
    imx_image_delete(self->mask);
    g_free(self->lines);
    g_free(self->zones);
    g_free(self->counting_lines);
    g_free(self->counting_zones);
    G_OBJECT_CLASS(gst_pelmora_track_parent_class)->finalize(object);
}

static void gst_pelmora_track_class_init(GstPelmoraTrackClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    intern_names();
    gobject_class->set_property = gst_pelmora_track_set_property;
    gobject_class->get_property = gst_pelmora_track_get_property;
    gobject_class->finalize = gst_pelmora_track_finalize;

    /* The tracker's parameters are taken when the element starts. */
    const GParamFlags tracker_flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY;
    /* The mutable flags tell applications and tools in which state a change takes effect; they do
       not block one made later. A tracker property set while playing is stored and waits for the
       next start. */
    const GParamFlags live_flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING;
    /* The integer properties accept the full int range and pass it on unchanged, so values below 2
       remain usable to turn off the closing or the opening. */
    g_object_class_install_property(
        gobject_class, PROP_MIN_SEPARATION,
        g_param_spec_int("min-separation", "Minimum separation",
                         "Size of the closing that joins nearby regions of a mask into one blob, in pixels "
                         "(below 2: no closing; taken at start)",
                         G_MININT, G_MAXINT, DEFAULT_MIN_SEPARATION, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_MIN_SIZE,
        g_param_spec_int("min-size", "Minimum size",
                         "Size of the opening that removes small regions, in pixels (below 2: no opening; "
                         "taken at start)",
                         G_MININT, G_MAXINT, DEFAULT_MIN_SIZE, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_MIN_HISTORY,
        g_param_spec_int("min-history", "Minimum history",
                         "Frames a track must have been followed before it is reported (taken at start)", G_MININT,
                         G_MAXINT, DEFAULT_MIN_HISTORY, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_HOLD_TIME,
        g_param_spec_int("hold-time", "Hold time",
                         "Frames a lost blob waits to be picked up again before its track ends (taken at start)",
                         G_MININT, G_MAXINT, DEFAULT_HOLD_TIME, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_VELOCITY_UPDATE,
        g_param_spec_float("velocity-update", "Velocity update",
                           "Weight of each new velocity measurement in a track's smoothed velocity "
                           "(taken at start)",
                           -G_MAXFLOAT, G_MAXFLOAT, DEFAULT_VELOCITY_UPDATE, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_THRESHOLD,
        g_param_spec_uint("threshold", "Threshold",
                          "A mask pixel is motion when its value (GRAY8, or RGBA's alpha) is above this; "
                          "127 makes MOG2's shadows background",
                          0, MAX_THRESHOLD, DEFAULT_THRESHOLD, live_flags));
    g_object_class_install_property(
        gobject_class, PROP_POST_MESSAGES,
        g_param_spec_boolean("post-messages", "Post messages",
                             "Post one element message \"pelmora\" per buffer with the frame's events",
                             DEFAULT_POST_MESSAGES, live_flags));
    g_object_class_install_property(
        gobject_class, PROP_LINES,
        g_param_spec_string("lines", "Counting lines",
                            "Lines to count crossings of, as NAME=X1,Y1,X2,Y2 separated by ';' (left to right of "
                            "START->END on the image is \"in\"); taken at start",
                            NULL, tracker_flags));
    g_object_class_install_property(
        gobject_class, PROP_ZONES,
        g_param_spec_string("zones", "Counting zones",
                            "Polygon zones to count visits of, as NAME=X1,Y1,X2,Y2,X3,Y3[,...] separated by ';'; "
                            "taken at start",
                            NULL, tracker_flags));

    gst_element_class_set_static_metadata(
        element_class, "Pelmora blob tracker", "Filter/Analyzer/Video",
        "Tracks moving blobs through motion masks (GRAY8, or RGBA's alpha): a region-of-interest meta per "
        "tracked blob, and an element message with the frame's updates, splits, merges and removals",
        "Pelmora developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    trans_class->start = GST_DEBUG_FUNCPTR(gst_pelmora_track_start);
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_pelmora_track_stop);
    trans_class->accept_caps = GST_DEBUG_FUNCPTR(gst_pelmora_track_accept_caps);
    trans_class->set_caps = GST_DEBUG_FUNCPTR(gst_pelmora_track_set_caps);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_pelmora_track_sink_event);
    /* Only transform_ip is provided, no transform with separate buffers, so the element depends on
       the in-place mode set in init. */
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_pelmora_track_transform_ip);
}

static void gst_pelmora_track_init(GstPelmoraTrack *self) {
    self->props.min_separation = DEFAULT_MIN_SEPARATION;
    self->props.min_size = DEFAULT_MIN_SIZE;
    self->props.min_history = DEFAULT_MIN_HISTORY;
    self->props.hold_time = DEFAULT_HOLD_TIME;
    self->props.velocity_update = DEFAULT_VELOCITY_UPDATE;
    self->threshold = DEFAULT_THRESHOLD;
    self->post_messages = DEFAULT_POST_MESSAGES;
    /* param gets valid values even before the first start, which then copies props over it again. */
    self->param = self->props;
    self->last_step = GST_CLOCK_TIME_NONE;
    gst_video_info_init(&self->info);
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    /* In place but not passthrough: the base class then hands transform_ip a writable buffer,
       copying a shared one if need be. In passthrough mode it need not be writable and the metas
       could not be added. */
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

/* gstpelmoramotion.c */
gboolean gst_pelmora_motion_register(GstPlugin *plugin);

static gboolean plugin_init(GstPlugin *plugin) {
    /* The category has to exist before anything logs to it, so it is set up ahead of the
       registrations. If the first registration fails the second is not tried and the plugin does
       not load. Rank none keeps the element out of automatic plugging; it has to be asked for by
       name. */
    GST_DEBUG_CATEGORY_INIT(pelmora_track_debug, "pelmoratrack", 0, "pelmora blob tracker");
    return gst_element_register(plugin, "pelmoratrack", GST_RANK_NONE, GST_TYPE_PELMORA_TRACK) &&
           gst_pelmora_motion_register(plugin);
}

/* The name pelmora becomes part of the exported descriptor symbol, which GStreamer looks up from
   the library's file name, so the two must be changed together. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, pelmora, "Blob tracking through motion masks", plugin_init,
                  PELMORA_GST_VERSION, "MIT/X11", "pelmora", PELMORA_GST_ORIGIN)
