"""pelmora-batch: pelmora-track over many inputs at once, on a Dask cluster.

    python3 -m pelmora.batch [--scheduler ADDRESS] --out DIR [OPTIONS] INPUT...

Each input (a video file or a mask folder) is one Dask task. The worker that
runs it writes DIR/<input file name>.jsonl, the events pelmora-track writes
for that input with the same options; --report adds the HTML report beside
it. DIR/summary.csv gets one row per input. Without --scheduler a local
cluster of worker processes runs on this machine.

An output is written under a hidden temporary name and renamed when
complete: a file of that name is always whole. Inputs whose output exists
are skipped unless --force, so an interrupted batch resumes where it was.
From Python:

    rows = pelmora.batch.track_videos(["a.avi", "b.avi"], "out", min_size=5)
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import uuid
import collections.abc

__all__ = ["track_videos", "track_one", "main", "BatchError", "OPTIONS", "FIELDS"]

# pelmora-track's tracker and background options, with its defaults.
OPTIONS: dict[str, int | float] = {
    "min_separation": 9,
    "min_size": 3,
    "min_history": 0,
    "hold_time": 8,
    "velocity_update": 0.1,
    "bg_history": 500,
    "bg_threshold": 16.0,
    "fps": 25.0,
    "frames": 0,
}
FIELDS = ["input", "frames", "duration", "tracks", "splits", "merges", "seconds", "worker", "status"]
SUMMARY = "summary.csv"
_TEMP = ".pelmora-batch-"  # prefix of every file a run writes before it is complete
_TRACKER = ("min_separation", "min_size", "min_history", "hold_time", "velocity_update")


class BatchError(Exception):
    """A batch that cannot start (bad inputs or options, workers without pelmora)."""


class _Cancelled(Exception):
    pass


def output_name(path: str) -> str:
    """DIR/<this>: the input's file or folder name and .jsonl."""
    return os.path.basename(os.path.normpath(os.fspath(path))) + ".jsonl"


def _worker_name() -> str:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return socket.gethostname()


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _tool() -> str | None:
    exe = os.environ.get("PELMORA_TRACK") or shutil.which("pelmora-track")
    return exe if exe and os.access(exe, os.X_OK) else None


def _one_core() -> None:
    """A task is one input on one core; OpenCV's threads and FFmpeg's
    decoder threads would only contend with the other workers' tasks."""
    os.environ.setdefault("OPENCV_FFMPEG_CAPTURE_OPTIONS", "threads;1")
    try:
        import cv2

        cv2.setNumThreads(1)
    except ImportError:
        pass  # open_input says what is missing


