"""kiv_live.LiveView: the nine topics and the camera frames served live, seen
by real clients speaking the viewers' protocol (live_client.py)."""

import base64
import errno
import functools
import gc
import http.server
import json
import os
import platform
import random
import socket
import subprocess
import sys
import threading
import time

import pytest

import kiv_native
from helpers import run_python
from kiv_schemas.image import IMAGE_SCHEMA_NAME
from kiv_schemas.topics import LAYER_TOPICS, TOPICS
from realistic_record import make_record
from recording import helpers_dir
from viewer_schemas import checked_validator

try:
    import kiv_live
    import live_client
    import websockets
    from headless_browser import HeadlessBrowser
    from live_client import ViewerClient, connected_once_advertised
except ImportError:  # the probe below tells why
    kiv_live = None

T0 = 1_700_000_000_000_000_000  # a log time, ns
MARKER = 99_999_999  # the cycle id of the cycles that show a subscription has taken


@pytest.fixture(scope="module", autouse=True)
def live_server_runs():
    """The server and the client must run here; on 32-bit Arm, under the
    emulator, the tests skip when they cannot."""
    proc = run_python(
        f"""
        import sys
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_live
        from live_client import ViewerClient
        view = kiv_live.LiveView(port=0)
        view.publish_cycle({{"/kiv/latency": b"{{}}"}})
        client = ViewerClient(view.port)
        client.wait_for_topics(["/kiv/latency"], timeout=60)
        client.close()
        view.close()
        print("served")
        """,
        timeout=180, check=False,
    )
    if proc.returncode == 0 and proc.stdout.strip() == "served":
        return
    why = (proc.stderr.strip().splitlines() or [f"exit code {proc.returncode}"])[-1]
    if platform.machine().startswith(("arm", "aarch")):
        pytest.skip(f"the live view's server or its test client cannot run on {platform.machine()} here: {why}")
    pytest.fail(f"the live view's server or its test client does not run: {why}\n{proc.stderr}")


@pytest.fixture(scope="module")
def serializer():
    return kiv_native.SerializerBus()


@pytest.fixture
def view():
    with kiv_live.LiveView(port=0) as v:
        yield v


def published(messages, log_time, topics=TOPICS):
    """What a client subscribed to `topics` receives of a cycle, in order."""
    return [(topic, log_time, data) for topic, value in messages.items() if topic in topics
            for data in (value if isinstance(value, list) else [value])]


def settled(view, serializer, *clients):
    """Publishes a marker cycle, waits until each client has all of it (so
    whatever was sent before has come too), and takes it all away."""
    settled.fences += 1
    log_time = T0 - settled.fences  # unlike any other cycle's
    marker = serializer.serialize_cycle(make_record(MARKER))
    view.publish_cycle(marker, log_time)
    for client in clients:
        topics = {client.channels[i]["topic"] for i in client.subscribed.values()}
        last = published(marker, log_time, topics)[-1]
        client.wait_until(lambda: client.received and client.received[-1] == last, 60)
        client.received.clear()


settled.fences = 0


def subscribed(view, serializer, topics=TOPICS):
    """A client of `view` subscribed to `topics`, once the subscription has
    taken (marker cycles are published until one arrives), with nothing received."""
    marker = serializer.serialize_cycle(make_record(MARKER))
    view.publish_cycle(marker)  # the first cycle advertises the topics
    client = connected_once_advertised(view.port, topics)
    client.subscribe(topics)
    deadline = time.monotonic() + 30
    while not client.received:
        assert time.monotonic() < deadline, "the subscription never took"
        view.publish_cycle(marker)
        client.poll(0.05)
    settled(view, serializer, client)
    return client


def cycles(view, serializer, count, first=0, log_time=T0):
    """Publishes `count` realistic cycles; returns what a subscriber to every topic receives."""
    expected = []
    for i in range(first, first + count):
        messages = serializer.serialize_cycle(make_record(i))
        view.publish_cycle(messages, log_time + i * 10_000_000)
        expected += published(messages, log_time + i * 10_000_000)
    return expected


