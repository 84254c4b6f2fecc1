"""RiskController: risk level from sliding windows of cycle outcomes."""

import inspect

import numpy
import pytest

from helpers import run_python
from kiv_native import RiskController

STATS_KEYS = ["window_size", "clamp_count", "reject_count", "clamp_threshold",
              "reject_threshold", "risk_level", "is_emergency"]


def record_all(controller, outcomes):
    """One outcome per character: c clamped, r rejected, b both, . neither."""
    for o in outcomes:
        controller.record(o in "cb", o in "rb")


def test_documentation():
    assert str(inspect.signature(RiskController)) == "(window_samples, clamp_threshold, reject_threshold)"
    assert RiskController.__doc__ == (
        "Windowed risk aggregation.\n\n"
        "Maintains a sliding window of cycle outcomes and computes risk level:\n"
        "  0 = NORMAL, 1 = ELEVATED, 2 = CRITICAL, 3 = EMERGENCY.\n\n"
        "Constructor: ``RiskController(window_samples, clamp_threshold, reject_threshold)``"
    )
    assert RiskController.record.__text_signature__ == "($self, was_clamped, was_rejected)"
    for name in ("record", "risk_level", "is_emergency", "trigger_emergency", "clear_emergency", "stats"):
        assert getattr(RiskController, name).__doc__ is None


@pytest.mark.parametrize(
    "args, outcomes, level, window_size, clamps, rejects",
    [
        ((10, 3, 2), "", 0, 0, 0, 0),
        ((10, 3, 2), "rr", 1, 2, 0, 2),
        ((10, 3, 2), "rrrrrr", 2, 6, 0, 6),
        ((10, 3, 2), "ccc", 1, 3, 3, 0),
        ((10, 3, 2), "c" * 12, 1, 10, 10, 0),  # clamps alone never reach 2
        ((3, 1, 100), "c...", 0, 3, 0, 0),    # the clamp slid out of the window
        ((100, 5, 5), "....", 0, 4, 0, 0),    # the current filling, not 100
        ((10, 1, 0), "", 2, 0, 0, 0),         # a zero threshold is reached by 0
        ((10, 0, 1), "", 1, 0, 0, 0),
        ((0, 1, 1), "c", 1, 1, 1, 0),         # a window of 0 keeps the newest outcome
        ((0, 1, 1), "c..", 0, 1, 0, 0),
        ((10, 9, 1431655766), "r" * 10, 0, 10, 0, 10),  # 3 x threshold does not wrap to 2
        ((10, 9, 2**32 - 1), "r" * 10, 0, 10, 0, 10),
    ],
)
def test_levels_and_stats(args, outcomes, level, window_size, clamps, rejects):
    controller = RiskController(*args)
    record_all(controller, outcomes)
    assert controller.risk_level() == level
    stats = controller.stats()
    assert list(stats) == STATS_KEYS
    assert stats == {
        "window_size": window_size, "clamp_count": clamps, "reject_count": rejects,
        "clamp_threshold": args[1], "reject_threshold": args[2],
        "risk_level": level, "is_emergency": False,
    }
    assert repr(controller) == f"RiskController(risk_level={level}, emergency=false)"


def test_emergency_is_latched_and_overrides_the_windows():
    controller = RiskController(10, 3, 2)
    controller.trigger_emergency()
    controller.trigger_emergency()
    assert controller.is_emergency() is True
    assert controller.risk_level() == 3
    record_all(controller, "rr")  # outcomes keep being recorded
    stats = controller.stats()
    assert (stats["risk_level"], stats["is_emergency"], stats["reject_count"]) == (3, True, 2)
    assert repr(controller) == "RiskController(risk_level=3, emergency=true)"
    controller.clear_emergency()
    assert controller.is_emergency() is False
    assert controller.risk_level() == 1


@pytest.mark.parametrize("clamped, rejected", [(1, False), (False, 0), (None, False), ("yes", True)])
def test_record_takes_booleans_only_and_a_refusal_changes_nothing(clamped, rejected):
    controller = RiskController(10, 1, 1)
    with pytest.raises(TypeError, match="^argument 'was_(clamped|rejected)': "):
        controller.record(clamped, rejected)
    assert controller.stats()["window_size"] == 0


def test_record_accepts_numpy_booleans_and_keywords():
    controller = RiskController(10, 1, 1)
    controller.record(numpy.bool_(True), was_rejected=numpy.True_)
    controller.record(was_rejected=False, was_clamped=numpy.False_)
    assert controller.stats()["clamp_count"] == 1
    assert controller.stats()["reject_count"] == 1


@pytest.mark.parametrize(
    "args, error",
    [((-1, 1, 1), OverflowError), ((1, 2**32, 1), OverflowError), ((10, 1), TypeError),
     ((10, 1, 1.0), TypeError), ((10, 1, 1, 1), TypeError)],
)
def test_constructor_argument_errors(args, error):
    with pytest.raises(error):
        RiskController(*args)


def test_unreservable_window_raises_memory_error():
    # With the address space capped, 4 GiB per window cannot be reserved on any machine.
    run_python(
        """
        import resource
        from kiv_native import RiskController
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
        try:
            RiskController(2**32 - 1, 1, 1)
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        controller = RiskController(10, 1, 1)
        controller.record(True, False)
        assert controller.risk_level() == 1
        """
    )
