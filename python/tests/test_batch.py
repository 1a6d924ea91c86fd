"""pelmora.batch on real Dask clusters: a LocalCluster of two worker
processes, and dask-scheduler with dask-worker processes on 127.0.0.1. Every
output equals pelmora-track's events for its input, faults leave only
complete outputs, and the account names what failed."""

import contextlib
import csv
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import tool

distributed = pytest.importorskip("distributed")
import dask  # noqa: E402 - with distributed
pytest.importorskip("cv2")
from pelmora import batch  # noqa: E402 - after the skips

DATA = Path("/usr/share/doc/opencv-doc/examples/data")
# Away from the defaults, under pelmora-track's names (our motion model, the default).
OPTIONS = dict(min_size=5, hold_time=4, velocity_update=0.25, motion_warmup=5, motion_sensitivity=3)
# MOG2 on request, its options away from its defaults.
MOG2 = dict(min_size=5, hold_time=4, velocity_update=0.25, motion="mog2", bg_history=200, bg_threshold=20.0)
TEMP = ".pelmora-batch-"


def tool_args(options):
    out = []
    for k, v in options.items():
        out += ["--" + k.replace("_", "-"), str(v)]
    return out


def events(path):
    """The records of a JSON Lines file (the scene, then the events), by value."""
    return list(map(json.loads, Path(path).read_text().splitlines()))


def cut(source, start, seconds, target):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", str(start), "-t", str(seconds), "-i", str(source),
                    "-c:v", "mjpeg", "-q:v", "3", "-an", str(target)], check=True)
    return str(target)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Short videos (parts of the sample videos and one whole), a mask folder,
    and pelmora-track's events for each with OPTIONS."""
    exe = tool()
    for name in ("vtest.avi", "tree.avi", "Megamind.avi"):
        if not (DATA / name).exists():
            pytest.skip(f"{DATA / name} missing (package opencv-doc)")
    d = tmp_path_factory.mktemp("inputs")
    videos = [cut(DATA / "vtest.avi", 0, 3, d / "vtest-0.avi"), cut(DATA / "vtest.avi", 40, 3, d / "vtest-40.avi"),
              cut(DATA / "tree.avi", 5, 4, d / "tree-5.avi"), cut(DATA / "Megamind.avi", 2, 2.5, d / "megamind.avi")]
    masks = d / "vtest-60-masks"
    subprocess.run([exe, cut(DATA / "vtest.avi", 60, 3, d / "vtest-60.avi"), "--quiet", "--mask-dir", str(masks),
                    "--events", os.devnull], check=True)
    paths = videos + [str(masks)]
    expected = {}
    for p in paths:
        out = subprocess.run([exe, p, "--quiet"] + tool_args(OPTIONS), capture_output=True, text=True,
                             check=True).stdout
        expected[p] = [d for d in map(json.loads, out.splitlines())]
        assert len(expected[p]) > 20, p
    broken = d / "broken.avi"
    broken.write_bytes(b"RIFF\x00\x00\x00\x00AVI LIST" + bytes(range(256)) * 8)
    return paths, expected, str(broken)


@pytest.fixture(scope="module", autouse=True)
def dask_space(tmp_path_factory):
    """Dask's scratch folder (its workers' spill space and locks) in the tests' own."""
    space = tmp_path_factory.mktemp("dask")
    with dask.config.set({"temporary-directory": str(space)}):
        yield str(space)


@pytest.fixture(scope="module")
def client(dask_space):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50, local_directory=dask_space) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def summary(out):
    with open(out / "summary.csv", newline="") as f:
        return list(csv.DictReader(f))


def assert_outputs_equal_tool(out, paths, expected):
    for p in paths:
        assert events(out / batch.output_name(p)) == expected[p], p
    left = [n for n in os.listdir(out) if n.startswith(TEMP)]
    assert not left, left


