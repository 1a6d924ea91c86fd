"""Motion masks from the inputs pelmora-track takes, made the way it makes
them, so that a tracker fed from here writes the tool's events:

- a video file: every frame through OpenCV's MOG2 background model
  (shadows count as background); times are the container's frame times
  while they increase, n / frame rate otherwise;
- a folder of mask images (PNG, PGM, BMP; dot-files skipped) sorted by
  name, every pixel that is not 0 motion, with the times of its
  timestamps.txt or n / fps;
- one mask image: one frame.

    for mask, time_ns in pelmora.inputs.open_input("video.avi"):
        frame = tracker.analyze(mask, time_ns)

Needs OpenCV's Python module (python3-opencv).
"""

from __future__ import annotations

import math
import os
import collections.abc

import numpy as np

MIN_FPS, MAX_FPS = 1e-6, 1e6
MASK_SUFFIXES = (".png", ".pgm", ".bmp")
TIMESTAMPS = "timestamps.txt"
_INT64_MAX = 2**63 - 1

__all__ = ["InputError", "Input", "open_input", "scene_record", "MASK_SUFFIXES", "TIMESTAMPS"]


def scene_record(mask: np.ndarray, time_ns: int) -> dict:
    """The first line of pelmora-track's JSON Lines: the frame size, at the
    first frame's time. It has no id; readers of the four event kinds skip it."""
    height, width = mask.shape[:2]
    return {"frame": 0, "time_ns": time_ns, "event": "scene", "width": width, "height": height}


class InputError(Exception):
    """An input that cannot be read; the message names it and says why."""


def _cv2():
    try:
        import cv2
    except ImportError as e:
        raise InputError(f"OpenCV's Python module is missing (python3-opencv): {e}") from None
    return cv2


def _llround(x: float) -> int:
    """C's llround: halves away from zero."""
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def frame_time_ns(n: int, fps: float) -> int:
    t = n * 1e9 / fps
    return _INT64_MAX if not t < 9223372036854775808.0 else _llround(t)


class _VideoClock:
    """Frame times of a video: the container's while they increase, then n / fps."""

    def __init__(self, fps: float):
        self.fps, self.n, self.prev = fps, 0, 0

    def next(self, msec: float) -> int:
        t = _llround(msec * 1e6) if math.isfinite(msec) and 0.0 < msec < 9.2e12 else 0
        if self.n > 0 and t <= self.prev:
            t = frame_time_ns(self.n, self.fps)
        if self.n > 0 and t <= self.prev:
            step = max(1, frame_time_ns(1, self.fps))
            t = _INT64_MAX if self.prev > _INT64_MAX - step else self.prev + step
        self.prev = t
        self.n += 1
        return t


def is_mask_file_name(name: str) -> bool:
    return not name.startswith(".") and name.lower().endswith(MASK_SUFFIXES)


def _is_mask_image(path: str) -> bool:
    if os.path.basename(path).lower().endswith(MASK_SUFFIXES):
        return True
    try:
        with open(path, "rb") as f:
            start = f.read(8)
    except OSError:
        return False
    return start.startswith(b"\x89PNG\r\n\x1a\n") or start[:2] in (b"BM", b"P5", b"P2", b"P4", b"P1", b"P7")


def _image_to_mask(image: np.ndarray) -> np.ndarray:
    """Non-zero colour is motion; alpha (grey+alpha, BGRA) is not."""
    if image.ndim == 2:
        return image != 0
    colour = image.shape[2] - 1 if image.shape[2] in (2, 4) else image.shape[2]
    return (image[:, :, :colour] != 0).any(axis=2)


def _read_times(path: str) -> list[int]:
    times, blank = [], 0
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError as e:
        raise InputError(f"{path}: cannot open ({e.strerror})") from None
    if lines and lines[-1] == b"":
        lines.pop()
    for number, line in enumerate(lines, 1):
        line = line[:-1] if line.endswith(b"\r") else line
        if not line:
            blank = blank or number
            continue
        if blank:
            raise InputError(f"{path}: line {blank} is blank, and times follow on line {number} "
                             "(blank lines may only end the file)")
        try:
            t = int(line.decode("ascii"))
        except (UnicodeDecodeError, ValueError):
            t = None
        if t is None or not -(2**63) <= t <= _INT64_MAX or not line.lstrip(b"-").isdigit():
            raise InputError(f"{path}: line {number}: {line[:40].decode('utf-8', 'replace')!r} "
                             "is not a time in nanoseconds")
        times.append(t)
    return times


