"""The binding against pelmora-track on masks of a real video, and the same
masks in every memory layout and dtype."""

import numpy as np
import pytest

import pelmora
from conftest import NON_DEFAULT, digest, run


@pytest.mark.parametrize("params", ["default", "non_default"])
def test_events_equal_pelmora_track(recording, params):
    expected = recording.events[params]
    kinds = {items[0][1] for frame in expected for items in frame}
    assert kinds == {"update", "split", "merge", "remove"}, "the recording should show every kind of event"
    t = pelmora.Tracker(**(NON_DEFAULT if params == "non_default" else {}))
    for n, (mask, time) in enumerate(zip(recording.masks, recording.times)):
        frame = t.analyze(mask, time)
        assert frame.time_ns == time
        assert [list(e.as_dict().items()) for e in frame] == expected[n], f"frame {n}"
        for e in frame:
            if e.kind == "update":
                assert e.mask.shape == (e.height, e.width) and e.mask.dtype == np.bool_
                assert e.mask.sum() == e.area
                assert e.mask[0].any() and e.mask[-1].any() and e.mask[:, 0].any() and e.mask[:, -1].any()
                assert (e.vx, e.vy) == (e.vx_q16 / 65536, e.vy_q16 / 65536)
                assert e.ids == ()
            else:
                assert (e.x, e.area, e.vx, e.vx_q16, e.mask) == (None,) * 5
                assert e.ids == tuple(dict(e.as_dict()).get("into", dict(e.as_dict()).get("from", ())))


def strided(m):
    big = np.zeros((m.shape[0] * 2, m.shape[1] * 3), np.uint8)
    big[::2, ::3] = m
    return big[::2, ::3]


def reversed_view(m):
    flipped = np.ascontiguousarray(m[::-1, ::-1])
    return flipped[::-1, ::-1]


def transposed_view(m):
    return np.ascontiguousarray(m.T).T


