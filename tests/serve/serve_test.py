"""pelmora-serve against real cameras: GStreamer's RTSP server on 127.0.0.1
(tests/live's helpers), the service on a port it picks, its API, metrics and
state file, and a real Prometheus scraping it. Run by CTest one case at a
time (PELMORA_SERVE and PELMORA_TRACK name the binaries)."""
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

import cv2
import numpy
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
from servers import GUARD, RtspServer, cleanup, dies_with_us  # noqa: E402,F401

SERVE = os.environ.get("PELMORA_SERVE", "pelmora-serve")
TRACK = os.environ.get("PELMORA_TRACK", "pelmora-track")
# A line across the walkway of the test video and a zone in its middle.
LINE = "walk=0,300,768,300"
ZONE = "middle=200,150,568,150,568,450,200,450"


class Service:
    """pelmora-serve as a child process on a port it picks; standard error
    into a file of the test's folder."""

    def __init__(self, workdir, config, env=None):
        self.workdir = workdir
        runs = len([f for f in os.listdir(workdir) if f.startswith("serve.err")])
        self.err_path = os.path.join(workdir, f"serve.err.{runs}")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(dies_with_us([SERVE, "--config", config]), cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=dict(os.environ, **(env or {})))
        self.port = None
        deadline = time.monotonic() + GUARD
        while self.port is None:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.stderr())
            if found:
                self.port = int(found.group(1))
            elif self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pelmora-serve did not start: " + self.stderr())
            else:
                time.sleep(0.05)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def request(self, method, path, body=None, token=None, headers=None):
        """(status, JSON or text) of one request on a connection of its own."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD)
        try:
            h = dict(headers or {})
            if token:
                h["Authorization"] = "Bearer " + token
            if body is not None and not isinstance(body, (bytes, str)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read().decode()
            kind = r.getheader("Content-Type", "")
            return r.status, json.loads(data) if kind.startswith("application/json") else data
        finally:
            conn.close()

    def get(self, path, **kw):
        status, body = self.request("GET", path, **kw)
        assert status == 200, (path, status, body)
        return body

    def camera(self, name):
        return self.get("/api/cameras/" + name)

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + GUARD
        while not predicate():
            assert self.proc.poll() is None, "pelmora-serve ended: " + self.stderr()
            assert time.monotonic() < deadline, "waited in vain for " + what
            time.sleep(0.1)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(GUARD)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def write_config(path, cameras, http="", service=""):
    """A TOML file: [http] and [service] lines as given, then one [[camera]] per dict."""
    listen = "" if "listen" in http else 'listen = "127.0.0.1:0"'
    lines = ["[http]", listen, http, "[service]", service]
    for camera in cameras:
        lines.append("[[camera]]")
        for key, value in camera.items():
            lines.append(f"{key} = {json.dumps(value)}")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def token_file(tmp_path):
    token = secrets.token_hex(16)
    (tmp_path / "token").write_text(token + "\n")
    return token


def events_of(path):
    """The events of a file, its scene records left out; every line whole."""
    text = open(path).read()
    assert text == "" or text.endswith("\n"), "a torn last line in " + str(path)
    return [e for e in map(json.loads, text.splitlines()) if e["event"] != "scene"]


def ended_tracks(events):
    """Ids updated and never removed after their last update."""
    live = set()
    for e in events:
        if e["event"] == "update":
            live.add(e["id"])
        elif e["event"] == "remove":
            live.discard(e["id"])
    return live


def started(tmp_path, cleanup, cameras, http="", service=""):
    config = write_config(tmp_path / "serve.toml", cameras, http, service)
    s = Service(str(tmp_path), config)
    cleanup(s)
    return s


def test_api_agrees_with_the_events_files(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    cameras = [{"name": "door", "url": rtsp.url(), "events": "door.jsonl", "line": [LINE], "zone": [ZONE],
                "stall_timeout": 600.0},
               {"name": "yard", "url": rtsp.url(credentials="u:hidden@"), "events": "yard.jsonl", "min_size": 5,
                "stall_timeout": 600.0}]
    s = started(tmp_path, cleanup, cameras)
    # Both run side by side until both have crossed the line or entered the zone, or well into the video.
    s.wait_for(lambda: all(s.camera(c["name"])["processed"] >= 60 for c in cameras), "60 frames on each camera")
    listed = s.get("/api/cameras")["cameras"]
    assert [c["name"] for c in listed] == ["door", "yard"]
    for c in listed:
        assert c["state"] == "up" and (c["width"], c["height"]) == (768, 576), c
        assert c["fps"] > 0 and c["frames"] >= c["processed"] and c["last_frame_time_ns"] > 0, c
    yard = s.camera("yard")["config"]
    assert yard["url"] == rtsp.url(credentials="u:***@") and "hidden" not in json.dumps(s.get("/api/cameras"))
    assert yard["min_size"] == 5 and yard["line"] == []

    # The cameras go quiet: what the API holds is then the whole of each file.
    rtsp.kill()
    s.wait_for(lambda: all(time.sleep(1) or s.camera(c["name"])["seconds_since_frame"] > 2 for c in cameras),
               "the cameras to stall")
    metrics = s.get("/metrics")
    for c in cameras:
        name = c["name"]
        written = events_of(tmp_path / c["events"])
        assert written, name
        served = s.get(f"/api/events?camera={name}&limit=10000")["events"]
        assert [{k: v for k, v in e.items() if k != "camera"} for e in served] == written
        assert all(e["camera"] == name for e in served)
        # Filters, each against the file's own selection.
        some_id = written[len(written) // 2]["id"]
        for query, keep in [(f"id={some_id}", lambda e: e.get("id") == some_id),
                            ("event=remove", lambda e: e["event"] == "remove"),
                            (f"after={written[9]['time_ns']}&limit=5",
                             lambda e, t=written[9]["time_ns"]: e["time_ns"] > t),
                            (f"before={written[-1]['time_ns']}", lambda e, t=written[-1]["time_ns"]: e["time_ns"] < t),
                            ("line=walk", lambda e: e.get("line") == "walk"),
                            ("zone=middle&event=enter", lambda e: e.get("zone") == "middle" and e["event"] == "enter")]:
            got = s.get(f"/api/events?camera={name}&{query}&limit=10000" if "limit" not in query
                        else f"/api/events?camera={name}&{query}")["events"]
            want = [e for e in written if keep(e)][:5 if "limit=5" in query else None]
            assert [e["time_ns"] for e in got] == [e["time_ns"] for e in want], query
            assert len(got) == len(want), query
        kinds = {}
        for e in written:
            kinds[e["event"]] = kinds.get(e["event"], 0) + 1
        for kind in ["update", "split", "merge", "remove", "cross", "enter", "exit"]:
            assert f'pelmora_events_total{{camera="{name}",event="{kind}"}} {kinds.get(kind, 0)}\n' in metrics, kind
        counts = s.get(f"/api/counts?camera={name}")["cameras"][0]
        if c.get("line"):
            crossing = {d: sum(1 for e in written if e["event"] == "cross" and e["direction"] == d)
                        for d in ("in", "out")}
            assert counts["lines"] == {"walk": crossing}
            inside = set()
            for e in written:
                if e["event"] in ("enter", "exit"):
                    (inside.add if e["event"] == "enter" else inside.discard)(e["id"])
            assert counts["zones"] == {"middle": {"occupancy": len(inside)}}
            assert kinds.get("enter", 0) > 0, "the test video's walkers enter the zone"
            for d in ("in", "out"):
                assert (f'pelmora_line_crossings_total{{camera="{name}",line="walk",direction="{d}"}} '
                        f'{crossing[d]}\n') in metrics
            assert f'pelmora_zone_occupancy{{camera="{name}",zone="middle"}} {len(inside)}\n' in metrics
        else:
            assert counts["lines"] == {} and counts["zones"] == {}
    assert s.get("/api/events?limit=10000")["events"] == sorted(
        s.get("/api/events?limit=10000")["events"], key=lambda e: e["time_ns"])

    # SIGTERM: status 0, and every track of every camera ends with its remove.
    assert s.stop() == 0
    for c in cameras:
        assert ended_tracks(events_of(tmp_path / c["events"])) == set(), c["name"]


def test_cameras_added_replaced_and_removed_while_others_run(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    token = token_file(tmp_path)
    (tmp_path / "out").mkdir()
    s = started(tmp_path, cleanup, [{"name": "door", "url": rtsp.url(), "events": "door.jsonl"}],
                http='token_file = "token"', service='output_dir = "out"')
    s.wait_for(lambda: s.camera("door")["processed"] > 5, "the first camera's frames")

    status, body = s.request("POST", "/api/cameras", token=token,
                             body={"name": "gate", "url": rtsp.url(), "events": "gate.jsonl", "hold_time": 4})
    assert status == 201 and body["name"] == "gate" and body["config"]["hold_time"] == 4, body
    s.wait_for(lambda: s.camera("gate")["tracks_active"] > 0, "tracks on the added camera")
    before = s.camera("door")["processed"]
    status, body = s.request("DELETE", "/api/cameras/gate", token=token)
    assert status == 200 and body["state"] == "down" and body["tracks_active"] == 0, body
    gate = events_of(tmp_path / "out" / "gate.jsonl")
    assert any(e["event"] == "update" for e in gate)
    assert ended_tracks(gate) == set(), "the removed camera's tracks end with their removes"
    assert s.request("GET", "/api/cameras/gate")[0] == 404
    # The other camera went on meanwhile, and goes on.
    s.wait_for(lambda: s.camera("door")["processed"] > before + 5, "the first camera to go on")

    # Replaced: the same name with the new settings, its file continued.
    status, body = s.request("PUT", "/api/cameras/door", token=token,
                             body={"url": rtsp.url(), "events": "door2.jsonl", "min_size": 6})
    assert status == 200 and body["config"]["min_size"] == 6, body
    assert ended_tracks(events_of(tmp_path / "door.jsonl")) == set(), "the replaced run ended its tracks"
    s.wait_for(lambda: s.camera("door")["processed"] > 0, "the replaced camera's frames")
    status, body = s.request("POST", "/api/cameras", token=token, body={"name": "dock", "url": rtsp.url()})
    assert status == 201, body
    names = ["dock", "door"]
    assert [c["name"] for c in s.get("/api/cameras")["cameras"]] == names

    # The changes outlive the process: kept in the state file beside the config.
    state = json.loads((tmp_path / "serve.toml.state.json").read_text())
    assert [c["name"] for c in state["cameras"]] == names
    assert os.stat(tmp_path / "serve.toml.state.json").st_mode & 0o077 == 0
    assert s.stop() == 0
    again = Service(str(tmp_path), str(tmp_path / "serve.toml"))
    cleanup(again)
    listed = again.get("/api/cameras")["cameras"]
    assert [c["name"] for c in listed] == names
    assert listed[1]["config"]["min_size"] == 6 and listed[1]["config"]["events"].endswith("out/door2.jsonl")
    assert again.stop() == 0


def test_bad_requests_change_nothing(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    token = token_file(tmp_path)
    # The cameras added here write beside the service's own files.
    s = started(tmp_path, cleanup, [{"name": "door", "url": rtsp.url(), "events": "door.jsonl"}],
                http='token_file = "token"', service='output_dir = "."')
    s.wait_for(lambda: s.camera("door")["state"] == "up", "the camera")
    files = sorted(os.listdir(tmp_path))
    config = (tmp_path / "serve.toml").read_text()
    good = {"name": "gate", "url": rtsp.url()}
    wrong = "x" * len(token)
    cases = [
        # method, path, body, token, status
        ("GET", "/api/cameras/nobody", None, None, 404),
        ("GET", "/api/cameras/bad.name", None, None, 400),
        ("GET", "/nowhere", None, None, 404),
        ("POST", "/api/cameras", good, None, 401),
        ("POST", "/api/cameras", good, wrong, 401),
        ("POST", "/api/cameras", good, token[:-1], 401),
        ("DELETE", "/api/cameras/door", None, None, 401),
        ("DELETE", "/api/cameras/door", None, wrong, 401),
        ("PUT", "/api/cameras/door", good, None, 401),
        ("POST", "/api/cameras", "{not json", token, 400),
        ("POST", "/api/cameras", "[1, 2]", token, 400),
        ("POST", "/api/cameras", dict(good, colour="red"), token, 400),
        ("POST", "/api/cameras", dict(good, name="../etc"), token, 400),
        ("POST", "/api/cameras", dict(good, name="x" * 65), token, 400),
        ("POST", "/api/cameras", dict(good, name=""), token, 400),
        ("POST", "/api/cameras", {"url": rtsp.url()}, token, 400),
        ("POST", "/api/cameras", dict(good, name="door"), token, 409),
        ("POST", "/api/cameras", dict(good, events="gate.jsonl", stats="gate.jsonl"), token, 400),
        ("POST", "/api/cameras", dict(good, events="door.jsonl"), token, 409),
        ("POST", "/api/cameras", dict(good, events="serve.toml"), token, 409),
        ("POST", "/api/cameras", dict(good, events="serve.toml.state.json"), token, 409),
        ("POST", "/api/cameras", dict(good, stats="token"), token, 409),
        ("PUT", "/api/cameras/door", dict(good, name="door", events="token"), token, 409),
        ("POST", "/api/cameras", dict(good, events="../gate.jsonl"), token, 400),
        ("POST", "/api/cameras", dict(good, events="/tmp/gate.jsonl"), token, 400),
        ("POST", "/api/cameras", dict(good, stats=".hidden"), token, 400),
        ("POST", "/api/cameras", dict(good, url="/dev/video0"), token, 400),
        ("POST", "/api/cameras", dict(good, url="file:///etc/passwd"), token, 400),
        ("POST", "/api/cameras", dict(good, url="-"), token, 400),
        ("POST", "/api/cameras", dict(good, min_size="3"), token, 400),
        ("POST", "/api/cameras", dict(good, stall_timeout=0), token, 400),
        ("POST", "/api/cameras", dict(good, line=["walk=1,2"]), token, 400),
        ("POST", "/api/cameras", dict(good, clock="sundial"), token, 400),
        ("POST", "/api/cameras", "x" * (64 * 1024 + 1), token, 413),
        ("PUT", "/api/cameras/door", dict(good, name="gate"), token, 400),
        ("PUT", "/api/cameras/nobody", {"url": rtsp.url()}, token, 404),
        ("DELETE", "/api/cameras/nobody", None, token, 404),
        ("PATCH", "/api/cameras/door", good, token, 405),
        ("DELETE", "/api/cameras", "", token, 405),
        ("POST", "/metrics", "", token, 405),
        ("GET", "/api/events?limit=0", None, None, 400),
        ("GET", "/api/events?limit=10001", None, None, 400),
        ("GET", "/api/events?id=seven", None, None, 400),
        ("GET", "/api/events?after=1e9", None, None, 400),
        ("GET", "/api/events?colour=red", None, None, 400),
        ("GET", "/api/events?camera=nobody", None, None, 404),
        ("GET", "/api/events?camera=door&camera=gate", None, None, 400),
        ("GET", "/api/counts?camera=nobody", None, None, 404),
        ("GET", "/api/counts?colour=red", None, None, 400),
    ]
    state_before = (tmp_path / "serve.toml.state.json").exists()
    for method, path, body, tok, want in cases:
        status, answer = s.request(method, path, body=body, token=tok)
        assert status == want, (method, path, body, status, answer)
        assert isinstance(answer, dict) and answer.get("error"), (method, path, answer)
    assert not state_before and not (tmp_path / "serve.toml.state.json").exists(), "no change was kept"
    assert sorted(os.listdir(tmp_path)) == files and (tmp_path / "serve.toml").read_text() == config
    assert [c["name"] for c in s.get("/api/cameras")["cameras"]] == ["door"]

    # A client that never finishes its headers is cut off; others are served meanwhile.
    slow = socket.create_connection(("127.0.0.1", s.port), timeout=GUARD)
    try:
        slow.sendall(b"GET /api/cameras HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        assert s.get("/healthz")["status"] == "ok"
        # Its read timeout ends it: a 400 at most, then the close.
        answer = b""
        while chunk := slow.recv(4096):
            answer += chunk
        assert answer == b"" or answer.startswith(b"HTTP/1.1 400 "), answer
    finally:
        slow.close()
    # Headers over the server's bound are refused, not read on.
    status, _ = s.request("GET", "/api/cameras", headers={"X-Big": "y" * 20000})
    assert status in (400, 413, 431), status
    processed = s.camera("door")["processed"]
    s.wait_for(lambda: s.camera("door")["processed"] > processed, "the camera to go on")
    assert s.stop() == 0


def test_changes_without_a_token_are_refused(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    s = started(tmp_path, cleanup, [{"name": "door", "url": rtsp.url()}])
    status, body = s.request("POST", "/api/cameras", body={"name": "gate", "url": rtsp.url()})
    assert status == 401 and "token" in body["error"]
    status, body = s.request("DELETE", "/api/cameras/door", token="anything-at-all-here")
    assert status == 401
    assert [c["name"] for c in s.get("/api/cameras")["cameras"]] == ["door"]
    assert s.stop(signal.SIGINT) == 0


def test_changes_go_to_the_service_managers_state_folder(tmp_path, cleanup):
    token = token_file(tmp_path)
    (tmp_path / "state").mkdir()
    env = {"STATE_DIRECTORY": str(tmp_path / "state")}
    config = write_config(tmp_path / "serve.toml", [], 'token_file = "token"')
    s = Service(str(tmp_path), config, env)
    cleanup(s)
    # A camera that is never reached: it stays connecting, and is kept all the same.
    status, body = s.request("POST", "/api/cameras", token=token, body={"name": "gate", "url": "rtsp://127.0.0.1:9/x"})
    assert status == 201 and body["state"] == "connecting", body
    assert json.loads((tmp_path / "state" / "cameras.json").read_text())["cameras"][0]["name"] == "gate"
    assert not (tmp_path / "serve.toml.state.json").exists()
    assert s.stop() == 0
    again = Service(str(tmp_path), config, env)
    cleanup(again)
    assert [c["name"] for c in again.get("/api/cameras")["cameras"]] == ["gate"]
    assert again.stop() == 0


@pytest.mark.parametrize("http,cameras,words", [
    ('listen = "0.0.0.0:0"', [], "needs http.token_file"),
    ('colour = "red"', [], "line 3: unknown key http.colour"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "colour": "red"}], "line 9: unknown key colour"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "min_size": "big"}], "line 9: min_size must be an integer"),
    ("", [{"name": "a b", "url": "rtsp://127.0.0.1:1/x"}], "line 7: name a b is not"),
    ("", [{"name": "a", "url": "movie.avi"}], "line 8: url movie.avi is not a live input"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "stall_timeout": 0.0}], "stall_timeout must be"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "stats_interval": 0.0}], "stats_interval must be"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "zone": ["z=1,1,2,2"]}], "zone z=1,1,2,2"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x"}, {"name": "a", "url": "rtsp://127.0.0.1:1/y"}],
     "a second camera named a"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "events": "e.jsonl"},
          {"name": "b", "url": "rtsp://127.0.0.1:1/y", "stats": "./e.jsonl"}], "camera b writes ./e.jsonl, as camera a"),
    ("", [{"name": "a", "url": "rtsp://127.0.0.1:1/x", "events": "serve.toml"}], "as the service does"),
])
def test_bad_config_files_are_refused_naming_key_and_line(tmp_path, http, cameras, words):
    config = write_config(tmp_path / "serve.toml", cameras, http)
    r = subprocess.run(dies_with_us([SERVE, "--config", config]), cwd=tmp_path, capture_output=True, text=True,
                       timeout=GUARD)
    assert r.returncode == 2 and words in r.stderr, (r.returncode, r.stderr, (tmp_path / "serve.toml").read_text())


def test_camera_defaults_are_the_tools(tmp_path, cleanup):
    """Each key a camera leaves out has pelmora-track's default for its option."""
    s = started(tmp_path, cleanup, [{"name": "a", "url": "rtsp://127.0.0.1:9/x"}])
    config = s.camera("a")["config"]
    help_text = subprocess.run([TRACK, "--help"], capture_output=True, text=True, timeout=GUARD).stdout
    compared = []
    for key, value in config.items():
        # "  --min-size INT=3   ..." or "  --clock TEXT:{wall,stream}=wall"
        found = re.search(r"^  --" + key.replace("_", "-") + r" [^ =]*=(\S+)", help_text, re.M)
        # A service has no standard output: its events and stats are files or nothing.
        if not found or isinstance(value, list) or key in ("events", "stats"):
            continue
        default = found.group(1)
        assert (default == value) if isinstance(value, str) else (float(default) == value), (key, value, default)
        compared.append(key)
    assert len(compared) >= 12, compared
    assert s.stop() == 0


