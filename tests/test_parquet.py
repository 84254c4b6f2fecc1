"""`kiv-inspect --parquet` and `--sql`: recordings of the module as tables, read back by other engines."""

import csv
import importlib.util
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("msgspec")
duckdb = pytest.importorskip("duckdb")
import pyarrow.dataset as ds  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

from kiv_inspect import dataset  # noqa: E402
from kiv_inspect.cli import main  # noqa: E402

from module_recordings import module_records, non_finite_records, record, record_and_kill  # noqa: E402
from recording import read_cut_recording, read_recording  # noqa: E402
from synthetic_recordings import cut, write_recording  # noqa: E402

ODD = "odd name=1%#?"
# A partition value: no character a path or a reader takes for another meaning, but as %XX.
SAFE = r"(?:[^\x00-\x1f\"#%'*/:=?\\{\[\]^\x7f]|%[0-9A-F]{2})*"
CYCLE_KEYS = ("cycle_id", "obs_timestamp", "has_violation", "has_clamp", "violated_layer_mask", "clamped_layer_mask",
              "active_task", "was_clamped", "fallback_triggered", "active_context", "context_severity",
              "config_version", "failure_type")
GUARD_KEYS = ("cycle_id", "timestamp", "guard_name", "event_class", "layer", "decision", "decision_name", "reason",
              "latency_ms", "is_violation", "is_clamp", "fault_source")
LATENCY = (("stage", "latency_stages"), ("layer", "latency_layers"), ("guard", "latency_guards"))