def track_one(path: str, out_dir: str, options: dict, run: str, report: bool = False) -> dict:
    """One input on this machine: its events to out_dir, its summary row
    returned. An input that cannot be read gives a row whose status says
    why; nothing of it is left in out_dir then. The Dask task of the batch."""
    import pelmora
    from pelmora.inputs import InputError, open_input, scene_record

    _one_core()

    start = time.perf_counter()
    name = output_name(path)
    row = dict(input=path, frames=0, duration=0.0, tracks=0, splits=0, merges=0, seconds=0.0,
               worker=_worker_name(), status="ok")
    attempt = f"{_TEMP}{run}-{uuid.uuid4().hex[:8]}-"
    temp = os.path.join(out_dir, attempt + name)
    html = os.path.join(out_dir, attempt + name[:-len(".jsonl")] + ".html")
    cancel = os.path.join(out_dir, f"{_TEMP}{run}.cancel")
    try:
        source = open_input(path, bg_history=options["bg_history"], bg_threshold=options["bg_threshold"],
                            fps=options["fps"], frames=options["frames"])
        tracker = pelmora.Tracker(*(options[k] for k in _TRACKER))
        seen: set[int] = set()
        first: int | None = None
        last: int | None = None
        n = tracks = splits = merges = 0
        with open(temp, "w", encoding="utf-8") as out:
            for n, (mask, time_ns) in enumerate(source):
                if n % 32 == 0 and os.path.exists(cancel):
                    raise _Cancelled()
                if first is None:
                    out.write(json.dumps(scene_record(mask, time_ns), separators=(",", ":")) + "\n")
                frame = tracker.analyze(mask, time_ns)
                first = time_ns if first is None else first
                last = time_ns
                ended = []
                lines = []
                for event in frame:
                    d = event.as_dict()
                    kind = d["event"]
                    # Tracks as pelmora-track counts them: every id seen, again after it ended.
                    if kind == "remove":
                        ended.append(event.id)
                    else:
                        for i in (event.id, *event.ids):
                            if i not in seen:
                                seen.add(i)
                                tracks += 1
                        splits += kind == "split"
                        merges += kind == "merge"
                    lines.append(json.dumps({"frame": n, "time_ns": time_ns, **d}, separators=(",", ":")))
                seen.difference_update(ended)
                if lines:
                    out.write("\n".join(lines))
                    out.write("\n")
            frames = n + 1 if first is not None else 0
        if report:
            tool = _tool()
            if tool is None:
                raise InputError("--report needs pelmora-track on the worker (package pelmora-tools)")
            made = subprocess.run([tool, "report", temp, "--output", html, "--quiet"], capture_output=True,
                                  text=True)
            if made.returncode != 0:
                raise InputError("report: " + (made.stderr.strip().splitlines() or ["failed"])[-1])
        if os.path.exists(cancel):
            raise _Cancelled()
        if report:
            os.replace(html, os.path.join(out_dir, name[:-len(".jsonl")] + ".html"))
        os.replace(temp, os.path.join(out_dir, name))
        covered = (last - first) / 1e9 + 1.0 / source.fps if first is not None and last is not None else 0.0
        row.update(frames=frames, tracks=tracks, splits=splits, merges=merges, duration=round(covered, 6))
    except (InputError, OSError) as e:
        row["status"] = "failed: " + (str(e) if isinstance(e, InputError) else f"{path}: {e.strerror or e}")
    finally:
        _remove(temp)
        _remove(html)
    row["seconds"] = round(time.perf_counter() - start, 3)
    return row


def _checked_options(options: dict) -> dict:
    unknown = set(options) - set(OPTIONS)
    if unknown:
        raise TypeError("unknown option(s): " + ", ".join(sorted(unknown)))
    out = dict(OPTIONS)
    for key, value in options.items():
        want = type(OPTIONS[key])
        if isinstance(value, bool) or not isinstance(value, (int, float)) or (want is int and not isinstance(value, int)):
            raise TypeError(f"{key} must be {'an int' if want is int else 'a number'}, not {type(value).__name__}")
        out[key] = want(value)
    if out["bg_history"] <= 0:
        raise ValueError("bg_history must be positive")
    if not out["bg_threshold"] >= 0:
        raise ValueError("bg_threshold must be 0 or more")
    if not 1e-6 <= out["fps"] <= 1e6:
        raise ValueError("fps must be within 1e-6 to 1e6")
    if out["frames"] < 0:
        raise ValueError("frames must be 0 (all) or more")
    return out


def _check_workers(client) -> None:
    """One clear refusal when workers cannot import the package."""
    import pelmora

    # eval, a builtin, reaches every worker by name: this needs nothing installed.
    probe = "__import__('pelmora._pelmora').__version__"
    answers = client.run(eval, probe, on_error="return")
    if not answers:
        raise BatchError("the cluster has no workers")
    bad = {w: a for w, a in answers.items() if isinstance(a, BaseException)}
    if bad:
        reason = next(iter(bad.values()))
        raise BatchError(f"{len(bad)} of {len(answers)} workers cannot import pelmora "
                         f"({type(reason).__name__}: {reason}): install python3-pelmora (or the pelmora wheel) "
                         f"on every worker; first: {sorted(bad)[0]}")
    other = {w: v for w, v in answers.items() if v != pelmora.__version__}
    if other:
        raise BatchError(f"workers run pelmora {sorted(set(other.values()))}, this machine {pelmora.__version__}: "
                         "every worker needs the same version")


def _read_summary(path: str) -> dict[str, dict]:
    try:
        with open(path, newline="", encoding="utf-8") as f:
            return {r["input"]: r for r in csv.DictReader(f) if r.get("input")}
    except (OSError, csv.Error, UnicodeDecodeError):
        return {}


def _write_summary(path: str, rows: collections.abc.Sequence[dict]) -> None:
    text = io.StringIO()
    w = csv.DictWriter(text, FIELDS, lineterminator="\n")
    w.writeheader()
    for r in rows:
        w.writerow({k: r.get(k, "") for k in FIELDS})
    temp = os.path.join(os.path.dirname(path), f"{_TEMP}{uuid.uuid4().hex[:8]}-{SUMMARY}")
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text.getvalue())
    os.replace(temp, path)