def test_prometheus_scrapes_the_metrics(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    s = started(tmp_path, cleanup, [{"name": "door", "url": rtsp.url(), "line": [LINE], "zone": [ZONE]}])
    s.wait_for(lambda: s.camera("door")["processed"] > 10, "frames")
    metrics = s.get("/metrics")
    for family in ["pelmora_camera_up", "pelmora_frames_received_total", "pelmora_frames_skipped_total",
                   "pelmora_reconnects_total", "pelmora_tracks_active", "pelmora_events_total",
                   "pelmora_line_crossings_total", "pelmora_zone_occupancy", "pelmora_frame_processing_seconds",
                   "process_resident_memory_bytes", "process_cpu_seconds_total", "process_start_time_seconds"]:
        assert f"# TYPE {family} " in metrics, family
    assert 'pelmora_camera_up{camera="door"} 1\n' in metrics
    check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True,
                           timeout=GUARD)
    assert check.returncode == 0, check.stdout + check.stderr

    web = socket.socket()
    web.bind(("127.0.0.1", 0))
    web_port = web.getsockname()[1]
    web.close()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: pelmora\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{s.port}']\n")
    prom = subprocess.Popen(dies_with_us(["prometheus", "--config.file", str(tmp_path / "prometheus.yml"),
                                          "--storage.tsdb.path", str(tmp_path / "tsdb"),
                                          "--web.listen-address", f"127.0.0.1:{web_port}"]),
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prom.err", "w"))

    class Stop:
        def close(self):
            prom.terminate()
            prom.wait(GUARD)
    cleanup(Stop())

    def scraped():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=GUARD)
            conn.request("GET", "/api/v1/query?query=pelmora_frames_processed_total")
            result = json.loads(conn.getresponse().read())["data"]["result"]
            return any(r["metric"].get("camera") == "door" and float(r["value"][1]) > 0 for r in result)
        except (OSError, KeyError, ValueError):
            return False
    s.wait_for(lambda: prom.poll() is None and scraped() or (prom.poll() is not None and pytest.fail(
        "prometheus ended: " + (tmp_path / "prom.err").read_text())), "Prometheus to scrape the service")
    assert s.stop() == 0


