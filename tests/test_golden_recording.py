"""A fixed run recorded through the Python API must give, byte for byte, the
recording committed in tests/data/golden_recording.mcap.

The run covers every road a record and a frame take into the file: records as
JSON objects (with unknown keys, repeated keys and numbers of every form),
records in the array form, records with frames of their own (`data` as an
array of bytes and as a string), frames collected from an attached image hub
by the cycles and by the stop, and a text that is refused.

The worker is asynchronous, so the run is built to need no timing: every frame
is submitted to the hub before the write_cycle of any cycle that may collect
it, and later frames are later in time than the cycles already written, so
each collection takes exactly the same frames whenever the worker runs it.

The chunks are zstd-compressed at the default level. zstd promises the same
output for the same input, level and library version, not across versions: a
different libzstd may legitimately compress the same chunks into other bytes.
The golden copy was made with libzstd 1.5.4 (Debian bookworm, 1.5.4+dfsg2-5+deb12u1).
After a deliberate change of the recorded bytes, remake it with
`KIV_UPDATE_GOLDEN=1 .venv/bin/python -m pytest tests/test_golden_recording.py`.
"""

import json
import os
from pathlib import Path

import pytest

import kiv_native
from realistic_record import make_record
from recording import NS, read_recording, wait_complete

GOLDEN = Path(__file__).parent / "data" / "golden_recording.mcap"


def jpeg(camera, t):
    """Frame bytes that name the frame, long enough to be worth compressing."""
    return b"\xff\xd8" + f"{camera}@{t};".encode() * 20 + bytes(range(256)) + b"\xff\xd9"


def record(cycle_id, obs_timestamp, **changes):
    r = make_record(cycle_id)
    r["obs_timestamp"] = obs_timestamp
    for guard in r["guard_results"]:
        guard["timestamp"] = obs_timestamp
    r.update(changes)
    return r


def array_form(r, fields=32):
    """The record as an array of its first `fields` values, guard results too."""
    values = list(r.values())[:fields]
    keys = list(r)
    values[keys.index("guard_results")] = [list(g.values()) for g in r["guard_results"]]
    return values


# A record written by hand: keys out of order, repeated keys (the last wins),
# unknown keys with deep values, free-form values with unsorted and repeated
# keys, and numbers in every form the reader takes.
HAND_WRITTEN = (
    '{"image_data":[],"obs_timestamp":3.5,"cycle_id":18446744073709551615,'
    '"has_violation":true,"has_clamp":false,"violated_layer_mask":4294967295,'
    '"clamped_layer_mask":0,"active_task":"caf\\u00e9 \\"x\\"","unknown":{"deep":[1,{"x":[[],{}]}],"s":"t"},'
    '"active_boundaries":["table","sh\\"elf"],"obs_joint_positions":[1,-2,0.1,1e-3,-0.0,5e-324,1.7976931348623157e308],'
    '"obs_channels":{"v":[1.5],"t":[],"v":[2.5,3],"\\u00e9":[-0.0]},"action_positions":[0.25],'
    '"validated_velocities":[1e308,-1e-308,5],"was_clamped":true,"fallback_triggered":null,'
    '"active_context":"degraded","context_severity":2,'
    '"context_event":{"b":2,"a":{"d":{"f":[{"h":1,"g":{"j":2,"i":3}}],"e":0.5},"c":0},"b":3,"n":[-1,-129,-32769,-2147483649,300,-9223372036854775808]},'
    '"guard_results":[{"cycle_id":7,"timestamp":3.5,"guard_name":"h","event_class":"e","layer":4,'
    '"decision":2,"decision_name":"REJECT","reason":"x","latency_ms":7,"is_violation":true,'
    '"is_clamp":false,"fault_source":"f","metadata":{"b":1,"a":[-2,null,true,"s"],"a":0.5}},'
    '{"cycle_id":7,"timestamp":3.5,"guard_name":"g","layer":3,"decision":1,"decision_name":"CLAMP",'
    '"reason":"r","is_violation":false,"is_clamp":true}],'
    '"latency_stages":{"policy":1,"sink":0.5,"policy":2,"":7},"latency_layers":{"L1":1},'
    '"latency_guards":{"h":7,"g":0.25},"config_version":65536,"failure_type":"guard",'
    '"failure_guard_names":["h"],"failure_layers":["L4"],"failure_decisions":["REJECT"],'
    '"failure_reasons":["x"],"failure_tuple":["h",4,{"z":null,"y":[1.0,-1]}],"unknown":[null]}'
)


