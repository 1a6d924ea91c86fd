"""Plain Python code never crashes the interpreter or loses events: objects
made by __new__ alone, blobs wider than the int range of a byte count, huge
parameters, trackers made by other threads, and frames and events moved
between processes."""

import copy
import ctypes
import multiprocessing
import pickle
import subprocess
import sys
import threading
from fractions import Fraction

import numpy as np
import pytest

import pelmora
from conftest import digest

UNINITIALISED_USES = [
    (pelmora.Tracker, lambda t: t.analyze(np.zeros((4, 4), bool), 0)),
    (pelmora.Tracker, lambda t: t.reset()),
    (pelmora.Tracker, lambda t: t.debug_images()),
    (pelmora.Tracker, lambda t: t.hold_time),
    (pelmora.Tracker, repr),
    (pelmora.Frame, len),
    (pelmora.Frame, lambda f: f[0]),
    (pelmora.Frame, list),
    (pelmora.Frame, lambda f: f.boxes),
    (pelmora.Frame, lambda f: f.time_ns),
    (pelmora.Frame, pickle.dumps),
    (pelmora.Event, lambda e: e.kind),
    (pelmora.Event, lambda e: e.ids),
    (pelmora.Event, lambda e: e.mask),
    (pelmora.Event, lambda e: e.as_dict()),
    (pelmora.Event, hash),
    (pelmora.Event, copy.copy),
]


@pytest.mark.parametrize("cls, use", UNINITIALISED_USES)
def test_objects_made_by_new_alone_raise_type_error(cls, use):
    with pytest.raises(TypeError, match=rf"pelmora\.{cls.__name__} was made by {cls.__name__}\.__new__ alone"):
        use(cls.__new__(cls))


def test_uninitialised_object_compared_with_a_real_one_raises(scene):
    masks, times = scene
    event = next(iter(pelmora.Tracker().analyze(masks[0], times[0])))
    with pytest.raises(TypeError, match="__new__ alone"):
        event == pelmora.Event.__new__(pelmora.Event)  # noqa: B015 - the comparison is the call under test


WIDE_BLOB = """
import numpy as np, pelmora
width = 2**31 - 1
t = pelmora.Tracker(min_separation=0, min_size=0)
frame = t.analyze(np.broadcast_to(np.ones(1, bool), (1, width)), 0)
print(frame.boxes.tolist(), frame.areas.tolist(), frame[0].as_dict()["area"])
"""


