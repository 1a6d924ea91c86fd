"""Motion masks from the inputs pelmora-track takes, made the way it makes
them, so that a tracker fed from here writes the tool's events:

- a video file: every frame through a motion model, pelmora.Motion on
  the frame's luma (motion="pelmora", the default; motion_options as its
  keywords) or OpenCV's MOG2 on the colour picture (motion="mog2", with
  bg_history and bg_threshold; shadows count as background); times are the
  container's frame times while they increase, n / frame rate otherwise;
- a folder of mask images (PNG, PGM, BMP; dot-files skipped) sorted by
  name, every pixel that is not 0 motion, with the times of its
  timestamps.txt or n / fps;
- a printf pattern of mask images (masks/%06d.png), from index 0 or 1 up
  to the first one missing;
- one mask image: one frame.

    for mask, time_ns in pelmora.inputs.open_input("video.avi"):
        frame = tracker.analyze(mask, time_ns)

Needs OpenCV's Python module (python3-opencv).

This module is a port of the tool's input side (tools/inputs/), not a
binding of it: the extension module stays the library alone, and the
batch's workers need NumPy and OpenCV's Python module, not the tool's
OpenCV and FFmpeg libraries. Each function names its C++ twin ("Twin:
file function"), and python/tests/test_input_twins.py holds every one of
them against the twin's own output. One thing the tool does is left out:
the decoder's own messages are not quoted when a video cannot be read.
"""

from __future__ import annotations

import collections.abc
import io
import itertools
import math
import os
import re
import stat

import numpy as np

MIN_FPS, MAX_FPS = 1e-6, 1e6
MASK_SUFFIXES = (".png", ".pgm", ".bmp")
TIMESTAMPS = "timestamps.txt"
_INT64_MAX = 2**63 - 1
# The tool's default --max-pixels and its range, its limit on a side, and
# the most pixels a colour frame's MOG2 model holds (INT32_MAX / 25).
_MAX_PIXELS, _LARGEST_MAX_PIXELS = 100_000_000, 1 << 30
_LARGEST_SIDE, _MAX_MODEL_PIXELS = 1 << 20, 2147483647 // 25
# What is read of a mask file before it is decoded.
_HEADER_BYTES = 64 * 1024

__all__ = ["InputError", "Input", "open_input", "scene_record", "MASK_SUFFIXES", "TIMESTAMPS"]


def scene_record(mask: np.ndarray, time_ns: int) -> dict:
    """The first line of pelmora-track's JSON Lines: the frame size, at the
    first frame's time. It has no id; readers of the four event kinds skip it.

    Twin: tools/events/event_lines.cpp JsonEventSink::scene"""
    height, width = mask.shape[:2]
    return {"frame": 0, "time_ns": time_ns, "event": "scene", "width": width, "height": height}


class InputError(Exception):
    """An input that cannot be read; the message names it and says why."""


def _cv2():
    """OpenCV's Python module, or the InputError that says it is missing.

    Twin: none (the tool links OpenCV)"""
    try:
        import cv2
    except ImportError as e:
        raise InputError(f"OpenCV's Python module is missing (python3-opencv): {e}") from None
    return cv2


