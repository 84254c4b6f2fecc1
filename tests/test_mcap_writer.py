"""McapWriter: numbering, states, errors, the recorded file, and what survives
the end of the process (normal exit, SIGKILL)."""

import inspect
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kiv_native
from helpers import run_python
from realistic_record import make_record
from recording import (NS, eventually, held_path, helpers_dir, minimal_record, read_cut_recording, read_recording,
                       wait_complete)


def minimal(cycle_id, obs_timestamp):
    """The smallest record the reader accepts, as text."""
    return json.dumps(minimal_record(cycle_id, obs_timestamp))


def test_surface():
    cls = kiv_native.McapWriter
    assert str(inspect.signature(cls)) == "()"
    assert cls.__doc__.startswith("High-performance MCAP writer for KIV cycle records.\n")
    assert cls.stop.__text_signature__ == "($self, stop_timestamp=None)"
    assert cls.write_cycle.__text_signature__ == "($self, record_json)"
    assert cls.start.__text_signature__ == (
        "($self, path, *, split_seconds=None, split_bytes=None, keep_files=None, chunk_seconds=None)")
    assert cls.start.__doc__.startswith("Start writing to the MCAP file.\n\nArgs:\n  path: Path to the MCAP file to create\n")
    assert cls.current_sequence.__doc__ == "Get the current sequence counter."
    assert repr(cls()) == "McapWriter(async)"


def test_numbering_through_the_states(tmp_path):
    path = tmp_path / "run.mcap"
    w = kiv_native.McapWriter()
    with pytest.raises(RuntimeError, match=r"^McapWriter not started$"):
        w.write_cycle(minimal(0, 1.0))
    w.stop()  # idle: nothing happens
    assert w.current_sequence() == 0
    assert w.start(str(path)) is None
    assert w.start(str(path)) is None  # already recording there: nothing to do
    with pytest.raises(RuntimeError, match="^McapWriter is recording to "):
        w.start(str(tmp_path / "other.mcap"))  # and no number used
    assert [w.write_cycle(minimal(i, 1.0 + i)) for i in range(3)] == [0, 1, 2]
    assert w.current_sequence() == 3
    assert w.stop() is None
    assert w.current_sequence() == 4  # the stop used a number
    w.stop()
    assert w.current_sequence() == 4
    with pytest.raises(RuntimeError, match=r"^McapWriter not started$"):
        w.write_cycle(minimal(9, 9.0))
    rec = wait_complete(path)
    assert [m.sequence for m in rec.messages] == [0, 1, 2]
    assert not (tmp_path / "other.mcap").exists()


@pytest.mark.parametrize("text, reason", [
    ("{", "truncated"),
    ("[]", "wrong shape"),
    (json.dumps({"cycle_id": 1}), "missing fields"),
    (minimal(1, 1.0).replace('"cycle_id": 1', '"cycle_id": -1'), "negative id"),
])
def test_unreadable_record_raises_value_error_and_uses_no_number(tmp_path, text, reason):
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "r.mcap"))
    assert w.write_cycle(minimal(0, 1.0)) == 0
    with pytest.raises(ValueError) as info:
        w.write_cycle(text)
    assert str(info.value).startswith("Failed to parse CycleRecord JSON: "), reason
    assert w.current_sequence() == 1
    assert w.write_cycle(minimal(1, 2.0)) == 1
    w.stop()
    assert [m.data["cycle_id"] for m in wait_complete(tmp_path / "r.mcap").messages] == [0, 1]


@pytest.mark.parametrize("call, name", [
    (lambda w, p: w.start(pathlib.Path(p)), "path"),
    (lambda w, p: w.start(p.encode()), "path"),
    (lambda w, p: w.write_cycle(json.loads(minimal(0, 1.0))), "record_json"),
    (lambda w, p: w.stop(stop_timestamp="soon"), "stop_timestamp"),
])
def test_argument_errors_name_the_parameter_and_change_nothing(tmp_path, call, name):
    w = kiv_native.McapWriter()
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        call(w, str(tmp_path / "x.mcap"))
    with pytest.raises(RuntimeError, match="not started"):
        w.write_cycle(minimal(0, 1.0))
    assert w.current_sequence() == 0
    assert list(tmp_path.iterdir()) == []


