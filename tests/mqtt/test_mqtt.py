"""pelmora-track --mqtt against a real mosquitto broker."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from mqtt_fixtures import (VTEST, Broker, ClosedPort, Listener, TOOL, expected_payloads, make_ca, make_cert,
                           run_tool)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
from servers import RtspServer, SilentServer, last_frame  # noqa: E402


@pytest.fixture
def broker(tmp_path):
    b = Broker(str(tmp_path)).start()
    yield b
    b.stop()


@pytest.fixture
def listeners():
    made = []

    def make(*args, **kwargs):
        listener = Listener(*args, **kwargs).start()
        made.append(listener)
        return listener

    yield make
    for listener in made:
        listener.stop()


def demo_masks(tmp_path):
    masks = tmp_path / "masks"
    r = run_tool(["--demo", "--quiet", "--mask-dir", str(masks), "--events", str(tmp_path / "unused.jsonl")])
    assert r.returncode == 0, r.stderr
    return str(masks)


@pytest.mark.parametrize("kind", ["video", "masks", "demo-mot"])
def test_messages_are_the_runs_json_lines(tmp_path, broker, listeners, kind):
    """Each input: one message per frame with events, holding exactly the
    JSON Lines objects of the run, in order; available ends retained offline."""
    if kind == "video":
        if not os.path.exists(VTEST):
            pytest.skip(VTEST + " missing (package opencv-doc)")
        # MOG2's masks, the model this was laid out on: the messages are the point.
        camera, args = "vtest", [VTEST, "--frames", "60", "--motion", "mog2", "--bg-threshold", "32"]
    elif kind == "masks":
        camera, args = "masks", [demo_masks(tmp_path)]
    else:
        camera, args = "demo", ["--demo", "--format", "mot"]
    sub = listeners(broker.port, ["pelmora/#"])
    events = tmp_path / "events.out"
    r = run_tool(args + ["--quiet", "--events", str(events), "--mqtt", "mqtt://127.0.0.1:%d" % broker.port])
    assert r.returncode == 0, r.stderr
    if kind == "demo-mot":
        # The events file is CSV; the messages still carry the JSON objects.
        jsonl = run_tool(["--demo", "--quiet"]).stdout
        assert events.read_text().splitlines()[0].count(",") == 9
    else:
        jsonl = events.read_text()
    want = expected_payloads(camera, jsonl)
    assert len(want) > 10
    assert sub.wait_for(lambda m: sum(t.endswith("/events") for t, _, _ in m) >= len(want))
    assert sub.wait_for(lambda m: (m[-1][0], m[-1][1]) == ("pelmora/%s/available" % camera, "offline"))
    got = [p for t, p, _ in sub.on("/events")]
    assert got == want
    assert all(t == "pelmora/%s/events" % camera for t, _, _ in sub.on("/events"))
    assert [p for _, p, _ in sub.on("/available")] == ["online", "offline"]

    # A subscriber that comes later sees the retained state.
    late = listeners(broker.port, ["pelmora/+/available"])
    assert late.wait_for(lambda m: len(m) == 1)
    assert late.messages == [("pelmora/%s/available" % camera, "offline", True)]


def test_prefix_camera_and_qos_zero(tmp_path, broker, listeners):
    sub = listeners(broker.port, ["site/#"])
    r = run_tool(["--demo", "--quiet", "--camera", "door-1", "--mqtt-qos", "0",
                  "--mqtt", "mqtt://127.0.0.1:%d/site/cams/" % broker.port])
    assert r.returncode == 0, r.stderr
    want = expected_payloads("door-1", r.stdout)
    assert sub.wait_for(lambda m: sum(t == "site/cams/door-1/events" for t, _, _ in m) == len(want))
    assert [p for _, p, _ in sub.on("/events")] == want


@pytest.mark.parametrize("scheme", ["mqtt", "mqtts"])
def test_broker_down_for_the_whole_run(tmp_path, scheme):
    """The run finishes, its outputs are complete, and a line says how many
    messages were not delivered; exit status 3. A refused connect is said at
    once, over TLS too, before the end of the run."""
    events = tmp_path / "events.jsonl"
    with ClosedPort() as closed:
        # Time enough for a loaded machine to set up TLS before the end.
        r = run_tool(["--demo", "--quiet", "--events", str(events), "--mqtt-flush-timeout", "5",
                      "--mqtt", "%s://127.0.0.1:%d" % (scheme, closed.port)])
    assert r.returncode == 3, r.stderr
    frames = len(expected_payloads("demo", events.read_text()))
    assert frames == 120
    lines = r.stderr.splitlines()
    assert sum("cannot connect" in line and "Connection refused" in line for line in lines) == 1, r.stderr
    assert len(lines) == 2 and "cannot connect" in lines[0], r.stderr
    assert "120 messages were not delivered" in lines[-1], r.stderr
    assert "120 still queued" in lines[-1], r.stderr


@pytest.mark.parametrize("kind", ["file", "live"])
def test_a_signal_cuts_the_flush_short(tmp_path, kind):
    """A broker that accepts and never answers, and a flush timeout of an
    hour: a signal during the flush of a file run, or a second one after the
    SIGTERM that ends a live run, ends it at once with the counts (exit 3)."""
    silent = SilentServer()
    server = tool = None
    try:
        events, err_path = tmp_path / "events.jsonl", tmp_path / "stderr"
        if kind == "file":
            args, camera = ["--demo"], "demo"
        else:
            server = RtspServer()
            args, camera = [server.url(), "--camera", "cam"], "cam"
        with open(err_path, "w") as err:
            tool = subprocess.Popen([TOOL] + args + ["--events", str(events), "--mqtt-flush-timeout", "3600",
                                                     "--mqtt", "mqtt://127.0.0.1:%d" % silent.port],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

        def wait(cond):
            end = time.monotonic() + 60
            while not cond() and tool.poll() is None and time.monotonic() < end:
                time.sleep(0.05)
            assert cond(), err_path.read_text()

        if kind == "live":
            wait(lambda: last_frame(events) >= 10)
            tool.send_signal(signal.SIGTERM)
        # The run's summary line comes before the flush (signals sent at
        # once would be merged into one).
        wait(lambda: "tracks started" in err_path.read_text())
        tool.send_signal(signal.SIGTERM if kind == "live" else signal.SIGINT)
        # A guard against a hang only: without the cut the flush lasts an hour.
        assert tool.wait(120) == 3, err_path.read_text()
        err = err_path.read_text()
        last = err.splitlines()[-1]
        sent = expected_payloads(camera, events.read_text())
        undelivered = int(last.split("mqtt: ")[1].split(" messages were not delivered")[0])
        # A live run queues its stats records too.
        assert undelivered == len(sent) if kind == "file" else undelivered > len(sent), err
        assert "0 dropped at the queue's bound" in last and "still queued when a signal cut the flush short" in last, err
        assert "; 0 delivered)" in last, err
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait()
        if server is not None:
            server.close()
        silent.close()


def test_two_runs_with_one_client_id(tmp_path, broker, listeners):
    """Two live runs of one camera, prefix and input take the client id from
    each other (the broker closes the older connection): one of them says so
    and ends with exit 2, the other goes on and delivers everything."""
    server = None
    tools = []
    try:
        server = RtspServer()
        for n in range(2):
            run_dir = tmp_path / ("run%d" % n)
            run_dir.mkdir()
            err = open(run_dir / "stderr", "w")
            tools.append((subprocess.Popen([TOOL, server.url(), "--camera", "cam", "--quiet", "--events",
                                            str(run_dir / "events.jsonl"), "--mqtt",
                                            "mqtt://127.0.0.1:%d" % broker.port],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err),
                          run_dir))
            err.close()
        end = time.monotonic() + 60
        while all(t.poll() is None for t, _ in tools) and time.monotonic() < end:
            time.sleep(0.05)
        ended = [(t, d) for t, d in tools if t.poll() is not None]
        assert len(ended) == 1, [(d / "stderr").read_text() for _, d in tools]
        loser, loser_dir = ended[0]
        winner, winner_dir = [(t, d) for t, d in tools if t is not loser][0]
        lost = (loser_dir / "stderr").read_text()
        assert loser.returncode == 2, lost
        said = [line for line in lost.splitlines() if "another client is connected under this run's client id" in line]
        assert len(said) == 1 and "pelmora-track/pelmora/cam/" in said[0], lost
        # The other keeps the id from now on: frames go on without a new loss.
        losses = (winner_dir / "stderr").read_text().count("lost:")
        frame = last_frame(winner_dir / "events.jsonl")
        sub = listeners(broker.port, ["pelmora/cam/events"])
        assert sub.wait_for(lambda m: len(m) >= 5, 30)
        winner.send_signal(signal.SIGINT)
        assert winner.wait(60) == 0, (winner_dir / "stderr").read_text()
        err = (winner_dir / "stderr").read_text()
        assert err.count("lost:") == losses <= 1, err
        assert last_frame(winner_dir / "events.jsonl") > frame
    finally:
        for t, _ in tools:
            if t.poll() is None:
                t.kill()
                t.wait()
        if server is not None:
            server.close()


def test_longest_names_are_delivered(tmp_path, broker, listeners):
    """Topics near MQTT's 65 535 bytes go through: the bound refused above is
    MQTT's, not a smaller one."""
    prefix, camera = "p" * 30000, "c" * 30000
    sub = listeners(broker.port, [prefix + "/" + camera + "/events"])
    r = run_tool(["--demo", "--quiet", "--camera", camera, "--mqtt", "mqtt://127.0.0.1:%d/%s" % (broker.port, prefix)])
    assert r.returncode == 0, r.stderr[:300]
    want = expected_payloads(camera, r.stdout)
    assert sub.wait_for(lambda m: len(m) == len(want))
    assert [p for _, p, _ in sub.messages] == want


