"""pelmora-track on live inputs served by real servers on 127.0.0.1: GStreamer's
RTSP server, an HTTP MJPEG server, a silent TCP server, a refused port and
standard input. Run by CTest one case at a time (PELMORA_TRACK names the
tool)."""
import json
import os
import re
import signal
import subprocess
import threading
import time

import cv2
import numpy as np
import pytest

from servers import (GUARD, cleanup, CuttingMjpegServer, MjpegServer, RefusedPort, RtspServer, SilentServer, Tool, VIDEO,
                     dies_with_us, last_frame,
                     sample_jpegs)

EXE = os.environ.get("PELMORA_TRACK", "pelmora-track")


def tool(cleanup, tmp_path, *args, **kw):
    t = Tool(EXE, [str(a) for a in args], str(tmp_path), **kw)
    cleanup(t)
    return t


def scenes(records):
    """The scene records: the first line of a run's events, and one where the
    picture changes size."""
    found = [r for r in records if r.get("event") == "scene"]
    assert all({"frame", "time_ns", "width", "height"} <= set(r) for r in found), found
    return found


def without_scene(records):
    """The events without their scene records."""
    scenes(records)
    return [r for r in records if r.get("event") != "scene"]


def raw_lines(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().decode().splitlines()]


def lines(path):
    """The events of a file, after its scene record (a last line without its
    newline is an error)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    assert not data or data.endswith(b"\n"), "a half line at the end"
    return without_scene([json.loads(line) for line in data.decode().splitlines()])


def whole_lines(path):
    """The whole lines of a file being written (a line still being written is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return without_scene([json.loads(line) for line in data[:data.rfind(b"\n") + 1].decode().splitlines()])


def follow(path, reads):
    """Reads the file as it grows, as tail -f does: a line seen in part is
    whole later (each frame is one write of whole lines; only a read during
    that write can see it in part)."""

    def read():
        with open(path, "rb") as f:
            return f.read()
    for _ in range(reads):
        seen = read()
        if seen and not seen.endswith(b"\n"):
            deadline = time.monotonic() + GUARD
            while read().find(b"\n", len(seen) - 1) < 0:
                assert time.monotonic() < deadline, "a half line stays in the file"
                time.sleep(0.01)
        time.sleep(0.01)


def waits_on_a_pipe(pid):
    """True while a thread of process pid waits to write into a full pipe."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                if "pipe_write" in f.read():
                    return True
        except OSError:
            pass
    return False


def frames_in_flight(jpegs):
    """More of these frames than fit in a loopback connection's buffers, both
    ends (sent but not yet read by the client)."""
    most = 0
    for name in ("ipv4/tcp_rmem", "ipv4/tcp_wmem", "core/rmem_max", "core/wmem_max"):
        with open(f"/proc/sys/net/{name}") as f:
            most += int(f.read().split()[-1])
    return 2 * most // min(map(len, jpegs)) + 8


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def test_sigint_ends_the_run_with_whole_lines_and_status_0(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    events, stats = tmp_path / "events.jsonl", tmp_path / "stats.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--stats", stats, "--stats-interval", "0.5",
             "--camera", "gate")
    assert t.wait_for(lambda: count_lines(events) > 50, GUARD), t.stderr()
    follow(events, 100)
    t.signal(signal.SIGINT)
    assert t.wait() == 0, t.stderr()
    ended = time.time_ns()
    got = lines(events)
    frames = sorted({e["frame"] for e in got})
    assert frames == list(range(frames[0], frames[-1] + 1))
    records = lines(stats)
    assert len(records) >= 2 and records[-1]["final"] and not any(r["final"] for r in records[:-1])
    last = records[-1]
    assert last["camera"] == "gate"
    assert last["processed"] == frames[-1] + 1
    assert last["frames"] >= last["processed"] and last["reconnects"] == 0
    # Counted up to the final record, which came after the last frame and
    # before the exit (0.01 s: its rounding).
    assert 0 <= last["seconds_since_frame"] <= (ended - got[-1]["time_ns"]) / 1e9 + 0.01
    assert "interrupted" not in t.stderr()


def udp_sockets(pid):
    """The UDP sockets that process pid holds."""
    inodes = set()
    for table in ("udp", "udp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            inodes |= {line.split()[9] for line in list(f)[1:]}
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            held.append(link)
    return held


def test_rtsp_over_udp_and_tcp(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    # Over UDP the stream comes on RTP and RTCP sockets of the tool's own;
    # over TCP (the default) inside the RTSP connection, with no UDP socket.
    for transport, udp in (("udp", True), ("tcp", False), (None, False)):
        work = tmp_path / str(transport)
        work.mkdir()
        events = work / "events.jsonl"
        t = tool(cleanup, work, server.url(), "--events", events, "--quiet",
                 *(["--rtsp-transport", transport] if transport else []))
        assert t.wait_for(lambda: last_frame(events) >= 20, GUARD), t.stderr()
        held = udp_sockets(t.proc.pid)
        t.signal(signal.SIGINT)
        assert t.wait() == 0, t.stderr()
        assert (len(held) >= 2) if udp else held == [], (transport, held)
        frames = sorted({e["frame"] for e in lines(events)})
        assert frames == list(range(frames[0], frames[-1] + 1)), transport


def test_server_restart_reconnects_and_times_show_the_outage(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    events, stats = tmp_path / "events.jsonl", tmp_path / "stats.jsonl"
    # The killed server closes the connection: the stall timeout is only for
    # a restarted server slow to send on a loaded machine.
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--stats", stats, "--stall-timeout", "10",
             "--reset-after", "1", "--quiet")
    assert t.wait_for(lambda: last_frame(events) >= 20, GUARD), t.stderr()
    server.kill()
    assert t.wait_for(lambda: " lost: " in t.stderr(), GUARD), t.stderr()
    time.sleep(1.5)  # an outage longer than --reset-after
    before = last_frame(events)
    server.start()
    assert t.wait_for(lambda: "reconnected after" in t.stderr(), GUARD), t.stderr()
    assert t.wait_for(lambda: last_frame(events) >= before + 20, GUARD), t.stderr()
    t.signal(signal.SIGTERM)
    assert t.wait() == 0, t.stderr()
    got = lines(events)
    times = [e["time_ns"] for e in got]
    assert times == sorted(times), "times went back"
    frame_times = sorted({(e["frame"], e["time_ns"]) for e in got})
    gaps = [(b[1] - a[1]) / 1e9 for a, b in zip(frame_times, frame_times[1:])]
    outage = max(gaps)
    assert outage > 1.5
    # The outage ended every track with its remove before the next updates.
    at = max(range(len(gaps)), key=gaps.__getitem__)
    resumed = frame_times[at + 1][0]
    open_ids = set()
    for e in got:
        if e["frame"] > resumed or (e["frame"] == resumed and e["event"] != "remove"):
            break
        if e["event"] == "update":
            open_ids.add(e["id"])
        elif e["event"] == "remove":
            open_ids.discard(e["id"])
    assert not open_ids, f"tracks carried across the outage: {sorted(open_ids)}"
    assert lines(stats)[-1]["reconnects"] == 1
    err = t.stderr()
    assert err.count(" lost: ") == 1 and err.count("reconnected after") == 1, err


def test_gives_up_after_the_reconnect_attempts_once_the_stream_has_run(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    events, stats = tmp_path / "events.jsonl", tmp_path / "stats.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--stats", stats, "--reconnect-attempts", "3",
             "--quiet")
    assert t.wait_for(lambda: last_frame(events) >= 20, GUARD), t.stderr()
    # The server goes while the tool is stopped; its port then answers and
    # hangs up at once, so that each try is one connection.
    t.signal(signal.SIGSTOP)
    try:
        server.kill()
        closing = SilentServer(hang_up=True, sock=server.take_port())
        cleanup(closing)
    finally:
        t.signal(signal.SIGCONT)
    assert t.wait() == 1, t.stderr()
    err = t.stderr()
    assert err.count(" lost: ") == 1 and "cannot reconnect after 3 attempts" in err, err
    assert "reconnected" not in err
    assert len(closing.accepted) == 3, closing.accepted
    got = lines(events)
    frames = sorted({e["frame"] for e in got})
    assert frames == list(range(frames[0], frames[-1] + 1)) and frames[-1] >= 20
    last = lines(stats)[-1]
    assert last["final"] and last["reconnects"] == 0 and last["processed"] == frames[-1] + 1, last


def test_silent_server_stalls_and_never_hangs(cleanup, tmp_path):
    silent = SilentServer()
    cleanup(silent)
    t = tool(cleanup, tmp_path, f"rtsp://127.0.0.1:{silent.port}/cam", "--stall-timeout", "1",
             "--reconnect-attempts", "2")
    assert t.wait() == 1
    err = t.stderr()
    # Two tries, each given up after its second.
    assert "cannot open after 2 attempts" in err and "no answer within 1.0 s" in err, err
    assert len(silent.clients) == 2
    # Stopped while it waits for an answer that the stall timeout would
    # wait for for days: only SIGINT ends it, and before another try.
    t = tool(cleanup, tmp_path, f"rtsp://127.0.0.1:{silent.port}/cam", "--stall-timeout", "1e6")
    assert t.wait_for(lambda: len(silent.clients) == 3, GUARD)
    t.signal(signal.SIGINT)
    assert t.wait() == 0, t.stderr()
    assert len(silent.clients) == 3


def test_server_that_stops_sending_mid_stream_is_a_stall(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    events = tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--stall-timeout", "2", "--quiet")
    assert t.wait_for(lambda: last_frame(events) >= 10, GUARD), t.stderr()
    # A loaded machine may lose the session before (the server's end of
    # stream): only what the stop does is counted.
    recovered = t.stderr().count("reconnected after")
    assert t.wait_for(lambda: t.stderr().count("reconnected after") == t.stderr().count(" lost: "), GUARD)
    server.proc.send_signal(signal.SIGSTOP)
    try:
        assert t.wait_for(lambda: " lost: no frame for " in t.stderr(), GUARD), t.stderr()
    finally:
        server.proc.send_signal(signal.SIGCONT)
    before = last_frame(events)
    assert t.wait_for(lambda: t.stderr().count("reconnected after") > recovered, GUARD), t.stderr()
    assert t.wait_for(lambda: last_frame(events) > before + 10, GUARD), t.stderr()
    t.signal(signal.SIGINT)
    assert t.wait() == 0
    err = t.stderr()
    # The stall is said once, and every loss has its recovery.
    assert err.count(" lost: no frame for ") == 1 and err.count(" lost: ") == err.count("reconnected after"), err
    # Said once the stall timeout had passed without a frame.
    assert float(re.search(r" lost: no frame for ([0-9.]+) s", err).group(1)) >= 2.0, err


def test_refused_port_retries_with_backoff_and_sigint_ends_it_at_once(cleanup, tmp_path):
    refused = RefusedPort()
    cleanup(refused)
    url = f"rtsp://127.0.0.1:{refused.port}/cam"
    events = tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, url, "--events", events, "--stats", "-")
    assert t.wait_for(lambda: "retrying" in t.stderr(), GUARD), t.stderr()
    assert t.proc.poll() is None
    t.signal(signal.SIGINT)
    assert t.wait() == 0
    assert f"{url}: cannot open" in t.stderr()
    assert lines(events) == []
    # A server that hangs up at once: each try waits for its hang-up, so the
    # gaps between the connections are at least the pauses, 0.5 s doubling.
    closing = SilentServer(hang_up=True)
    cleanup(closing)
    t = tool(cleanup, tmp_path, f"rtsp://127.0.0.1:{closing.port}/cam")
    assert t.wait_for(lambda: len(closing.accepted) >= 4, GUARD), closing.accepted
    # In the pause after the fourth try: SIGINT ends the run before a fifth.
    t.signal(signal.SIGINT)
    assert t.wait() == 0
    assert len(closing.accepted) == 4, closing.accepted
    gaps = [b - a for a, b in zip(closing.accepted, closing.accepted[1:])]
    assert all(gap >= expected - 0.01 for gap, expected in zip(gaps, (0.5, 1.0, 2.0))), gaps


def test_unknown_path_says_so(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    t = tool(cleanup, tmp_path, server.url("/nothing"), "--reconnect-attempts", "1")
    assert t.wait() == 1
    err = t.stderr().strip()
    assert len(err.splitlines()) == 1, err
    assert err.startswith(f"pelmora-track: {server.url('/nothing')}: cannot open after 1 attempt")
    assert "404 Not Found" in err


def test_password_is_never_echoed(cleanup, tmp_path):
    server = RtspServer(user="watch:s3cretpw")
    cleanup(server)
    stats = tmp_path / "stats.jsonl"
    good = tool(cleanup, tmp_path, server.url(credentials="watch:s3cretpw@"), "--frames", "15",
                "--events", tmp_path / "e.jsonl", "--stats", stats, "--camera", "door")
    assert good.wait() == 0, good.stderr()
    # The record names the camera, as the MQTT stats do, not its URL.
    assert lines(stats)[-1]["camera"] == "door"
    assert lines(stats)[-1]["processed"] == 15
    (tmp_path / "bad").mkdir()
    bad = tool(cleanup, tmp_path / "bad", server.url(credentials="watch:wrongpw@"), "--reconnect-attempts", "1",
               "--stats", tmp_path / "bad" / "stats.jsonl")
    assert bad.wait() == 1
    err = bad.stderr()
    assert "watch:***@127.0.0.1" in err and "401" in err, err
    for text in (good.stderr(), err, stats.read_text(), (tmp_path / "bad" / "stats.jsonl").read_text()):
        assert "s3cretpw" not in text and "wrongpw" not in text
    assert "://" not in lines(tmp_path / "bad" / "stats.jsonl")[-1]["camera"]


def test_password_in_the_query_is_never_echoed(cleanup, tmp_path):
    # An IP camera's CGI URL with its credentials in the query; a dropped
    # connection makes the tool name the URL in its loss and recovery lines.
    server = MjpegServer(sample_jpegs(40), fps=50)
    cleanup(server)
    url = f"http://127.0.0.1:{server.port}/videostream.cgi?user=admin&pwd=Secret77&Token=tok3n"
    stats, events = tmp_path / "stats.jsonl", tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, url, "--frames", "60", "--every-frame", "--events", events, "--stats", stats,
             "--stats-interval", "0.1", "--camera", "door")
    assert t.wait_for(lambda: last_frame(events) >= 10, GUARD), t.stderr()
    server.drop()
    assert t.wait(40) == 0, t.stderr()
    err = t.stderr()
    shown = f"http://127.0.0.1:{server.port}/videostream.cgi?user=admin&pwd=***&Token=***"
    assert f"{shown} lost" in err and f"{shown} reconnected" in err, err
    records = lines(stats)
    assert records[-1]["final"] and records[-1]["reconnects"] >= 1
    assert {r["camera"] for r in records} == {"door"}
    for text in (err, stats.read_text(), events.read_text()):
        assert "Secret77" not in text and "tok3n" not in text


def test_slow_tracker_skips_frames_and_keeps_latency_bounded(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(100), fps=50)
    cleanup(server)
    # The run loop is held up for 5 s (its events go into a FIFO read only
    # then) while the camera goes on: a tracker far slower than the camera.
    fifo, stats = tmp_path / "events.fifo", tmp_path / "stats.jsonl"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    data = []

    def drain():
        os.set_blocking(reader, True)
        while chunk := os.read(reader, 1 << 16):
            data.append(chunk)
    try:
        t = tool(cleanup, tmp_path, server.url(), "--events", fifo, "--stats", stats, "--quiet")
        assert t.wait_for(lambda: waits_on_a_pipe(t.proc.pid), GUARD), t.stderr()
        held_from = time.time_ns()
        time.sleep(5.0)  # the hold: 250 frames of the camera
        held_to = time.time_ns()
        drainer = threading.Thread(target=drain, daemon=True)
        drainer.start()
        # A frame that came after the hold is processed.
        assert t.wait_for(lambda: max(map(int, re.findall(rb'"time_ns":(\d+)', b"".join(data))), default=0) > held_to,
                          GUARD), t.stderr()
        t.signal(signal.SIGINT)
        assert t.wait() == 0, t.stderr()
        drainer.join(GUARD)
    finally:
        os.close(reader)
    last = lines(stats)[-1]
    assert last["skipped"] > 100 and last["processed"] > 0
    # Each delivered frame is either processed or skipped (one may be waiting).
    assert last["frames"] - last["skipped"] - last["processed"] in (0, 1)
    # Newest first: no backlog of the held-up time was processed afterwards.
    times = sorted({json.loads(line)["time_ns"] for line in b"".join(data).decode().splitlines()})
    assert times and times[-1] > held_to
    assert sum(held_from < t < held_to - 2e8 for t in times) <= 2


def test_every_frame_queue_overflow_is_said_and_counted(cleanup, tmp_path):
    jpegs = sample_jpegs(20)
    server = MjpegServer(jpegs, fps=0)
    cleanup(server)
    # Events into a FIFO nobody reads yet: the run loop soon waits on it,
    # while the reader thread goes on filling the queue.
    fifo, stats = tmp_path / "events.fifo", tmp_path / "stats.jsonl"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    drained = threading.Event()

    def drain():
        os.set_blocking(reader, True)
        while os.read(reader, 1 << 16):
            pass
        drained.set()
    try:
        t = tool(cleanup, tmp_path, server.url(), "--every-frame", "--events", fifo, "--stats", stats, "--quiet")
        # The loop waits on the FIFO; then the camera sends more than the
        # queue and the connection's buffers hold: the queue is full.
        assert t.wait_for(lambda: waits_on_a_pipe(t.proc.pid), GUARD), t.stderr()
        full_at = server.position + 64 + frames_in_flight(jpegs)
        assert t.wait_for(lambda: server.position > full_at, GUARD), (server.position, full_at)
        threading.Thread(target=drain, daemon=True).start()
        assert t.wait_for(lambda: "frame queue is full (64 frames)" in t.stderr(), GUARD), t.stderr()
        t.signal(signal.SIGINT)
        assert t.wait() == 0, t.stderr()
        assert drained.wait(GUARD)
    finally:
        os.close(reader)
    assert t.stderr().count("frame queue is full") == 1
    last = lines(stats)[-1]
    assert last["skipped"] > 0
    # The frames queued when the run stopped are the only ones unaccounted for.
    assert 0 <= last["frames"] - last["skipped"] - last["processed"] <= 64


def test_short_outage_keeps_the_tracks(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(300), fps=50)
    cleanup(server)
    events = tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--every-frame", "--reset-after", "5", "--quiet")
    assert t.wait_for(lambda: last_frame(events) >= 60, GUARD), t.stderr()
    server.drop()
    assert t.wait_for(lambda: "reconnected after" in t.stderr(), GUARD), t.stderr()
    before = last_frame(events)
    assert t.wait_for(lambda: last_frame(events) >= before + 20, GUARD), t.stderr()
    t.signal(signal.SIGINT)
    assert t.wait() == 0
    got = lines(events)
    frame_times = sorted({(e["frame"], e["time_ns"]) for e in got})
    gaps = [(b[1] - a[1], b[0]) for a, b in zip(frame_times, frame_times[1:])]
    resumed = max(gaps)[1]
    # Tracks updated just before the outage go on after it, none removed by it.
    last_before = {e["id"] for e in got if e["frame"] == resumed - 1 and e["event"] == "update"}
    first_after = {e["id"] for e in got if e["frame"] == resumed and e["event"] == "update"}
    assert last_before & first_after
    removed_at = {e["id"] for e in got if e["frame"] == resumed and e["event"] == "remove"}
    assert not last_before <= removed_at


def test_new_frame_size_ends_the_tracks_and_goes_on(cleanup, tmp_path):
    small, large = sample_jpegs(30, (384, 288)), sample_jpegs(90, (768, 576))[30:]
    server = MjpegServer(small, fps=50)
    cleanup(server)
    events = tmp_path / "events.jsonl"
    # A short warm-up, so that tracks are under way at the small size.
    t = tool(cleanup, tmp_path, server.url(), "--every-frame", "--events", events, "--quiet", "--motion-warmup", "5")
    assert t.wait_for(lambda: last_frame(events) >= 25, GUARD), t.stderr()
    # The camera is set to a larger picture, in the middle of its stream.
    server.frames = large

    def wide():
        return any(e["event"] == "update" and e["x"] + e["width"] > 384 for e in whole_lines(events))
    assert t.wait_for(wide, GUARD), t.stderr()
    t.signal(signal.SIGINT)
    assert t.wait() == 0, t.stderr()
    got = lines(events)
    # The first frame of the large picture: every track alive before it is
    # removed there, before anything else of that frame.
    alive, change = set(), None
    for f in sorted({e["frame"] for e in got}):
        here = [e for e in got if e["frame"] == f]
        removed = [e["id"] for e in here if e["event"] == "remove"]
        if len(alive) >= 3 and alive <= set(removed):
            assert [e["event"] for e in here[:len(removed)]] == ["remove"] * len(removed)
            change = f
            break
        alive |= {e["id"] for e in here if e["event"] == "update"}
        alive -= set(removed)
    assert change is not None, "the tracks were not ended at the new size"
    before = {e["id"] for e in got if e["frame"] < change}
    after = [e for e in got if e["frame"] >= change and e["event"] != "remove"]
    assert all(e["x"] + e["width"] <= 384 for e in got if e["frame"] < change and e["event"] == "update")
    assert any(e["event"] == "update" and e["x"] + e["width"] > 384 for e in after)
    # Ids go on: no track of the small picture comes back.
    assert not before & {e["id"] for e in after}
    # The motion model started again at the new size, and said so once.
    assert t.stderr().count("the motion model starts again at 768x576 (a new frame size)") == 1, t.stderr()
    assert "lost: the picture changed size" in t.stderr()
    # A reader of the file learns the new size from a second scene record:
    # after the removes of the first frame of that size, before its updates.
    records = raw_lines(events)
    assert [(s["frame"], s["width"], s["height"]) for s in scenes(records)] == [(0, 384, 288), (change, 768, 576)]
    at = [r["event"] for r in records if r["frame"] == change]
    assert at.index("scene") == len([k for k in at if k == "remove"]), at


def test_http_mjpeg_camera(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(40), fps=50)
    cleanup(server)
    events = tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--frames", "40", "--every-frame", "--events", events, "--quiet")
    assert t.wait() == 0, t.stderr()
    got = lines(events)
    assert {e["frame"] for e in got} <= set(range(40)) and max(e["frame"] for e in got) >= 30
    assert any(e["event"] == "update" for e in got)


def test_standard_input_reads_to_its_end(cleanup, tmp_path):
    events = tmp_path / "events.jsonl"
    # Raw frames come far faster than the background model takes them.
    feed = subprocess.Popen(dies_with_us(["ffmpeg", "-loglevel", "error", "-i", VIDEO, "-t", "30", "-vf", "scale=640:360",
                                          "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-f", "matroska", "-"]),
                            stdout=subprocess.PIPE)
    try:
        t = tool(cleanup, tmp_path, "-", "--every-frame", "--events", events, "--clock", "stream",
                 "--line", "mid=0,200,640,200", "--zone", "left=0,0,320,0,320,360,0,360", stdin=feed.stdout)
        feed.stdout.close()
        assert t.wait() == 0, t.stderr()
    finally:
        feed.kill()
        feed.wait()
    got = lines(events)
    # Counting on a live run: the scene record names the shapes, and each
    # frame's counting events follow its tracker events, for tracks it updated.
    scene = json.loads(events.read_text().splitlines()[0])
    assert [s["name"] for s in scene["lines"]] == ["mid"] and [z["name"] for z in scene["zones"]] == ["left"]
    counted = [e for e in got if e["event"] in ("cross", "enter", "exit")]
    assert any(e["event"] == "cross" for e in counted) and any(e["event"] == "enter" for e in counted), counted
    for f in {e["frame"] for e in counted}:
        kinds = [e["event"] for e in got if e["frame"] == f]
        assert kinds == sorted(kinds, key=lambda k: k in ("cross", "enter", "exit")), kinds
    assert re.search(r"pelmora-track: mid: \d+ in, \d+ out; left: \d+ visits", t.stderr()), t.stderr()
    frames = sorted({(e["frame"], e["time_ns"]) for e in got})
    # A pipe loses nothing.
    assert frames[-1][0] == 299
    assert "300 frames received, 300 processed, 0 skipped" in t.stderr()
    # Stream times: the video's 10 frames per second.
    steps = [(b[1] - a[1]) / 1e9 for a, b in zip(frames, frames[1:]) if b[0] == a[0] + 1]
    assert all(abs(s - 0.1) < 1e-3 for s in steps), steps


def test_sighup_reopens_the_events_file(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(40), fps=50)
    cleanup(server)
    events, moved = tmp_path / "events.jsonl", tmp_path / "events.jsonl.1"
    t = tool(cleanup, tmp_path, server.url(), "--events", events, "--quiet")
    assert t.wait_for(lambda: count_lines(events) > 20, GUARD), t.stderr()
    os.rename(events, moved)
    t.signal(signal.SIGHUP)
    assert t.wait_for(lambda: count_lines(events) > 20, GUARD), t.stderr()
    assert t.proc.poll() is None
    t.signal(signal.SIGINT)
    assert t.wait() == 0
    old, new = lines(moved), lines(events)
    assert old[-1]["frame"] < new[0]["frame"]


def rss_kib(pid):
    """The resident memory of a running process, or 0."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def test_memory_stays_flat_over_a_long_run(cleanup, tmp_path):
    # Several minutes of a 25 fps camera, served as fast as it goes: 8 000
    # frames, however long they take (CTest's timeout is the hang guard).
    server = MjpegServer(sample_jpegs(200, (320, 240)), fps=0)
    cleanup(server)
    stats = tmp_path / "stats.jsonl"
    # Under AddressSanitizer freed memory waits in a quarantine: none here.
    env = dict(os.environ)
    if env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    t = tool(cleanup, tmp_path, server.url(), "--frames", "8000", "--events", tmp_path / "e.jsonl", "--stats", stats,
             "--stats-interval", "0.5", "--quiet", env=env)
    # Resident memory against frames processed, from the 1000th on, until
    # the final record: what the process takes while it ends is no growth
    # over the run (MOG2's model, freed then, used to hide it).
    samples = []

    def sample():
        r = whole_lines(stats)
        if r and r[-1]["processed"] > 1000 and not r[-1]["final"] and (rss := rss_kib(t.proc.pid)):
            samples.append((r[-1]["processed"], rss))
        return False
    t.wait_for(sample, float("inf"))
    assert t.wait() == 0, t.stderr()
    assert lines(stats)[-1]["processed"] == 8000
    late = [rss for n, rss in samples if n >= 6000]
    assert samples and late, samples
    # AddressSanitizer's own books (allocation stacks, shadow) grow with the
    # run whatever the tool does; its leak check at exit covers that build.
    if not env.get("ASAN_OPTIONS"):
        assert max(late) - samples[0][1] < 2048, (samples[0], max(late))


def test_config_file_gives_the_options(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(20), fps=50)
    cleanup(server)
    conf = tmp_path / "door.conf"
    # Motion options too: a warm-up short enough for tracks within the 12 frames.
    conf.write_text(f'# the door camera\ninput = "{server.url()}"\nevents = "door.jsonl"\nframes = 12\n'
                    'every-frame = true\nstall-timeout = 5\nquiet = true\nmotion = "pelmora"\nmotion-warmup = 2\n')
    t = tool(cleanup, tmp_path, "--config", conf)
    assert t.wait() == 0, t.stderr()
    assert max(e["frame"] for e in lines(tmp_path / "door.jsonl")) == 11
    assert t.stderr() == ""
    conf.write_text(f'input = "{server.url()}"\nstall-timeot = 5\n')
    t = tool(cleanup, tmp_path, "--config", conf)
    assert t.wait() == 2
    err = t.stderr()
    assert len(err.splitlines()) == 1 and "stall-timeot" in err, err


def test_smaller_picture_is_reopened_at_its_size(cleanup, tmp_path):
    server = MjpegServer(sample_jpegs(90, (768, 576)), fps=50)
    cleanup(server)
    events = tmp_path / "events.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--every-frame", "--events", events, "--quiet")
    assert t.wait_for(lambda: last_frame(events) >= 60, GUARD), t.stderr()
    # The camera is set to a smaller picture, in the middle of its stream.
    server.frames = sample_jpegs(120, (320, 240))[30:]
    assert t.wait_for(lambda: "lost: the picture changed size" in t.stderr(), GUARD), t.stderr()
    # Frames of the old size still queued go first (many on a slow machine):
    # the run goes on until 40 frames of the new size.
    def new_size_from():
        whole = events.read_bytes()
        whole = whole[:whole.rfind(b"\n") + 1]  # whole lines only
        later = [json.loads(line) for line in whole.splitlines() if b'"event":"scene"' in line][1:]
        return later[0]["frame"] if later else None
    assert t.wait_for(lambda: new_size_from() is not None, GUARD), t.stderr()
    assert t.wait_for(lambda: last_frame(events) >= new_size_from() + 40, GUARD), t.stderr()
    t.signal(signal.SIGINT)
    assert t.wait() == 0, t.stderr()
    # The new size's scene record marks its first frame (frames of the old
    # size still queued when the line was said come before it).
    records = raw_lines(events)
    assert [(r["width"], r["height"]) for r in scenes(records)] == [(768, 576), (320, 240)]
    first = scenes(records)[1]["frame"]
    after = [e for e in records if e["frame"] >= first and e["event"] == "update"]
    # Read at the new size: no box outside the 320x240 picture.
    assert after and all(e["x"] + e["width"] <= 320 and e["y"] + e["height"] <= 240 for e in after), after
    assert "reconnected after" in t.stderr()


