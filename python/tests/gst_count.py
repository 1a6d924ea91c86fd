"""Runs masks through appsrc ! pelmoratrack and prints the element messages'
counting events as the tool's JSON Lines. Run in a child process, so that
GStreamer's plugin path and registry are its own:

    gst_count.py MASKS.npy TIMES.json LINES ZONES
"""

import json
import sys

import gi
import numpy as np

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

masks = np.load(sys.argv[1])
times = json.loads(open(sys.argv[2]).read())
Gst.init(None)
height, width = masks.shape[1:]
pipeline = Gst.parse_launch(
    f"appsrc name=src format=time caps=video/x-raw,format=GRAY8,width={width},height={height},framerate=10/1 "
    "! pelmoratrack name=track threshold=0 ! fakesink sync=false")
track = pipeline.get_by_name("track")
track.set_property("lines", sys.argv[3])
track.set_property("zones", sys.argv[4])
src = pipeline.get_by_name("src")
bus = pipeline.get_bus()
assert pipeline.set_state(Gst.State.PLAYING) != Gst.StateChangeReturn.FAILURE
for mask, t in zip(masks, times):
    buf = Gst.Buffer.new_wrapped(np.ascontiguousarray(mask).tobytes())
    buf.pts = t
    assert src.emit("push-buffer", buf) == Gst.FlowReturn.OK
src.emit("end-of-stream")
out = []
while True:
    m = bus.timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.ELEMENT | Gst.MessageType.EOS | Gst.MessageType.ERROR)
    assert m is not None, "no end of stream"
    if m.type == Gst.MessageType.ERROR:
        sys.exit("pipeline error: " + str(m.parse_error()))
    if m.type == Gst.MessageType.EOS:
        break
    s = m.get_structure()
    frame, time = s.get_value("frame"), s.get_value("timestamp")
    for e in s.get_value("events"):
        kind = e.get_name()
        if kind not in ("cross", "enter", "exit"):
            continue
        d = {"frame": frame, "time_ns": time, "event": kind}
        if kind == "cross":
            d.update(line=e.get_value("line"), id=e.get_value("id"), direction=e.get_value("direction"))
        else:
            d.update(zone=e.get_value("zone"), id=e.get_value("id"))
            if kind == "exit":
                d["dwell_ns"] = e.get_value("dwell-ns")
        out.append(d)
pipeline.set_state(Gst.State.NULL)
for d in out:
    print(json.dumps(d))
