"""How late a 100 Hz control loop wakes while a camera thread encodes JPEG frames.

A loop thread sleeps until each 10 ms tick and records how late it woke (its
lateness). Beside it a camera thread encodes 1280x720 RGB frames at 30 fps with:
  encode_jpeg        encode_jpeg(...) then bytes(list), as a caller that needs the stream does
  encode_jpeg_bytes  encode_jpeg_bytes(...)
  pillow             Image.frombuffer(...).save(BytesIO, "JPEG", quality=85), with Pillow's
                     default 4:2:0 chroma subsampling: about two thirds of our encoder's
                     work, which keeps the chroma at full resolution
  pillow 4:4:4       the same with subsampling=0, our stream's layout: the same work, for
                     a like-for-like ratio beside the target's
  no camera          the loop alone
Every mode gets the same frame as a bytes object, at quality 85. One loop thread and
one camera thread run for the whole benchmark while the camera's mode changes every
BLOCK_S seconds, ROUNDS rounds with the order rotated each round, so that the machine's
background load falls on every mode alike. A tick counts for the mode of its block;
the ticks of the first SETTLE_S of a block, when an encoding of the previous mode may
still be running, count for none.

Target: the loop's p99 lateness with encode_jpeg and with encode_jpeg_bytes each at
most Pillow's.
"""

import io
import os
import statistics
import sys
import threading
import time

from PIL import Image

from bench_jpeg import camera_like_frame
from recording_wait import percentile, sleep_until
from kiv_native import ImageWriter

WIDTH, HEIGHT = 1280, 720
QUALITY = 85
LOOP_PERIOD = 0.010
CAMERA_PERIOD = 1 / 30
ROUNDS = int(os.environ.get("KIV_STALL_ROUNDS", "20"))
BLOCK_S = float(os.environ.get("KIV_STALL_BLOCK_S", "1.0"))
SETTLE_S = 0.05


def camera_modes(frame):
    writer = ImageWriter()

    def with_list():
        return bytes(writer.encode_jpeg(frame, WIDTH, HEIGHT, QUALITY))

    def with_bytes():
        return writer.encode_jpeg_bytes(frame, WIDTH, HEIGHT, QUALITY)

    def with_pillow(**options):
        out = io.BytesIO()
        Image.frombuffer("RGB", (WIDTH, HEIGHT), frame, "raw", "RGB", 0, 1).save(
            out, "JPEG", quality=QUALITY, **options)
        return out.getvalue()

    return {"encode_jpeg": with_list, "encode_jpeg_bytes": with_bytes, "pillow": with_pillow,
            "pillow 4:4:4": lambda: with_pillow(subsampling=0), "no camera": None}


def control_loop(stop, ticks):
    """Wakes every LOOP_PERIOD and records (due time, lateness) of each wake-up, in seconds."""
    state = 0
    next_tick = time.perf_counter() + LOOP_PERIOD
    while not stop.is_set():
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        now = time.perf_counter()
        ticks.append((next_tick, now - next_tick))
        for i in range(50):  # the loop's own bit of Python work
            state = (state * 31 + i) & 0xFFFF
        next_tick += LOOP_PERIOD
        if next_tick < now:  # a missed tick is not made up for
            next_tick = now + LOOP_PERIOD


def camera(stop, modes, current, frames):
    """Encodes a frame every CAMERA_PERIOD with the encoder of the current mode."""
    next_frame = time.perf_counter()
    while not stop.is_set():
        name = current[0]
        if modes[name] is not None:
            modes[name]()
            frames[name] += 1
        next_frame = sleep_until(next_frame + CAMERA_PERIOD)


def main():
    frame = camera_like_frame(WIDTH, HEIGHT)
    modes = camera_modes(frame)
    for encode in modes.values():  # warm up each encoder once
        if encode is not None:
            encode()
    names = list(modes)
    current = ["no camera"]
    frames = {name: 0 for name in names}
    ticks, blocks = [], []
    stop = threading.Event()
    threads = [threading.Thread(target=control_loop, args=(stop, ticks)),
               threading.Thread(target=camera, args=(stop, modes, current, frames))]
    for t in threads:
        t.start()
    time.sleep(SETTLE_S)
    for r in range(ROUNDS):
        for name in names[r % len(names):] + names[:r % len(names)]:
            current[0] = name
            start = time.perf_counter()
            time.sleep(BLOCK_S)
            blocks.append((name, start + SETTLE_S, time.perf_counter()))
    stop.set()
    for t in threads:
        t.join()

    lateness = {name: [] for name in names}
    b = 0
    for due, late in ticks:
        while b < len(blocks) and due >= blocks[b][2]:
            b += 1
        if b < len(blocks) and due >= blocks[b][1]:
            lateness[blocks[b][0]].append(late)

    print(f"100 Hz loop lateness while a camera thread encodes {WIDTH}x{HEIGHT} at 30 fps "
          f"({ROUNDS} alternating blocks of {BLOCK_S:g} s per mode):")
    print(f"  {'camera encodes with':<20} {'median':>8} {'p99':>8} {'max':>8}  {'p99 / Pillow':>12} {'/ 4:4:4':>8}  frames/s  ticks")
    stats = {}
    for name in names:
        values = sorted(lateness[name])
        stats[name] = (statistics.median(values), percentile(values, 0.99), values[-1])
    for name in names:
        median, p99, worst = stats[name]
        fps = frames[name] / (ROUNDS * BLOCK_S)
        print(f"  {name:<20} {median * 1e3:>6.3f}ms {p99 * 1e3:>6.2f}ms {worst * 1e3:>6.2f}ms  "
              f"{p99 / stats['pillow'][1]:>11.2f}x {p99 / stats['pillow 4:4:4'][1]:>7.2f}x  {fps:>8.1f}  {len(lateness[name]):>5}")
    ok = all(stats[name][1] <= stats["pillow"][1] for name in ("encode_jpeg", "encode_jpeg_bytes"))
    print("bench_jpeg_stall:", "targets met" if ok else "TARGETS MISSED",
          "(p99 with encode_jpeg and with encode_jpeg_bytes each at most Pillow's)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