def test_blob_wider_than_a_byte_count_in_int_keeps_its_events():
    # One row of 2**31 - 1 set pixels: its packed row is 268 MB, its byte
    # count (width + 7) / 8 and the packer's column step overflow in int. A
    # broadcast view (stride 0): no input memory, and the binding's own
    # packer. In a child: about 1 GB at its peak, and a crash stays there.
    child = subprocess.run([sys.executable, "-c", WIDE_BLOB], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"status {child.returncode}: {child.stderr}"
    width = 2**31 - 1
    assert child.stdout.split() == f"{[[0, 0, width, 1]]} {[width]} {width}".split()


@pytest.mark.parametrize("huge", [10**400, -(10**400), Fraction(10**400), 2**1024])
def test_velocity_update_beyond_the_double_range_saturates_like_1e300(scene, huge):
    masks, times = scene
    sign = 1 if huge > 0 else -1
    t = pelmora.Tracker(velocity_update=huge)
    assert t.velocity_update == sign * float("inf")
    reference = pelmora.Tracker(velocity_update=sign * 1e300)
    assert [digest(t.analyze(m, n)) for m, n in zip(masks, times)] == [
        digest(reference.analyze(m, n)) for m, n in zip(masks, times)]


def test_debug_images_are_each_trackers_own_while_other_threads_make_trackers(scene):
    masks, times = scene
    # Another user of the library in the process, creating and deleting
    # trackers without the GIL (as a GStreamer element's thread does).
    lib = ctypes.CDLL("libpelmora.so.1")
    lib.pelmora_create.restype = ctypes.c_void_p
    lib.pelmora_create.argtypes = [ctypes.c_void_p] * 6
    lib.pelmora_delete.argtypes = [ctypes.c_void_p]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            lib.pelmora_delete(lib.pelmora_create(None, None, None, None, None, None))

    others = [threading.Thread(target=churn) for _ in range(2)]
    for th in others:
        th.start()
    pelmora.set_debug(True)
    try:
        missing = 0
        for _ in range(1500):
            t = pelmora.Tracker()
            t.analyze(masks[0], times[0])
            missing += t.debug_images() is None
    finally:
        pelmora.set_debug(False)
        stop.set()
        for th in others:
            th.join()
    assert missing == 0


def _copies(obj):
    yield from (pickle.loads(pickle.dumps(obj, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1))
    yield copy.copy(obj)
    yield copy.deepcopy(obj)


def test_frames_and_events_pickle_and_copy_to_equal_objects(scene):
    masks, times = scene
    t = pelmora.Tracker()
    frames = [t.analyze(m, n) for m, n in zip(masks, times)]
    kinds = set()
    for frame in frames:
        for twin in _copies(frame):
            assert type(twin) is pelmora.Frame
            assert twin == frame and hash(twin) == hash(frame) and digest(twin) == digest(frame)
            assert twin.boxes.tolist() == frame.boxes.tolist() and twin.merges == frame.merges
        for event in frame:
            kinds.add(event.kind)
            for twin in _copies(event):
                assert twin == event and hash(twin) == hash(event)
                assert digest([twin]) == digest([event])
    assert kinds == {"update", "split", "merge", "remove"}
    # Not equal: another frame, another event, another type.
    assert frames[1] != frames[2] and frames[1][0] != frames[2][0] and frames[1] != list(frames[1])


def _frames_of_scene(_):
    import scenes

    masks, times = scenes.crossing()
    t = pelmora.Tracker()
    return [t.analyze(m, n) for m, n in zip(masks, times)]


def test_frames_come_back_equal_from_another_process(scene):
    masks, times = scene
    t = pelmora.Tracker()
    here = [t.analyze(m, n) for m, n in zip(masks, times)]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        there = pool.map(_frames_of_scene, [0])[0]
    assert there == here and [digest(f) for f in there] == [digest(f) for f in here]


def test_damaged_states_raise_value_error(scene):
    masks, times = scene
    t = pelmora.Tracker()
    frame = next(f for f in (t.analyze(m, n) for m, n in zip(masks, times)) if len(f.boxes) and f.merges)
    restore, (state,) = frame.__reduce__()
    assert restore is pelmora._frame_from_state
    version, time_ns, records, ids, bits = state
    record = 12 * 8

    def field(k, value, at=0):
        b = bytearray(records)
        b[at * record + 8 * k:at * record + 8 * k + 8] = int(value).to_bytes(8, "little", signed=True)
        return bytes(b)

    update = next(i for i, e in enumerate(frame) if e.kind == "update")
    merge = next(i for i, e in enumerate(frame) if e.kind == "merge")
    damaged = [
        (2, time_ns, records, ids, bits),
        (version, time_ns, records),
        (version, time_ns, "records", ids, bits),
        (version, time_ns, records[:-1], ids, bits),
        (version, time_ns, records, ids[:-1], bits),
        (version, time_ns, field(0, 7), ids, bits),                           # no such kind
        (version, time_ns, field(6, -1, update), ids, bits),                  # negative width
        (version, time_ns, field(6, 2**40, update), ids, bits),               # width past the int range
        (version, time_ns, field(11, len(bits), update), ids, bits),          # mask past the bits
        (version, time_ns, records, ids, bits[:-1]),                          # the last mask cut short
        (version, time_ns, field(3, len(ids) // 4 + 1, merge), ids, bits),    # ids past the list
        (version, time_ns, field(2, -(2**62), merge), ids, bits),
        # An update before the merges: the arrays take the updates as the last records.
        (version, time_ns, records[update * record:(update + 1) * record] + records, ids, bits),
    ]
    for bad in damaged:
        with pytest.raises(ValueError, match="not a pelmora frame state"):
            pelmora._frame_from_state(bad)
    with pytest.raises(ValueError, match="expected one record"):
        pelmora._event_from_state(state)