def test_recording_layout(tmp_path):
    path = tmp_path / "layout.mcap"
    records = [make_record(1), make_record(2), json.loads(minimal(3, -1.0)),
               json.loads(minimal(4, 1e300)), json.loads(minimal(5, 1.5)), json.loads(minimal(6, 1.5))]
    w = kiv_native.McapWriter()
    w.start(str(path))
    for r in records:
        w.write_cycle(json.dumps(r))
    w.stop(stop_timestamp=12.5)
    rec = wait_complete(path)

    assert (rec.header.profile, rec.header.library) == ("kiv", "kiv-loopback-writer/1.0")
    assert [(s.name, s.encoding, s.data) for s in rec.schemas.values()] == [("kiv.Cycle", "application/msgpack", b"")]
    assert [(c.topic, c.message_encoding, c.metadata) for c in rec.channels.values()] == [
        ("/kiv/cycle", "application/msgpack", {})]
    assert rec.chunks == [["/kiv/cycle"]] * len(records)  # one chunk per cycle
    assert [m.sequence for m in rec.messages] == list(range(len(records)))
    expected_times = [int(records[0]["obs_timestamp"] * NS), int(records[1]["obs_timestamp"] * NS),
                      0, 2**64 - 1, 1_500_000_000, 1_500_000_000]
    assert [m.log_time for m in rec.messages] == expected_times
    assert [m.publish_time for m in rec.messages] == expected_times
    first = rec.messages[0].data
    assert len(first) == 32 and first["cycle_id"] == 1
    assert first["guard_results"][0]["guard_name"] == records[0]["guard_results"][0]["guard_name"]
    assert [m.data["cycle_id"] for m in rec.messages] == [1, 2, 3, 4, 5, 6]
    assert rec.summary.statistics.channel_message_counts == {1: len(records)}


def test_frames_carried_by_a_record_go_on_camera_channels(tmp_path):
    path = tmp_path / "frames.mcap"
    frames = [{"camera_name": "wrist", "timestamp": 0.9, "width": 2, "height": 1, "data": [255, 216, 255, 217]},
              {"camera_name": "top", "timestamp": 1.0, "width": 4, "height": 3, "data": [1, 2, 3]}]
    with_frames = json.loads(minimal(7, 1.0))
    with_frames["image_data"] = frames
    w = kiv_native.McapWriter()
    w.start(str(path))
    w.write_cycle(minimal(6, 0.5))
    w.write_cycle(json.dumps(with_frames))
    w.stop()
    rec = wait_complete(path)
    assert [s.name for s in rec.schemas.values()] == ["kiv.Cycle", "kiv.Image"]
    assert rec.topics() == ["/kiv/cycle", "/kiv/images/wrist", "/kiv/images/top"]
    assert rec.chunks == [["/kiv/cycle"], ["/kiv/cycle", "/kiv/images/wrist", "/kiv/images/top"]]
    images = rec.messages[2:]
    assert [(m.sequence, m.log_time, m.publish_time) for m in images] == [
        (1, 900_000_000, 900_000_000), (1, 1_000_000_000, 1_000_000_000)]
    assert [m.data for m in images] == [dict(f, data=bytes(f["data"])) for f in frames]
    assert rec.messages[1].data["image_data"] == [m.data for m in images]


def test_stop_right_after_start_completes_an_empty_file(tmp_path):
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "empty.mcap"))
    w.stop()
    rec = wait_complete(tmp_path / "empty.mcap")
    assert rec.messages == [] and rec.channels == {} and rec.chunks == []


def test_dropping_the_last_reference_completes_the_file(tmp_path):
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "dropped.mcap"))
    for i in range(5):
        w.write_cycle(minimal(i, float(i)))
    del w
    assert len(wait_complete(tmp_path / "dropped.mcap").messages) == 5


@pytest.mark.parametrize("held", [True, False], ids=["held_by_another_writer", "nul_byte"])
def test_uncreatable_path_ends_the_worker_and_later_calls_see_channel_closed(tmp_path, held):
    holder, path = held_path(tmp_path) if held else (None, str(tmp_path / "cut\0short.mcap"))
    w = kiv_native.McapWriter()
    w.start(path)

    def closed():
        try:
            w.write_cycle(minimal(0, 1.0))
        except RuntimeError as e:
            assert str(e) == "Channel closed"
            return True
        return False

    eventually(closed)
    numbers_used = w.current_sequence()
    with pytest.raises(RuntimeError, match=r"^Channel closed$"):
        w.write_cycle(minimal(0, 1.0))
    assert w.current_sequence() == numbers_used + 1  # a refused cycle still uses its number
    w.stop()
    with pytest.raises(OSError, match=r"^Channel closed$"):
        w.start(str(tmp_path / "later.mcap"))
    assert [p.name for p in tmp_path.iterdir()] == (["held.mcap"] if held else [])
    if holder is not None:
        holder.stop()
        assert len(wait_complete(path).messages) == 1, "the holder's recording is intact"


def test_a_full_queue_raises_at_once_and_numbering_goes_on(tmp_path, stalled_recorder):
    w, accepted = stalled_recorder.writer, stalled_recorder.accepted
    # 1024 waiting: the Start has room of its own.
    assert accepted == 1024
    dropped = accepted
    assert w.current_sequence() == dropped + 1

    stalled_recorder.release()
    results = []

    def accepted_again():
        try:
            results.append(w.write_cycle(minimal(0, 1.0)))
            return True
        except RuntimeError as e:
            assert str(e) == "McapWriter queue full; dropping cycle"
            results.append(None)
            return False

    eventually(accepted_again)
    assert results[-1] == dropped + len(results)  # each refusal used a number too
    w.stop()
    out = tmp_path / "copy.mcap"
    out.write_bytes(stalled_recorder.read_all())
    rec = read_recording(out)
    assert [m.sequence for m in rec.messages] == list(range(accepted)) + [results[-1]]


