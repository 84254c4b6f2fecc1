"""Reading recordings back with the official `mcap` reader, checksums on.

Every recording a test makes goes through `read_recording`, which reads the
file twice (a stream pass that validates the chunk and data-section CRCs, and
an indexed pass through the summary), checks the summary CRC, and returns
what the file holds with the messages decoded from MessagePack (or by the
`decode` given, for files of other encodings).
"""

import io
import os
import struct
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

import msgpack
from mcap.exceptions import McapError
from mcap.reader import make_reader
from mcap.records import Channel, Chunk, DataEnd, Footer, Header, Message, Metadata, Schema
from mcap.stream_reader import CRCValidationError, StreamReader, breakup_chunk

MAGIC = b"\x89MCAP0\r\n"


@dataclass
class Recorded:
    topic: str
    sequence: int
    log_time: int
    publish_time: int
    data: object  # the decoded message


@dataclass
class Recording:
    header: Header = None
    schemas: dict = field(default_factory=dict)  # id -> Schema
    channels: dict = field(default_factory=dict)  # id -> Channel
    messages: list = field(default_factory=list)  # Recorded, in file order
    chunks: list = field(default_factory=list)  # per chunk: its messages' topics
    metadata: list = field(default_factory=list)  # (name, dict) per metadata record, in file order
    complete: bool = False
    summary: object = None

    def topics(self):
        return [c.topic for c in self.channels.values()]

    def on(self, topic):
        return [m for m in self.messages if m.topic == topic]


