"""McapWriter under faults: a failing disk, a stalled disk, two recorders on
one file, fork, and the memory of a long recording."""

import faulthandler
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from mcap.exceptions import McapError

import kiv_native
from helpers import run_python
from recording import eventually, helpers_dir, read_cut_recording, read_recording, wait_complete
from test_mcap_writer import minimal


def channel_closed(w, text):
    try:
        w.write_cycle(text)
    except RuntimeError as e:
        assert str(e) in ("Channel closed", "McapWriter queue full; dropping cycle")
        return str(e) == "Channel closed"
    return False


# ---------------------------------------------------------------------------
# A failed write ends the recording: later cycles raise "Channel closed" and
# are never accepted into a file that cannot be completed.

WRITE_UNTIL_CLOSED = """
    import json, os, resource, signal, sys, time
    sys.path.insert(0, {tests!r})
    import kiv_native
    from realistic_record import make_record
    {setup}
    texts = [json.dumps(make_record(i)) for i in range(50)]
    w = kiv_native.McapWriter()
    w.start({path!r})
    acknowledged, deadline = [], time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            acknowledged.append(w.write_cycle(texts[len(acknowledged) % 50]))
        except RuntimeError as e:
            if str(e) == "Channel closed":
                break
            time.sleep(0.001)  # queue full
        time.sleep(0.0005)
    {after_failure}
    later_accepted = 0
    for i in range(100):
        try:
            w.write_cycle(texts[0])
            later_accepted += 1
        except RuntimeError as e:
            assert str(e) == "Channel closed", e
    print(json.dumps({{"acknowledged": acknowledged, "later_accepted": later_accepted}}))
"""


@pytest.fixture
def small_filesystem(tmp_path):
    """A 256 KiB tmpfs, where this process may mount one."""
    mount = tmp_path / "small"
    mount.mkdir()
    if not shutil.which("mount"):
        pytest.skip("no mount command")
    probe = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {probe.stderr.strip()}")
    yield mount
    subprocess.run(["umount", str(mount)], check=False)


# Where the writes fail: (path, code run before recording, code run after the
# failure, whether the file keeps what came before), each made by its row.
def dev_full(tmp_path, request):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    return "/dev/full", "", "", False


def file_size_limit(tmp_path, request):
    setup = ("signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
             "    resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, resource.RLIM_INFINITY))")
    return str(tmp_path / "limited.mcap"), setup, "", True


def full_filesystem(tmp_path, request):
    mount = request.getfixturevalue("small_filesystem")
    filler = mount / "filler"
    filler.write_bytes(b"\0" * 64 * 1024)
    # Space freed after the failure does not bring the recording back.
    return str(mount / "full.mcap"), "", f"os.remove({str(filler)!r})", True


@pytest.mark.parametrize("failing", [dev_full, file_size_limit, full_filesystem], ids=lambda f: f.__name__)
def test_a_failed_write_ends_the_recording_and_later_cycles_raise(tmp_path, failing, request):
    path, setup, after_failure, keeps_a_file = failing(tmp_path, request)
    code = WRITE_UNTIL_CLOSED.format(tests=helpers_dir(), path=path, setup=setup, after_failure=after_failure)
    proc = run_python(code, timeout=120)
    result = json.loads(proc.stdout.splitlines()[-1])
    acknowledged = result["acknowledged"]
    assert acknowledged == list(range(len(acknowledged)))
    assert result["later_accepted"] == 0, "a cycle was accepted after the recording had failed"
    if keeps_a_file:
        rec = read_cut_recording(path)  # every chunk before the failure, checksums valid
        assert not rec.complete
        assert 0 < len(rec.messages) <= len(acknowledged)
        assert [m.sequence for m in rec.messages] == list(range(len(rec.messages)))


# ---------------------------------------------------------------------------
# A stalled disk: stop, stop_at and dropping the recorder return at once even
# with the queue full; the stop is still handled after every accepted cycle,
# with its own number.

# Ways to end a recording, each given the recorder and where another file would go.
def stop(w, directory):
    w.stop()


def stop_at(w, directory):
    w.stop(stop_timestamp=200.0)


def drop(w, directory):
    pass  # the recorder goes with its last reference


def stop_then_start(w, directory):
    w.stop()
    with pytest.raises(OSError, match=r"^Channel closed$"):  # the worker ends at the Stop
        w.start(str(directory / "other.mcap"))


