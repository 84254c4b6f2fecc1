"""Long runs: a recording split into a series of complete files by log time or
size, the oldest beyond keep_files deleted, and cycles gathered into chunks of
up to chunk_seconds of log time. Every file is read with the official mcap
reader, checksums on."""

import inspect
import json
import logging
import os
import random
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kiv_native
from helpers import first
from realistic_record import make_record
from recording import NS, eventually, helpers_dir, minimal_record, read_recording, series_files, wait_complete
from test_recorder_polling import KILL_MARGIN_NS, killed_recording, worker_thread

OPTIONS = ("split_seconds", "split_bytes", "keep_files", "chunk_seconds")


def record_at(cycle_id, t, images=()):
    """The realistic record of `cycle_id`, logged at `t` seconds."""
    r = make_record(cycle_id, images=images)
    r["obs_timestamp"] = t
    return r


def recorded(path, times, **options):
    """Records a cycle at each log time (ids from 0), stops, and returns the
    files of the recording read back, once its worker has ended."""
    w, worker = worker_thread()
    w.start(str(path), **options)
    for i, t in enumerate(times):
        w.write_cycle_dict(record_at(i, t))
    w.stop()
    return completed(path, options, worker)


def completed(path, options, worker):
    """The files of the recording at `path`, read back once `worker` (the
    recorder's thread) has ended: after the stop, the last file is complete."""
    eventually(lambda: not os.path.exists(f"/proc/self/task/{worker}"))
    series = options.get("split_seconds") is not None or options.get("split_bytes") is not None
    return [read_recording(f) for f in (series_files(path) if series else [path])]


def cycles(rec):
    return [m for m in rec.messages if m.topic == "/kiv/cycle"]


def test_start_takes_the_options_by_keyword_only():
    parameters = inspect.signature(kiv_native.McapWriter.start).parameters
    assert [(p.name, p.kind, p.default) for p in parameters.values()][1:] == [
        ("path", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)] + [
        (name, inspect.Parameter.KEYWORD_ONLY, None) for name in OPTIONS]
    with pytest.raises(TypeError, match=r"^McapWriter\.start\(\) takes 1 positional arguments but 2 were given$"):
        kiv_native.McapWriter().start("x.mcap", 1.0)


@pytest.mark.parametrize("options, error, message", [
    ({"split_seconds": 0}, ValueError, "split_seconds must be a positive, finite number of seconds, not 0"),
    ({"split_seconds": -0.5}, ValueError, "split_seconds must be a positive, finite number of seconds, not -0.5"),
    ({"split_seconds": float("nan")}, ValueError, "split_seconds must be a positive, finite number of seconds, not NaN"),
    ({"split_seconds": float("inf")}, ValueError, "split_seconds must be a positive, finite number of seconds, not inf"),
    ({"split_seconds": True}, TypeError, "argument 'split_seconds': 'bool' object cannot be converted to 'PyFloat'"),
    # NumPy 1.x names the type bool_, 2.x bool.
    ({"split_seconds": np.True_}, TypeError,
     f"argument 'split_seconds': '{type(np.True_).__name__}' object cannot be converted to 'PyFloat'"),
    ({"split_seconds": "1"}, TypeError, "argument 'split_seconds': must be real number, not str"),
    ({"split_bytes": 0}, ValueError, "split_bytes must be a positive number of bytes, not 0"),
    ({"split_bytes": -1}, ValueError, "split_bytes must be a positive number of bytes, not -1"),
    ({"split_bytes": 1e6}, TypeError, "argument 'split_bytes': 'float' object cannot be interpreted as an integer"),
    ({"split_bytes": False}, TypeError, "argument 'split_bytes': 'bool' object cannot be converted to 'PyLong'"),
    ({"keep_files": 3}, ValueError, "keep_files needs split_seconds or split_bytes"),
    ({"keep_files": 3, "chunk_seconds": 1}, ValueError, "keep_files needs split_seconds or split_bytes"),
    ({"split_seconds": 1, "keep_files": 0}, ValueError, "keep_files must be a positive number of files, not 0"),
    ({"split_seconds": 1, "keep_files": 2.0}, TypeError,
     "argument 'keep_files': 'float' object cannot be interpreted as an integer"),
    ({"split_seconds": 1, "keep_files": True}, TypeError,
     "argument 'keep_files': 'bool' object cannot be converted to 'PyLong'"),
    ({"chunk_seconds": 0.0}, ValueError, "chunk_seconds must be a positive, finite number of seconds, not 0"),
    ({"chunk_seconds": float("-nan")}, ValueError,
     "chunk_seconds must be a positive, finite number of seconds, not NaN"),
    ({"chunk_seconds": None, "split_seconds": -1}, ValueError,
     "split_seconds must be a positive, finite number of seconds, not -1"),
    ({"chunk_seconds": [1]}, TypeError, "argument 'chunk_seconds': must be real number, not list"),
])
def test_bad_options_raise_naming_the_option_and_create_nothing(tmp_path, options, error, message):
    w = kiv_native.McapWriter()
    with pytest.raises(error) as info:
        w.start(str(tmp_path / "day.mcap"), **options)
    assert str(info.value) == message
    with pytest.raises(RuntimeError, match=r"^McapWriter not started$"):
        w.write_cycle_dict(minimal_record())
    w.stop()
    assert list(tmp_path.iterdir()) == []
    w.start(str(tmp_path / "day.mcap"), split_seconds=1)  # the recorder is still there to start
    w.stop()
    wait_complete(tmp_path / "day_0000.mcap")


