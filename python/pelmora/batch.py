"""pelmora-batch: pelmora-track over many inputs at once, on a Dask cluster.

    python3 -m pelmora.batch [--scheduler ADDRESS] --out DIR [OPTIONS] INPUT...

Each input (a video file or a mask folder) is one Dask task. The worker that
runs it writes DIR/<input file name>.jsonl, the events pelmora-track writes
for that input with the same options (--line and --zone add the counting
records); --report adds the HTML report beside it. Without --scheduler a
local cluster of worker processes runs on this machine.

An output is written under a hidden temporary name and renamed when
complete: a file of that name is always whole. Beside it the worker leaves
DIR/.<input file name>.row.json, the output's row of the summary, renamed
before the output. DIR/summary.csv is made from these: one row per complete
output in DIR (whichever run made it), then the inputs that failed or
were not run and have no output. Inputs whose output exists are skipped unless
--force, so an interrupted batch resumes where it was.
From Python:

    rows = pelmora.batch.track_videos(["a.avi", "b.avi"], "out", min_size=5)
"""

from __future__ import annotations

import argparse
import csv
import inspect
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import typing
import uuid
from concurrent.futures import CancelledError
import collections.abc
import contextlib

from ._motion import Motion as _Motion
from ._pelmora import Tracker as _Tracker

__all__ = ["track_videos", "track_one", "main", "BatchError", "SchedulerLost", "OPTIONS", "FIELDS",
           "DEFAULT_MAX_PIXELS", "LARGEST_MAX_PIXELS"]

# pelmora-track's --max-pixels: its default and the most it takes (the test
# holds these to the tool's --help).
DEFAULT_MAX_PIXELS = 100_000_000
LARGEST_MAX_PIXELS = 1 << 30
# pelmora-track's --motion-* options by pelmora.Motion's keywords.
_MOTION = {"warmup": "motion_warmup", "period": "motion_period", "factor": "motion_sensitivity",
           "floor": "motion_floor", "jitter": "motion_jitter", "stopped": "motion_stopped",
           "global_change": "motion_global"}
MOTIONS = ("pelmora", "mog2")
# pelmora-track's tracker and motion options, with its defaults: the
# tracker's and our motion model's are the library's, as pelmora.Tracker's
# and pelmora.Motion's signatures give them; bg_history and bg_threshold
# are MOG2's (motion="mog2").
OPTIONS: dict[str, int | float | str] = {
    **{name: p.default for name, p in inspect.signature(_Tracker).parameters.items()},
    "motion": "pelmora",
    **{_MOTION[name]: p.default for name, p in inspect.signature(_Motion).parameters.items()},
    "bg_history": 500,
    "bg_threshold": 16.0,
    "fps": 25.0,
    "frames": 0,
    "max_pixels": DEFAULT_MAX_PIXELS,
}
FIELDS = ["input", "frames", "duration", "tracks", "splits", "merges", "seconds", "worker", "status"]
SUMMARY = "summary.csv"
_TEMP = ".pelmora-batch-"  # prefix of every file a run writes before it is complete
_ROW = ".row.json"  # DIR/.<input file name>.row.json: a complete output's summary row
_TRACKER = ("min_separation", "min_size", "min_history", "hold_time", "velocity_update")


class BatchError(Exception):
    """A batch that cannot start (bad inputs or options, workers without pelmora)."""


class SchedulerLost(BatchError):
    """The scheduler went away mid-run; `rows` are this run's rows so far
    (the inputs it did not finish are "not run")."""

    def __init__(self, message: str, rows: list[dict]):
        super().__init__(message)
        self.rows = rows


class SummaryError(BatchError):
    """summary.csv could not be written; `rows` are this run's rows."""

    def __init__(self, message: str, rows: list[dict]):
        super().__init__(message)
        self.rows = rows


class _Cancelled(Exception):
    pass


class _OutputError(Exception):
    """Writing into the output folder failed: the folder's fault, not the input's."""

    def __init__(self, path: str, error: OSError):
        super().__init__(f"cannot write {path} ({error.strerror or error})")


def output_name(path: str) -> str:
    """DIR/<this>: the input's file or folder name and .jsonl."""
    return os.path.basename(os.path.normpath(os.fspath(path))) + ".jsonl"


def _row_name(output: str) -> str:
    return "." + output[:-len(".jsonl")] + _ROW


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