@pytest.mark.parametrize("ending", [stop, stop_at, drop, stop_then_start], ids=lambda f: f.__name__)
def test_a_stalled_worker_never_holds_up_the_stop(tmp_path, stalled_recorder, ending):
    accepted = stalled_recorder.accepted
    hub = kiv_native.ImageHub(1e9)
    hub.submit_jpeg("top", 100.0, 2, 1, b"\xff\xd8\xff\xd9")  # later than every cycle: only the stop takes it
    stalled_recorder.writer.attach_image_hub(hub, 1.0, True)
    stop_sequence = stalled_recorder.writer.current_sequence()
    held = [stalled_recorder.writer]  # the only reference: dropping it destroys the recorder
    stalled_recorder.writer = None
    # Another Python thread keeps running meanwhile: the interpreter lock is not held.
    ticks, done, errors, took = [], threading.Event(), [], []

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    def end():
        started = time.monotonic()
        try:
            w = held.pop()
            ending(w, tmp_path)
            del w
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        took.append(time.monotonic() - started)

    ticker, ender = threading.Thread(target=tick), threading.Thread(target=end)
    # A stop that waits while holding the interpreter lock would freeze this
    # thread too: past the limit the process is ended with every thread's trace.
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        ticker.start()
        ender.start()
        ender.join(timeout=30)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not ender.is_alive(), f"{ending.__name__} waited for the stalled worker"
    assert not errors, errors
    assert took[0] < 5.0, f"{ending.__name__} took {took[0]:.1f} s with the worker stalled"
    eventually(lambda: len(ticks) > 10)
    done.set()
    ticker.join()

    out = tmp_path / "copy.mcap"
    out.write_bytes(stalled_recorder.read_all())
    rec = read_recording(out)
    cycles, images = rec.on("/kiv/cycle"), rec.on("/kiv/images/top")
    assert [m.sequence for m in cycles] == list(range(accepted))
    assert [m.sequence for m in images] == [stop_sequence]
    assert rec.messages[-1] is images[0]
    assert not (tmp_path / "other.mcap").exists()


def test_the_exit_waits_at_most_ten_seconds_for_a_stalled_worker(tmp_path):
    fifo = tmp_path / "stalled.mcap"
    os.mkfifo(fifo)
    code = f"""
        import sys, time
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_native
        from test_mcap_writer import minimal
        w = kiv_native.McapWriter()
        w.start({str(fifo)!r})
        text = minimal(0, 1.0)
        try:
            while True:
                w.write_cycle(text)
        except RuntimeError:
            pass
        print(time.monotonic(), flush=True)
    """
    proc = run_python(code, timeout=120)
    exit_seconds = time.monotonic() - float(proc.stdout.split()[-1])
    # Ten seconds of waiting, then the interpreter's own exit on a shared machine.
    assert exit_seconds < 30, f"the exit took {exit_seconds:.1f} s with a stalled worker"


# ---------------------------------------------------------------------------
# One recorder per file: a second recorder on a path being recorded, in this
# process or another, fails as an uncreatable file does, and the first
# recording stays intact.

HOLDER = """
    import sys
    sys.path.insert(0, {tests!r})
    import kiv_native
    from test_mcap_writer import minimal
    w = kiv_native.McapWriter()
    w.start({path!r})
    for i in range(50):
        w.write_cycle(minimal(i, float(i)))
    print("recording", flush=True)
    sys.stdin.readline()
    for i in range(50, 100):
        w.write_cycle(minimal(i, float(i)))
    w.stop()
"""


def unlocked(path):
    with open(path, "rb+") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.lockf(f, fcntl.LOCK_UN)
        return True


def holds(path, cycle_ids):
    """The file is complete and holds these cycles."""
    try:
        return [m.data["cycle_id"] for m in read_recording(path).messages] == cycle_ids
    except (AssertionError, OSError, ValueError, EOFError, McapError, struct.error):
        return False  # not yet rewritten, or being rewritten (the reader meets the file cut anywhere)


class InThisProcess:
    def __init__(self, path):
        self.w = kiv_native.McapWriter()
        self.w.start(str(path))
        for i in range(50):
            self.w.write_cycle(minimal(i, float(i)))

    def finish(self):
        for i in range(50, 100):
            self.w.write_cycle(minimal(i, float(i)))
        self.w.stop()