def test_picture_cut_off_by_a_stall_is_never_tracked(cleanup, tmp_path):
    server = CuttingMjpegServer(sample_jpegs(60, (320, 240)), fps=25, good=40)
    cleanup(server)
    events, stats = tmp_path / "events.jsonl", tmp_path / "stats.jsonl"
    t = tool(cleanup, tmp_path, server.url(), "--every-frame", "--events", events, "--stats", stats,
             "--stall-timeout", "1", "--quiet")
    assert t.wait_for(lambda: "reconnected after" in t.stderr(), GUARD), t.stderr()
    assert t.wait_for(lambda: last_frame(events) >= 50, GUARD), t.stderr()
    t.signal(signal.SIGINT)
    assert t.wait() == 0, t.stderr()
    err = t.stderr()
    assert "lost: a picture was cut off after no data for" in err, err
    # The outage runs from the last whole picture: at least the stall timeout.
    outage = float(re.search(r"reconnected after ([0-9.]+) s", err).group(1))
    assert outage >= 1.0, err
    # The 40 whole pictures of the first connection (frames 0 to 39), then
    # the outage, then the second connection's.
    assert server.connections == 2 and lines(stats)[-1]["reconnects"] == 1
    frame_times = sorted({(e["frame"], e["time_ns"]) for e in lines(events)})
    gap, before = max((b[1] - a[1], a[0]) for a, b in zip(frame_times, frame_times[1:]))
    assert gap >= 1e9 and before <= 39, (gap, before)