class _Tally:
    """Tracks, splits and merges as pelmora-track counts them: every id
    seen, again after it ended. Fed the records of the events file."""

    def __init__(self) -> None:
        self.seen: set[int] = set()
        self.tracks = self.splits = self.merges = 0
        self.frame = -1
        self.ended: list[int] = []

    def add(self, d: dict) -> None:
        kind = d.get("event")
        if kind not in ("update", "split", "merge", "remove"):
            return
        if d.get("frame", self.frame) != self.frame:
            # An id removed in one frame counts again when it comes back later.
            self.seen.difference_update(self.ended)
            self.ended.clear()
            self.frame = d.get("frame", self.frame)
        if kind == "remove":
            self.ended.append(d["id"])
            return
        for i in (d["id"], *d.get("into", ()), *d.get("from", ())):
            if i not in self.seen:
                self.seen.add(i)
                self.tracks += 1
        self.splits += kind == "split"
        self.merges += kind == "merge"


def _definitions(texts: collections.abc.Iterable[str], kind: str) -> list[tuple[str, list[tuple[int, int]]]]:
    """NAME=X1,Y1,... as pelmora-track's --line and --zone take them, checked
    by pelmora.Line and Zone; ValueError names the option and says why."""
    import re

    import pelmora

    out = []
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"{kind}s are given as NAME=X1,Y1,... strings, not {type(text).__name__}")
        name, eq, numbers = text.partition("=")
        where = f"--{kind} {text}"
        if not eq:
            raise ValueError(f"{where}: expected NAME=" + ("X1,Y1,X2,Y2" if kind == "line" else "X1,Y1,X2,Y2,X3,Y3[,...]"))
        values = []
        for v in numbers.split(","):
            if not re.fullmatch(r"[+-]?[0-9]+", v.strip()):
                raise ValueError(f'{where}: "{v}" is not a number')
            values.append(int(v))
        if kind == "line" and len(values) != 4:
            raise ValueError(f"{where}: a line takes 4 numbers (X1,Y1,X2,Y2), got {len(values)}")
        if kind == "zone" and len(values) % 2:
            raise ValueError(f"{where}: a zone takes pairs of numbers (X,Y), got {len(values)}")
        points = list(zip(values[0::2], values[1::2]))
        try:
            if kind == "line":
                pelmora.Line(name, *points)
            else:
                pelmora.Zone(name, points)
        except (ValueError, TypeError, OverflowError) as e:
            raise ValueError(f"{where}: {e}") from None
        out.append((name, points))
    return out


def _counter(counting: dict | None):
    if not counting or not (counting["lines"] or counting["zones"]):
        return None
    import pelmora

    return pelmora.Counter(lines=[pelmora.Line(n, *p) for n, p in counting["lines"]],
                           zones=[pelmora.Zone(n, p) for n, p in counting["zones"]])


