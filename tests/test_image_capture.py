"""Camera frames from an attached image hub, collected into recordings."""

import gc
import io
import json
import threading

import numpy as np
import pytest
from PIL import Image

import kiv_native
from recording import NS, eventually, minimal_record, read_cut_recording, wait_complete

NAN = float("nan")


def minimal(cycle_id, obs_timestamp, images=()):
    return json.dumps(minimal_record(cycle_id, obs_timestamp, images))


def frame(camera, t):
    """A frame as the recording holds it; its bytes name it, so mix-ups show."""
    return {"camera_name": camera, "timestamp": t, "width": 4, "height": 3,
            "data": b"\xff\xd8" + f"{camera}@{t}".encode()}


def submit(hub, camera, t):
    f = frame(camera, t)
    hub.submit_jpeg(camera, t, f["width"], f["height"], f["data"])


def frames_of(messages):
    return [(m["camera_name"], m["timestamp"]) for m in messages]


def check_images(rec):
    """Checks every image message against the frame it names, at its own
    time, and that a cycle's frames follow it on their camera channels with
    its sequence. Returns the file as ("cycle", sequence, frames in the
    record) and ("images", sequence, frames) for image messages of their own."""
    out, i, messages = [], 0, rec.messages
    for m in messages:
        if m.topic == "/kiv/cycle":
            continue
        f = m.data
        assert m.topic == "/kiv/images/" + f["camera_name"]
        assert f == frame(f["camera_name"], f["timestamp"])
        assert m.log_time == m.publish_time == int(f["timestamp"] * NS)
    while i < len(messages):
        m = messages[i]
        i += 1
        if m.topic == "/kiv/cycle":
            frames = m.data["image_data"]
            following = messages[i:i + len(frames)]
            assert [(x.sequence, x.data["data"]) for x in following] == [(m.sequence, f["data"]) for f in frames]
            i += len(frames)
            out.append(("cycle", m.sequence, frames_of(frames)))
        elif out and out[-1][0] == "images" and out[-1][1] == m.sequence:
            out[-1][2].append((m.data["camera_name"], m.data["timestamp"]))
        else:
            out.append(("images", m.sequence, [(m.data["camera_name"], m.data["timestamp"])]))
    return out


def settle(path, cycles):
    """Waits until the worker has written `cycles` cycle messages."""
    eventually(lambda: path.exists()
               and sum(m.topic == "/kiv/cycle" for m in read_cut_recording(path).messages) >= cycles)


def play(path, hub, steps, window_sec=1.0, capture_images_on_clamp=True, cursor=None):
    """Runs the steps against a recorder with `hub` attached; returns what
    the file holds (see check_images) and what each step expected."""
    w = kiv_native.McapWriter()
    w.start(str(path))
    expected, cycles = [], 0
    for step in steps:
        kind = step[0]
        if kind == "frame":
            submit(hub, step[1], step[2])
        elif kind == "attach":
            w.attach_image_hub(hub, window_sec, capture_images_on_clamp, cursor)
        elif kind == "settle":
            settle(path, cycles)
        elif kind in ("cycle", "own"):
            own = [frame(*f) for f in step[2]] if kind == "own" else []
            seq = w.write_cycle(minimal(cycles, step[1], own))
            cycles += 1
            expected.append(("cycle", seq, step[-1]))
        elif kind == "stop":
            seq = w.current_sequence()
            if step[1] is None:
                w.stop()
            else:
                w.stop(stop_timestamp=step[1])
            if step[2]:
                expected.append(("images", seq, step[2]))
        else:
            raise AssertionError(kind)
    return check_images(wait_complete(path)), expected


