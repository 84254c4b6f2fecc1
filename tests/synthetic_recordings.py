"""Recordings laid out as the module's recorder writes them, for the inspector tests.

Cycle records come from the realistic record of realistic_record.py, are packed in
the named MessagePack form and written one chunk per cycle (the recorder
flushes after every cycle), each with the camera frames that belong to it.
"""

import io
from dataclasses import dataclass, field
from pathlib import Path

import msgpack
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer
from PIL import Image

from realistic_record import make_record

MSGPACK = "application/msgpack"
CAMERAS = ("wrist", "overhead")
START = 1_700_000_000.0
PERIOD = 0.01


def ns(seconds):
    return int(seconds * 1e9)


def jpeg(width, height, colour):
    out = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(out, format="JPEG")
    return out.getvalue()


@dataclass
class Written:
    """What a fixture put into a recording, to check the inspector against."""

    path: Path
    records: list = field(default_factory=list)  # (sequence, record) per cycle message
    frames: list = field(default_factory=list)  # (camera, sequence, image) per frame message


def write_recording(path, cycles=12, dropped=(), images=False, profile="kiv", finish=True, edit=None):
    """Writes cycle records with sequence numbers 0 .. cycles-1, leaving out
    the numbers in `dropped` as the recorder does for cycles its queue refused.

    With images, camera "wrist" takes a frame every cycle and "overhead" every
    other cycle, just before the cycle's observation; the frames go into the
    record and on their camera channels. One more "overhead" frame is written
    at the stop, on its channel only. Without `finish` the file is closed as a
    killed process leaves it: flushed chunks, no summary, no footer.
    `edit`, if given, may change each record before it is written.
    """
    written = Written(Path(path))
    out = open(path, "wb")
    writer = Writer(out, chunk_size=786432, compression=CompressionType.ZSTD, enable_data_crcs=True)
    writer.start(profile=profile, library="kiv-loopback-writer/1.0")
    cycle_schema = writer.register_schema("kiv.Cycle", MSGPACK, b"")
    cycle_channel = writer.register_channel("/kiv/cycle", MSGPACK, cycle_schema)
    image_channels = {}

    def write_frames(frames, sequence):
        if not frames:
            return
        image_schema = writer.register_schema("kiv.Image", MSGPACK, b"")
        for frame in frames:
            camera = frame["camera_name"]
            if camera not in image_channels:
                image_channels[camera] = writer.register_channel(f"/kiv/images/{camera}", MSGPACK, image_schema)
            t = ns(frame["timestamp"])
            writer.add_message(image_channels[camera], t, msgpack.packb(frame), t, sequence=sequence)
            written.frames.append((camera, sequence, frame))

    for sequence in range(cycles):
        if sequence in dropped:
            continue
        t = START + sequence * PERIOD
        frames = []
        if images:
            for k, camera in enumerate(CAMERAS):
                if k == 0 or sequence % 2 == 0:
                    frames.append(_frame(camera, t - 0.004 + k * 0.001, sequence + k))
        record = make_record(sequence, images=frames)
        record["obs_timestamp"] = t
        for result in record["guard_results"]:
            # JSON objects are stored with their keys in ascending order.
            result["metadata"] = dict(sorted(result["metadata"].items()))
        if edit:
            edit(record)
        writer.add_message(cycle_channel, ns(t), msgpack.packb(record), ns(t), sequence=sequence)
        write_frames(frames, sequence)
        writer.flush()
        written.records.append((sequence, record))
    if finish:
        if images:
            write_frames([_frame("overhead", START + cycles * PERIOD, 99)], cycles)
        writer.finish()
    out.close()
    return written


def _frame(camera, timestamp, shade):
    width, height = (32, 24) if camera == "wrist" else (40, 30)
    return {
        "camera_name": camera,
        "timestamp": timestamp,
        "width": width,
        "height": height,
        "data": jpeg(width, height, (shade * 20 % 256, 64, 128)),
    }


def chunk_spans(path):
    """(start offset, end offset) of each chunk with its message indexes, from
    the complete file's summary."""
    with open(path, "rb") as f:
        indexes = make_reader(f).get_summary().chunk_indexes
    return [(c.chunk_start_offset, c.chunk_start_offset + c.chunk_length + c.message_index_length) for c in indexes]


def cut(src, dst, size):
    """Copies the first `size` bytes of src to dst."""
    with open(src, "rb") as f, open(dst, "wb") as out:
        out.write(f.read(size))
    return Path(dst)
