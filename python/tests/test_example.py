"""examples/track_video.py: the same video pipeline as pelmora-track, so
the same events, and an overlay video of every frame."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import VIDEO, tool

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "track_video.py"


def test_example_prints_the_tools_events_and_draws_an_overlay(tmp_path):
    cv2 = pytest.importorskip("cv2")
    frames = "40"  # past our motion model's warm-up
    expected = subprocess.run([tool(), VIDEO, "--frames", frames, "--quiet"], capture_output=True, text=True,
                              check=True).stdout
    overlay = tmp_path / "overlay.avi"
    out = subprocess.run([sys.executable, str(EXAMPLE), VIDEO, "--frames", frames, "--overlay", str(overlay)],
                         capture_output=True, text=True, env=dict(os.environ), check=True).stdout

    def items(text):
        return [list(json.loads(line).items()) for line in text.splitlines()]

    assert len(items(expected)) > 20
    assert items(out) == items(expected)
    video = cv2.VideoCapture(str(overlay))
    count = 0
    while video.read()[0]:
        count += 1
    assert count == int(frames)
