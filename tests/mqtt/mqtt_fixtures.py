"""A real mosquitto broker and MQTT listeners for the tests of pelmora-track --mqtt.

The broker is Debian's /usr/sbin/mosquitto, started on 127.0.0.1 with free
ports and a configuration written into the test's temporary folder, and
stopped when the test ends, also when it fails.
"""
import os
import pwd
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

MOSQUITTO = "/usr/sbin/mosquitto"
TOOL = os.environ.get("PELMORA_TRACK", "pelmora-track")
VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def free_port():
    """A port that was free a moment ago: only for a port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosedPort:
    """A port bound and never listened on: connects to it are refused, and no
    other process can take it while the test runs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Broker:
    """mosquitto with the listeners given as configuration text blocks.

    mosquitto cannot report a port it chose, so the ports are picked free and
    the broker started again on new ones when another process took one
    first (its log says which sockets it opened). `persistent` keeps the
    sessions and queued messages in the folder across stop() and start(), as
    a broker that is restarted does; a restart keeps the ports."""

    def __init__(self, folder, listeners=None, persistent=False):
        self.folder = folder
        self.blocks = listeners or []
        self.persistent = persistent
        self.proc = None
        self.port, self.ports = None, []
        self.log = os.path.join(folder, "mosquitto.log")
        self.conf = os.path.join(folder, "mosquitto.conf")

    def _write_conf(self):
        lines = [
            "per_listener_settings true",
            # As root mosquitto would switch to its own user, which cannot
            # read the test's folder.
            "user " + pwd.getpwuid(os.getuid()).pw_name,
            "log_dest file " + self.log,
            "log_type all",
        ]
        if self.persistent:
            lines += ["persistence true", "persistence_location " + self.folder + "/", "autosave_interval 1"]
        else:
            lines += ["persistence false"]
        lines += ["listener %d 127.0.0.1" % self.port, "allow_anonymous true"]
        for port, block in zip(self.ports, self.blocks):
            lines += ["listener %d 127.0.0.1" % port] + block
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _listening(self, timeout=10.0):
        """True once mosquitto has opened every listener; False when it
        exited (a port was taken)."""
        want = ["Opening ipv4 listen socket on port %d." % p for p in [self.port] + self.ports]
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with open(self.log, errors="replace") as f:
                    log = f.read()
            except FileNotFoundError:
                log = ""
            # Only this start's lines: the log is appended to.
            log = log[self.log_start:]
            if all(w in log for w in want) and all(wait_port(p, 1.0) for p in [self.port] + self.ports):
                return self.proc.poll() is None
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def start(self):
        fresh = self.port is None
        for _ in range(20):
            if fresh:
                self.port, self.ports = free_port(), [free_port() for _ in self.blocks]
                self._write_conf()
            self.log_start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._listening():
                return self
            self.stop()
            if not fresh:
                # A restart on the same ports: the old sockets may linger a moment.
                time.sleep(0.2)
        raise RuntimeError("mosquitto did not start; its log: " + self.log)

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Listener:
    """A paho-mqtt client that keeps every message it gets."""

    def __init__(self, port, topics, client_id="", persistent=False):
        self.messages = []
        self.lock = threading.Condition()
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=client_id, clean_session=not persistent)
        self.client.on_message = self._on_message
        self.client.on_connect = lambda client, userdata, flags, rc: (
            [client.subscribe(t, qos=1) for t in topics], self.connected.set())
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.port = port

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode("utf-8", "replace"), msg.retain))
            self.lock.notify_all()

    def start(self):
        self.client.connect("127.0.0.1", self.port, keepalive=30)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            raise RuntimeError("the listener could not subscribe")
        return self

    def stop(self):
        self.client.loop_stop()
        try:
            self.client.disconnect()
        except Exception:
            pass

    def wait_for(self, predicate, timeout=10.0):
        end = time.monotonic() + timeout
        with self.lock:
            while not predicate(self.messages):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def settle(self, topic):
        """Publishes a marker on `topic` (one this listener takes) and waits
        for it: what the broker had for it before has arrived. The marker is
        not kept."""
        marker = "settle-%d" % time.monotonic_ns()
        self.client.publish(topic, marker, qos=1)
        if not self.wait_for(lambda m: any(p == marker for _, p, _ in m)):
            raise RuntimeError("the marker did not come back")
        with self.lock:
            self.messages = [m for m in self.messages if m[1] != marker]

    def on(self, suffix):
        with self.lock:
            return [(t, p, r) for t, p, r in self.messages if t.endswith(suffix)]


def run_tool(args, env=None, timeout=120):
    full_env = dict(os.environ)
    full_env.pop("PELMORA_MQTT_PASSWORD", None)
    full_env.update(env or {})
    return subprocess.run([TOOL] + args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def expected_payloads(camera, jsonl_text):
    """The events messages a run should send: one per frame with events,
    holding that frame's JSON Lines objects, byte for byte. The scene record
    that opens the file is no frame's event: no message carries it."""
    import json
    frames = []
    for n, line in enumerate(jsonl_text.splitlines()):
        event = json.loads(line)
        if event["event"] == "scene":
            assert n == 0, "a scene record after the first line"
            continue
        if not frames or frames[-1][0] != event["frame"]:
            frames.append((event["frame"], event["time_ns"], []))
        frames[-1][2].append(line)
    return ['{"camera":%s,"frame":%d,"time_ns":%d,"events":[%s]}' % (json.dumps(camera, ensure_ascii=False), f, t, ",".join(lines))
            for f, t, lines in frames]


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name):
    """A CA certificate and key (EC P-256): NAME.pem, NAME.key."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)


def make_cert(folder, ca, name, extensions):
    """A certificate signed by `ca` with the X.509 v3 `extensions` (lines)."""
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("\n".join(extensions) + "\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", "/CN=" + name, cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", "-extfile", ext, cwd=folder)
