"""MetricBus: guard, stage and layer latency store with rolling history."""

import math

import pytest

from kiv_native import MetricBus

NAN = float("nan")
INF = float("inf")


def test_documentation():
    assert MetricBus.__text_signature__ == "()"
    assert MetricBus.__doc__ == (
        "Per-guard latency / score metrics store with rolling history.\n\n"
        "Three aggregation tiers:\n"
        "  - Per-guard rolling history (push / push_guard)\n"
        '  - Pipeline-stage timing (push_stage): "source", "policy", "guards", "sink", "total"\n'
        "  - Per-layer guard sums (accumulated via push_guard, committed via commit_cycle)\n\n"
        "Typical call sequence per cycle:\n"
        "  1. push_guard(name, layer, ms)  \u2014 once per guard\n"
        '  2. push_stage("source", ms) \u2026 push_stage("total", ms)\n'
        "  3. commit_cycle()\n"
        "  4. snapshot() \u2192 dict for telemetry broadcast\n\n"
        "Constructor: ``MetricBus()``"
    )
    docs = {
        "push": ("($self, guard_name, value)",
                 "Record a guard latency (ms) without layer info.  Kept for backward compat;\n"
                 "prefer ``push_guard`` for new call-sites."),
        "push_guard": ("($self, guard_name, layer, value_ms)",
                       "Record a guard latency (ms) and accumulate into the per-layer sum for\n"
                       "the current cycle.  ``layer`` is the raw ``GuardLayer`` integer value."),
        "push_stage": ("($self, stage, value_ms)",
                       "Record a pipeline-stage latency (ms).\n"
                       'Stage names: ``"source"``, ``"policy"``, ``"guards"``, ``"sink"``, ``"total"``.'),
        "commit_cycle": ("($self)",
                         "Atomically commit the current cycle's layer accumulators to history and\n"
                         "reset them to zero.  Call exactly once per cycle after all push_guard /\n"
                         "push_stage calls."),
        "snapshot": ("($self)",
                     "Return a point-in-time snapshot of all metrics as a nested dict::\n\n"
                     "  {\n"
                     '    "stages": {"source": ms, "policy": ms, "guards": ms, "sink": ms, "total": ms},\n'
                     '    "layers": {"L0": ms, "L2": ms, ...},   # only layers with data\n'
                     '    "guards": {"guard_name": ms, ...},\n'
                     "  }"),
        "latest": ("($self, guard_name)", None),
        "mean": ("($self, guard_name)", None),
        "max": ("($self, guard_name)", None),
        "all_latest": ("($self)", None),
        "guard_names": ("($self)", None),
        "clear": ("($self)", None),
    }
    for name, (signature, doc) in docs.items():
        assert getattr(MetricBus, name).__text_signature__ == signature
        assert getattr(MetricBus, name).__doc__ == doc


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def test_new_store_is_empty():
    bus = MetricBus()
    assert (bus.latest("g"), bus.mean("g"), bus.max("g")) == (None, None, None)
    assert bus.all_latest() == {} and bus.guard_names() == []
    assert bus.snapshot() == {"stages": {}, "layers": {}, "guards": {}}
    assert list(bus.snapshot()) == ["stages", "layers", "guards"]
    assert repr(bus) == "MetricBus(guards=0)"
    bus.commit_cycle()
    assert bus.snapshot()["layers"] == {}


@pytest.mark.parametrize(
    "values, latest, mean, maximum",
    [
        ([1.0, 2.0, 6.0], 6.0, 3.0, 6.0),
        (range(1, 71), 70.0, 38.5, 70.0),  # the mean and max of 7..70
        (range(70, 0, -1), 1.0, 32.5, 64.0),  # 70 to 65 have left the history
        ([1.0, NAN, 3.0], 3.0, NAN, 3.0),  # max skips NaN
        ([NAN], NAN, NAN, -INF),
        ([-INF], -INF, -INF, -INF),
        ([True, 2], 2.0, 1.5, 2.0),  # anything float() accepts
    ],
)
def test_guard_queries(values, latest, mean, maximum):
    bus = MetricBus()
    for v in values:
        bus.push("g", v)
    for got, want in ((bus.latest("g"), latest), (bus.mean("g"), mean), (bus.max("g"), maximum)):
        assert type(got) is float and same(got, want)


