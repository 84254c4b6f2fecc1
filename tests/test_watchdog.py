"""WatchdogTimer: the deadline watchdog on its own OS thread."""

import ctypes
import gc
import json
import math
import random
import struct
import time
from decimal import Decimal

import pytest

from helpers import run_python
from recording import eventually, threads_named
from kiv_native import WatchdogTimer

INF = float("inf")


def watch_threads():
    """The number of this process's threads named "kiv-watchdog"."""
    return len(threads_named("kiv-watchdog"))


@pytest.fixture(autouse=True)
def no_thread_outlives_a_test():
    yield
    gc.collect()
    assert eventually(lambda: watch_threads() == 0)


def test_class_and_method_documentation():
    assert WatchdogTimer.__text_signature__ == "(deadline_ms)"
    assert WatchdogTimer.__doc__ == (
        "Deadline watchdog running on a dedicated OS thread (outside the Python GIL).\n\n"
        "If ``ping()`` is not called within ``deadline_ms`` after ``arm()``, the\n"
        "emergency flag is set atomically.  The Python control loop must call\n"
        "``ping()`` once per cycle and check ``is_emergency()`` after ``step()``.\n\n"
        "Constructor: ``WatchdogTimer(deadline_ms: float)``"
    )
    docs = {
        "arm": "Arm (or re-arm) the watchdog.  Clears any previous emergency flag.",
        "ping": "Reset the deadline timer.  Must be called once per control cycle.",
        "disarm": "Disarm without triggering emergency.",
        "is_emergency": "True if the deadline was exceeded since the last arm()/clear_emergency().",
        "clear_emergency": "Clear the emergency flag (after a safe stop has been performed).",
        "elapsed_since_ping_ms": "Milliseconds elapsed since the last ping (for diagnostics).",
    }
    for name, doc in docs.items():
        assert getattr(WatchdogTimer, name).__doc__ == doc
        assert getattr(WatchdogTimer, name).__text_signature__ == "($self)"
    assert WatchdogTimer.deadline_ms.__doc__ == "Configured deadline in milliseconds."


@pytest.mark.parametrize(
    "deadline, shown",
    [(100, "100"), (100.0, "100"), (2.5, "2.5"), (33.3, "33.3"), (-5, "-5"), (0, "0"),
     (1e21, "1" + "0" * 21), (math.nan, "NaN"), (INF, "inf"), (-INF, "-inf")],
)
def test_deadline_is_stored_as_given(deadline, shown):
    watchdog = WatchdogTimer(deadline)
    assert repr(watchdog) == f"WatchdogTimer(deadline_ms={shown}, emergency=false)"
    stored = watchdog.deadline_ms
    assert type(stored) is float
    assert stored == deadline or (math.isnan(stored) and math.isnan(deadline))


