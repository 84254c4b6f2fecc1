import subprocess
import sys
import textwrap

import pytest

import kiv_native

# One way to build an instance of each class, for the tests that hold for all.
FACTORIES = {
    "ObservationBus": lambda: kiv_native.ObservationBus(4),
    "ActionBus": lambda: kiv_native.ActionBus(1),
    "McapWriter": lambda: kiv_native.McapWriter(),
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
