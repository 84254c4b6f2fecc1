"""Helpers shared by the recorder benchmarks."""

import os
import time

MAGIC = b"\x89MCAP0\r\n"


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def wait_complete(path, timeout=120.0):
    """Waits until the worker has written the file's closing magic; returns
    time.perf_counter() at that moment."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            if f.tell() > 16:
                f.seek(-8, os.SEEK_END)
                if f.read() == MAGIC:
                    return time.perf_counter()
        time.sleep(0.001)
    raise SystemExit(f"{path} was not completed in {timeout} s")