def track_one(path: str, out_dir: str, options: dict, run: str, report: bool = False,
              counting: dict | None = None) -> dict:
    """One input on this machine: its events to out_dir, its summary row
    returned. An input that cannot be read gives a row whose status says
    why; nothing of it is left in out_dir then; a folder that cannot be
    written gives a row whose status names the output. The Dask task of
    the batch; counting is {"lines": [(name, points)], "zones": [...]}."""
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
    temp_row = os.path.join(out_dir, attempt + _row_name(name))
    cancel = os.path.join(out_dir, f"{_TEMP}{run}.cancel")
    limit = options.get("max_pixels", DEFAULT_MAX_PIXELS)
    counter = _counter(counting)
    defs = counting or {"lines": [], "zones": []}
    out: io.TextIOBase | None = None

    def emit(text: str) -> None:
        assert out is not None
        try:
            out.write(text)
        except OSError as e:
            raise _OutputError(os.path.join(out_dir, name), e) from None

    try:
        # Images and frames over the limit are refused before they are decoded, as pelmora-track does.
        source = open_input(path, motion=options.get("motion", "pelmora"),
                            motion_options={k: options[t] for k, t in _MOTION.items() if t in options},
                            bg_history=options["bg_history"], bg_threshold=options["bg_threshold"],
                            fps=options["fps"], frames=options["frames"], max_pixels=limit)
        tracker = pelmora.Tracker(*(options[k] for k in _TRACKER))
        tally = _Tally()
        first: int | None = None
        last: int | None = None
        n = 0
        try:
            out = open(temp, "w", encoding="utf-8")
        except OSError as e:
            raise _OutputError(os.path.join(out_dir, name), e) from None
        for n, (mask, time_ns) in enumerate(source):
            if n % 32 == 0 and os.path.exists(cancel):
                raise _Cancelled()
            if first is None:
                scene = scene_record(mask, time_ns)
                if counter is not None:
                    for kind in ("lines", "zones"):
                        scene[kind] = [{"name": d, "points": [list(q) for q in p]} for d, p in defs[kind]]
                emit(json.dumps(scene, separators=(",", ":")) + "\n")
            frame = tracker.analyze(mask, time_ns)
            first = time_ns if first is None else first
            last = time_ns
            lines = []
            for event in frame:
                d = {"frame": n, "time_ns": time_ns, **event.as_dict()}
                tally.add(d)
                lines.append(json.dumps(d, separators=(",", ":")))
            if counter is not None:
                lines += [json.dumps(d, separators=(",", ":")) for d in counter.update(frame)]
            if lines:
                emit("\n".join(lines) + "\n")
        frames = n + 1 if first is not None else 0
        try:
            out.close()
        except OSError as e:
            raise _OutputError(os.path.join(out_dir, name), e) from None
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
        covered = (last - first) / 1e9 + 1.0 / source.fps if first is not None and last is not None else 0.0
        row.update(frames=frames, tracks=tally.tracks, splits=tally.splits, merges=tally.merges,
                   duration=round(covered, 6))
        if counter is not None:
            row["counts"] = counter.counts
        row["seconds"] = round(time.perf_counter() - start, 3)
        # The row first, the output last: an output's name is the sign that both are whole.
        target = os.path.join(out_dir, name)
        try:
            with open(temp_row, "w", encoding="utf-8") as f:
                json.dump(row, f)
            if report:
                os.replace(html, os.path.join(out_dir, name[:-len(".jsonl")] + ".html"))
            os.replace(temp_row, os.path.join(out_dir, _row_name(name)))
            os.replace(temp, target)
        except OSError as e:
            raise _OutputError(target, e) from None
    except _OutputError as e:
        row["status"] = f"failed: output: {e}"
    except (InputError, OSError) as e:
        row["status"] = "failed: " + (str(e) if isinstance(e, InputError) else f"{path}: {e.strerror or e}")
    finally:
        if out is not None and not out.closed:
            with contextlib.suppress(OSError):
                out.close()
        _remove(temp)
        _remove(html)
        _remove(temp_row)
    if row["status"] != "ok":
        row["seconds"] = round(time.perf_counter() - start, 3)
    return row


