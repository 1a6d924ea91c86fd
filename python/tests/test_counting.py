"""pelmora.Line, Zone and Counter: a scene of known paths, refused
definitions, and the tool, the package and the element counting one real
video alike."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pelmora
from conftest import FRAMES, VIDEO, tool

MS = 1_000_000


def walk(tracker, counter, boxes_per_frame, step_ns=40 * MS):
    """Masks with the given boxes (x, y, w, h), one frame each: the counter's
    events, and the ids by the left edge of their first box."""
    events, first = [], {}
    for n, boxes in enumerate(boxes_per_frame):
        mask = np.zeros((120, 160), np.uint8)
        for x, y, w, h in boxes:
            mask[y:y + h, x:x + w] = 1
        frame = tracker.analyze(mask, n * step_ns)
        for i, box in zip(frame.ids, frame.boxes):
            first.setdefault(int(box[0]), int(i))
        events += counter.update(frame)
    return events, first


def test_known_paths_give_their_crossings_and_visits():
    door = pelmora.Line("door", (0, 60), (160, 60))
    desk = pelmora.Zone("desk", [(100, 10), (150, 10), (150, 40), (100, 40)])
    counter = pelmora.Counter(lines=[door], zones=[desk])
    # A walks down through the door (anchor y = 10 + 3n passes 60 between
    # frames 16 and 17), then C walks right into the desk and out again
    # (anchor x = 65 + 3n: in from frame 12, out from frame 29).
    frames = [[(20, 5 + 3 * n, 10, 10), (60 + 3 * n, 20, 10, 10)] for n in range(35)]
    events, first = walk(pelmora.Tracker(), counter, frames)
    a, c = first[20], first[60]
    assert events == [
        {"frame": 12, "time_ns": 12 * 40 * MS, "event": "enter", "zone": "desk", "id": c},
        {"frame": 17, "time_ns": 17 * 40 * MS, "event": "cross", "line": "door", "id": a, "direction": "in"},
        {"frame": 29, "time_ns": 29 * 40 * MS, "event": "exit", "zone": "desk", "id": c, "dwell_ns": 17 * 40 * MS},
    ]
    assert counter.counts == {"door": {"in": 1, "out": 0}, "desk": {"enter": 1, "exit": 1, "inside": 0}}
    assert counter.frames == 35 and counter.lines[0].name == "door" and counter.zones[0].points[2] == (150, 40)


@pytest.mark.parametrize("make, error, reason", [
    (lambda: pelmora.Line("d", (5, 5), (5, 5)), ValueError, "zero-length line"),
    (lambda: pelmora.Line("", (0, 0), (5, 5)), ValueError, "no name"),
    (lambda: pelmora.Line("a;b", (0, 0), (5, 5)), ValueError, "';'"),
    (lambda: pelmora.Line("d", (0, 0), (2**31, 5)), ValueError, "out of range"),
    (lambda: pelmora.Line("d", (0.5, 0), (5, 5)), TypeError, "integers"),
    (lambda: pelmora.Line("d", (0, 0, 0), (5, 5)), TypeError, "pair"),
    (lambda: pelmora.Zone("z", [(0, 0), (10, 0)]), ValueError, "at least 3 points"),
    (lambda: pelmora.Zone("z", [(0, 0), (10, 10), (10, 0), (0, 10)]), ValueError, "self-intersecting"),
    (lambda: pelmora.Zone("z", [(0, 0), (0, 0), (10, 10)]), ValueError, "repeats"),
    (lambda: pelmora.Counter(lines=[pelmora.Line("d", (0, 0), (5, 5))], zones=[pelmora.Zone("d", [(0, 0), (9, 0), (9, 9)])]),
     ValueError, "duplicate name"),
    (lambda: pelmora.Counter(lines=[("d", (0, 0), (5, 5))]), TypeError, "pelmora.Line"),
])
def test_bad_definitions_are_refused_with_the_reason(make, error, reason):
    with pytest.raises(error, match=reason.replace("(", r"\(")):
        make()


def test_numpy_coordinates_are_taken():
    line = pelmora.Line("d", (np.int64(3), np.int32(4)), (10, 4))
    assert (line.start, line.end) == ((3, 4), (10, 4))
    assert repr(line) == "pelmora.Line('d', (3, 4), (10, 4))"


def test_tool_package_and_element_count_a_real_video_alike(recording, tmp_path):
    """The same masks of vtest.avi through pelmora-track, Tracker + Counter
    and appsrc ! pelmoratrack: the same counting events."""
    lines = ["a=500,100,500,500", "b=330,100,330,500", "d=700,150,600,500"]
    zones = ["hall=200,150,600,150,600,500,200,500"]
    args = [tool(), VIDEO, "--frames", str(FRAMES), "--quiet"]
    for s in lines:
        args += ["--line", s]
    for s in zones:
        args += ["--zone", s]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    counting = ("cross", "enter", "exit")
    from_tool = [d for d in map(json.loads, out.splitlines()) if d["event"] in counting]
    assert {d["event"] for d in from_tool} == set(counting), "the video gives every kind"

    def definition(s):
        name, numbers = s.split("=")
        v = [int(x) for x in numbers.split(",")]
        return name, list(zip(v[0::2], v[1::2]))
    counter = pelmora.Counter(lines=[pelmora.Line(n, *p) for n, p in map(definition, lines)],
                              zones=[pelmora.Zone(n, p) for n, p in map(definition, zones)])
    tracker = pelmora.Tracker()
    from_package = []
    for mask, t in zip(recording.masks, recording.times):
        from_package += counter.update(tracker.analyze(mask, t))
    assert from_package == from_tool

    plugin_dir = os.environ.get("PELMORA_GST_PLUGIN_DIR")
    if not plugin_dir:
        pytest.skip("PELMORA_GST_PLUGIN_DIR does not name the built element (ctest sets it)")
    np.save(tmp_path / "masks.npy", np.stack(recording.masks))
    (tmp_path / "times.json").write_text(json.dumps(recording.times))
    env = dict(os.environ, GST_PLUGIN_PATH=plugin_dir, GST_REGISTRY=str(tmp_path / "registry.bin"),
               GST_REGISTRY_FORK="no")
    gst = subprocess.run([sys.executable, str(Path(__file__).with_name("gst_count.py")), str(tmp_path / "masks.npy"),
                          str(tmp_path / "times.json"), ";".join(lines), ";".join(zones)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert gst.returncode == 0, gst.stderr
    assert [json.loads(x) for x in gst.stdout.splitlines()] == from_tool
