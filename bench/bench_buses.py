"""The buses of the control loop against their plain-Python equivalents, side by side.

Per control-loop cycle, with the demo's data (a 7-joint observation dict, a
7-float action, six guards in layers L0-L4, five stages, a one-second risk
window at 100 Hz):
  - ObservationBus(64): write + read_window(8), against a deque(maxlen=64) of
    pickled bytes;
  - ActionBus(1): write + read, against a latest-wins slot holding pickled bytes;
  - MetricBus: push_guard per guard, push_stage per stage, commit_cycle and
    snapshot, against a dict store with 64-value deque histories that builds
    the same snapshot;
  - RiskController(100, 20, 2): record + risk_level, against two deques whose
    True entries are counted on every query, as the native controller counts.
Target: every bus at least 1.2x faster than its equivalent (the median of the
ratios of adjacent blocks). The equivalents take no locks and check no argument
types, which only makes them cheaper. Also printed, with no target: the cost of
a call of a cheap native method against a Python method that does nothing.
Exits non-zero when a target is missed.

For the two pickled buses both sides make the same pickle.dumps and
pickle.loads calls, which are most of the work (counted with callgrind: 74% of
the Python equivalent's instructions for the observation cycle, 71% for the
action cycle); what the binding can save is only what lies around them.
"""

import random
import statistics
import sys
import time
from collections import deque
from itertools import islice
from pickle import dumps, loads

import kiv_native

TARGET = 1.2
ROUNDS = 100
HISTORY = 64

GUARDS = [("joint_limits", 0), ("velocity_limits", 0), ("workspace_box", 1), ("human_distance", 2),
          ("force_limit", 3), ("task_boundary", 4)]
STAGES = ["source", "policy", "guards", "sink", "total"]


# --- the Python equivalents ---------------------------------------------------------

class PyObservationBus:
    """ObservationBus in Python: a bounded deque of pickled observations."""

    def __init__(self, capacity):
        self._ring = deque(maxlen=max(capacity, 1))

    def write(self, data):
        self._ring.append(dumps(data))

    def read_window(self, n):
        ring = self._ring
        # A snapshot first (taken whole, with no Python code running), as the
        # native bus copies under its lock: a writer may come in between loads.
        entries = list(islice(ring, max(len(ring) - n, 0), None))
        return [loads(e) for e in entries]


class PyActionSlot:
    """ActionBus(1) in Python: a latest-wins slot holding the pickled action."""

    def __init__(self):
        self._slot = None  # pickled bytes are never None

    def write(self, data):
        self._slot = dumps(data)

    def read(self):
        data, self._slot = self._slot, None
        return None if data is None else loads(data)


class _Series:
    __slots__ = ("history", "latest")

    def __init__(self, value):
        self.history = deque((value,), maxlen=HISTORY)
        self.latest = value


class PyMetricBus:
    """MetricBus in Python: guard and stage series, layer sums and layer histories."""

    def __init__(self):
        self._guards = {}
        self._stages = {}
        self._layer_sums = {}
        self._layer_history = {}

    def push_guard(self, guard_name, layer, value_ms):
        series = self._guards.get(guard_name)
        if series is None:
            self._guards[guard_name] = _Series(value_ms)
        else:
            series.history.append(value_ms)
            series.latest = value_ms
        sums = self._layer_sums
        sums[layer] = sums.get(layer, 0.0) + value_ms

    def push_stage(self, stage, value_ms):
        series = self._stages.get(stage)
        if series is None:
            self._stages[stage] = _Series(value_ms)
        else:
            series.history.append(value_ms)
            series.latest = value_ms

    def commit_cycle(self):
        history = self._layer_history
        for layer, total in self._layer_sums.items():
            ring = history.get(layer)
            if ring is None:
                ring = history[layer] = deque(maxlen=HISTORY)
            ring.append(total)
        self._layer_sums = dict.fromkeys(self._layer_sums, 0.0)

    def snapshot(self):
        return {
            "stages": {name: s.latest for name, s in self._stages.items()},
            "layers": {f"L{layer}": ring[-1] for layer, ring in self._layer_history.items()},
            "guards": {name: s.latest for name, s in self._guards.items()},
        }


class PyRiskController:
    """RiskController in Python: two outcome windows, counted on every query."""

    def __init__(self, window_samples, clamp_threshold, reject_threshold):
        self._clamps = deque(maxlen=max(window_samples, 1))
        self._rejects = deque(maxlen=max(window_samples, 1))
        self._clamp_threshold = clamp_threshold
        self._reject_threshold = reject_threshold
        self._emergency = False

    def record(self, was_clamped, was_rejected):
        self._clamps.append(was_clamped)
        self._rejects.append(was_rejected)

    def risk_level(self):
        if self._emergency:
            return 3
        rejects = self._rejects.count(True)
        clamps = self._clamps.count(True)
        if rejects >= 3 * self._reject_threshold:
            return 2
        if rejects >= self._reject_threshold:
            return 1
        return 1 if clamps >= self._clamp_threshold else 0


class Empty:
    def nothing(self):
        pass

    def two(self, a, b):
        pass


# --- one cycle of each bus, the same code for both sides ----------------------------

def observation_cycle(bus, obs):
    bus.write(obs)
    return bus.read_window(8)


def action_cycle(bus, action):
    bus.write(action)
    return bus.read()


