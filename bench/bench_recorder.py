"""Recorder benchmark: what write_cycle costs the control loop, and how many
cycles per second reach a complete file.

1. Caller-side cost of McapWriter.write_cycle(json_text) (text made
   beforehand), median and 99th percentile, next to the pure-Python way of
   recording the same dict in the caller's thread: msgpack.packb plus
   mcap.writer.Writer with a zstd chunk closed per message, in alternating
   blocks. Target: at most a third of it. For context: the cost of reading
   and encoding alone, and of waking a sleeping thread on this machine
   (write_cycle wakes the idle worker once per call).
2. Throughput: the caller writes at 20,000 cycles/s or a little faster;
   every cycle must be accepted, the completed file must hold all of them,
   and cycles in the file / time from the first write to the completed file
   must reach 20,000/s. Offering exactly 20,000/s could never show that: the
   file is completed only after the last cycle was offered, so a run of any
   length would end just below the target. Peak memory of the process is
   reported.
"""

import json
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

import msgpack
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer

import kiv_native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record  # noqa: E402
from recording_wait import percentile, wait_complete  # noqa: E402

SAMPLES = 3000
BLOCKS = 10
RATE = 20_000
OFFERED_RATE = 21_000  # 5% above the target; a full queue shows as drops
THROUGHPUT_CYCLES = 40_000



def pace(start, i, rate):
    """Busy-waits until cycle i is due, as a loop at `rate` Hz would."""
    due = start + i / rate
    while time.perf_counter() < due:
        pass



class Waker:
    """For context: what waking a sleeping thread costs the waker on this
    machine, as write_cycle wakes the idle worker once per call:
    threading.Event.set() on an event another thread waits for. A short
    switch interval lets the woken thread run and wait again before the next
    set."""

    def __init__(self):
        self.event, self.done, self.costs = threading.Event(), False, []
        self.thread = threading.Thread(target=self._sleep, daemon=True)
        self.thread.start()

    def _sleep(self):
        while not self.done:
            self.event.wait()
            self.event.clear()

    def block(self, n):
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        try:
            start = time.perf_counter()
            for j in range(n):
                pace(start, j + 1, 2_000)
                t0 = time.perf_counter_ns()
                self.event.set()
                self.costs.append(time.perf_counter_ns() - t0)
        finally:
            sys.setswitchinterval(interval)

    def close(self):
        self.done = True
        self.event.set()
        self.thread.join()


def caller_costs(directory, records, texts):
    """write_cycle against the pure-Python recording, side by side: blocks of
    each take turns (with blocks of thread wakes, for context), so that a
    machine that speeds up or slows down during the run weighs on all alike.
    All are paced at 2,000 calls/s, well below the queue's limit: this
    measures the call, not a full queue."""
    native, python = [], []
    waker = Waker()
    w = kiv_native.McapWriter()
    native_path = os.path.join(directory, "native.mcap")
    w.start(native_path)

    def native_block(lo, hi):
        start = time.perf_counter()
        for j, i in enumerate(range(lo, hi)):
            pace(start, j, 2_000)
            t0 = time.perf_counter_ns()
            w.write_cycle(texts[i])
            native.append(time.perf_counter_ns() - t0)

    with open(os.path.join(directory, "python.mcap"), "wb") as f:
        writer = Writer(f, compression=CompressionType.ZSTD)
        writer.start(profile="kiv", library="python")
        schema = writer.register_schema("kiv.Cycle", "application/msgpack", b"")
        channel = writer.register_channel("/kiv/cycle", "application/msgpack", schema)

        def python_block(lo, hi):
            start = time.perf_counter()
            for j, i in enumerate(range(lo, hi)):
                pace(start, j, 2_000)
                record = records[i]
                t0 = time.perf_counter_ns()
                data = msgpack.packb(record)
                ns = int(record["obs_timestamp"] * 1e9)
                writer.add_message(channel, log_time=ns, data=data, publish_time=ns, sequence=i)
                writer.flush()  # closes the chunk (compressed, indexed, written), as the recorder does
                python.append(time.perf_counter_ns() - t0)

        per = SAMPLES // BLOCKS
        for b in range(BLOCKS):
            lo, hi = b * per, (b + 1) * per
            first, second = (native_block, python_block) if b % 2 == 0 else (python_block, native_block)
            first(lo, hi)
            second(lo, hi)
            waker.block(hi - lo)
        writer.finish()
    w.stop()
    waker.close()
    wait_complete(native_path)
    return native, python, waker.costs