def test_without_options_the_file_is_as_before_byte_for_byte(tmp_path):
    times = [1.0 + 0.01 * i for i in range(30)]
    plain = tmp_path / "plain.mcap"
    recorded(plain, times)
    for name, options in [("nones.mcap", dict.fromkeys(OPTIONS)), ("spelled.mcap", {"chunk_seconds": None})]:
        recorded(tmp_path / name, times, **options)
        assert (tmp_path / name).read_bytes() == plain.read_bytes(), name
    assert read_recording(plain).metadata == []


def test_a_series_splits_by_log_time_into_complete_files(tmp_path):
    path = tmp_path / "runs" / "day.mcap"
    path.parent.mkdir()
    # A cycle logged before its file's first (1.5 after 2.5) does not split.
    times = [0.0, 0.5, 0.999, 1.0, 1.2, 2.5, 2.6, 1.5, 3.9, 4.0]
    recs = recorded(path, times, split_seconds=1)
    assert [f.name for f in series_files(path)] == [f"day_{i:04d}.mcap" for i in range(4)]
    assert sorted(os.listdir(path.parent)) == [f"day_{i:04d}.mcap" for i in range(4)]
    assert [[m.log_time for m in rec.messages] for rec in recs] == [
        [0, 500_000_000, 999_000_000], [NS, 1_200_000_000], [2_500_000_000, 2_600_000_000, 1_500_000_000],
        [3_900_000_000, 4 * NS]]
    assert [m.sequence for rec in recs for m in rec.messages] == list(range(len(times)))
    assert [m.data["cycle_id"] for rec in recs for m in rec.messages] == list(range(len(times)))
    for index, rec in enumerate(recs):
        assert rec.metadata == [("kiv.series", {"series": "day.mcap", "index": str(index), "split_seconds": "1"})]
        assert (rec.header.profile, rec.header.library) == ("kiv", "kiv-loopback-writer/1.0")
        assert [s.name for s in rec.schemas.values()] == ["kiv.Cycle"] and rec.topics() == ["/kiv/cycle"]
        assert rec.chunks == [["/kiv/cycle"]] * len(rec.messages)


def test_a_series_splits_by_size_once_a_file_has_reached_it(tmp_path):
    path = tmp_path / "sized.mcap"
    split_bytes = 40_000
    recs = recorded(path, [1.0 + 0.01 * i for i in range(200)], split_bytes=split_bytes)
    files = series_files(path)
    assert len(files) >= 5
    for f, rec in zip(files[:-1], recs[:-1]):
        last_chunk = max(rec.summary.chunk_indexes, key=lambda c: c.chunk_start_offset)
        data_end = last_chunk.chunk_start_offset + last_chunk.chunk_length + last_chunk.message_index_length
        # Reached with its last cycle, not before.
        assert last_chunk.chunk_start_offset < split_bytes <= data_end, f.name
        assert rec.metadata[0][1] == {"series": "sized.mcap", "index": str(files.index(f)), "split_bytes": "40000"}
    assert [m.sequence for rec in recs for m in rec.messages] == list(range(200))


def test_keep_files_deletes_the_oldest_completed_files(tmp_path, kept):
    path = tmp_path / "day.mcap"
    recs = recorded(path, [float(i) for i in range(6)], split_seconds=1, keep_files=2)
    assert sorted(os.listdir(tmp_path)) == ["day_0004.mcap", "day_0005.mcap"]
    assert [m.sequence for rec in recs for m in rec.messages] == [4, 5]
    for i in range(4):
        first(kept, "kiv_native.mcap_writer", logging.INFO, re.escape(f'McapWriter: deleted file "{tmp_path}/day_{i:04d}.mcap"'))


