"""The process's lifecycle as a user's program meets it: forks taken while the
module is busy, and an exit while daemon threads are inside calls that run
Python code."""

import os
import textwrap

import pytest

from helpers import run_python
from recording import helpers_dir, minimal_record, read_recording

# A daemon thread inside a call of the module that runs Python code, when the
# main thread ends the program. CPython ends such a thread as it takes the
# interpreter lock back during finalisation, unwinding it through the
# module's frames; that must never abort the process.
DAEMON_AT_EXIT = {
    # write_cycle_dict takes the json.dumps road for an IntEnum
    "write_cycle_dict": """
        import enum
        class Layer(enum.IntEnum):
            L1 = 1
        w = kiv_native.McapWriter()
        w.start(PATH)
        record = dict(minimal_record(), violated_layer_mask=Layer.L1)
        def call():
            w.write_cycle_dict(record)
    """,
    # pickle runs the object's __reduce__
    "ObservationBus.write": """
        class Slow:
            def __reduce__(self):
                sum(range(2000))
                return (Slow, ())
        bus = kiv_native.ObservationBus(8)
        def call():
            bus.write(Slow())
    """,
    # a dict subclass goes through json.dumps
    "serialize_cycle": """
        class Record(dict):
            pass
        serializer = kiv_native.SerializerBus()
        record = Record(minimal_record())
        def call():
            serializer.serialize_cycle(record)
    """,
}

DAEMON_SCRIPT = """
    import sys, threading, time
    sys.path.insert(0, {helpers!r})
    import kiv_native
    from recording import minimal_record
    PATH = {path!r}
{setup}
    def spin():
        while True:
            call()
    for _ in range(3):
        threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.05)
"""


@pytest.mark.parametrize("kind", sorted(DAEMON_AT_EXIT))
def test_exit_with_daemon_threads_inside_calls_that_run_python_ends_cleanly(tmp_path, kind):
    for run in range(12):
        path = tmp_path / f"{run}.mcap"
        code = DAEMON_SCRIPT.format(helpers=helpers_dir(), path=str(path),
                                    setup=textwrap.indent(textwrap.dedent(DAEMON_AT_EXIT[kind]), "    "))
        proc = run_python(code, check=False)
        assert proc.returncode == 0, f"run {run}: exit code {proc.returncode}\n{proc.stderr[-2000:]}"
        assert "FATAL" not in proc.stderr and "Fatal Python error" not in proc.stderr, proc.stderr[-2000:]
        if path.exists():
            read_recording(path)  # complete, CRCs and all


def test_a_child_forked_while_the_recorder_takes_frames_from_the_hub_can_use_the_hub():
    """The parent's worker holds the hub's lock now and then while it copies
    frames; a child must find it free."""
    run_python(f"""
        import os, sys, threading, time
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_native
        from recording import minimal_record, wait_child
        hub = kiv_native.ImageHub(0.5)
        w = kiv_native.McapWriter()
        w.attach_image_hub(hub, 0.5, True)
        w.start(os.devnull)
        frame = bytes(2_000_000)
        stop = False
        def loop():
            t = 0.0
            while not stop:
                t += 0.01
                hub.submit_jpeg("cam", t, 640, 480, frame)
                w.write_cycle_dict(minimal_record(obs_timestamp=t))
                time.sleep(0.001)
        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        time.sleep(0.1)
        for i in range(60):
            pid = os.fork()
            if pid == 0:
                hub.latest_jpeg("cam")
                hub.submit_jpeg("cam", 1e9, 2, 2, b"x")
                os._exit(0 if hub.latest_jpeg("cam")[4] == b"x" else 1)
            assert wait_child(pid, 30) == 0, f"fork {{i}}: the child's hub is wrong"
        stop = True
        thread.join()
        w.stop()
    """, timeout=300)


def test_a_child_forked_while_every_lock_is_busy_can_record_log_and_arm_a_watchdog(tmp_path, threads_in_forked_children):
    """Forks while a recorder writes with frames from a hub, a watchdog is
    armed, records wait to be logged and a frame is being encoded without
    the interpreter lock: each child records a file of its own, gets its own
    log record and trips its own watchdog."""
    run_python(f"""
        import logging, os, sys, threading, time
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_native
        from recording import minimal_record, wait_child, wait_complete

        hub = kiv_native.ImageHub(0.5)
        recorder = kiv_native.McapWriter()
        recorder.attach_image_hub(hub, 0.5, True)
        recorder.start({str(tmp_path / "parent.mcap")!r})
        watchdog = kiv_native.WatchdogTimer(1000.0)
        watchdog.arm()
        encoder = kiv_native.ImageWriter()
        rgb = bytes(640 * 480 * 3)
        stop = False

        def loop():
            t = 0.0
            while not stop:
                t += 0.01
                watchdog.ping()
                hub.submit_jpeg("cam", t, 2, 2, bytes(1000))
                recorder.write_cycle_dict(minimal_record(obs_timestamp=t))
                encoder.submit_async(bytes(5), 2, 2, 85)   # an error record each
                time.sleep(0.001)

        def encode():
            while not stop:
                encoder.encode_jpeg_bytes(rgb, 640, 480, 85)

        threads = [threading.Thread(target=loop, daemon=True), threading.Thread(target=encode, daemon=True)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        for i in range(25):
            pid = os.fork()
            if pid == 0:
                seen = []
                class Keep(logging.Handler):
                    def emit(self, record):
                        seen.append(record.getMessage())
                logging.getLogger("kiv_native").addHandler(Keep())
                code = 0
                path = {str(tmp_path)!r} + f"/child{{i}}.mcap"
                own = kiv_native.McapWriter()
                own.start(path)
                for n in range(5):
                    own.write_cycle_dict(minimal_record(n, float(n)))
                own.stop()
                kiv_native.ImageWriter().submit_async(bytes(5), 2, 2, 85)
                mine = kiv_native.WatchdogTimer(20.0)
                mine.arm()
                deadline = time.monotonic() + 30
                while not (seen and mine.is_emergency()) and time.monotonic() < deadline:
                    time.sleep(0.001)
                code |= 0 if seen else 1
                code |= 0 if mine.is_emergency() else 2
                try:
                    code |= 0 if len(wait_complete(path).messages) == 5 else 4
                except AssertionError:
                    code |= 8
                os._exit(code)
            code = wait_child(pid, 60)
            assert code == 0, f"fork {{i}}: child ended with {{code}}"
        stop = True
        for t in threads:
            t.join()
        recorder.stop()
    """, timeout=600)
    assert len(read_recording(tmp_path / "parent.mcap").messages) > 0
