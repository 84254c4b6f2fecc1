"""kiv-inspect over a series: the files a recording split by time or size
writes, read as one run, whatever order they are given in; what it says of
missing files, a cut last file and files that may be of another run; loose
files of different recordings; and a series as one recording in --parquet."""

import json
import os
import re
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest
from PIL import Image

import kiv_inspect
from kiv_inspect.cli import main

from module_recordings import module_records, record, record_and_kill
from recording import read_recording, series_files

SPLIT = 0.1  # ten cycles a file at 100 Hz
CYCLES = 60


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def shuffled(files):
    """The files in an order that is not theirs: odd indices first, each half backwards."""
    return [*files[1::2][::-1], *files[::2][::-1]]


@pytest.fixture(scope="module")
def day(tmp_path_factory):
    """The module's records, with frames, recorded as a series and, for
    comparison, as one file."""
    directory = tmp_path_factory.mktemp("series")
    records = module_records(CYCLES, True)
    path = directory / "runs" / "day.mcap"
    path.parent.mkdir()
    assert record(path, records, split_seconds=SPLIT) == list(range(CYCLES))
    plain = directory / "plain" / "day.mcap"
    plain.parent.mkdir()
    record(plain, records)
    files = series_files(path)
    assert len(files) >= 5
    return SimpleNamespace(path=path, files=files, plain=plain, records=records)


def copy(files, directory):
    directory.mkdir(exist_ok=True)
    for f in files:
        shutil.copy2(f, directory)
    return [directory / Path(f).name for f in files]


SAME = ("cycles", "first_time", "last_time", "first_sequence", "last_sequence", "gaps", "dropped", "out_of_order",
        "violation_cycles", "clamp_cycles", "fallbacks", "layers", "stages", "layer_latency", "guards", "cameras",
        "non_finite", "far_timestamps")


def test_a_series_reads_as_the_one_file_it_would_have_been(day, capsys):
    s = kiv_inspect.inspect(shuffled(day.files))
    plain = kiv_inspect.inspect(day.plain)
    assert {f: getattr(s, f) for f in SAME} == {f: getattr(plain, f) for f in SAME}
    assert (s.cycles, s.gaps, s.complete, s.path) == (CYCLES, [], True, str(day.path))
    assert [p.index for p in s.series.parts] == list(range(len(day.files)))

    code, out, err = run(shuffled(day.files), capsys)
    assert (code, err) == (0, "")
    last = len(day.files) - 1
    assert out.splitlines()[:3] == [
        f"recording    {day.path}: a series, files 0000-{last:04d} ({len(day.files)} files), split every 0.1 s",
        "status       complete",
        "writer       profile kiv, library kiv-loopback-writer/1.0",
    ]
    assert "dropped      none (no gaps in sequence numbers)" in out.splitlines()
    assert not any(line.startswith(("series ", "files ")) for line in out.splitlines())


def test_every_output_covers_the_whole_run(day, tmp_path, capsys):
    outputs = {"--jsonl": tmp_path / "run.jsonl", "--frames": tmp_path / "frames", "--export": tmp_path / "view.mcap",
               "--plot": tmp_path / "run.png"}
    code, out, err = run([*shuffled(day.files), *(a for o in outputs.items() for a in o)], capsys)
    assert (code, err) == (0, "")
    assert [json.loads(line) for line in outputs["--jsonl"].read_text().splitlines()] == day.records
    with Image.open(outputs["--plot"]) as image:
        assert image.format == "PNG"

    # The same frames and the same viewer copy as the one file's, but for where they came from.
    plain = {o: tmp_path / "plain" / Path(p).name for o, p in outputs.items() if o in ("--frames", "--export")}
    (tmp_path / "plain").mkdir()
    assert run([day.plain, *(a for o in plain.items() for a in o)], capsys)[0] == 0
    assert sorted(os.listdir(outputs["--frames"])) == sorted(os.listdir(plain["--frames"]))
    assert len(os.listdir(outputs["--frames"])) == CYCLES
    view, view_plain = read_recording(outputs["--export"], json.loads), read_recording(plain["--export"], json.loads)
    assert [(m.topic, m.sequence, m.log_time, m.data) for m in view.messages] == [
        (m.topic, m.sequence, m.log_time, m.data) for m in view_plain.messages]
    assert len(view.on("/kiv/cycle")) == CYCLES
    [(name, about)] = view.metadata
    assert (name, about["source"], about["source_status"]) == ("kiv.export", str(day.path), "complete")
    assert about["source_files"].split("\n") == [str(f) for f in day.files]