def received_all(client, expected, timeout=30.0):
    client.wait_until(lambda: len(client.received) >= len(expected), timeout)
    client.drain()
    return client.received


def test_subscribers_receive_the_serialized_bytes_in_order_with_their_log_times(view, serializer):
    client = subscribed(view, serializer)
    expected = cycles(view, serializer, 40)
    assert received_all(client, expected) == expected
    # All nine topics, the layers with several messages a cycle.
    assert {topic for topic, _, _ in expected} == set(TOPICS)

    before = time.time_ns()
    messages = serializer.serialize_cycle(make_record(7))
    view.publish_cycle(messages)
    after = time.time_ns()
    client.received.clear()
    now = received_all(client, published(messages, 0))
    assert [(topic, data) for topic, _, data in now] == [(topic, data) for topic, _, data in published(messages, 0)]
    assert all(before <= log_time <= after for _, log_time, _ in now)


def test_two_clients_each_receive_their_own_topics(view, serializer):
    everything = subscribed(view, serializer)
    some = ("/kiv/latency", "/kiv/L2")
    few = subscribed(view, serializer, some)
    settled(view, serializer, everything, few)
    expected = cycles(view, serializer, 20)
    assert received_all(everything, expected) == expected
    chosen = [m for m in expected if m[0] in some]
    assert received_all(few, chosen) == chosen and chosen


def test_a_client_that_connects_mid_run_gets_the_channels_and_what_follows(view, serializer):
    expected, stop = [], threading.Event()

    def loop():
        i = 0
        while not stop.is_set():
            messages = serializer.serialize_cycle(make_record(i))
            view.publish_cycle(messages, T0 + i)
            expected.extend(published(messages, T0 + i))
            i += 1
            time.sleep(0.005)

    running = threading.Thread(target=loop)
    running.start()
    try:
        time.sleep(0.3)
        client = ViewerClient(view.port)
        client.wait_for_topics(TOPICS)
        client.subscribe(TOPICS)
        client.wait_until(lambda: len(client.received) > 200)
    finally:
        stop.set()
        running.join()
    got = received_all(client, [])
    start = expected.index(got[0])
    assert start > 0
    # From its subscription on, each topic's messages come without a gap; in
    # the order published.
    for topic in TOPICS:
        mine = [m for m in got if m[0] == topic]
        theirs = [m for m in expected[start:] if m[0] == topic]
        assert theirs[len(theirs) - len(mine):] == mine, topic
    positions = [expected.index(m, start) for m in got]
    assert positions == sorted(positions)


def _last(messages, topic, value):
    """The cycle's messages with `topic` set to `value`, placed last, so that
    the topics before it are fine."""
    return {**{t: v for t, v in messages.items() if t != topic}, topic: value}


# (change to a good cycle, log time, error, text in the message)
BAD_CYCLES = {
    "an unknown topic": (lambda m: {**m, "/kiv/L5": []}, None, ValueError, "unknown topic '/kiv/L5'"),
    "text instead of bytes": (lambda m: _last(m, "/kiv/obs", m["/kiv/obs"].decode()), None, TypeError,
                              "/kiv/obs must be bytes, not str"),
    "a bytearray": (lambda m: _last(m, "/kiv/cycle", bytearray(m["/kiv/cycle"])), None, TypeError,
                    "/kiv/cycle must be bytes"),
    "bytes for a layer": (lambda m: _last(m, "/kiv/L1", b"{}"), None, TypeError, "/kiv/L1 must be a list of bytes"),
    "text in a layer": (lambda m: _last(m, "/kiv/L3", [*m["/kiv/L3"], "{}"]), None, TypeError,
                        "/kiv/L3 must be a list of bytes, not of str"),
    "a list of pairs": (lambda m: list(m.items()), None, TypeError, "messages must be a dict"),
    "a float log time": (lambda m: m, 1.5e18, TypeError, "log_time must be an int"),
    "a negative log time": (lambda m: m, -1, ValueError, "log_time -1 is outside"),
    "a log time past 64 bits": (lambda m: m, 1 << 64, ValueError, "outside 0 to 2**64 - 1"),
}


