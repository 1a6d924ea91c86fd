#!/usr/bin/python3
"""Tracks moving objects in a video: OpenCV's MOG2 background subtractor
makes a motion mask of every frame (its shadows count as background) and
pelmora follows the blobs through them. Prints the events as JSON Lines, as
pelmora-track does; --overlay also draws the boxes and ids into a video.

    PYTHONPATH=build/python /usr/bin/python3 examples/track_video.py VIDEO
    PYTHONPATH=build/python /usr/bin/python3 examples/track_video.py VIDEO --overlay out.avi
"""

import argparse
import json
import sys

import cv2
import numpy as np

import pelmora

DEFAULT_VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def read_frames(path, limit):
    """(image, time_ns) per frame: the container's times while they increase,
    frame count over frame rate otherwise."""
    video = cv2.VideoCapture(path)
    if not video.isOpened():
        sys.exit(f"track_video.py: cannot open {path}")
    fps = video.get(cv2.CAP_PROP_FPS) or 25.0
    previous = None
    n = 0
    while limit <= 0 or n < limit:
        ok, image = video.read()
        if not ok:
            return
        msec = video.get(cv2.CAP_PROP_POS_MSEC)
        time_ns = round(msec * 1e6) if 0 < msec < 9.2e12 else 0
        if previous is not None and time_ns <= previous:
            time_ns = round(n * 1e9 / fps)
        if previous is not None and time_ns <= previous:
            time_ns = previous + max(1, round(1e9 / fps))
        previous = time_ns
        yield image, time_ns, fps
        n += 1


def colour(track_id):
    hsv = np.uint8([[[(track_id * 47) % 180, 255, 255]]])
    return tuple(int(c) for c in cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)[0, 0])


def main():
    ap = argparse.ArgumentParser(description="Track moving objects in a video with pelmora.")
    ap.add_argument("video", nargs="?", default=DEFAULT_VIDEO, help=f"video file (default {DEFAULT_VIDEO})")
    ap.add_argument("--frames", type=int, default=0, help="stop after N frames (0: all)")
    ap.add_argument("--overlay", metavar="FILE", help="write the frames with boxes and ids here (MJPEG .avi)")
    ap.add_argument("--min-separation", type=int, default=9)
    ap.add_argument("--min-size", type=int, default=3)
    ap.add_argument("--min-history", type=int, default=0)
    ap.add_argument("--hold-time", type=int, default=8)
    ap.add_argument("--velocity-update", type=float, default=0.1)
    args = ap.parse_args()

    tracker = pelmora.Tracker(args.min_separation, args.min_size, args.min_history, args.hold_time,
                              args.velocity_update)
    background = cv2.createBackgroundSubtractorMOG2(500, 16, True)
    writer = None
    for n, (image, time_ns, fps) in enumerate(read_frames(args.video, args.frames)):
        motion = background.apply(image) == 255  # a bool mask: shadows (127) are background
        if n == 0:
            # First, as the tool writes it: the frame size, for readers such as its report.
            h, w = image.shape[:2]
            print(json.dumps({"frame": 0, "time_ns": time_ns, "event": "scene", "width": w, "height": h},
                             separators=(",", ":")))
        frame = tracker.analyze(motion, time_ns)
        for event in frame:
            print(json.dumps({"frame": n, "time_ns": time_ns, **event.as_dict()}, separators=(",", ":")))
        if args.overlay:
            if writer is None:
                h, w = image.shape[:2]
                writer = cv2.VideoWriter(args.overlay, cv2.VideoWriter_fourcc(*"MJPG"), fps, (w, h))
                if not writer.isOpened():
                    sys.exit(f"track_video.py: cannot write {args.overlay}")
            for (x, y, w, h), track_id in zip(frame.boxes.tolist(), frame.ids.tolist()):
                c = colour(track_id)
                cv2.rectangle(image, (x, y), (x + w - 1, y + h - 1), c, 2)
                cv2.putText(image, str(track_id), (x, max(y - 4, 10)), cv2.FONT_HERSHEY_SIMPLEX, 0.5, c, 1)
            writer.write(image)
    if writer is not None:
        writer.release()


if __name__ == "__main__":
    main()
