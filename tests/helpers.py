"""Helpers the tests share: running code in a fresh interpreter, what the
module logs, one instance of each class, a recorder stalled on its disk.
The fixtures built on them are in conftest.py."""

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import kiv_native
from recording import eventually, minimal_record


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


class Keep(logging.Handler):
    """Keeps (logger name, level, message) of every record it is given."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.name, record.levelno, record.getMessage()))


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