def plain(value):
    """The repr's form of a float: the shortest digits that read back (Python's own
    repr gives them), written out without exponent and without a trailing ".0"."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = format(Decimal(repr(value)), "f")
    return text[:-2] if text.endswith(".0") else text


def random_doubles(count, seed=11):
    rng = random.Random(seed)
    values = []
    while len(values) < count:
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value):
            values.append(value)
    return values


@pytest.mark.parametrize(
    "deadline",
    [1e21, 1e22, 1.7976931348623157e308, -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308,
     0.1, 100.0, 2.5, 1e16, 123456789012345680000.0, 9007199254740993.0, 1.5e-10, -0.0, math.nan,
     INF, -INF] + random_doubles(200),
)
def test_repr_shows_the_shortest_digits_that_read_back(deadline):
    shown = repr(WatchdogTimer(deadline))[len("WatchdogTimer(deadline_ms="):-len(", emergency=false)")]
    assert shown == plain(deadline)
    assert "e" not in shown
    assert math.isnan(deadline) or float(shown) == deadline


def test_repr_of_the_largest_float_is_its_17_digits_and_zeros():
    assert repr(WatchdogTimer(1.7976931348623157e308)) == (
        "WatchdogTimer(deadline_ms=17976931348623157" + "0" * 292 + ", emergency=false)")


def test_deadline_argument_conversion():
    class Floaty:
        def __float__(self):
            return 7.5

    class Indexy:
        def __index__(self):
            return 8

    assert WatchdogTimer(Floaty()).deadline_ms == 7.5
    assert WatchdogTimer(deadline_ms=Indexy()).deadline_ms == 8.0
    with pytest.raises(TypeError, match="^argument 'deadline_ms': "):
        WatchdogTimer("50")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'deadline_ms'"):
        WatchdogTimer()
    with pytest.raises(AttributeError):
        WatchdogTimer(1.0).deadline_ms = 2.0


def test_new_watchdog_is_quiet_and_counts_from_construction():
    watchdog = WatchdogTimer(1.0)
    assert watchdog.is_emergency() is False
    time.sleep(0.03)
    assert watchdog.elapsed_since_ping_ms() >= 30.0
    assert watch_threads() == 0  # nothing watches before arm()
    pinged_at = time.monotonic()
    watchdog.ping()
    elapsed = watchdog.elapsed_since_ping_ms()
    assert type(elapsed) is float and 0.0 <= elapsed <= (time.monotonic() - pinged_at) * 1e3
    time.sleep(0.02)
    assert watchdog.elapsed_since_ping_ms() >= 20.0
    assert watchdog.is_emergency() is False


def test_missed_deadline_raises_the_flag_once_and_ends_the_thread():
    watchdog = WatchdogTimer(50.0)
    armed_at = time.monotonic()
    watchdog.arm()
    assert eventually(watchdog.is_emergency)
    assert time.monotonic() - armed_at >= 0.045
    assert repr(watchdog) == "WatchdogTimer(deadline_ms=50, emergency=true)"
    assert eventually(lambda: watch_threads() == 0)
    watchdog.ping()  # pings do not clear it
    assert watchdog.is_emergency() is True
    watchdog.disarm()
    assert watchdog.is_emergency() is True
    watchdog.clear_emergency()
    time.sleep(0.1)  # nothing watches until the next arm()
    assert watchdog.is_emergency() is False


def test_rearming_after_an_emergency_watches_from_now():
    watchdog = WatchdogTimer(150.0)
    watchdog.arm()
    assert eventually(watchdog.is_emergency)
    time.sleep(0.1)
    armed_at = time.monotonic()
    watchdog.arm()
    assert watchdog.is_emergency() is False
    assert watchdog.elapsed_since_ping_ms() <= (time.monotonic() - armed_at) * 1e3
    assert eventually(watchdog.is_emergency)


def test_regular_pings_keep_it_quiet_and_disarm_ends_the_thread():
    watchdog = WatchdogTimer(500.0)
    watchdog.arm()
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        watchdog.ping()
        time.sleep(0.01)
    assert watchdog.is_emergency() is False
    watchdog.ping()
    watchdog.disarm()
    assert eventually(lambda: watch_threads() == 0)
    time.sleep(0.6)  # past the deadline: nothing is watching any more
    assert watchdog.is_emergency() is False


@pytest.mark.parametrize("deadline", [0.0, -5.0, math.nan, 0.0005])
def test_degenerate_deadlines_trip_at_the_first_pass(deadline):
    watchdog = WatchdogTimer(deadline)
    watchdog.arm()
    assert eventually(watchdog.is_emergency)


def test_infinite_deadline_never_trips():
    watchdog = WatchdogTimer(INF)
    watchdog.arm()
    time.sleep(0.1)
    assert watchdog.is_emergency() is False
    assert watch_threads() == 1
    watchdog.clear_emergency()  # no visible effect while watching
    assert watch_threads() == 1
    watchdog.disarm()


def test_destroying_an_armed_watchdog_ends_its_thread():
    watchdog = WatchdogTimer(INF)
    watchdog.arm()
    assert watch_threads() == 1
    del watchdog
    assert eventually(lambda: watch_threads() == 0)


def arm_only(watchdog):
    watchdog.arm()


def arm_ping_disarm_arm(watchdog):
    # The disarm just before the re-arm races the thread's decision to end.
    watchdog.arm()
    watchdog.ping()
    watchdog.disarm()
    watchdog.arm()


@pytest.mark.parametrize("cycle, times", [(arm_only, 1000), (arm_ping_disarm_arm, 3000)])
def test_rearming_keeps_one_watch_thread(cycle, times):
    watchdog = WatchdogTimer(INF)
    most = 0
    for i in range(times):
        cycle(watchdog)
        if i % 100 == 0:
            most = max(most, watch_threads())
    assert most <= 2  # an ending thread may still be listed beside its successor
    assert eventually(lambda: watch_threads() == 1)
    time.sleep(0.02)
    assert watch_threads() == 1  # still armed: watched by one thread, not by none
    assert watchdog.is_emergency() is False
    watchdog.disarm()
    assert eventually(lambda: watch_threads() == 0)


def test_rearming_while_watching_restarts_the_deadline_on_the_same_thread():
    watchdog = WatchdogTimer(100.0)
    watchdog.arm()
    time.sleep(0.06)
    rearmed_at = time.monotonic()
    watchdog.arm()
    assert watch_threads() == 1
    assert eventually(watchdog.is_emergency)
    assert time.monotonic() - rearmed_at >= 0.095
    assert eventually(lambda: watch_threads() == 0)


def test_a_watchdog_armed_before_fork_still_trips_in_the_child(threads_in_forked_children):
    # In a fresh interpreter, so that the only threads are the watchdogs'. The
    # child reports through a pipe and exits through the interpreter's normal exit.
    proc = run_python(
        """
        import json, os, pathlib, select, sys, time
        from kiv_native import WatchdogTimer

        def watch_threads():  # light: the child's exit time counts
            count = 0
            for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
                try:
                    count += comm.read_text().strip() == "kiv-watchdog"
                except OSError:  # the thread ended while we looked
                    pass
            return count

        def eventually(condition, timeout=10.0):
            end = time.monotonic() + timeout
            while not condition():
                if time.monotonic() > end:
                    return False
                time.sleep(0.001)
            return True

        left = WatchdogTimer(50.0)     # nobody pings it in the child
        pinged = WatchdogTimer(500.0)  # pinged in the child for a while, then left
        left.arm()
        pinged.arm()
        reading, writing = os.pipe()
        pinged.ping()
        pid = os.fork()
        if pid == 0:
            os.close(reading)
            report = {"threads_in_child": watch_threads()}
            end = time.monotonic() + 1.0
            quiet = True
            while time.monotonic() < end:
                pinged.ping()
                time.sleep(0.005)
                quiet = quiet and not pinged.is_emergency()
                if "left_elapsed_ms" not in report and left.is_emergency():
                    report["left_elapsed_ms"] = left.elapsed_since_ping_ms()
            report["pinged_quiet"] = quiet
            report["left_raised"] = eventually(left.is_emergency)
            left.ping()
            report["left_after_ping"] = left.is_emergency()
            report["pinged_raised"] = eventually(pinged.is_emergency)
            report["pinged_elapsed_ms"] = pinged.elapsed_since_ping_ms()
            # Re-armed in the child, a thread of the child's own watches and, once
            # the deadline is missed, raises the flag and ends without being asked.
            left.arm()
            report["rearmed_quiet"] = not left.is_emergency()
            report["rearmed_threads"] = watch_threads()
            report["rearmed_thread_ended"] = eventually(lambda: watch_threads() == 0)
            report["rearmed_raised"] = left.is_emergency()
            os.write(writing, json.dumps(report).encode())
            os.close(writing)
            sys.exit(0)
        os.close(writing)
        # The parent pings its own watchdogs until the child has ended, and
        # notes the longest gap between its pings: a loaded machine that held
        # it off the processor past a deadline makes that watchdog's trip its own.
        last_ping, longest_gap = time.monotonic(), 0.0
        def ping_both():
            global last_ping, longest_gap
            now = time.monotonic()
            longest_gap = max(longest_gap, now - last_ping)
            left.ping()
            pinged.ping()
            last_ping = time.monotonic()
        while not select.select([reading], [], [], 0.005)[0]:
            ping_both()
        report = json.loads(os.read(reading, 65536))
        reported_at = time.monotonic()
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            ping_both()
            time.sleep(0.005)
        report["child_exit_s"] = time.monotonic() - reported_at
        report["child_status"] = status
        ping_both()
        report["parent_longest_gap_ms"] = longest_gap * 1000.0
        report["parent_left_quiet"] = not left.is_emergency()
        report["parent_pinged_quiet"] = not pinged.is_emergency()
        report["parent_threads"] = watch_threads()
        print(json.dumps(report))
        """
    )
    report = json.loads(proc.stdout)
    assert report["threads_in_child"] == 0
    assert report["left_raised"] and report.get("left_elapsed_ms", 0.0) >= 50.0
    assert report["left_after_ping"] is True  # pings do not clear it
    assert report["pinged_quiet"] is True
    assert report["pinged_raised"] and report["pinged_elapsed_ms"] >= 500.0
    assert report["rearmed_quiet"] and report["rearmed_threads"] == 1
    assert report["rearmed_thread_ended"] and report["rearmed_raised"]
    assert report["child_status"] == 0 and report["child_exit_s"] < 5.0
    # The parent's own watchdogs are untouched by the child's, unless the
    # parent itself was held off the processor past their deadline.
    assert report["parent_left_quiet"] or report["parent_longest_gap_ms"] >= 50.0, report
    assert report["parent_pinged_quiet"] or report["parent_longest_gap_ms"] >= 500.0, report
    assert report["parent_threads"] == report["parent_left_quiet"] + report["parent_pinged_quiet"], report


def test_it_trips_while_the_caller_holds_the_interpreter_lock():
    # A PyDLL call keeps the interpreter lock for its whole length, so no Python
    # thread runs during it; only the native watch thread can raise the flag.
    libc = ctypes.PyDLL(None)
    watchdog = WatchdogTimer(20.0)
    watchdog.arm()
    libc.usleep(300_000)
    assert watchdog.is_emergency() is True


def test_a_thread_that_cannot_be_started_is_an_internal_fault(address_space_limit):
    proc = run_python(
        """
        import resource
        from kiv_native import WatchdogTimer
        watchdog = WatchdogTimer(float("inf"))
        status = open("/proc/self/status").read()
        size = int(status.split("VmSize:")[1].split()[0]) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        # Too little address space left for a thread stack.
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), hard))
        try:
            watchdog.arm()
        except Exception:
            raise SystemExit("caught as an ordinary Exception")
        except BaseException as fault:
            error = fault
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert str(error).startswith("failed to spawn watchdog thread: "), error
        assert type(error).__bases__ == (BaseException,)
        assert watchdog.is_emergency() is False
        print(error)
        """
    )
    assert proc.stdout.startswith("failed to spawn watchdog thread: ")
