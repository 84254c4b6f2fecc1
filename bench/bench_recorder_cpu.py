"""What the recorder's worker costs the processor: its own CPU time while a
loop records the realistic cycle record at 100 Hz and at 1 kHz, and while the
recorder is idle.

While cycles come, the worker looks at the queue on its own schedule instead
of being woken by each write_cycle (which then makes no system call): at half
the interval between the cycles it receives, within 1 and 5 ms, so every
5 ms at 100 Hz and every millisecond at 1 kHz. That polling is the price
measured here. After 100 ms without a cycle it sleeps until woken, so an idle
recorder should cost nothing.

The two rates take turns in blocks, each block with a recorder of its own
writing to a temporary file; the loop sleeps until each cycle is due, as a
control loop would. The worker's CPU time is read from
/proc/self/task/<tid>/schedstat (nanoseconds on the CPU). Target: under 2% of
one core at 100 Hz.

For scale, in blocks of their own taking turns with the others: a thread that
does nothing but sleep 1 ms at a time (libc's nanosleep through ctypes, which
lets go of the interpreter lock), the least any poll of 1 ms costs on this
machine.
"""

import ctypes
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import kiv_native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record  # noqa: E402
from recording import recorder_with_worker, thread_cpu_ns  # noqa: E402

RATES = (100, 1000)
BLOCKS = 4
BLOCK_SECONDS = 3.0
IDLE_SECONDS = 1.0
TARGET_AT_100_HZ = 0.02


def block(directory, texts, rate, index):
    """Records at `rate` for BLOCK_SECONDS, then stays idle; returns the
    worker's share of one core in each phase."""
    w, tid = recorder_with_worker()
    w.start(os.path.join(directory, f"cpu_{rate}_{index}.mcap"))
    n = int(rate * BLOCK_SECONDS)
    t0, c0 = time.monotonic(), thread_cpu_ns(tid)
    for i in range(n):
        delay = t0 + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        w.write_cycle(texts[i % len(texts)])
    t1, c1 = time.monotonic(), thread_cpu_ns(tid)
    time.sleep(0.3)  # the worker falls asleep after 100 ms without a cycle
    t2, c2 = time.monotonic(), thread_cpu_ns(tid)
    time.sleep(IDLE_SECONDS)
    t3, c3 = time.monotonic(), thread_cpu_ns(tid)
    w.stop()
    return (c1 - c0) / 1e9 / (t1 - t0), (c3 - c2) / 1e9 / (t3 - t2)


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def sleeper_block():
    """The share of one core of a thread that only sleeps 1 ms at a time."""
    nanosleep = ctypes.CDLL(None, use_errno=True).nanosleep
    period = Timespec(0, 1_000_000)
    stop = threading.Event()
    tids = []

    def sleep_loop():
        tids.append(threading.get_native_id())
        while not stop.is_set():
            nanosleep(ctypes.byref(period), None)

    t = threading.Thread(target=sleep_loop)
    t.start()
    while not tids:
        time.sleep(0.001)
    t0, c0 = time.monotonic(), thread_cpu_ns(tids[0])
    time.sleep(BLOCK_SECONDS)
    t1, c1 = time.monotonic(), thread_cpu_ns(tids[0])
    stop.set()
    t.join()
    return (c1 - c0) / 1e9 / (t1 - t0)


def main():
    texts = [json.dumps(make_record(i)) for i in range(200)]
    busy = {rate: [] for rate in RATES}
    idle, sleeper = [], []
    with tempfile.TemporaryDirectory() as directory:
        for b in range(BLOCKS):
            for rate in (RATES if b % 2 == 0 else RATES[::-1]):
                share, idle_share = block(directory, texts, rate, b)
                busy[rate].append(share)
                idle.append(idle_share)
            sleeper.append(sleeper_block())

    print(f"worker CPU, share of one core, {BLOCKS} blocks of {BLOCK_SECONDS:.0f} s per rate, alternating:")
    for rate in RATES:
        shares = busy[rate]
        print(f"  {rate:5d} Hz   median {statistics.median(shares) * 100:5.2f}%   "
              f"blocks {' '.join(f'{s * 100:.2f}%' for s in shares)}")
    print(f"  idle       median {statistics.median(idle) * 100:5.2f}%   (1 s after 0.3 s without a cycle)")
    print(f"  for scale: a thread that only sleeps 1 ms at a time: median {statistics.median(sleeper) * 100:5.2f}%   "
          f"blocks {' '.join(f'{s * 100:.2f}%' for s in sleeper)}")
    if statistics.median(busy[100]) > TARGET_AT_100_HZ:
        print("MISSED: the worker uses more than 2% of a core at 100 Hz")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
