"""Recorder benchmark: what recording one cycle costs a 1 kHz control loop
that holds its record as a dict, and how many cycles per second reach a
complete file.

1. Caller's cost, each call timed on its own in a loop paced at 1 kHz, with
   the realistic record (about 7 KB as JSON), five ways side by side in
   blocks that take turns (the order rotating from round to round):
     write_cycle_dict(rec)
     write_cycle(text), the text made beforehand
     write_cycle(json.dumps(rec)), for reference
     Python: msgpack.packb + the official mcap Writer, lazily chunked
       (768 KiB zstd chunks)
     Python: the same, closing a chunk and flushing the file every cycle
       (the module's durability)
   Targets: write_cycle_dict median at most 1/3 of the flushing Python
   writer's and 1/2 of the lazily chunked one's, p99 at most 1/2 of the
   flushing writer's p99; write_cycle(text) median at most 1/3 of the
   flushing writer's. For context: reading and encoding alone (a recorder
   never started), and what waking a sleeping thread costs here, which the
   polling worker spares the caller while cycles keep coming.
2. Throughput from dicts, offered flat out until the file is complete,
   against the lazily chunked Python writer doing the same, in alternating
   rounds: at least the Python writer's cycles/s, at least 20,000/s, none
   dropped. The Python writer waits for its own writes; the caller of the
   module is told at once by "queue full" that the worker is behind, backs
   off 0.5 ms and offers the same cycle again, so that the rate is that of
   the whole path into a complete file. For context, what the worker alone
   completes per second; peak memory of the process is reported.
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

LOOP_HZ = 1_000
ROUNDS = 12
BLOCK = 250  # calls per way per round
RECORDS = 3_000
CHUNK = 768 * 1024
RATE = 20_000
THROUGHPUT_CYCLES = 40_000
THROUGHPUT_ROUNDS = 3


def pace(start, i, rate):
    """Busy-waits until call i is due, as a loop at `rate` Hz would."""
    due = start + i / rate
    while time.perf_counter() < due:
        pass


class PythonWriter:
    """msgpack.packb + the official mcap Writer, in the caller's thread."""

    def __init__(self, path, flush_every_cycle):
        self.file = open(path, "wb")
        self.writer = Writer(self.file, chunk_size=CHUNK, compression=CompressionType.ZSTD)
        self.writer.start(profile="kiv", library="python")
        schema = self.writer.register_schema("kiv.Cycle", "application/msgpack", b"")
        self.channel = self.writer.register_channel("/kiv/cycle", "application/msgpack", schema)
        self.flush_every_cycle = flush_every_cycle
        self.sequence = 0

    def write(self, record):
        ns = int(record["obs_timestamp"] * 1e9)
        self.writer.add_message(self.channel, log_time=ns, data=msgpack.packb(record), publish_time=ns,
                                sequence=self.sequence)
        self.sequence += 1
        if self.flush_every_cycle:
            self.writer.flush()  # closes the chunk (compressed, indexed, written) and flushes the file

    def finish(self):
        self.writer.finish()
        self.file.close()


class Waker:
    """What waking a sleeping thread costs the waker here (threading.Event.set
    on an event another thread waits for), which a write_cycle pays only when
    the worker has gone to sleep after 100 ms without a cycle. The caller runs with a short switch interval, so
    that the woken thread runs and waits again before the next set; no other
    Python thread asks for the interpreter lock meanwhile."""

    def __init__(self):
        self.event, self.done = threading.Event(), False
        self.thread = threading.Thread(target=self._sleep, daemon=True)
        self.thread.start()

    def _sleep(self):
        while not self.done:
            self.event.wait()
            self.event.clear()

    def set(self, _):
        self.event.set()

    def close(self):
        self.done = True
        self.event.set()
        self.thread.join()


def caller_costs(directory, records, texts):
    """Per-call costs of each way, in ns, from blocks that take turns."""
    natives = {name: kiv_native.McapWriter() for name in ("dict", "text", "dumps")}
    for name, w in natives.items():
        w.start(os.path.join(directory, f"{name}.mcap"))
    lazy = PythonWriter(os.path.join(directory, "python_lazy.mcap"), flush_every_cycle=False)
    flushing = PythonWriter(os.path.join(directory, "python_flush.mcap"), flush_every_cycle=True)
    waker = Waker()
    ways = {
        "write_cycle_dict(rec)": lambda i: natives["dict"].write_cycle_dict(records[i]),
        "write_cycle(text)": lambda i: natives["text"].write_cycle(texts[i]),
        "write_cycle(json.dumps(rec))": lambda i: natives["dumps"].write_cycle(json.dumps(records[i])),
        "python, 768 KiB chunks": lambda i: lazy.write(records[i]),
        "python, flush every cycle": lambda i: flushing.write(records[i]),
        "wake a sleeping thread": waker.set,
    }
    costs = {name: [] for name in ways}
    names = list(ways)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    for r in range(ROUNDS):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            call, out = ways[name], costs[name]
            start = time.perf_counter()
            for j in range(BLOCK):
                i = (r * BLOCK + j) % len(records)
                pace(start, j, LOOP_HZ)
                t0 = time.perf_counter_ns()
                call(i)
                out.append(time.perf_counter_ns() - t0)
    sys.setswitchinterval(interval)
    waker.close()
    lazy.finish()
    flushing.finish()
    for name, w in natives.items():
        w.stop()
        wait_complete(os.path.join(directory, f"{name}.mcap"))
    return costs


