"""Deterministic scenes with ground truth, one per CDnet 2014 category.

Each scene is a real picture from OpenCV's sample data as the background,
textured objects (crops of other sample pictures) moving on straight paths
with known identities, and the category's nuisance on top. Frames are
encoded as H.264 at a camera's bit rate and decoded back, so every model
sees compression artefacts; the truth is kept per frame as an id map (the
visible pixels of each object) and a shadow mask.
"""

from __future__ import annotations

import math
import os
import subprocess
from dataclasses import dataclass, field

import cv2
import numpy as np

DATA = "/usr/share/doc/opencv-doc/examples/data"
WIDTH, HEIGHT, FPS = 320, 240, 25
FRAMES = 260
WARMUP = 60  # frames not scored: the models learn, objects enter after it
BITRATE = "250k"  # about 0.13 bit a pixel, as a 1080p camera at 6 Mbit/s
CATEGORIES = (
    "baseline",
    "dynamic",
    "illumination",
    "shadow",
    "jitter",
    "camouflage",
    "lowlight",
    "noise",
)
MIN_AREA = 40  # visible pixels for an object to count as a true box


def picture(name: str, w: int = WIDTH, h: int = HEIGHT) -> np.ndarray:
    im = cv2.imread(os.path.join(DATA, name), cv2.IMREAD_COLOR)
    if im is None:
        raise FileNotFoundError(os.path.join(DATA, name) + " (Debian's opencv-doc)")
    s = max(w / im.shape[1], h / im.shape[0])
    im = cv2.resize(im, (math.ceil(im.shape[1] * s), math.ceil(im.shape[0] * s)), interpolation=cv2.INTER_AREA)
    y0, x0 = (im.shape[0] - h) // 2, (im.shape[1] - w) // 2
    return im[y0 : y0 + h, x0 : x0 + w].astype(np.float32)


@dataclass
class Thing:
    texture: np.ndarray  # h x w x 3 float
    shape: np.ndarray  # h x w bool
    start: tuple[float, float]  # top-left at frame `born`
    velocity: tuple[float, float]  # pixels a frame
    born: int

    def at(self, f: int) -> tuple[int, int]:
        t = f - self.born
        return round(self.start[0] + self.velocity[0] * t), round(self.start[1] + self.velocity[1] * t)


