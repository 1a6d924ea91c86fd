#!/usr/bin/python3
"""pelmora-track's CPU per frame on H.264 camera video, decode included,
against FFmpeg decoding the same file alone on one thread.

Makes 1080p and 720p H.264 files from OpenCV's vtest.avi (scaled, libx264)
in a temporary folder, then runs side by side, in rounds:

  ffmpeg -threads 1 -i FILE -f null -      the decode alone
  pelmora-track FILE --motion mog2         OpenCV's MOG2 on the colour picture
  pelmora-track FILE                       our model on the luma (the default)

and prints the CPU time per frame (user + system, every thread), its ratio
to the decode alone, and how many 25 fps cameras one core keeps up with.

    /usr/bin/python3 bench/tool_decode.py --tool build/tools/pelmora-track [--rounds 3]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
SIZES = [("1080p", 1920, 1080), ("720p", 1280, 720)]


def cpu_of(args):
    """User + system seconds of the command and all its threads."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def frames_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], check=True, capture_output=True,
                         text=True).stdout
    return int(out.strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", required=True, help="the built pelmora-track")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each command; the least CPU counts")
    ap.add_argument("--video", default=VIDEO, help="the source video (default vtest.avi)")
    args = ap.parse_args()
    if not os.path.exists(args.video):
        print(f"tool_decode: {args.video} missing (package opencv-doc)", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory(prefix="pelmora-decode-") as tmp:
        print(f"{'input':7} {'command':34} {'ms CPU/frame':>12} {'x decode':>9} {'cameras/core @25':>16}")
        for name, w, h in SIZES:
            path = os.path.join(tmp, f"{name}.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", args.video, "-vf", f"scale={w}:{h}", "-c:v", "libx264",
                            "-preset", "fast", "-pix_fmt", "yuv420p", "-an", path], check=True)
            frames = frames_of(path)
            commands = [("ffmpeg -threads 1 (decode alone)",
                         ["ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"]),
                        ("pelmora-track --motion mog2", [args.tool, path, "--quiet", "--motion", "mog2",
                                                         "--events", os.devnull]),
                        ("pelmora-track (--motion pelmora)", [args.tool, path, "--quiet", "--events", os.devnull])]
            best = {label: float("inf") for label, _ in commands}
            # Rounds of every command in turn, so that a busy moment hits all alike.
            for _ in range(args.rounds):
                for label, command in commands:
                    best[label] = min(best[label], cpu_of(command))
            decode = best[commands[0][0]] / frames
            for label, _ in commands:
                per_frame = best[label] / frames
                print(f"{name:7} {label:34} {per_frame * 1e3:12.2f} {per_frame / decode:9.2f} "
                      f"{1 / (per_frame * 25):16.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
