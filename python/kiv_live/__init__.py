"""The control loop live in an MCAP viewer: a WebSocket server, in the
viewers' live protocol, of the nine topics of `SerializerBus.serialize_cycle`
and the camera frames.

    view = kiv_live.LiveView()                       # ws://127.0.0.1:8765
    view.publish_cycle(serializer.serialize_cycle(record))
    view.publish_frame("wrist", timestamp, jpeg)

Every channel carries a JSON Schema (kiv_schemas) and JSON messages. The
server is the `foxglove-sdk` package (`pip install "kiv-native[live]"`).

The calls never wait for a client, nor for the server: they check what they
are given and hand it to a publisher thread, which passes it to the server
every few milliseconds. Handing a cycle's messages to the server costs tens
of microseconds once a client subscribes, most of it in waking the server's
threads, so it is kept off the loop's thread and out of its cycle; the
publisher holds the interpreter lock while it works, in the time a loop
sleeps between its cycles. The server keeps up to `BACKLOG` messages for each
client and drops the oldest of them for a client that reads too slowly; a
publisher that falls behind (an interpreter lock never let go) drops the
oldest waiting cycles and frames beyond `PENDING`.
"""

import collections
import json
import logging
import math
import os
import re
import threading
import time
import weakref

try:
    import foxglove
except ImportError as e:  # the extra is missing
    raise ImportError(f'kiv_live needs foxglove-sdk: pip install "kiv-native[live]" ({e})') from e

from kiv_schemas import encode
from kiv_schemas.image import IMAGE_SCHEMA, IMAGE_SCHEMA_NAME, IMAGE_TOPIC_PREFIX, image_message
from kiv_schemas.topics import LAYER_TOPICS, OBS_TOPIC, TOPICS, topic_schemas

__all__ = ["BACKLOG", "LiveView", "PENDING"]

# Messages the server keeps for each client before it drops the oldest.
BACKLOG = 1024
# Cycles and frames waiting for the publisher thread before the oldest is dropped.
PENDING = 256
# How often the publisher passes what waits to the server, and how long it
# polls without work before it sleeps until the next call wakes it.
POLL_S = 0.004
IDLE_S = 0.25
# How long closing waits for the publisher and for the server to stop.
STOP_WAIT_S = 2.0

# Whether each topic takes a list (one message per guard result of its layer).
_TAKES_LIST = {topic: topic in LAYER_TOPICS for topic in TOPICS}
_CYCLE, _FRAME = 0, 1
_MAX_TIME = 1 << 64

_log = logging.getLogger("kiv_live")


def _log_time(value):
    if value is None:
        return time.time_ns()
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"log_time must be an int of nanoseconds, not {type(value).__name__}")
    if not 0 <= value < _MAX_TIME:
        raise ValueError(f"log_time {value} is outside 0 to 2**64 - 1 nanoseconds")
    return value


class _Publisher:
    """The server, its channels and the thread that publishes what waits.
    Holds no reference to its `LiveView`, so a dropped view is stopped."""

    def __init__(self, host, port, name):
        self.context = foxglove.Context()
        try:
            self.server = foxglove.start_server(name=name, host=host, port=port, context=self.context,
                                                message_backlog_size=BACKLOG)
        except RuntimeError as e:
            found = re.search(r"\(os error (\d+)\)", str(e))
            if found is None:
                raise
            code = int(found.group(1))
            raise OSError(code, f"LiveView cannot listen on {host}:{port}: {os.strerror(code)}") from None
        self.port = self.server.port
        self.pending = collections.deque(maxlen=PENDING)
        # topic -> channel, the SDK's own: its Python wrapper's checks cost more than the log
        self.channels = {}
        self.wake = threading.Event()
        self.sleeping = False
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="kiv-live", daemon=True)
        self.thread.start()

    def _run(self):
        pending, wake = self.pending, self.wake
        idle_since = time.monotonic()
        while True:
            if pending:
                while pending:
                    try:
                        self._publish(pending.popleft())
                    except Exception:
                        _log.exception("kiv_live: publishing failed")
                idle_since = time.monotonic()
            if self.stopping:
                return
            if time.monotonic() - idle_since < IDLE_S:
                wake.wait(POLL_S)
                continue
            # Idle: sleep until a call (or the stop) wakes the thread.
            wake.clear()
            self.sleeping = True
            if not pending and not self.stopping:
                wake.wait()
            self.sleeping = False
            wake.clear()

    def _publish(self, item):
        if item[0] == _CYCLE:
            _, items, log_time = item
            channels = self.channels if TOPICS[0] in self.channels else self._cycle_channels(items)
            for topic, value in items:
                log = channels[topic].log
                if isinstance(value, tuple):  # a layer's messages
                    for message in value:
                        log(message, log_time)
                else:
                    log(value, log_time)
        else:
            _, camera, nanoseconds, jpeg, log_time = item
            topic = IMAGE_TOPIC_PREFIX + camera
            channel = self.channels.get(topic) or self._channel(topic, IMAGE_SCHEMA_NAME, IMAGE_SCHEMA)
            # Nobody watching: no base64 and JSON for nothing.
            if channel.has_sinks():
                channel.log(encode(image_message(camera, nanoseconds, jpeg)), log_time)

    def _channel(self, topic, schema_name, schema):
        schema = foxglove.Schema(name=schema_name, encoding="jsonschema", data=encode(schema))
        channel = foxglove.Channel(topic, schema=schema, message_encoding="json", context=self.context)
        self.channels[topic] = channel.base
        return channel.base

    def _cycle_channels(self, items):
        """Advertises the nine topics at the first cycle, whose observation
        channels the observation schema names."""
        first_obs = next((value for topic, value in items if topic == OBS_TOPIC), None)
        try:
            first_obs = json.loads(first_obs) if first_obs is not None else None
        except ValueError:
            first_obs = None  # published as it is all the same; the schema names no channel
        for topic, (name, schema) in topic_schemas(first_obs).items():
            self._channel(topic, name, schema)
        return self.channels

    def put(self, item):
        self.pending.append(item)
        if self.sleeping:
            self.wake.set()

    def stop(self):
        """Hands what waits to the server, then stops it."""
        self.stopping = True
        self.wake.set()
        if self.thread is not threading.current_thread():
            self.thread.join(STOP_WAIT_S)
        # The server's stop waits until every client has taken its closing
        # frame: a client that reads nothing would hold it, and so this call
        # and the interpreter's exit, for as long as its connection lasts.
        stopping = threading.Thread(target=self.server.stop, name="kiv-live-stop", daemon=True)
        stopping.start()
        stopping.join(STOP_WAIT_S)
        if stopping.is_alive():
            _log.warning("kiv_live: the server on port %d stops once its clients that read nothing have gone",
                         self.port)