def _checked_options(options: dict) -> dict:
    unknown = set(options) - set(OPTIONS)
    if unknown:
        raise TypeError("unknown option(s): " + ", ".join(sorted(unknown)))
    out: dict[str, typing.Any] = dict(OPTIONS)
    for key, value in options.items():
        want = type(OPTIONS[key])
        if want is str:
            if value not in MOTIONS:
                raise ValueError(f"{key} must be one of {', '.join(MOTIONS)}, not {value!r}")
            out[key] = value
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or (want is int and not isinstance(value, int)):
            raise TypeError(f"{key} must be {'an int' if want is int else 'a number'}, not {type(value).__name__}")
        out[key] = want(value)
    # Each model's options go with it only, as pelmora-track has it.
    other = ("bg_history", "bg_threshold") if out["motion"] == "pelmora" else tuple(_MOTION.values())
    for key in other:
        if key in options:
            raise ValueError(f"{key} is an option of motion={'mog2' if out['motion'] == 'pelmora' else 'pelmora'}, "
                             f"and this run has motion={out['motion']}")
    try:
        _Motion(**{k: out[t] for k, t in _MOTION.items()})
    except ValueError as e:
        raise ValueError(f"motion options: {e}") from None
    if out["bg_history"] <= 0:
        raise ValueError("bg_history must be positive")
    if not out["bg_threshold"] >= 0:
        raise ValueError("bg_threshold must be 0 or more")
    if not 1e-6 <= out["fps"] <= 1e6:
        raise ValueError("fps must be within 1e-6 to 1e6")
    if out["frames"] < 0:
        raise ValueError("frames must be 0 (all) or more")
    if not 1 <= out["max_pixels"] <= LARGEST_MAX_PIXELS:
        raise ValueError(f"max_pixels must be within 1 to {LARGEST_MAX_PIXELS}")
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
    """The rows of a summary by output name (how an input is spelled may change)."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            return {output_name(r["input"]): r for r in csv.DictReader(f) if r.get("input")}
    except (OSError, csv.Error, UnicodeDecodeError):
        return {}


def _outputs(out_dir: str) -> list[str]:
    """The complete outputs in out_dir, by name."""
    try:
        names = os.listdir(out_dir)
    except OSError:
        return []
    return sorted(n for n in names if n.endswith(".jsonl") and not n.startswith(".")
                  and os.path.isfile(os.path.join(out_dir, n)))


def _output_row(out_dir: str, name: str) -> dict:
    """A complete output's row: the one its worker left beside it, else
    (an output of an older pelmora-batch) what its events tell."""
    try:
        with open(os.path.join(out_dir, _row_name(name)), encoding="utf-8") as f:
            row = json.load(f)
        if isinstance(row, dict) and row.get("status") == "ok":
            return row
    except (OSError, ValueError):
        pass
    tally = _Tally()
    try:
        with open(os.path.join(out_dir, name), encoding="utf-8") as f:
            for line in f:
                with contextlib.suppress(ValueError):
                    tally.add(json.loads(line))
    except (OSError, UnicodeDecodeError):
        pass
    return dict(input=name[:-len(".jsonl")], tracks=tally.tracks, splits=tally.splits, merges=tally.merges,
                status="ok")


def _summary_rows(out_dir: str, paths: list[str], rows: list[dict | None], old: dict[str, dict]) -> list[dict]:
    """Every complete output of out_dir, from the outputs: this run's
    inputs in their order, then the folder's other outputs; then the rows
    of earlier runs' inputs that still have no output."""
    complete = set(_outputs(out_dir))
    table = []
    named = set()
    for p, r in zip(paths, rows):
        name = output_name(p)
        named.add(name)
        if r is not None and r["status"] != "skipped":
            table.append(r)
        elif name in complete:
            # Skipped, or completed by a worker after this run stopped waiting.
            table.append({**_output_row(out_dir, name), "input": p, "status": "skipped" if r else "ok"})
        else:
            table.append(dict(input=p, status="not run"))
    # The folder's other outputs in the order of the last summary, then new ones by name.
    rank = {name: k for k, name in enumerate(old)}
    for name in sorted(complete - named, key=lambda n: (rank.get(n, len(rank)), n)):
        before = old.get(name, {})
        table.append({**_output_row(out_dir, name), **({"input": before["input"]} if before else {}),
                      "status": "ok"})
    table += [r for name, r in old.items() if name not in complete and name not in named]
    return table


def _count_fields(rows: collections.abc.Iterable[dict]) -> list[str]:
    """The counting columns: NAME:in, NAME:out per line, NAME:enter,
    NAME:exit, NAME:inside per zone, in the order first met."""
    out: dict[str, None] = {}
    for r in rows:
        counts = r.get("counts")
        if isinstance(counts, dict):
            for name, c in counts.items():
                for k in c:
                    out.setdefault(f"{name}:{k}")
        else:
            for k in r:
                if ":" in k and k not in FIELDS:
                    out.setdefault(k)
    return list(out)


def _write_summary(path: str, rows: collections.abc.Sequence[dict], run: str) -> None:
    """Written whole or not at all; OSError when the folder refuses it."""
    counted = _count_fields(rows)
    text = io.StringIO()
    w = csv.DictWriter(text, FIELDS + counted, lineterminator="\n")
    w.writeheader()
    for r in rows:
        flat = {f"{n}:{k}": v for n, c in (r.get("counts") or {}).items() for k, v in c.items()}
        w.writerow({k: flat.get(k, r.get(k, "")) for k in FIELDS + counted})
    temp = os.path.join(os.path.dirname(path), f"{_TEMP}{run}-{SUMMARY}")
    try:
        with open(temp, "w", encoding="utf-8") as f:
            f.write(text.getvalue())
        os.replace(temp, path)
    finally:
        _remove(temp)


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


def _lost(client, error: BaseException | None = None) -> bool:
    """Whether the scheduler has gone. A result's gather that broke on the
    connection (CommClosedError) can come before the client sees the loss:
    give the client a moment to notice it rather than blame the input."""
    if getattr(client, "status", "running") != "running":
        return True
    if error is None or type(error).__name__ != "CommClosedError":
        return False
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if getattr(client, "status", "running") != "running":
            return True
        time.sleep(0.05)
    return False