@pytest.mark.parametrize("case", BAD_CYCLES)
def test_a_refused_cycle_publishes_nothing(view, serializer, case):
    change, log_time, error, text = BAD_CYCLES[case]
    client = subscribed(view, serializer)
    with pytest.raises(error, match=text.replace("*", r"\*")):
        view.publish_cycle(change(serializer.serialize_cycle(make_record(3))), log_time)
    expected = cycles(view, serializer, 1, first=4)
    assert received_all(client, expected) == expected


def _jpeg(seed):
    rng = random.Random(seed)
    rgb = bytes(rng.randrange(256) for _ in range(16 * 12 * 3))
    return kiv_native.ImageWriter().encode_jpeg_bytes(rgb, 16, 12, 80)


def subscribed_to_frames(view, camera):
    topic = f"/kiv/images/{camera}"
    view.publish_frame(camera, 1.0, _jpeg(0))  # the first frame advertises the camera
    client = connected_once_advertised(view.port, [topic])
    client.subscribe([topic])
    deadline = time.monotonic() + 30
    while not client.received:
        assert time.monotonic() < deadline, "the subscription never took"
        view.publish_frame(camera, 1.0, _jpeg(0))
        client.poll(0.05)
    # A last marker frame, after which no other comes.
    view.publish_frame(camera, 1.0, _jpeg(0), log_time=T0 - 1)
    client.wait_until(lambda: client.received[-1][1] == T0 - 1, 30)
    client.received.clear()
    return client