def encode_costs(records, texts):
    """Reading and encoding alone: each method on a recorder never started,
    which reads and encodes the record, then refuses it."""
    w = kiv_native.McapWriter()
    costs = {"write_cycle_dict": [], "write_cycle": []}
    for record, text in zip(records, texts):
        for name, call, arg in (("write_cycle_dict", w.write_cycle_dict, record), ("write_cycle", w.write_cycle, text)):
            t0 = time.perf_counter_ns()
            try:
                call(arg)
            except RuntimeError:
                pass
            costs[name].append(time.perf_counter_ns() - t0)
    return costs


def dict_throughput(path, records):
    """write_cycle_dict as fast as the worker takes the cycles, then stop;
    cycles in the completed file per second from the first call. A refused
    cycle is offered again after 0.5 ms; any other loss shows in the file."""
    w = kiv_native.McapWriter()
    w.start(path)
    refused = 0
    start = time.perf_counter()
    for i in range(THROUGHPUT_CYCLES):
        while True:
            try:
                w.write_cycle_dict(records[i % len(records)])
                break
            except RuntimeError as e:
                if str(e) != "McapWriter queue full; dropping cycle":
                    raise
                refused += 1
                time.sleep(0.0005)
    offered = time.perf_counter()
    w.stop()
    done = wait_complete(path)
    with open(path, "rb") as f:
        in_file = make_reader(f, validate_crcs=True).get_summary().statistics.message_count
    os.remove(path)
    return {"rate": in_file / (done - start), "offered": THROUGHPUT_CYCLES / (offered - start),
            "refused": refused, "dropped": THROUGHPUT_CYCLES - in_file, "in_file": in_file}


def worker_capacity(directory, records, n=1000):
    """For context: cycles per second the worker alone turns into a complete
    file. The queue is filled while the worker waits to open a FIFO, then the
    FIFO is read to its end."""
    fifo = os.path.join(directory, "capacity.mcap")
    os.mkfifo(fifo)
    w = kiv_native.McapWriter()
    w.start(fifo)
    for i in range(n):
        w.write_cycle_dict(records[i % len(records)])
    w.stop()  # fits: n + 2 items stay below the queue's 1024
    t0 = time.perf_counter()
    with open(fifo, "rb") as f:
        while f.read(1 << 20):
            pass
    rate = n / (time.perf_counter() - t0)
    os.remove(fifo)
    return rate


def python_throughput(path, records):
    start = time.perf_counter()
    writer = PythonWriter(path, flush_every_cycle=False)
    for i in range(THROUGHPUT_CYCLES):
        writer.write(records[i % len(records)])
    writer.finish()
    rate = THROUGHPUT_CYCLES / (time.perf_counter() - start)
    os.remove(path)
    return rate


def main():
    records = [make_record(i) for i in range(RECORDS)]
    texts = [json.dumps(r) for r in records]
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with tempfile.TemporaryDirectory() as directory:
        costs = caller_costs(directory, records, texts)
        encoding = encode_costs(records[:1000], texts[:1000])
        native_tp, python_tp, capacity = [], [], []
        for _ in range(THROUGHPUT_ROUNDS):
            native_tp.append(dict_throughput(os.path.join(directory, "throughput.mcap"), records))
            python_tp.append(python_throughput(os.path.join(directory, "python_throughput.mcap"), records))
            capacity.append(worker_capacity(directory, records))
    rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    med = {name: statistics.median(c) / 1e3 for name, c in costs.items()}
    p99 = {name: percentile(c, 0.99) / 1e3 for name, c in costs.items()}
    flush, lazy = "python, flush every cycle", "python, 768 KiB chunks"
    print(f"record: {len(texts[0])} bytes of JSON; {ROUNDS} rounds of {BLOCK} calls per way at {LOOP_HZ} Hz")
    for name in costs:
        print(f"  {name:30s} median {med[name]:7.1f} us   p99 {p99[name]:7.1f} us   "
              f"(median {med[name] / med[flush]:.2f} of flushing, {med[name] / med[lazy]:.2f} of chunked python)")
    for name, c in encoding.items():
        print(f"  reading + encoding alone, {name:17s} median {statistics.median(c) / 1e3:7.1f} us")
    for n, p in zip(native_tp, python_tp):
        print(f"throughput: write_cycle_dict flat out {n['rate']:.0f} cycles/s to the completed file "
              f"(accepted {n['offered']:.0f}/s, {n['refused']} offers refused and made again, dropped {n['dropped']}, "
              f"in file {n['in_file']}/{THROUGHPUT_CYCLES}); "
              f"python 768 KiB chunks {p:.0f} cycles/s; ratio {n['rate'] / p:.2f}")
    print("worker alone, for context: " + ", ".join(f"{c:.0f}" for c in capacity) + " cycles/s to a complete file")
    print(f"peak RSS {rss_peak / 1024:.1f} MB (before recording {rss_before / 1024:.1f} MB)")

    failures = []
    dict_way, text_way = "write_cycle_dict(rec)", "write_cycle(text)"
    if med[dict_way] > med[flush] / 3:
        failures.append("write_cycle_dict median above 1/3 of the flushing Python writer's")
    if med[dict_way] > med[lazy] / 2:
        failures.append("write_cycle_dict median above 1/2 of the lazily chunked Python writer's")
    if p99[dict_way] > p99[flush] / 2:
        failures.append("write_cycle_dict p99 above 1/2 of the flushing Python writer's p99")
    if med[text_way] > med[flush] / 3:
        failures.append("write_cycle(text) median above 1/3 of the flushing Python writer's")
    native_rate = statistics.median(n["rate"] for n in native_tp)
    python_rate = statistics.median(python_tp)
    if native_rate < python_rate:
        failures.append("write_cycle_dict throughput below the lazily chunked Python writer's (medians)")
    if native_rate < RATE:
        failures.append("write_cycle_dict throughput below 20,000 cycles/s (median)")
    if any(n["dropped"] for n in native_tp):
        failures.append("cycles were dropped offering dicts flat out")
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