class _Progress:
    """inputs done of all and frames per second, on one terminal line."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled, self.done, self.frames = total, enabled, 0, 0
        self.start = time.monotonic()

    def step(self, row: dict) -> None:
        self.done += 1
        self.frames += int(row.get("frames") or 0)
        if self.enabled:
            width = 30
            filled = width * self.done // max(1, self.total)
            rate = self.frames / max(1e-9, time.monotonic() - self.start)
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} inputs, "
                             f"{rate:.0f} frames/s ")
            sys.stderr.flush()

    def end(self) -> None:
        if self.enabled and self.done:
            sys.stderr.write("\n")


def _temporaries(out_dir: str, run: str) -> list[str]:
    try:
        return [n for n in os.listdir(out_dir) if n.startswith(f"{_TEMP}{run}-")]
    except OSError:
        return []


def _clean(out_dir: str, run: str) -> None:
    """Whatever a worker of this run left before completing it (a killed
    one), and the run's cancel mark."""
    for n in _temporaries(out_dir, run) + [f"{_TEMP}{run}.cancel"]:
        _remove(os.path.join(out_dir, n))


def track_videos(inputs: collections.abc.Iterable[str], out_dir: str, *, client=None, force: bool = False, report: bool = False,
                 retries: int = 2, workers: int | None = None, progress: bool = False, **options) -> list[dict]:
    """Tracks every input in a task of its own on the Dask cluster of
    `client` (None: a local cluster of `workers` processes, one per core by
    default, for this call) and writes out_dir/<input name>.jsonl and
    out_dir/summary.csv. Returns the summary rows in input order (status
    "ok", "skipped" for an output that exists without force, or "failed: ...").
    Options: pelmora-track's tracker and background options (min_separation,
    min_size, min_history, hold_time, velocity_update, bg_history,
    bg_threshold, fps, frames). Raises BatchError before any work for two
    inputs of one file name or workers without pelmora; KeyboardInterrupt
    cancels the remaining tasks and leaves only complete outputs."""
    opts = _checked_options(options)
    paths = [os.fspath(p) for p in inputs]
    if not paths:
        raise BatchError("no inputs")
    by_name: dict[str, str] = {}
    for p in paths:
        n = output_name(p)
        if n in by_name:
            raise BatchError(f"two inputs would both write {n}: {by_name[n]} and {p} (rename one)")
        by_name[n] = p
    if not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be an int, 0 or more")
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    old = _read_summary(os.path.join(out_dir, SUMMARY))
    rows: list[dict | None] = [None] * len(paths)
    todo = []
    for i, p in enumerate(paths):
        done = os.path.exists(os.path.join(out_dir, output_name(p))) and (
            not report or os.path.exists(os.path.join(out_dir, output_name(p)[:-len(".jsonl")] + ".html")))
        if done and not force:
            before = old.get(p, {})
            rows[i] = {**{k: before.get(k, "") for k in FIELDS}, "input": p, "status": "skipped"}
        else:
            todo.append(i)

    own = None
    if client is None and todo:
        from distributed import Client, LocalCluster

        count = workers or os.cpu_count() or 1
        own = LocalCluster(n_workers=min(count, len(todo)), threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=50)
        client = Client(own)
    run = uuid.uuid4().hex[:12]
    bar = _Progress(len(todo), progress)
    futures = {}
    try:
        if todo:
            from distributed import as_completed

            _check_workers(client)
            for i in todo:
                # By absolute path: a worker's folder may be another one.
                f = client.submit(track_one, os.path.abspath(paths[i]), out_dir, opts, run, report,
                                  key=f"pelmora-{run}-{i}",
                                  retries=retries, pure=False)
                futures[f] = i
            for f in as_completed(futures):
                i = futures[f]
                try:
                    row = dict(f.result(), input=paths[i])
                except Exception as e:  # noqa: BLE001 - the input's row says what happened
                    reason = f"{type(e).__name__}: {e}"
                    if isinstance(e, ImportError):
                        reason = f"a worker cannot import pelmora ({e})"
                    row = dict(input=paths[i], frames=0, duration=0.0, tracks=0, splits=0, merges=0, seconds=0.0,
                               worker="", status="failed: " + reason)
                rows[i] = row
                bar.step(row)
    except KeyboardInterrupt:
        # The running tasks see the mark within a few frames and stop
        # without output (Dask cannot stop a running task); the others never
        # start. Their temporary files going is the sign that they stopped.
        open(os.path.join(out_dir, f"{_TEMP}{run}.cancel"), "w").close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and _temporaries(out_dir, run):
            time.sleep(0.05)
        # Results of tasks that completed meanwhile are on their way.
        def arriving():
            return [f for f, i in futures.items() if rows[i] is None and f.status == "pending"
                    and os.path.exists(os.path.join(out_dir, output_name(paths[i])))]
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and arriving():
            time.sleep(0.02)
        for f, i in futures.items():
            if rows[i] is None and f.status == "finished":
                rows[i] = dict(f.result(), input=paths[i])
        client.cancel(list(futures))
        raise
    finally:
        bar.end()
        if own is not None:
            client.close()
            own.close()
        _clean(out_dir, run)
        finished = [r for r in rows if r is not None]
        if finished:
            _write_summary(os.path.join(out_dir, SUMMARY),
                           [r if r is not None else dict(input=p, status="not run") for r, p in zip(rows, paths)])
    return [r for r in rows if r is not None]


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="pelmora-batch",
        description="Tracks many videos or mask folders at once on a Dask cluster: one task per input, each "
                    "writing DIR/<input name>.jsonl (the events pelmora-track writes) and a row of "
                    "DIR/summary.csv.",
        epilog="Inputs whose output exists are skipped unless --force. Exit status: 0 all done, 1 some inputs "
               "failed (named on standard error), 2 bad arguments or workers without pelmora, 130 interrupted.")
    ap.add_argument("inputs", nargs="+", metavar="INPUT", help="video file or folder of mask images")
    ap.add_argument("--out", required=True, metavar="DIR", help="folder of the outputs (made if missing)")
    ap.add_argument("--scheduler", metavar="ADDRESS",
                    help="Dask scheduler to use, tcp://HOST:PORT (default: a local cluster on this machine)")
    ap.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: cores)")
    ap.add_argument("--retries", type=int, default=2, metavar="N", help="runs of a failed task again (default 2)")
    ap.add_argument("--report", action="store_true", help="also write each input's HTML report beside its events")
    ap.add_argument("--force", action="store_true", help="track inputs whose output exists again")
    for key, default in OPTIONS.items():
        ap.add_argument("--" + key.replace("_", "-"), type=type(default), default=default,
                        metavar="N" if isinstance(default, int) else "X", help=f"as pelmora-track's (default {default:g})")
    return ap


