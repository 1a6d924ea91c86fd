"""Blob tracking through binary motion masks.

    import pelmora, pelmora.inputs
    t = pelmora.Tracker()
    for mask, time_ns in pelmora.inputs.open_input("video.avi"):  # or any 2-D arrays, non-zero is motion
        for e in t.analyze(mask, time_ns):
            if e.kind == "update":
                print(e.id, e.x, e.y, e.width, e.height, e.vx, e.vy)

A Tracker cleans each mask, splits it into blobs, links them to the blobs of
the frames before and returns the frame's events: updates of tracked blobs,
splits, merges and ended tracks. See help(pelmora.Tracker), help(pelmora.Frame)
and help(pelmora.Event). A Motion makes the masks from a camera's luma
frames (help(pelmora.Motion)):

    motion = pelmora.Motion()
    frame = t.analyze(motion.apply(luma), time_ns)  # luma: 2-D uint8

A Counter counts the tracks of the frames over lines and in zones:

    counter = pelmora.Counter(lines=[pelmora.Line("door", (0, 120), (320, 120))])
    events = counter.update(frame)         # [{"event": "cross", "line": "door", ...}]
    counter.counts["door"]["in"]
"""

from collections.abc import Sequence as _Sequence
from typing import Literal as _Literal

from . import _pelmora
from ._counting import Counter, Line, Zone
from ._motion import Motion
from ._pelmora import Event, Frame, Tracker, get_debug, set_debug
from ._pelmora import version as _version

__version__: str = _version
EventKind = _Literal["update", "split", "merge", "remove"]
__all__ = ["Counter", "Event", "EventKind", "Frame", "Line", "Motion", "Tracker", "Zone", "get_debug", "set_debug",
           "__version__"]


def _frame_from_state(state):
    """Rebuilds a pickled Frame (named by Frame.__reduce__)."""
    return _pelmora.frame_from_state(state)


def _event_from_state(state):
    """Rebuilds a pickled Event (named by Event.__reduce__)."""
    return _pelmora.event_from_state(state)


def _motion_from_state(options, ignore):
    """Rebuilds a pickled Motion (named by Motion.__reduce__)."""
    motion = Motion(**options)
    if ignore is not None:
        motion.set_ignore(ignore)
    return motion


for _cls in (Counter, Event, Frame, Line, Motion, Tracker, Zone):
    _cls.__module__ = __name__
for _fn in (get_debug, set_debug):
    _fn.__module__ = __name__
# A frame is a sequence of events: the mixin methods come from the ABC.
for _name in ("__contains__", "__reversed__", "index", "count"):
    setattr(Frame, _name, getattr(_Sequence, _name))
_Sequence.register(Frame)
del _cls, _fn, _name, _Sequence, _Literal, _version