def test_a_missing_file_is_a_gap_of_files_not_dropped_cycles(day, tmp_path, capsys):
    files = copy(day.files, tmp_path / "runs")
    gone = read_recording(files[2]).on("/kiv/cycle")
    files[2].unlink()
    del files[2]
    s = kiv_inspect.inspect(files)
    assert (s.complete, s.cycles, s.gaps, s.dropped) == (False, CYCLES - len(gone), [], 0)
    assert s.unread == [(gone[0].sequence, gone[-1].sequence)]
    assert s.note == "file 0002 of the series missing"
    code, out, _ = run(files, capsys)
    assert code == 0
    lines = out.splitlines()
    assert lines[0].endswith(f"a series, files 0000-{len(files):04d} ({len(files)} files), split every 0.1 s")
    assert lines[1:2] == ["status       every file given is complete"]
    assert lines[2:4] == ["files        1 missing: 0002",
                          f"not read     {len(gone)} cycles (sequence numbers {gone[0].sequence}-{gone[-1].sequence}) "
                          "in files missing or not complete; not counted as dropped"]
    assert "dropped      none (no gaps in sequence numbers)" in lines
    code, out, _ = run([*files, "--plot", tmp_path / "gap.png"], capsys)
    assert code == 0
    with Image.open(tmp_path / "gap.png") as image:
        assert image.format == "PNG"


def test_the_files_of_a_kept_window_begin_where_they_begin(day, capsys):
    # keep_files deletes the oldest: a series may start at any index.
    code, out, _ = run(day.files[3:], capsys)
    assert code == 0
    last = len(day.files) - 1
    assert out.splitlines()[:2] == [
        f"recording    {day.path}: a series, files 0003-{last:04d} ({last - 2} files; files before 0003 not given), "
        "split every 0.1 s", "status       complete"]
    code, out, _ = run([day.files[4]], capsys)
    assert out.splitlines()[0] == (f"recording    {day.path}: a series, file 0004 (1 file; files before 0004 not "
                                   "given), split every 0.1 s")


def test_a_killed_series_is_read_as_far_as_its_last_file_goes(tmp_path, capsys):
    path = tmp_path / "killed.mcap"
    record_and_kill(path, 40, images=True, split_seconds=SPLIT)
    files = series_files(path)
    s = kiv_inspect.inspect(files)
    assert (s.complete, s.cycles, s.gaps, s.first_sequence, s.last_sequence) == (False, 40, [], 0, 39)
    assert s.cameras["wrist"].count == 40
    assert [p.complete for p in s.series.parts] == [True] * (len(files) - 1) + [False]
    code, out, _ = run([*files, "--jsonl", tmp_path / "killed.jsonl"], capsys)
    assert code == 0
    status = [line for line in out.splitlines() if line.startswith("status")]
    assert status == [f"status       {files[-1].name} (the last file): {s.series.parts[-1].note}"]
    assert "cut short" in status[0] and s.series.notes == []
    assert len((tmp_path / "killed.jsonl").read_text().splitlines()) == 40


