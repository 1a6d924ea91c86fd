"""pelmora-track on a live camera: the latency from a frame's arrival to its
events being written, and the reader thread's cost.

    /usr/bin/python3 bench/live_latency.py --tool build/tools/pelmora-track [--seconds 20]

Latency: an HTTP MJPEG camera on 127.0.0.1 (tests/live/servers.py) sends the
sample video scaled to 1920x1080 at 25 fps; the tool writes its events into a
FIFO read here, and each frame's latency is the time its first line is read
minus the frame's time_ns (the wall clock when the reader thread had decoded
it). Frames without events give no sample.

Reader thread: the same 1080p MJPEG clip tracked as a file (decoded in the
run loop) and as a live input on standard input with --every-frame (decoded
by the reader thread, handed over through the queue); CPU and wall time per
frame, rounds alternating in one run.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "live"))
from servers import VIDEO, MjpegServer, sample_jpegs  # noqa: E402


def latency(tool, seconds, workdir):
    server = MjpegServer(sample_jpegs(250, (1920, 1080), quality=85), fps=25)
    fifo = os.path.join(workdir, "events.fifo")
    os.mkfifo(fifo)
    samples, frames_seen = [], set()
    proc = subprocess.Popen([tool, server.url(), "--events", fifo, "--quiet", "--stats",
                             os.path.join(workdir, "stats.jsonl")], stderr=subprocess.DEVNULL)
    try:
        with open(fifo, "rb") as events:
            deadline = time.monotonic() + seconds
            for line in events:
                now = time.time_ns()
                # "frame":N,"time_ns":T at the start of every JSON line.
                head = line[:80].split(b",")
                frame = int(head[0].split(b":")[1])
                if frame not in frames_seen:
                    frames_seen.add(frame)
                    samples.append((now - int(head[1].split(b":")[1])) / 1e6)
                if time.monotonic() > deadline:
                    proc.send_signal(2)
                    break
            for _ in events:
                pass
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.close()
    with open(os.path.join(workdir, "stats.jsonl")) as f:
        last = f.read().splitlines()[-1]
    return samples, last


def child_run(args, stdin=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, wall


def reader_cost(tool, workdir, rounds):
    clip = os.path.join(workdir, "clip.mkv")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", VIDEO, "-t", "20", "-vf", "scale=1920:1080",
                    "-c:v", "mjpeg", "-q:v", "3", "-f", "matroska", clip], check=True)
    frames = 200
    results = {"file": [], "live": []}
    for _ in range(rounds):
        results["file"].append(child_run([tool, clip, "--events", "/dev/null", "--quiet"]))
        with open(clip, "rb") as stdin:
            results["live"].append(child_run([tool, "-", "--every-frame", "--events", "/dev/null", "--quiet"],
                                             stdin=stdin))
    return {k: (statistics.median(c for c, _ in v) * 1000 / frames, statistics.median(w for _, w in v) * 1000 / frames)
            for k, v in results.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        samples, last = latency(args.tool, args.seconds, workdir)
        cost = reader_cost(args.tool, workdir, args.rounds)
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"latency, 1920x1080 MJPEG at 25 fps over {args.seconds:g} s: {len(samples)} frames with events")
    print(f"| median | p99 | max |\n|---|---|---|\n| {statistics.median(samples):.1f} ms | {p99:.1f} ms | "
          f"{samples[-1]:.1f} ms |")
    print(f"last stats record: {last}")
    print("\nreader thread, 1920x1080 MJPEG clip (200 frames), median of", args.rounds, "alternating rounds:")
    print("| | CPU ms per frame | wall ms per frame |\n|---|---|---|")
    for name, label in (("file", "file input (decoded in the run loop)"),
                        ("live", "standard input, --every-frame (reader thread)")):
        print(f"| {label} | {cost[name][0]:.2f} | {cost[name][1]:.2f} |")
    print(f"| ratio live / file | {cost['live'][0] / cost['file'][0]:.3f} | {cost['live'][1] / cost['file'][1]:.3f} |")


if __name__ == "__main__":
    main()
