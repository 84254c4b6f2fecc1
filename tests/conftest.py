import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv_native
from recording import eventually, minimal_record

# kiv_native looks json.dumps up on first use and keeps it, so a test cannot
# swap it in later: it is wrapped here, before any use, so that the tests can
# count the calls that the json roads of SerializerBus and write_cycle_dict
# make (while the dumps_calls fixture is active).
_dumps_calls = None
_json_dumps = json.dumps


def _counted_json_dumps(*args, **kwargs):
    if _dumps_calls is not None:
        _dumps_calls.append(args)
    return _json_dumps(*args, **kwargs)


json.dumps = _counted_json_dumps


@pytest.fixture
def dumps_calls():
    """The calls of json.dumps during the test (clear() starts the count again)."""
    global _dumps_calls
    _dumps_calls = []
    yield _dumps_calls
    _dumps_calls = None


class Keep(logging.Handler):
    """Keeps (logger name, level, message) of every record it is given."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.name, record.levelno, record.getMessage()))


@pytest.fixture
def kept():
    """A handler on the "kiv_native" logger, every level let through."""
    handler, top = Keep(), logging.getLogger("kiv_native")
    level = top.level
    top.addHandler(handler)
    top.setLevel(logging.DEBUG)
    yield handler
    top.removeHandler(handler)
    top.setLevel(level)


def first(kept, name, level, pattern):
    """Polls until a record matching (name, level, pattern) has arrived (the
    module's delivery thread hands records to logging as they come)."""
    found = []

    def arrived():
        found[:] = [m for n, lv, m in kept.seen if n == name and lv == level and re.fullmatch(pattern, m)]
        return bool(found)

    eventually(arrived, timeout=60)
    return found[0]


# One way to build an instance of each class, for the tests that hold for all.
FACTORIES = {
    "ObservationBus": lambda: kiv_native.ObservationBus(4),
    "WatchdogTimer": lambda: kiv_native.WatchdogTimer(100.0),
    "RiskController": lambda: kiv_native.RiskController(10, 3, 2),
    "MetricBus": lambda: kiv_native.MetricBus(),
    "ActionBus": lambda: kiv_native.ActionBus(1),
    "ImageWriter": lambda: kiv_native.ImageWriter(),
    "ImageHub": lambda: kiv_native.ImageHub(1.0),
    "McapWriter": lambda: kiv_native.McapWriter(),
    "SerializerBus": lambda: kiv_native.SerializerBus(),
}


@pytest.fixture(params=sorted(FACTORIES))
def class_name(request):
    return request.param


def run_python(code, timeout=60, check=True):
    """Runs code in a fresh interpreter; returns the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def address_space_limit():
    """For tests that starve a process of address space with RLIMIT_AS: skips
    them where a lowered limit does not take effect (user-mode emulators ignore it)."""
    proc = run_python(
        """
        import mmap, resource
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
        try:
            mmap.mmap(-1, 256 << 20)
        except OSError:
            print("holds")
        else:
            print("ignored")
        """
    )
    if proc.stdout.strip() != "holds":
        pytest.skip("a lowered RLIMIT_AS does not take effect here: a 256 MB mapping past it succeeded")


@pytest.fixture(scope="session")
def threads_in_forked_children():
    """For tests whose forked children start threads of their own: skips them
    where that does not work (user-mode emulators abort in such a child)."""
    proc = run_python(
        """
        import os, threading, time
        keep = threading.Event()
        threading.Thread(target=keep.wait, daemon=True).start()
        pid = os.fork()
        if pid == 0:
            t = threading.Thread(target=time.sleep, args=(0.01,))
            t.start()
            t.join()
            os._exit(7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        check=False,
    )
    if proc.stdout.strip() != "7":
        pytest.skip("a forked child of a threaded process cannot start a thread here: "
                    f"the probe's child ended with {proc.stdout.strip() or proc.returncode}")


class StalledRecorder:
    """A recorder whose worker blocks opening a FIFO for writing until someone
    reads it, as a hung disk would stall it, with its queue filled up:
    `accepted` cycles numbered 0.. were taken, then one was refused at once.
    The cycles are written by `method` ("write_cycle" with the minimal
    record's text, or "write_cycle_dict" with its dict)."""

    def __init__(self, directory, method="write_cycle"):
        record = minimal_record() if method == "write_cycle_dict" else json.dumps(minimal_record())
        self.fifo = directory / "stalled.mcap"
        os.mkfifo(self.fifo)
        self.writer = kiv_native.McapWriter()
        self.writer.start(str(self.fifo))
        write = getattr(self.writer, method)
        self.accepted = 0
        self._reader = None
        self._chunks = []
        while True:
            started = time.monotonic()
            try:
                assert write(record) == self.accepted
            except RuntimeError as e:
                assert str(e) == "McapWriter queue full; dropping cycle"
                assert time.monotonic() - started < 1.0, f"a full queue must not make {method} wait"
                break
            self.accepted += 1
            assert self.accepted <= 1024

    def release(self):
        """Reads the FIFO, which lets the worker go; read_all() returns the bytes."""
        if self._reader is None:
            self._reader = threading.Thread(target=lambda: self._chunks.append(self.fifo.read_bytes()))
            self._reader.start()

    def read_all(self, timeout=60):
        """The bytes the worker wrote, once it has closed the file."""
        self.release()
        self._reader.join(timeout)
        assert not self._reader.is_alive(), "the worker did not complete the file"
        return self._chunks[0]


@pytest.fixture
def stalled_recorder(tmp_path):
    stalled = StalledRecorder(tmp_path)
    yield stalled
    # Lets the worker finish, so that no stalled recording holds up the exit.
    if stalled.writer is not None:
        stalled.writer.stop()
    stalled.release()
    stalled._reader.join(60)