class LiveView:
    """A live WebSocket server of the loop's topics for MCAP viewers.

    `LiveView(host="127.0.0.1", port=8765, name="kiv")` starts the server on
    the loopback interface (pass host="0.0.0.0" to serve other machines: no
    authentication, anyone who reaches the port sees the loop) and returns;
    port 0 picks a free port (see `port`). A port in use raises `OSError`.
    `close()`, leaving a `with` block, dropping the view and the interpreter's
    exit stop it.
    """

    def __init__(self, host="127.0.0.1", port=8765, name="kiv"):
        self._publisher = _Publisher(host, port, name)
        self._closed = False
        self.host = host
        self.name = name
        # Stops the server when the view is dropped, or at the interpreter's exit.
        self._finalizer = weakref.finalize(self, _Publisher.stop, self._publisher)

    @property
    def port(self):
        """The port the server listens on."""
        return self._publisher.port

    @property
    def closed(self):
        return self._closed

    def publish_cycle(self, messages, log_time=None):
        """Publishes what `SerializerBus.serialize_cycle` returned: each message
        on its topic, the bytes as they are, a layer's messages in list order,
        all with `log_time` (nanoseconds since the epoch; default now).

        An unknown topic raises `ValueError`, a value that is not `bytes` (for
        "/kiv/L0"-"/kiv/L4" a list of `bytes`) `TypeError`; then nothing of
        the cycle is published. Returns at once.
        """
        if self._closed:
            raise ValueError("publish_cycle on a closed LiveView")
        log_time = time.time_ns() if log_time is None else _log_time(log_time)
        if not isinstance(messages, dict):
            raise TypeError(f"messages must be a dict of topic to bytes, not {type(messages).__name__}")
        items = []
        for topic, value in messages.items():
            takes_list = _TAKES_LIST.get(topic)
            if takes_list is None:
                raise ValueError(f"unknown topic {topic!r}; the topics are {', '.join(TOPICS)}")
            if takes_list:
                if not isinstance(value, list):
                    raise TypeError(f"{topic} must be a list of bytes, not {type(value).__name__}")
                value = tuple(value)  # the caller may change the list later
                for message in value:
                    if not isinstance(message, bytes):
                        raise TypeError(f"{topic} must be a list of bytes, not of {type(message).__name__}")
            elif not isinstance(value, bytes):
                raise TypeError(f"{topic} must be bytes, not {type(value).__name__}")
            items.append((topic, value))
        self._publisher.put((_CYCLE, items, log_time))

    def publish_frame(self, camera, timestamp, jpeg, log_time=None):
        """Publishes a JPEG frame of `camera` on "/kiv/images/{camera}" in the
        compressed-image form; `timestamp` is its capture time in seconds (as
        `ImageHub.submit_jpeg` takes it), `log_time` as for `publish_cycle`.
        Returns at once; the frame is encoded for viewers only while one
        watches the camera."""
        if self._closed:
            raise ValueError("publish_frame on a closed LiveView")
        if not isinstance(camera, str):
            raise TypeError(f"camera must be a str, not {type(camera).__name__}")
        if isinstance(timestamp, bool) or not isinstance(timestamp, (int, float)):
            raise TypeError(f"timestamp must be a number of seconds, not {type(timestamp).__name__}")
        if not (math.isfinite(timestamp) and timestamp >= 0):
            raise ValueError(f"timestamp must be finite and not negative, not {timestamp!r}")
        if isinstance(jpeg, bytearray):
            jpeg = bytes(jpeg)  # the caller may change it later
        elif not isinstance(jpeg, bytes):
            raise TypeError(f"jpeg must be bytes, not {type(jpeg).__name__}")
        # Truncated, as the recorder files a frame at its capture time.
        nanoseconds = int(timestamp * 1e9) if isinstance(timestamp, float) else timestamp * 1_000_000_000
        self._publisher.put((_FRAME, camera, nanoseconds, jpeg, _log_time(log_time)))

    def close(self):
        """Hands what waits to the server and stops it, disconnecting the
        clients; waits at most a few seconds for either, whatever a client does."""
        self._closed = True
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._closed else f"ws://{self.host}:{self.port}"
        return f"LiveView({self.name!r}, {state})"
