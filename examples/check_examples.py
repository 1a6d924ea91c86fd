#!/usr/bin/python3
"""Runs an example of the tutorials the way a reader would and checks what
it gives, so that the examples the documentation shows keep working.

    check_examples.py cli TOOL VIDEO        examples/track_cli.sh
    check_examples.py gst PLUGIN_DIR VIDEO  examples/track_gst.py

Exit status 0, 1 on a failed check, 77 when the video or the GStreamer
bindings are missing."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIP = 77
UPDATE_KEYS = ["frame", "time_ns", "event", "id", "x", "y", "width", "height", "area", "vx", "vy", "vx_q16", "vy_q16"]
KEYS = {"update": UPDATE_KEYS, "merge": ["frame", "time_ns", "event", "id", "from"],
        "split": ["frame", "time_ns", "event", "id", "into"], "remove": ["frame", "time_ns", "event", "id"],
        "scene": ["frame", "time_ns", "event", "width", "height"]}


def check_events(lines, frames):
    """JSON Lines in pelmora-track's schema, frames in order, within the run."""
    events = [json.loads(line) for line in lines]
    assert len(events) > 20, len(events)
    for e in events:
        assert list(e) == KEYS[e["event"]], e
    seen = [e["frame"] for e in events]
    assert seen == sorted(seen) and 0 <= seen[0] and seen[-1] < frames, seen
    assert {e["event"] for e in events} >= {"update", "merge", "split"}, {e["event"] for e in events}
    return events


def cli(tool, video, tmp):
    out = Path(tmp) / "out"
    subprocess.run(["sh", str(HERE / "track_cli.sh"), video, str(out)], check=True,
                   env=dict(os.environ, PELMORA_TRACK=tool))
    events = check_events((out / "events.jsonl").read_text().splitlines(), 50)
    updates = [e for e in events if e["event"] == "update"]
    rows = [line.split(",") for line in (out / "tracks.csv").read_text().splitlines()]
    assert [(int(r[0]) - 1, int(r[1])) for r in rows] == [(e["frame"], e["id"]) for e in updates]
    assert (out / "tuned.jsonl").read_text() != (out / "masks.jsonl").read_text()
    assert len(list((out / "masks").glob("*.png"))) == 50
    for page in ("report.html", "saved-report.html"):
        assert (out / page).read_text().lstrip().lower().startswith("<!doctype html"), page
    assert (out / "overlay.avi").stat().st_size > 0


def gst(plugin_dir, video, tmp):
    found = subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gst', '1.0'); "
                            "from gi.repository import Gst; Gst.ValueArray"], capture_output=True)
    if found.returncode != 0:
        print("skipped: GStreamer's Python bindings missing (packages python3-gi, python3-gst-1.0)")
        return SKIP
    env = dict(os.environ, GST_PLUGIN_PATH=plugin_dir, GST_REGISTRY=str(Path(tmp) / "registry.bin"))
    out = subprocess.run([sys.executable, str(HERE / "track_gst.py"), video, "10"], check=True, env=env,
                         capture_output=True, text=True).stdout
    events = check_events(out.splitlines(), 10)
    # One time per frame, the buffers' times, increasing with the frames.
    times = {}
    for e in events:
        assert times.setdefault(e["frame"], e["time_ns"]) == e["time_ns"], e
    assert list(times.values()) == sorted(set(times.values())) and len(times) >= 8, times


def main():
    kind, where, video = sys.argv[1:4]
    if not os.path.exists(video):
        print(f"skipped: {video} missing (package opencv-doc)")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        if {"cli": cli, "gst": gst}[kind](where, video, tmp) == SKIP:
            return SKIP
    print(kind, "example ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
