"""Live view benchmark: what publishing a cycle costs a 100 Hz control loop.

A loop paced at 100 Hz serializes the realistic record (realistic_record.py:
nine topics, sixteen messages, the twelve guard results among the five layer
topics) and publishes the messages, each call timed on its own, in blocks
that take turns (the order rotating from round to round), with:
  - one viewer subscribed to every topic and reading all (a client process);
  - one viewer subscribed to every topic that never reads again;
  - no viewer.
Each way has its own LiveView, so that the stalled viewer's lost messages
stay out of the other blocks; the first cycle of a block, which wakes the
view's idle publisher thread, is not counted.

Targets, with the reading viewer: publish_cycle median at most 15 us and at
most 1/3 of serialize_cycle's median in the same cycles, p99 at most 60 us;
with the viewer that never reads, the same targets, and the median within
noise of the reading viewer's (at most 1.25x, or 1 us more). Reported for
context: how late the loop wakes from its sleep between cycles in each way
and beside a loop with no live view at all (the publisher thread works in
the loop's sleep, holding the interpreter lock), the publisher thread's own
CPU time (schedstat) as a share of one core, and how much the process grew
while the stalled viewer lost messages.
"""

import os
import resource
import statistics
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)

import kiv_live  # noqa: E402
import kiv_native  # noqa: E402
from realistic_record import make_record  # noqa: E402
from recording_wait import percentile  # noqa: E402

RATE_HZ = 100
ROUNDS = 8
BLOCK = 150  # cycles per way per round
MEDIAN_TARGET_US = 15.0
SHARE_TARGET = 1 / 3
P99_TARGET_US = 60.0
NOISE = (1.25, 1.0)  # ratio, or microseconds


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def start_client(port, mode):
    proc = subprocess.Popen([sys.executable, os.path.join(TESTS, "live_client.py"), str(port), mode],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "subscribed":
        proc.kill()
        raise SystemExit(f"the {mode} client did not subscribe: {line!r}")
    return proc


def thread_cpu_s(view):
    """CPU time of the view's publisher thread so far."""
    with open(f"/proc/self/task/{view._publisher.thread.native_id}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


class Way:
    def __init__(self, name, view):
        self.name, self.view = name, view
        self.publish, self.serialize, self.late = [], [], []
        self.publisher_cpu = self.wall = 0.0


def run_block(way, serializer, records, start_index):
    period = 1.0 / RATE_HZ
    publish = way.view.publish_cycle if way.view is not None else None
    next_tick = time.perf_counter()
    for i in range(BLOCK):
        record = records[(start_index + i) % len(records)]
        t0 = time.perf_counter()
        messages = serializer.serialize_cycle(record)
        t1 = time.perf_counter()
        if publish is not None:
            publish(messages)
        t2 = time.perf_counter()
        if i:  # the first cycle wakes the idle publisher
            way.serialize.append((t1 - t0) * 1e6)
            way.publish.append((t2 - t1) * 1e6)
        next_tick += period
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
            if i:
                way.late.append((time.perf_counter() - next_tick) * 1e6)
        else:
            next_tick = time.perf_counter()


def main():
    serializer = kiv_native.SerializerBus()
    records = [make_record(i) for i in range(200)]
    first = serializer.serialize_cycle(records[0])
    messages = sum(len(m) if isinstance(m, list) else 1 for m in first.values())

    reading_view, stalled_view, lone_view = (kiv_live.LiveView(port=0) for _ in range(3))
    for view in (reading_view, stalled_view, lone_view):
        view.publish_cycle(first)  # advertises the nine topics
    clients = [start_client(reading_view.port, "read"), start_client(stalled_view.port, "stall")]
    ways = [Way("one viewer reading", reading_view), Way("one viewer never reading", stalled_view),
            Way("no viewer", lone_view), Way("no live view", None)]
    stalled_growth = 0.0
    try:
        index = 0
        for r in range(ROUNDS):
            for k in range(len(ways)):
                way = ways[(r + k) % len(ways)]
                before, started = rss_mb(), time.perf_counter()
                cpu = thread_cpu_s(way.view) if way.view is not None else 0.0
                run_block(way, serializer, records, index)
                way.wall += time.perf_counter() - started
                if way.view is not None:
                    way.publisher_cpu += thread_cpu_s(way.view) - cpu
                if way.view is stalled_view:
                    stalled_growth += rss_mb() - before
                index += BLOCK
    finally:
        for proc in clients:
            proc.kill()
            proc.wait()
        for view in (reading_view, stalled_view, lone_view):
            view.close()

    print(f"live: publish_cycle of the realistic record's {messages} messages, {RATE_HZ} Hz, "
          f"{ROUNDS} rounds of {BLOCK} cycles per way")
    print(f"  {'':26} {'publish median':>15} {'p99':>7} {'serialize median':>17} {'share':>6}"
          f" {'wake-up late median':>20} {'p99':>7} {'publisher CPU':>14}")
    figures = {}
    for way in ways:
        late_med, late_p99 = statistics.median(way.late), percentile(way.late, 0.99)
        ser_med = statistics.median(way.serialize)
        if way.view is None:
            print(f"  {way.name:26} {'':>15} {'':>7} {ser_med:14.1f} us {'':>6} {late_med:17.1f} us {late_p99:4.0f} us")
            continue
        med, p99 = statistics.median(way.publish), percentile(way.publish, 0.99)
        figures[way.name] = (med, p99, med / ser_med)
        print(f"  {way.name:26} {med:12.1f} us {p99:4.0f} us {ser_med:14.1f} us {med / ser_med:6.2f}"
              f" {late_med:17.1f} us {late_p99:4.0f} us {way.publisher_cpu / way.wall:13.1%}")
    print(f"  process growth while the stalled viewer lost messages: {stalled_growth:.1f} MB "
          f"(peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB)")

    ok = True
    for name in ("one viewer reading", "one viewer never reading"):
        med, p99, share = figures[name]
        met = med <= MEDIAN_TARGET_US and share <= SHARE_TARGET and p99 <= P99_TARGET_US
        print(f"  {name}: median {med:.1f} us (target <= {MEDIAN_TARGET_US:g}), {share:.2f} of serialize_cycle "
              f"(target <= 0.33), p99 {p99:.0f} us (target <= {P99_TARGET_US:g}): {'met' if met else 'MISSED'}")
        ok &= met
    reading, stalled = figures["one viewer reading"][0], figures["one viewer never reading"][0]
    within = stalled <= max(reading * NOISE[0], reading + NOISE[1])
    print(f"  never reading against reading: median {stalled / reading:.2f}x "
          f"(target within {NOISE[0]:g}x or {NOISE[1]:g} us): {'met' if within else 'MISSED'}")
    ok &= within
    if not ok:
        print("live: TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