def read_cost(texts):
    """write_cycle on a recorder that was never started: reading and
    encoding the record alone, without the queue."""
    w = kiv_native.McapWriter()
    costs = []
    for text in texts:
        t0 = time.perf_counter_ns()
        try:
            w.write_cycle(text)
        except RuntimeError:
            pass
        costs.append(time.perf_counter_ns() - t0)
    return costs


def worker_capacity(directory, texts, n=1000):
    """Cycles per second the worker alone turns into a complete file: the
    queue is filled while the worker waits to open a FIFO, then the FIFO is
    read to its end."""
    fifo = os.path.join(directory, "capacity.mcap")
    os.mkfifo(fifo)
    w = kiv_native.McapWriter()
    w.start(fifo)
    for i in range(n):
        w.write_cycle(texts[i % len(texts)])
    w.stop()  # fits: n + 1 items stay below the queue's 1024
    t0 = time.perf_counter()
    with open(fifo, "rb") as f:
        while f.read(1 << 20):
            pass
    return n / (time.perf_counter() - t0)


def throughput(directory, texts):
    path = os.path.join(directory, "throughput.mcap")
    w = kiv_native.McapWriter()
    w.start(path)
    dropped = 0
    start = time.perf_counter()
    for i in range(THROUGHPUT_CYCLES):
        pace(start, i, OFFERED_RATE)
        try:
            w.write_cycle(texts[i % len(texts)])
        except RuntimeError:
            dropped += 1
    offered = time.perf_counter()
    w.stop()
    done = wait_complete(path)
    with open(path, "rb") as f:
        summary = make_reader(f, validate_crcs=True).get_summary()
    return {
        "offered_rate": THROUGHPUT_CYCLES / (offered - start),
        "end_to_end_rate": summary.statistics.message_count / (done - start),
        "dropped": dropped,
        "in_file": summary.statistics.message_count,
        "file_mb": os.path.getsize(path) / 1e6,
    }


def main():
    records = [make_record(i) for i in range(SAMPLES)]
    texts = [json.dumps(r) for r in records]
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with tempfile.TemporaryDirectory() as directory:
        native, python, wake = caller_costs(directory, records, texts)
        read = read_cost(texts)
        capacity = worker_capacity(directory, texts)
        tp = throughput(directory, texts)
    rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    n_med, n_p99 = statistics.median(native) / 1e3, percentile(native, 0.99) / 1e3
    p_med, p_p99 = statistics.median(python) / 1e3, percentile(python, 0.99) / 1e3
    print(f"record JSON: {len(texts[0])} bytes")
    print(f"write_cycle(json)          median {n_med:8.1f} us   p99 {n_p99:8.1f} us")
    print(f"  of which reading + encoding median {statistics.median(read) / 1e3:8.1f} us")
    print(f"  waking a sleeping thread   median {statistics.median(wake) / 1e3:8.1f} us   "
          f"p99 {percentile(wake, 0.99) / 1e3:8.1f} us (threading.Event.set, for context)")
    print(f"msgpack + mcap.writer zstd median {p_med:8.1f} us   p99 {p_p99:8.1f} us")
    print(f"ratio (native / python)    median {n_med / p_med:8.2f}      p99 {n_p99 / p_p99:8.2f}")
    print(f"throughput: offered {tp['offered_rate']:.0f}/s, end to end {tp['end_to_end_rate']:.0f}/s, "
          f"dropped {tp['dropped']}, in file {tp['in_file']}/{THROUGHPUT_CYCLES}, {tp['file_mb']:.1f} MB")
    print(f"worker alone: {capacity:.0f} cycles/s to a complete file")
    print(f"peak RSS {rss_peak / 1024:.1f} MB (before recording {rss_before / 1024:.1f} MB)")

    failures = []
    if n_med > p_med / 3 or n_p99 > p_p99 / 3:
        failures.append("write_cycle costs more than a third of the pure-Python recording")
    if tp["dropped"] or tp["in_file"] != THROUGHPUT_CYCLES:
        failures.append("cycles were dropped at 20,000/s")
    if tp["offered_rate"] < RATE:
        failures.append("the caller could not offer 20,000 cycles/s")
    if tp["end_to_end_rate"] < RATE:
        failures.append("fewer than 20,000 cycles/s reached the completed file")
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
