#!/usr/bin/python3
"""Tracks moving objects in a video inside a GStreamer pipeline: OpenCV's
segmentation element (MOG2) makes the masks, pelmoratrack follows the blobs,
and the events of its element messages are printed as JSON Lines in
pelmora-track's schema.

    GST_PLUGIN_PATH=build/gst/plugin /usr/bin/python3 examples/track_gst.py [VIDEO [FRAMES]]
"""

import json
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

DEFAULT_VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def event_fields(event):
    """An event structure as a dict: its name is the kind, dashes become
    underscores, arrays of ids become lists."""
    fields = {"event": event.get_name()}
    for i in range(event.n_fields()):
        name = event.nth_field_name(i)
        value = event.get_value(name)
        fields[name.replace("-", "_")] = list(value) if isinstance(value, Gst.ValueArray) else value
    return fields


def main():
    video = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_VIDEO
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    Gst.init(None)
    # threshold=127: MOG2's shadows (127) are background, as pelmora-track has them.
    stop = f" ! identity eos-after={frames}" if frames > 0 else ""
    pipeline = Gst.parse_launch(
        f'filesrc location="{video}" ! decodebin{stop} ! videoconvert'
        " ! segmentation method=mog2 test-mode=true ! pelmoratrack threshold=127 ! fakesink sync=false")
    pipeline.set_state(Gst.State.PLAYING)
    try:
        return print_events(pipeline.get_bus())
    finally:
        pipeline.set_state(Gst.State.NULL)


def print_events(bus):
    """Prints the events of every pelmora message until the end of the
    stream; 1 after an error."""
    while True:
        message = bus.timed_pop_filtered(
            Gst.CLOCK_TIME_NONE, Gst.MessageType.ELEMENT | Gst.MessageType.EOS | Gst.MessageType.ERROR)
        if message.type == Gst.MessageType.ERROR:
            error, _ = message.parse_error()
            print(f"track_gst.py: {error.message}", file=sys.stderr)
            return 1
        if message.type == Gst.MessageType.EOS:
            return 0
        s = message.get_structure()
        if s.get_name() != "pelmora":
            continue
        head = {"frame": s.get_value("frame"), "time_ns": s.get_value("timestamp")}
        for event in s.get_value("events"):
            print(json.dumps({**head, **event_fields(event)}, separators=(",", ":")))


if __name__ == "__main__":
    sys.exit(main())
