"""Real servers for the live tests, on 127.0.0.1 on ports they choose: GStreamer's
RTSP server (a process), an HTTP MJPEG server and a TCP server that accepts
and stays silent (threads). Each is stopped by close(), also on failure; the
processes started here are killed when the test's process ends, however it
ends (a killed suite leaves no server or tool behind)."""
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import cv2
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


# Waits that only guard against a hang: far beyond what a loaded machine takes.
GUARD = 120.0


def go_with_the_parent():
    """Ends this process (SIGTERM) when the one that started it ends: a
    stopped or killed CTest takes its test processes, and through
    dies_with_us their servers and tools, with it."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGTERM))  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)


go_with_the_parent()


def dies_with_us(args):
    """args run so that the process is killed when this one ends (setpriv
    execs it: same process id)."""
    return ["setpriv", "--pdeathsig", "KILL", "--"] + list(args)


def held_port(port=0):
    """A TCP socket bound to 127.0.0.1:port and not listening: a connection
    to it is refused, and no other server can take the port meanwhile."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


class RefusedPort:
    """A port on 127.0.0.1 that refuses connections while this is open."""

    def __init__(self):
        self.sock = held_port()
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def last_frame(path):
    """The frame of the last whole line of an events file, or -1."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return -1
    data = data[:data.rfind(b"\n")]
    return json.loads(data[data.rfind(b"\n") + 1:])["frame"] if data else -1


class RtspServer:
    """rtsp_server.py in a process of its own, on the port it chose (port 0)
    or the one given. kill() keeps its port (refusing connections) until
    start() serves on it again or take_port() hands it on."""

    def __init__(self, port=0, user=None, path="/cam"):
        self.port, self.user, self.path, self.proc, self.held = port, user, path, None, None
        self.start()

    def start(self, timeout=GUARD):
        args = [sys.executable, os.path.join(HERE, "rtsp_server.py"), "--video", VIDEO,
                "--port", str(self.port), "--path", self.path]
        if self.user:
            args += ["--user", self.user]
        if self.held:
            self.held.close()
            self.held = None
        deadline = time.monotonic() + timeout
        while True:
            self.proc = subprocess.Popen(dies_with_us(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         text=True)
            line = self.proc.stdout.readline()
            if line.startswith("ready "):
                self.port = int(line.split()[1])
                return
            self.proc.wait()
            # Its old port, taken by another test's client or server in the
            # moment it was free: tried again until that one lets go.
            if time.monotonic() > deadline:
                raise RuntimeError(f"the RTSP server did not start on port {self.port}")
            time.sleep(0.2)

    def url(self, path=None, credentials=""):
        return f"rtsp://{credentials}127.0.0.1:{self.port}{path or self.path}"

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            self.held = held_port(self.port)

    def take_port(self):
        """The killed server's port, bound, for another server to listen on."""
        sock, self.held = self.held, None
        return sock

    def close(self):
        if self.held:
            self.held.close()
            self.held = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sample_jpegs(count, size=None, quality=80):
    """The first frames of the sample video as JPEG bytes."""
    cap = cv2.VideoCapture(VIDEO)
    frames = []
    while len(frames) < count:
        ok, image = cap.read()
        if not ok:
            break
        if size:
            image = cv2.resize(image, size)
        frames.append(cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])[1].tobytes())
    cap.release()
    return frames


class MjpegServer:
    """multipart/x-mixed-replace JPEGs over HTTP, as IP cameras serve them:
    `frames` in a loop at `fps` (0: as fast as the client takes them), up to
    `total` frames per client (0: no end)."""

    def __init__(self, frames, fps, total=0):
        owner = self
        self.frames, self.fps, self.total = frames, fps, total
        self.stopping = threading.Event()
        # The camera goes on across connections; drop() ends the current ones.
        self.position, self.generation = 0, 0

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
                self.end_headers()
                sent, start, generation = 0, time.monotonic(), owner.generation
                try:
                    while not owner.stopping.is_set() and (owner.total == 0 or sent < owner.total) and \
                            generation == owner.generation:
                        jpeg = owner.frames[owner.position % len(owner.frames)]
                        owner.position += 1
                        self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                         % len(jpeg) + jpeg + b"\r\n")
                        sent += 1
                        if owner.fps > 0:
                            delay = start + sent / owner.fps - time.monotonic()
                            if delay > 0:
                                time.sleep(delay)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.port}/video.mjpg"

    def drop(self):
        self.generation += 1

    def close(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentServer:
    """Accepts TCP connections and never sends a byte; with hang_up, closes
    each at once. accepted holds the times of the connections. Listens on
    `sock` (a bound socket) when given."""

    def __init__(self, hang_up=False, sock=None):
        self.hang_up = hang_up
        self.accepted = []
        self.sock = sock or held_port()
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.accepted.append(time.monotonic())
                if self.hang_up:
                    conn.close()
                else:
                    self.clients.append(conn)
            except OSError:
                continue

    def close(self):
        self.running = False
        self.thread.join()
        for c in self.clients:
            c.close()
        self.sock.close()


class Tool:
    """pelmora-track as a child process; its standard error into a file."""

    def __init__(self, exe, args, workdir, stdin=subprocess.DEVNULL, env=None):
        self.err_path = os.path.join(workdir, "stderr.txt")
        self.err_file = open(self.err_path, "w")
        self.proc = subprocess.Popen(dies_with_us([exe] + args), cwd=workdir, stdin=stdin,
                                     stdout=subprocess.DEVNULL, stderr=self.err_file, env=env)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            if self.proc.poll() is not None:
                return predicate()
            time.sleep(0.05)
        return False

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=GUARD):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err_file.close()


class CuttingMjpegServer:
    """An MJPEG camera whose first connection sends `good` JPEGs at `fps`, then
    half of the next one, and holds the connection without a byte more until
    close() (a stall in the middle of a picture); later connections serve
    the frames in a loop."""

    def __init__(self, frames, fps, good):
        self.frames, self.fps, self.good = frames, fps, good
        self.connections = 0
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.port}/video.mjpg"

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn, self.connections == 1), daemon=True).start()

    def _serve(self, conn, cut):
        try:
            conn.recv(4096)
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n")
            n = 0
            while not self.stopping.is_set():
                jpeg = self.frames[n % len(self.frames)]
                part = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg)
                if cut and n == self.good:
                    conn.sendall(part + jpeg[:len(jpeg) // 2])
                    self.stopping.wait()
                    break
                conn.sendall(part + jpeg + b"\r\n")
                n += 1
                time.sleep(1 / self.fps)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


@pytest.fixture
def cleanup():
    """Closes what a test hands it, the last first, also when the test fails."""
    things = []
    yield things.append
    for thing in reversed(things):
        thing.close()
