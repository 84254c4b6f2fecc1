"""JPEG encoding against Pillow's encoder (both libjpeg-turbo) at quality 85, no chroma subsampling.

Per frame size, in milliseconds of CPU time, fastest of interleaved runs with the
process on one core (so that background and foreground work see the same cache):
  encode   - the encoding itself. Ours: a background encoding minus a background
             submission refused before encoding (same thread start and input copy).
             Pillow's: frombytes + save. Compared fastest against fastest.
  to list  - turning the stream into the list of ints that encode_jpeg returns.
             Ours: encode_jpeg minus the encoding above, a difference of two
             measurements and so only indicative. Pillow's: list(stream).
  whole    - encode_jpeg against Pillow's encoding followed by list(stream), both
             measured directly on the caller's thread.
  bytes    - encode_jpeg_bytes (the stream as bytes, no list) against Pillow's
             encoding, both measured directly on the caller's thread.
  submit   - wall time until submit_async returns (median of SUBMIT_RUNS calls after a
             few warm-up calls, each made once the previous frame's thread has ended,
             both cores free, the caller busy as a control loop is), against the
             median of our encoding times of the same frame.
Targets: encode, whole and bytes within 10% of Pillow; submit under 5% of encode.
"""

import io
import logging
import os
import statistics
import sys
import time

import numpy as np
from PIL import Image

from kiv_native import ImageWriter

QUALITY = 85
SIZES = [(640, 480), (1280, 720)]
RUNS = 80
SUBMIT_RUNS = 300
SUBMIT_WARMUP = 5


def camera_like_frame(width, height, seed=3):
    """Smooth shading with edges and sensor noise: about 0.5 to 1 bit per pixel at q85."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([
        128 + 100 * np.sin(x / 37.0) * np.cos(y / 53.0),
        128 + 90 * np.cos((x + y) / 71.0),
        96 + 80 * ((x // 64 + y // 48) % 2),
    ], axis=-1)
    base += rng.normal(0, 4, base.shape)
    return np.clip(base, 0, 255).astype(np.uint8).tobytes()


def threads():
    return len(os.listdir("/proc/self/task"))


def wait_for_threads(count, settle=0.0, timeout=30.0):
    # With a settle time: one long sleep first, so waiting costs the same few polls every
    # time. Without: poll busily, as a control loop that carries on working would.
    time.sleep(settle)
    end = time.monotonic() + timeout
    while threads() > count:
        if time.monotonic() > end:
            raise RuntimeError("background encoding did not finish")
        if settle:
            time.sleep(0.001)


def cpu_ms(fn):
    start = time.process_time()
    fn()
    return (time.process_time() - start) * 1e3


def measure_encoding(writer, frame, width, height):
    base_threads = threads()
    settle = width * height * 3 / 50e6  # a few times the expected encoding time
    samples = {k: [] for k in ("ours_total", "ours_bytes", "ours_bg", "ours_bg_refused", "pil_encode", "pil_list")}
    pil_stream = b""

    def pil_encode():
        nonlocal pil_stream
        out = io.BytesIO()
        Image.frombytes("RGB", (width, height), frame).save(out, "JPEG", quality=QUALITY, subsampling=0)
        pil_stream = out.getvalue()

    def background(data):
        def run():
            writer.submit_async(data, width, height, QUALITY)
            wait_for_threads(base_threads, settle)
        return cpu_ms(run)

    short = frame[:-1]  # refused by the length check on the background thread
    for _ in range(RUNS):
        samples["pil_encode"].append(cpu_ms(pil_encode))
        samples["pil_list"].append(cpu_ms(lambda: list(pil_stream)))
        samples["ours_total"].append(cpu_ms(lambda: writer.encode_jpeg(frame, width, height, QUALITY)))
        samples["ours_bytes"].append(cpu_ms(lambda: writer.encode_jpeg_bytes(frame, width, height, QUALITY)))
        samples["ours_bg"].append(background(frame))
        samples["ours_bg_refused"].append(background(short))
    best = {k: min(v) for k, v in samples.items()}
    ours_encode = best["ours_bg"] - best["ours_bg_refused"]
    typical_encode = statistics.median(
        bg - refused for bg, refused in zip(samples["ours_bg"], samples["ours_bg_refused"]))
    return {
        "stream_kb": len(pil_stream) / 1024,
        "ours_encode": ours_encode,
        "typical_encode": typical_encode,
        "pil_encode": best["pil_encode"],
        "ours_list": best["ours_total"] - ours_encode,
        "pil_list": best["pil_list"],
        "ours_whole": best["ours_total"],
        "pil_whole": min(e + l for e, l in zip(samples["pil_encode"], samples["pil_list"])),
        "ours_bytes": best["ours_bytes"],
    }


def measure_submit(writer, frame, width, height):
    base_threads = threads()
    times = []
    for _ in range(SUBMIT_WARMUP + SUBMIT_RUNS):
        start = time.perf_counter()
        writer.submit_async(frame, width, height, QUALITY)
        times.append((time.perf_counter() - start) * 1e3)
        wait_for_threads(base_threads)  # no pile-up: one encoding at a time
    return statistics.median(times[SUBMIT_WARMUP:])


def main():
    # The frames refused on purpose (one byte short) are each logged as an
    # error, which would bury the figures.
    logging.getLogger("kiv_native").setLevel(logging.CRITICAL)
    writer = ImageWriter()
    all_cpus = os.sched_getaffinity(0)
    ok = True
    for width, height in SIZES:
        frame = camera_like_frame(width, height)
        os.sched_setaffinity(0, {min(all_cpus)})  # threads started from now on inherit it
        try:
            m = measure_encoding(writer, frame, width, height)
        finally:
            os.sched_setaffinity(0, all_cpus)
        submit = measure_submit(writer, frame, width, height)
        enc_ratio = m["ours_encode"] / m["pil_encode"]
        list_ratio = m["ours_list"] / m["pil_list"]
        whole_ratio = m["ours_whole"] / m["pil_whole"]
        bytes_ratio = m["ours_bytes"] / m["pil_encode"]
        # Typical against typical: the median submission against the median encoding.
        submit_share = submit / m["typical_encode"]
        print(f"{width}x{height} (~{m['stream_kb']:.0f} KB): "
              f"encode {m['ours_encode']:.2f} ms vs Pillow {m['pil_encode']:.2f} ms ({enc_ratio:.2f}x); "
              f"to list ~{m['ours_list']:.3f} ms vs list() {m['pil_list']:.3f} ms (~{list_ratio:.2f}x); "
              f"whole {m['ours_whole']:.2f} ms vs {m['pil_whole']:.2f} ms ({whole_ratio:.2f}x); "
              f"encode_jpeg_bytes {m['ours_bytes']:.2f} ms vs {m['pil_encode']:.2f} ms ({bytes_ratio:.2f}x); "
              f"submit_async returns in {submit:.3f} ms ({submit_share:.1%} of the median encoding, "
              f"{m['typical_encode']:.2f} ms; {submit / m['ours_encode']:.1%} of the fastest)")
        ok &= enc_ratio <= 1.10 and whole_ratio <= 1.10 and bytes_ratio <= 1.10 and submit_share < 0.05
    print("bench_jpeg:", "targets met" if ok else "TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