LAYOUTS = {
    "bool": lambda m: m.astype(bool),
    "strided view": strided,
    "Fortran order": np.asfortranarray,
    "negative strides": reversed_view,
    "transposed view": transposed_view,
    "int8 1": lambda m: (m > 0).astype(np.int8),
    "int16 -1": lambda m: -(m > 0).astype(np.int16),
    "big-endian uint32": lambda m: m.astype(">u4") << 24,
    "int64 Fortran": lambda m: np.asfortranarray(m.astype(np.int64) * (1 << 40)),
    "uint64 strided": lambda m: strided(m).astype(np.uint64),
    "bool bytes of 2": lambda m: ((m > 0).astype(np.uint8) * 2).view(bool),
    "read-only": lambda m: np.lib.stride_tricks.as_strided(m, writeable=False),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_layouts_give_identical_events(recording, layout):
    masks, times = recording.masks[:25], recording.times[:25]
    expected = run(pelmora.Tracker(), masks, times)
    assert sum(len(f) for f in expected) > 50
    assert run(pelmora.Tracker(), masks, times, LAYOUTS[layout]) == expected


def test_array_likes_and_odd_sizes(scene):
    masks, times = scene
    expected = run(pelmora.Tracker(), masks, times)
    assert run(pelmora.Tracker(), masks, times, lambda m: m.tolist()) == expected
    # Widths around the 8- and 64-pixel packing units, an empty mask, a
    # mask without a stride of its own.
    t = pelmora.Tracker(min_separation=1, min_size=1)
    for w in (1, 7, 8, 9, 63, 64, 65, 130):
        m = np.zeros((3, w), np.uint8)
        m[1, w - 1] = 1
        f = t.analyze(m, 0)
        (e,) = [e for e in f if e.kind == "update"]
        assert (e.x, e.y, e.width, e.height, e.area) == (w - 1, 1, 1, 1, 1)
        t.reset()
    assert len(t.analyze(np.zeros((0, 0), np.uint8), 0)) == 0
    full = t.analyze(np.broadcast_to(np.ones(1, bool), (5, 70)), 1)
    assert [(e.x, e.y, e.width, e.height, e.area) for e in full if e.kind == "update"] == [(0, 0, 70, 5, 350)]


def test_offsets_shift_boxes(recording):
    masks, times = recording.masks[:30], recording.times[:30]
    plain = pelmora.Tracker()
    shifted = pelmora.Tracker()
    dx, dy = 1000, -300
    for m, time in zip(masks, times):
        a = plain.analyze(m, time)
        b = shifted.analyze(m, time, x=dx, y=dy)
        assert len(a) == len(b)
        for ea, eb in zip(a, b):
            da, db = ea.as_dict(), eb.as_dict()
            if ea.kind == "update":
                assert (db["x"], db["y"]) == (da["x"] + dx, da["y"] + dy)
                da["x"], da["y"] = db["x"], db["y"]
                assert np.array_equal(ea.mask, eb.mask)
            assert list(da.items()) == list(db.items())
        assert np.array_equal(b.boxes, a.boxes + [dx, dy, 0, 0])


def test_frame_is_a_sequence_with_update_arrays(recording):
    from collections.abc import Sequence

    t = pelmora.Tracker()
    seen_split = seen_merge = seen_remove = False
    for m, time in zip(recording.masks, recording.times):
        f = t.analyze(m, time)
        assert isinstance(f, Sequence)
        ids_first = f.ids.tolist()  # the arrays before any event object exists
        events = list(f)
        assert all(a is b for a, b in zip(f, events))
        assert len(f) == len(events) and [f[i] for i in range(-len(f), 0)] == events
        assert f[1:3] == events[1:3]
        if events:
            assert events[-1] in f and f.index(events[-1]) == len(f) - 1 and f.count(events[0]) == 1
            assert list(reversed(f)) == events[::-1]
        with pytest.raises(IndexError):
            f[len(f)]
        ups = [e for e in events if e.kind == "update"]
        # The updates come last, after every other report of the frame.
        assert [e.kind for e in events[len(events) - len(ups):]] == ["update"] * len(ups)
        assert f.ids.dtype == np.int32 and f.ids.tolist() == ids_first == [e.id for e in ups]
        assert f.boxes.shape == (len(ups), 4)
        assert f.boxes.tolist() == [[e.x, e.y, e.width, e.height] for e in ups]
        assert f.velocities.shape == (len(ups), 2)
        assert f.velocities.tolist() == [[e.vx, e.vy] for e in ups]
        assert f.areas.tolist() == [e.area for e in ups]
        assert f.splits == [(e.id, e.ids) for e in events if e.kind == "split"]
        assert f.merges == [(e.id, e.ids) for e in events if e.kind == "merge"]
        assert f.removed == [e.id for e in events if e.kind == "remove"]
        seen_split |= bool(f.splits)
        seen_merge |= bool(f.merges)
        seen_remove |= bool(f.removed)
        for e in ups:
            assert e.mask is e.mask  # made once
    assert seen_split and seen_merge and seen_remove


def test_reset_starts_ids_again(scene):
    masks, times = scene
    first = run(pelmora.Tracker(**NON_DEFAULT), masks, times)
    t = pelmora.Tracker(**NON_DEFAULT)
    kept = [t.analyze(m, time) for m, time in zip(masks, times)]
    t.reset()
    assert run(t, masks, times) == first
    params = (t.min_separation, t.min_size, t.min_history, t.hold_time, t.velocity_update)
    del t
    # Frames, their events and masks are made when first read, after the tracker is gone.
    assert [digest(f) for f in kept] == first
    assert params == tuple(NON_DEFAULT.values())


def test_parameters_reach_the_library(scene):
    masks, times = scene
    default = run(pelmora.Tracker(), masks, times)
    assert run(pelmora.Tracker(9, 3, 0, 8, 0.1), masks, times) == default
    for name, value in [("min_separation", 1), ("min_size", 13), ("min_history", 3), ("hold_time", 1),
                        ("velocity_update", 0.5)]:
        t = pelmora.Tracker(**{name: value})
        assert getattr(t, name) == value
        with pytest.raises(AttributeError):
            setattr(t, name, value)
        assert run(t, masks, times) != default, name
