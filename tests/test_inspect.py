import json
import math
import os
import statistics
import subprocess
import sys
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

import kiv_inspect
from kiv_inspect.cli import main
from kiv_inspect.export import FrameWriter
from kiv_inspect.plot import MAX_POINTS
from kiv_inspect.recording import Frame

from module_recordings import module_records, non_finite_records, record, record_and_kill
from synthetic_recordings import chunk_spans, cut, jpeg, ns, write_recording

DROPPED = {5, 6, 7, 20}


@pytest.fixture(scope="module")
def with_images(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("rec") / "images.mcap", cycles=40, dropped=DROPPED, images=True)


@pytest.fixture(scope="module")
def without_images(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("rec") / "plain.mcap", cycles=15)


@pytest.fixture(params=["with_images", "without_images"])
def written(request):
    return request.getfixturevalue(request.param)


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_summary_matches_what_was_written(written):
    s = kiv_inspect.inspect(written.path)
    records = [r for _, r in written.records]
    sequences = [q for q, _ in written.records]

    assert (s.complete, s.note, s.profile, s.library) == (True, None, "kiv", "kiv-loopback-writer/1.0")
    assert s.cycles == len(records)
    assert (s.first_time, s.last_time) == (ns(records[0]["obs_timestamp"]), ns(records[-1]["obs_timestamp"]))
    assert (s.first_sequence, s.last_sequence) == (sequences[0], sequences[-1])
    expected_gaps = [(5, 7), (20, 20)] if sequences[-1] > 20 else []
    assert s.gaps == expected_gaps
    assert s.dropped == sum(b - a + 1 for a, b in expected_gaps)

    assert s.violation_cycles == sum(r["violated_layer_mask"] != 0 for r in records)
    assert s.clamp_cycles == sum(r["clamped_layer_mask"] != 0 for r in records)
    assert s.fallbacks == Counter(r["fallback_triggered"] for r in records if r["fallback_triggered"])
    layers = {layer: [0, 0, 0, 0] for layer in range(32)}
    for r in records:
        for layer in range(32):
            layers[layer][0] += r["violated_layer_mask"] >> layer & 1
            layers[layer][1] += r["clamped_layer_mask"] >> layer & 1
        for g in r["guard_results"]:
            layers[g["layer"]][2] += g["is_violation"]
            layers[g["layer"]][3] += g["is_clamp"]
    got = {k: [c.violated_cycles, c.clamped_cycles, c.guard_violations, c.guard_clamps] for k, c in s.layers.items()}
    assert got == {k: v for k, v in layers.items() if k < 5 or any(v)}
    assert any(sum(v) for v in got.values()), "the fixture should hold some violations and clamps"

    for table, key in ((s.stages, "latency_stages"), (s.guards, "latency_guards"), (s.layer_latency, "latency_layers")):
        assert list(table) == list(records[0][key])
        for name, stats in table.items():
            values = [r[key][name] for r in records]
            assert stats.count == len(values)
            assert stats.percentiles[50] == pytest.approx(statistics.median(values))
            assert stats.percentiles[90] == pytest.approx(np.percentile(values, 90))
            assert stats.percentiles[99] == pytest.approx(np.percentile(values, 99))
            assert stats.max == max(values)

    frames = Counter(camera for camera, _, _ in written.frames)
    in_cycles = Counter(i["camera_name"] for r in records for i in r["image_data"])
    assert {name: (c.count, c.in_cycles) for name, c in s.cameras.items()} == {
        name: (frames[name], in_cycles[name]) for name in frames
    }
    for name, c in s.cameras.items():
        times = [ns(f["timestamp"]) for camera, _, f in written.frames if camera == name]
        sizes = {(f["width"], f["height"]) for camera, _, f in written.frames if camera == name}
        assert (c.first_time, c.last_time, {(c.width, c.height)}) == (min(times), max(times), sizes)


def test_cli_prints_the_summary(with_images, capsys):
    code, out, err = run([with_images.path], capsys)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert "status       complete" in lines
    assert "dropped      4 cycles in 2 gaps: 5-7, 20" in lines
    assert any(line.startswith(f"cycles       {len(with_images.records)} ") for line in lines)
    for name in ("L0", "L4", "source", "total", "joint_limits", "heartbeat"):
        assert any(line.split()[:1] == [name] for line in lines), name
    wrist = next(line.split() for line in lines if line.startswith("wrist "))
    assert wrist[1:3] == [str(len(with_images.records))] * 2