def test_frames_arrive_in_the_compressed_image_form(view):
    client = subscribed_to_frames(view, "wrist")
    frames = [(1_700_000_000.25 + i / 30, _jpeg(i)) for i in range(6)]
    for i, (timestamp, jpeg) in enumerate(frames):
        view.publish_frame("wrist", timestamp, jpeg if i % 2 else bytearray(jpeg), log_time=T0 + i)
    got = received_all(client, frames)
    channel = client.channels[client.topics()["/kiv/images/wrist"]]
    assert (channel["schemaName"], channel["schemaEncoding"], channel["encoding"]) == (
        IMAGE_SCHEMA_NAME, "jsonschema", "json")
    validator = checked_validator(json.loads(channel["schema"]), "/kiv/images/wrist")
    for (topic, log_time, data), (timestamp, jpeg), i in zip(got, frames, range(len(frames)), strict=True):
        message = json.loads(data)
        validator.validate(message)
        assert (topic, log_time) == ("/kiv/images/wrist", T0 + i)
        assert base64.b64decode(message["data"], validate=True) == jpeg
        assert (message["frame_id"], message["format"]) == ("wrist", "jpeg")
        # As the recorder files a frame: its capture time truncated to nanoseconds.
        ns = int(timestamp * 1e9)
        assert message["timestamp"] == {"sec": ns // 1_000_000_000, "nsec": ns % 1_000_000_000}


BAD_FRAMES = {
    "a camera that is not text": ((b"wrist", 1.0, b"\xff\xd8"), TypeError, "camera must be a str"),
    "a time as text": (("wrist", "1.0", b"\xff\xd8"), TypeError, "timestamp must be a number"),
    "a time that is a flag": (("wrist", True, b"\xff\xd8"), TypeError, "timestamp must be a number"),
    "a NaN time": (("wrist", float("nan"), b"\xff\xd8"), ValueError, "finite and not negative"),
    "a negative time": (("wrist", -0.5, b"\xff\xd8"), ValueError, "finite and not negative"),
    "an infinite time": (("wrist", float("inf"), b"\xff\xd8"), ValueError, "finite and not negative"),
    "an image as a list": (("wrist", 1.0, [255, 216]), TypeError, "jpeg must be bytes"),
}


@pytest.mark.parametrize("case", BAD_FRAMES)
def test_a_refused_frame_raises(view, case):
    args, error, text = BAD_FRAMES[case]
    with pytest.raises(error, match=text):
        view.publish_frame(*args)


def test_every_message_fits_the_schema_its_channel_advertised(view, serializer):
    client = subscribed(view, serializer)
    expected = cycles(view, serializer, 10)
    records = [make_record(50), dict(make_record(51), active_task=None, fallback_triggered="stop",
                                     validated_velocities=[0.5], obs_channels={})]
    for record in records:
        messages = serializer.serialize_cycle(record)
        view.publish_cycle(messages, T0)
        expected += published(messages, T0)
    received_all(client, expected)
    assert {topic for topic, _, _ in client.received} == set(TOPICS)
    validators = {}
    for channel in client.channels.values():
        assert (channel["encoding"], channel["schemaEncoding"]) == ("json", "jsonschema"), channel["topic"]
        validators[channel["topic"]] = checked_validator(json.loads(channel["schema"]), channel["topic"])
    for topic, _, data in client.received:
        validators[topic].validate(json.loads(data))
    assert {validators[t].schema["title"] for t in LAYER_TOPICS} == {"kiv.live.GuardResult"}


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def test_a_client_that_never_reads_loses_messages_not_memory(view, serializer):
    stalled = subscribed(view, serializer)
    frame = bytes(random.Random(1).randrange(256) for _ in range(64 * 1024))
    view.publish_frame("wrist", 1.0, frame)
    stalled.wait_for_topics(["/kiv/images/wrist"])
    stalled.subscribe(["/kiv/images/wrist"])
    reader = subscribed(view, serializer)
    messages = [serializer.serialize_cycle(make_record(i)) for i in range(20)]

    def run(count):
        """Cycles and 64 KB frames at the pace of a fast loop; the slowest call in ms."""
        slowest = 0.0
        for i in range(count):
            started = time.perf_counter()
            view.publish_cycle(messages[i % 20])
            view.publish_frame("wrist", 1.0 + i, frame)
            slowest = max(slowest, time.perf_counter() - started)
            time.sleep(0.001)
            if i % 100 == 0:
                reader.drain(0.001)
        return slowest * 1e3

    run(1500)  # the stalled client's backlog fills
    reader.drain()
    before = rss_mb()
    slowest = run(3000)  # about 270 MB of frames the stalled client cannot take
    grown = rss_mb() - before
    assert grown < 40, f"the server grew {grown:.0f} MB while a client did not read"
    assert slowest < 1000, f"a call waited {slowest:.0f} ms"
    # The reading client is served all along.
    settled(view, serializer, reader)
    expected = cycles(view, serializer, 3)
    assert received_all(reader, expected) == expected
    # The server's own stop waits for the stalled client; closing does not.
    started = time.monotonic()
    view.close()
    assert time.monotonic() - started < 10
    stalled.drop()


def test_a_dropped_connection_leaves_the_others_served(view, serializer):
    dropped, other = subscribed(view, serializer), subscribed(view, serializer)
    cycles(view, serializer, 5)
    dropped.drop()
    settled(view, serializer, other)
    expected = cycles(view, serializer, 20, first=5)
    assert received_all(other, expected) == expected
    assert subscribed(view, serializer, ["/kiv/latency"]).server_info["op"] == "serverInfo"


def _raw(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(10)
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass


GARBAGE = {
    "random binary frames": lambda c: [c.ws.send(random.Random(i).randbytes(n)) for i, n in enumerate((1, 13, 4000))],
    "text that is not JSON": lambda c: c.ws.send("{subscribe"),
    "an unknown operation": lambda c: c.ws.send(json.dumps({"op": "selfDestruct"})),
    "a subscription to no channel": lambda c: c.ws.send(json.dumps(
        {"op": "subscribe", "subscriptions": [{"id": 7, "channelId": 123456}]})),
    "a malformed subscription": lambda c: c.ws.send(json.dumps({"op": "subscribe", "subscriptions": "all"})),
    "bytes that are not a WebSocket": lambda c: _raw(c.ws.socket.getpeername()[1], b"\x16\x03\x01garbage\r\n\r\n"),
    "an upgrade without the subprotocol": lambda c: _raw(
        c.ws.socket.getpeername()[1],
        b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
}


@pytest.mark.parametrize("case", GARBAGE)
def test_garbage_from_a_client_leaves_the_others_served(view, serializer, case):
    other, sender = subscribed(view, serializer), subscribed(view, serializer)
    settled(view, serializer, other, sender)
    GARBAGE[case](sender)
    expected = cycles(view, serializer, 10)
    assert received_all(other, expected) == expected
    # A new client is served too.
    newcomer = subscribed(view, serializer, ["/kiv/cycle"])
    expected = cycles(view, serializer, 2, first=10)
    chosen = [m for m in expected if m[0] == "/kiv/cycle"]
    assert received_all(newcomer, chosen) == chosen


def test_a_port_in_use_raises_oserror_naming_it(view):
    with pytest.raises(OSError) as raised:
        kiv_live.LiveView(port=view.port)
    assert raised.value.errno == errno.EADDRINUSE
    assert f"127.0.0.1:{view.port}" in str(raised.value)


def _bindable(port):
    """Whether nothing listens on the port: connections of the server's that
    linger closed (TIME_WAIT) do not count, as they do not for a new server."""
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def test_close_a_with_block_and_a_dropped_view_stop_the_server(serializer):
    with kiv_live.LiveView(port=0) as view:
        client = subscribed(view, serializer)
        port = view.port
        assert not _bindable(port)
    assert view.closed and "closed" in repr(view)
    with pytest.raises(ValueError, match="closed LiveView"):
        view.publish_cycle(serializer.serialize_cycle(make_record(1)))
    with pytest.raises(ValueError, match="closed LiveView"):
        view.publish_frame("wrist", 1.0, b"")
    with pytest.raises(websockets.exceptions.ConnectionClosed):
        client.wait_until(lambda: False, what="disconnection")
    assert _bindable(port)
    view.close()  # again: nothing

    dropped = kiv_live.LiveView(port=0)
    port = dropped.port
    del dropped
    gc.collect()
    assert _bindable(port)


def test_the_interpreters_exit_stops_the_server():
    """The server is stopped at the exit: its clients are sent a closing frame,
    which a process that merely ends (os._exit) never sends."""
    code = """
import sys
import kiv_live
view = kiv_live.LiveView(port=0)
view.publish_cycle({"/kiv/latency": b"{}"})
print(view.port, flush=True)
sys.stdin.readline()
"""
    for ending, closed in (("sys.exit(0)", websockets.exceptions.ConnectionClosedOK),
                           ("import os; os._exit(0)", websockets.exceptions.ConnectionClosedError)):
        proc = subprocess.Popen([sys.executable, "-c", code + ending], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        try:
            client = ViewerClient(int(proc.stdout.readline()))
            client.wait_for_topics(["/kiv/latency"])
            proc.stdin.write("\n")
            proc.stdin.flush()
            with pytest.raises(closed) as raised:
                client.wait_until(lambda: False, what="disconnection")
            assert proc.wait(30) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert (raised.value.rcvd is not None) == (ending == "sys.exit(0)"), ending


# A page of the test's own, as a viewer is a page: it connects with the
# browser's WebSocket and the viewers' subprotocol, subscribes to the latency
# topic and writes each message it receives into the page.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>connecting</title></head><body><div id="messages"></div><script>
const port = new URLSearchParams(location.search).get("port");
const socket = new WebSocket(`ws://127.0.0.1:${port}`, ["%(subprotocol)s"]);
socket.binaryType = "arraybuffer";
const text = new TextDecoder();
let subscribed = false;
socket.onopen = () => { document.title = `open ${socket.protocol}`; };
socket.onclose = (event) => { document.title = `closed ${event.code}`; };
socket.onmessage = (event) => {
  if (typeof event.data === "string") {
    const message = JSON.parse(event.data);
    const channel = message.op === "advertise" && message.channels.find((c) => c.topic === "%(topic)s");
    if (channel && !subscribed) {
      subscribed = true;
      socket.send(JSON.stringify({op: "subscribe", subscriptions: [{id: 1, channelId: channel.id}]}));
    }
    return;
  }
  const frame = new DataView(event.data);
  if (frame.getUint8(0) !== 1 || frame.getUint32(1, true) !== 1) return;
  const line = document.createElement("div");
  line.className = "message";
  line.dataset.logTime = frame.getBigUint64(5, true).toString();
  line.textContent = text.decode(new Uint8Array(event.data, 13));
  document.getElementById("messages").appendChild(line);
};
</script></body></html>
"""

RECEIVED = "JSON.stringify([...document.querySelectorAll('.message')].map(e => [e.dataset.logTime, e.textContent]))"


@pytest.fixture
def page_server(tmp_path):
    """An HTTP server of the page on another port than the live view's, so
    that the browser connects across origins as a viewer's page does."""
    (tmp_path / "viewer.html").write_text(PAGE % {"subprotocol": live_client.SUBPROTOCOL, "topic": "/kiv/latency"})
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/viewer.html"
    server.shutdown()
    server.server_close()


def test_a_browser_page_receives_the_published_messages(view, serializer, page_server):
    expected, stop = [], threading.Event()

    def loop():
        i = 0
        while not stop.is_set():
            messages = serializer.serialize_cycle(make_record(i))
            view.publish_cycle(messages, T0 + i)
            expected.append((T0 + i, messages["/kiv/latency"].decode()))
            i += 1
            time.sleep(0.01)

    running = threading.Thread(target=loop)
    running.start()
    browser = None
    try:
        browser = HeadlessBrowser(f"{page_server}?port={view.port}")
        deadline = time.monotonic() + 60
        while len(json.loads(browser.evaluate(RECEIVED))) < 30:
            assert time.monotonic() < deadline, f"the page received too little: {browser.evaluate('document.title')}"
            time.sleep(0.1)
        stop.set()
        running.join()
        title = browser.evaluate("document.title")
        shown = [(int(log_time), text) for log_time, text in json.loads(browser.evaluate(RECEIVED))]
    finally:
        stop.set()
        running.join()
        if browser is not None:
            browser.close()
    # The browser took the viewers' subprotocol; the page shows the latency
    # messages from its subscription on, each as published with its log time.
    assert title == f"open {live_client.SUBPROTOCOL}"
    start = expected.index(shown[0])
    assert expected[start:start + len(shown)] == shown


def test_the_demo_serves_its_run_live(tmp_path):
    # A run long enough that a loaded machine's slow start still leaves cycles
    # after the client has subscribed (a 2 s run could end before).
    demo = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(helpers_dir()), "examples", "demo.py"), "--duration", "6",
         "--out", str(tmp_path / "run.mcap"), "--live", "--live-port", "0", "--live-linger", "3"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        lines = []
        while not lines or "connect an MCAP viewer" not in lines[-1]:
            lines.append(demo.stdout.readline())
            assert lines[-1], "".join(lines) + demo.stderr.read()
        port = int(lines[-1].rsplit(":", 1)[1])
        watched = ("/kiv/latency", "/kiv/L0", "/kiv/images/wrist", "/kiv/images/overhead")
        client = connected_once_advertised(port, watched)
        client.subscribe(watched)
        client.wait_until(lambda: all(client.on(topic) for topic in watched), timeout=30)
        output, errors = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert demo.returncode == 0, output + errors
    assert "live view              serving ws://127.0.0.1:" in output
    validators = {c["topic"]: checked_validator(json.loads(c["schema"]), c["topic"]) for c in client.channels.values()}
    for topic, _, data in client.received:
        validators[topic].validate(json.loads(data))
