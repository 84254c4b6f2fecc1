"""The recorder's worker polls the queue while cycles come, so that
write_cycle wakes nobody, and sleeps once they stop: what that costs a killed
process, and that an idle recorder's worker really sleeps and is woken."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import kiv_native
from recording import (eventually, helpers_dir, read_cut_recording, read_recording, series_files, threads_named,
                       wait_complete)
from test_mcap_writer import minimal

# A cycle acknowledged this long before the kill is in the file: the worker
# looks at the queue at half the interval between cycles, every 1 to 5 ms.
KILL_MARGIN_NS = {100: 10_000_000, 200: 10_000_000, 500: 5_000_000, 1000: 5_000_000}

ACKNOWLEDGING = """
    import json, os, sys, time
    sys.path.insert(0, {tests!r})
    import kiv_native
    from realistic_record import make_record
    records = [make_record(i) for i in range(100)]
    texts = [json.dumps(r) for r in records]
    w = kiv_native.McapWriter()
    w.start({path!r}, **{options!r})
    start = time.perf_counter()
    i = 0
    while True:
        while time.perf_counter() < start + i / {rate}:
            pass
        if {clocked}:
            record = records[i % 100]
            record["obs_timestamp"] = time.time()
            seq = w.write_cycle_dict(record)
        else:
            seq = w.write_cycle(texts[i % 100])
        os.write(1, f"{{seq}} {{time.monotonic_ns()}}\\n".encode())
        i += 1
"""


def killed_recording(path, rate, rng, options=None, margin_ns=None):
    """Records at `rate` in a child killed after a random time; returns the
    cycles acknowledged more than the margin (that of the rate, unless given)
    before the kill that are not in the file, and the recordings read back.
    With start `options`, the records carry the wall clock's time as their
    log time, which series split and chunks span by, and `path` may name a
    series: every file but the last must be complete."""
    options = options or {}
    series = "split_seconds" in options or "split_bytes" in options
    code = textwrap.dedent(ACKNOWLEDGING.format(tests=helpers_dir(), path=str(path), rate=rate, options=options,
                                                clocked=bool(options)))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout.read().decode().split("\n")))
    reader.start()
    first_file = path.with_name(f"{path.stem}_0000{path.suffix}") if series else path
    try:
        eventually(lambda: first_file.exists() and first_file.stat().st_size > 0, timeout=60)
        time.sleep(rng.uniform(0.2, 0.8))
    finally:
        killed_at = time.monotonic_ns()
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
    reader.join(timeout=60)
    acknowledged = [tuple(map(int, line.split())) for line in lines if line.count(" ") == 1]
    assert len(acknowledged) > 10, path
    files = series_files(path) if series else [path]
    if series:
        assert [f.name for f in files] == [f"{path.stem}_{i:04d}{path.suffix}" for i in range(len(files))]
    # Every file but the last is complete; the last reads as a cut recording.
    recordings = [read_recording(f) for f in files[:-1]] + [read_cut_recording(files[-1])]
    in_file = [m.sequence for rec in recordings for m in rec.messages]
    assert in_file == list(range(len(in_file))), "the files hold a gap or a reordering"
    margin = KILL_MARGIN_NS[rate] if margin_ns is None else margin_ns
    due = [seq for seq, at in acknowledged if at < killed_at - margin]
    return sorted(set(due) - set(in_file)), recordings


def test_sigkill_loses_nothing_acknowledged_more_than_the_margin_of_its_rate_before(tmp_path):
    rng = random.Random(12)
    for trial, rate in enumerate([100, 1000, 200, 100, 500, 1000]):
        missing, _ = killed_recording(tmp_path / f"killed{trial}.mcap", rate, rng)
        if missing:
            # A shared machine can hold any thread off the processor, or a
            # write in the kernel, for more than the margin now and then: a trial
            # that misses is run once more, and a worker that does not poll
            # misses both.
            missing, _ = killed_recording(tmp_path / f"killed{trial}-again.mcap", rate, rng)
        assert not missing, (f"trial {trial} at {rate} Hz, run twice: {len(missing)} cycles acknowledged more "
                             f"than {KILL_MARGIN_NS[rate] / 1e6} ms before the kill are not in the file "
                             f"(first {missing[:5]})")


def worker_thread():
    """Makes a recorder and finds its worker, by its name, among this process's threads."""
    before = threads_named("kiv-recorder")
    w = kiv_native.McapWriter()
    eventually(lambda: len(threads_named("kiv-recorder") - before) == 1)
    (tid,) = threads_named("kiv-recorder") - before
    return w, tid


def wakeups(tid):
    with open(f"/proc/self/task/{tid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))


def test_an_idle_worker_sleeps_until_the_next_cycle_or_the_stop_wakes_it(tmp_path):
    path = tmp_path / "idle.mcap"
    w, tid = worker_thread()
    w.start(str(path))

    def sleeping_through(seconds):
        # A polling worker would wake about once a millisecond.
        first = wakeups(tid)
        time.sleep(seconds)
        return wakeups(tid) - first <= 2

    for cycle_id in range(3):
        eventually(lambda: sleeping_through(0.3))
        w.write_cycle(minimal(cycle_id, float(cycle_id)))
        # Nothing else happens: the cycle alone must wake the worker.
        eventually(lambda: len(read_cut_recording(path).messages) == cycle_id + 1)
    eventually(lambda: sleeping_through(0.3))
    w.stop()
    assert [m.data["cycle_id"] for m in wait_complete(path).messages] == [0, 1, 2]