CHROMIUM = "/usr/bin/chromium"


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium missing (Debian package chromium)")
def test_the_page_and_snapshots_show_every_camera(tmp_path, cleanup):
    rtsp = RtspServer()
    cleanup(rtsp)
    markup = "<b>walk</b>"
    s = started(tmp_path, cleanup, [{"name": "door", "url": rtsp.url(), "line": [markup + "=0,300,768,300"]},
                                    {"name": "yard", "url": "rtsp://127.0.0.1:9/none"}])
    s.wait_for(lambda: s.camera("door")["state"] == "up", "the camera")
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=GUARD)
    conn.request("GET", "/")
    r = conn.getresponse()
    page = r.read().decode()
    assert r.status == 200 and "default-src 'none'" in r.getheader("Content-Security-Policy")
    assert not re.search(r"(src|href)=\"(https?:)?//", page), "the page loads nothing from elsewhere"
    args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--user-data-dir=" + str(tmp_path / "profile"), "--dump-dom", "--virtual-time-budget=10000"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    dom = subprocess.run(dies_with_us(args + [f"http://127.0.0.1:{s.port}/"]), capture_output=True, text=True,
                         timeout=GUARD, cwd=tmp_path).stdout
    rows = re.findall(r"<tr><td>(.*?)</td><td(?: class=\"(\w+)\")?>(.*?)</td>", dom)
    assert ("door", "up", "up") in rows and ("yard", "connecting", "connecting") in rows, dom
    # A line's name is shown as the text it is, never made into markup.
    assert ("door", "", "&lt;b&gt;walk&lt;/b&gt;") in rows, dom

    # A snapshot is the camera's picture; a camera never reached has none.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=GUARD)
    conn.request("GET", "/api/cameras/door/snapshot.jpg")
    r = conn.getresponse()
    jpeg = r.read()
    assert r.status == 200 and r.getheader("Content-Type") == "image/jpeg"
    picture = cv2.imdecode(numpy.frombuffer(jpeg, numpy.uint8), cv2.IMREAD_COLOR)
    # The street of the test video, not its mask (mostly black).
    assert picture.shape == (576, 768, 3) and (picture < 16).mean() < 0.5 and picture.std() > 10
    assert s.request("GET", "/api/cameras/yard/snapshot.jpg")[0] == 503
    assert s.request("GET", "/api/cameras/nobody/snapshot.jpg")[0] == 404
    assert s.stop() == 0