# The oldest files cannot be deleted: the directory is read-only, and the
# files the recorder writes exist beforehand (a read-only directory takes no
# new file). Run in a child on whom permissions bind: as root, one without
# the capabilities that override them.
DELETION_REFUSED = """
    import json, logging, os, sys
    sys.path.insert(0, {tests!r})
    import kiv_native
    from recording import eventually, minimal_record
    try:
        os.unlink({probe!r})
    except PermissionError:
        pass
    else:
        print("unbound")
        sys.exit(0)
    seen = []
    class Keep(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelno, record.getMessage()))
    top = logging.getLogger("kiv_native")
    top.addHandler(Keep())
    top.setLevel(logging.DEBUG)
    w = kiv_native.McapWriter()
    w.start({path!r}, split_seconds=1, keep_files=1)
    for i in range(4):
        w.write_cycle_dict(minimal_record(i, float(i)))
    w.stop()
    eventually(lambda: any(m == "McapWriter worker stopped" for _, _, m in seen), timeout=60)
    print(json.dumps(seen))
"""


def bound_by_permissions(command):
    """The command, run so that file permissions bind it."""
    if os.geteuid() != 0:
        return command
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root without setpriv: no read-only directory binds this process")
    return [setpriv, "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all", *command]


def test_a_deletion_refused_is_logged_and_the_recording_goes_on(tmp_path):
    directory = tmp_path / "read-only"
    directory.mkdir()
    path, probe = directory / "day.mcap", directory / "probe"
    for f in [probe] + [directory / f"day_{i:04d}.mcap" for i in range(4)]:
        f.write_bytes(b"")
    directory.chmod(0o555)
    try:
        code = textwrap.dedent(DELETION_REFUSED.format(tests=helpers_dir(), probe=str(probe), path=str(path)))
        proc = subprocess.run(bound_by_permissions([sys.executable, "-c", code]), capture_output=True, text=True,
                              timeout=120)
    finally:
        directory.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "unbound":
        pytest.skip("this process can delete from a read-only directory")
    seen = json.loads(proc.stdout)
    warnings = [(n, m) for n, level, m in seen if level == logging.WARNING]
    assert warnings == [("kiv_native.mcap_writer", f'McapWriter: failed to delete file "{directory}/day_{i:04d}.mcap": '
                         "Permission denied") for i in range(3)]
    assert not [m for _, level, m in seen if level >= logging.ERROR]
    recs = [read_recording(f) for f in series_files(path)]
    assert [[m.sequence for m in rec.messages] for rec in recs] == [[0], [1], [2], [3]]


def test_a_next_file_that_cannot_be_created_ends_the_recording(tmp_path, kept):
    path = tmp_path / "day.mcap"
    (tmp_path / "day_0001.mcap").mkdir()
    w = kiv_native.McapWriter()
    w.start(str(path), split_seconds=1)
    for i, t in enumerate([0.0, 0.5, 1.0]):
        w.write_cycle_dict(record_at(i, t))

    def closed():
        try:
            w.write_cycle_dict(record_at(9, 1.1))
        except RuntimeError as e:
            return str(e) == "Channel closed"
        return False

    eventually(closed)
    failure = re.escape(f'Failed to create file: Is a directory: "{tmp_path / "day_0001.mcap"}"')
    first(kept, "kiv_native.mcap_writer", logging.ERROR, "Failed to process cycle 2: " + failure)
    first(kept, "kiv_native.mcap_writer", logging.ERROR, "McapWriter worker failed: " + failure)
    w.stop()
    with pytest.raises(OSError, match=r"^Channel closed$"):
        w.start(str(tmp_path / "again.mcap"))
    rec = read_recording(tmp_path / "day_0000.mcap")  # completed and intact
    assert [m.sequence for m in rec.messages] == [0, 1]