def track_videos(inputs: collections.abc.Iterable[str], out_dir: str, *, client=None, force: bool = False,
                 report: bool = False, retries: int = 2, workers: int | None = None, progress: bool = False,
                 lines: collections.abc.Iterable[str] = (), zones: collections.abc.Iterable[str] = (),
                 **options) -> list[dict]:
    """Tracks every input in a task of its own on the Dask cluster of
    `client` (None: a local cluster of `workers` processes, one per core by
    default, for this call) and writes out_dir/<input name>.jsonl and
    out_dir/summary.csv. Returns this run's rows in input order (status
    "ok", "skipped" for an output that exists without force, or "failed: ...";
    a row has "counts" with lines or zones). Options: pelmora-track's
    tracker and background options (min_separation, min_size, min_history,
    hold_time, velocity_update, motion ("pelmora", the default, or "mog2"),
    motion_warmup, motion_period, motion_sensitivity, motion_floor,
    motion_jitter, motion_stopped and motion_global (pelmora's), bg_history
    and bg_threshold (mog2's), fps, frames) and max_pixels; lines and zones as its --line and --zone take them
    ("door=0,120,320,120"). Raises BatchError before any work for two
    inputs of one file name or workers without pelmora, SchedulerLost when
    the scheduler goes away mid-run, SummaryError when summary.csv cannot be
    written (after the work); KeyboardInterrupt cancels the remaining tasks
    and leaves only complete outputs."""
    opts = _checked_options(options)
    line_defs, zone_defs = _definitions(lines, "line"), _definitions(zones, "zone")
    counting = {"lines": line_defs, "zones": zone_defs} if line_defs or zone_defs else None
    if counting:
        try:
            _counter(counting)  # names shared by a line and a zone
        except ValueError as e:
            raise ValueError(f"--line/--zone: {e}") from None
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
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise BatchError(f"cannot make the output folder {out_dir} ({e.strerror or e})") from None
    old = _read_summary(os.path.join(out_dir, SUMMARY))
    rows: list[dict | None] = [None] * len(paths)
    todo = []
    for i, p in enumerate(paths):
        done = os.path.exists(os.path.join(out_dir, output_name(p))) and (
            not report or os.path.exists(os.path.join(out_dir, output_name(p)[:-len(".jsonl")] + ".html")))
        if done and not force:
            rows[i] = {**_output_row(out_dir, output_name(p)), "input": p, "status": "skipped"}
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
    lost = False
    try:
        if todo:
            from distributed import as_completed

            _check_workers(client)
            for i in todo:
                # By absolute path: a worker's folder may be another one.
                f = client.submit(track_one, os.path.abspath(paths[i]), out_dir, opts, run, report, counting,
                                  key=f"pelmora-{run}-{i}",
                                  retries=retries, pure=False)
                futures[f] = i
            for f in as_completed(futures):
                i = futures[f]
                try:
                    row = dict(f.result(), input=paths[i])
                except CancelledError:
                    # Only the scheduler's going away cancels the batch's futures here.
                    lost = lost or _lost(client)
                    if lost:
                        break
                    continue
                except Exception as e:  # noqa: BLE001 - the input's row says what happened
                    if _lost(client, e):
                        lost = True
                        break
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
        with contextlib.suppress(OSError):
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
        problem = None
        if any(r is not None for r in rows) or lost:
            try:
                _write_summary(os.path.join(out_dir, SUMMARY), _summary_rows(out_dir, paths, rows, old), run)
            except OSError as e:
                problem = f"cannot write {os.path.join(out_dir, SUMMARY)} ({e.strerror or e})"
    finished = [r for r in rows if r is not None]
    if lost:
        complete = set(_outputs(out_dir))
        missing = sum(r is None and output_name(p) not in complete for r, p in zip(rows, paths))
        message = (f"lost the scheduler mid-run: {missing} of {len(paths)} inputs not run (run again to go on)")
        if problem:
            message += f"; {problem}"
        raise SchedulerLost(message, finished)
    if problem:
        raise SummaryError(problem, finished)
    return finished


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="pelmora-batch",
        description="Tracks many videos or mask folders at once on a Dask cluster: one task per input, each "
                    "writing DIR/<input name>.jsonl (the events pelmora-track writes) and a row of "
                    "DIR/summary.csv.",
        epilog="Inputs whose output exists are skipped unless --force. DIR/summary.csv describes every complete "
               "output in DIR, and the inputs of this run that failed or were not run. Exit status: 0 all done, "
               "1 some inputs failed (named on standard error) or the summary could not be written, 2 bad "
               "arguments or workers without pelmora, 3 the scheduler was lost mid-run, 130 interrupted.")
    ap.add_argument("inputs", nargs="+", metavar="INPUT", help="video file or folder of mask images")
    ap.add_argument("--out", required=True, metavar="DIR", help="folder of the outputs (made if missing)")
    ap.add_argument("--scheduler", metavar="ADDRESS",
                    help="Dask scheduler to use, tcp://HOST:PORT (default: a local cluster on this machine)")
    ap.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster (default: cores)")
    ap.add_argument("--retries", type=int, default=2, metavar="N", help="runs of a failed task again (default 2)")
    ap.add_argument("--report", action="store_true", help="also write each input's HTML report beside its events")
    ap.add_argument("--force", action="store_true", help="track inputs whose output exists again")
    ap.add_argument("--line", action="append", default=[], metavar="NAME=X1,Y1,X2,Y2",
                    help="count crossings of the line, as pelmora-track's (repeatable); counts in the summary")
    ap.add_argument("--zone", action="append", default=[], metavar="NAME=X1,Y1,X2,Y2,X3,Y3[,...]",
                    help="count visits of the polygon zone, as pelmora-track's (repeatable); counts in the summary")
    for key, default in OPTIONS.items():
        if isinstance(default, str):
            ap.add_argument("--" + key, choices=MOTIONS, default=default,
                            help=f"motion model of video inputs, as pelmora-track's (default {default})")
            continue
        ap.add_argument("--" + key.replace("_", "-"), type=type(default), default=None,
                        metavar="N" if isinstance(default, int) else "X", help=f"as pelmora-track's (default {default if isinstance(default, int) else f'{default:g}'})")
    return ap


