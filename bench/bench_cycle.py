"""The whole cycle: the module's work in one control-loop cycle against the
same work in plain Python with the same durability, as a paced loop runs it.

A control loop sleeps between its cycles, so each cycle starts with caches,
TLBs and branch predictors cooled by the sleep (and by whatever else the
machine ran meanwhile). One cycle here is, with the realistic record
(realistic_record.py: 7 joints, 12 guard results in layers L0-L4, about
7 KB as JSON), JPEG encoding apart:

  part          module                             Python (bench_buses.py, serializer_model.py,
                                                           bench_recorder.py)
  observations  ObservationBus(64) write +         a deque(maxlen=64) of pickled bytes
                read_window(8)
  actions       ActionBus(1) write + read          a latest-wins slot of pickled bytes
  metrics       MetricBus: 12 push_guard, 5        dicts of 64-value deques, the same
                push_stage, commit_cycle, snapshot   snapshot
  risk          RiskController(100, 20, 2)         two deques counted on every query
                record + risk_level
  serialize     SerializerBus.serialize_cycle      the nine messages with json.dumps
  record        McapWriter.write_cycle_dict        msgpack.packb + the official mcap
                                                     writer, a zstd chunk flushed per cycle

Both sides run the same driver code; each part is timed in place and the
whole cycle from its first part to its last. The loop is paced with sleeps at
100 Hz and at 1 kHz, and for reference runs unpaced (warm, a tight loop).
The sides take turns in blocks, the first side alternating from round to
round. Printed: median and p99 of the whole cycle and of each part, per side,
and their ratios module/Python (and the median ratio's spread over the
rounds).

Targets, at 100 Hz: the whole cycle's median at most 1/3 of Python's, its p99
at most 0.4 of Python's, serialize_cycle's median at most 1/5 of the Python
equivalent's. Reported beside them: the stretch target (whole cycle at most
1/4 of Python's) and the 1 kHz figures. Exits non-zero when a target is
missed. `--quick` runs fewer rounds (a smoke run; the targets still apply).
"""

import gc
import json
import os
import statistics
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tests"))

import kiv_native  # noqa: E402
from bench_buses import PyActionSlot, PyMetricBus, PyObservationBus, PyRiskController  # noqa: E402
from bench_recorder import PythonWriter  # noqa: E402
from realistic_record import GUARDS, STAGES, make_record  # noqa: E402
from recording_wait import percentile, sleep_until, wait_complete  # noqa: E402
from serializer_model import topic_messages  # noqa: E402

RECORDS = 1_000
PARTS = ("observations", "actions", "metrics", "risk", "serialize", "record")
# (name, rate in Hz or None for unpaced, rounds, cycles per side per round)
MODES = [("100 Hz", 100, 16, 100), ("1 kHz", 1000, 16, 400), ("warm (unpaced)", None, 8, 200)]
QUICK_MODES = [("100 Hz", 100, 4, 50), ("1 kHz", 1000, 4, 200), ("warm (unpaced)", None, 2, 100)]
TARGET_MEDIAN = 1 / 3
TARGET_P99 = 0.4
TARGET_SERIALIZE = 1 / 5
STRETCH_MEDIAN = 1 / 4


class Inputs:
    """What the loop hands the parts in cycle k: the record and what a loop
    would have beside it (an observation, an action, guard and stage timings,
    the cycle's outcome), all taken from the record."""

    def __init__(self, n):
        self.records = [make_record(i) for i in range(n)]
        self.observations = [{"t": r["obs_timestamp"], "q": r["obs_joint_positions"],
                              "human_distance": r["obs_channels"]["ee_pose"][0] + 1.5} for r in self.records]
        self.actions = [r["validated_positions"] for r in self.records]
        self.guard_timings = [[(name, layer, r["latency_guards"][name]) for name, layer in GUARDS]
                              for r in self.records]
        self.stage_timings = [[(s, r["latency_stages"][s]) for s in STAGES] for r in self.records]
        self.outcomes = [(r["was_clamped"], r["has_violation"]) for r in self.records]


def make_parts(inputs, observations, actions, metrics, risk, serialize, record):
    """The six parts of a cycle as functions of the cycle's index, the same
    code for both sides."""
    n = len(inputs.records)
    obs, act, gt, st, outcomes, records = (inputs.observations, inputs.actions, inputs.guard_timings,
                                           inputs.stage_timings, inputs.outcomes, inputs.records)

    def observation_part(k):
        observations.write(obs[k % n])
        return observations.read_window(8)

    def action_part(k):
        actions.write(act[k % n])
        return actions.read()

    def metric_part(k):
        for name, layer, ms in gt[k % n]:
            metrics.push_guard(name, layer, ms)
        for stage, ms in st[k % n]:
            metrics.push_stage(stage, ms)
        metrics.commit_cycle()
        return metrics.snapshot()

    def risk_part(k):
        clamped, rejected = outcomes[k % n]
        risk.record(clamped, rejected)
        return risk.risk_level()

    def serialize_part(k):
        return serialize(records[k % n])

    def record_part(k):
        return record(records[k % n])

    return (observation_part, action_part, metric_part, risk_part, serialize_part, record_part)