def test_a_series_with_camera_frames(tmp_path):
    """Each frame is recorded once, in the file of the cycle that took it; the
    frames taken by the stop go into the last file. Every frame is submitted
    before the cycle that takes it, and later than the cycles before, so that
    what each cycle takes does not depend on when the worker runs."""
    path = tmp_path / "cams.mcap"
    hub = kiv_native.ImageHub(1000.0)  # the late frame pushes none out
    w, worker = worker_thread()
    w.attach_image_hub(hub, 1000.0, True)
    w.start(str(path), split_seconds=1)
    sent = []
    for i in range(12):
        t = 0.25 * i
        for camera in ("wrist", "top") if i % 3 else ("wrist",):
            jpeg = b"\xff\xd8" + f"{camera}@{i}".encode() + b"\xff\xd9"
            hub.submit_jpeg(camera, t - 0.1, 4, 2, jpeg)
            sent.append((camera, t - 0.1, jpeg))
        w.write_cycle_dict(record_at(i, t))
    hub.submit_jpeg("top", 99.0, 4, 2, b"\xff\xd8late\xff\xd9")
    w.stop()
    recs = completed(path, {"split_seconds": 1}, worker)
    assert len(recs) == 3
    frames = []
    for index, rec in enumerate(recs):
        in_cycles = [f for m in cycles(rec) for f in m.data["image_data"]]
        on_channels = [m.data for m in rec.messages if m.topic.startswith("/kiv/images/")]
        stop_frames = [f for f in on_channels if f["timestamp"] == 99.0]
        assert stop_frames == ([] if index < 2 else [{"camera_name": "top", "timestamp": 99.0, "width": 4,
                                                      "height": 2, "data": b"\xff\xd8late\xff\xd9"}])
        assert [f for f in on_channels if f["timestamp"] != 99.0] == in_cycles
        assert all(m.topic == f"/kiv/images/{m.data['camera_name']}" for m in rec.messages if m.topic != "/kiv/cycle")
        assert [s.name for s in rec.schemas.values()] == ["kiv.Cycle", "kiv.Image"]
        frames += [(f["camera_name"], f["timestamp"], f["data"]) for f in in_cycles]
        # A frame sits in the file of the cycle that took it: never later than its cycle.
        for m in cycles(rec):
            assert all(f["timestamp"] <= m.data["obs_timestamp"] for f in m.data["image_data"])
    assert frames == sent


def test_chunk_seconds_gathers_cycles_by_log_time_and_closes_at_a_split_and_the_stop(tmp_path):
    times = [0.1 * i for i in range(25)]  # 0.0 .. 2.4
    (one,) = recorded(tmp_path / "one.mcap", times, chunk_seconds=0.5)
    # A chunk closes before the first cycle 0.5 s or more after its first:
    # 0.1 * 5 rounds to 0.5 exactly, so five cycles a chunk.
    assert [len(c) for c in one.chunks] == [5, 5, 5, 5, 5]
    assert [m.sequence for m in one.messages] == list(range(25))
    recs = recorded(tmp_path / "day.mcap", times, split_seconds=0.7, chunk_seconds=0.5)
    assert [[len(c) for c in rec.chunks] for rec in recs] == [[5, 2], [5, 2], [5, 2], [4]]
    # Against a chunk per cycle, the same cycles compress better together
    # (even five at a time; bench_recorder_series measures chunks of a second).
    (apart,) = recorded(tmp_path / "apart.mcap", times)
    assert (tmp_path / "one.mcap").stat().st_size * 3 < (tmp_path / "apart.mcap").stat().st_size * 2
    assert [m.data for m in one.messages] == [m.data for m in apart.messages]


def test_sigkill_of_a_series_leaves_every_file_but_the_last_complete(tmp_path):
    rng = random.Random(20)
    for trial, rate in enumerate([100, 1000]):
        options = {"split_seconds": 0.1}
        missing, recs = killed_recording(tmp_path / f"series{trial}.mcap", rate, rng, options)
        if missing:  # a shared machine may stall any thread past the margin once; see the polling test
            missing, recs = killed_recording(tmp_path / f"series{trial}-again.mcap", rate, rng, options)
        assert len(recs) >= 2, "the kill came before the first split"
        assert all(rec.complete for rec in recs[:-1]) and not recs[-1].complete
        assert [rec.metadata[0][1]["index"] for rec in recs[:-1]] == [str(i) for i in range(len(recs) - 1)]
        assert not missing, (f"{rate} Hz: {len(missing)} cycles acknowledged more than "
                             f"{KILL_MARGIN_NS[rate] / 1e6} ms before the kill are not in the files")


def test_sigkill_with_chunk_seconds_loses_at_most_the_last_chunk_seconds_and_the_poll_period(tmp_path):
    rng = random.Random(21)
    chunk_seconds = 0.2
    for trial, rate in enumerate([100, 1000]):
        margin = int(chunk_seconds * NS) + KILL_MARGIN_NS[rate]
        options = {"chunk_seconds": chunk_seconds}
        missing, (rec,) = killed_recording(tmp_path / f"chunked{trial}.mcap", rate, rng, options, margin)
        if missing:
            missing, (rec,) = killed_recording(tmp_path / f"chunked{trial}-again.mcap", rate, rng, options, margin)
        assert len(rec.chunks) >= 1 and max(len(c) for c in rec.chunks) >= chunk_seconds * rate / 2, \
            "the cycles were not gathered into chunks"
        assert not missing, (f"{rate} Hz: {len(missing)} cycles acknowledged more than {margin / 1e6} ms "
                             "before the kill are not in the file")