def test_two_threads_writing_get_distinct_numbers(tmp_path):
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "threads.mcap"))
    got = [[], []]

    def work(k):
        for i in range(300):
            got[k].append(w.write_cycle(minimal(k * 1000 + i, float(i))))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.stop()
    assert sorted(got[0] + got[1]) == list(range(600))
    rec = wait_complete(tmp_path / "threads.mcap")
    assert sorted(m.sequence for m in rec.messages) == list(range(600))


EXIT_SCRIPT = """
    import json, sys
    sys.path.insert(0, {tests!r})
    import kiv_native
    from realistic_record import make_record
    texts = [json.dumps(make_record(i)) for i in range({n})]
    w = kiv_native.McapWriter()
    w.start({path!r})
    for t in texts:
        w.write_cycle(t)
    {ending}
"""


@pytest.mark.parametrize("ending", ["w.stop()", "pass", "del w", "raise SystemExit(3)"])
def test_normal_exit_completes_the_recording(tmp_path, ending):
    n = 1000
    path = tmp_path / "exit.mcap"
    code = EXIT_SCRIPT.format(tests=helpers_dir(), n=n, path=str(path), ending=ending)
    proc = run_python(code, check=False)
    assert proc.returncode == (3 if "SystemExit" in ending else 0), proc.stderr
    rec = read_recording(path)  # complete at once: no waiting after the process has ended
    assert [m.sequence for m in rec.messages] == list(range(n))


def test_sigkill_leaves_every_flushed_chunk_readable(tmp_path):
    path = tmp_path / "killed.mcap"
    code = textwrap.dedent(f"""
        import json, sys, time
        sys.path.insert(0, {helpers_dir()!r})
        import kiv_native
        from realistic_record import make_record
        w = kiv_native.McapWriter()
        w.start({str(path)!r})
        i = 0
        while True:
            try:
                w.write_cycle(json.dumps(make_record(i)))
                i += 1
            except RuntimeError as e:  # a full queue on a starved machine: the cycle is tried again
                if str(e) != "McapWriter queue full; dropping cycle":
                    raise
            time.sleep(0.0005)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code])
    try:
        eventually(lambda: path.exists() and path.stat().st_size > 100_000, timeout=60)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
    rec = read_cut_recording(path)
    assert not rec.complete
    assert len(rec.messages) >= 10
    assert [m.sequence for m in rec.messages] == list(range(len(rec.messages)))
    assert [m.data["cycle_id"] for m in rec.messages] == list(range(len(rec.messages)))
    assert all(topics == ["/kiv/cycle"] for topics in rec.chunks)


def test_start_on_another_path_while_recording_raises_naming_both(tmp_path):
    first, other = tmp_path / "first.mcap", tmp_path / "other.mcap"
    w = kiv_native.McapWriter()
    w.start(str(first))
    w.start(str(first))  # the same path: nothing to do
    with pytest.raises(RuntimeError) as refused:
        w.start(str(other))
    assert str(refused.value) == f'McapWriter is recording to "{first}": start("{other}") needs a McapWriter of its own'
    w.write_cycle(minimal(0, 1.0))
    w.stop()
    assert len(wait_complete(first).messages) == 1
    assert not other.exists()
    with pytest.raises(OSError, match=r"^Channel closed$"):
        w.start(str(first))  # a stopped writer has ended its worker


def under_a_file(tmp_path):
    (tmp_path / "file").write_text("")
    return tmp_path / "file" / "r.mcap"


def read_only_directory(tmp_path):
    directory = tmp_path / "locked"
    directory.mkdir()
    directory.chmod(0o500)
    if os.access(directory, os.W_OK):
        pytest.skip("this user writes into read-only directories (root)")
    return directory / "r.mcap"


UNCREATABLE = {
    "missing_directory": (lambda d: d / "no" / "such" / "r.mcap", FileNotFoundError),
    "file_as_directory": (under_a_file, NotADirectoryError),
    "directory_as_file": (lambda d: d, IsADirectoryError),
    "read_only_directory": (read_only_directory, PermissionError),
}


@pytest.mark.parametrize("name", sorted(UNCREATABLE))
def test_start_where_no_file_can_be_made_raises_at_once_and_queues_nothing(tmp_path, name):
    make, error = UNCREATABLE[name]
    path = make(tmp_path)
    w = kiv_native.McapWriter()
    with pytest.raises(error) as refused:
        w.start(str(path))
    assert refused.value.filename == str(path)
    with pytest.raises(RuntimeError, match="^McapWriter not started$"):
        w.write_cycle(minimal(0, 1.0))
    good = tmp_path / "good.mcap"
    w.start(str(good))  # nothing was queued: the writer starts afresh
    w.write_cycle(minimal(0, 1.0))
    w.stop()
    assert len(wait_complete(good).messages) == 1