def main(argv: collections.abc.Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    options = {k: getattr(args, k) for k in OPTIONS}
    client = None
    status = 0
    try:
        if args.scheduler:
            from distributed import Client

            try:
                client = Client(args.scheduler, timeout=10)
            except (OSError, TimeoutError) as e:
                raise BatchError(f"cannot reach the scheduler {args.scheduler} ({e})") from None
        rows = track_videos(args.inputs, args.out, client=client, force=args.force, report=args.report,
                            retries=args.retries, workers=args.workers, progress=sys.stderr.isatty(), **options)
    except (BatchError, TypeError, ValueError) as e:
        print(f"pelmora-batch: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        print(f"pelmora-batch: needs Dask distributed (python3-distributed): {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        done = [r for r in _read_summary(os.path.join(args.out, SUMMARY)).values()
                if r.get("status") in ("ok", "skipped")]
        print(f"pelmora-batch: interrupted; {len(done)} of {len(args.inputs)} inputs finished "
              "(run again to go on)", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
    failed = [r for r in rows if r["status"].startswith("failed")]
    done = sum(r["status"] == "ok" for r in rows)
    skipped = sum(r["status"] == "skipped" for r in rows)
    frames = sum(int(r["frames"] or 0) for r in rows if r["status"] == "ok")
    print(f"pelmora-batch: {done} tracked ({frames} frames), {skipped} skipped, {len(failed)} failed; "
          f"summary in {os.path.join(args.out, SUMMARY)}", file=sys.stderr)
    for r in failed:
        reason = r["status"][len("failed: "):]
        named = reason if r["input"] in reason else f"{r['input']}: {reason}"
        print(f"pelmora-batch: failed: {named}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
