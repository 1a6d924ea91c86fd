"""The binding's Tracker.analyze against the C library on the same 8-bit
masks (imx_image_import_u8, then pelmora_analyze), side by side in one
process: rounds alternate between the two, each over all frames with a fresh
tracker. Masks: OpenCV's MOG2 foreground of vtest.avi (shadows as
background), scaled to the benchmark size with nearest neighbour.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_analyze.py [--size 1920x1080]

Prints ms per frame (median over rounds), the ratio to C and page faults
per frame for: analyze with every event object made and iterated; the same
plus the frame's update arrays; the same plus every blob mask unpacked; and
analyze with the arrays only (no event objects are made then). Then the
throughput of two trackers in two threads against one.
"""

import argparse
import resource
import statistics
import sys
import threading
import time

import cv2
import numpy as np

import pelmora
import pelmora_bench_c

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def motion_masks(path, skip, frames, size):
    video = cv2.VideoCapture(path)
    if not video.isOpened():
        sys.exit(f"cannot read {path}")
    mog = cv2.createBackgroundSubtractorMOG2()
    masks = []
    for i in range(skip + frames):
        ok, image = video.read()
        if not ok:
            break
        fg = mog.apply(image)
        if i >= skip:
            mask = np.where(fg == 255, 255, 0).astype(np.uint8)  # shadows (127) are background
            masks.append(cv2.resize(mask, size, interpolation=cv2.INTER_NEAREST))
    return masks


def read_events(frame):
    for e in frame:
        pass


def read_arrays(frame):
    frame.ids, frame.boxes, frame.velocities, frame.areas  # noqa: B018


def read_masks(frame):
    for e in frame:
        e.mask  # noqa: B018


# What each Python row reads of every frame after analyze.
VARIANTS = {
    "analyze, event objects iterated": [read_events],
    "+ frame arrays": [read_events, read_arrays],
    "+ every blob mask": [read_events, read_arrays, read_masks],
    "analyze, frame arrays only": [read_arrays],
}


def run_binding(masks, times, reads):
    t = pelmora.Tracker()
    ns = []
    clock = time.perf_counter_ns
    for m, ts in zip(masks, times):
        t0 = clock()
        frame = t.analyze(m, ts)
        for read in reads:
            read(frame)
        ns.append(clock() - t0)
    return ns


def parallel_speedup(masks, times, threads=2):
    """Frames per second of `threads` trackers in as many threads, over one tracker's."""
    reads = VARIANTS["analyze, event objects iterated"]
    t0 = time.perf_counter()
    run_binding(masks, times, reads)
    one = len(masks) / (time.perf_counter() - t0)
    workers = [threading.Thread(target=run_binding, args=(masks, times, reads)) for _ in range(threads)]
    t0 = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return threads * len(masks) / (time.perf_counter() - t0) / one


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="1920x1080", help="mask size WxH (default 1920x1080)")
    ap.add_argument("--frames", type=int, default=120, help="masks after the model settled (default 120)")
    ap.add_argument("--skip", type=int, default=30, help="frames for MOG2 to settle (default 30)")
    ap.add_argument("--rounds", type=int, default=7, help="alternating rounds (default 7)")
    args = ap.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    masks = motion_masks(VIDEO, args.skip, args.frames, (w, h))
    times = [i * 40_000_000 for i in range(len(masks))]

    variants = list(VARIANTS)
    c_ms, py_ms = [], [[] for _ in variants]
    # Page faults per frame, to show that neither side pays for the other's heap.
    c_faults, py_faults = [], [[] for _ in variants]
    ratios = [[] for _ in variants]
    events = 0
    for r in range(args.rounds):
        order = [None] + list(range(len(variants)))
        if r % 2:
            order.reverse()
        this_c = []
        this_py = {}
        for which in order:
            f0 = minor_faults()
            if which is None:
                ns, events = pelmora_bench_c.run(masks, times)
                this_c.append(sum(ns) / len(ns) / 1e6)
                c_faults.append((minor_faults() - f0) / len(ns))
            else:
                ns = run_binding(masks, times, VARIANTS[variants[which]])
                this_py[which] = sum(ns) / len(ns) / 1e6
                py_faults[which].append((minor_faults() - f0) / len(ns))
        c_ms.append(this_c[0])
        for v in range(len(variants)):
            py_ms[v].append(this_py[v])
            ratios[v].append(this_py[v] / this_c[0])

    updates = sum(1 for e in pelmora_events(masks, times) if e == "update")
    print(f"{len(masks)} MOG2 masks of vtest.avi at {w}x{h}, {events} events ({updates} updates), "
          f"{args.rounds} alternating rounds, medians, ms per frame")
    width = max(len("Python: " + v) for v in variants)
    print(f"| {'':{width}} | {'ms/frame':>8} | {'vs C':>6} | {'faults/frame':>12} |")
    print(f"|{'-' * (width + 2)}|{'-' * 9}:|{'-' * 7}:|{'-' * 13}:|")
    print(f"| {'C: import_u8 + pelmora_analyze':{width}} | {statistics.median(c_ms):8.3f} | {1.0:5.2f}x | "
          f"{statistics.median(c_faults):12.1f} |")
    for v, name in enumerate(variants):
        print(f"| {'Python: ' + name:{width}} | {statistics.median(py_ms[v]):8.3f} | "
              f"{statistics.median(ratios[v]):5.2f}x | {statistics.median(py_faults[v]):12.1f} |")
    speedups = [parallel_speedup(masks, times) for _ in range(3)]
    print(f"two trackers in two threads: {statistics.median(speedups):.2f}x the frames per second of one "
          "(analyze releases the GIL)")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def pelmora_events(masks, times):
    t = pelmora.Tracker()
    for m, ts in zip(masks, times):
        for e in t.analyze(m, ts):
            yield e.kind


if __name__ == "__main__":
    main()
