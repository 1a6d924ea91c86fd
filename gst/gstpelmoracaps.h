/* gstpelmoracaps.h - private to the plugin: what its elements share about
 * negotiation. */
#ifndef GST_PELMORA_CAPS_H
#define GST_PELMORA_CAPS_H

#include <gst/base/gstbasetransform.h>

/* Fixed caps on the sink pad outside what the element can ever take come
 * with a caps event: a stream it cannot work on. Says so in an element error
 * that names what it takes (`takes`, e.g. "pelmoratrack takes video/x-raw in
 * GRAY8"), rather than leave upstream with a bare not-negotiated. */
static inline void gst_pelmora_refuse_caps(GstBaseTransform *trans, GstPadDirection direction, GstCaps *caps,
                                           GstStaticPadTemplate *sink_template, const char *takes) {
    if (direction != GST_PAD_SINK || !gst_caps_is_fixed(caps))
        return;
    GstCaps *templ = gst_static_pad_template_get_caps(sink_template);
    const gboolean never = !gst_caps_can_intersect(caps, templ);
    gst_caps_unref(templ);
    if (never) {
        gchar *text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION, ("%s, not %s.", takes, text), ("refused caps %s", text));
        g_free(text);
    }
}

#endif