class Side:
    def __init__(self, name, parts):
        self.name, self.parts = name, parts
        self.samples = {}  # mode -> list of per-cycle tuples (part ns..., whole ns)
        self.round_medians = {}  # mode -> whole-cycle median of each round

    def run_block(self, mode, rate, start, cycles):
        p0, p1, p2, p3, p4, p5 = self.parts
        ns = time.perf_counter_ns
        out = self.samples.setdefault(mode, [])
        block = []
        period = 1.0 / rate if rate else 0.0
        next_tick = time.perf_counter()
        for k in range(start, start + cycles):
            t0 = ns()
            p0(k)
            t1 = ns()
            p1(k)
            t2 = ns()
            p2(k)
            t3 = ns()
            p3(k)
            t4 = ns()
            p4(k)
            t5 = ns()
            p5(k)
            t6 = ns()
            block.append((t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5, t6 - t0))
            if rate:
                next_tick = sleep_until(next_tick + period)
        out.extend(block)
        self.round_medians.setdefault(mode, []).append(statistics.median(c[-1] for c in block))


def check_same_messages(serializer, records):
    """The two serializers make the same nine topics with the same JSON content."""
    for record in records[:20]:
        ours, theirs = serializer.serialize_cycle(record), topic_messages(record)
        assert set(ours) == set(theirs)
        for topic, value in ours.items():
            if isinstance(value, list):
                assert [json.loads(m) for m in value] == [json.loads(m) for m in theirs[topic]], topic
            else:
                assert json.loads(value) == json.loads(theirs[topic]), topic


def stats(samples, index):
    values = [c[index] / 1e3 for c in samples]
    return statistics.median(values), percentile(values, 0.99)


def report(mode, native, python):
    print(f"{mode}: {len(native.samples[mode])} cycles per side")
    print(f"  {'part':<14} {'module median':>14} {'p99':>9} {'python median':>14} {'p99':>9}"
          f" {'module/python':>14} {'p99':>6}")
    figures = {}
    for i, part in enumerate(PARTS + ("whole cycle",)):
        n_med, n_p99 = stats(native.samples[mode], i)
        p_med, p_p99 = stats(python.samples[mode], i)
        figures[part] = (n_med / p_med, n_p99 / p_p99)
        print(f"  {part:<14} {n_med:11.1f} us {n_p99:6.1f} us {p_med:11.1f} us {p_p99:6.1f} us"
              f" {n_med / p_med:14.3f} {n_p99 / p_p99:6.3f}   (python/module {p_med / n_med:.2f}x)")
    rounds = [n / p for n, p in zip(native.round_medians[mode], python.round_medians[mode])]
    print(f"  whole cycle, module/python of each round's medians: {min(rounds):.3f} to {max(rounds):.3f}"
          f" (median {statistics.median(rounds):.3f})")
    return figures


def main():
    modes = QUICK_MODES if "--quick" in sys.argv[1:] else MODES
    inputs = Inputs(RECORDS)
    serializer = kiv_native.SerializerBus()
    check_same_messages(serializer, inputs.records)
    # The inputs stand for what a loop makes afresh each cycle: kept out of
    # the collector's passes, which would otherwise walk all of them.
    gc.collect()
    gc.freeze()
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]

    with tempfile.TemporaryDirectory() as directory:
        module_path = os.path.join(directory, "module.mcap")
        recorder = kiv_native.McapWriter()
        recorder.start(module_path)
        python_writer = PythonWriter(os.path.join(directory, "python.mcap"), flush_every_cycle=True)
        native = Side("module", make_parts(
            inputs, kiv_native.ObservationBus(64), kiv_native.ActionBus(1), kiv_native.MetricBus(),
            kiv_native.RiskController(100, 20, 2), serializer.serialize_cycle, recorder.write_cycle_dict))
        python = Side("python", make_parts(
            inputs, PyObservationBus(64), PyActionSlot(), PyMetricBus(), PyRiskController(100, 20, 2),
            topic_messages, python_writer.write))
        # Fills both histories and windows, and runs every path once.
        native.run_block("warm-up", None, 0, 100)
        python.run_block("warm-up", None, 0, 100)
        start = 100
        for mode, rate, rounds, cycles in modes:
            for r in range(rounds):
                for side in ((native, python) if r % 2 == 0 else (python, native)):
                    side.run_block(mode, rate, start, cycles)
                start += cycles
        recorder.stop()
        wait_complete(module_path)
        python_writer.finish()

    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]
    print(f"the cycle with the realistic record ({len(json.dumps(inputs.records[0]))} bytes of JSON); "
          f"load average before {' '.join(load_before)}, after {' '.join(load_after)}")
    figures = {mode: report(mode, native, python) for mode, _, _, _ in modes}

    paced = figures["100 Hz"]
    checks = [
        ("whole cycle at 100 Hz, median", paced["whole cycle"][0], TARGET_MEDIAN),
        ("whole cycle at 100 Hz, p99", paced["whole cycle"][1], TARGET_P99),
        ("serialize_cycle at 100 Hz, median", paced["serialize"][0], TARGET_SERIALIZE),
    ]
    missed = False
    for name, ratio, target in checks:
        met = ratio <= target
        missed |= not met
        print(f"target: {name} module/python {ratio:.3f} (at most {target:.3f}): {'met' if met else 'MISSED'}")
    stretch = paced["whole cycle"][0]
    print(f"stretch: whole cycle at 100 Hz, median module/python {stretch:.3f} (at most {STRETCH_MEDIAN:.3f}): "
          f"{'met' if stretch <= STRETCH_MEDIAN else 'not met'}")
    print(f"beside: whole cycle at 1 kHz, median {figures['1 kHz']['whole cycle'][0]:.3f}, "
          f"p99 {figures['1 kHz']['whole cycle'][1]:.3f}; serialize_cycle {figures['1 kHz']['serialize'][0]:.3f}")
    if missed:
        print("cycle: TARGET MISSED")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