class InAnotherProcess:
    def __init__(self, path):
        code = textwrap.dedent(HOLDER.format(tests=helpers_dir(), path=str(path)))
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "recording"

    def finish(self):
        self.proc.communicate("go\n", timeout=60)
        assert self.proc.returncode == 0


@pytest.mark.parametrize("holder", [InThisProcess, InAnotherProcess])
def test_a_second_recorder_on_a_path_being_recorded_fails_and_the_first_stays_intact(tmp_path, holder):
    path = tmp_path / "one.mcap"
    first = holder(path)
    eventually(lambda: path.exists() and path.stat().st_size > 0)  # the first has its file
    second = kiv_native.McapWriter()
    second.start(str(path))
    eventually(lambda: channel_closed(second, minimal(0, 1.0)))
    first.finish()
    rec = wait_complete(path)
    assert [m.sequence for m in rec.messages] == list(range(100))
    assert [m.data["cycle_id"] for m in rec.messages] == list(range(100))
    # Once the first recording is closed, the path can be recorded again.
    eventually(lambda: unlocked(path))
    third = kiv_native.McapWriter()
    third.start(str(path))
    third.write_cycle(minimal(7, 1.0))
    third.stop()
    eventually(lambda: holds(path, [7]))


# ---------------------------------------------------------------------------
# fork: a child neither waits at exit for the parent's recorders nor touches
# their files; a recording the child starts itself is completed at its exit.

FORKING = """
    import json, os, sys, time
    sys.path.insert(0, {tests!r})
    import kiv_native
    from test_mcap_writer import minimal
    w = kiv_native.McapWriter()
    w.start({parent_path!r})
    for i in range(100):
        w.write_cycle(minimal(i, float(i)))
    results = []
    for child in range(3):
        read_end, write_end = os.pipe()
        forked = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                w.write_cycle(minimal(999, 1.0))
                inherited = "accepted"
            except RuntimeError as e:
                inherited = str(e)
            own = kiv_native.McapWriter()
            own.start({child_path!r}.format(child))
            for i in range(20):
                own.write_cycle(minimal(i, float(i)))
            del w  # returns at once: nothing to stop here
            os.write(write_end, inherited.encode())
            sys.exit(0)  # the exit completes the child's own recording
        os.close(write_end)
        _, status = os.waitpid(pid, 0)
        results.append({{"exit_seconds": time.monotonic() - forked, "status": status,
                         "inherited": os.read(read_end, 100).decode()}})
        os.close(read_end)
    for i in range(100, 200):
        w.write_cycle(minimal(i, float(i)))
    w.stop()
    print(json.dumps(results))
"""


def test_forked_children_leave_the_parents_recording_alone_and_complete_their_own(tmp_path, threads_in_forked_children):
    parent_path = tmp_path / "parent.mcap"
    code = FORKING.format(tests=helpers_dir(), parent_path=str(parent_path),
                          child_path=str(tmp_path / "child{}.mcap"))
    proc = run_python(code, timeout=120)
    results = json.loads(proc.stdout.splitlines()[-1])
    for r in results:
        assert r["status"] == 0
        assert r["inherited"] == "Channel closed"
        assert r["exit_seconds"] < 5.0, "the child waited at exit for the parent's worker"
    rec = read_recording(parent_path)
    assert [m.data["cycle_id"] for m in rec.messages] == list(range(200))
    for child in range(3):
        assert len(read_recording(tmp_path / f"child{child}.mcap").messages) == 20


# ---------------------------------------------------------------------------
# The memory of an open recording does not grow with its length. The path
# /dev/null discards the bytes, but the writer keeps its summary state all
# the same.

def test_an_open_recording_does_not_grow_over_200000_cycles():
    code = f"""
        import sys, time
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_native
        from test_mcap_writer import minimal

        def rss():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS"))

        text = minimal(1, 1.0)
        w = kiv_native.McapWriter()
        w.start("/dev/null")

        def write(n):
            for _ in range(n):
                while True:
                    try:
                        w.write_cycle(text)
                        break
                    except RuntimeError:  # queue full: let the worker catch up
                        time.sleep(0.001)

        write(20_000)
        time.sleep(0.5)
        before = rss()
        write(200_000)
        time.sleep(0.5)
        print(rss() - before)
        w.stop()
    """
    growth = int(run_python(code, timeout=300).stdout.split()[-1])
    assert growth < 4 * 1024 * 1024, f"RSS grew by {growth / 1e6:.1f} MB over 200,000 cycles"