# Characters that reorder or break the text after them: U+061C, U+200E-F,
# U+2028-E, U+2066-9.
_REORDERING = frozenset("\u061c\u200e\u200f\u2028\u2029\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
_ESCAPES = {0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x5C: "\\\\"}


def _printable(text: str | bytes) -> str:
    """A file name or line safe to quote in a message: valid UTF-8 stays,
    control and reordering characters, stray bytes and the backslash become
    C escapes.

    Twin: tools/common/escape.h printable"""
    data = os.fsencode(text) if isinstance(text, str) else bytes(text)
    out, i = [], 0
    while i < len(data):
        c = data[i]
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
            i += 1
            continue
        if 0x20 <= c < 0x7F:
            out.append(chr(c))
            i += 1
            continue
        length = 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF4 else 0
        try:
            char = data[i:i + length].decode("utf-8") if length else ""
        except UnicodeDecodeError:
            char = ""
        if len(char) != 1 or "\x80" <= char <= "\x9f" or char in _REORDERING:
            out.append(f"\\x{c:02x}")
            i += 1
            continue
        out.append(char)
        i += length
    return "".join(out)


def _llround(x: float) -> int:
    """C's llround: halves away from zero.

    Twin: std::llround"""
    # Not floor(|x| + 0.5): that sum rounds up for the double just below 0.5.
    whole = math.floor(abs(x))
    return int(math.copysign(whole + (abs(x) - whole >= 0.5), x))


def frame_time_ns(n: int, fps: float) -> int:
    """Time of frame n at a fixed frame rate; INT64_MAX past the int64 range.

    Twin: tools/inputs/sources.cpp frame_time_ns"""
    t = n * 1e9 / fps
    return _INT64_MAX if not t < 9223372036854775808.0 else _llround(t)


def _fps_problem(option: str, fps: float) -> str:
    """"" for a frame rate that gives valid times, else the message.

    Twin: tools/inputs/sources.cpp fps_problem"""
    if MIN_FPS <= fps <= MAX_FPS:
        return ""
    return (f"{option} {fps:g} is outside the frame rates that give valid times: "
            f"{MIN_FPS:g} to {MAX_FPS:g} frames per second")


class _VideoClock:
    """Frame times of a video: the container's while they increase, then n / fps."""

    def __init__(self, fps: float):
        """Twin: tools/inputs/sources.h VideoClock::VideoClock"""
        self.fps, self.n, self.prev = fps, 0, 0

    def next(self, msec: float) -> int:
        """Twin: tools/inputs/sources.cpp VideoClock::next"""
        t = _llround(msec * 1e6) if math.isfinite(msec) and 0.0 < msec < 9.2e12 else 0
        if self.n > 0 and t <= self.prev:
            t = frame_time_ns(self.n, self.fps)
        if self.n > 0 and t <= self.prev:
            step = max(1, frame_time_ns(1, self.fps))
            t = _INT64_MAX if self.prev > _INT64_MAX - step else self.prev + step
        self.prev = t
        self.n += 1
        return t


def _check_image_size(width: int, height: int, what: str, max_pixels: int) -> str:
    """"" for an image the tool decodes within --max-pixels, else why not.

    Twin: tools/inputs/mask_io.cpp check_image_size"""
    size = f"{what} of {width}x{height}"
    if width <= 0 or height <= 0:
        return f"{size} pixels: empty or invalid"
    if width > _LARGEST_SIDE or height > _LARGEST_SIDE:
        return f"{size} pixels: sides of at most {_LARGEST_SIDE} can be read"
    if width * height > max_pixels:
        return f"{size} pixels: more than the limit of {max_pixels} pixels (raise it with --max-pixels)"
    return ""


def _check_frame_size(width: int, height: int, max_pixels: int) -> str:
    """As _check_image_size for video frames, within the background model's bound too.

    Twin: tools/inputs/sources.cpp check_frame_size"""
    reason = _check_image_size(width, height, "frames", max_pixels)
    if not reason and width * height > _MAX_MODEL_PIXELS:
        reason = (f"frames of {width}x{height} pixels: more than the {_MAX_MODEL_PIXELS} pixels "
                  "a frame's background model (MOG2) can hold")
    return reason


def is_mask_file_name(name: str | bytes) -> bool:
    """A name a mask folder is read from: .png, .pgm or .bmp in any case,
    with something before the dot.

    Twin: tools/inputs/mask_io.cpp is_mask_file_name"""
    data = os.fsencode(name) if isinstance(name, str) else name
    dot = data.rfind(b".")
    return dot > 0 and data[dot + 1:].lower() in (b"png", b"pgm", b"bmp")


def _is_mask_format(data: bytes) -> bool:
    """The start of a PNG, PNM (P1 to P7 and white space) or BMP file.

    Twin: tools/inputs/mask_io.cpp is_mask_format"""
    return (data.startswith(b"\x89PNG\r\n\x1a\n") or data.startswith(b"BM")
            or (len(data) >= 3 and data[0:1] == b"P" and b"1" <= data[1:2] <= b"7" and data[2] in b" \t\n\v\f\r"))


def _pnm_numbers(data: bytes):
    """A PNM header's numbers as OpenCV reads them: white space and comments
    before each, the one byte after it its end; stops at what it cannot read.

    Twin: tools/inputs/mask_io.cpp PnmNumbers::next"""
    pos = 2
    while True:
        while pos < len(data) and not 0x30 <= data[pos] <= 0x39:
            if data[pos] == 0x23:  # '#'
                while pos < len(data) and data[pos] not in b"\n\r":
                    pos += 1
            elif data[pos] in b" \t\n\v\f\r":
                pos += 1
            else:
                return
        value = 0
        while pos < len(data) and 0x30 <= data[pos] <= 0x39:
            value = min(value * 10 + data[pos] - 0x30, 1 << 40)
            pos += 1
        if pos >= len(data):
            return  # a number cut off by the end of what was read may go on
        pos += 1
        yield value


def _pam_size(data: bytes) -> tuple[int, int] | None:
    """WIDTH and HEIGHT of a PAM header up to ENDHDR (a key given twice: its largest value).

    Twin: tools/inputs/mask_io.cpp pam_size"""
    sides: dict[bytes, int] = {}
    pos = 3
    while True:
        end = data.find(b"\n", pos)
        if end < 0:
            return None  # the line may go on past what was read
        words = data[pos:end].split()
        pos = end + 1
        if not words or words[0].startswith(b"#"):
            continue
        if words[0] == b"ENDHDR":
            return (sides[b"WIDTH"], sides[b"HEIGHT"]) if len(sides) == 2 else None
        if words[0] not in (b"WIDTH", b"HEIGHT"):
            continue
        number = words[1] if len(words) > 1 else b""
        if not re.fullmatch(rb"-?[0-9]+", number) or int(number) > _INT64_MAX or int(number) < 0:
            return None
        sides[words[0]] = max(sides.get(words[0], 0), min(int(number), 1 << 40))


def _mask_header(data: bytes) -> tuple[int, int]:
    """(width, height) that a mask file's first bytes claim; InputError's reason without the name.

    Twin: tools/inputs/mask_io.cpp read_mask_header"""
    if not _is_mask_format(data):
        raise InputError("not a PNG, PGM or BMP image")
    if data[0] == 0x89:
        if len(data) < 24 or data[12:16] != b"IHDR":
            raise InputError("not a readable PNG image (no image header)")
        return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    if data[0:1] == b"B":
        if len(data) < 26:
            raise InputError("not a readable BMP image (no image header)")
        if int.from_bytes(data[14:18], "little") == 12:
            return int.from_bytes(data[18:20], "little"), int.from_bytes(data[20:22], "little")
        width = int.from_bytes(data[18:22], "little", signed=True)
        return width, abs(int.from_bytes(data[22:26], "little", signed=True))  # negative: top-down rows
    size = _pam_size(data) if data[1:2] == b"7" else tuple(itertools.islice(_pnm_numbers(data), 2))
    if size is None or len(size) != 2:
        raise InputError(f"not a readable PGM image (no width and height in its first "
                         f"{min(len(data), _HEADER_BYTES)} bytes)")
    return size[0], size[1]


def _image_to_mask(image: np.ndarray) -> np.ndarray:
    """Non-zero colour is motion; alpha (grey+alpha, BGRA) is not.

    Twin: tools/inputs/mask_io.cpp image_to_mask"""
    if image.ndim == 2:
        return image != 0
    colour = image.shape[2] - 1 if image.shape[2] in (2, 4) else image.shape[2]
    return (image[:, :, :colour] != 0).any(axis=2)


def _read_mask(path: str | bytes, max_pixels: int) -> np.ndarray:
    """The mask of one mask file, checked from its first bytes before it is
    decoded; a FIFO is refused, not waited on.

    Twin: tools/inputs/mask_io.cpp read_mask_file"""
    name = _printable(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(f"{name}: cannot open ({e.strerror})") from None
    reason, data = "", b""
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            reason = "is a folder"
        elif not stat.S_ISREG(mode):
            reason = "not a regular file"
        else:
            chunks = []
            while chunk := os.read(fd, 1 << 20):
                chunks.append(chunk)
            data = b"".join(chunks)
    except OSError as e:
        reason = f"read error ({e.strerror})"
    finally:
        os.close(fd)
    if not reason:
        try:
            if not data:
                raise InputError("empty file")
            reason = _check_image_size(*_mask_header(data[:_HEADER_BYTES]), "image", max_pixels)
        except InputError as e:
            reason = str(e)
    if reason:
        raise InputError(f"{name}: {reason}")
    cv2 = _cv2()
    try:
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    except cv2.error as e:
        raise InputError(f"{name}: cannot decode image ({_printable(e.err)})") from None
    if image is None or image.size == 0 or image.ndim not in (2, 3):
        raise InputError(f"{name}: not a readable PNG, PGM or BMP image (corrupt or unknown format)")
    return _image_to_mask(image)


def _open_times(path: str | bytes) -> io.BufferedReader:
    """A timestamps file opened for _read_times; only a regular file is read.

    Twin: tools/inputs/mask_io.cpp TimestampFile::open"""
    name = _printable(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError as e:
        raise InputError(f"{name}: cannot open ({e.strerror})") from None
    if not regular:
        os.close(fd)
        raise InputError(f"{name}: not a regular file")
    return os.fdopen(fd, "rb")


def _read_times(f: io.BufferedReader, path: str | bytes) -> collections.abc.Iterator[int]:
    """The times of the file as they are asked for: one decimal int64 per
    line, blank lines only at the end. Closes the file.

    Twin: tools/inputs/mask_io.cpp TimestampReader::next"""
    name = _printable(path)
    with f:
        blank = 0
        for number, line in enumerate(f, 1):
            line = line[:-1] if line.endswith(b"\n") else line
            too_long = len(line) > 64  # the tool stops reading such a line there
            line = line[:65] if too_long else line[:-1] if line.endswith(b"\r") else line
            if not line:
                blank = blank or number
                continue
            if blank:
                raise InputError(f"{name}: line {blank} is blank, and times follow on line {number} "
                                 "(blank lines may only end the file)")
            if too_long or not re.fullmatch(rb"-?[0-9]+", line) or not -(2**63) <= int(line) <= _INT64_MAX:
                more = "..." if too_long or len(line) > 40 else ""
                raise InputError(f'{name}: line {number}: "{_printable(line[:40])}{more}" '
                                 "is not a time in nanoseconds")
            yield int(line)


class _MaskPattern:
    """A printf pattern with one %d, %i or %u (0 flag and width allowed); %% is a %."""

    def __init__(self, pattern: str):
        """InputError with the tool's reason when the pattern is not of that form.

        Twin: tools/inputs/sources.cpp MaskPattern::parse"""
        parts: list[list[str]] = [[], []]
        conversions, i = 0, 0
        shown = _printable(pattern)
        self.width, self.zero_pad = 0, False
        while i < len(pattern):
            if pattern[i] != "%":
                parts[min(conversions, 1)].append(pattern[i])
            elif pattern[i + 1:i + 2] == "%":
                parts[min(conversions, 1)].append("%")
                i += 1
            else:
                j = i + 1
                zero = pattern[j:j + 1] == "0"
                j += zero
                width = 0
                while j < len(pattern) and "0" <= pattern[j] <= "9" and width < 100:
                    width = width * 10 + ord(pattern[j]) - 48
                    j += 1
                if j >= len(pattern) or pattern[j] not in "diu" or width >= 100:
                    raise InputError(f'mask pattern "{shown}": only one %d conversion (such as %06d) is allowed')
                conversions += 1
                if conversions > 1:
                    raise InputError(f'mask pattern "{shown}" has more than one conversion')
                self.zero_pad, self.width = zero, width
                i = j
            i += 1
        if conversions == 0:
            raise InputError(f'mask pattern "{shown}" has no %d conversion')
        self.prefix, self.suffix = "".join(parts[0]), "".join(parts[1])

    def format(self, index: int) -> str:
        """Twin: tools/inputs/sources.cpp MaskPattern::format"""
        return self.prefix + str(index).rjust(self.width, "0" if self.zero_pad else " ") + self.suffix


class Input:
    """One input, read frame by frame: iterate for (mask, time_ns) pairs,
    mask a 2-D bool array. `kind` is "video", "masks" (a folder or a
    pattern) or "mask"; `fps` the frame rate used for times; `length` the
    frames announced (-1: unknown). Reading raises InputError with the
    tool's reasons."""

    def __init__(self, path: str, *, motion: str = "pelmora", motion_options: dict | None = None,
                 bg_history: int = 500, bg_threshold: float = 16.0, fps: float = 25.0, frames: int = 0,
                 max_pixels: int = _MAX_PIXELS):
        """Opens a folder, a mask image, a video or (a name that is none of
        these) a mask pattern. A bad motion or motion_options is a
        ValueError (TypeError), as pelmora.Motion says it.

        Twin: tools/inputs/sources.cpp open_input"""
        if motion not in ("pelmora", "mog2"):
            raise ValueError(f'motion must be "pelmora" or "mog2", not {motion!r}')
        if motion == "pelmora":
            from ._motion import Motion

            Motion(**(motion_options or {}))  # refused now, as the tool refuses its options before a frame
        if problem := _fps_problem("--fps", fps):
            raise InputError(problem)
        self.path, self.fps, self.limit = os.fspath(path), fps, frames
        self.motion, self.motion_options = motion, dict(motion_options or {})
        self.bg_history, self.bg_threshold = bg_history, bg_threshold
        self.max_pixels = min(max(max_pixels, 1), _LARGEST_MAX_PIXELS)  # as the tool's set_max_pixels
        self.length, self._times_path = -1, None
        name = _printable(self.path)
        try:
            mode = os.stat(self.path).st_mode
        except (FileNotFoundError, NotADirectoryError):
            mode = None
        except OSError as e:
            raise InputError(f"{name}: {e.strerror}") from None
        if mode is not None and stat.S_ISDIR(mode):
            self.kind = "masks"
            self._open_folder()
        elif mode is not None and stat.S_ISREG(mode) and self._is_mask_image():
            self.kind, self.length = "mask", 1
            self._paths = lambda: iter([self.path])
        elif mode is not None:
            self.kind = "video"
            self._open_video()
        elif "%" in self.path:
            self.kind = "masks"
            self._open_pattern()
        else:
            raise InputError(f"{name}: no such file or folder")

    def _is_mask_image(self) -> bool:
        """A regular file read as one mask: by its name or its first bytes.

        Twin: tools/inputs/sources.cpp is_mask_image"""
        if is_mask_file_name(os.path.basename(self.path)):
            return True
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            return _is_mask_format(os.read(fd, 8))
        except OSError:
            return False
        finally:
            os.close(fd)

    def _open_folder(self):
        """Mask files of the folder sorted by their bytes, dot-files and
        folders left out; timestamps.txt, if there, must hold one time per mask.

        Twin: tools/inputs/sources.cpp open_mask_folder"""
        base = os.fsencode(self.path)
        try:
            names = sorted(n for n in os.listdir(base) if not n.startswith(b".") and is_mask_file_name(n)
                           and not os.path.isdir(os.path.join(base, n)))
        except OSError as e:
            raise InputError(f"{_printable(self.path)}: cannot list folder ({e.strerror})") from None
        if not names:
            raise InputError(f"{_printable(self.path)}: no mask images (PNG, PGM, BMP) in this folder")
        stamps = os.path.join(base, TIMESTAMPS.encode())
        if os.path.exists(stamps):
            # Counted up to one time too many, as the tool checks before the first frame.
            count = sum(1 for _ in itertools.islice(_read_times(_open_times(stamps), stamps), len(names) + 1))
            if count != len(names):
                more = "more than " if count > len(names) else ""
                raise InputError(f"{_printable(stamps)}: has {more}{min(count, len(names))} times for "
                                 f"{len(names)} masks")
            self._times_path = stamps
        paths = [os.path.join(base, n) for n in names]
        self._paths = lambda: iter(paths)
        self.length = len(names)

    def _open_pattern(self):
        """Masks named by the pattern from index 0 (or 1 when there is no 0)
        until one is missing, stamped from timestamps.txt in their folder.

        Twin: tools/inputs/sources.cpp open_mask_pattern"""
        try:
            names = _MaskPattern(self.path)
        except InputError as e:
            raise InputError(f"{e}, and no file or folder has that name") from None
        first = 0 if os.path.exists(names.format(0)) else 1
        if first == 1 and not os.path.exists(names.format(1)):
            raise InputError(f"{_printable(self.path)}: no mask file {_printable(names.format(0))} or "
                             f"{_printable(names.format(1))}")
        stamps = os.path.join(os.path.dirname(names.format(first)) or ".", TIMESTAMPS)
        if os.path.exists(stamps):
            _open_times(stamps).close()  # refused now if it cannot be read, as the tool does
            self._times_path = stamps
        self._paths = lambda: itertools.takewhile(os.path.exists, map(names.format, itertools.count(first)))

    def _open_video(self):
        """Twin: tools/inputs/sources.cpp open_video"""
        cv2 = _cv2()
        name = _printable(self.path)
        if stat.S_ISREG(os.stat(self.path).st_mode):  # a FIFO is not opened to be checked: it would wait
            try:
                os.close(os.open(self.path, os.O_RDONLY | os.O_CLOEXEC))
            except OSError as e:
                raise InputError(f"{name}: cannot open for reading ({e.strerror})") from None
        # FFmpeg, then OpenCV's own MJPEG reader, as pelmora-track opens them.
        for api in (cv2.CAP_FFMPEG, cv2.CAP_OPENCV_MJPEG):
            capture = cv2.VideoCapture(self.path, api)
            if capture.isOpened():
                break
        else:
            raise InputError(f"{name}: not a video that can be decoded")
        width, height = capture.get(cv2.CAP_PROP_FRAME_WIDTH), capture.get(cv2.CAP_PROP_FRAME_HEIGHT)
        if 1 <= width < 1e12 and 1 <= height < 1e12 and (reason := _check_frame_size(int(width), int(height), self.max_pixels)):
            capture.release()
            raise InputError(f"{name}: {reason}")
        self._capture = capture
        fps = capture.get(cv2.CAP_PROP_FPS)
        if math.isfinite(fps) and MIN_FPS <= fps <= MAX_FPS:
            self.fps = fps
        count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
        if math.isfinite(count) and 0 < count < 1e12:
            self.length = int(count)

    def __iter__(self) -> collections.abc.Iterator[tuple[np.ndarray, int]]:
        """Twin: tools/inputs/sources.h FrameSource::next"""
        for mask, time_ns, _ in self.frames():
            yield mask, time_ns

    def frames(self) -> collections.abc.Iterator[tuple[np.ndarray, int, np.ndarray | None]]:
        """(mask, time_ns, image) per frame: image is the video's BGR frame, None for masks.

        Twin: tools/run/file_run.cpp run_file (the loop that --frames ends)"""
        frames = self._video() if self.kind == "video" else self._masks()
        # Not a frame more is read than the limit: a bad one after it is never seen.
        yield from itertools.islice(frames, self.limit) if self.limit > 0 else frames

    def _video(self):
        """Twin: tools/inputs/sources.cpp VideoSource::next"""
        cv2 = _cv2()
        name = _printable(self.path)
        if self.motion == "mog2":
            model = cv2.createBackgroundSubtractorMOG2(self.bg_history, self.bg_threshold, True)
        else:
            from ._motion import Motion

            model = Motion(**self.motion_options)
        clock = _VideoClock(self.fps)
        n = 0
        try:
            while True:
                ok, image = self._capture.read()
                if not ok or image is None or image.size == 0:
                    if n == 0:
                        raise InputError(f"{name}: no frame could be decoded")
                    return
                if image.ndim == 2 or image.shape[2] == 1:
                    image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
                elif image.shape[2] == 4:
                    image = cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
                elif image.shape[2] != 3 or image.dtype != np.uint8:
                    raise InputError(f"{name}: unsupported frame format")
                if reason := _check_frame_size(image.shape[1], image.shape[0], self.max_pixels):
                    raise InputError(f"{name}: {reason}")
                time_ns = clock.next(self._capture.get(cv2.CAP_PROP_POS_MSEC))
                if time_ns == _INT64_MAX:
                    raise InputError(f"{name}: frame {n} has a time beyond the int64 nanoseconds "
                                     "(a higher --fps gives later frames room)")
                if self.motion == "mog2":
                    mask = model.apply(image) == 255  # MOG2 marks shadows 127: background
                else:
                    mask = model.apply(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)).view(bool)  # 0 or 1: a bool's bytes
                yield mask, time_ns, image
                n += 1
        finally:
            self._capture.release()

    def _masks(self):
        """Masks of one size, stamped from their timestamps.txt or the frame rate.

        Twin: tools/inputs/sources.cpp MaskSequence::next"""
        size = None
        stamps = self._times_path
        times = _read_times(_open_times(stamps), stamps) if stamps is not None else None
        for n, path in enumerate(self._paths()):
            mask = _read_mask(path, self.max_pixels)
            if size is None:
                size = mask.shape
            elif mask.shape != size:
                raise InputError(f"{_printable(path)}: mask is {mask.shape[1]}x{mask.shape[0]}, "
                                 f"the first mask was {size[1]}x{size[0]}")
            if times is not None:
                time_ns = next(times, None)
                if time_ns is None:
                    raise InputError(f"{_printable(self._times_path)}: has {n} times, fewer than the masks")
            else:
                time_ns = frame_time_ns(n, self.fps)
                if time_ns == _INT64_MAX:
                    raise InputError(f"{_printable(path)}: frame {n} at --fps {self.fps:f} has a time beyond "
                                     "the int64 nanoseconds")
            yield mask, time_ns, None


def open_input(path, **options) -> Input:
    """The Input of a video file, a mask folder, a mask pattern or a mask
    image; options motion ("pelmora" or "mog2", as --motion),
    motion_options (pelmora.Motion's keywords: warmup, period, factor,
    floor, jitter, stopped, global_change, as the --motion-* options),
    bg_history and bg_threshold (MOG2's), fps (of masks, and of videos that
    give none), frames (stop after that many, 0: all) and max_pixels (the
    largest image or frame decoded) as pelmora-track's.

    Twin: tools/inputs/sources.cpp open_input"""
    return Input(path, **options)