def run(path):
    """Records the fixed run into `path`; returns once the file is complete."""
    hub = kiv_native.ImageHub(100.0)
    writer = kiv_native.McapWriter()
    writer.attach_image_hub(hub, 2.0, True)

    def submit(camera, t):
        hub.submit_jpeg(camera, t, 4, 2, jpeg(camera, t))

    submit("wrist", 0.5)
    writer.start(str(path))
    submit("top", 0.9)
    sequences = []
    # Object form; collects wrist@0.5 and top@0.9.
    sequences.append(writer.write_cycle(json.dumps(record(1, 1.0))))
    submit("wrist", 1.7)
    submit("top", 2.4)
    # Array form of all 32 fields; collects wrist@1.7.
    sequences.append(writer.write_cycle(json.dumps(array_form(record(2, 2.0)))))
    # Frames of its own, data as arrays of bytes: kept, nothing collected.
    own = [{"camera_name": "side", "timestamp": 2.2, "width": 640, "height": 480,
            "data": list(jpeg("side", 2.2))},
           {"camera_name": "wrist", "timestamp": 2.3, "width": 2, "height": 2, "data": []}]
    sequences.append(writer.write_cycle(json.dumps(record(3, 2.5, image_data=own))))
    # Refused: uses no number and changes nothing in the file.
    with pytest.raises(ValueError):
        writer.write_cycle('{"cycle_id": 4}')
    # Array form with the trailing defaults left out, its own frame's data a
    # string (its UTF-8 bytes after unescaping); collects nothing, top@2.4 waits.
    text_frame = ["top", 2.9, 1, 1, "JFIF \u00e9\n\u2603"]
    sequences.append(writer.write_cycle(json.dumps(array_form(record(4, 3.0, image_data=[text_frame]), 25))))
    # Written by hand; collects top@2.4.
    sequences.append(writer.write_cycle(HAND_WRITTEN))
    submit("side", 3.9)
    submit("top", 4.0)
    submit("side", 3.95)  # out of order: still collected by the next cycle
    sequences.append(writer.write_cycle(json.dumps(record(6, 4.0, config_version=0))))
    # Nothing left to collect up to 4.5.
    sequences.append(writer.write_cycle(json.dumps(record(7, 4.5))))
    submit("wrist", 6.0)
    submit("side", 7.0)
    submit("top", 9.0)
    # The stop collects wrist@6.0 and side@7.0 for the camera channels; top@9.0 is later.
    writer.stop(8.0)
    assert sequences == list(range(7))
    return wait_complete(path)


def test_recording_matches_the_golden_copy_byte_for_byte(tmp_path):
    path = tmp_path / "golden.mcap"
    rec = run(path)
    data = path.read_bytes()
    if os.environ.get("KIV_UPDATE_GOLDEN"):
        GOLDEN.parent.mkdir(exist_ok=True)
        GOLDEN.write_bytes(data)

    # What the official reader finds in it (checksums validated).
    cycles = rec.on("/kiv/cycle")
    assert [m.sequence for m in cycles] == list(range(7))
    assert [m.data["cycle_id"] for m in cycles] == [1, 2, 3, 4, 18446744073709551615, 6, 7]
    assert [m.log_time for m in cycles] == [int(t * NS) for t in (1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5)]
    carried = [[(f["camera_name"], f["timestamp"]) for f in m.data["image_data"]] for m in cycles]
    assert carried == [[("wrist", 0.5), ("top", 0.9)], [("wrist", 1.7)],
                       [("side", 2.2), ("wrist", 2.3)], [("top", 2.9)], [("top", 2.4)],
                       [("side", 3.9), ("top", 4.0), ("side", 3.95)], []]
    assert cycles[2].data["image_data"][0]["data"] == jpeg("side", 2.2)
    assert cycles[3].data["image_data"][0]["data"] == "JFIF \u00e9\n\u2603".encode()
    hand = cycles[4].data
    assert hand["obs_channels"] == {"t": [], "v": [2.5, 3.0], "\u00e9": [-0.0]}
    assert list(hand["context_event"]) == ["a", "b", "n"] and hand["context_event"]["b"] == 3
    assert hand["guard_results"][0]["metadata"] == {"a": 0.5, "b": 1}
    images = [(m.topic, m.sequence, m.data["timestamp"]) for m in rec.messages if m.topic != "/kiv/cycle"]
    assert images[-2:] == [("/kiv/images/wrist", 7, 6.0), ("/kiv/images/side", 7, 7.0)]
    assert len(images) == sum(len(c) for c in carried) + 2

    assert data == GOLDEN.read_bytes(), (
        "the recording differs from tests/data/golden_recording.mcap "
        f"({len(data)} bytes against {GOLDEN.stat().st_size})")


def test_the_golden_copy_reads_back_with_the_official_reader():
    rec = read_recording(GOLDEN)
    assert rec.complete
    assert rec.header.profile == "kiv"
    assert sorted(rec.topics()) == ["/kiv/cycle", "/kiv/images/side", "/kiv/images/top", "/kiv/images/wrist"]