def test_guards_stages_and_layers_are_separate():
    bus = MetricBus()
    bus.push("g", 1.0)
    bus.push_guard("g", 0, 2.0)  # the same guard series; only this adds to a layer sum
    bus.push_guard("h", 17, 5.0)
    bus.push_stage("policy", 3.0)
    bus.push_stage("warmup", 9.0)  # any stage name is stored
    assert bus.latest("policy") is None  # a stage is not a guard
    assert (bus.latest("g"), bus.mean("g")) == (2.0, 1.5)
    assert sorted(bus.guard_names()) == ["g", "h"]
    assert bus.all_latest() == {"g": 2.0, "h": 5.0}
    assert repr(bus) == "MetricBus(guards=2)"
    assert bus.snapshot() == {
        "stages": {"policy": 3.0, "warmup": 9.0},
        "layers": {},  # nothing committed yet
        "guards": {"g": 2.0, "h": 5.0},
    }


def test_commits_turn_layer_sums_into_history():
    bus = MetricBus()
    bus.push_guard("a", 1, 2.0)
    bus.push_guard("b", 1, 3.0)
    bus.push_guard("c", 255, 0.25)
    bus.commit_cycle()
    assert bus.snapshot()["layers"] == {"L1": 5.0, "L255": 0.25}
    bus.commit_cycle()  # a known layer gets 0.0 from every later commit
    assert bus.snapshot()["layers"] == {"L1": 0.0, "L255": 0.0}
    bus.push_guard("a", 1, 4.0)
    bus.commit_cycle()
    bus.push_guard("a", 1, 8.0)  # counts towards the next commit
    assert bus.snapshot()["layers"] == {"L1": 4.0, "L255": 0.0}
    assert bus.snapshot()["guards"]["a"] == 8.0  # latest, not the mean


def test_clear_returns_to_a_new_store():
    bus = MetricBus()
    bus.push_guard("g", 3, 1.0)
    bus.push_stage("total", 2.0)
    bus.commit_cycle()
    bus.push_guard("g", 3, 1.0)
    bus.clear()
    bus.commit_cycle()  # the pending sum went with the clear
    assert bus.snapshot() == {"stages": {}, "layers": {}, "guards": {}}
    assert (bus.latest("g"), bus.guard_names(), repr(bus)) == (None, [], "MetricBus(guards=0)")
    bus.push("", 1.0)  # the empty name is a name like any other
    assert bus.all_latest() == {"": 1.0}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b: b.push(1, 1.0), TypeError, "^argument 'guard_name': "),
        (lambda b: b.push("g", "1"), TypeError, "^argument 'value': "),
        (lambda b: b.push_guard("g", 1.5, 1.0), TypeError, "^argument 'layer': "),
        (lambda b: b.push_guard("g", 256, 1.0), OverflowError, "out of range integral type conversion attempted"),
        (lambda b: b.push_guard("g", -1, 1.0), OverflowError, None),
        (lambda b: b.push_guard("g", 1), TypeError,
         r"^MetricBus.push_guard\(\) missing 1 required positional argument: 'value_ms'$"),
        (lambda b: b.push_stage(b"total", 1.0), TypeError, "^argument 'stage': "),
        (lambda b: b.latest(None), TypeError, "^argument 'guard_name': "),
    ],
)
def test_argument_errors_change_nothing(call, error, message):
    bus = MetricBus()
    with pytest.raises(error, match=message):
        call(bus)
    assert bus.snapshot() == {"stages": {}, "layers": {}, "guards": {}}
    bus.commit_cycle()
    assert bus.snapshot()["layers"] == {}


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        MetricBus(1)
    with pytest.raises(TypeError):
        MetricBus(size=1)
