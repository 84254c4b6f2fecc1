"""Helpers shared by the benchmarks."""

import os
import time

MAGIC = b"\x89MCAP0\r\n"


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def sleep_until(tick):
    """Sleeps until time.perf_counter() reaches tick, as a paced loop does;
    returns where the next period counts from: tick, or now after an overrun
    (the loop starts its next period at once rather than catching up)."""
    delay = tick - time.perf_counter()
    if delay > 0:
        time.sleep(delay)
        return tick
    return time.perf_counter()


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