@pytest.mark.parametrize("case", ["limit", "model", "ignore", "ignore-mask"])
def test_frames_the_settings_refuse_end_the_run_with_status_2(cleanup, tmp_path, case):
    events = tmp_path / "events.jsonl"
    if case in ("ignore", "ignore-mask"):
        # Frames an ignore mask does not fit: refused at the first one, never retried.
        server = MjpegServer(sample_jpegs(10, (320, 240)), fps=25)
        cleanup(server)
        mask = tmp_path / "ignore.png"
        cv2.imwrite(str(mask), np.zeros((10, 12), np.uint8))
        given = ["--ignore", "0,0,400,0,0,10"] if case == "ignore" else ["--ignore-mask", mask]
        t = tool(cleanup, tmp_path, server.url(), "--events", events, *given)
        said = ("--ignore 0,0,400,0,0,10: the corner 400,0 is outside the 320x240 frames" if case == "ignore"
                else "is 12x10, the frames are 320x240")
    elif case == "limit":
        # A camera above a lowered --max-pixels: refused once, never retried.
        server = MjpegServer(sample_jpegs(10, (320, 240)), fps=25)
        cleanup(server)
        t = tool(cleanup, tmp_path, server.url(), "--events", events, "--max-pixels", "76799")
        said = "frames of 320x240 pixels: more than the limit of 76799 pixels (raise it with --max-pixels)"
    else:
        # 9300 x 9300 is under the default --max-pixels, above what MOG2 holds:
        # refused from the stream's header, before a frame is decoded.
        stream = tmp_path / "big.y4m"
        stream.write_bytes(b"YUV4MPEG2 W9300 H9300 F25:1 Ip A1:1 C420jpeg\n")
        with open(stream, "rb") as f:
            t = tool(cleanup, tmp_path, "-", "--events", events, stdin=f)
        said = "frames of 9300x9300 pixels: more than the 85899345 pixels"
    assert t.wait() == 2, t.stderr()
    err = t.stderr()
    assert said in err and "cannot open" not in err, err
    assert len(err.strip().splitlines()) == 1, err
    assert not events.exists()