def test_local_cluster_equals_pelmora_track_and_only_the_broken_input_fails(inputs, client, tmp_path):
    paths, expected, broken = inputs
    out = tmp_path / "out"
    rows = batch.track_videos(paths + [broken], out, client=client, **OPTIONS)
    assert [r["input"] for r in rows] == paths + [broken]
    assert_outputs_equal_tool(out, paths, expected)
    assert not (out / "broken.avi.jsonl").exists()
    table = summary(out)
    assert [r["input"] for r in table] == paths + [broken] and list(table[0]) == batch.FIELDS
    workers = set(client.scheduler_info()["workers"])
    for r, p in zip(table[:-1], paths):
        assert r["status"] == "ok" and r["worker"] in workers, r
        exp = expected[p]
        assert int(r["frames"]) == exp[-1]["frame"] + 1 or int(r["frames"]) > exp[-1]["frame"]
        assert int(r["splits"]) == sum(e["event"] == "split" for e in exp)
        assert int(r["merges"]) == sum(e["event"] == "merge" for e in exp)
        assert int(r["tracks"]) >= len({e["id"] for e in exp if e["event"] == "update"}) > 0
        assert float(r["duration"]) > 0 and float(r["seconds"]) > 0
    assert table[-1]["status"].startswith("failed: ") and "broken.avi: not a video that can be decoded" in \
        table[-1]["status"], table[-1]

    # Again: every complete output is skipped and kept; the failed input is tried again.
    stamps = {p: os.stat(out / batch.output_name(p)).st_mtime_ns for p in paths}
    again = batch.track_videos(paths + [broken], out, client=client, **OPTIONS)
    assert [r["status"] for r in again[:-1]] == ["skipped"] * len(paths)
    assert again[-1]["status"].startswith("failed")
    assert {p: os.stat(out / batch.output_name(p)).st_mtime_ns for p in paths} == stamps
    assert [r["frames"] for r in summary(out)[:-1]] == [r["frames"] for r in table[:-1]], "kept from the first run"
    forced = batch.track_videos(paths[:1], out, client=client, force=True, **OPTIONS)
    assert forced[0]["status"] == "ok"
    assert_outputs_equal_tool(out, paths, expected)


def test_the_command_names_failures_and_refuses_bad_batches_before_any_work(inputs, client, tmp_path, capsys):
    paths, expected, broken = inputs
    address = client.scheduler.address
    out = tmp_path / "out"
    assert batch.main(["--scheduler", address, "--out", str(out), paths[0], broken] + tool_args(OPTIONS)) == 1
    err = capsys.readouterr().err
    assert "1 tracked" in err and "1 failed" in err
    assert f"pelmora-batch: failed: {broken}: not a video that can be decoded" in err
    assert events(out / batch.output_name(paths[0])) == expected[paths[0]]

    # --report: the page beside the events; progress on request (a terminal).
    pages = tmp_path / "pages"
    rows = batch.track_videos(paths[1:2], pages, client=client, report=True, progress=True)
    assert rows[0]["status"] == "ok"
    page = (pages / (Path(paths[1]).name + ".html")).read_text()
    assert page.lstrip().lower().startswith("<!doctype html")
    assert "1/1 inputs" in capsys.readouterr().err
    assert sorted(os.listdir(pages)) == sorted([batch.output_name(paths[1]), Path(paths[1]).name + ".html",
                                                "." + Path(paths[1]).name + ".row.json", "summary.csv"])

    # Two inputs of one file name: refused before any work, status 2.
    twin = tmp_path / "elsewhere" / Path(paths[1]).name
    twin.parent.mkdir()
    twin.write_bytes(Path(paths[1]).read_bytes())
    fresh = tmp_path / "fresh"
    assert batch.main(["--scheduler", address, "--out", str(fresh), paths[1], str(twin)]) == 2
    assert "two inputs would both write vtest-40.avi.jsonl" in capsys.readouterr().err
    # An output folder that cannot be made: one line, status 2.
    (tmp_path / "file").write_text("")
    assert batch.main(["--scheduler", address, "--out", str(tmp_path / "file" / "out"), paths[1]]) == 2
    err = capsys.readouterr().err
    assert err == f"pelmora-batch: cannot make the output folder {tmp_path / 'file' / 'out'} (Not a directory)\n", err
    assert not fresh.exists() or not os.listdir(fresh)
    with pytest.raises(TypeError, match="unknown option"):
        batch.track_videos(paths, fresh, client=client, min_sise=3)