def main(argv: collections.abc.Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # Only what was given: the other model's options are refused when given.
    options = {k: getattr(args, k) for k in OPTIONS if getattr(args, k) is not None}
    client = None
    status = 0
    problem = None
    try:
        if args.scheduler:
            import logging

            from distributed import Client

            try:
                client = Client(args.scheduler, timeout=10)
            except (OSError, TimeoutError) as e:
                raise BatchError(f"cannot reach the scheduler {args.scheduler} ({e})") from None
            # A lost scheduler is said once below, not in the client's tracebacks
            # of its reconnection (logged by the client and distributed's log_errors).
            for name in ("distributed.client", "distributed.utils"):
                logging.getLogger(name).setLevel(logging.CRITICAL)
        rows = track_videos(args.inputs, args.out, client=client, force=args.force, report=args.report,
                            retries=args.retries, workers=args.workers, progress=sys.stderr.isatty(),
                            lines=args.line, zones=args.zone, **options)
    except SchedulerLost as e:
        if client is not None:
            import logging

            # Closing cancels the client's reconnection, which logs the
            # cancellation's traceback; the loss is said once, here.
            logging.disable(logging.ERROR)
            try:
                client.close()
            finally:
                logging.disable(logging.NOTSET)
            client = None
        where = f" {args.scheduler}" if args.scheduler else ""
        print(f"pelmora-batch: {str(e).replace('the scheduler', 'the scheduler' + where, 1)}", file=sys.stderr)
        return 3
    except SummaryError as e:
        rows, problem = e.rows, str(e)
    except (BatchError, TypeError, ValueError) as e:
        print(f"pelmora-batch: {e}", file=sys.stderr)
        return 2
    except ImportError as e:
        print(f"pelmora-batch: needs Dask distributed (python3-distributed): {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        named = {output_name(p) for p in args.inputs}
        done = [n for n in _outputs(args.out) if n in named]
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
    where = f"summary in {os.path.join(args.out, SUMMARY)}" if problem is None else "no summary"
    print(f"pelmora-batch: {done} tracked ({frames} frames), {skipped} skipped, {len(failed)} failed; {where}",
          file=sys.stderr)
    for r in failed:
        reason = r["status"][len("failed: "):]
        named = reason if r["input"] in reason else f"{r['input']}: {reason}"
        print(f"pelmora-batch: failed: {named}", file=sys.stderr)
        status = 1
    if problem is not None:
        print(f"pelmora-batch: {problem}", file=sys.stderr)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
