"""Recordings made by the module's own recorder: completed, or left by a process killed mid-recording.

The records are the realistic record of realistic_record.py, cycle i at
1_700_000_000 + i * 0.01 s; with images, each carries one "wrist" JPEG frame,
which the recorder also writes on "/kiv/images/wrist".
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import kiv_inspect
import kiv_native
from realistic_record import make_record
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


def record(path, records):
    """Records the records and waits until the worker has completed the file;
    returns the sequence numbers `write_cycle` gave."""
    writer = kiv_native.McapWriter()
    writer.start(str(path))
    sequences = [writer.write_cycle(json.dumps(r)) for r in records]
    writer.stop()
    # The worker completes the file on its own time.
    assert poll(lambda: Path(path).exists() and kiv_inspect.inspect(path).complete)
    return sequences


def record_and_kill(path, n, images=False):
    """Records module_records(n, images) in another process and kills it
    (SIGKILL) once every cycle is on disk: the file has no summary and no footer."""
    code = f"""
import json, sys, time
sys.path.insert(0, {TESTS!r})
import kiv_native
from module_recordings import module_records
writer = kiv_native.McapWriter()
writer.start({str(path)!r})
for record in module_records({n}, {images}):
    writer.write_cycle(json.dumps(record))
print("written", flush=True)
time.sleep(120)
"""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "written"
        # Every cycle is flushed as its own chunk; wait until all are on disk.
        assert poll(lambda: Path(path).exists() and kiv_inspect.inspect(path).cycles == n)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
