#!/usr/bin/python3
"""Prints a camera's events as pelmora-track --mqtt publishes them: one line
per event (the JSON Lines object the tool writes), and the camera's
availability and health records as they change.

    /usr/bin/python3 examples/mqtt_listen.py --host 127.0.0.1 --camera door
    /usr/bin/python3 examples/mqtt_listen.py --camera door --session door-listener   # misses nothing

With --session the listener keeps a persistent QoS 1 session under that
client id: the broker holds the events while the listener is away and hands
them over when it is back. The password, if any, comes from
PELMORA_MQTT_PASSWORD.
"""

import argparse
import json
import os
import sys

import paho.mqtt.client as mqtt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=None, help="1883, or 8883 with --tls")
    parser.add_argument("--prefix", default="pelmora")
    parser.add_argument("--camera", default="+", help="a camera's name (default: every camera)")
    parser.add_argument("--user")
    parser.add_argument("--tls", action="store_true", help="TLS, checked against the system's CAs or --cafile")
    parser.add_argument("--cafile")
    parser.add_argument("--session", help="client id of a persistent session")
    parser.add_argument("--count", type=int, default=0, help="stop after this many events messages")
    args = parser.parse_args()

    client = mqtt.Client(client_id=args.session or "", clean_session=args.session is None)
    if args.user:
        client.username_pw_set(args.user, os.environ.get("PELMORA_MQTT_PASSWORD"))
    if args.tls or args.cafile:
        client.tls_set(ca_certs=args.cafile)
    base = f"{args.prefix}/{args.camera}/"
    received = 0

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            sys.exit(f"mqtt_listen.py: {mqtt.connack_string(rc)}")
        client.subscribe([(base + "events", 1), (base + "available", 1), (base + "stats", 1)])

    def on_message(client, userdata, msg):
        nonlocal received
        kind = msg.topic.rsplit("/", 1)[-1]
        if kind == "events":
            message = json.loads(msg.payload)
            for event in message["events"]:
                print(message["camera"], json.dumps(event, separators=(",", ":")), flush=True)
            received += 1
            if args.count and received >= args.count:
                client.disconnect()
        else:
            print(msg.topic, msg.payload.decode("utf-8", "replace"), flush=True)

    client.on_connect = on_connect
    client.on_message = on_message
    client.connect(args.host, args.port or (8883 if args.tls or args.cafile else 1883), keepalive=30)
    try:
        client.loop_forever()
    except KeyboardInterrupt:
        client.disconnect()


if __name__ == "__main__":
    main()