def test_a_cut_file_that_other_files_follow_is_pointed_out(day, tmp_path, capsys):
    files = copy(day.files, tmp_path / "runs")
    whole, st = files[2].read_bytes(), files[2].stat()
    files[2].write_bytes(whole[:len(whole) // 2])
    os.utime(files[2], ns=(st.st_atime_ns, st.st_mtime_ns))  # as when it was written
    s = kiv_inspect.inspect(files)
    assert not s.complete and s.series.parts[2].note.startswith("cut short")
    assert s.series.notes == [f"day_0002.mcap is not complete, yet day_0003.mcap follows it (a file left by an "
                              "earlier run under the same name?)"]
    # The cycles lost with its end are not read, and not counted as dropped.
    cycles = read_recording(day.files[2]).on("/kiv/cycle")
    lost = CYCLES - s.cycles
    assert 0 < lost < len(cycles) and (s.gaps, s.dropped) == ([], 0)
    assert s.unread == [(cycles[-lost].sequence, cycles[-1].sequence)]
    code, out, _ = run(files, capsys)
    assert [line for line in out.splitlines() if line.startswith(("status", "series", "not read"))] == [
        f"status       day_0002.mcap: {s.series.parts[2].note}",
        f"not read     {lost} cycles (sequence numbers {cycles[-lost].sequence}-{cycles[-1].sequence}) in files "
        "missing or not complete; not counted as dropped",
        f"series       {s.series.notes[0]}"]


def test_a_last_file_killed_before_anything_was_written(day, tmp_path, capsys):
    # The recorder makes the next file at a split and writes it with its first cycle.
    files = copy(day.files, tmp_path / "runs")
    empty = files[0].parent / f"day_{len(files):04d}.mcap"
    empty.write_bytes(b"")
    code, out, err = run([*files, empty], capsys)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0].endswith(f"files 0000-{len(files):04d} ({len(files) + 1} files), split every 0.1 s")
    assert lines[1] == (f"status       {empty.name} (the last file): empty: the recording ended before anything of "
                        "it was written")
    assert f"cycles       {CYCLES} " in out and "dropped      none" in out


def _loose(day, tmp_path):
    return [day.plain, day.files[0]], (f"{day.plain} is a recording of its own; {day.files[0]} is file 0 of "
                                       "series 'day.mcap', split every 0.1 s")


def _two_recordings(day, tmp_path):
    other = tmp_path / "other.mcap"
    record(other, module_records(3, False))
    return [day.plain, other], f"{day.plain} is a recording of its own; {other} is a recording of its own"


def _two_series(day, tmp_path):
    night = tmp_path / "night.mcap"
    record(night, module_records(25, False), split_bytes=40_000)
    files = series_files(night)
    return [*day.files[:2], *files], (f"{day.files[0]} is file 0 of series 'day.mcap', split every 0.1 s; "
                                      f"{files[0]} is file 0 of series 'night.mcap', split every 40000 bytes")


def _other_options(day, tmp_path):
    # One name in one directory, split another way: the files of two recordings.
    (tmp_path / "other").mkdir()
    record(tmp_path / "other" / "day.mcap", module_records(30, False), split_seconds=0.2)
    files = copy(day.files[:2], tmp_path / "runs")
    moved = tmp_path / "runs" / "day_0007.mcap"
    shutil.copy(series_files(tmp_path / "other" / "day.mcap")[0], moved)
    return [*files, moved], (f"{files[0]} is file 0 of series 'day.mcap', split every 0.1 s; "
                             f"{moved} is file 0 of series 'day.mcap', split every 0.2 s")


NOT_ONE = {
    "a file of its own and a file of a series": _loose,
    "two files of their own": _two_recordings,
    "two series": _two_series,
    "one name, other split options": _other_options,
}


@pytest.mark.parametrize("case", NOT_ONE)
def test_files_of_different_recordings_are_an_error_unless_each(day, tmp_path, capsys, case):
    paths, said = NOT_ONE[case](day, tmp_path)
    first, second = said.split(" is ")[0], said.split("; ")[1].split(" is ")[0]
    code, out, err = run(paths, capsys)
    assert (code, out) == (2, "")
    assert err == (f"kiv-inspect: error: {first} and {second} are not files of one series ({said}); "
                   "--each reports each file on its own\n")
    with pytest.raises(kiv_inspect.InspectError, match="are not files of one series"):
        kiv_inspect.inspect(paths)

    code, out, err = run([*paths, "--each"], capsys)
    assert (code, err) == (0, "")
    heads = [line.split()[1].rstrip(":") for line in out.splitlines() if line.startswith("recording ")]
    assert heads == [str(p) for p in paths]


def test_two_files_of_one_index_are_refused_and_one_file_given_twice_is_read_once(day, tmp_path, capsys):
    files = copy(day.files, tmp_path / "runs")
    twin = files[0].parent / "day_copy.mcap"
    shutil.copy(files[1], twin)
    code, out, err = run([*files, twin], capsys)
    assert (code, out) == (2, "")
    assert err == f"kiv-inspect: error: {files[1]} and {twin} are both file 1 of series 'day.mcap'; give one of them\n"
    twin.unlink()
    code, out, err = run([*files, files[1], files[0].parent / "." / files[1].name], capsys)
    assert (code, err) == (0, "")
    assert f"cycles       {CYCLES} " in out and "out of order" not in out


def test_files_left_by_an_earlier_run_under_the_same_name_are_pointed_out(tmp_path, capsys):
    path = tmp_path / "day.mcap"
    # An earlier run, a cycle every 50 ms (two a file), left 20 files; this one, 1000 s later and a cycle every
    # 10 ms, wrote 5, over the first 5 of them.
    earlier = module_records(40, False)
    for i, r in enumerate(earlier):
        r["obs_timestamp"] = 1_700_000_000.0 + i * 0.05
    record(path, earlier, split_seconds=SPLIT)
    assert len(series_files(path)) == 20
    later = module_records(50, False)
    for r in later:
        r["obs_timestamp"] += 1000.0
    record(path, later, split_seconds=SPLIT)
    files = series_files(path)
    assert len(files) == 20
    this_run = [f for f in files if int(f.stem[-4:]) < 5]
    last, left = read_recording(this_run[-1]).on("/kiv/cycle"), read_recording(files[5]).on("/kiv/cycle")
    assert last[-1].sequence == 49 and left[0].sequence < 49, "the sequence numbers should go back"

    s = kiv_inspect.inspect(files)
    back = (last[0].log_time - left[0].log_time) / 1e9
    assert back > 900  # the 1000 s between the runs, less what lies between the two files
    assert s.series.notes == [
        f"day_0005.mcap does not go on from day_0004.mcap: sequence numbers 49 then {left[0].sequence} "
        "(a file left by an earlier run under the same name?)",
        f"day_0005.mcap begins {back:,.3f} s before day_0004.mcap began, by log time "
        "(a file left by an earlier run under the same name?)",
        "day_0005.mcap was last written before day_0004.mcap (a file left by an earlier run under the same name?)",
    ]
    # The sequence numbers start again from there, neither dropped nor out of order.
    assert (s.cycles, s.gaps, s.out_of_order) == (50 + sum(len(read_recording(f).on("/kiv/cycle")) for f in files[5:]),
                                                  [], 0)
    code, out, _ = run(files, capsys)
    assert code == 0
    assert [line for line in out.splitlines() if line.startswith("series ")] == [f"series       {n}" for n in
                                                                                  s.series.notes]


def test_parquet_takes_a_series_as_one_recording_beside_loose_files(day, tmp_path, capsys):
    pytest.importorskip("pyarrow")
    pytest.importorskip("msgspec")
    from test_parquet import read_table

    other = tmp_path / "robot-b.mcap"
    record(other, module_records(7, False))
    killed = tmp_path / "killed.mcap"
    record_and_kill(killed, 25, split_seconds=SPLIT)
    given = [*shuffled(day.files), other, *series_files(killed)]
    code, out, err = run([*given, "--parquet", tmp_path / "out", "--jobs", "2"], capsys)
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == (f"exported day ({day.path}, {len(day.files)} files): {CYCLES} cycles, {CYCLES * 12} guard "
                        f"results, {CYCLES * 22} latencies, {CYCLES} frames")
    assert lines[1].startswith(f"exported robot-b ({other}): 7 cycles")
    assert lines[2].startswith(f"exported killed ({killed}, ") and "(as far as it reads: killed_00" in lines[2]
    assert lines[-1].startswith("exported 3 of 3 recordings to ")

    cycles = read_table(tmp_path / "out", "cycles")
    by_name = {}
    for row in cycles:
        by_name.setdefault(row["recording"], []).append(row["sequence"])
    assert {n: sorted(q) for n, q in by_name.items()} == {
        "day": list(range(CYCLES)), "robot-b": list(range(7)), "killed": list(range(25))}
    rows = {r["recording"]: r for r in read_table(tmp_path / "out", "recordings")}
    assert (rows["day"]["source"], rows["day"]["complete"], rows["day"]["status"]) == (str(day.path), True, "complete")
    assert rows["killed"]["complete"] is False and "cut short" in rows["killed"]["status"]
    assert rows["day"]["frames"] == CYCLES

    # With --each, every file is a recording of its own, named by its file.
    code, out, err = run([*day.files[:2], "--each", "--parquet", tmp_path / "each"], capsys)
    assert (code, err) == (0, "")
    assert {r["recording"] for r in read_table(tmp_path / "each", "recordings")} == {"day_0000", "day_0001"}


def test_sql_over_the_files_of_a_series(day, capsys):
    pytest.importorskip("duckdb")
    code, out, err = run([*day.files, "--sql", "SELECT recording, count(*) AS n FROM cycles GROUP BY ALL", "--csv"],
                         capsys)
    assert (code, err) == (0, "")
    assert out.splitlines() == ["recording,n", f"day,{CYCLES}"]


def test_a_series_may_not_share_its_name_with_a_recording_in_one_dataset(day, tmp_path, capsys):
    pytest.importorskip("pyarrow")
    pytest.importorskip("msgspec")
    code, out, err = run([*day.files, day.plain, "--parquet", tmp_path / "out"], capsys)
    assert (code, out) == (2, "")
    assert err == (f"kiv-inspect: error: {day.path} and {day.plain}: both are recording 'day' in a dataset; "
                   "give one another name\n")


def test_a_series_record_without_an_index_is_an_error(tmp_path, capsys):
    from mcap.writer import Writer

    path = tmp_path / "odd_0000.mcap"
    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start(profile="kiv", library="kiv-loopback-writer/1.0")
        writer.add_metadata("kiv.series", {"series": "odd.mcap", "index": "first"})
        writer.finish()
    code, out, err = run([path], capsys)
    assert (code, out) == (2, "")
    assert re.fullmatch(r"kiv-inspect: error: .*odd_0000\.mcap: its 'kiv\.series' record gives no index \('first'\)\n",
                        err)
