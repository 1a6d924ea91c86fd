"""The quality benchmark: every model's masks and tracks on every scene.

    PYTHONPATH=build/python /usr/bin/python3 bench/quality/run.py [--only CATEGORY ...]

Models see the decoded H.264 pictures: Pelmora's motion stage the luma
plane, OpenCV's models the colour picture. Each model's masks go to a
pelmora.Tracker with its defaults and a pelmora.Counter with a line across
the objects' paths; the truth's own masks show what the tracker reaches
with perfect masks.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenes  # noqa: E402
import score  # noqa: E402

import pelmora  # noqa: E402

NS = 1_000_000_000 // scenes.FPS


def models() -> dict[str, object]:
    """name -> a function from (I420 picture, BGR picture) to a 0/1 mask."""
    out = {}
    motion = pelmora.Motion()
    out["pelmora"] = lambda yuv, bgr: motion.apply(yuv[: scenes.HEIGHT])
    mog2 = cv2.createBackgroundSubtractorMOG2()
    out["mog2"] = lambda yuv, bgr: mog2.apply(bgr) == 255  # 127 is MOG2's shadow
    knn = cv2.createBackgroundSubtractorKNN()
    out["knn"] = lambda yuv, bgr: knn.apply(bgr) == 255
    if hasattr(cv2, "bgsegm"):
        cnt = cv2.bgsegm.createBackgroundSubtractorCNT()
        out["cnt"] = lambda yuv, bgr: cnt.apply(bgr) == 255
        gsoc = cv2.bgsegm.createBackgroundSubtractorGSOC()
        out["gsoc"] = lambda yuv, bgr: gsoc.apply(bgr) == 255
    return out


def run_scene(category: str, seed: int, tmp: str) -> dict[str, dict]:
    frames, truth = scenes.render(category, seed)
    path = os.path.join(tmp, category + ".mp4")
    scenes.encode(frames, path)
    pictures = scenes.decode(path)
    assert len(pictures) == len(frames), (category, len(pictures), len(frames))
    results = {}
    feeds = models()
    feeds["truth"] = None
    for name, model in feeds.items():
        masks = score.MaskScore()
        tracks = score.TrackScore()
        tracker = pelmora.Tracker()
        counter = pelmora.Counter(
            [pelmora.Line("across", (truth.line_x, 0), (truth.line_x, scenes.HEIGHT - 1))]
        )
        spent = 0.0
        for f, yuv in enumerate(pictures):
            if model is None:
                mask = (truth.objects[f] != 0).astype(np.uint8)
            else:
                bgr = cv2.cvtColor(yuv, cv2.COLOR_YUV2BGR_I420)
                t0 = time.perf_counter()
                mask = model(yuv, bgr)
                spent += time.perf_counter() - t0
            frame = tracker.analyze(mask, f * NS)
            counter.update(frame)
            if f < scenes.WARMUP:
                continue
            if model is not None:
                masks.add(mask, score.labels(truth.objects[f], truth.shadows[f]))
            tracks.add(truth.ids[f], truth.boxes[f], frame.ids, frame.boxes)
        c = counter.counts["across"]
        results[name] = {
            "masks": masks if model is not None else None,
            "tracks": tracks,
            "count": c["in"] + c["out"],
            "truth_count": truth.crossings,
            "ms": 1000.0 * spent / len(pictures),
        }
    return results


def fmt(v, form: str, width: int) -> str:
    return ("-" if v is None else format(v, form)).rjust(width)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", nargs="+", choices=scenes.CATEGORIES, help="categories to run (default: all)")
    ap.add_argument("--seed", type=int, default=34)
    args = ap.parse_args()
    cats = args.only or list(scenes.CATEGORIES)
    # One core for every model, as the motion stage runs; OpenCV's threads
    # would also make GSOC's random choices depend on the schedule.
    cv2.setNumThreads(1)
    if not hasattr(cv2, "bgsegm"):
        print("cv2.bgsegm is missing: CNT and GSOC left out", file=sys.stderr)
    all_results: dict[str, dict[str, dict]] = {}
    with tempfile.TemporaryDirectory(prefix="pelmora-quality-") as tmp:
        for cat in cats:
            t0 = time.perf_counter()
            cv2.setRNGSeed(args.seed)
            all_results[cat] = run_scene(cat, args.seed + scenes.CATEGORIES.index(cat), tmp)
            print(f"# {cat}: {time.perf_counter() - t0:.0f} s", file=sys.stderr, flush=True)

    names = list(next(iter(all_results.values())))
    print(
        f"{scenes.WIDTH}x{scenes.HEIGHT}, {scenes.FRAMES} frames a scene, H.264 at {scenes.BITRATE}bit/s, "
        f"scored after {scenes.WARMUP}; F of masks (shadow negative, edge band ignored), "
        f"MOTA / IDF1 / ID switches of pelmora.Tracker() on them, crossings counted / true, ms a frame"
    )
    head = f"{'category':<13}{'model':<9}{'P':>6}{'R':>6}{'F':>6}{'MOTA':>8}{'IDF1':>6}{'IDs':>5}{'FP':>6}{'FN':>6}{'count':>8}{'ms':>7}"
    print(head)
    print("-" * len(head))
    total = {n: {"m": score.MaskScore(), "gt": 0, "hyp": 0, "err": 0, "idtp": 0.0, "ids": 0, "fp": 0, "fn": 0,
                 "count": 0, "truth": 0, "ms": 0.0, "fsum": 0.0} for n in names}  # fmt: skip
    for cat in cats:
        for n in names:
            r = all_results[cat][n]
            m, t = r["masks"], r["tracks"]
            print(
                f"{cat:<13}{n:<9}{fmt(m and m.precision, '.3f', 6)}{fmt(m and m.recall, '.3f', 6)}"
                f"{fmt(m and m.f, '.3f', 6)}{t.mota:8.3f}{t.idf1:6.3f}{t.switches:5d}{t.fp:6d}{t.fn:6d}"
                f"{str(r['count']) + '/' + str(r['truth_count']):>8}{fmt(r['ms'] if m else None, '.2f', 7)}"
            )
            a = total[n]
            if m:
                a["m"] += m
                a["fsum"] += m.f
            a["gt"] += t.gt
            a["hyp"] += t.hyp
            a["err"] += t.fp + t.fn + t.switches
            a["idtp"] += t.idf1 * (t.gt + t.hyp) / 2
            a["ids"] += t.switches
            a["fp"] += t.fp
            a["fn"] += t.fn
            a["count"] += r["count"]
            a["truth"] += r["truth_count"]
            a["ms"] += r["ms"]
        print()
    print("overall (masks and boxes summed over the scenes; mean F of the categories in brackets)")
    for n in names:
        a = total[n]
        m = a["m"] if n != "truth" else None
        mota = 1 - a["err"] / a["gt"] if a["gt"] else 0.0
        idf1 = 2 * a["idtp"] / (a["gt"] + a["hyp"]) if a["gt"] + a["hyp"] else 0.0
        mean_f = f" [{a['fsum'] / len(cats):.3f}]" if m else ""
        print(
            f"{'all':<13}{n:<9}{fmt(m and m.precision, '.3f', 6)}{fmt(m and m.recall, '.3f', 6)}"
            f"{fmt(m and m.f, '.3f', 6)}{mota:8.3f}{idf1:6.3f}{a['ids']:5d}{a['fp']:6d}{a['fn']:6d}"
            f"{str(a['count']) + '/' + str(a['truth']):>8}{fmt(a['ms'] / len(cats) if m else None, '.2f', 7)}{mean_f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