def test_queue_bound_drops_the_oldest(tmp_path, listeners):
    """The broker is away while the run fills a small queue: the oldest are
    dropped and counted, the newest go out when the broker is back."""
    broker = Broker(str(tmp_path), persistent=True).start()
    try:
        # A persistent QoS 1 subscription that the broker keeps while the
        # subscriber is away.
        sub = listeners(broker.port, ["pelmora/demo/events"], client_id="queue-test", persistent=True)
        sub.stop()
        broker.stop()
        events = tmp_path / "events.jsonl"
        tool = subprocess.Popen([TOOL, "--demo", "--quiet", "--events", str(events), "--mqtt-queue", "0.02",
                                 "--mqtt-flush-timeout", "30", "--mqtt", "mqtt://127.0.0.1:%d" % broker.port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        try:
            # The events file is in place once every frame is done; the
            # queue waits for the broker.
            end = time.monotonic() + 20
            while not events.exists() and time.monotonic() < end and tool.poll() is None:
                time.sleep(0.05)
            assert events.exists()
            broker.start()
            _, err = tool.communicate(timeout=60)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        assert tool.returncode == 3, err
        assert sum("the queue is full" in line for line in err.splitlines()) == 1, err
        last = err.splitlines()[-1]
        dropped = int(last.split("(")[1].split(" dropped")[0])
        assert "messages were not delivered" in last and " 0 still queued" in last, err
        want = expected_payloads("demo", events.read_text())
        assert 0 < dropped < len(want)
        sub = listeners(broker.port, ["pelmora/demo/events"], client_id="queue-test", persistent=True)
        assert sub.wait_for(lambda m: len(m) >= len(want) - dropped)
        sub.settle("pelmora/demo/events")
        assert [p for _, p, _ in sub.messages] == want[dropped:]
    finally:
        broker.stop()


def test_sigkill_leaves_offline(tmp_path, broker, listeners):
    """The Last Will: a killed tool is seen offline."""
    if not os.path.exists(VTEST):
        pytest.skip(VTEST + " missing (package opencv-doc)")
    sub = listeners(broker.port, ["pelmora/vtest/#"])
    tool = subprocess.Popen([TOOL, VTEST, "--quiet", "--mqtt", "mqtt://127.0.0.1:%d" % broker.port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert sub.wait_for(lambda m: any(t.endswith("/events") for t, _, _ in m), timeout=20)
        tool.send_signal(signal.SIGKILL)
    finally:
        tool.kill()
        tool.wait()
    assert sub.wait_for(lambda m: ("pelmora/vtest/available", "offline", False) in m)
    assert [p for _, p, _ in sub.on("/available")] == ["online", "offline"]
    late = listeners(broker.port, ["pelmora/vtest/available"])
    assert late.wait_for(lambda m: m == [("pelmora/vtest/available", "offline", True)])


URL = "mqtt://127.0.0.1:{port}"
BAD_USAGE = [
    (["--mqtt", URL, "--camera", "a+b"], "wildcard"),
    (["--mqtt", URL, "--camera", "a#"], "wildcard"),
    (["--mqtt", URL, "--camera", "a/b"], "'/'"),
    (["--mqtt", URL, "--camera", ""], "empty"),
    (["--mqtt", URL, "--camera", "caf\udcff"], "UTF-8"),
    (["--camera", "a/b"], "'/'"),  # checked without --mqtt too
    (["--mqtt", URL + "/a/+/b"], "wildcard"),
    (["--mqtt", URL + "/a#"], "wildcard"),
    (["--mqtt", URL + "/a//b"], "empty topic level"),
    (["--mqtt", URL + "/caf\udcff"], "UTF-8"),
    (["--mqtt", URL + "/%24SYS"], "'$'"),
    (["--mqtt", URL + "/$share/x"], "'$'"),
    # MQTT's strings hold at most 65 535 bytes: PREFIX/CAMERA/available is 65 546.
    (["--mqtt", URL + "/" + "p" * 32767, "--camera", "c" * 32767], "at most 65535 bytes"),
    (["--config", "{config}"], "mqtt-password-file = FILE"),
    (["--mqtt", "mqtt://user:secret@127.0.0.1:{port}"], "PELMORA_MQTT_PASSWORD"),
    (["--mqtt", "http://127.0.0.1:{port}"], "expected mqtt://"),
    (["--mqtt", "mqtt://127.0.0.1:0"], "port"),
    (["--mqtt", "mqtt://127.0.0.1:70000"], "port"),
    (["--mqtt", "mqtt://127.0.0.1:x"], "port"),
    (["--mqtt", "mqtt://:{port}"], "no host"),
    (["--mqtt", URL, "--mqtt-qos", "3"], "--mqtt-qos"),
    (["--mqtt", URL, "--mqtt-queue", "0"], "--mqtt-queue"),
    (["--mqtt", URL, "--mqtt-cafile", "/dev/null"], "mqtts://"),
    (["--mqtt", URL, "--mqtt-insecure"], "mqtts://"),
    (["--mqtt", "mqtts://127.0.0.1:{port}", "--mqtt-cert", "/dev/null"], "go together"),
    (["--mqtt", URL, "--mqtt-password-file", "/dev/null"], "user name"),
    (["--mqtt-qos", "1"], "--mqtt"),
]


def test_bad_names_and_urls_exit_2_and_send_nothing(tmp_path, broker, listeners):
    sub = listeners(broker.port, ["#"])
    # In a file read by the service manager ps is no concern: the words say where the password goes.
    config = tmp_path / "door.conf"
    config.write_text("mqtt = mqtt://user:secret@127.0.0.1:%d\n" % broker.port)
    for args, reason in BAD_USAGE:
        full = ["--demo", "--quiet"] + [a.format(port=broker.port, config=config) for a in args]
        r = subprocess.run([os.fsencode(TOOL)] + [os.fsencode(a) for a in full], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        err = r.stderr.decode("utf-8", "replace")
        assert r.returncode == 2, (args, err)
        assert r.stdout == b"", args
        assert len(err.splitlines()) == 1 and reason in err, (args, err)
        assert "secret" not in err
        assert ("by ps" in err) == ("user:secret@" in " ".join(args)), (args, err)
    sub.settle("test/marker")
    assert sub.messages == []


def test_tls_and_credentials(tmp_path, listeners):
    """TLS listeners with a password file and with client certificates, the
    CA and certificates made here. Right settings deliver; a wrong CA, host
    name or password each give one clear line and send nothing, in the clear
    or otherwise."""
    d = str(tmp_path)
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    make_cert(d, "ca", "server", ["subjectAltName=IP:127.0.0.1", "extendedKeyUsage=serverAuth"])
    make_cert(d, "ca", "elsewhere", ["subjectAltName=DNS:elsewhere.test", "extendedKeyUsage=serverAuth"])
    make_cert(d, "ca", "client", ["extendedKeyUsage=clientAuth"])
    subprocess.run(["mosquitto_passwd", "-b", "-c", d + "/passwords", "cam", "right horse"], check=True,
                   capture_output=True)
    (tmp_path / "password").write_text("right horse\n")
    (tmp_path / "wrong-password").write_text("wrong horse\n")
    tls = lambda cert: ["cafile " + d + "/ca.pem", "certfile %s/%s.pem" % (d, cert), "keyfile %s/%s.key" % (d, cert)]
    broker = Broker(d, [
        ["allow_anonymous false", "password_file " + d + "/passwords"] + tls("server"),
        ["allow_anonymous false", "password_file " + d + "/passwords"] + tls("elsewhere"),
        ["allow_anonymous true", "require_certificate true"] + tls("server"),
    ]).start()
    try:
        password_port, elsewhere_port, cert_port = broker.ports
        sub = listeners(broker.port, ["#"])
        ca = ["--mqtt-cafile", d + "/ca.pem"]
        client = ["--mqtt-cert", d + "/client.pem", "--mqtt-key", d + "/client.key"]
        user_url = lambda port: "mqtts://cam@127.0.0.1:%d/tls" % port
        cases = [
            # camera, args, environment, what the one line says (None: delivered)
            ("env", [user_url(password_port)] + ca, {"PELMORA_MQTT_PASSWORD": "right horse"}, None),
            ("file", [user_url(password_port), "--mqtt-password-file", d + "/password"] + ca, {}, None),
            ("client-cert", ["mqtts://127.0.0.1:%d/tls" % cert_port] + ca + client, {}, None),
            ("insecure", [user_url(elsewhere_port), "--mqtt-insecure"], {"PELMORA_MQTT_PASSWORD": "right horse"},
             None),
            ("wrong-ca", [user_url(password_port), "--mqtt-cafile", d + "/other-ca.pem"],
             {"PELMORA_MQTT_PASSWORD": "right horse"}, "certificate verify failed"),
            ("wrong-host", [user_url(elsewhere_port)] + ca, {"PELMORA_MQTT_PASSWORD": "right horse"},
             "certificate verify failed"),
            ("wrong-password", [user_url(password_port), "--mqtt-password-file", d + "/wrong-password"] + ca, {},
             "not authorised"),
            ("no-client-cert", ["mqtts://127.0.0.1:%d/tls" % cert_port] + ca, {}, "TLS"),
            ("plain-to-tls", ["mqtt://127.0.0.1:%d/tls" % cert_port], {}, "then the URL is mqtts://"),
        ]
        for camera, args, env, failure in cases:
            r = run_tool(["--demo", "--quiet", "--camera", camera, "--mqtt-flush-timeout", "2", "--mqtt"] + args,
                         env=env)
            lines = r.stderr.splitlines()
            if failure is None:
                want = expected_payloads(camera, r.stdout)
                assert r.returncode == 0, (camera, r.stderr)
                assert sub.wait_for(lambda m: sum(t == "tls/%s/events" % camera for t, _, _ in m) == len(want))
                assert [p for t, p, _ in sub.on("/events") if t.startswith("tls/%s/" % camera)] == want
                assert lines == (["pelmora-track: warning: --mqtt-insecure: the broker's certificate and host name "
                                  "are not checked; anyone on the way can read and change what is sent"]
                                 if camera == "insecure" else []), r.stderr
            else:
                assert r.returncode == 3, (camera, r.stderr)
                # One line per reason: a TLS refusal may come as the alert's
                # words on one try and as a bare close on the next.
                connect_lines = [line for line in lines if "cannot connect" in line]
                assert 1 <= len(connect_lines) <= 2 and all(failure in line for line in connect_lines), \
                    (camera, r.stderr)
                assert "120 messages were not delivered" in lines[-1], (camera, r.stderr)
                assert not [t for t, _, _ in sub.messages if t.startswith("tls/%s/" % camera)], camera
                assert "horse" not in r.stderr
    finally:
        broker.stop()


def test_live_run_across_a_broker_restart(tmp_path, listeners):
    """An RTSP camera (the live tests' GStreamer server) while the broker is
    killed (SIGKILL) and started again on its port with what it had saved: a
    persistent QoS 1 subscriber gets every frame's message, in order, and the
    stats carry the publisher's counts."""
    server = broker = tool = None
    try:
        server = RtspServer()
        broker = Broker(str(tmp_path), persistent=True).start()
        sub = listeners(broker.port, ["pelmora/cam/#"], client_id="live-test", persistent=True)
        events = tmp_path / "events.jsonl"
        err_path = tmp_path / "stderr"
        with open(err_path, "w") as err:
            # MOG2 has events from the start, before the broker goes away.
            tool = subprocess.Popen([TOOL, server.url(), "--camera", "cam", "--quiet", "--events", str(events),
                                     "--stats", str(tmp_path / "stats.jsonl"), "--stats-interval", "0.5",
                                     "--motion", "mog2", "--mqtt", "mqtt://127.0.0.1:%d" % broker.port],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        wait = lambda cond, timeout: any(cond() or time.sleep(0.05) for _ in range(int(timeout / 0.05)))
        assert wait(lambda: last_frame(events) >= 15, 30), err_path.read_text()
        broker.stop(signal.SIGKILL)
        down_at = last_frame(events)
        assert wait(lambda: last_frame(events) >= down_at + 15, 30), err_path.read_text()
        broker.start()
        assert wait(lambda: "connected to" in err_path.read_text(), 30), err_path.read_text()
        back_at = last_frame(events)
        assert wait(lambda: last_frame(events) >= back_at + 10, 30), err_path.read_text()
        tool.send_signal(signal.SIGINT)
        assert tool.wait(20) == 0, err_path.read_text()
        err = err_path.read_text()
        assert err.count("connection to 127.0.0.1:%d lost" % broker.port) == 1, err

        want = expected_payloads("cam", events.read_text())
        assert sub.wait_for(lambda m: len({p for t, p, _ in m if t.endswith("/events")}) >= len(want), 30)
        got = []
        for _, payload, _ in sub.on("/events"):
            if payload not in got:  # QoS 1: a message resent after the restart may come twice
                got.append(payload)
        frames = [json.loads(p)["frame"] for p in want]
        assert [json.loads(p)["frame"] for p in got] == frames, err
        assert got == want
        assert frames[0] < down_at and frames[-1] > back_at
        assert sub.wait_for(lambda m: any(t.endswith("/stats") and '"final":true' in p for t, p, _ in m))
        stats = [json.loads(p) for _, p, _ in sub.on("/stats")]
        assert stats[-1]["final"] and stats[-1]["processed"] >= frames[-1]
        assert all(s["camera"] == "cam" for s in stats)
        assert max(s["mqtt_queued"] for s in stats) > 10, "the outage's messages waited in the queue"
        assert all(s["mqtt_dropped"] == 0 for s in stats)
        # The --stats file has the same record, the publisher's counts with it.
        written = [json.loads(line) for line in (tmp_path / "stats.jsonl").read_text().splitlines()]
        assert written[-1]["final"] and all(s["camera"] == "cam" for s in written)
        assert max(s["mqtt_queued"] for s in written) > 10, "the outage's messages waited in the queue"
        assert all(s["mqtt_dropped"] == 0 and s["mqtt_sent"] >= 0 for s in written)
        assert written[-1]["frames"] == stats[-1]["frames"]
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait()
        if broker is not None:
            broker.stop()
        if server is not None:
            server.close()


def test_example_listener_prints_the_events(tmp_path, broker):
    """examples/mqtt_listen.py prints each event of a run, as the JSON Lines
    output has it."""
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "mqtt_listen.py")
    url = ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port]
    # A first run leaves the retained offline: the listener prints it once it
    # has subscribed.
    assert run_tool(["--demo", "--quiet"] + url).returncode == 0
    listener = subprocess.Popen(["/usr/bin/python3", example, "--port", str(broker.port), "--camera", "demo",
                                 "--count", "120"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline() == "pelmora/demo/available offline\n"
        r = run_tool(["--demo", "--quiet"] + url)
        assert r.returncode == 0, r.stderr
        out, err = listener.communicate(timeout=30)
    finally:
        if listener.poll() is None:
            listener.kill()
            listener.wait()
    assert listener.returncode == 0, err
    printed = out.splitlines()
    assert printed[0] == "pelmora/demo/available online"
    assert all(line.startswith("demo {") for line in printed[1:])
    # Every event of the run; the scene record that opens the file is no event.
    records = [json.loads(line) for line in r.stdout.splitlines()]
    assert records[0]["event"] == "scene"
    assert [json.loads(line[5:]) for line in printed[1:]] == records[1:]
