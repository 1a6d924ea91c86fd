"""Blob tracking through binary motion masks."""

from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str

EventKind = Literal["update", "split", "merge", "remove"]

def set_debug(flag: bool) -> None:
    """Sets the library's process-wide debug flag: trackers paint their debug images while it is set."""

def get_debug() -> bool:
    """The library's debug flag."""

class Event:
    """One callback of the tracker. Box, area, velocity and mask belong to updates; None otherwise."""

    @property
    def kind(self) -> EventKind:
        """"update", "split", "merge" or "remove"."""
    @property
    def id(self) -> int:
        """The track id the callback received."""
    @property
    def ids(self) -> tuple[int, ...]:
        """split: the ids it split into; merge: the ids merged; otherwise ()."""
    @property
    def x(self) -> int | None:
        """Left of the blob's box in frame coordinates."""
    @property
    def y(self) -> int | None:
        """Top of the blob's box in frame coordinates."""
    @property
    def width(self) -> int | None:
        """Width of the blob's box."""
    @property
    def height(self) -> int | None:
        """Height of the blob's box."""
    @property
    def area(self) -> int | None:
        """The blob's pixel count."""
    @property
    def vx(self) -> float | None:
        """Velocity along x in pixels per second."""
    @property
    def vy(self) -> float | None:
        """Velocity along y in pixels per second."""
    @property
    def vx_q16(self) -> int | None:
        """vx as the library's Q16 integer."""
    @property
    def vy_q16(self) -> int | None:
        """vy as the library's Q16 integer."""
    @property
    def mask(self) -> npt.NDArray[np.bool_] | None:
        """The blob's own mask, bool (height, width), made on first read."""
    def as_dict(self) -> dict[str, Any]:
        """The event in pelmora-track's JSON Lines schema, without frame and time."""

class Frame(Sequence[Event]):
    """The events of one mask in callback order; the updates also as arrays."""

    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Event: ...
    @overload
    def __getitem__(self, index: slice) -> list[Event]: ...
    def __iter__(self) -> Iterator[Event]: ...
    def index(self, value: Any, start: int = 0, stop: int | None = None) -> int: ...
    @property
    def time_ns(self) -> int:
        """The mask's time in nanoseconds."""
    @property
    def ids(self) -> npt.NDArray[np.int32]:
        """Track ids of the updates, (n,)."""
    @property
    def boxes(self) -> npt.NDArray[np.int32]:
        """Boxes of the updates, (n, 4): x, y, width, height."""
    @property
    def velocities(self) -> npt.NDArray[np.float64]:
        """Velocities of the updates, (n, 2), pixels per second."""
    @property
    def areas(self) -> npt.NDArray[np.int64]:
        """Pixel counts of the updates, (n,)."""
    @property
    def splits(self) -> list[tuple[int, tuple[int, ...]]]:
        """(id, ids it split into) per split."""
    @property
    def merges(self) -> list[tuple[int, tuple[int, ...]]]:
        """(id, ids merged into it) per merge."""
    @property
    def removed(self) -> list[int]:
        """Ids of the tracks that ended."""

class Tracker:
    """A blob tracker over a sequence of binary motion masks."""

    def __init__(
        self,
        min_separation: int = 9,
        min_size: int = 3,
        min_history: int = 0,
        hold_time: int = 8,
        velocity_update: float = 0.1,
    ) -> None:
        """Every int in the C int range is stored as is, as the library does: min_separation or
        min_size below 2 (-1 too) skips that pass, min_history of 0 or less reports every blob,
        hold_time of 0 or less acts as 1. velocity_update NaN acts as 0 (velocities stay 0); from
        32768 up or -32768 down the weight saturates."""
    def analyze(self, mask: npt.ArrayLike, time_ns: int, *, x: int = 0, y: int = 0) -> Frame:
        """Tracks one mask (2-D, integer or bool, non-zero is motion) at time_ns nanoseconds.

        x + width and y + height are at most 2**31 - 1 (ValueError otherwise)."""
    def reset(self) -> None:
        """Starts afresh with the same parameters; ids start again at 1."""
    def debug_images(self) -> dict[str, npt.NDArray[np.uint8]] | None:
        """"object", "velocity" and "trace" as uint8 (height, width, 3) RGB arrays, or None."""
    @property
    def min_separation(self) -> int: ...
    @property
    def min_size(self) -> int: ...
    @property
    def min_history(self) -> int: ...
    @property
    def hold_time(self) -> int: ...
    @property
    def velocity_update(self) -> float: ...

