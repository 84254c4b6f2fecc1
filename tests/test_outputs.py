"""The inspector's outputs, tried as a user would run the command: pipes, device
nodes, symlinks, signals, two outputs on one path, missing optional dependencies."""

import importlib.util
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import kiv_native
from module_recordings import poll
from realistic_record import make_record
from recording import read_recording
from synthetic_recordings import write_recording

from kiv_inspect import outputs

KIV_INSPECT = str(Path(sys.executable).parent / "kiv-inspect")
PNG = b"\x89PNG\r\n\x1a\n"
MCAP = b"\x89MCAP0\r\n"


def kiv_inspect(*argv, **kwargs):
    return subprocess.run([KIV_INSPECT, *map(str, argv)], capture_output=True, text=True, timeout=300, **kwargs)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("small") / "run.mcap", cycles=12, images=True).path


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """A recording of the module long enough that exporting it takes a while."""
    path = tmp_path_factory.mktemp("long") / "long.mcap"
    records = [make_record(i) for i in range(50)]
    writer = kiv_native.McapWriter()
    writer.start(str(path))
    for i in range(20_000):
        record = dict(records[i % 50], cycle_id=i, obs_timestamp=1_700_000_000.0 + i * 0.01)
        while True:
            try:
                writer.write_cycle_dict(record)
                break
            except RuntimeError:  # the queue is full: let the worker catch up
                time.sleep(0.001)
    writer.stop()
    assert poll(lambda: path.read_bytes()[-8:] == MCAP, timeout=120)
    return path


def check_output(option, data):
    """The bytes an output wrote are what that output writes."""
    if option == "--export":
        assert data.startswith(MCAP) and data.endswith(MCAP)
    elif option == "--jsonl":
        assert [json.loads(line)["cycle_id"] for line in data.decode().splitlines()] == list(range(12))
    else:
        assert data.startswith(PNG)


OPTIONS = ["--export", "--jsonl", "--plot"]


@pytest.mark.parametrize("option", OPTIONS)
def test_a_fifo_is_written_in_place(small, tmp_path, option):
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        done = kiv_inspect(small, option, fifo)
    finally:
        if reader.is_alive() and not got:
            with open(fifo, "wb"):  # lets a reader that was never written to go
                pass
        reader.join(60)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    check_output(option, got[0])
    if option == "--export":
        copy = tmp_path / "copy.mcap"
        copy.write_bytes(got[0])
        read_recording(copy, decode=json.loads)  # offsets and CRCs right, though written to a pipe
    assert sorted(os.listdir(tmp_path)) == sorted(["out"] + (["copy.mcap"] if option == "--export" else []))


@pytest.mark.parametrize("option", OPTIONS)
def test_a_device_node_is_written_in_place(small, tmp_path, option):
    node = tmp_path / "null"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
    except PermissionError:
        pytest.skip("no permission to make a device node here")
    done = kiv_inspect(small, option, node)
    assert done.returncode == 0, done.stderr
    st = os.lstat(node)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.stat("/dev/null").st_rdev
    assert os.listdir(tmp_path) == ["null"]


@pytest.mark.parametrize("option", OPTIONS)
@pytest.mark.parametrize("target_exists", [True, False], ids=["to a file", "dangling"])
def test_a_symlink_is_written_through(small, tmp_path, option, target_exists):
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "target"
    if target_exists:
        target.write_bytes(b"an earlier output")
        target.chmod(0o640)
    link = tmp_path / "link"
    link.symlink_to(target)
    done = kiv_inspect(small, option, link)
    assert done.returncode == 0, done.stderr
    assert link.is_symlink() and os.readlink(link) == str(target)
    check_output(option, target.read_bytes())
    if target_exists:
        assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(tmp_path / "data") == ["target"]


def _temporaries(directory):
    return [p for p in Path(directory).rglob(".*.part")]


