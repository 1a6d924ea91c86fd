#!/usr/bin/python3
"""pelmora.batch's scaling: the same 16 inputs on local Dask clusters of 1,
2, 4 and 8 worker processes, in one run, and Dask's own cost per task.

    PYTHONPATH=build/python PELMORA_TRACK=build/tools/pelmora-track \\
        /usr/bin/python3 python/bench/bench_batch.py [--inputs 16] [--seconds 8]

The inputs are parts of OpenCV's vtest.avi cut with ffmpeg (768x576, 10
fps). Per cluster size it prints the batch's wall time, the speed-up over one
worker, the efficiency (speed-up / workers), the mean work of a task as the
workers measured it, and the overhead per task: (wall x workers - work) /
tasks, what a task costs beyond its own work (dispatch, results, idle
workers at the end). "empty task" is the round trip of a task that does
nothing, on the same cluster."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import distributed

from pelmora import batch

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def nothing(i):
    return i


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--inputs", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=8.0, help="length of each input, seconds of video")
    ap.add_argument("--workers", default="1,2,4,8")
    args = ap.parse_args()
    sizes = [int(w) for w in args.workers.split(",")]
    work = tempfile.mkdtemp(prefix="pelmora-bench-batch-")
    try:
        inputs = []
        span = 79.0 - args.seconds  # vtest.avi holds 79.5 s
        for k in range(args.inputs):
            path = os.path.join(work, f"part-{k:02d}.avi")
            start = span * k / max(1, args.inputs - 1)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", f"{start:.2f}", "-t", str(args.seconds),
                            "-i", VIDEO, "-c:v", "mjpeg", "-q:v", "3", "-an", path], check=True)
            inputs.append(path)
        print(f"{args.inputs} inputs of {args.seconds:g} s of vtest.avi (768x576), default options, "
              f"{os.cpu_count()} cores")
        print(f"{'workers':>7} {'wall s':>8} {'speed-up':>9} {'efficiency':>10} {'task s':>8} "
              f"{'overhead/task ms':>17} {'empty task ms':>14} {'frames/s':>9}")
        base = None
        for n in sizes:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=50) as cluster, \
                    distributed.Client(cluster) as client:
                client.wait_for_workers(n)
                client.run(os.getpid)  # every worker up and answering
                # Warm every worker: imports of pelmora, NumPy and OpenCV.
                client.gather(client.map(nothing, range(4 * n), pure=False))
                t0 = time.perf_counter()
                client.gather(client.map(nothing, range(200), pure=False))
                empty = (time.perf_counter() - t0) / 200 * 1e3
                out = os.path.join(work, f"out-{n}")
                t0 = time.perf_counter()
                rows = batch.track_videos(inputs, out, client=client, force=True)
                wall = time.perf_counter() - t0
            assert all(r["status"] == "ok" for r in rows), rows
            task = sum(r["seconds"] for r in rows)
            frames = sum(r["frames"] for r in rows)
            if base is None:
                base = wall * n  # as one worker would take, from the first (smallest) cluster
            speed = base / wall
            overhead = (wall * n - task) / len(rows) * 1e3
            print(f"{n:>7} {wall:>8.2f} {speed:>8.2f}x {speed / n:>10.2f} {statistics.mean(r['seconds'] for r in rows):>8.3f} "
                  f"{overhead:>17.1f} {empty:>14.2f} {frames / wall:>9.0f}")
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
