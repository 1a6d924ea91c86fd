#!/usr/bin/python3
"""Tracks moving objects in a video: pelmora.Motion makes a motion mask of
every frame from its luma (pelmora-track's default model) and pelmora
follows the blobs through them. Prints the events as JSON Lines, as
pelmora-track does; --overlay also draws the boxes and ids into a video.
The masks and times come from pelmora.inputs, which makes them as
pelmora-track does (pelmora.batch uses it too).

    PYTHONPATH=build/python /usr/bin/python3 examples/track_video.py VIDEO
    PYTHONPATH=build/python /usr/bin/python3 examples/track_video.py VIDEO --overlay out.avi
"""

import argparse
import json
import sys

import cv2
import numpy as np

import pelmora
import pelmora.inputs

DEFAULT_VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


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
    try:
        source = pelmora.inputs.open_input(args.video, frames=args.frames)
    except pelmora.inputs.InputError as e:
        sys.exit(f"track_video.py: {e}")
    if source.kind != "video":
        sys.exit(f"track_video.py: {args.video} is not a video")
    fps = source.fps
    writer = None
    for n, (motion, time_ns, image) in enumerate(source.frames()):
        if n == 0:  # first, as the tool writes it: the frame size
            print(json.dumps(pelmora.inputs.scene_record(motion, time_ns), separators=(",", ":")))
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
