import json
import subprocess
import sys
import textwrap

import pytest

import kiv_native

# kiv_native looks json.dumps up on first use and keeps it, so a test cannot
# swap it in later: it is wrapped here, before any use, so that the tests can
# count the calls that the json roads of SerializerBus and write_cycle_dict make.
JSON_DUMPS_CALLS = []
_json_dumps = json.dumps


def _counted_json_dumps(*args, **kwargs):
    JSON_DUMPS_CALLS.append(args)
    return _json_dumps(*args, **kwargs)


json.dumps = _counted_json_dumps

# One way to build an instance of each class, for the tests that hold for all.
FACTORIES = {
    "ObservationBus": lambda: kiv_native.ObservationBus(4),
    "WatchdogTimer": lambda: kiv_native.WatchdogTimer(100.0),
    "RiskController": lambda: kiv_native.RiskController(10, 3, 2),
    "MetricBus": lambda: kiv_native.MetricBus(),
    "ActionBus": lambda: kiv_native.ActionBus(1),
    "ImageWriter": lambda: kiv_native.ImageWriter(),
    "ImageHub": lambda: kiv_native.ImageHub(1.0),
    "McapWriter": lambda: kiv_native.McapWriter(),
    "SerializerBus": lambda: kiv_native.SerializerBus(),
}


@pytest.fixture(params=sorted(FACTORIES))
def class_name(request):
    return request.param


def run_python(code, timeout=60, check=True):
    """Runs code in a fresh interpreter; returns the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def address_space_limit():
    """For tests that starve a process of address space with RLIMIT_AS: skips
    them where a lowered limit does not take effect (user-mode emulators ignore it)."""
    proc = run_python(
        """
        import mmap, resource
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
        try:
            mmap.mmap(-1, 256 << 20)
        except OSError:
            print("holds")
        else:
            print("ignored")
        """
    )
    if proc.stdout.strip() != "holds":
        pytest.skip("a lowered RLIMIT_AS does not take effect here: a 256 MB mapping past it succeeded")


@pytest.fixture(scope="session")
def threads_in_forked_children():
    """For tests whose forked children start threads of their own: skips them
    where that does not work (user-mode emulators abort in such a child)."""
    proc = run_python(
        """
        import os, threading, time
        keep = threading.Event()
        threading.Thread(target=keep.wait, daemon=True).start()
        pid = os.fork()
        if pid == 0:
            t = threading.Thread(target=time.sleep, args=(0.01,))
            t.start()
            t.join()
            os._exit(7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        check=False,
    )
    if proc.stdout.strip() != "7":
        pytest.skip("a forked child of a threaded process cannot start a thread here: "
                    f"the probe's child ended with {proc.stdout.strip() or proc.returncode}")
