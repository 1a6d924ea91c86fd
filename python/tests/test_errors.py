"""Bad input raises the named exception with a message that names the
problem, and leaves the tracker as it was."""

import re

import numpy as np
import pytest

import pelmora
from conftest import digest

GOOD = np.zeros((40, 96), np.uint8)

# (arguments of analyze, exception, message pattern)
BAD_CALLS = [
    ((None, 0), TypeError, r"mask must be a 2-D array of integers or bools, not NoneType"),
    (("mask", 0), TypeError, r"not str"),
    ((b"\x01\x00", 0), TypeError, r"not bytes"),
    ((GOOD.astype(np.float32), 0), TypeError, r"mask must hold integers or bools, not float32"),
    ((GOOD.astype(complex), 0), TypeError, r"not complex128"),
    ((GOOD.astype(object), 0), TypeError, r"not object"),
    (([[0.5, 1.0]], 0), TypeError, r"not float64"),
    ((np.zeros(5, np.uint8), 0), ValueError, r"mask must be 2-D \(height, width\), got shape \(5,\)"),
    ((np.zeros((2, 3, 3), np.uint8), 0), ValueError, r"got shape \(2, 3, 3\)"),
    ((np.uint8(1), 0), ValueError, r"got shape \(\)"),
    (([[1, 0], [1]], 0), ValueError, r"inhomogeneous|sequence"),
    ((np.broadcast_to(np.zeros(1, np.uint8), (1, 2**31)), 0), ValueError, r"mask is too large.*2147483648"),
    ((GOOD, 1.0), TypeError, r"time_ns must be an int, not float"),
    ((GOOD, "1"), TypeError, r"time_ns must be an int, not str"),
    ((GOOD, None), TypeError, r"time_ns must be an int, not NoneType"),
    ((GOOD, 2**63), ValueError, r"time_ns must be in the int64 range .*, got 9223372036854775808"),
    ((GOOD, -(2**63) - 1), ValueError, r"int64 range"),
    ((GOOD, 0, {"x": 2**31}), ValueError, r"x must be in the int range .*, got 2147483648"),
    ((GOOD, 0, {"y": -(2**31) - 1}), ValueError, r"y must be in the int range"),
    ((GOOD, 0, {"x": 0.0}), TypeError, r"x must be an int, not float"),
    # Boxes past the end of the int range: the library would wrap them to INT_MIN.
    ((GOOD, 0, {"x": 2**31 - 10}), ValueError,
     r"x \+ mask width must be at most 2147483647, got 2147483638 \+ 96: the mask's boxes would leave the int range"),
    ((GOOD, 0, {"x": 2**31 - 96}), ValueError, r"x \+ mask width .* got 2147483552 \+ 96"),
    ((GOOD, 0, {"y": 2**31 - 40}), ValueError, r"y \+ mask height .* got 2147483608 \+ 40"),
    # No memory for the packed mask: 2**59 bytes.
    ((np.broadcast_to(np.zeros(1, np.uint8), (2**31 - 1, 2**31 - 1)), 0), MemoryError,
     r"out of memory for the packed mask of 2147483647x2147483647 pixels; the tracker is unchanged"),
]


def test_bad_calls_raise_and_change_nothing(scene):
    masks, times = scene
    reference = pelmora.Tracker()
    expected = [digest(reference.analyze(m, t)) for m, t in zip(masks, times)]
    t = pelmora.Tracker()
    for n, (m, time) in enumerate(zip(masks, times)):
        args, error, pattern = BAD_CALLS[n % len(BAD_CALLS)]
        kwargs = args[2] if len(args) > 2 else {}
        with pytest.raises(error, match=pattern):
            t.analyze(*args[:2], **kwargs)
        assert digest(t.analyze(m, time)) == expected[n], f"frame {n} after {args[1:]!r}"
    # Every bad call was made once at least.
    assert len(masks) >= len(BAD_CALLS)


def test_bad_parameters():
    cases = [
        (dict(min_separation=1.5), TypeError, "min_separation must be an int, not float"),
        (dict(min_size="3"), TypeError, "min_size must be an int, not str"),
        (dict(min_history=None), TypeError, "min_history must be an int, not NoneType"),
        (dict(hold_time=2**31), ValueError, "hold_time must be in the int range"),
        (dict(velocity_update="0.1"), TypeError, "velocity_update must be a real number, not str"),
        (dict(velocity_update=1j), TypeError, "velocity_update must be a real number, not complex"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=re.escape(message)):
            pelmora.Tracker(**kwargs)
    # The extremes are stored as given.
    t = pelmora.Tracker(min_separation=-(2**31), min_size=2**31 - 1, min_history=np.int64(5), hold_time=True,
                        velocity_update=np.float32(0.5))
    assert (t.min_separation, t.min_size, t.min_history, t.hold_time, t.velocity_update) == (
        -(2**31), 2**31 - 1, 5, 1, 0.5)
    assert len(t.analyze(GOOD, 0)) == 0


def test_offsets_up_to_the_end_of_the_int_range_give_the_boxes_there():
    mask = np.zeros((40, 96), np.uint8)
    mask[20:30, 10:30] = 1
    x, y = 2**31 - 1 - 96, 2**31 - 1 - 40  # the mask's last pixel at 2**31 - 2
    frame = pelmora.Tracker(min_separation=0, min_size=0).analyze(mask, 0, x=x, y=y)
    assert frame.boxes.tolist() == [[x + 10, y + 20, 20, 10]]
    low = pelmora.Tracker(min_separation=0, min_size=0).analyze(mask, 0, x=-(2**31), y=-(2**31))
    assert low.boxes.tolist() == [[-(2**31) + 10, -(2**31) + 20, 20, 10]]


def test_parameters_below_their_range_act_as_the_library_says():
    """min_size and min_separation below 2 skip their pass; a NaN velocity
    weight acts as 0: velocities stay 0. Against the same tracker with the
    documented equivalent."""
    masks = []
    for n in range(6):
        m = np.zeros((40, 96), np.uint8)
        m[10:20, 5 + 4 * n:15 + 4 * n] = 1
        m[30, 80] = 1  # one pixel: an opening of 3 removes it, none keeps it
        masks.append(m)

    def run(**kwargs):
        t = pelmora.Tracker(**kwargs)
        return [digest(t.analyze(m, n * 40_000_000)) for n, m in enumerate(masks)]

    assert run(min_size=-1) == run(min_size=1) != run(min_size=3)
    assert run(min_separation=-(2**31), min_size=0) == run(min_separation=0, min_size=0)
    assert run(velocity_update=float("nan")) == run(velocity_update=0.0) != run()
    t = pelmora.Tracker(velocity_update=float("nan"))
    last = [t.analyze(m, n * 40_000_000) for n, m in enumerate(masks)][-1]
    assert last.velocities.tolist() == [[0.0, 0.0]] * len(last.ids) and len(last.ids) > 0
