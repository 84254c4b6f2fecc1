"""ImageHub.submit_jpeg on the caller's thread: 4 cameras at 30 frames per second,
100 KB per frame, 1 s window, for 10 s of capture time submitted as fast as possible,
into two hubs side by side, a tick of each in turn: one fed in time order, and one
that was first given a frame from far in the future (nanoseconds passed as seconds).

Reports the per-call cost (median and 99th percentile, microseconds) of each, the
share of one second that the 120 submissions of that second cost the caller, and
the growth of the process's resident memory. Targets: the submissions of one second
cost under 1% of that second in both hubs; the future frame holds no other frame,
so memory stays bounded by the two windows (2 x 120 frames of 100 KB, and the
newest frame of each camera) instead of growing with every frame.
"""

import os
import statistics
import sys
import time

from kiv_native import ImageHub

CAMERAS = 4
FPS = 30
FRAME_BYTES = 100 * 1024
SECONDS = 10
NANOSECONDS_AS_SECONDS = 1.7e18
MEMORY_LIMIT_MB = 64


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main():
    frames = [os.urandom(FRAME_BYTES) for _ in range(CAMERAS)]
    names = [f"cam{i}" for i in range(CAMERAS)]
    hubs = {"in time order": ImageHub(1.0), "beside a far-future frame": ImageHub(1.0)}
    hubs["beside a far-future frame"].submit_jpeg("ns_camera", NANOSECONDS_AS_SECONDS, 640, 480, frames[0])
    costs = {name: [] for name in hubs}
    order = list(hubs)
    rss_before = rss_mb()
    for tick in range(SECONDS * FPS):
        t = tick / FPS
        for name in order if tick % 2 == 0 else order[::-1]:
            hub, out = hubs[name], costs[name]
            for cam in range(CAMERAS):
                start = time.perf_counter()
                hub.submit_jpeg(names[cam], t, 640, 480, frames[cam])
                out.append(time.perf_counter() - start)
    growth = rss_mb() - rss_before
    ok = growth < MEMORY_LIMIT_MB
    for name, c in costs.items():
        c.sort()
        share = sum(c) / SECONDS
        ok = ok and share < 0.01
        print(f"submit_jpeg of 100 KB, {name:26s}: median {statistics.median(c) * 1e6:5.1f} us, "
              f"p99 {c[int(len(c) * 0.99)] * 1e6:6.1f} us; {CAMERAS} cameras x {FPS} fps cost {share:.2%} "
              "of the caller's time")
    ratio = statistics.median(costs["beside a far-future frame"]) / statistics.median(costs["in time order"])
    print(f"median beside the future frame / in time order: {ratio:.2f}")
    print(f"resident memory grew {growth:.1f} MB over {SECONDS * FPS * CAMERAS} frames per hub "
          f"(limit {MEMORY_LIMIT_MB} MB)")
    print("bench_image_hub:", "targets met" if ok else "TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
