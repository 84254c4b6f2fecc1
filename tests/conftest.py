"""The tests' fixtures; the helpers they are built on are in helpers.py."""

import json
import logging

import pytest

from helpers import FACTORIES, Keep, StalledRecorder, run_python


@pytest.fixture
def dumps_calls(monkeypatch):
    """The calls of json.dumps with its default arguments during the test, the
    module's json roads among them (clear() starts the count again). The
    module keeps json.dumps itself, so the count is taken where json.dumps
    goes: its default encoder."""
    calls = []
    encode = json._default_encoder.encode

    def counted(value):
        calls.append((value,))
        return encode(value)

    monkeypatch.setattr(json._default_encoder, "encode", counted)
    return calls


@pytest.fixture
def kept():
    """A handler on the "kiv_native" logger, every level let through."""
    handler, top = Keep(), logging.getLogger("kiv_native")
    level = top.level
    top.addHandler(handler)
    top.setLevel(logging.DEBUG)
    yield handler
    top.removeHandler(handler)
    top.setLevel(level)


@pytest.fixture(params=sorted(FACTORIES))
def class_name(request):
    return request.param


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


@pytest.fixture
def stalled_recorder(tmp_path):
    stalled = StalledRecorder(tmp_path)
    yield stalled
    # Lets the worker finish, so that no stalled recording holds up the exit.
    if stalled.writer is not None:
        stalled.writer.stop()
    stalled.release()
    stalled._reader.join(60)
