"""pelmora.Line, Zone and Counter: a scene of known paths, refused
definitions, and the tool, the package and the element counting one real
video alike."""

import json
import os
import re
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
    (lambda: pelmora.Line("d", (2**70, 0), (1, 1)), ValueError, "coordinate 1180591620717411303424 is out of range"),
    (lambda: pelmora.Zone("z", [(0, 0), (9, -(2**64)), (9, 9)]), ValueError, "out of range"),
    (lambda: pelmora.Line("exit\u202etixe", (0, 0), (5, 5)), ValueError, "bidirectional formatting (U+202E at byte 5)"),
    (lambda: pelmora.Line("\u2066d", (0, 0), (5, 5)), ValueError, "(U+2066 at byte 1)"),
    (lambda: pelmora.Line("d\u200f", (0, 0), (5, 5)), ValueError, "(U+200F at byte 2)"),
    (lambda: pelmora.Zone("z\u061c", [(0, 0), (9, 0), (9, 9)]), ValueError, "(U+061C at byte 2)"),
    (lambda: pelmora.Zone("z\x85", [(0, 0), (9, 0), (9, 9)]), ValueError, "(U+0085 at byte 2)"),
    (lambda: pelmora.Line("a\nb", (0, 0), (5, 5)), ValueError, "(U+000A at byte 2)"),
    (lambda: pelmora.Line("a\0b", (0, 0), (5, 5)), ValueError, "(U+0000 at byte 2)"),  # not cut to "a"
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
    with pytest.raises(error, match=re.escape(reason)):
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
    args = [tool(), VIDEO, "--frames", str(FRAMES), "--quiet", "--motion", "mog2"]  # the recording's masks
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


def _copies(obj):
    import copy
    import pickle
    yield from (pickle.loads(pickle.dumps(obj, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1))
    yield copy.copy(obj)
    yield copy.deepcopy(obj)


def _scene():
    """A walks down through the door, C right into the desk and out."""
    return [[(20, 5 + 3 * n, 10, 10), (60 + 3 * n, 20, 10, 10)] for n in range(35)]


def test_lines_zones_and_fresh_counters_pickle_and_copy():
    door = pelmora.Line("T\u00fcr", (0, 60), (160, 60))
    desk = pelmora.Zone("desk", [(100, 10), (150, 10), (150, 40), (100, 40)])
    assert door == pelmora.Line("T\u00fcr", (0, 60), (160, 60)) != pelmora.Line("T\u00fcr", (0, 60), (160, 61))
    assert desk != pelmora.Zone("desk2", desk.points) and door != desk
    for twin in _copies(door):
        assert type(twin) is pelmora.Line and twin == door and hash(twin) == hash(door)
    for twin in _copies(desk):
        assert type(twin) is pelmora.Zone and twin == desk and hash(twin) == hash(desk)
    counter = pelmora.Counter(lines=[door], zones=[desk])
    want, _ = walk(pelmora.Tracker(), pelmora.Counter(lines=[door], zones=[desk]), _scene())
    assert len(want) == 3
    for twin in _copies(counter):
        assert twin.lines == (door,) and twin.zones == (desk,) and twin.frames == 0
        assert walk(pelmora.Tracker(), twin, _scene())[0] == want
    # Once it has counted, its tracks' state is its tracker's run's: refused.
    counter.update(pelmora.Tracker().analyze(np.zeros((8, 8), bool), 0))
    for copy_of in (lambda c: next(_copies(c)), __import__("copy").deepcopy):
        with pytest.raises(TypeError, match="counted frames"):
            copy_of(counter)


def test_what_is_not_a_new_frame_is_refused_and_changes_nothing():
    counter = pelmora.Counter(lines=[pelmora.Line("door", (0, 60), (160, 60))])
    tracker = pelmora.Tracker()
    frames = []
    for n, boxes in enumerate(_scene()):
        mask = np.zeros((120, 160), np.uint8)
        for x, y, w, h in boxes:
            mask[y:y + h, x:x + w] = 1
        frames.append(tracker.analyze(mask, n * 40 * MS))

    class NoBoxes:
        time_ns, ids, splits, merges, removed = 0, np.zeros(0, np.int32), [], [], []

    class BadSplits(NoBoxes):
        boxes, splits = np.zeros((0, 4), np.int32), [5]

    class BadShape(NoBoxes):
        boxes = np.zeros((1, 4), np.int32)

    events = []
    for n, frame in enumerate(frames):
        events += counter.update(frame)
        bad = [(None, TypeError, "frame is a pelmora.Frame .* not NoneType"),
               (NoBoxes(), TypeError, "not NoBoxes"),
               (BadSplits(), TypeError, "not those of a pelmora.Frame"),
               (BadShape(), ValueError, r"ids \(n,\) and boxes \(n, 4\) expected"),
               (frame, ValueError, "this frame was counted last already")]
        what, error, pattern = bad[n % len(bad)]
        with pytest.raises(error, match=pattern):
            counter.update(what)
        assert counter.frames == n + 1
    assert [e["direction"] for e in events] == ["in"] and counter.counts == {"door": {"in": 1, "out": 0}}
    assert events[0]["frame"] == 17