def blob_shape(w: int, h: int, kind: str) -> np.ndarray:
    m = np.zeros((h, w), np.uint8)
    if kind == "person":  # head over a body
        r = max(3, w // 3)
        cv2.circle(m, (w // 2, r), r, 1, -1)
        cv2.ellipse(m, (w // 2, h // 2 + r // 2), (w // 2 - 1, h // 2 - r // 2 - 1), 0, 0, 360, 1, -1)
    else:  # a car: a rounded box
        cv2.rectangle(m, (3, 3), (w - 4, h - 4), 1, -1)
        cv2.rectangle(m, (0, 6), (w - 1, h - 7), 1, -1)
    return m.astype(bool)


def things(rng: np.random.Generator, camouflage: np.ndarray | None) -> list[Thing]:
    """Objects crossing the picture left to right and back, in lanes, one
    after another, so that every lane's crossings are known."""
    sources = [picture(n, 160, 120) for n in ("baboon.jpg", "fruits.jpg", "orange.jpg", "butterfly.jpg")]
    out = []
    # Lanes farther apart than the tracker's closing joins (min_separation 9).
    lanes = [(40, "person", 22, 48), (100, "car", 64, 30), (155, "person", 20, 44), (210, "car", 56, 28)]
    for k, (y, kind, w, h) in enumerate(lanes):
        for n in range(2):
            speed = float(rng.uniform(1.3, 2.6)) * (1 if (k + n) % 2 == 0 else -1)
            born = WARMUP - 20 + int(rng.integers(0, 30)) + n * 110
            if camouflage is not None:
                sx, sy = int(rng.integers(0, WIDTH - w)), int(rng.integers(0, HEIGHT - h))
                tex = camouflage[sy : sy + h, sx : sx + w] + 14.0
            else:
                src = sources[(k + n) % len(sources)]
                sx, sy = int(rng.integers(0, 160 - w)), int(rng.integers(0, 120 - h))
                tex = src[sy : sy + h, sx : sx + w]
            x0 = -w if speed > 0 else WIDTH
            out.append(Thing(tex.copy(), blob_shape(w, h, kind), (x0, y - h // 2), (speed, 0.0), born))
    return out


def water(bg: np.ndarray, f: int, top: int) -> np.ndarray:
    """Rippling water with flicker below row `top` (dynamic background)."""
    h, w = bg.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    dx = 2.5 * np.sin(0.35 * yy + 0.45 * f) + 1.0 * np.sin(0.11 * xx - 0.2 * f)
    dy = 1.5 * np.sin(0.23 * xx + 0.3 * f)
    moved = cv2.remap(bg, xx + dx, yy + dy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
    glint = 1.0 + 0.08 * np.sin(0.5 * xx + 0.9 * f + 0.3 * yy)[..., None]
    out = bg.copy()
    out[top:] = moved[top:] * glint[top:]
    return out


def gain(category: str, f: int) -> float:
    if category != "illumination":
        return 1.0
    g = 1.0 - 0.25 * f / FRAMES  # evening
    if f >= 170:
        g *= 1.45  # lights switched on
    return g


@dataclass
class Truth:
    objects: list[np.ndarray] = field(default_factory=list)  # per frame, int16 id map
    shadows: list[np.ndarray] = field(default_factory=list)  # per frame, bool
    ids: list[np.ndarray] = field(default_factory=list)  # per frame, the true boxes' ids
    boxes: list[np.ndarray] = field(default_factory=list)  # per frame, (x, y, w, h)
    line_x: int = WIDTH // 2
    crossings: int = 0  # objects whose box centre crosses x = line_x


def render(category: str, seed: int) -> tuple[list[np.ndarray], Truth]:
    rng = np.random.default_rng(seed)
    bg_name = {
        "baseline": "building.jpg",
        "dynamic": "home.jpg",
        "illumination": "leuvenA.jpg",
        "shadow": "aero1.jpg",
        "jitter": "stuff.jpg",
        "camouflage": "graf1.png",
        "lowlight": "building.jpg",
        "noise": "home.jpg",
    }[category]
    margin = 4 if category == "jitter" else 0
    bg = picture(bg_name, WIDTH + 2 * margin, HEIGHT + 2 * margin)
    objs = things(rng, bg if category == "camouflage" else None)
    frames, truth = [], Truth()
    centres: dict[int, list[float]] = {}
    for f in range(FRAMES):
        img = water(bg, f, HEIGHT // 2 + 20) if category == "dynamic" else bg.copy()
        ids = np.zeros(img.shape[:2], np.int16)
        shadow = np.zeros(img.shape[:2], bool)
        for n, t in enumerate(objs, 1):
            if f < t.born:
                continue
            x, y = t.at(f)
            x, y = x + margin, y + margin
            h, w = t.shape.shape
            if category == "shadow":  # cast down-right, sheared
                sh = cv2.warpAffine(
                    t.shape.astype(np.uint8),
                    np.float32([[1, 0.6, x + 4], [0, 0.5, y + h * 0.6]]),
                    (img.shape[1], img.shape[0]),
                ).astype(bool)
                shadow |= sh & (ids == 0)
            x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, img.shape[1]), min(y + h, img.shape[0])
            if x0 >= x1 or y0 >= y1:
                continue
            sub = t.shape[y0 - y : y1 - y, x0 - x : x1 - x]
            ids[y0:y1, x0:x1][sub] = n
        if category == "shadow":
            shadow &= ids == 0
            img[shadow] *= 0.55
        for n, t in enumerate(objs, 1):
            if f < t.born:
                continue
            x, y = t.at(f)
            x, y = x + margin, y + margin
            h, w = t.shape.shape
            x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, img.shape[1]), min(y + h, img.shape[0])
            if x0 >= x1 or y0 >= y1:
                continue
            mine = ids[y0:y1, x0:x1] == n
            img[y0:y1, x0:x1][mine] = t.texture[y0 - y : y1 - y, x0 - x : x1 - x][mine]
        img *= gain(category, f)
        if category == "lowlight":
            img = img * 0.22 + rng.normal(0, 3.0, img.shape[:2])[..., None] + rng.normal(0, 1.5, img.shape)
        elif category == "noise":
            img = img + rng.normal(0, 9.0, img.shape[:2])[..., None] + rng.normal(0, 4.0, img.shape)
        if margin:
            dx, dy = (int(v) for v in rng.integers(-2, 3, 2))
            sl = np.s_[margin + dy : margin + dy + HEIGHT, margin + dx : margin + dx + WIDTH]
            img, ids, shadow = img[sl], ids[sl], shadow[sl]
        frames.append(np.clip(img, 0, 255).astype(np.uint8))
        truth.objects.append(ids.copy())
        truth.shadows.append(shadow.copy())
        bid, bbox = [], []
        for n in np.unique(ids):
            if n == 0:
                continue
            ys, xs = np.nonzero(ids == n)
            if len(xs) < MIN_AREA:
                continue
            x0, y0 = int(xs.min()), int(ys.min())
            bid.append(int(n))
            bbox.append((x0, y0, int(xs.max()) - x0 + 1, int(ys.max()) - y0 + 1))
            if f >= WARMUP:
                centres.setdefault(int(n), []).append(x0 + (xs.max() - x0 + 1) / 2)
        truth.ids.append(np.array(bid, np.int32))
        truth.boxes.append(np.array(bbox, np.int32).reshape(-1, 4))
    truth.crossings = sum(1 for c in centres.values() if min(c) < truth.line_x <= max(c))
    return frames, truth


def encode(frames: list[np.ndarray], path: str) -> None:
    """H.264 as a camera sends it: constant bit rate, no B-frames, a key
    frame every two seconds; one thread so that the bits repeat exactly."""
    cmd = [
        "ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
        "-s", f"{WIDTH}x{HEIGHT}", "-r", str(FPS), "-i", "-",
        "-c:v", "libx264", "-preset", "veryfast", "-threads", "1", "-bf", "0", "-g", str(2 * FPS),
        "-b:v", BITRATE, "-maxrate", BITRATE, "-bufsize", BITRATE, "-pix_fmt", "yuv420p", path,
    ]  # fmt: skip
    subprocess.run(cmd, input=b"".join(f.tobytes() for f in frames), check=True)


def decode(path: str) -> list[np.ndarray]:
    """The file's I420 pictures, as (height * 3 / 2, width) arrays."""
    cmd = ["ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
    raw = subprocess.run(cmd, capture_output=True, check=True).stdout
    size = WIDTH * HEIGHT * 3 // 2
    return [np.frombuffer(raw, np.uint8, size, k * size).reshape(HEIGHT * 3 // 2, WIDTH) for k in range(len(raw) // size)]