# Steps: ("frame", camera, t); ("attach",); ("cycle", obs_timestamp, frames it
# must collect); ("own", obs_timestamp, its own frames, frames it must hold);
# ("settle",) waits for the cycles so far; ("stop", t or None, frames written).
CASES = {
    "two_cameras_then_nothing_twice": (100.0, None, [
        ("attach",), ("frame", "wrist", 0.9), ("frame", "top", 1.0),
        ("cycle", 1.0, [("wrist", 0.9), ("top", 1.0)]), ("cycle", 1.1, []), ("stop", None, [])]),
    "a_later_frame_waits_for_its_time": (100.0, None, [
        ("attach",), ("frame", "top", 2.0), ("cycle", 1.5, []), ("cycle", 1.99, []),
        ("cycle", 2.0, [("top", 2.0)]), ("stop", None, [])]),
    "a_later_frame_is_taken_by_the_stop": (100.0, None, [
        ("attach",), ("frame", "top", 2.0), ("cycle", 1.5, []), ("stop", None, [("top", 2.0)])]),
    "out_of_order_frame_is_neither_lost_nor_repeated": (100.0, None, [
        ("attach",), ("frame", "top", 3.0), ("frame", "top", 1.2),
        ("cycle", 1.5, [("top", 1.2)]), ("cycle", 2.9, []), ("cycle", 3.0, [("top", 3.0)]),
        ("cycle", 4.0, []), ("stop", None, [])]),
    "out_of_order_frame_is_taken_by_the_stop": (100.0, None, [
        ("attach",), ("frame", "top", 3.0), ("frame", "top", 1.2),
        ("cycle", 1.5, [("top", 1.2)]), ("stop", None, [("top", 3.0)])]),
    "frames_taken_together_keep_submission_order": (100.0, None, [
        ("attach",), ("frame", "a", 2.0), ("frame", "b", 1.0), ("frame", "a", 1.5), ("frame", "b", 9.0),
        ("cycle", 2.0, [("a", 2.0), ("b", 1.0), ("a", 1.5)]), ("stop", None, [("b", 9.0)])]),
    "a_late_frame_older_than_those_taken_is_still_taken": (100.0, None, [
        ("attach",), ("frame", "top", 1.0), ("cycle", 1.0, [("top", 1.0)]), ("settle",),
        ("frame", "top", 0.5), ("frame", "wrist", 1.05), ("cycle", 1.1, [("top", 0.5), ("wrist", 1.05)]),
        ("stop", None, [])]),
    "cursor_skips_frames_up_to_it": (100.0, 5, [
        ("frame", "top", 0.1), ("frame", "top", 0.2), ("frame", "top", 0.3), ("frame", "top", 0.4),
        ("frame", "top", 0.5), ("frame", "top", 0.6), ("frame", "top", 0.7), ("attach",),
        ("cycle", 1.0, [("top", 0.6), ("top", 0.7)]), ("stop", None, [])]),
    "frames_before_attaching_are_taken_from_zero": (100.0, None, [
        ("frame", "top", 0.1), ("frame", "top", 0.2), ("attach",), ("cycle", 1.0, [("top", 0.1), ("top", 0.2)]),
        ("stop", None, [])]),
    "own_images_are_kept_and_hub_frames_wait": (100.0, None, [
        ("attach",), ("frame", "top", 0.5),
        ("own", 1.0, [("side", 0.8)], [("side", 0.8)]), ("cycle", 1.1, [("top", 0.5)]), ("stop", None, [])]),
    "own_images_then_the_stop_takes_the_hub_frames": (100.0, None, [
        ("attach",), ("frame", "top", 0.5),
        ("own", 1.0, [("side", 0.8), ("top", 0.9)], [("side", 0.8), ("top", 0.9)]), ("stop", None, [("top", 0.5)])]),
    "stop_without_a_time_takes_all_but_nan": (100.0, None, [
        ("attach",), ("frame", "top", 5.0), ("frame", "top", NAN), ("frame", "top", 6.0),
        ("cycle", 1.0, []), ("stop", None, [("top", 5.0), ("top", 6.0)])]),
    "stop_at_a_time_takes_only_frames_up_to_it": (100.0, None, [
        ("attach",), ("frame", "top", 5.0), ("frame", "top", 4.0), ("frame", "top", 4.5), ("frame", "top", 4.0001),
        ("cycle", 1.0, []), ("stop", 4.5, [("top", 4.0), ("top", 4.5), ("top", 4.0001)])]),
    "trimmed_frames_are_not_recorded": (1.0, None, [
        ("attach",), ("frame", "top", 0.0), ("frame", "top", 0.5), ("frame", "top", 2.0),
        ("cycle", 2.0, [("top", 2.0)]), ("stop", None, [])]),
}


