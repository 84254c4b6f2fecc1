"""ImageHub.submit_jpeg on the caller's thread: 4 cameras at 30 frames per second,
100 KB per frame, 1 s window, for 10 s of capture time submitted as fast as possible.

Reports the per-call cost (median and 99th percentile, microseconds) and the
share of one second that the 120 submissions of that second cost the caller.
Guard until the recorder takes the frames too: the submissions of one second
cost the caller under 1% of that second.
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


def main():
    hub = ImageHub(1.0)
    frames = [os.urandom(FRAME_BYTES) for _ in range(CAMERAS)]
    names = [f"cam{i}" for i in range(CAMERAS)]
    costs = []
    for tick in range(SECONDS * FPS):
        t = tick / FPS
        for cam in range(CAMERAS):
            start = time.perf_counter()
            hub.submit_jpeg(names[cam], t, 640, 480, frames[cam])
            costs.append(time.perf_counter() - start)
    assert hub.current_sequence() == SECONDS * FPS * CAMERAS
    costs.sort()
    median = statistics.median(costs) * 1e6
    p99 = costs[int(len(costs) * 0.99)] * 1e6
    share = sum(costs) / SECONDS
    print(f"submit_jpeg of 100 KB: median {median:.1f} us, p99 {p99:.1f} us; "
          f"{CAMERAS} cameras x {FPS} fps cost {share:.2%} of the caller's time")
    ok = share < 0.01
    print("bench_image_hub:", "targets met" if ok else "TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