class Motion:
    """Motion masks from a fixed camera's 8-bit luma frames, for Tracker.analyze.

    Pickles and copies before its first frame and after reset() only (TypeError otherwise)."""

    def __init__(
        self,
        warmup: int = 25,
        period: int = 4,
        factor: int = 2,
        floor: int = 12,
        jitter: int = 1,
        stopped: int = 4,
        global_change: int = 40,
    ) -> None:
        """Each option an int in the library's range (ValueError otherwise, TypeError for another type)."""
    def apply(self, frame: npt.ArrayLike, *, out: npt.NDArray[np.uint8] | None = None) -> npt.NDArray[np.uint8]:
        """The mask of one 2-D uint8 frame (any strides): C-contiguous uint8, 1 for motion, 0 elsewhere.

        out: a writeable C-contiguous uint8 array of the frame's shape to write into and return."""
    def set_ignore(self, mask: npt.ArrayLike | None) -> None:
        """Pixels never reported (non-zero ignores); None clears. Once frames came, of their size only."""
    def reset(self) -> None:
        """Starts afresh with the same options and ignore mask."""
    @property
    def warmup(self) -> int: ...
    @warmup.setter
    def warmup(self, value: int) -> None: ...
    @property
    def period(self) -> int: ...
    @period.setter
    def period(self, value: int) -> None: ...
    @property
    def factor(self) -> int: ...
    @factor.setter
    def factor(self, value: int) -> None: ...
    @property
    def floor(self) -> int: ...
    @floor.setter
    def floor(self, value: int) -> None: ...
    @property
    def jitter(self) -> int: ...
    @jitter.setter
    def jitter(self, value: int) -> None: ...
    @property
    def stopped(self) -> int: ...
    @stopped.setter
    def stopped(self, value: int) -> None: ...
    @property
    def global_change(self) -> int: ...
    @global_change.setter
    def global_change(self, value: int) -> None: ...
    @property
    def learning(self) -> bool:
        """The last frame was a warm-up frame (its mask is empty)."""
    @property
    def restarted(self) -> bool:
        """The last frame's size differed from the model's: the model started again, the ignore mask dropped."""
    @property
    def relearned(self) -> bool:
        """The last frame was a global change: it became the background, its mask is empty."""
    @property
    def frames(self) -> int:
        """Frames since the model last started, warm-up included."""
    @property
    def ignore(self) -> npt.NDArray[np.uint8] | None:
        """The ignore mask as set (read-only, 1 for ignored), or None."""

_Point = tuple[int, int]

class Line:
    """A directed counting line; crossing from its left to its right (y down) is "in".

    Names with control, separator or bidirectional formatting characters, and coordinates
    beyond 2**30 from 0, are refused with ValueError. Equal by name and points; pickles."""

    def __init__(self, name: str, start: _Point, end: _Point) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def start(self) -> _Point: ...
    @property
    def end(self) -> _Point: ...

class Zone:
    """A counting zone: a simple polygon of three or more points; its border is outside.

    Names and coordinates as for Line. Equal by name and points; pickles."""

    def __init__(self, name: str, points: Iterable[_Point]) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def points(self) -> tuple[_Point, ...]: ...

class Counter:
    """Counts the tracks of a Tracker's frames crossing lines and visiting zones.

    Pickles and copies before its first update only (TypeError after it)."""

    def __init__(self, lines: Iterable[Line] = (), zones: Iterable[Zone] = ()) -> None: ...
    def update(self, frame: Frame) -> list[dict[str, Any]]:
        """The frame's "cross", "enter" and "exit" events in pelmora-track's JSON Lines schema.

        TypeError for what is not a frame, ValueError for the frame counted last fed again."""
    @property
    def counts(self) -> dict[str, dict[str, int]]:
        """Per line {"in", "out"}, per zone {"enter", "exit", "inside"}."""
    @property
    def lines(self) -> tuple[Line, ...]: ...
    @property
    def zones(self) -> tuple[Zone, ...]: ...
    @property
    def frames(self) -> int:
        """Frames counted so far."""