def listing(folder):
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def wait_for(condition, failure, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, failure
        time.sleep(0.01)


@contextlib.contextmanager
def processes():
    """Started processes, each stopped (and reaped) at the end, also on failure."""
    started = []
    try:
        yield started
    finally:
        for p in started:
            if p.poll() is None:
                p.terminate()
        for p in started:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def start_scheduler(started, tmp_path):
    """dask-scheduler on a port of its own choosing, read back from its
    scheduler file: no port is picked before the server binds it."""
    info = tmp_path / f"scheduler-{len(started)}.json"
    started.append(subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                                     "--dashboard-address", "127.0.0.1:0", "--no-show", "--scheduler-file", str(info)],
                                    cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for(lambda: info.exists() and info.stat().st_size > 0 or started[-1].poll() is not None,
             "dask-scheduler wrote no scheduler file", 30)
    assert started[-1].poll() is None, "dask-scheduler ended"
    for _ in range(100):  # written whole, but perhaps not yet at once
        with contextlib.suppress(json.JSONDecodeError):
            return json.loads(info.read_text())["address"]
        time.sleep(0.05)
    raise AssertionError(f"{info}: not a scheduler file")


def start_worker(started, address, tmp_path, env=None, name=None):
    p = subprocess.Popen(["dask-worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                          "--no-dashboard", "--local-directory", str(tmp_path)] + (["--name", name] if name else []),
                         cwd=tmp_path, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(p)
    return p


def wait_for_workers(client, n):
    client.wait_for_workers(n, timeout=30)


def test_real_scheduler_and_workers_survive_a_killed_worker(inputs, tmp_path):
    paths, expected, _ = inputs
    out = tmp_path / "out"
    env = dict(os.environ)  # PYTHONPATH names the built package: the workers import it
    with processes() as started:
        address = start_scheduler(started, tmp_path)
        doomed = start_worker(started, address, tmp_path, env, name="doomed")
        start_worker(started, address, tmp_path, env)
        with distributed.Client(address, timeout=30) as c:
            wait_for_workers(c, 2)
            victim = next(a for a, w in c.scheduler_info()["workers"].items() if w["name"] == "doomed")
            result = {}
            th = threading.Thread(target=lambda: result.update(rows=batch.track_videos(paths, out, client=c,
                                                                                        **OPTIONS)))
            th.start()
            # Kill the worker while it runs one of the batch's tasks: the
            # scheduler must give that task to another worker.
            held = []

            def running_on_victim():
                held[:] = [k for k in c.processing().get(victim, ()) if str(k).startswith("pelmora-")]
                return held and any(n.startswith(TEMP) for n in listing(out))
            wait_for(running_on_victim, "the doomed worker never ran a task")
            doomed.send_signal(signal.SIGKILL)
            doomed.wait()
            start_worker(started, address, tmp_path, env)
            th.join(timeout=120)
            assert not th.is_alive()
    rows = result["rows"]
    assert [r["status"] for r in rows] == ["ok"] * len(paths), rows
    again = [rows[int(str(k).rsplit("-", 1)[1])] for k in held]
    assert again and all(r["worker"] not in ("", victim) for r in again), (victim, again)
    assert_outputs_equal_tool(out, paths, expected)


def test_workers_without_the_package_fail_with_one_message(inputs, tmp_path, capsys):
    paths, _, _ = inputs
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    probe = subprocess.run([sys.executable, "-c", "import pelmora"], env=env, cwd=tmp_path, capture_output=True)
    if probe.returncode == 0:
        pytest.skip("pelmora is installed for every interpreter here")
    with processes() as started:
        address = start_scheduler(started, tmp_path)
        start_worker(started, address, tmp_path, env)
        with distributed.Client(address, timeout=30) as c:
            wait_for_workers(c, 1)
        assert batch.main(["--scheduler", address, "--out", str(tmp_path / "out"), paths[0]]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "1 of 1 workers cannot import pelmora" in err[0] and "python3-pelmora" in err[0], err
    assert not (tmp_path / "out" / batch.output_name(paths[0])).exists()


def linked_copies(paths, folder, times=3):
    """Each input `times` over, under names of its own (links in folder)."""
    folder.mkdir(exist_ok=True)
    many = []
    for k in range(times):
        for p in paths:
            link = folder / f"{k}-{Path(p).name}"
            link.symlink_to(p)
            many.append(str(link))
    return many


def test_ctrl_c_leaves_only_complete_outputs(inputs, tmp_path):
    psutil = pytest.importorskip("psutil")
    paths, expected, _ = inputs
    # Enough work for two workers that the interrupt comes mid-run.
    many = linked_copies(paths, tmp_path / "in")
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "pelmora.batch", "--workers", "2", "--out", str(out)] + many
                             + tool_args(OPTIONS), stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask")))
    family = []
    try:
        wait_for(lambda: any(n.endswith(".jsonl") and not n.startswith(TEMP) for n in listing(out)),
                 "no output made")
        family = psutil.Process(child.pid).children(recursive=True)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        gone, alive = psutil.wait_procs(family, timeout=15)
        for p in alive:
            p.kill()
    assert not alive, "worker processes left running"
    assert child.returncode == 130, err
    finished = [n for n in os.listdir(out) if n.endswith(".jsonl") and not n.startswith(TEMP)]
    assert f"interrupted; {len(finished)} of {len(many)} inputs finished" in err, err
    assert 0 < len(finished) < len(many)
    for n in finished:
        source = os.path.realpath(out.parent / "in" / n[:-len(".jsonl")])
        assert events(out / n) == expected[source], n
    assert not [n for n in os.listdir(out) if n.startswith(TEMP)]
    rows = {r["input"]: r["status"] for r in summary(out)}
    assert sum(s == "ok" for s in rows.values()) == len(finished)


def tracks_of(records):
    """Tracks as the summary counts them, worked from the tool's events: every
    id that appears, again when it comes back in a later frame after its remove."""
    seen, ended, frame, n = set(), [], None, 0
    for d in records:
        if d["event"] not in ("update", "split", "merge", "remove"):
            continue
        if d["frame"] != frame:
            seen -= set(ended)
            ended, frame = [], d["frame"]
        if d["event"] == "remove":
            ended.append(d["id"])
            continue
        for i in [d["id"]] + d.get("into", []) + d.get("from", []):
            n += i not in seen
            seen.add(i)
    return n


def assert_row_describes(row, records):
    """A summary row's numbers against the tool's events of its input."""
    assert int(row["frames"]) > records[-1]["frame"] and float(row["duration"]) > 0, row
    assert int(row["tracks"]) == tracks_of(records), row
    assert int(row["splits"]) == sum(d["event"] == "split" for d in records), row
    assert int(row["merges"]) == sum(d["event"] == "merge" for d in records), row


def test_the_summary_describes_every_complete_output_whatever_the_last_command_line(inputs, client, tmp_path,
                                                                                      monkeypatch):
    paths, expected, _ = inputs
    out = tmp_path / "out"
    first = {batch.output_name(r["input"]): r for r in batch.track_videos(paths, out, client=client, **OPTIONS)}
    # A resume naming two of the inputs, spelled as the first run did not.
    monkeypatch.chdir(Path(paths[0]).parent.parent)
    spelled = ["./" + os.path.relpath(paths[0]), str(Path(paths[1]).parent / "." / Path(paths[1]).name)]
    rows = batch.track_videos(spelled, out, client=client, **OPTIONS)
    assert [r["status"] for r in rows] == ["skipped", "skipped"]
    table = summary(out)
    assert [r["input"] for r in table] == spelled + paths[2:]
    assert [r["status"] for r in table] == ["skipped"] * 2 + ["ok"] * (len(paths) - 2)
    for r, p in zip(table, paths):
        assert_row_describes(r, expected[p])
        assert {k: r[k] for k in batch.FIELDS[1:-1]} == {k: str(first[batch.output_name(p)][k])
                                                          for k in batch.FIELDS[1:-1]}
    # An output without the row its worker left beside it (an older batch's):
    # the numbers its events tell.
    os.unlink(out / ("." + Path(paths[2]).name + ".row.json"))
    os.unlink(out / "summary.csv")
    batch.track_videos(paths[:1], out, client=client, **OPTIONS)
    by_input = {r["input"]: r for r in summary(out)}
    old = by_input[Path(paths[2]).name]
    assert old["status"] == "ok" and old["frames"] == "" and int(old["tracks"]) == tracks_of(expected[paths[2]])
    assert len(by_input) == len(paths)


def run_command(args, tmp_path, **kw):
    return subprocess.Popen([sys.executable, "-m", "pelmora.batch"] + args, text=True,
                            env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask")), **kw)


def test_outputs_completed_after_the_submitter_was_killed_are_in_the_next_summary(inputs, tmp_path):
    paths, expected, _ = inputs
    out = tmp_path / "out"
    env = dict(os.environ)
    with processes() as started:
        address = start_scheduler(started, tmp_path)
        for _ in range(2):
            start_worker(started, address, tmp_path, env)
        with distributed.Client(address, timeout=30) as c:
            wait_for_workers(c, 2)
            submitter = run_command(["--scheduler", address, "--out", str(out)] + paths + tool_args(OPTIONS),
                                    tmp_path, stderr=subprocess.DEVNULL)
            started.append(submitter)
            wait_for(lambda: any(n.startswith(TEMP) for n in listing(out)), "no work started")
            submitter.send_signal(signal.SIGKILL)
            submitter.wait()
            # The workers finish the tasks they run (nobody waits for them).
            wait_for(lambda: not any(n.startswith(TEMP) for n in listing(out)), "a task never ended", 120)
            made = [p for p in paths if (out / batch.output_name(p)).exists()]
            assert made and not (out / "summary.csv").exists()
            rows = batch.track_videos(paths, out, client=c, **OPTIONS)
    assert [r["status"] for r in rows] == ["skipped" if p in made else "ok" for p in paths]
    table = summary(out)
    assert [r["input"] for r in table] == paths
    for r, p in zip(table, paths):
        assert_row_describes(r, expected[p])
    assert_outputs_equal_tool(out, paths, expected)


def test_a_lost_scheduler_is_said_once_and_its_inputs_stay_not_run(inputs, tmp_path):
    paths, expected, _ = inputs
    many = linked_copies(paths, tmp_path / "in")
    out = tmp_path / "out"
    with processes() as started:
        address = start_scheduler(started, tmp_path)
        start_worker(started, address, tmp_path, dict(os.environ))
        with distributed.Client(address, timeout=30) as c:
            wait_for_workers(c, 1)
        submitter = run_command(["--scheduler", address, "--out", str(out)] + many + tool_args(OPTIONS), tmp_path,
                                stderr=subprocess.PIPE)
        started.append(submitter)
        wait_for(lambda: any(n.endswith(".jsonl") and not n.startswith(TEMP) for n in listing(out)),
                 "no output made")
        started[0].send_signal(signal.SIGKILL)
        started[0].wait()
        _, err = submitter.communicate(timeout=120)
    assert submitter.returncode == 3, err
    assert err.count("lost the scheduler") == 1 and address in err, err
    assert "Traceback" not in err and "CancelledError" not in err, err
    table = summary(out)
    assert [r["input"] for r in table] == many
    statuses = [r["status"] for r in table]
    assert set(statuses) <= {"ok", "not run"} and "not run" in statuses and "ok" in statuses, statuses
    for r in table:
        done = (out / Path(r["input"]).name).with_name(Path(r["input"]).name + ".jsonl").exists()
        assert r["status"] != "ok" or done, r


def test_a_full_output_folder_is_reported_as_the_folder_s_fault(inputs, tmp_path):
    """In a user and mount namespace of its own (gone with the process, also
    when the test is killed): a 64 KiB tmpfs, filled before the batch."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("no user and mount namespaces here (unshare -rm)")
    paths, _, _ = inputs
    full = tmp_path / "full"
    full.mkdir()
    script = r'''
import os, subprocess, sys
out = sys.argv[1]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", out], check=True)
fd = os.open(os.path.join(out, "filler"), os.O_WRONLY | os.O_CREAT)
try:
    while os.write(fd, b"\0" * 4096):
        pass
except OSError:
    pass
os.close(fd)
batch = subprocess.run([sys.executable, "-m", "pelmora.batch", "--workers", "1", "--out", out] + sys.argv[2:],
                       capture_output=True, text=True)
print(batch.returncode)
print(sorted(os.listdir(out)))
sys.stdout.write(batch.stderr)
'''
    done = subprocess.run(["unshare", "-rm", sys.executable, "-c", script, str(full)] + paths[:2], text=True,
                          capture_output=True, timeout=300,
                          env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask")))
    assert done.returncode == 0, done.stderr
    status, listed, *err = done.stdout.splitlines()
    err = "\n".join(err)
    assert status == "1" and listed == "['filler']", done.stdout
    assert "Traceback" not in err and "OSError" not in err, err
    for p in paths[:2]:
        target = full / batch.output_name(p)
        assert f"failed: {p}: output: cannot write {target} (No space left on device)" in err, err
    assert f"cannot write {full / 'summary.csv'} (No space left on device)" in err, err
    assert not os.listdir(full), "the tmpfs was mounted outside the namespace"


def test_each_motion_model_as_pelmora_track_s_and_the_other_model_s_options_refused(inputs, client, tmp_path,
                                                                                    capsys):
    paths, expected, _ = inputs
    video = paths[0]
    for k, options in enumerate([MOG2, dict(motion="pelmora"), OPTIONS]):
        want = subprocess.run([tool(), video, "--quiet"] + tool_args(options), capture_output=True, text=True,
                              check=True).stdout
        out = tmp_path / str(k)
        assert batch.main(["--scheduler", client.scheduler.address, "--out", str(out), video]
                          + tool_args(options)) == 0
        assert events(out / batch.output_name(video)) == list(map(json.loads, want.splitlines())), options
        assert (options is OPTIONS) == (events(out / batch.output_name(video)) == expected[video])
    # The defaults are the library's and the tool's.
    listed = subprocess.run([tool(), "--help"], capture_output=True, text=True, check=True).stdout
    for key, value in batch.OPTIONS.items():
        if key.startswith("motion_"):
            line = next(ln for ln in listed.splitlines() if f"--{key.replace('_', '-')} " in ln)
            assert f"]={value}" in line, (key, line)
    capsys.readouterr()
    for args, reason in [(["--bg-history", "100"], "bg_history is an option of motion=mog2"),
                         (["--motion", "mog2", "--motion-floor", "3"], "motion_floor is an option of motion=pelmora"),
                         (["--motion-sensitivity", "9"], "motion options: ")]:
        fresh = tmp_path / "refused"
        assert batch.main(["--scheduler", client.scheduler.address, "--out", str(fresh), video] + args) == 2, args
        err = capsys.readouterr().err
        assert reason in err and err.count("\n") == 1, (args, err)
        assert not fresh.exists(), args


def test_max_pixels_as_pelmora_track_s(inputs, client, tmp_path):
    paths, expected, _ = inputs
    listed = subprocess.run([tool(), "--help"], capture_output=True, text=True, check=True).stdout
    limits = next(ln for ln in listed.splitlines() if "--max-pixels" in ln)
    assert f"[1 - {batch.LARGEST_MAX_PIXELS}]={batch.DEFAULT_MAX_PIXELS}" in limits, limits
    assert batch.OPTIONS["max_pixels"] == batch.DEFAULT_MAX_PIXELS

    masks, video = paths[-1], paths[0]  # 768x576: 442 368 pixels
    cases = [(masks, 442367, f"image of 768x576 pixels: more than the limit of 442367 pixels"),
             (masks, 442368, None),
             (video, 442367, f"{video}: frames of 768x576 pixels: more than the limit of 442367 pixels"),
             (video, 442368, None)]
    for k, (p, limit, refusal) in enumerate(cases):
        out = tmp_path / str(k)
        row, = batch.track_videos([p], out, client=client, max_pixels=limit, **OPTIONS)
        if refusal is None:
            assert row["status"] == "ok" and events(out / batch.output_name(p)) == expected[p], (k, row)
        else:
            assert row["status"].startswith("failed: ") and refusal in row["status"], (k, row)
            assert "--max-pixels" in row["status"] and not (out / batch.output_name(p)).exists()
    for bad in (0, batch.LARGEST_MAX_PIXELS + 1):
        with pytest.raises(ValueError, match="max_pixels"):
            batch.track_videos(paths[:1], tmp_path / "bad", client=client, max_pixels=bad)


def test_lines_and_zones_give_the_tool_s_records_and_counts_in_the_summary(inputs, client, tmp_path, capsys):
    paths, _, _ = inputs
    lines = ["a=500,100,500,500", "b=330,100,330,500"]
    zones = ["hall=200,150,600,150,600,500,200,500"]
    counting = [x for s in lines for x in ("--line", s)] + [x for s in zones for x in ("--zone", s)]
    video = paths[0]
    tool_out = subprocess.run([tool(), video, "--quiet"] + tool_args(OPTIONS) + counting, capture_output=True,
                              text=True, check=True).stdout
    records = [json.loads(x) for x in tool_out.splitlines()]
    kinds = [d["event"] for d in records]
    assert {"cross", "enter", "exit"} <= set(kinds), "the clip gives every kind"
    out = tmp_path / "out"
    assert batch.main(["--scheduler", client.scheduler.address, "--out", str(out), video] + tool_args(OPTIONS)
                      + counting) == 0
    assert events(out / batch.output_name(video)) == records
    row, = summary(out)
    for name in ("a", "b"):
        for way in ("in", "out"):
            assert int(row[f"{name}:{way}"]) == sum(d["event"] == "cross" and d["line"] == name
                                                    and d["direction"] == way for d in records), (name, way, row)
    enters, exits = (sum(d["event"] == k and d["zone"] == "hall" for d in records) for k in ("enter", "exit"))
    assert (int(row["hall:enter"]), int(row["hall:exit"]), int(row["hall:inside"])) == (enters, exits, enters - exits)

    # Refused before any work, with the reason, status 2.
    capsys.readouterr()
    for args, reason in [(["--line", "a=1,2,3"], "a line takes 4 numbers"),
                         (["--line", "a=1,2,3,x"], '"x" is not a number'),
                         (["--line", "a=1,1,1,1"], "zero-length"),
                         (["--zone", "z=0,0,10,0"], "at least 3 points"),
                         (["--line", "d=0,0,5,5", "--zone", "d=0,0,9,0,9,9"], "duplicate name")]:
        fresh = tmp_path / "refused"
        assert batch.main(["--scheduler", client.scheduler.address, "--out", str(fresh), video] + args) == 2, args
        err = capsys.readouterr().err
        assert reason in err and err.count("\n") == 1, (args, err)
        assert not fresh.exists(), args