def installed(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


FLEET = pytest.mark.skipif(not installed("pyarrow", "msgspec"), reason="the fleet extra is not installed")
CASES = {
    "export": lambda rec, d: [rec, "--export", d / "view.mcap"],
    "parquet, two jobs": lambda rec, d: [*(shutil.copy(rec, d / f"run-{i}.mcap") for i in range(4)),
                                          "--parquet", d / "dataset", "--jobs", "2"],
}


@pytest.mark.parametrize("make", [lambda d: outputs.OutputFile(d / "out.json"),
                                  lambda d: outputs.temporary_directory()], ids=["file", "directory"])
def test_a_signal_the_moment_a_temporary_is_made_removes_it(tmp_path, monkeypatch, make):
    # The signal handler's removal runs just after the file system made the
    # temporary and before the code that made it goes on.
    made = []

    def then_signal(create):
        def wrapped(path, *args, **kwargs):
            result = create(path, *args, **kwargs)
            made.append(path)
            outputs.remove_temporaries()
            return result
        return wrapped

    monkeypatch.setattr(os, "open", then_signal(os.open))
    monkeypatch.setattr(os, "mkdir", then_signal(os.mkdir))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    try:
        made_object = make(tmp_path)
    finally:
        monkeypatch.undo()
    if isinstance(made_object, outputs.OutputFile):
        made_object.file.close()
    assert made and [p for p in made if os.path.exists(p)] == []


@pytest.mark.parametrize("case", [pytest.param(c, marks=FLEET if "parquet" in c else ()) for c in CASES])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_leaves_no_temporary_files(long_recording, tmp_path, case, signum):
    (tmp_path / "view.mcap").write_bytes(b"an earlier export")
    argv = CASES[case](long_recording, tmp_path)
    proc = subprocess.Popen([KIV_INSPECT, *map(str, argv)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not _temporaries(tmp_path):
            assert proc.poll() is None, "finished before a temporary file was seen"
            assert time.monotonic() < deadline
            time.sleep(0.002)
        proc.send_signal(signum)
        proc.wait(120)
    finally:
        proc.kill()
        proc.communicate()
    assert proc.returncode == -signum
    assert _temporaries(tmp_path) == []
    assert (tmp_path / "view.mcap").read_bytes() == b"an earlier export"
    # The workers are gone too: nothing appears afterwards.
    time.sleep(0.5)
    assert _temporaries(tmp_path) == []


CLASHES = {
    "--jsonl and --export": lambda d: ["--jsonl", d / "x", "--export", d / "x"],
    "--plot and --jsonl, one through a symlink": lambda d: ["--plot", d / "x", "--jsonl", d / "link"],
    "--jsonl inside --frames": lambda d: ["--frames", d / "frames", "--jsonl", d / "frames" / "x.jsonl"],
    "--frames inside --parquet": lambda d: ["--parquet", d / "ds", "--frames", d / "ds" / "cycles"],
    "--export named with ..": lambda d: ["--export", d / "x", "--jsonl", d / "frames" / ".." / "x"],
}


@pytest.mark.parametrize("case", CLASHES)
def test_two_outputs_on_one_path_are_refused(small, tmp_path, case):
    (tmp_path / "link").symlink_to(tmp_path / "x")
    done = kiv_inspect(small, *CLASHES[case](tmp_path))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("kiv-inspect: error: ")
    assert "would" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["link"]


# Runs the command with some modules made impossible to import.
WITHOUT = """
import sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None
from kiv_inspect.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("missing, argv, option, extra", [
    ("matplotlib", ["--plot", "{d}/plot.png"], "--plot", "inspect"),
    ("pyarrow", ["--parquet", "{d}/ds"], "--parquet", "fleet"),
    ("msgspec", ["--parquet", "{d}/ds"], "--parquet", "fleet"),
    ("duckdb", ["--sql", "SELECT 1"], "--sql", "fleet"),
])
def test_a_missing_optional_dependency_is_one_line(small, tmp_path, missing, argv, option, extra):
    if missing == "msgspec" and not installed("pyarrow"):
        pytest.skip("pyarrow, which is looked for first, is not installed either")
    argv = [a.format(d=tmp_path) for a in argv]
    done = subprocess.run([sys.executable, "-c", WITHOUT, missing, str(small), *argv],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (f"kiv-inspect: error: {option} needs {missing}, which is not installed: "
                           f"pip install \"kiv-native[{extra}]\"\n")
    assert os.listdir(tmp_path) == []
