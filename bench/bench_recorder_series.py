"""Long runs: what splitting a recording into a series of files, keeping only
the newest of them, and gathering cycles into chunks of a second cost and
save, with the realistic record.

1. Splitting: a loop paced at 1 kHz for 20 s records every cycle into two
   recorders side by side, one splitting every second of log time
   (split_seconds=1), one writing a single file; the two calls take turns in
   going first, in blocks of 100 cycles. Targets: no cycle refused by the
   split recorder, every cycle in exactly one file of the series (read with
   the official mcap reader, CRCs checked), and the caller's median and p99
   within noise of the unsplit recorder's (median within 10%, p99 within
   30%; the spread of the per-second medians is printed as the noise). The
   worker's time to complete one file and create the next, from its debug
   log, is reported.
2. Disk bounded: one recorder at 1 kHz for 20 s with split_seconds=1 and
   keep_files=3 while another thread lists the directory every 2 ms. Targets:
   at most 4 files of the series at any moment, and the directory's size
   within 4 files' worth (4 times the largest file; it reaches that for a
   moment when a file is completed, before the oldest is deleted).
3. Chunks of a second: a loop at 100 Hz for 60 s, sleeping until each cycle
   is due, records every cycle (a fresh realistic record each, so that no
   two cycles are alike) into two recorders side by side, one with
   chunk_seconds=1, one with a chunk per cycle. Targets: the chunked file at least 2x smaller, its worker's CPU time
   (schedstat) lower, and the caller's median within 10% of the other's.

Log time advances with the cycle count (1 ms or 10 ms a cycle), so that the
splits and chunk spans fall on cycle counts whatever the machine does.
"""

import logging
import os
import statistics
import sys
import tempfile
import threading
import time

from mcap.reader import make_reader

import kiv_native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record  # noqa: E402
from recording import recorder_with_worker, series_files, thread_cpu_ns  # noqa: E402
from recording_wait import percentile  # noqa: E402

SPLIT_HZ, SPLIT_SECONDS = 1_000, 20
KEEP_HZ, KEEP_SECONDS, KEEP = 1_000, 20, 3
CHUNK_HZ, CHUNK_SECONDS = 100, 60
BLOCK = 100  # cycles before the two sides swap who goes first
T0 = 1_700_000_000.0
REFUSED = "McapWriter queue full; dropping cycle"


def pace(start, i, rate):
    """Busy-waits until cycle i is due, as a loop at `rate` Hz would."""
    due = start + i / rate
    while time.perf_counter() < due:
        pass


def sleep_until(start, i, rate):
    """Sleeps until cycle i is due, as a slower control loop would."""
    delay = start + i / rate - time.perf_counter()
    if delay > 0:
        time.sleep(delay)


def wait_ended(tid, timeout=120):
    """Waits until the worker has ended: after the stop, every file is complete."""
    deadline = time.monotonic() + timeout
    while os.path.exists(f"/proc/self/task/{tid}"):
        if time.monotonic() > deadline:
            raise SystemExit("a worker did not end")
        time.sleep(0.005)


def sequences_in(files):
    out = []
    for path in files:
        with open(path, "rb") as f:
            reader = make_reader(f, validate_crcs=True)
            out += [m.sequence for _, _, m in reader.iter_messages(log_time_order=False)]
    return out