def _damage(src, dst, k, length=False):
    """Flips a byte in the middle of the k-th chunk, or its length field's top byte."""
    start, end = chunk_spans(src)[k]
    data = bytearray(Path(src).read_bytes())
    data[start + 8 if length else (start + end) // 2] ^= 0xFF
    Path(dst).write_bytes(bytes(data))
    return Path(dst)


def _flip(src, dst, offset):
    data = bytearray(Path(src).read_bytes())
    data[offset] ^= 0xFF
    Path(dst).write_bytes(bytes(data))
    return Path(dst)


# How a file is cut, and how many of the written cycles must still be read.
CUTS = {
    "inside a chunk": (lambda src, dst: cut(src, dst, sum(chunk_spans(src)[9]) // 2), 9, "cut short"),
    "at a chunk's end": (lambda src, dst: cut(src, dst, chunk_spans(src)[9][1]), 10, "cut short"),
    "inside the summary": (lambda src, dst: cut(src, dst, os.path.getsize(src) - 100), None, "every message was read"),
    "damaged chunk": (lambda src, dst: _damage(src, dst, 9), 9, "damaged"),
    "damaged length": (lambda src, dst: _damage(src, dst, 9, length=True), 9, "damaged"),
    "damaged summary": (lambda src, dst: _flip(src, dst, os.path.getsize(src) - 60), None, "summary CRC mismatch"),
}


@pytest.mark.parametrize("how", CUTS)
def test_cut_short_recording_is_read_as_far_as_it_goes(with_images, tmp_path, capsys, how):
    make, kept, note = CUTS[how]
    path = make(with_images.path, tmp_path / "cut.mcap")
    # The frames written at the stop, after the last cycle, are in the last chunk.
    frames = with_images.frames
    if kept is not None:
        frames = [f for f in frames if f[1] in {q for q, _ in with_images.records[:kept]}]
    else:
        kept = len(with_images.records)

    code, out, err = run([path, "--jsonl", tmp_path / "cut.jsonl", "--frames", tmp_path / "frames"], capsys)
    assert (code, err) == (0, "")
    status = next(line for line in out.splitlines() if line.startswith("status"))
    assert note in status

    lines = (tmp_path / "cut.jsonl").read_text().splitlines()
    assert [json.loads(line)["cycle_id"] for line in lines] == [r["cycle_id"] for _, r in with_images.records[:kept]]
    assert len(os.listdir(tmp_path / "frames")) == len(frames)


def test_recording_of_a_killed_process(tmp_path, capsys):
    written = write_recording(tmp_path / "killed.mcap", cycles=10, dropped={3}, images=True, finish=False)
    s = kiv_inspect.inspect(written.path)
    assert not s.complete and "cut short" in s.note
    assert (s.cycles, s.gaps) == (9, [(3, 3)])
    assert s.cameras["wrist"].count == 9
    code, out, _ = run([written.path, "--plot", tmp_path / "killed.png"], capsys)
    assert code == 0 and "cut short" in out


def test_jsonl_holds_the_records_as_written(with_images, tmp_path, capsys):
    out_path = tmp_path / "cycles.jsonl"
    code, out, _ = run([with_images.path, "--jsonl", out_path], capsys)
    assert code == 0
    assert f"wrote {len(with_images.records)} cycle records to {out_path}" in out
    lines = out_path.read_text(encoding="utf-8").splitlines()
    # Byte strings come out as arrays of integers, the form the recorder accepts.
    expected = [json.loads(json.dumps(r, default=list)) for _, r in with_images.records]
    assert [json.loads(line) for line in lines] == expected
    assert isinstance(json.loads(lines[0])["image_data"][0]["data"], list)


def test_non_finite_values(tmp_path, capsys):
    def edit(record):
        record["latency_stages"]["policy"] = math.nan
        record["latency_layers"]["L0"] = math.inf

    written = write_recording(tmp_path / "nan.mcap", cycles=4, edit=edit)
    s = kiv_inspect.inspect(written.path)
    # Non-numbers are left out of the percentiles, counted beside them.
    assert (s.stages["policy"].count, s.stages["policy"].nan) == (0, 4)
    assert math.isnan(s.stages["policy"].percentiles[50])
    assert (s.layer_latency["L0"].count, s.layer_latency["L0"].infinite) == (0, 4)
    assert (s.stages["source"].count, s.stages["source"].nan, s.stages["source"].infinite) == (4, 0, 0)

    code, _, _ = run([written.path, "--jsonl", tmp_path / "nan.jsonl", "--plot", tmp_path / "nan.png"], capsys)
    assert code == 0

    def strict(token):
        raise AssertionError(f"non-standard JSON token {token}")

    records = [json.loads(line, parse_constant=strict) for line in (tmp_path / "nan.jsonl").read_text().splitlines()]
    assert [(r["latency_stages"]["policy"], r["latency_layers"]["L0"]) for r in records] == [(None, None)] * 4


def test_nan_and_infinities_recorded_by_the_module_are_counted_not_mixed_in(tmp_path, capsys):
    records, placed = non_finite_records(48)
    path = tmp_path / "flaky.mcap"
    record(path, records, dicts=True)
    s = kiv_inspect.inspect(path)

    # Each latency's percentiles are those of its finite values; NaN and the infinities are counted beside them.
    for stats, values in ((s.stages["policy"], [r["latency_stages"]["policy"] for r in records]),
                          (s.guards["joint_limits"], [r["latency_guards"]["joint_limits"] for r in records]),
                          (s.layer_latency["L1"], [r["latency_layers"]["L1"] for r in records])):
        finite = [v for v in values if math.isfinite(v)]
        assert (stats.count, stats.nan, stats.infinite) == (
            len(finite), sum(map(math.isnan, values)), sum(map(math.isinf, values)))
        assert stats.nan and stats.infinite, "each should hold both"
        assert stats.percentiles[50] == pytest.approx(statistics.median(finite))
        assert stats.percentiles[99] == pytest.approx(np.percentile(finite, 99))
        assert stats.max == max(finite)

    # Each float field that held one, with the cycles that did and the first of them.
    expected = {}
    for cycle_id, (field, _) in enumerate(placed):
        expected.setdefault(field, [0, cycle_id])[0] += 1
    assert {name: [n.cycles, n.first_cycle_id] for name, n in s.non_finite.items()} == expected
    assert s.non_finite_cycles == len(records)

    code, out, _ = run([path], capsys)
    assert code == 0
    lines = out.splitlines()
    policy = s.stages["policy"]
    row = next(line for line in lines if line.startswith("policy ")).split()
    assert row[1:5] == [str(policy.count), f"({policy.nan}", "NaN,", f"{policy.infinite}"] and row[5] == "inf)"
    assert [float(cell) for cell in row[6:]] == pytest.approx(
        [policy.percentiles[q] for q in (50, 90, 99)] + [policy.max], abs=5e-4)
    line = next(line for line in lines if line.startswith("non-finite"))
    assert line.startswith(f"non-finite   {len(records)} cycles hold NaN or an infinity: latency_stages 6 "
                           "(first in cycle 0), obs_joint_positions 6 (first in cycle 1)")


def _clocks(cycle_clock, frame_clock):
    """module_records(30, True) with their cycle and frame times through the clocks given."""
    records = module_records(30, True)
    for r in records:
        r["image_data"][0]["timestamp"] = frame_clock(r["image_data"][0]["timestamp"])
        r["obs_timestamp"] = cycle_clock(r["obs_timestamp"])
    return records


def _monotonic(t):
    return t - 1_700_000_000.0 + 86_400.5  # a day and a half-second since boot


SECONDS = {  # the cycles' clock, the frames' clock, the clock lines of the summary
    "one clock": (float, float, []),
    "frames on time.monotonic()": (float, _monotonic, ["clock        camera wrist: its frames lie -1,699,913,599.364 s "
                                                       "from the nearest cycle (median; more than 2 s): the frames' "
                                                       "clock is not the cycles'"]),
    "frames three seconds late": (float, lambda t: t + 3.0, ["clock        camera wrist: its frames lie +2.856 s from "
                                                             "the nearest cycle (median; more than 2 s): the frames' "
                                                             "clock is not the cycles'"]),
    "cycles in nanoseconds": (lambda t: t * 1e9, float, [
        "clock        30 cycles have an obs_timestamp far from seconds since the epoch (cycle 0: 1.7e+18): "
        "milliseconds or nanoseconds passed as seconds? Their times are not those of the run",
        "clock        camera wrist: its frames lie -16,746,744,073.574 s from the nearest cycle (median; more than "
        "2 s): the frames' clock is not the cycles'"]),
    "cycles in milliseconds, one NaN": (lambda t: math.nan if t == 1_700_000_000.0 else t * 1e3, lambda t: t * 1e3, [
        "clock        30 cycles have an obs_timestamp far from seconds since the epoch (cycle 0: nan): "
        "milliseconds or nanoseconds passed as seconds? Their times are not those of the run"]),
}


@pytest.mark.parametrize("case", SECONDS)
def test_the_summary_says_when_times_are_not_one_clock_of_seconds(tmp_path, capsys, case):
    cycle_clock, frame_clock, expected = SECONDS[case]
    path = tmp_path / "clocks.mcap"
    record(path, _clocks(cycle_clock, frame_clock), dicts=True)
    code, out, _ = run([path], capsys)
    assert code == 0
    assert [line for line in out.splitlines() if line.startswith("clock")] == expected


def test_the_frames_clock_is_judged_by_the_median_of_a_sample_over_the_whole_recording():
    from kiv_inspect.summary import FRAME_SAMPLE, Collector

    collector = Collector()
    n = 5 * FRAME_SAMPLE + 7
    for i in range(n):
        t = 1_000_000_000 * i  # a cycle a second
        collector.add_cycle(kiv_inspect.Cycle(i, t, {"obs_timestamp": i}))
        # Two cameras that leave the cycles' clock part of the way: one after 60% of its frames, one after 40%.
        for camera, share in (("mostly right", 0.6), ("mostly wrong", 0.4)):
            off = i >= n * share
            collector.add_frame(Frame(camera, i, t + (10 ** 15 if off else 4_000_000), {}))
    sample = collector.frame_times["mostly right"].values
    assert FRAME_SAMPLE // 2 < len(sample) <= FRAME_SAMPLE
    # Evenly spread from the first frame to the last few.
    assert sample[0] == 4_000_000 and len({b - a for a, b in zip(sample[:-1], sample[1:]) if b - a < 10 ** 14}) == 1
    assert sample[-1] > 10 ** 15 + 1_000_000_000 * (n - 2 * n // len(sample))
    ending = SimpleNamespace(complete=True, note=None)
    recording = SimpleNamespace(path="x", profile="kiv", library="", ending=ending, undecodable={}, other_topics={})
    summary = collector.summary(recording)
    assert summary.cameras["mostly right"].clock_offset == 4_000_000
    assert list(summary.other_clocks()) == ["mostly wrong"]
    assert summary.other_clocks()["mostly wrong"] > 10 ** 14


def test_frames_are_written_as_jpeg_files(with_images, tmp_path, capsys):
    directory = tmp_path / "frames"
    code, out, _ = run([with_images.path, "--frames", directory], capsys)
    assert code == 0
    assert f"wrote {len(with_images.frames)} frames to {directory}" in out
    expected = {}
    for camera, _, frame in with_images.frames:
        seconds, nanos = divmod(ns(frame["timestamp"]), 1_000_000_000)
        expected[f"{camera}_{seconds}.{nanos:09d}.jpg"] = frame
    assert sorted(os.listdir(directory)) == sorted(expected)
    for name, frame in expected.items():
        assert (directory / name).read_bytes() == frame["data"]
        with Image.open(directory / name) as image:
            assert (image.format, image.size) == ("JPEG", (frame["width"], frame["height"]))


def test_frames_never_overwrite_each_other(tmp_path):
    # Both names map to the same file name; the second must not replace the first.
    writer = FrameWriter(tmp_path)
    for camera, shade in (("arm/left", 10), ("arm_left", 200), ("arm/left", 90)):
        data = jpeg(8, 8, (shade, shade, shade))
        writer.add_frame(Frame(camera, 0, 1_500_000_000, {"data": data, "width": 8, "height": 8}))
    names = sorted(os.listdir(tmp_path))
    assert names == ["arm_left_1.500000000-1.jpg", "arm_left_1.500000000-2.jpg", "arm_left_1.500000000.jpg"]
    assert len({(tmp_path / n).read_bytes() for n in names}) == 3


@pytest.mark.parametrize("kind", ["with images", "cut short", "no cycles", "many cycles"])
def test_plot_is_a_png_image(with_images, tmp_path, capsys, kind):
    if kind == "with images":
        path = with_images.path
    elif kind == "cut short":
        path = cut(with_images.path, tmp_path / "cut.mcap", sum(chunk_spans(with_images.path)[12]) // 2)
    elif kind == "no cycles":
        path = write_recording(tmp_path / "empty.mcap", cycles=0).path
    else:  # more cycles than the plot draws one by one
        path = write_recording(tmp_path / "long.mcap", cycles=MAX_POINTS + 100, dropped={50}).path
    png = tmp_path / "plot.png"
    code, out, _ = run([path, "--plot", png], capsys)
    assert code == 0 and f"wrote plot to {png}" in out
    with Image.open(png) as image:
        assert image.format == "PNG"
        assert 800 <= image.size[0] <= 3000 and 400 <= image.size[1] <= 2000
        # Not a blank canvas: lines and marks in several colours.
        assert len(image.convert("RGB").getcolors(maxcolors=1 << 16) or range(1 << 16)) > 20


def _not_mcap(tmp_path):
    path = tmp_path / "notes.mcap"
    path.write_text("cycle_id,obs_timestamp\n1,2.0\n")
    return path


def _empty(tmp_path):
    path = tmp_path / "empty.mcap"
    path.write_bytes(b"")
    return path


ERRORS = {
    "missing file": (lambda tmp_path, src: tmp_path / "absent.mcap", "no such file"),
    "directory": (lambda tmp_path, src: tmp_path, "is a directory"),
    "not MCAP": (lambda tmp_path, src: _not_mcap(tmp_path), "not an MCAP file"),
    "empty file": (lambda tmp_path, src: _empty(tmp_path), "not an MCAP file"),
    "other profile": (
        lambda tmp_path, src: write_recording(tmp_path / "other.mcap", cycles=2, profile="ros2").path,
        "not a kiv recording (profile 'ros2'",
    ),
    "only the magic": (lambda tmp_path, src: cut(src, tmp_path / "magic.mcap", 8), "cut short before its header"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_are_one_line_and_exit_code_2(without_images, tmp_path, capsys, case):
    make, message = ERRORS[case]
    path = make(tmp_path, without_images.path)
    jsonl = tmp_path / "out.jsonl"
    code, out, err = run([path, "--jsonl", jsonl], capsys)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("kiv-inspect: error: ") and message in err
    assert not jsonl.exists()


def test_unwritable_output_is_an_error(without_images, tmp_path, capsys):
    target = tmp_path / "no" / "such" / "dir" / "out.jsonl"
    code, out, err = run([without_images.path, "--jsonl", target], capsys)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and "cannot write" in err


@pytest.mark.parametrize("option", ["--jsonl", "--plot"])
def test_the_recording_is_never_an_output(without_images, tmp_path, capsys, option):
    path = cut(without_images.path, tmp_path / "run.mcap", os.path.getsize(without_images.path))
    before = path.read_bytes()
    code, out, err = run([path, option, tmp_path / "." / "run.mcap"], capsys)
    assert code == 2 and out == "" and "is the recording itself" in err
    assert path.read_bytes() == before


@pytest.mark.parametrize("command", [["kiv-inspect"], ["python", "-m", "kiv_inspect"]])
def test_installed_commands(without_images, command):
    bindir = Path(sys.executable).parent
    argv = [str(bindir / command[0])] if command[0] == "kiv-inspect" else [sys.executable, *command[1:]]
    done = subprocess.run([*argv, str(without_images.path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "status       complete" in done.stdout
    missing = subprocess.run([*argv, str(without_images.path) + ".absent"], capture_output=True, text=True, timeout=120)
    assert missing.returncode == 2 and missing.stderr.startswith("kiv-inspect: error: ")


# Recordings made by the module's own recorder.


@pytest.mark.parametrize("images", [False, True], ids=["without images", "with images"])
def test_recording_made_by_the_module(tmp_path, capsys, images):
    path = tmp_path / "module.mcap"
    records = module_records(25, images)
    assert record(path, records) == list(range(25))

    s = kiv_inspect.inspect(path)
    assert (s.cycles, s.first_sequence, s.last_sequence, s.gaps) == (25, 0, 24, [])
    assert {name: c.count for name, c in s.cameras.items()} == ({"wrist": 25} if images else {})
    code, _, _ = run([path, "--jsonl", tmp_path / "m.jsonl", "--frames", tmp_path / "frames"], capsys)
    assert code == 0
    assert [json.loads(line) for line in (tmp_path / "m.jsonl").read_text().splitlines()] == records
    assert len(os.listdir(tmp_path / "frames")) == (25 if images else 0)


def test_recording_of_a_killed_module_process(tmp_path):
    path = tmp_path / "killed.mcap"
    record_and_kill(path, 20)
    s = kiv_inspect.inspect(path)
    assert (s.complete, s.cycles, s.gaps) == (False, 20, [])
    assert "cut short" in s.note


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_many_recordings_are_summarised_in_order(with_images, without_images, tmp_path, jobs):
    notes = _not_mcap(tmp_path)
    argv = [with_images.path, notes, without_images.path, with_images.path, "--each", "--jobs", jobs]
    done = subprocess.run([str(Path(sys.executable).parent / "kiv-inspect"), *map(str, argv)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 2
    assert done.stderr == f"kiv-inspect: error: {notes}: not an MCAP file\n"
    heads = [line.split()[1] for line in done.stdout.splitlines() if line.startswith("recording ")]
    assert heads == [str(with_images.path), str(without_images.path), str(with_images.path)]
    assert done.stdout.count("status       complete") == 3
