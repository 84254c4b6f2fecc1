"""A viewer's side of the live protocol, over the `websockets` client, for the
live view's tests and benchmark.

A viewer connects with the protocol's subprotocol, is sent the server's info
and the channels (JSON text frames, "op" naming the kind), subscribes to the
channels it wants by id, and is sent each message of those channels as a
binary frame: opcode 1, the subscription id (uint32, little-endian), the log
time (uint64 nanoseconds) and the message bytes.

Run as a script (`live_client.py PORT read|stall`), it subscribes to the nine
topics of a live view and then reads everything, or never reads again; it
prints "subscribed" once it has subscribed.
"""

import json
import socket
import struct
import sys
import time

from websockets.sync.client import connect

SUBPROTOCOL = "foxglove.sdk.v1"
MESSAGE_DATA = 1
_HEADER = struct.Struct("<BIQ")
NINE_TOPICS = ("/kiv/cycle", "/kiv/obs", "/kiv/action", *(f"/kiv/L{n}" for n in range(5)), "/kiv/latency")


class ViewerClient:
    """One connection. `channels`: id -> the advertised channel (topic,
    encoding, schemaName, schema, schemaEncoding); `received`: (topic,
    log_time, bytes) in arrival order; `texts`: the other JSON it was sent."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0, **options):
        # No keepalive pings, as from a viewer's page: a client that reads
        # nothing for a while stays connected.
        self.ws = connect(f"ws://{host}:{port}", subprotocols=[SUBPROTOCOL], max_size=None, proxy=None,
                          open_timeout=timeout, ping_interval=None, legacy=True, **options)
        self.server_info = json.loads(self.ws.recv(timeout))
        self.channels = {}
        self.subscribed = {}  # subscription id -> channel id
        self.received = []
        self.texts = []
        self._next_id = 1

    def topics(self):
        return {c["topic"]: i for i, c in self.channels.items()}

    def poll(self, timeout):
        """Handles one frame; False when none came within `timeout` seconds."""
        try:
            frame = self.ws.recv(timeout)
        except TimeoutError:
            return False
        if isinstance(frame, bytes):
            opcode, subscription, log_time = _HEADER.unpack_from(frame)
            assert opcode == MESSAGE_DATA, f"unexpected binary opcode {opcode}"
            channel = self.channels[self.subscribed[subscription]]
            self.received.append((channel["topic"], log_time, frame[_HEADER.size:]))
            return True
        message = json.loads(frame)
        if message["op"] == "advertise":
            self.channels.update((c["id"], c) for c in message["channels"])
        elif message["op"] == "unadvertise":
            for i in message["channelIds"]:
                self.channels.pop(i, None)
        else:
            self.texts.append(message)
        return True

    def wait_until(self, done, timeout=30.0, what="the expected frames"):
        """Handles frames until done() holds; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {timeout} s")
            self.poll(min(left, 0.2))

    def wait_for_topics(self, topics, timeout=30.0):
        self.wait_until(lambda: set(topics) <= set(self.topics()), timeout, f"advertisement of {sorted(topics)}")

    def subscribe(self, topics):
        ids = self.topics()
        subscriptions = []
        for topic in topics:
            subscriptions.append({"id": self._next_id, "channelId": ids[topic]})
            self.subscribed[self._next_id] = ids[topic]
            self._next_id += 1
        self.ws.send(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))

    def drain(self, quiet=0.3):
        """Handles frames until none comes for `quiet` seconds."""
        while self.poll(quiet):
            pass

    def on(self, topic):
        return [(log_time, data) for t, log_time, data in self.received if t == topic]

    def drop(self):
        """Ends the connection abruptly: no closing handshake, a TCP reset."""
        sock = self.ws.socket
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def close(self):
        self.ws.close()


def connected_once_advertised(port, topics):
    """A client that connects once the server has the topics' channels, as a
    client of its own sees them. A client that connects while the server adds
    a channel can be told of it and still be refused it ("subscribe to unknown
    channel", a race in the server library): the first client only looks."""
    probe = ViewerClient(port)
    probe.wait_for_topics(topics)
    probe.close()
    client = ViewerClient(port)
    client.wait_for_topics(topics)
    return client


def main(port, mode):
    client = connected_once_advertised(port, NINE_TOPICS)
    client.subscribe(NINE_TOPICS)
    print("subscribed", flush=True)
    if mode == "read":
        while True:
            client.ws.recv()
    while True:  # "stall": never reads again
        time.sleep(3600)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])