def metric_cycle(bus, values):
    for (name, layer), ms in zip(GUARDS, values):
        bus.push_guard(name, layer, ms)
    for stage, ms in zip(STAGES, values):
        bus.push_stage(stage, ms)
    bus.commit_cycle()
    return bus.snapshot()


def risk_cycle(risk, outcome):
    risk.record(outcome[0], outcome[1])
    return risk.risk_level()


def block(cycle, bus, args, calls):
    """Mean seconds per cycle over `calls` cycles, cycling through `args`."""
    k = len(args)
    start = time.perf_counter()
    for i in range(calls):
        cycle(bus, args[i % k])
    return (time.perf_counter() - start) / calls


def compare(name, cycle, native, python, args, calls):
    """Alternating blocks; returns the median ratio python/native of adjacent blocks."""
    assert cycle(native, args[0]) == cycle(python, args[0]), name
    block(cycle, native, args, calls)  # warm-up
    block(cycle, python, args, calls)
    ours, theirs, ratios = [], [], []
    for r in range(ROUNDS):
        if r % 2:
            t = block(cycle, python, args, calls)
            n = block(cycle, native, args, calls)
        else:
            n = block(cycle, native, args, calls)
            t = block(cycle, python, args, calls)
        ours.append(n)
        theirs.append(t)
        ratios.append(t / n)
    ratio = statistics.median(ratios)
    print(f"{name:<44} native {statistics.median(ours) * 1e6:7.2f} us (best {min(ours) * 1e6:6.2f})"
          f"  python {statistics.median(theirs) * 1e6:7.2f} us (best {min(theirs) * 1e6:6.2f})"
          f"  ratio {ratio:4.2f}x (of bests {min(theirs) / min(ours):4.2f}x)"
          f"  {'ok' if ratio >= TARGET else 'MISSED'}")
    return ratio


def per_call(fn, args, calls=20000):
    """Nanoseconds per call of fn(*args) over one block of calls; fn None times the loop alone."""
    start = time.perf_counter()
    if fn is None:
        for _ in range(calls):
            pass
    else:
        for _ in range(calls):
            fn(*args)
    return (time.perf_counter() - start) / calls * 1e9


def call_overhead():
    watchdog = kiv_native.WatchdogTimer(1000.0)
    risk = kiv_native.RiskController(100, 20, 2)
    empty = Empty()
    cases = [
        ("no argument: WatchdogTimer.is_emergency()", watchdog.is_emergency, ()),
        ("no argument: WatchdogTimer.ping()", watchdog.ping, ()),
        ("no argument: empty Python method", empty.nothing, ()),
        ("two arguments: RiskController.record(True, False)", risk.record, (True, False)),
        ("two arguments: empty Python method", empty.two, (True, False)),
        ("the loop alone", None, ()),
    ]
    times = {name: [] for name, _, _ in cases}
    for r in range(ROUNDS):
        order = cases if r % 2 == 0 else cases[::-1]
        for name, fn, args in order:
            times[name].append(per_call(fn, args))
    loop = statistics.median(times["the loop alone"])
    print("per-call cost, the loop's own cost taken off (median of alternating blocks; no target):")
    for name, _, _ in cases[:-1]:
        print(f"  {name:<52} {statistics.median(times[name]) - loop:6.1f} ns")
    print(f"  {'(the loop alone)':<52} {loop:6.1f} ns")


def main():
    rng = random.Random(7)
    observations = [{"t": 1000.0 + i * 0.01, "q": [rng.uniform(-2.6, 2.6) for _ in range(7)],
                     "human_distance": rng.uniform(0.5, 3.0)} for i in range(16)]
    actions = [[rng.uniform(-2.6, 2.6) for _ in range(7)] for _ in range(16)]
    latencies = [[rng.uniform(0.01, 0.5) for _ in range(6)] for _ in range(16)]
    outcomes = [(rng.random() < 0.1, rng.random() < 0.01) for _ in range(100)]

    native_obs, python_obs = kiv_native.ObservationBus(64), PyObservationBus(64)
    native_risk, python_risk = kiv_native.RiskController(100, 20, 2), PyRiskController(100, 20, 2)
    for i in range(64):
        native_obs.write(observations[i % 16])
        python_obs.write(observations[i % 16])
    for clamped, rejected in outcomes:
        native_risk.record(clamped, rejected)
        python_risk.record(clamped, rejected)

    ratios = {
        "ObservationBus(64) write + read_window(8)": compare(
            "ObservationBus(64) write + read_window(8)", observation_cycle, native_obs, python_obs,
            observations, 2000),
        "ActionBus(1) write + read": compare(
            "ActionBus(1) write + read", action_cycle, kiv_native.ActionBus(1), PyActionSlot(), actions, 5000),
        "MetricBus 6 guards, 5 stages, commit, snapshot": compare(
            "MetricBus 6 guards, 5 stages, commit, snapshot", metric_cycle, kiv_native.MetricBus(),
            PyMetricBus(), latencies, 2000),
        "RiskController(100) record + risk_level": compare(
            "RiskController(100) record + risk_level", risk_cycle, native_risk, python_risk, outcomes, 5000),
    }
    call_overhead()
    missed = [name for name, ratio in ratios.items() if ratio < TARGET]
    if missed:
        print(f"below {TARGET}x: {', '.join(missed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