@pytest.mark.parametrize("feed,said", [(b"", "-: cannot open (standard input is empty)"),
                                       (bytes(range(256)) * 64, "-: cannot open (no video stream that FFmpeg reads")])
def test_standard_input_that_is_no_stream_says_why(cleanup, tmp_path, feed, said):
    feeder = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        t = tool(cleanup, tmp_path, "-", "--events", tmp_path / "e.jsonl", stdin=feeder.stdout)
        feeder.stdout.close()
        feeder.stdin.write(feed)
        feeder.stdin.close()
        assert t.wait() == 1, t.stderr()
    finally:
        feeder.kill()
        feeder.wait()
    assert said in t.stderr(), t.stderr()
    assert not (tmp_path / "e.jsonl").exists()


def test_upper_case_scheme_is_a_live_url(cleanup, tmp_path):
    server = RtspServer()
    cleanup(server)
    events = tmp_path / "events.jsonl"
    # MOG2 reports motion from the second frame on, within the 10 (our model is still learning then).
    t = tool(cleanup, tmp_path, server.url().replace("rtsp://", "RTSP://"), "--frames", "10", "--events", events,
             "--quiet", "--motion", "mog2")
    assert t.wait(40) == 0, t.stderr()
    assert last_frame(events) == 9


@pytest.mark.parametrize("first,then", [((768, 576), (320, 240)), ((320, 240), (768, 576))])
def test_h264_on_standard_input_goes_on_at_a_new_size(cleanup, tmp_path, first, then):
    # Two H.264 streams of 30 frames each, one after the other on the pipe:
    # the decoder meets a new size at frame 30.
    parts = []
    for i, (w, h) in enumerate((first, then)):
        part = tmp_path / f"{i}.ts"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-ss", str(3 * i), "-i", VIDEO, "-frames:v", "30",
                        "-vf", f"scale={w}:{h}", "-c:v", "libx264", "-f", "mpegts", part], check=True)
        parts.append(part.read_bytes())
    stream = tmp_path / "both.ts"
    stream.write_bytes(b"".join(parts))
    events = tmp_path / "events.jsonl"
    with open(stream, "rb") as f:
        t = tool(cleanup, tmp_path, "-", "--every-frame", "--events", events, stdin=f)
        assert t.wait(60) == 0, t.stderr()
    err = t.stderr()
    assert f"-: the picture changed size from {first[0]}x{first[1]} to {then[0]}x{then[1]}" in err, err
    assert "60 frames received, 60 processed" in err, err
    updates = [e for e in lines(events) if e["event"] == "update"]
    before, after = [e for e in updates if e["frame"] < 30], [e for e in updates if e["frame"] >= 30]
    assert before and after
    # Each part is tracked at its own size: nothing outside the picture.
    for group, (w, h) in ((before, first), (after, then)):
        assert all(e["x"] + e["width"] <= w and e["y"] + e["height"] <= h for e in group)
    if then[0] > first[0]:
        assert any(e["x"] + e["width"] > first[0] for e in after)