class Input:
    """One input, read frame by frame: iterate for (mask, time_ns) pairs,
    mask a 2-D bool array. `kind` is "video", "masks" or "mask"; `fps` the
    frame rate used for times; `length` the frames announced (-1: unknown).
    Reading raises InputError with the tool's reasons."""

    def __init__(self, path: str, *, bg_history: int = 500, bg_threshold: float = 16.0, fps: float = 25.0,
                 frames: int = 0):
        if not MIN_FPS <= fps <= MAX_FPS:
            raise InputError(f"--fps {fps:g} is outside the frame rates that give valid times: "
                             f"{MIN_FPS:g} to {MAX_FPS:g} frames per second")
        self.path, self.fps, self.limit = os.fspath(path), fps, frames
        self.bg_history, self.bg_threshold = bg_history, bg_threshold
        self.length = -1
        if os.path.isdir(self.path):
            self.kind = "masks"
            try:
                names = sorted(n for n in os.listdir(self.path) if is_mask_file_name(n)
                               and not os.path.isdir(os.path.join(self.path, n)))
            except OSError as e:
                raise InputError(f"{self.path}: cannot list folder ({e.strerror})") from None
            if not names:
                raise InputError(f"{self.path}: no mask images (PNG, PGM, BMP) in this folder")
            self._files = [os.path.join(self.path, n) for n in names]
            self._times = None
            stamps = os.path.join(self.path, TIMESTAMPS)
            if os.path.exists(stamps):
                self._times = _read_times(stamps)
                if len(self._times) != len(names):
                    more = "more than " if len(self._times) > len(names) else ""
                    raise InputError(f"{stamps}: has {more}{min(len(self._times), len(names))} times for "
                                     f"{len(names)} masks")
            self.length = len(names)
        elif not os.path.exists(self.path):
            raise InputError(f"{self.path}: no such file or folder")
        elif os.path.isfile(self.path) and _is_mask_image(self.path):
            self.kind, self._files, self._times, self.length = "mask", [self.path], None, 1
        else:
            self.kind = "video"
            self._open_video()

    def _open_video(self):
        cv2 = _cv2()
        # FFmpeg, then OpenCV's own MJPEG reader, as pelmora-track opens them.
        for api in (cv2.CAP_FFMPEG, cv2.CAP_OPENCV_MJPEG):
            capture = cv2.VideoCapture(self.path, api)
            if capture.isOpened():
                break
        else:
            raise InputError(f"{self.path}: not a video that can be decoded")
        self._capture = capture
        fps = capture.get(cv2.CAP_PROP_FPS)
        if math.isfinite(fps) and MIN_FPS <= fps <= MAX_FPS:
            self.fps = fps
        count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
        if math.isfinite(count) and 0 < count < 1e12:
            self.length = int(count)

    def __iter__(self) -> collections.abc.Iterator[tuple[np.ndarray, int]]:
        for mask, time_ns, _ in self.frames():
            yield mask, time_ns

    def frames(self) -> collections.abc.Iterator[tuple[np.ndarray, int, np.ndarray | None]]:
        """(mask, time_ns, image) per frame: image is the video's BGR frame, None for masks."""
        frames = self._video() if self.kind == "video" else self._masks()
        for n, item in enumerate(frames):
            if self.limit > 0 and n >= self.limit:
                return
            yield item

    def _video(self):
        cv2 = _cv2()
        model = cv2.createBackgroundSubtractorMOG2(self.bg_history, self.bg_threshold, True)
        clock = _VideoClock(self.fps)
        n = 0
        try:
            while True:
                ok, image = self._capture.read()
                if not ok or image is None or image.size == 0:
                    if n == 0:
                        raise InputError(f"{self.path}: no frame could be decoded")
                    return
                if image.ndim == 2 or image.shape[2] == 1:
                    image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
                elif image.shape[2] == 4:
                    image = cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
                time_ns = clock.next(self._capture.get(cv2.CAP_PROP_POS_MSEC))
                if time_ns == _INT64_MAX:
                    raise InputError(f"{self.path}: frame {n} has a time beyond the int64 nanoseconds")
                yield model.apply(image) == 255, time_ns, image  # MOG2 marks shadows 127: background
                n += 1
        finally:
            self._capture.release()

    def _masks(self):
        cv2 = _cv2()
        size = None
        for n, path in enumerate(self._files):
            image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
            if image is None:
                raise InputError(f"{path}: not a mask image that can be decoded")
            mask = _image_to_mask(image)
            if size is None:
                size = mask.shape
            elif mask.shape != size:
                raise InputError(f"{path}: mask is {mask.shape[1]}x{mask.shape[0]}, "
                                 f"the first mask was {size[1]}x{size[0]}")
            time_ns = self._times[n] if self._times is not None else frame_time_ns(n, self.fps)
            if time_ns == _INT64_MAX and self._times is None:
                raise InputError(f"{path}: frame {n} at --fps {self.fps:g} has a time beyond the int64 nanoseconds")
            yield mask, time_ns, None


def open_input(path, **options) -> Input:
    """The Input of a video file, a mask folder or a mask image; options
    bg_history, bg_threshold, fps (of masks, and of videos that give none)
    and frames (stop after that many, 0: all) as pelmora-track's."""
    return Input(path, **options)