def _decode(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def _stream_pass(data, allow_cut, decode=_decode):
    rec = Recording()
    reader = StreamReader(io.BytesIO(data), validate_crcs=True, emit_chunks=True)

    def take(record, chunk_topics):
        if isinstance(record, Schema):
            rec.schemas[record.id] = record
        elif isinstance(record, Channel):
            rec.channels[record.id] = record
        elif isinstance(record, Message):
            topic = rec.channels[record.channel_id].topic
            rec.messages.append(Recorded(topic, record.sequence, record.log_time,
                                         record.publish_time, decode(record.data)))
            if chunk_topics is not None:
                chunk_topics.append(topic)

    try:
        for record in reader.records:
            if isinstance(record, Header):
                rec.header = record
            elif isinstance(record, Metadata):
                rec.metadata.append((record.name, dict(record.metadata)))
            elif isinstance(record, Chunk):
                topics = []
                for inner in breakup_chunk(record, validate_crc=True):
                    take(inner, topics)
                rec.chunks.append(topics)
            elif isinstance(record, DataEnd):
                break
            else:
                take(record, None)
    except CRCValidationError:
        raise
    except (McapError, EOFError, ValueError, IndexError, KeyError, struct.error):
        if not allow_cut:
            raise
    return rec


def read_recording(path, decode=_decode):
    """Reads a complete recording, validating every checksum."""
    data = Path(path).read_bytes()
    assert data.startswith(MAGIC) and data.endswith(MAGIC), "not a complete MCAP file"
    rec = _stream_pass(data, allow_cut=False, decode=decode)
    # The whole stream, summary and footer included, under the data-section CRC check.
    records = list(StreamReader(io.BytesIO(data), validate_crcs=True, emit_chunks=True).records)
    footer = records[-1]
    assert isinstance(footer, Footer)
    assert footer.summary_crc == zlib.crc32(data[footer.summary_start:len(data) - len(MAGIC) - 4])
    # The indexed reader agrees with the stream.
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        assert reader.get_header().profile == rec.header.profile
        rec.summary = reader.get_summary()
        indexed = [(ch.topic, m.sequence, m.log_time) for _, ch, m in reader.iter_messages(log_time_order=False)]
        indexed_metadata = [(m.name, dict(m.metadata)) for m in reader.iter_metadata()]
    assert indexed == [(m.topic, m.sequence, m.log_time) for m in rec.messages]
    assert indexed_metadata == rec.metadata
    assert rec.summary.statistics.metadata_count == len(rec.metadata)
    assert rec.summary.statistics.message_count == len(rec.messages)
    assert rec.summary.statistics.chunk_count == len(rec.chunks) == len(rec.summary.chunk_indexes)
    rec.complete = True
    return rec


def read_cut_recording(path):
    """Reads what a recording that was cut short holds: every whole chunk,
    with its CRC validated. A bad checksum raises."""
    return _stream_pass(Path(path).read_bytes(), allow_cut=True)


def series_files(path):
    """The files of the series that `path` names ({stem}_{index:04d}{suffix}
    beside it), in the order of their index."""
    path = Path(path)
    named = [p for p in path.parent.glob(f"{path.stem}_*{path.suffix}")
             if p.name[len(path.stem) + 1:len(p.name) - len(path.suffix)].isdigit()]
    return sorted(named, key=lambda p: int(p.name[len(path.stem) + 1:len(p.name) - len(path.suffix)]))


def wait_complete(path, timeout=30.0):
    """Polls until the worker has completed the file; returns it read back."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            data = Path(path).read_bytes()
        except FileNotFoundError:
            data = b""
        if len(data) > 2 * len(MAGIC) and data.endswith(MAGIC):
            return read_recording(path)
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} not completed within {timeout} s ({len(data)} bytes)")
        time.sleep(0.01)


def eventually(check, timeout=30.0):
    """Polls `check` until it returns true, then returns True; generous, as the
    machines are shared. Raises AssertionError when the time is up."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.005)
    return True


NS = 1_000_000_000


def minimal_record(cycle_id=0, obs_timestamp=1.0, images=()):
    """The smallest record the reader accepts, as a dict; frames' bytes as
    lists of ints, the form of the JSON text."""
    return {
        "cycle_id": cycle_id, "obs_timestamp": obs_timestamp, "has_violation": False,
        "has_clamp": False, "violated_layer_mask": 0, "clamped_layer_mask": 0,
        "active_boundaries": [], "obs_joint_positions": [], "obs_channels": {},
        "action_positions": [], "was_clamped": False, "guard_results": [],
        "latency_stages": {}, "latency_layers": {}, "latency_guards": {},
        "image_data": [dict(f, data=list(f["data"])) for f in images],
    }


def held_path(directory):
    """A recording that another recorder of this process is writing: a
    second recorder passes the checks of start() on it, and then its worker
    cannot create the file (the first one holds the lock), which only the
    worker can see. Returns the holding recorder (keep it) and the path."""
    import kiv_native

    path = os.path.join(str(directory), "held.mcap")
    holder = kiv_native.McapWriter()
    holder.start(path)
    holder.write_cycle_dict(minimal_record())  # flushed once the file is open and locked
    eventually(lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    return holder, path


def threads_named(name):
    """The ids of this process's threads that carry `name`."""
    named = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == name:
                    named.add(task)
        except OSError:  # the thread ended while we looked
            pass
    return named


def recorder_with_worker():
    """A new McapWriter and the thread id of its worker ("kiv-recorder")."""
    import kiv_native

    before = threads_named("kiv-recorder")
    w = kiv_native.McapWriter()
    deadline = time.monotonic() + 10
    while not (new := threads_named("kiv-recorder") - before):
        if time.monotonic() > deadline:
            raise AssertionError("the worker thread did not appear")
        time.sleep(0.001)
    return w, new.pop()


def thread_cpu_ns(tid):
    """The CPU time of one of this process's threads, in nanoseconds."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def wait_child(pid, timeout=60.0):
    """The exit code of a forked child, waited for without blocking for good:
    a child still running after `timeout` seconds is killed and reported as
    hung (AssertionError)."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise AssertionError(f"the child {pid} hung")
        time.sleep(0.002)


def helpers_dir():
    """The folder of the test helpers, for scripts run in a subprocess."""
    return os.path.dirname(os.path.abspath(__file__))
