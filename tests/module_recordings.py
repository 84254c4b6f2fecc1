"""Recordings made by the module's own recorder: completed, or left by a process killed mid-recording.

The records are the realistic record of realistic_record.py, cycle i at
1_700_000_000 + i * 0.01 s; with images, each carries one "wrist" JPEG frame,
which the recorder also writes on "/kiv/images/wrist".
"""

import json
import math
import subprocess
import sys
import time
from pathlib import Path

import kiv_inspect
import kiv_native
from realistic_record import make_record
from recording import series_files
from synthetic_recordings import jpeg

TESTS = str(Path(__file__).resolve().parent)


def module_records(n, images):
    records = []
    for i in range(n):
        t = 1_700_000_000.0 + i * 0.01
        frames = [
            {"camera_name": "wrist", "timestamp": t - 0.004, "width": 32, "height": 24, "data": list(jpeg(32, 24, (i, 0, 0)))}
        ] if images else []
        records.append(make_record(i, images=frames))
    return records


def poll(check, timeout=30.0):
    """Polls check() until it holds; a file the worker is still opening may not
    read as MCAP yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except kiv_inspect.InspectError:
            result = False
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.05)


NON_FINITE = (math.nan, math.inf, -math.inf)
# Where non_finite_records puts them, one place after another: (the field as
# the summary names it, how to put a value there).
NON_FINITE_PLACES = (
    ("latency_stages", lambda r, v: r["latency_stages"].__setitem__("policy", v)),
    ("obs_joint_positions", lambda r, v: r["obs_joint_positions"].__setitem__(2, v)),
    ("guard_results[].latency_ms", lambda r, v: r["guard_results"][0].__setitem__("latency_ms", v)),
    ("guard_results[].timestamp", lambda r, v: r["guard_results"][1].__setitem__("timestamp", v)),
    ("latency_guards", lambda r, v: r["latency_guards"].__setitem__("joint_limits", v)),
    ("obs_channels", lambda r, v: r["obs_channels"]["joint_torques"].__setitem__(0, v)),
    # A list of its own: the realistic record's validated positions may be the same list.
    ("action_positions", lambda r, v: r.__setitem__("action_positions", [v, *r["action_positions"][1:]])),
    ("latency_layers", lambda r, v: r["latency_layers"].__setitem__("L1", v)),
)


def non_finite_records(n):
    """module_records(n, False) with a NaN or an infinity (the three taking
    turns) in one float field of each cycle, the places of NON_FINITE_PLACES
    taking turns too; returns the records and, per cycle, the field and value put in."""
    records, placed = module_records(n, False), []
    for i, r in enumerate(records):
        field, put = NON_FINITE_PLACES[i % len(NON_FINITE_PLACES)]
        value = NON_FINITE[i % len(NON_FINITE)]
        put(r, value)
        placed.append((field, value))
    return records, placed


def recorded_files(path, options):
    """The files a recording started at `path` with `options` writes: the
    path itself, or with a split the files of the series in index order."""
    if options.get("split_seconds") or options.get("split_bytes"):
        return [str(p) for p in series_files(path)]
    return [str(path)] if Path(path).exists() else []


def record(path, records, dicts=False, **options):
    """Records the records (with write_cycle_dict when `dicts`, else as JSON
    text; `options` go to start) and waits until the worker has completed
    the recording; returns the sequence numbers the recorder gave."""
    writer = kiv_native.McapWriter()
    writer.start(str(path), **options)
    write = writer.write_cycle_dict if dicts else lambda r: writer.write_cycle(json.dumps(r))
    sequences = [write(r) for r in records]
    writer.stop()
    # The worker completes the file on its own time.
    assert poll(lambda: recorded_files(path, options) and kiv_inspect.inspect(recorded_files(path, options)).complete)
    return sequences


def record_and_kill(path, n, images=False, **options):
    """Records module_records(n, images) in another process (`options` go to
    start) and kills it (SIGKILL) once every cycle is on disk: the file, or
    the last file of a series, has no summary and no footer."""
    code = f"""
import json, sys, time
sys.path.insert(0, {TESTS!r})
import kiv_native
from module_recordings import module_records
writer = kiv_native.McapWriter()
writer.start({str(path)!r}, **{options!r})
for record in module_records({n}, {images}):
    writer.write_cycle(json.dumps(record))
print("written", flush=True)
time.sleep(120)
"""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "written"
        # Every cycle is flushed as its own chunk; wait until all are on disk.
        assert poll(lambda: recorded_files(path, options)
                    and kiv_inspect.inspect(recorded_files(path, options)).cycles == n)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
