"""Camera frames into a recording beside a 1 kHz control loop.

4 cameras at 30 frames per second, 100 KB of incompressible data per frame
(as JPEG is), go through ImageHub.submit_jpeg; an McapWriter with the hub
attached records a realistic ~7 KB cycle record per millisecond (write_cycle,
paced at 1 kHz, texts made beforehand) and takes the frames into the file.

Reports the caller-side cost of submit_jpeg and write_cycle (median and
99th percentile, microseconds) and whether any cycle was dropped. Targets:
no write_cycle refused, and the completed file, read back with the official
reader (checksums validated), holds every cycle and every frame exactly once.
"""

import json
import os
import statistics
import sys
import tempfile
import time

from mcap.reader import make_reader

import kiv_native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record  # noqa: E402
from recording_wait import percentile, wait_complete  # noqa: E402

CAMERAS = 4
FPS = 30
FRAME_BYTES = 100 * 1024
CYCLE_HZ = 1000
SECONDS = 4




def main():
    cycles = SECONDS * CYCLE_HZ
    texts = []
    for i in range(cycles):
        record = make_record(i, seed=i)
        record["obs_timestamp"] = i / CYCLE_HZ
        texts.append(json.dumps(record))
    names = [f"cam{c}" for c in range(CAMERAS)]
    # A pool of distinct frames, so the file is not one repeated block.
    pool = [os.urandom(FRAME_BYTES) for _ in range(2 * CAMERAS)]

    hub = kiv_native.ImageHub(1.0)
    writer = kiv_native.McapWriter()
    writer.attach_image_hub(hub, 1.0, False)
    submit_costs, write_costs, refused, submitted = [], [], 0, 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.mcap")
        writer.start(path)
        start = time.perf_counter()
        next_tick = 0
        for i, text in enumerate(texts):
            due = start + i / CYCLE_HZ
            while time.perf_counter() < due:
                pass
            # The cameras' frames of this millisecond, captured at their tick.
            while next_tick * CYCLE_HZ <= i * FPS:
                t = next_tick / FPS
                for c, name in enumerate(names):
                    data = pool[(next_tick + c) % len(pool)]
                    t0 = time.perf_counter()
                    hub.submit_jpeg(name, t, 1280, 720, data)
                    submit_costs.append(time.perf_counter() - t0)
                    submitted += 1
                next_tick += 1
            t0 = time.perf_counter()
            try:
                writer.write_cycle(text)
            except RuntimeError:
                refused += 1
            write_costs.append(time.perf_counter() - t0)
        loop_seconds = time.perf_counter() - start
        stopped = time.perf_counter()
        writer.stop()
        wait_complete(path)
        behind = time.perf_counter() - stopped
        size = os.path.getsize(path)

        cycle_ids, frames = [], set()
        with open(path, "rb") as f:
            reader = make_reader(f, validate_crcs=True)
            for schema, channel, message in reader.iter_messages(log_time_order=False):
                if channel.topic == "/kiv/cycle":
                    cycle_ids.append(message.sequence)
                else:
                    key = (channel.topic, message.log_time)
                    if key in frames:
                        raise SystemExit(f"frame written twice: {key}")
                    frames.add(key)
            images = sum(1 for c in reader.get_summary().channels.values() if c.topic.startswith("/kiv/images/"))

    us = 1e6
    print(f"{CAMERAS} cameras x {FPS} fps x {FRAME_BYTES // 1024} KB beside {CYCLE_HZ} Hz cycles for {SECONDS} s "
          f"(loop took {loop_seconds:.2f} s, file {size / 1e6:.0f} MB, completed {behind * 1e3:.0f} ms after the stop)")
    print(f"  submit_jpeg: median {statistics.median(submit_costs) * us:.1f} us, "
          f"p99 {percentile(submit_costs, 0.99) * us:.1f} us")
    print(f"  write_cycle: median {statistics.median(write_costs) * us:.1f} us, "
          f"p99 {percentile(write_costs, 0.99) * us:.1f} us")
    print(f"  cycles refused: {refused}; in file: {len(cycle_ids)} of {cycles}; "
          f"frames in file: {len(frames)} of {submitted} on {images} camera channels")
    ok = (refused == 0 and cycle_ids == list(range(cycles)) and len(frames) == submitted
          and images == CAMERAS)
    print("bench_capture:", "targets met" if ok else "TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
