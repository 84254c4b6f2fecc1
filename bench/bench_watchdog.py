"""WatchdogTimer: the cost of a ping, and how long after a missed deadline the
emergency flag rises, against a pure-Python watchdog thread doing the same job.

The missed deadline is provoked while the main thread sits in one long native
call that keeps the interpreter lock (a libc sleep called through ctypes.PyDLL,
which does not release it). No Python thread can run during that call, so the
only way to tell when a flag rose is whether it is already up when the call
returns: for each overrun beyond the deadline we count the share of trials in
which it was. The median detection delay is bounded by the smallest overrun
from which on at least half of the trials had the flag up.
"""

import ctypes
import statistics
import threading
import time
import timeit

from kiv_native import WatchdogTimer

DEADLINE_MS = 20.0
OVERRUNS_MS = [0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0, 50.0]
TRIALS = 40
LIBC = ctypes.PyDLL(None)  # PyDLL keeps the interpreter lock during the call


class PythonWatchdog:
    """The same job in pure Python: a thread polling every millisecond."""

    def __init__(self, deadline_ms):
        self.deadline = deadline_ms / 1000.0
        self.last_ping = time.monotonic()
        self.emergency = False
        self.tripped_at = None
        self.armed = False

    def arm(self):
        self.emergency = False
        self.tripped_at = None
        self.armed = True
        self.ping()
        threading.Thread(target=self._watch, daemon=True).start()

    def ping(self):
        self.last_ping = time.monotonic()

    def is_emergency(self):
        return self.emergency

    def _watch(self):
        while self.armed:
            time.sleep(0.001)
            now = time.monotonic()
            if now - self.last_ping > self.deadline:
                self.tripped_at = now
                self.emergency = True
                self.armed = False
                return


def ns_per_call(stmt, env, number=500_000):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=5)) / number * 1e9


def busy_with_the_lock(ms):
    LIBC.usleep(int(ms * 1000))


def native_share_up(overrun_ms):
    """Share of trials with the native flag up as soon as the busy call returns."""
    up = 0
    for _ in range(TRIALS):
        watchdog = WatchdogTimer(DEADLINE_MS)
        watchdog.arm()  # arm pings: the deadline runs from here
        busy_with_the_lock(DEADLINE_MS + overrun_ms)
        up += watchdog.is_emergency()
        watchdog.disarm()
    return up / TRIALS


def python_trials(overrun_ms):
    """Share of trials in which the Python flag rose while the busy call ran,
    and the delays beyond the deadline at which it did rise (ms)."""
    during, delays = 0, []
    for _ in range(TRIALS):
        watchdog = PythonWatchdog(DEADLINE_MS)
        watchdog.arm()
        start = watchdog.last_ping
        busy_with_the_lock(DEADLINE_MS + overrun_ms)
        while not watchdog.is_emergency():
            time.sleep(0.0005)
        # The sleep lasts at least as long as asked: a rise before this point is a rise during it.
        during += watchdog.tripped_at < start + (DEADLINE_MS + overrun_ms) / 1000
        delays.append((watchdog.tripped_at - start) * 1000 - DEADLINE_MS)
    return during / TRIALS, delays


def native_delay_idle():
    """Detection delay beyond the deadline with the main thread polling the flag."""
    delays = []
    for _ in range(TRIALS):
        watchdog = WatchdogTimer(DEADLINE_MS)
        start = time.perf_counter()
        watchdog.arm()
        while not watchdog.is_emergency():
            pass
        delays.append((time.perf_counter() - start) * 1000 - DEADLINE_MS)
    return delays


def median_delay(shares):
    """The smallest overrun from which on at least half the trials had the flag up."""
    bound = None
    for overrun, share in reversed(list(zip(OVERRUNS_MS, shares))):
        if share < 0.5:
            break
        bound = overrun
    return f"<= {bound:g} ms" if bound is not None else f"> {OVERRUNS_MS[-1]:g} ms"


def main():
    watchdog = WatchdogTimer(1000.0)
    watchdog.arm()
    env = {"w": watchdog}
    print("WatchdogTimer call cost (armed, one watch thread):")
    for stmt in ("w.ping()", "w.is_emergency()", "w.elapsed_since_ping_ms()"):
        print(f"  {stmt:<28} {ns_per_call(stmt, env):7.0f} ns")
    watchdog.disarm()

    idle = sorted(native_delay_idle())
    print(f"\nDetection delay beyond a {DEADLINE_MS:g} ms deadline, main thread polling the flag "
          f"({TRIALS} trials): median {statistics.median(idle):.3f} ms, "
          f"p90 {idle[int(0.9 * len(idle)) - 1]:.3f} ms, max {idle[-1]:.3f} ms")

    print(f"\nMain thread in one native call holding the interpreter lock for deadline + overrun"
          f"\n({TRIALS} trials each): share with the native flag up when the call returns, share"
          f"\nwith the Python flag risen during the call, and when the Python flag did rise:")
    print(f"  {'overrun':>8}  {'native':>7}  {'python':>7}  {'python median delay':>20}")
    native_shares = []
    for overrun in OVERRUNS_MS:
        native_shares.append(native_share_up(overrun))
        python_share, python_delays = python_trials(overrun)
        print(f"  {overrun:>6g}ms  {native_shares[-1]:>7.0%}  {python_share:>7.0%}  "
              f"{statistics.median(python_delays):>17.2f} ms")
    print(f"\n  native median detection delay: {median_delay(native_shares)} beyond the deadline")
    print("  python: cannot rise until the call ends, whatever the overrun")


if __name__ == "__main__":
    main()
