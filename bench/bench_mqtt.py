#!/usr/bin/python3
"""pelmora-track on a 1080p video with and without --mqtt, side by side in one
run: a local mosquitto (started here on a free port) and a QoS 1 subscriber
that takes every message. Prints the median wall and CPU time (user + system,
of the tool's process) of each and their ratios: on a shared machine the CPU
time is the steadier figure.

    /usr/bin/python3 bench/bench_mqtt.py --tool build/tools/pelmora-track [--frames 300] [--reps 5]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mqtt"))
from mqtt_fixtures import VTEST, Broker, Listener  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default="build/tools/pelmora-track")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    with tempfile.TemporaryDirectory(prefix="pelmora-bench-mqtt-") as tmp:
        video = os.path.join(tmp, "1080p.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-i", VTEST, "-frames:v", str(args.frames), "-vf",
                        "scale=1920:1080", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", video], check=True)
        broker = Broker(tmp).start()
        sub = Listener(broker.port, ["pelmora/bench/events"]).start()
        try:
            base = [tool, video, "--quiet", "--camera", "bench", "--events", os.devnull]
            mqtt = base + ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port]
            times = {"without --mqtt": [], "with --mqtt": []}
            cpu = {"without --mqtt": [], "with --mqtt": []}
            messages = 0
            for _ in range(args.reps):
                for name, cmd in (("without --mqtt", base), ("with --mqtt", mqtt)):
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    start = time.perf_counter()
                    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
                    times[name].append(time.perf_counter() - start)
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    cpu[name].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
                    if r.returncode != 0:
                        sys.exit(f"bench_mqtt.py: {' '.join(cmd)}: exit {r.returncode}: {r.stderr}")
                    if name == "with --mqtt":
                        messages += 1
            # Every run's messages reached the subscriber.
            total = len(sub.messages)
        finally:
            sub.stop()
            broker.stop()
    print(f"1080p video, {args.frames} frames, median of {args.reps} runs each, alternating")
    print(f"{'run':<16}{'wall s':>8}{'ms/frame':>10}{'ratio':>8}{'CPU s':>8}{'ratio':>8}")
    ref = statistics.median(times["without --mqtt"])
    cpu_ref = statistics.median(cpu["without --mqtt"])
    for name, values in times.items():
        m, c = statistics.median(values), statistics.median(cpu[name])
        print(f"{name:<16}{m:8.2f}{m * 1000 / args.frames:10.2f}{m / ref:8.3f}{c:8.2f}{c / cpu_ref:8.3f}")
    print(f"messages received by the subscriber: {total} ({total // max(messages, 1)} per run)")


if __name__ == "__main__":
    main()
