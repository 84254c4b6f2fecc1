"""One side of bench_cycle's cycle, alone, for a profiler to look at.

    python bench/cycle_profile.py module|python [--rate HZ] [--cycles N]
                                  [--evict MB] [--parts observations,serialize,...]

Runs the chosen side's parts (bench_cycle.PARTS) for N cycles, paced at HZ
with sleeps (0: unpaced). On this VM the hardware counters are not offered
to guests (`perf stat -e instructions` says "not supported"), so the cold
cost is looked at in two ways:
  - `perf record -e cpu-clock` (a software clock, which a VM has) of the
    paced loop: where the time of a cold cycle goes;
  - valgrind's callgrind or cachegrind, which count instructions and
    simulate the caches and branch predictor. A simulated process does not
    cool while it sleeps, so `--evict MB` walks a buffer of that size between
    cycles instead (larger than the last-level cache: every line the cycle
    touches is cold, as after a sleep the machine spent elsewhere).
The parts of the first 100 cycles are run before the measured ones, as
bench_cycle warms up; os.getppid() is called between the warm-up and the
measured cycles, for a tool that starts counting there.
"""

import argparse
import os
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import bench_cycle  # noqa: E402
import kiv_native  # noqa: E402
from bench_buses import PyActionSlot, PyMetricBus, PyObservationBus, PyRiskController  # noqa: E402
from bench_recorder import PythonWriter  # noqa: E402
from recording_wait import sleep_until  # noqa: E402
from serializer_model import topic_messages  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("side", choices=("module", "python"))
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--evict", type=float, default=0.0, help="MB walked between cycles")
    parser.add_argument("--parts", default=",".join(bench_cycle.PARTS))
    args = parser.parse_args()

    inputs = bench_cycle.Inputs(200)
    chosen = [bench_cycle.PARTS.index(p) for p in args.parts.split(",")]
    evict = bytearray(int(args.evict * 1e6)) if args.evict else None
    zeros = bytes(len(evict[::64])) if evict is not None else b""
    with tempfile.TemporaryDirectory() as directory:
        if args.side == "module":
            recorder = kiv_native.McapWriter()
            recorder.start(os.path.join(directory, "module.mcap"))
            parts = bench_cycle.make_parts(
                inputs, kiv_native.ObservationBus(64), kiv_native.ActionBus(1), kiv_native.MetricBus(),
                kiv_native.RiskController(100, 20, 2), kiv_native.SerializerBus().serialize_cycle,
                recorder.write_cycle_dict)
        else:
            writer = PythonWriter(os.path.join(directory, "python.mcap"), flush_every_cycle=True)
            parts = bench_cycle.make_parts(
                inputs, PyObservationBus(64), PyActionSlot(), PyMetricBus(), PyRiskController(100, 20, 2),
                topic_messages, writer.write)
        parts = [parts[i] for i in chosen]
        for k in range(100):
            for part in parts:
                part(k)
        os.getppid()  # the marker
        period = 1.0 / args.rate if args.rate else 0.0
        next_tick = time.perf_counter()
        for k in range(100, 100 + args.cycles):
            for part in parts:
                part(k)
            if evict is not None:
                evict[::64] = zeros  # writes one byte of every cache line
            if period:
                next_tick = sleep_until(next_tick + period)
        if args.side == "module":
            recorder.stop()
        else:
            writer.finish()


if __name__ == "__main__":
    main()