class Switches(logging.Handler):
    """The worker's debug records of completing one file and creating the next."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.ms = []

    def emit(self, record):
        message = record.getMessage()
        if " and began the next in " in message:
            self.ms.append(float(message.rsplit(" in ", 1)[1].split()[0]))


def side_by_side(ways, records_for, rate, seconds, wait=pace):
    """Calls each way with the record of every cycle, paced at `rate`; the
    ways take turns in going first. Per way: call costs (ns) and refusals."""
    costs = {name: [] for name in ways}
    refused = {name: [] for name in ways}  # the cycles refused
    acknowledged = {name: [] for name in ways}
    names = list(ways)
    start = time.perf_counter()
    for i in range(rate * seconds):
        record = records_for(i)
        wait(start, i, rate)
        order = names if (i // BLOCK) % 2 == 0 else names[::-1]
        for name in order:
            t0 = time.perf_counter_ns()
            try:
                acknowledged[name].append(ways[name](record))
            except RuntimeError as e:
                if str(e) != REFUSED:
                    raise
                refused[name].append(i)
            costs[name].append(time.perf_counter_ns() - t0)
    return costs, refused, acknowledged


def block_medians(costs, per):
    return [statistics.median(costs[i:i + per]) for i in range(0, len(costs) - per + 1, per)]


def splitting(directory):
    records = [make_record(i) for i in range(1000)]

    def record_for(i):
        r = records[i % len(records)]
        r["cycle_id"], r["obs_timestamp"] = i, T0 + i / SPLIT_HZ
        return r

    switches = Switches()
    log = logging.getLogger("kiv_native.mcap_writer")
    log.addHandler(switches)
    log.setLevel(logging.DEBUG)
    split, split_tid = recorder_with_worker()
    plain, plain_tid = recorder_with_worker()
    split_path = os.path.join(directory, "split", "day.mcap")
    os.mkdir(os.path.dirname(split_path))
    split.start(split_path, split_seconds=1)
    plain.start(os.path.join(directory, "plain.mcap"))
    cpu0 = {"split": thread_cpu_ns(split_tid), "plain": thread_cpu_ns(plain_tid)}
    costs, refused, acknowledged = side_by_side(
        {"split": split.write_cycle_dict, "plain": plain.write_cycle_dict}, record_for, SPLIT_HZ, SPLIT_SECONDS)
    cpu = {"split": thread_cpu_ns(split_tid) - cpu0["split"], "plain": thread_cpu_ns(plain_tid) - cpu0["plain"]}
    split.stop()
    plain.stop()
    wait_ended(split_tid)
    wait_ended(plain_tid)
    time.sleep(0.2)  # the last debug records on their way
    log.removeHandler(switches)
    log.setLevel(logging.NOTSET)
    files = series_files(split_path)
    in_files = sequences_in(files)
    return {"costs": costs, "refused": refused, "acknowledged": acknowledged["split"], "in_files": in_files,
            "files": len(files), "switch_ms": switches.ms, "cpu": cpu}


def bounded(directory):
    records = [make_record(i) for i in range(1000)]
    series_dir = os.path.join(directory, "kept")
    os.mkdir(series_dir)
    path = os.path.join(series_dir, "day.mcap")
    seen = {"files": 0, "bytes": 0, "largest": 0, "looks": 0}
    done = threading.Event()

    def watch():
        while not done.is_set():
            count = total = 0
            with os.scandir(series_dir) as entries:
                for entry in entries:
                    try:
                        size = entry.stat().st_size
                    except FileNotFoundError:  # deleted while looked at
                        continue
                    count += 1
                    total += size
                    seen["largest"] = max(seen["largest"], size)
            seen["files"] = max(seen["files"], count)
            seen["bytes"] = max(seen["bytes"], total)
            seen["looks"] += 1
            time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    w, tid = recorder_with_worker()
    w.start(path, split_seconds=1, keep_files=KEEP)
    watcher.start()
    refused = 0
    start = time.perf_counter()
    for i in range(KEEP_HZ * KEEP_SECONDS):
        r = records[i % len(records)]
        r["cycle_id"], r["obs_timestamp"] = i, T0 + i / KEEP_HZ
        pace(start, i, KEEP_HZ)
        try:
            w.write_cycle_dict(r)
        except RuntimeError as e:
            if str(e) != REFUSED:
                raise
            refused += 1
    w.stop()
    wait_ended(tid)
    time.sleep(0.05)
    done.set()
    watcher.join()
    seen["left"] = [os.path.basename(f) for f in series_files(path)]
    seen["refused"] = refused
    return seen


def chunking(directory):
    chunked, chunked_tid = recorder_with_worker()
    apart, apart_tid = recorder_with_worker()
    paths = {"chunk_seconds=1": os.path.join(directory, "chunked.mcap"),
             "chunk per cycle": os.path.join(directory, "apart.mcap")}
    chunked.start(paths["chunk_seconds=1"], chunk_seconds=1)
    apart.start(paths["chunk per cycle"])
    tids = {"chunk_seconds=1": chunked_tid, "chunk per cycle": apart_tid}

    def record_for(i):
        r = make_record(i)  # each cycle its own values
        r["obs_timestamp"] = T0 + i / CHUNK_HZ
        return r

    cpu0 = {name: thread_cpu_ns(tid) for name, tid in tids.items()}
    costs, refused, _ = side_by_side({"chunk_seconds=1": chunked.write_cycle_dict,
                                      "chunk per cycle": apart.write_cycle_dict},
                                     record_for, CHUNK_HZ, CHUNK_SECONDS, wait=sleep_until)
    cpu = {name: thread_cpu_ns(tid) - cpu0[name] for name, tid in tids.items()}
    chunked.stop()
    apart.stop()
    for tid in tids.values():
        wait_ended(tid)
    result = {"costs": costs, "refused": refused, "cpu": cpu, "size": {}, "chunks": {}, "cycles": {}}
    for name, path in paths.items():
        result["size"][name] = os.path.getsize(path)
        with open(path, "rb") as f:
            summary = make_reader(f, validate_crcs=True).get_summary()
        result["chunks"][name] = summary.statistics.chunk_count
        result["cycles"][name] = summary.statistics.message_count
    return result


def us(ns):
    return ns / 1e3


def main():
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        s = splitting(directory)
        k = bounded(directory)
        c = chunking(directory)

    print(f"1. split_seconds=1 against one file, {SPLIT_HZ} Hz for {SPLIT_SECONDS} s side by side "
          f"(realistic record, the calls taking turns in going first every {BLOCK} cycles):")
    med = {n: statistics.median(v) for n, v in s["costs"].items()}
    p99 = {n: percentile(v, 0.99) for n, v in s["costs"].items()}
    for name in ("split", "plain"):
        blocks = block_medians(s["costs"][name], SPLIT_HZ)
        print(f"  {name:6s} median {us(med[name]):6.1f} us   p99 {us(p99[name]):6.1f} us   "
              f"refused {len(s['refused'][name])}"
              f"   per-second medians {us(min(blocks)):.1f}-{us(max(blocks)):.1f} us"
              f"   worker CPU {s['cpu'][name] / 1e9 / SPLIT_SECONDS * 100:.1f}% of a core")
    median_ratio, p99_ratio = med["split"] / med["plain"], p99["split"] / p99["plain"]
    print(f"  split/plain: median {median_ratio:.3f}, p99 {p99_ratio:.3f}")
    for name in ("split", "plain"):
        if refused := s["refused"][name]:
            # A split falls on every SPLIT_HZ-th cycle: refusals it caused would follow it.
            after = sum(1 for i in refused if i % SPLIT_HZ < SPLIT_HZ // 10)
            print(f"  {name}: refusals within 100 ms after a split of the series: {after} of {len(refused)} "
                  f"(in {len({i // SPLIT_HZ for i in refused})} of the {SPLIT_SECONDS} seconds)")
    acknowledged, in_files = s["acknowledged"], s["in_files"]
    exactly_once = sorted(in_files) == sorted(acknowledged) and len(set(in_files)) == len(in_files)
    print(f"  {len(acknowledged)} cycles acknowledged, {len(in_files)} in {s['files']} files, each exactly once: "
          f"{'yes' if exactly_once else 'NO'}")
    ms = sorted(s["switch_ms"])
    if ms:
        print(f"  worker's time to complete a file and create the next ({len(ms)} switches): "
              f"median {statistics.median(ms):.2f} ms, max {ms[-1]:.2f} ms")
    if s["refused"]["split"]:
        failures.append("the split recorder refused cycles")
    if not exactly_once:
        failures.append("not every acknowledged cycle is in exactly one file of the series")
    if median_ratio > 1.10:
        failures.append("the split recorder's median is more than 10% above the unsplit one's")
    if p99_ratio > 1.30:
        failures.append("the split recorder's p99 is more than 30% above the unsplit one's")

    print(f"2. keep_files={KEEP}, split_seconds=1, {KEEP_HZ} Hz for {KEEP_SECONDS} s, the directory listed "
          f"{k['looks']} times:")
    worth = (KEEP + 1) * k["largest"]
    print(f"  at most {k['files']} files at once; directory at most {k['bytes'] / 1e6:.3f} MB, "
          f"{k['bytes'] / k['largest']:.3f} times the largest file ({k['largest'] / 1e6:.3f} MB); "
          f"left: {', '.join(k['left'])}; refused {k['refused']}")
    if k["files"] > KEEP + 1:
        failures.append(f"more than {KEEP + 1} files at once with keep_files={KEEP}")
    if k["bytes"] > worth:
        failures.append(f"the directory grew past {KEEP + 1} files' worth")
    if k["refused"]:
        failures.append("cycles refused while keeping files")

    print(f"3. chunk_seconds=1 against a chunk per cycle, {CHUNK_HZ} Hz for {CHUNK_SECONDS} s side by side "
          "(a fresh realistic record every cycle):")
    cmed = {n: statistics.median(v) for n, v in c["costs"].items()}
    cp99 = {n: percentile(v, 0.99) for n, v in c["costs"].items()}
    for name in c["size"]:
        print(f"  {name:16s} {c['size'][name] / 1e6:6.2f} MB, {c['chunks'][name]} chunks, {c['cycles'][name]} cycles; "
              f"worker CPU {c['cpu'][name] / 1e9 / CHUNK_SECONDS * 100:.2f}% of a core; caller median "
              f"{us(cmed[name]):.1f} us, p99 {us(cp99[name]):.1f} us; refused {len(c['refused'][name])}")
    size_ratio = c["size"]["chunk per cycle"] / c["size"]["chunk_seconds=1"]
    cpu_ratio = c["cpu"]["chunk_seconds=1"] / c["cpu"]["chunk per cycle"]
    caller_ratio = cmed["chunk_seconds=1"] / cmed["chunk per cycle"]
    print(f"  {size_ratio:.2f}x smaller; worker CPU {cpu_ratio:.2f} of a chunk per cycle's; caller median ratio "
          f"{caller_ratio:.3f}")
    if size_ratio < 2:
        failures.append("chunk_seconds=1 is less than 2x smaller than a chunk per cycle")
    if cpu_ratio >= 1:
        failures.append("chunk_seconds=1 does not lower the worker's CPU time")
    if abs(caller_ratio - 1) > 0.10:
        failures.append("the caller's median with chunk_seconds=1 differs by more than 10%")
    if any(c["refused"].values()) or len(set(c["cycles"].values())) != 1:
        failures.append("cycles refused or missing with chunks")

    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
