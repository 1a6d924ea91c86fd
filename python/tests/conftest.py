"""Shared fixtures: masks of a real video written by pelmora-track, with the
tool's own events for them, and a small synthetic scene."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import scenes

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
FRAMES = 60
# Every parameter away from its default.
NON_DEFAULT = dict(min_separation=5, min_size=1, min_history=2, hold_time=3, velocity_update=0.25)


def tool():
    exe = os.environ.get("PELMORA_TRACK")
    if not exe or not os.path.exists(exe):
        pytest.skip("PELMORA_TRACK does not name the built pelmora-track (ctest sets it)")
    return exe


def read_events(path, frames):
    """JSON Lines of pelmora-track grouped by frame: a list per frame of
    (key, value) lists, frame and time dropped, order kept."""
    per_frame = [[] for _ in range(frames)]
    for line in Path(path).read_text().splitlines():
        d = json.loads(line)
        if d["event"] == "scene":  # the tool's first line: the frame size, no tracker event
            continue
        n = d.pop("frame")
        d.pop("time_ns")
        per_frame[n].append(list(d.items()))
    return per_frame


class Recording:
    def __init__(self, masks, times, events):
        self.masks = masks      # uint8 (height, width), 0 or 255
        self.times = times      # ns, as the tool gave them
        self.events = events    # {"default" | "non_default": per-frame event lists}


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    cv2 = pytest.importorskip("cv2")
    exe = tool()
    if not os.path.exists(VIDEO):
        pytest.skip(VIDEO + " missing (package opencv-doc)")
    out = tmp_path_factory.mktemp("vtest")
    masks_dir = out / "masks"
    # MOG2's masks: crowded from the first frames on, as the tracking tests want them.
    subprocess.run([exe, VIDEO, "--frames", str(FRAMES), "--quiet", "--motion", "mog2", "--mask-dir", str(masks_dir),
                    "--events", str(out / "default.jsonl")], check=True)
    args = []
    for name, value in NON_DEFAULT.items():
        args += ["--" + name.replace("_", "-"), str(value)]
    subprocess.run([exe, str(masks_dir), "--quiet", "--events", str(out / "non_default.jsonl")] + args,
                   check=True)
    files = sorted(p for p in masks_dir.iterdir() if p.suffix == ".png")
    masks = [cv2.imread(str(p), cv2.IMREAD_GRAYSCALE) for p in files]
    times = [int(t) for t in (masks_dir / "timestamps.txt").read_text().split()]
    assert len(masks) == len(times) == FRAMES
    events = {k: read_events(out / (k + ".jsonl"), FRAMES) for k in ("default", "non_default")}
    return Recording(masks, times, events)


def digest(frame):
    """Everything an event tells, masks included, for exact comparison."""
    out = []
    for e in frame:
        m = e.mask
        out.append((list(e.as_dict().items()), e.ids, None if m is None else (m.shape, np.packbits(m).tobytes())))
    return out


def run(tracker, masks, times, convert=lambda m: m, **kw):
    return [digest(tracker.analyze(convert(m), t, **kw)) for m, t in zip(masks, times)]


@pytest.fixture(scope="session")
def scene():
    return scenes.crossing()