def fleet_records(n, images, release_at=None):
    """The module's records, with a release (config_version 3 -> 4) and safe stops along the way."""
    records = module_records(n, images)
    for r in records:
        if release_at is not None and r["cycle_id"] >= release_at:
            r["config_version"] = 4
        if r["cycle_id"] % 7 == 3:
            r["fallback_triggered"] = "safe_stop"
    return records


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Recordings made by the module: two robots, a numeric-looking name, a
    name that is no safe path component, and one cut short by a kill. Maps
    each recording's name to its path, what the official reader reads in it
    and the records the module was given."""
    directory = tmp_path_factory.mktemp("runs")
    made = {
        "robot-a_2023-11-14": (fleet_records(30, True, release_at=15), True),
        "robot-b_2023-11-14": (fleet_records(20, False), True),
        "0042": (fleet_records(12, False), True),
        ODD: (fleet_records(5, True), True),
    }
    runs = {}
    for name, (records, _) in made.items():
        path = directory / f"{name}.mcap"
        assert record(path, records) == list(range(len(records)))
        runs[name] = (path, read_recording(path), records)
    killed = directory / "robot-c_2023-11-15.mcap"
    record_and_kill(killed, 15, images=True)
    runs["robot-c_2023-11-15"] = (killed, read_cut_recording(killed), module_records(15, True))
    return runs


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def exported(runs, tmp_path_factory):
    """The runs exported in one call, two jobs at once."""
    out = tmp_path_factory.mktemp("fleet") / "dataset"
    capture = io.StringIO()
    sys.stdout, saved = capture, sys.stdout
    try:
        code = main([*(str(p) for p, _, _ in runs.values()), "--parquet", str(out), "--jobs", "2"])
    finally:
        sys.stdout = saved
    assert code == 0
    return out, capture.getvalue()


def expected_rows(runs):
    """Every row each table must hold, from the recordings as the official reader reads them."""
    rows = {table: [] for table in ("cycles", "guards", "latency", "frames")}
    for name, (_, rec, _) in runs.items():
        for m in rec.on("/kiv/cycle"):
            r = m.data
            keys = {"recording": name, "sequence": m.sequence, "log_time": m.log_time}
            rows["cycles"].append({**keys, "publish_time": m.publish_time, **{k: r[k] for k in CYCLE_KEYS},
                                   "fallback": bool(r["fallback_triggered"])})
            for g in r["guard_results"]:
                rows["guards"].append({**keys, **{k: g[k] for k in GUARD_KEYS}, "metadata": g["metadata"]})
            for kind, key in LATENCY:
                for stage, ms in r[key].items():
                    rows["latency"].append({**keys, "kind": kind, "name": stage, "ms": ms})
        for m in rec.on("/kiv/images/wrist"):
            f = m.data
            rows["frames"].append({"recording": name, "sequence": m.sequence, "log_time": m.log_time,
                                   "publish_time": m.publish_time, "camera": "wrist", "timestamp": f["timestamp"],
                                   "width": f["width"], "height": f["height"], "size": len(f["data"])})
    return rows


def read_table(out, table):
    """A table's rows read back with pyarrow.dataset, `recording` as the partition's string."""
    partitioning = ds.partitioning(pa.schema([("recording", pa.string())]), flavor="hive")
    data = ds.dataset(out / table, format="parquet", partitioning=partitioning).to_table()
    columns = {}
    for name in data.column_names:
        column = data.column(name)
        if pa.types.is_timestamp(column.type):
            column = column.cast(pa.int64())
        elif isinstance(column.type, pa.ExtensionType):
            column = pa.chunked_array([c.storage for c in column.chunks], column.type.storage_type)
        columns[name] = column.to_pylist()
    rows = [dict(zip(columns, values)) for values in zip(*columns.values())]
    if table == "guards":
        for row in rows:
            row["metadata"] = json.loads(row["metadata"])
    return rows


def counted(rows):
    return Counter(json.dumps(row, sort_keys=True) for row in rows)


@pytest.mark.parametrize("table", ["cycles", "guards", "latency", "frames"])
def test_every_row_once_with_its_values(runs, exported, table):
    out, _ = exported
    expected = expected_rows(runs)[table]
    assert expected, "the fixture should give every table rows"
    got = read_table(out, table)
    assert counted(got) == counted(expected)


def test_the_rows_are_the_records_the_module_was_given(runs, exported):
    out, _ = exported
    by_key = {(r["recording"], r["sequence"]): r for r in read_table(out, "cycles")}
    assert len(by_key) == sum(len(records) for _, _, records in runs.values())
    for name, (_, _, records) in runs.items():
        for sequence, original in enumerate(records):
            row = by_key[(name, sequence)]
            assert {k: row[k] for k in CYCLE_KEYS} == {k: original[k] for k in CYCLE_KEYS}
            assert row["log_time"] == round(original["obs_timestamp"] * 1e9)


def test_layout_types_and_row_groups(runs, exported):
    out, stdout = exported
    names = {p.name for p in (out / "cycles").iterdir()}
    assert names == {"recording=" + dataset.escape(n) for n in runs}
    assert "recording=odd name%3D1%25%23%3F" in names
    for table in dataset.TABLES:
        for name in runs:
            part = out / table / ("recording=" + dataset.escape(name)) / "part-0.parquet"
            metadata = pq.ParquetFile(part).metadata
            for g in range(metadata.num_row_groups):
                group = metadata.row_group(g)
                assert group.num_rows <= dataset.ROW_GROUP_ROWS
                assert {group.column(c).compression for c in range(group.num_columns)} == {"ZSTD"}
        # No hidden or temporary files are left beside the parts.
        assert all(f.name == "part-0.parquet" for f in (out / table).rglob("*") if f.is_file())
    schema = pq.read_schema(out / "cycles" / "recording=0042" / "part-0.parquet")
    assert "recording" not in schema.names
    assert schema.field("log_time").type == pa.timestamp("ns", tz="UTC")
    assert schema.field("cycle_id").type == pa.uint64()
    assert schema.field("obs_timestamp").type == pa.float64()
    guards = pq.read_schema(out / "guards" / "recording=0042" / "part-0.parquet")
    assert guards.field("is_violation").type == pa.bool_() and guards.field("layer").type == pa.int64()
    assert guards.field("metadata").type == pa.json_(pa.string())

    lines = stdout.splitlines()
    cut_line = next(line for line in lines if line.startswith("exported robot-c_2023-11-15 "))
    assert "15 cycles" in cut_line and "as far as it reads: cut short" in cut_line
    assert lines[-1].startswith(f"exported {len(runs)} of {len(runs)} recordings to ")


def test_the_recordings_table_says_which_was_cut_short(runs, exported):
    out, _ = exported
    rows = {r["recording"]: r for r in read_table(out, "recordings")}
    assert set(rows) == set(runs)
    for name, (path, rec, _) in runs.items():
        row = rows[name]
        assert row["complete"] == rec.complete
        assert ("cut short" in row["status"]) == (not rec.complete)
        assert row["cycles"] == len(rec.on("/kiv/cycle"))
        assert row["frames"] == len(rec.on("/kiv/images/wrist"))
        assert row["source"] == str(path)


def sql(argv, capsys):
    code, out, err = run(["--sql", *argv], capsys)
    assert (code, err) == (0, ""), err
    return out


def test_duckdb_reads_the_same(runs, exported, capsys):
    out, _ = exported
    expected = expected_rows(runs)
    text = sql(["SELECT recording, count(*) AS n, sum(ms) AS total FROM latency GROUP BY ALL ORDER BY ALL",
                out, "--csv"], capsys)
    rows = list(csv.DictReader(io.StringIO(text)))
    want = Counter()
    total = Counter()
    for row in expected["latency"]:
        want[row["recording"]] += 1
        total[row["recording"]] += row["ms"]
    assert {r["recording"]: int(r["n"]) for r in rows} == want
    for r in rows:
        assert float(r["total"]) == pytest.approx(total[r["recording"]])

    for table in ("cycles", "guards", "frames"):
        text = sql([f"SELECT recording, count(*) AS n FROM {table} GROUP BY ALL", out, "--csv"], capsys)
        counts = Counter(row["recording"] for row in expected[table])
        assert {r["recording"]: int(r["n"]) for r in csv.DictReader(io.StringIO(text))} == counts
    # A name of digits stays a string, with its leading zeros.
    text = sql(["SELECT DISTINCT recording, typeof(recording) AS t FROM cycles WHERE recording LIKE '00%'",
                out, "--csv"], capsys)
    assert text.splitlines()[1:] == ["0042,VARCHAR"]
    # Times keep their nanoseconds.
    first = min(r["log_time"] for r in expected["cycles"])
    text = sql(["SELECT min(epoch_ns(log_time)) FROM cycles", out, "--csv"], capsys)
    assert int(text.splitlines()[1]) == first


def test_polars_reads_the_same(runs, exported):
    pl = pytest.importorskip("polars")
    out, _ = exported
    frame = pl.scan_parquet(out / "guards" / "**" / "*.parquet", hive_partitioning=True,
                            hive_schema={"recording": pl.String}).group_by("recording").agg(
        pl.len().alias("n"), pl.col("is_violation").sum().alias("violations")).collect()
    got = {r["recording"]: (r["n"], r["violations"]) for r in frame.to_dicts()}
    want = Counter()
    violations = Counter()
    for row in expected_rows(runs)["guards"]:
        want[row["recording"]] += 1
        violations[row["recording"]] += row["is_violation"]
    assert got == {name: (want[name], violations[name]) for name in want}


def test_sql_prints_a_table(exported, capsys):
    out, _ = exported
    text = sql(["SELECT recording, count(*) AS cycles FROM cycles WHERE recording IN ('0042', 'robot-a_2023-11-14') "
                "GROUP BY ALL ORDER BY ALL", out], capsys)
    assert text.splitlines() == [
        "recording           cycles",
        "------------------  ------",
        "0042                    12",
        "robot-a_2023-11-14      30",
        "(2 rows)",
    ]


def test_sql_over_recordings_exports_them_first(runs, tmp_path, capsys):
    paths = [runs[name][0] for name in ("0042", "robot-c_2023-11-15")]
    code, out, err = run([*paths, "--sql", "SELECT recording, count(*) FROM guards GROUP BY ALL ORDER BY ALL",
                          "--csv"], capsys)
    assert code == 0
    assert out.splitlines() == ["recording,count_star()", "0042,144", "robot-c_2023-11-15,180"]
    # The cut recording is noted on stderr, where it does not mix with the result.
    assert err.count("\n") == 1 and "robot-c_2023-11-15.mcap: cut short" in err


@pytest.mark.parametrize("query, message", [
    ("SELECT nope FROM cycles", "--sql: Binder Error"),
    ("SELECT * FROM nowhere", "nowhere"),
])
def test_sql_errors_are_one_line(exported, capsys, query, message):
    out, _ = exported
    code, stdout, err = run(["--sql", query, out], capsys)
    assert (code, stdout) == (2, "")
    assert err.count("\n") == 1 and err.startswith("kiv-inspect: error: ") and message in err


def test_rows_are_written_in_bounded_row_groups(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(dataset, "ROW_GROUP_ROWS", 100)
    monkeypatch.setattr(dataset, "BATCH_CYCLES", 16)
    source = write_recording(tmp_path / "long.mcap", cycles=90).path
    code, _, _ = run([source, "--parquet", tmp_path / "out", "--jobs", "1"], capsys)
    assert code == 0
    for table, rows in (("cycles", 90), ("guards", 90 * 12), ("latency", 90 * 22)):
        metadata = pq.ParquetFile(tmp_path / "out" / table / "recording=long" / "part-0.parquet").metadata
        sizes = [metadata.row_group(g).num_rows for g in range(metadata.num_row_groups)]
        assert sum(sizes) == rows
        assert max(sizes) < 100 + 16 * 22  # one batch past the bound at most
        assert len(sizes) >= rows // (100 + 16 * 22)


def test_values_that_stray_from_the_schema_are_null_not_fatal(tmp_path, capsys):
    def edit(record):
        record["config_version"] = "three"  # a string where a number belongs
        record["latency_stages"]["policy"] = float("nan")
        record["guard_results"][0]["layer"] = -1
    source = write_recording(tmp_path / "odd.mcap", cycles=3, edit=edit).path
    code, _, err = run([source, "--parquet", tmp_path / "out"], capsys)
    assert (code, err) == (0, "")
    cycles = read_table(tmp_path / "out", "cycles")
    assert [r["config_version"] for r in cycles] == [None] * 3
    assert [r["cycle_id"] for r in cycles] == [0, 1, 2]
    latency = read_table(tmp_path / "out", "latency")
    policy = [r["ms"] for r in latency if r["name"] == "policy"]
    assert len(policy) == 3 and all(v != v for v in policy)  # NaN stays a float
    guards = read_table(tmp_path / "out", "guards")
    assert sorted(r["layer"] for r in guards if r["guard_name"] == "joint_limits") == [-1] * 3


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def test_nan_and_infinities_stay_floats(tmp_path, capsys):
    records, placed = non_finite_records(24)
    records[5]["obs_timestamp"] = math.nan  # logged at 0
    records[7]["image_data"] = [{"camera_name": "wrist", "timestamp": math.nan, "width": 2, "height": 2,
                                 "data": b"\xff\xd8"}]
    source = tmp_path / "flaky.mcap"
    record(source, records, dicts=True)
    code, _, err = run([source, "--parquet", tmp_path / "out"], capsys)
    assert (code, err) == (0, "")

    cycles = {r["sequence"]: r for r in read_table(tmp_path / "out", "cycles")}
    assert math.isnan(cycles[5]["obs_timestamp"]) and cycles[5]["log_time"] == 0
    latency = {(r["sequence"], r["kind"], r["name"]): r["ms"] for r in read_table(tmp_path / "out", "latency")}
    guards = {(r["sequence"], r["guard_name"]): r for r in read_table(tmp_path / "out", "guards")}
    kept = 0
    for i, r in enumerate(records):
        for kind, key in LATENCY:
            for name, ms in r[key].items():
                assert _same(latency[(i, kind, name)], ms), (i, kind, name)
                kept += not math.isfinite(ms)
        for g in r["guard_results"]:
            row = guards[(i, g["guard_name"])]
            assert _same(row["latency_ms"], g["latency_ms"]) and _same(row["timestamp"], g["timestamp"])
            kept += not (math.isfinite(g["latency_ms"]) and math.isfinite(g["timestamp"]))
    assert kept == sum(field.startswith(("latency_", "guard_results")) for field, _ in placed)
    assert {v for k, v in latency.items() if not math.isfinite(v) and not math.isnan(v)} == {math.inf, -math.inf}
    [frame] = read_table(tmp_path / "out", "frames")
    assert math.isnan(frame["timestamp"]) and frame["log_time"] == 0


def test_log_times_beyond_a_timestamp_are_null_and_the_record_keeps_its_own(tmp_path, capsys):
    # Seconds given in nanoseconds: the recorder clamps the log times to 2^64 - 1 ns, past the year 2262.
    records = module_records(6, True)
    for r in records:
        r["obs_timestamp"] *= 1e9
    source = tmp_path / "nanoseconds.mcap"
    record(source, records, dicts=True)
    code, out, err = run([source, "--parquet", tmp_path / "out"], capsys)
    assert (code, err) == (0, ""), err
    assert out.startswith("exported nanoseconds (") and "6 cycles" in out
    cycles = read_table(tmp_path / "out", "cycles")
    assert [(r["log_time"], r["publish_time"], r["obs_timestamp"]) for r in cycles] == [
        (None, None, r["obs_timestamp"]) for r in records]
    assert {r["log_time"] for t in ("guards", "latency") for r in read_table(tmp_path / "out", t)} == {None}
    # The frames kept their seconds, and their times.
    assert [r["log_time"] for r in read_table(tmp_path / "out", "frames")] == [
        int(r["image_data"][0]["timestamp"] * 1e9) for r in records]
    [row] = read_table(tmp_path / "out", "recordings")
    assert (row["first_log_time"], row["last_log_time"], row["cycles"]) == (None, None, 6)


# Bad input and outputs.


def test_a_file_that_is_not_mcap_among_many(runs, tmp_path, capsys):
    notes = tmp_path / "notes.mcap"
    notes.write_text("cycle_id,obs_timestamp\n1,2.0\n")
    good = [runs["0042"][0], runs["robot-b_2023-11-14"][0]]
    code, out, err = run([good[0], notes, good[1], "--parquet", tmp_path / "out", "--jobs", "2"], capsys)
    assert code == 2
    assert err == f"kiv-inspect: error: {notes}: not an MCAP file\n"
    assert [line.split()[1] for line in out.splitlines()[:2]] == ["0042", "robot-b_2023-11-14"]
    assert out.splitlines()[-1].startswith("exported 2 of 3 recordings")
    assert {p.name for p in (tmp_path / "out" / "cycles").iterdir()} == {"recording=0042",
                                                                          "recording=robot-b_2023-11-14"}


@pytest.mark.parametrize("where", ["under a file", "table is a file"])
def test_an_unwritable_dataset(runs, tmp_path, capsys, where):
    (tmp_path / "file").write_text("")
    out = tmp_path / "file" / "out"
    if where == "table is a file":
        out = tmp_path / "out"
        out.mkdir()
        (out / "guards").write_text("")
    code, stdout, err = run([runs["0042"][0], "--parquet", out], capsys)
    assert (code, stdout) == (2, "")
    assert err.count("\n") == 1 and err.startswith("kiv-inspect: error: ") and "cannot write" in err
    if where == "table is a file":
        # Nothing of the failed export is left in the dataset.
        assert [p.name for p in out.rglob("*") if p.is_file() or p.name.startswith("recording=")] == ["guards"]


def test_an_existing_recording_is_replaced_only_with_overwrite(runs, tmp_path, capsys):
    path = runs["0042"][0]
    out = tmp_path / "out"
    assert run([path, "--parquet", out], capsys)[0] == 0
    part = out / "cycles" / "recording=0042" / "part-0.parquet"
    before = part.read_bytes()
    code, stdout, err = run([path, "--parquet", out], capsys)
    assert (code, stdout) == (2, "")
    assert "already exported; --overwrite replaces it" in err and part.read_bytes() == before
    shorter = cut(path, tmp_path / "0042.mcap", os.path.getsize(path) // 2)
    code, stdout, _ = run([shorter, "--parquet", out, "--overwrite"], capsys)
    assert code == 0 and "as far as it reads" in stdout
    assert pq.read_metadata(part).num_rows < 12


def test_two_recordings_of_one_name_are_refused(runs, tmp_path, capsys):
    first = runs["0042"][0]
    second = cut(first, tmp_path / "0042.mcap", os.path.getsize(first))
    code, out, err = run([first, second, "--parquet", tmp_path / "out"], capsys)
    assert (code, out) == (2, "")
    assert err.count("\n") == 1 and "both are recording '0042'" in err
    assert not (tmp_path / "out" / "cycles").exists()


def test_names_are_escaped_and_read_back(tmp_path):
    for name in ("plain", "a b", "x=y", "50%", "a#b?c", "tab\there", "..", "back\\slash", "caf\u00e9"):
        directory = dataset.partition(str(tmp_path), "cycles", name)
        component = os.path.relpath(directory, tmp_path / "cycles")
        assert component.startswith("recording=")
        assert re.fullmatch(SAFE, component[len("recording="):]), component
        os.makedirs(directory)
        pq.write_table(pa.table({"x": [1]}), os.path.join(directory, "part-0.parquet"))
    partitioning = ds.partitioning(pa.schema([("recording", pa.string())]), flavor="hive")
    names = ds.dataset(tmp_path / "cycles", partitioning=partitioning).to_table().column("recording").to_pylist()
    assert sorted(names) == sorted(("plain", "a b", "x=y", "50%", "a#b?c", "tab\there", "..", "back\\slash",
                                    "caf\u00e9"))


PAGE = Path(__file__).resolve().parent.parent / "docs" / "inspect.md"


def page_examples():
    """The code blocks of the "Many runs" section of docs/inspect.md: (language, text)."""
    text = PAGE.read_text(encoding="utf-8")
    start = text.index("\n## Many runs\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end != -1 else len(text)]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def test_the_fleet_examples_run(runs, tmp_path):
    (tmp_path / "runs").mkdir()
    for path, _, _ in runs.values():
        shutil.copy(path, tmp_path / "runs")
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    outputs = []
    examples = page_examples()
    assert [language for language, _ in examples] == ["sh", "sh", "python", "python", "python"]
    for language, text in examples:
        if language == "sh":
            commands = [line for line in text.splitlines() if line and not line.startswith("#")]
        else:
            if "import polars" in text and importlib.util.find_spec("polars") is None:
                continue
            commands = [[sys.executable, "-c", text]]
        for command in commands:
            done = subprocess.run(command, shell=language == "sh", cwd=tmp_path, env=env, capture_output=True,
                                  text=True, timeout=300)
            assert (done.returncode, done.stderr) == (0, ""), (command, done.stderr)
            outputs.append(done.stdout)
    export, violations, release, emergencies = outputs[:4]
    assert export.splitlines()[-1].startswith(f"exported {len(runs)} of {len(runs)} recordings to fleet")
    assert "robot-a" in violations and "robot-b" in violations
    rows = [line.split() for line in release.splitlines()[2:-1]]
    assert [(r[0], r[1]) for r in rows] == [(v, f"L{n}") for v in ("3", "4") for n in range(5)]
    stopped = [line.split()[0] for line in emergencies.splitlines()[2:-1]]
    assert sorted(stopped) == sorted(["robot-a_2023-11-14", "robot-b_2023-11-14", "0042", "odd"])
    # pyarrow prints ten rows of a table at most: the example's table must be whole and in order
    assert f"recording: [[{','.join(json.dumps(name) for name in sorted(runs))}]]" in outputs[4]
    for name in runs:
        assert name in outputs[5]  # duckdb
