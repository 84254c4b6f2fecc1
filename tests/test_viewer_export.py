"""`kiv-inspect --export`: the copy of a recording that MCAP viewers decode."""

import base64
import contextlib
import errno
import io
import json
import math
import re
from pathlib import Path
from types import SimpleNamespace

import jsonschema
import pytest

import kiv_inspect
from kiv_inspect import progress, viewer_export
from kiv_inspect.cli import main
from kiv_inspect.progress import ProgressBar
from kiv_inspect.recording import Recording

from module_recordings import module_records, non_finite_records, record, record_and_kill
from recording import read_cut_recording, read_recording
from synthetic_recordings import chunk_spans, cut, write_recording
from viewer_schemas import checked_validator

CYCLES = 12
DERIVED = ("/kiv/latency", "/kiv/outcomes")
# The guard-result keys the recorder stores as nil when the value is absent.
OPTIONAL_GUARD_KEYS = {"event_class", "latency_ms", "fault_source"}
OPTIONAL_CYCLE_KEYS = {"active_task", "action_velocities", "validated_positions", "validated_velocities",
                       "fallback_triggered", "failure_type"}


def run(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = main([str(a) for a in argv])
    return code, out.getvalue(), err.getvalue()


def strict_json(data):
    def refuse(token):
        raise AssertionError(f"non-standard JSON token {token}")

    return json.loads(data.decode("utf-8"), parse_constant=refuse)


def read_export(path):
    """The export read with every checksum validated, and the JSON Schema of each topic."""
    rec = read_recording(path, decode=strict_json)
    schemas = {}
    for channel in rec.channels.values():
        schema = rec.schemas[channel.schema_id]
        assert (channel.message_encoding, schema.encoding) == ("json", "jsonschema"), channel.topic
        schemas[channel.topic] = json.loads(schema.data)
    return rec, schemas


def assert_valid(rec, schemas):
    validators = {topic: checked_validator(schema, topic) for topic, schema in schemas.items()}
    for message in rec.messages:
        validators[message.topic].validate(message.data)


# Recordings made by the module, exported once per module.
KINDS = [("complete", False), ("complete", True), ("killed", False), ("killed", True)]


@pytest.fixture(scope="module", params=KINDS, ids=[f"{k} {'with' if i else 'without'} frames" for k, i in KINDS])
def exported(request, tmp_path_factory):
    how, images = request.param
    directory = tmp_path_factory.mktemp("export")
    source, out = directory / "run.mcap", directory / "view.mcap"
    records = module_records(CYCLES, images)
    if how == "complete":
        record(source, records)
    else:
        record_and_kill(source, CYCLES, images)
    code, stdout, stderr = run([source, "--export", out])
    assert (code, stderr) == (0, ""), stderr
    read = read_recording if how == "complete" else read_cut_recording
    rec, schemas = read_export(out)
    return SimpleNamespace(records=records, images=images, complete=how == "complete", stdout=stdout,
                           source=read(source), rec=rec, schemas=schemas)


def test_export_opens_with_crcs_and_every_message_fits_its_schema(exported):
    assert_valid(exported.rec, exported.schemas)
    topics = {"/kiv/cycle", *DERIVED} | ({"/kiv/images/wrist"} if exported.images else set())
    assert set(exported.schemas) == topics
    if exported.images:
        # The schema name by which viewers show a channel as pictures.
        channel = next(c for c in exported.rec.channels.values() if c.topic == "/kiv/images/wrist")
        assert exported.rec.schemas[channel.schema_id].name == "foxglove.CompressedImage"
        assert set(exported.schemas["/kiv/images/wrist"]["required"]) == {"timestamp", "frame_id", "data", "format"}


def test_export_keeps_every_message_with_its_times(exported):
    def stamps(rec, topic):
        return [(m.sequence, m.log_time, m.publish_time) for m in rec.on(topic)]

    cycles = stamps(exported.source, "/kiv/cycle")
    assert len(cycles) == CYCLES
    assert stamps(exported.rec, "/kiv/cycle") == cycles
    for topic in DERIVED:
        assert stamps(exported.rec, topic) == cycles
    frames = stamps(exported.source, "/kiv/images/wrist")
    assert len(frames) == (CYCLES if exported.images else 0)
    assert stamps(exported.rec, "/kiv/images/wrist") == frames

    line = exported.stdout.splitlines()[-1]
    assert line.startswith(f"exported {CYCLES} cycles and {len(frames)} frames for viewers to ")
    assert ("incomplete" in line) == (not exported.complete)


def test_cycle_latency_and_outcome_messages_hold_the_record(exported):
    rec = exported.rec
    for r, cycle, latency, outcomes in zip(exported.records, *(rec.on(t) for t in ("/kiv/cycle", *DERIVED)),
                                           strict=True):
        c = cycle.data
        # Absent optional values are left out; everything else is there as recorded.
        assert set(c) == set(r) - {k for k in OPTIONAL_CYCLE_KEYS if r[k] is None}
        for key in ("cycle_id", "obs_timestamp", "violated_layer_mask", "obs_channels", "latency_stages",
                    "latency_layers", "latency_guards", "context_event", "failure_tuple"):
            assert c[key] == r[key], key
        for got, guard in zip(c["guard_results"], r["guard_results"], strict=True):
            assert got == {k: v for k, v in guard.items() if v is not None or k not in OPTIONAL_GUARD_KEYS}
        assert c["image_data"] == [
            {"camera_name": i["camera_name"], "topic": f"/kiv/images/{i['camera_name']}", "timestamp": i["timestamp"],
             "width": i["width"], "height": i["height"], "data_size": len(i["data"])}
            for i in r["image_data"]
        ]

        assert latency.data == {"cycle_id": r["cycle_id"], "timestamp": r["obs_timestamp"],
                                "stage_ms": r["latency_stages"], "layer_ms": r["latency_layers"],
                                "guard_ms": r["latency_guards"]}

        o = outcomes.data
        assert (o["has_violation"], o["has_clamp"], o["was_clamped"]) == (r["has_violation"], r["has_clamp"],
                                                                          r["was_clamped"])
        assert (o["fallback"], o.get("fallback_triggered")) == (r["fallback_triggered"] is not None,
                                                                r["fallback_triggered"])
        for n in range(5):
            guards = [g for g in r["guard_results"] if g["layer"] == n]
            assert o["layers"][f"L{n}"] == {
                "violated": bool(r["violated_layer_mask"] >> n & 1),
                "clamped": bool(r["clamped_layer_mask"] >> n & 1),
                "guard_violations": sum(g["is_violation"] for g in guards),
                "guard_clamps": sum(g["is_clamp"] for g in guards),
            }
    assert any(m.data["has_violation"] or m.data["has_clamp"] for m in rec.on("/kiv/outcomes")), \
        "the records should hold some violations or clamps"


def test_frames_decode_to_the_original_jpeg(exported):
    frames = exported.rec.on("/kiv/images/wrist")
    if not exported.images:
        assert frames == [] and all(m.data["image_data"] == [] for m in exported.rec.on("/kiv/cycle"))
        return
    for r, frame in zip(exported.records, frames, strict=True):
        image = r["image_data"][0]
        assert base64.b64decode(frame.data["data"], validate=True) == bytes(image["data"])
        assert (frame.data["format"], frame.data["frame_id"]) == ("jpeg", "wrist")
        sec, nsec = frame.data["timestamp"]["sec"], frame.data["timestamp"]["nsec"]
        assert sec * 1_000_000_000 + nsec == frame.log_time == int(image["timestamp"] * 1e9)


def test_map_names_of_the_first_cycle_are_plottable(exported):
    # A viewer plots only the names a schema declares.
    first = exported.records[0]
    cycle, latency = exported.schemas["/kiv/cycle"]["properties"], exported.schemas["/kiv/latency"]["properties"]
    for key, names in (("stage_ms", first["latency_stages"]), ("layer_ms", first["latency_layers"]),
                       ("guard_ms", first["latency_guards"])):
        assert list(latency[key]["properties"]) == sorted(names)
    assert list(cycle["obs_channels"]["properties"]) == sorted(first["obs_channels"])


# Synthetic recordings: two cameras, dropped cycles, cut inside a chunk, no cycles.
def _cut_inside_a_chunk(d):
    full = write_recording(d / "full.mcap", cycles=30, dropped={4, 5}, images=True).path
    return cut(full, d / "run.mcap", sum(chunk_spans(full)[20]) // 2)


SYNTHETIC = {
    "cut inside a chunk": _cut_inside_a_chunk,
    "no cycles": lambda d: write_recording(d / "run.mcap", cycles=0).path,
}


@pytest.mark.parametrize("case", SYNTHETIC)
def test_export_of_what_the_inspector_reads(tmp_path, case):
    source = SYNTHETIC[case](tmp_path)
    code, stdout, stderr = run([source, "--export", tmp_path / "view.mcap"])
    assert (code, stderr) == (0, "")
    rec, schemas = read_export(tmp_path / "view.mcap")
    assert_valid(rec, schemas)
    summary = kiv_inspect.inspect(source)
    assert len(rec.on("/kiv/cycle")) == summary.cycles
    assert {t.removeprefix("/kiv/images/"): len(rec.on(t)) for t in schemas if t.startswith("/kiv/images/")} == {
        name: camera.count for name, camera in summary.cameras.items()}
    assert ("incomplete" in stdout) == (not summary.complete)


def _as_json(value):
    """A recorded value as the export writes it: NaN and the infinities as null."""
    if isinstance(value, dict):
        return {k: _as_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_as_json(v) for v in value]
    return None if isinstance(value, float) and not math.isfinite(value) else value


def _types(schema, path=""):
    """(path, type) of a schema and of everything in it, through objects, arrays and maps."""
    if path:
        yield path, schema.get("type")
    for name, field in schema.get("properties", {}).items():
        yield from _types(field, f"{path}.{name}")
    for key, step in (("items", "[]"), ("additionalProperties", ".*")):
        if isinstance(schema.get(key), dict):
            yield from _types(schema[key], path + step)


def test_nan_and_infinities_are_exported_as_null_and_the_schemas_say_so(tmp_path):
    records, placed = non_finite_records(16)
    source = tmp_path / "flaky.mcap"
    record(source, records, dicts=True)
    code, _, stderr = run([source, "--export", tmp_path / "view.mcap"])
    assert (code, stderr) == (0, "")
    rec, schemas = read_export(tmp_path / "view.mcap")  # strict JSON: no NaN or Infinity tokens
    assert_valid(rec, schemas)
    assert len({field for field, _ in placed}) == 8 and {v for _, v in placed if not math.isnan(v)} == {
        math.inf, -math.inf}
    for r, cycle, latency in zip(records, rec.on("/kiv/cycle"), rec.on("/kiv/latency"), strict=True):
        for key in ("obs_joint_positions", "obs_channels", "action_positions", "latency_stages", "latency_layers",
                    "latency_guards"):
            assert cycle.data[key] == _as_json(r[key]), key
        assert [(g["timestamp"], g["latency_ms"]) for g in cycle.data["guard_results"]] == [
            (_as_json(g["timestamp"]), _as_json(g["latency_ms"])) for g in r["guard_results"]]
        # The latency channel keeps the name, with null for the value.
        assert (latency.data["stage_ms"], latency.data["layer_ms"], latency.data["guard_ms"]) == (
            _as_json(r["latency_stages"]), _as_json(r["latency_layers"]), _as_json(r["latency_guards"]))
    assert sum(v is None for m in rec.on("/kiv/latency") for v in m.data["stage_ms"].values()) == 2

    # Every float of the record's messages may be null, and nothing else may.
    for topic in ("/kiv/cycle", *DERIVED):
        types = dict(_types(schemas[topic]))
        assert "number" not in types.values(), topic
        nullable = {path for path, kind in types.items() if kind == ["number", "null"]}
        assert all(isinstance(kind, str) for path, kind in types.items() if path not in nullable), topic
        time = ".obs_timestamp" if topic == "/kiv/cycle" else ".timestamp"
        assert time in nullable and ".cycle_id" not in nullable, topic
    cycle = dict(_types(schemas["/kiv/cycle"]))
    assert {path for path, kind in cycle.items() if isinstance(kind, list)} >= {
        ".obs_timestamp", ".obs_joint_positions[]", ".obs_channels.*[]", ".latency_stages.*",
        ".guard_results[].latency_ms", ".guard_results[].timestamp", ".image_data[].timestamp"}
    assert (cycle[".guard_results[].layer"], cycle[".image_data[].width"], cycle[".config_version"]) == (
        "integer", "integer", "integer")


def test_a_time_that_is_not_finite_stays_in_every_message(tmp_path):
    def edit(record):
        record["obs_timestamp"] = math.nan

    source = write_recording(tmp_path / "nan.mcap", cycles=3, edit=edit).path
    code, _, stderr = run([source, "--export", tmp_path / "view.mcap"])
    assert (code, stderr) == (0, "")
    rec, schemas = read_export(tmp_path / "view.mcap")
    assert_valid(rec, schemas)
    assert [m.data["obs_timestamp"] for m in rec.on("/kiv/cycle")] == [None] * 3
    for topic in DERIVED:
        assert [m.data["timestamp"] for m in rec.on(topic)] == [None] * 3, topic


def _not_mcap(d):
    (d / "notes.mcap").write_text("cycle_id,obs_timestamp\n1,2.0\n")
    return d / "notes.mcap"


def _file_as_directory(d):
    (d / "file").write_text("")
    return d / "file" / "view.mcap"


def _directory(d):
    (d / "view.mcap").mkdir()
    return d / "view.mcap"


# (input, output, message); None stands for the good recording or the usual output path.
ERRORS = {
    "missing input": (lambda d: d / "absent.mcap", None, "no such file"),
    "not MCAP": (_not_mcap, None, "not an MCAP file"),
    "another profile": (lambda d: write_recording(d / "ros.mcap", cycles=2, profile="ros2").path, None,
                        "not a kiv recording"),
    "output in a missing directory": (None, lambda d: d / "no" / "such" / "view.mcap", "cannot write"),
    "output under a file": (None, _file_as_directory, "cannot write"),
    "output is a directory": (None, _directory, "cannot write"),
    "output is the recording": (None, lambda d: d / "in" / "run.mcap", "is the recording itself"),
}


def _files(directory):
    return {p.relative_to(directory): p.read_bytes() for p in sorted(Path(directory).rglob("*")) if p.is_file()}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_are_one_line_and_leave_no_output(tmp_path, case):
    make_input, make_output, message = ERRORS[case]
    (tmp_path / "in").mkdir()
    source = write_recording(tmp_path / "in" / "run.mcap", cycles=3, images=True).path
    if make_input:
        source = make_input(tmp_path / "in")
    out = tmp_path / "view.mcap"
    if make_output:
        out = make_output(tmp_path)
    else:
        out.write_bytes(b"an earlier export")
    before = _files(tmp_path)

    code, stdout, stderr = run([source, "--export", out])
    assert (code, stdout) == (2, "")
    assert stderr.count("\n") == 1 and stderr.startswith("kiv-inspect: error: ") and message in stderr
    assert _files(tmp_path) == before


def test_a_failed_export_leaves_no_output(tmp_path, monkeypatch):
    source = write_recording(tmp_path / "run.mcap", cycles=10, images=True).path
    out = tmp_path / "view.mcap"
    out.write_bytes(b"an earlier export")
    written = []
    image_message = viewer_export.image_message

    def disk_full(frame):
        if len(written) == 5:
            raise OSError(errno.ENOSPC, "No space left on device")
        written.append(frame)
        return image_message(frame)

    monkeypatch.setattr(viewer_export, "image_message", disk_full)
    code, stdout, stderr = run([source, "--export", out])
    assert (code, stdout) == (2, "")
    assert stderr == f"kiv-inspect: error: {out}: cannot write: No space left on device\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.mcap", "view.mcap"]
    assert out.read_bytes() == b"an earlier export"


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_bar_only_on_a_terminal(tmp_path, monkeypatch, terminal):
    source = write_recording(tmp_path / "run.mcap", cycles=40, images=True).path
    monkeypatch.setattr(progress, "DELAY", 0.0)
    monkeypatch.setattr(progress, "INTERVAL", 0.0)
    stream = Terminal() if terminal else io.StringIO()
    with Recording(source) as recording:
        bar = ProgressBar(recording, stream)
        kiv_inspect.scan(recording, [bar])
        drawn = stream.getvalue()
        bar.close()
    if not terminal:
        assert stream.getvalue() == ""
        return
    lines = drawn.split("\r")[1:]
    percents = [int(re.search(r"\] +(\d+)%", line).group(1)) for line in lines]
    assert percents == sorted(percents) and percents[-1] >= 50
    assert lines[-1].split()[-2:] == ["40", "cycles"]
    # Closing erases the bar, leaving the cursor at the start of the line.
    erased = stream.getvalue()[len(drawn):]
    assert erased.strip() == "" and erased.endswith("\r") and len(erased) >= len(lines[-1])