@pytest.mark.parametrize("case", CASES)
def test_collection(tmp_path, case):
    window, cursor, steps = CASES[case]
    got, expected = play(tmp_path / "r.mcap", kiv_native.ImageHub(window), steps, cursor=cursor)
    assert got == expected


def test_without_attachment_no_image_schema_or_channel(tmp_path):
    hub = kiv_native.ImageHub(10.0)
    submit(hub, "top", 0.5)
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "r.mcap"))
    w.write_cycle(minimal(0, 1.0))
    w.stop()
    rec = wait_complete(tmp_path / "r.mcap")
    assert [s.name for s in rec.schemas.values()] == ["kiv.Cycle"]
    assert rec.topics() == ["/kiv/cycle"]
    assert rec.messages[0].data["image_data"] == []


def test_window_and_clamp_flag_change_nothing_recorded(tmp_path):
    steps = CASES["out_of_order_frame_is_neither_lost_nor_repeated"][2]
    steps = [s for s in steps if s[0] != "stop"] + [("frame", "x", 5.0), ("stop", None, [("x", 5.0)])]
    results = set()
    for i, (window, flag) in enumerate([(0.0, False), (1.0, True), (-3.0, True), (NAN, False), (1e9, True)]):
        got, expected = play(tmp_path / f"{i}.mcap", kiv_native.ImageHub(100.0), steps,
                             window_sec=window, capture_images_on_clamp=flag)
        assert got == expected
        results.add(repr(got))
    assert len(results) == 1


def test_reattaching_replaces_the_hub_and_the_cursor(tmp_path):
    first, second = kiv_native.ImageHub(100.0), kiv_native.ImageHub(100.0)
    submit(first, "a", 0.5)
    submit(second, "b", 0.6)
    submit(second, "b", 0.7)
    w = kiv_native.McapWriter()
    w.attach_image_hub(first, 1.0, True)
    w.attach_image_hub(second, 1.0, True, cursor=1)  # before start, too
    w.start(str(tmp_path / "r.mcap"))
    seq = w.write_cycle(minimal(0, 1.0))
    settle(tmp_path / "r.mcap", 1)
    w.attach_image_hub(first, 1.0, False, 0)
    submit(second, "b", 0.8)
    w.write_cycle(minimal(1, 2.0))
    w.stop()
    got = check_images(wait_complete(tmp_path / "r.mcap"))
    assert got == [("cycle", seq, [("b", 0.7)]), ("cycle", seq + 1, [("a", 0.5)])]


def test_a_hub_dropped_by_python_lives_on_while_attached(tmp_path):
    hub = kiv_native.ImageHub(100.0)
    for t in (0.5, 1.5):
        submit(hub, "top", t)
    w = kiv_native.McapWriter()
    w.attach_image_hub(hub, 1.0, True)
    del hub
    gc.collect()
    w.start(str(tmp_path / "r.mcap"))
    w.write_cycle(minimal(0, 1.0))
    w.stop()
    assert check_images(wait_complete(tmp_path / "r.mcap")) == [
        ("cycle", 0, [("top", 0.5)]), ("images", 1, [("top", 1.5)])]


def test_frames_submitted_while_recording_are_each_recorded_once(tmp_path):
    """A camera thread submits while cycles are written: every frame ends up
    in the file exactly once, each collection in submission order."""
    hub = kiv_native.ImageHub(1e9)
    w = kiv_native.McapWriter()
    w.attach_image_hub(hub, 1.0, True)
    w.start(str(tmp_path / "r.mcap"))
    count = 2000

    def camera():
        for i in range(count):
            submit(hub, "cam%d" % (i % 3), i * 0.001)

    t = threading.Thread(target=camera)
    t.start()
    for i in range(400):
        w.write_cycle(minimal(i, i * 0.005))
    t.join()
    w.stop()
    got = check_images(wait_complete(tmp_path / "r.mcap"))
    taken = [f for _, _, frames in got for f in frames]
    assert sorted(taken, key=lambda f: f[1]) == [("cam%d" % (i % 3), i * 0.001) for i in range(count)]
    for _, _, frames in got:  # one camera thread: submission order is time order
        assert frames == sorted(frames, key=lambda f: f[1])


def test_surface_and_argument_errors(tmp_path):
    m = kiv_native.McapWriter.attach_image_hub
    assert m.__text_signature__ == "($self, image_hub, window_sec, capture_images_on_clamp, cursor=None)"
    assert m.__doc__ is None
    w, hub = kiv_native.McapWriter(), kiv_native.ImageHub(1.0)
    assert w.attach_image_hub(hub, 1, np.bool_(True), cursor=2**64 - 1) is None
    for args, name in [((object(), 1.0, True), "image_hub"), ((kiv_native.ImageWriter(), 1.0, True), "image_hub"),
                       ((hub, "1.0", True), "window_sec"), ((hub, 1.0, 1), "capture_images_on_clamp"),
                       ((hub, 1.0, None), "capture_images_on_clamp"), ((hub, 1.0, True, 1.0), "cursor")]:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            w.attach_image_hub(*args)
    for cursor in (-1, 2**64):
        with pytest.raises(OverflowError):
            w.attach_image_hub(hub, 1.0, True, cursor)
    with pytest.raises(TypeError):
        w.attach_image_hub(hub, 1.0)


def test_two_camera_recording_opens_and_every_frame_decodes(tmp_path):
    writer, hub = kiv_native.ImageWriter(), kiv_native.ImageHub(5.0)
    rec_writer = kiv_native.McapWriter()
    rec_writer.attach_image_hub(hub, 1.0, False)
    rec_writer.start(str(tmp_path / "cams.mcap"))
    sizes = {"front": (64, 48), "wrist": (32, 24)}
    rng = np.random.default_rng(7)
    shown = {}
    for i in range(30):
        t = 10.0 + i * 0.01
        for camera, (width, height) in sizes.items():
            if i % 3 == 0 or camera == "front":
                pixels = np.full((height, width, 3), rng.integers(0, 256, 3), dtype=np.uint8)
                data = bytes(writer.encode_jpeg(pixels.tobytes(), width, height, 90))
                hub.submit_jpeg(camera, t, width, height, data)
                shown[(camera, t)] = pixels[0, 0]
        rec_writer.write_cycle(minimal(i, t))
    rec_writer.stop()
    rec = wait_complete(tmp_path / "cams.mcap")

    assert [(s.name, s.encoding, s.data) for s in rec.schemas.values()] == [
        ("kiv.Cycle", "application/msgpack", b""), ("kiv.Image", "application/msgpack", b"")]
    images = {c.topic: c for c in rec.channels.values() if c.topic.startswith("/kiv/images/")}
    assert sorted(images) == ["/kiv/images/front", "/kiv/images/wrist"]
    assert all((c.message_encoding, c.metadata) == ("application/msgpack", {}) for c in images.values())
    decoded = {}
    for m in rec.messages:
        if m.topic == "/kiv/cycle":
            continue
        f = m.data
        picture = Image.open(io.BytesIO(f["data"]))
        assert picture.format == "JPEG" and picture.size == sizes[f["camera_name"]] == (f["width"], f["height"])
        decoded[(f["camera_name"], f["timestamp"])] = np.asarray(picture.convert("RGB"))[0, 0]
    assert decoded.keys() == shown.keys()
    for key, colour in shown.items():
        assert np.abs(decoded[key].astype(int) - colour.astype(int)).max() <= 8, key
    in_cycles = [(f["camera_name"], f["timestamp"]) for m in rec.on("/kiv/cycle") for f in m.data["image_data"]]
    assert sorted(in_cycles) == sorted(shown)
