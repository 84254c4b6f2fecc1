"""`--parquet`: recordings as tables, one Parquet dataset for many recordings.

The dataset holds a directory per table, partitioned Hive-style by recording:

    OUT_DIR/cycles/recording=<name>/part-0.parquet
    OUT_DIR/latency/recording=<name>/part-0.parquet
    OUT_DIR/guards/recording=<name>/part-0.parquet
    OUT_DIR/frames/recording=<name>/part-0.parquet
    OUT_DIR/recordings/recording=<name>/part-0.parquet

The `recording` column is the directory's (readers that know Hive
partitioning add it), not stored in the files: engines refuse a column that
is both. `<name>` comes from `recording_name` and is escaped as Hive escapes
partition values ("%" and the characters a path or a reader would take for
something else become %XX), which the readers undo.

Columns are typed (times as timestamps in ns, UTC, null past the year 2262;
floats as 64-bit floats, NaN and the infinities kept), files zstd-compressed, and rows are written in row groups of at most
`ROW_GROUP_ROWS`, so that memory stays flat however long the recording. Every
recording has a file in every table, empty where it has no rows, and its
files are written under temporary names and renamed when all are complete.

Records are decoded with msgspec into structs of the fields the tables take,
the rest skipped unread: several times cheaper than decoding the whole record
into Python values, which most of an export would otherwise be.
"""

import os
from itertools import accumulate, chain
from operator import attrgetter
import struct

import msgspec
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from .export import to_json
from .outputs import OutputFile
from .recording import CYCLE_TOPIC, IMAGE_TOPIC_PREFIX, InspectError

TABLES = ("cycles", "latency", "guards", "frames", "recordings")
PART = "part-0.parquet"
ROW_GROUP_ROWS = 65_536
# Cycles decoded before their rows are turned into Arrow columns.
BATCH_CYCLES = 1_024

TIME = pa.timestamp("ns", tz="UTC")
# Characters escaped in partition names, as Hive escapes them.
_ESCAPED = set('"#%\'*/:=?\\{[]^\x7f') | {chr(c) for c in range(0x20)}


def escape(name):
    """A recording name as a partition directory's value."""
    return "".join(f"%{ord(c):02X}" if c in _ESCAPED else c for c in name)


def partition(dataset, table, name):
    """The directory of one recording in one table."""
    return os.path.join(dataset, table, "recording=" + escape(name))


def prepare(dataset):
    """Makes the dataset's table directories, which the recordings' exports share."""
    for table in TABLES:
        os.makedirs(os.path.join(dataset, table), exist_ok=True)


def exported(dataset, name):
    """The tables that already hold a recording of that name."""
    return [t for t in TABLES if os.path.exists(os.path.join(partition(dataset, t, name), PART))]


# The guard results' metadata stays MessagePack until a batch of it becomes JSON at once.
NIL = msgspec.Raw(b"\xc0")


class _Guard(msgspec.Struct, gc=False):
    cycle_id: int | None = None
    timestamp: float | None = None
    guard_name: str | None = None
    event_class: str | None = None
    layer: int | None = None
    decision: int | None = None
    decision_name: str | None = None
    reason: str | None = None
    latency_ms: float | None = None
    is_violation: bool | None = None
    is_clamp: bool | None = None
    fault_source: str | None = None
    metadata: msgspec.Raw = NIL


class _Cycle(msgspec.Struct, gc=False):
    cycle_id: int | None = None
    obs_timestamp: float | None = None
    has_violation: bool | None = None
    has_clamp: bool | None = None
    violated_layer_mask: int | None = None
    clamped_layer_mask: int | None = None
    active_task: str | None = None
    was_clamped: bool | None = None
    fallback_triggered: str | None = None
    active_context: str | None = None
    context_severity: int | None = None
    config_version: int | None = None
    failure_type: str | None = None
    guard_results: list[_Guard] = []
    latency_stages: dict[str, float] = {}
    latency_layers: dict[str, float] = {}
    latency_guards: dict[str, float] = {}


class _Image(msgspec.Struct, gc=False):
    timestamp: float | None = None
    width: int | None = None
    height: int | None = None
    data: memoryview | None = None


# (column, Arrow type) of each table; the record's own names where the value is the record's.
CYCLE_FIELDS = (
    ("cycle_id", pa.uint64()),
    ("obs_timestamp", pa.float64()),
    ("has_violation", pa.bool_()),
    ("has_clamp", pa.bool_()),
    ("violated_layer_mask", pa.int64()),
    ("clamped_layer_mask", pa.int64()),
    ("active_task", pa.string()),
    ("was_clamped", pa.bool_()),
    ("fallback_triggered", pa.string()),
    ("active_context", pa.string()),
    ("context_severity", pa.int64()),
    ("config_version", pa.uint64()),
    ("failure_type", pa.string()),
)
GUARD_FIELDS = (
    ("cycle_id", pa.uint64()),
    ("timestamp", pa.float64()),
    ("guard_name", pa.string()),
    ("event_class", pa.string()),
    ("layer", pa.int64()),
    ("decision", pa.int64()),
    ("decision_name", pa.string()),
    ("reason", pa.string()),
    ("latency_ms", pa.float64()),
    ("is_violation", pa.bool_()),
    ("is_clamp", pa.bool_()),
    ("fault_source", pa.string()),
)
IMAGE_FIELDS = (
    ("timestamp", pa.float64()),
    ("width", pa.int64()),
    ("height", pa.int64()),
)
LATENCY_KINDS = (("stage", "latency_stages"), ("layer", "latency_layers"), ("guard", "latency_guards"))

KEYS = [("sequence", pa.int64()), ("log_time", TIME)]
SCHEMAS = {
    "cycles": pa.schema(KEYS + [("publish_time", TIME)] + list(CYCLE_FIELDS) + [("fallback", pa.bool_())]),
    "latency": pa.schema(KEYS + [("kind", pa.string()), ("name", pa.string()), ("ms", pa.float64())]),
    "guards": pa.schema(KEYS + list(GUARD_FIELDS) + [("metadata", pa.json_(pa.string()))]),
    "frames": pa.schema(KEYS + [("publish_time", TIME), ("camera", pa.string())] + list(IMAGE_FIELDS)
                        + [("size", pa.int64())]),
    "recordings": pa.schema([
        ("source", pa.string()), ("complete", pa.bool_()), ("status", pa.string()),
        ("profile", pa.string()), ("library", pa.string()),
        ("cycles", pa.int64()), ("guard_results", pa.int64()), ("latencies", pa.int64()), ("frames", pa.int64()),
        ("undecodable", pa.int64()), ("first_log_time", TIME), ("last_log_time", TIME),
    ]),
}

_decode_cycle = msgspec.msgpack.Decoder(_Cycle).decode
_decode_image = msgspec.msgpack.Decoder(_Image).decode
_decode_any = msgspec.msgpack.Decoder().decode
_encode_json = msgspec.json.Encoder().encode
_encode_json_lines = msgspec.json.Encoder().encode_lines

# What a value must be to stand in a column of each type; anything else is null.
_FITS = {
    pa.uint64(): lambda v: type(v) is int and 0 <= v < 1 << 64,
    pa.int64(): lambda v: type(v) is int and -(1 << 63) <= v < 1 << 63,
    pa.float64(): lambda v: type(v) in (int, float),
    pa.bool_(): lambda v: type(v) is bool,
    pa.string(): lambda v: type(v) is str,
}


def _column(values, type_):
    try:
        return pa.array(values, type_)
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        # A record that strays from its schema: the values that do not fit are null.
        fits = _FITS[type_]
        return pa.array([v if fits(v) else None for v in values], type_)


def _loose(struct_type, value):
    """A struct of the fields of a decoded map, leaving values of other types to `_column`."""
    fields = {}
    for name in struct_type.__struct_fields__:
        item = value.get(name)
        if name == "guard_results":
            item = [_loose(_Guard, r) for r in item if isinstance(r, dict)] if isinstance(item, list) else []
        elif name.startswith("latency_"):
            item = {k: v for k, v in item.items() if isinstance(k, str)} if isinstance(item, dict) else {}
        elif name == "metadata":
            item = msgspec.Raw(msgspec.msgpack.encode(to_json(item)))
        elif name == "data":
            item = memoryview(item) if isinstance(item, (bytes, bytearray)) else None
        if item is not None:
            fields[name] = item
    return struct_type(**fields)


def _decode(decode, struct_type, data):
    """The struct of a message's data, or None where the data is not a map."""
    try:
        return decode(data)
    except msgspec.DecodeError:
        pass  # a value of another type somewhere: decode it loosely
    try:
        value = _decode_any(data)
    except msgspec.DecodeError:
        return None
    return _loose(struct_type, value) if isinstance(value, dict) else None


def _metadata(raws):
    """The guard results' metadata as JSON text, null where there is none."""
    # One MessagePack array of them all, decoded at once.
    values = _decode_any(b"\xdd" + struct.pack(">I", len(raws)) + b"".join(raws))
    try:
        # One line per value; JSON text holds no raw newline.
        lines = _encode_json_lines(values).split(b"\n")[:-1]
    except (TypeError, ValueError, msgspec.EncodeError):
        # Keys JSON has no form for: the inspector's own conversion names them.
        lines = [_encode_json(to_json(v)) for v in values]
    return pa.array([None if v is None else line for v, line in zip(values, lines)], pa.string())


def _times(values):
    """Log or publish times (ns since the epoch, as the file holds them: 64 bits
    unsigned) as a timestamp column. A time past what it holds (2^63 ns, in
    the year 2262: a clamped time, seconds given in milliseconds or
    nanoseconds) is null; the record's own times keep the value given."""
    try:
        return pa.array(values, TIME)
    except OverflowError:
        return pa.array([None if v is None or v >= 1 << 63 else v for v in values], TIME)


def _repeat(values, counts, type_):
    """Each value repeated as often as its count says, as an Arrow column."""
    offsets = pa.array(list(accumulate(counts, initial=0)), pa.int64())
    rows = pa.LargeListArray.from_arrays(offsets, pa.nulls(offsets[-1].as_py()))
    column = _times(values) if type_ == TIME else pa.array(values, type_)
    return column.take(pc.list_parent_indices(rows))


class _Table:
    """The rows of one table on their way into its file: whole row groups at a time."""

    def __init__(self, schema, output):
        self.schema = schema
        self.rows = 0
        self._pending = []
        self._pending_rows = 0
        self._writer = pq.ParquetWriter(output.file, schema, compression="zstd")

    def add(self, columns):
        batch = pa.RecordBatch.from_arrays(columns, schema=self.schema)
        self._pending.append(batch)
        self._pending_rows += batch.num_rows
        self.rows += batch.num_rows
        if self._pending_rows >= ROW_GROUP_ROWS:
            self._write()

    def _write(self):
        if self._pending:
            table = pa.Table.from_batches(self._pending, self.schema)
            self._writer.write_table(table, row_group_size=ROW_GROUP_ROWS)
            self._pending, self._pending_rows = [], 0

    def close(self):
        self._write()
        self._writer.close()

    def abandon(self):
        try:
            self._writer.close()
        except Exception:
            pass  # the file is thrown away in any case


_cycle_values = attrgetter(*(name for name, _ in CYCLE_FIELDS))
_guard_values = attrgetter(*(name for name, _ in GUARD_FIELDS))
_image_values = attrgetter(*(name for name, _ in IMAGE_FIELDS))


class Partition:
    """Writes one recording into the dataset's tables; a sink of `scan`.

    `finish(recording)` completes the files and moves them into place (the
    `recordings` table last); `close()` without a finish throws them away.
    Raises `InspectError` when the recording is already in the dataset and
    `overwrite` is false, `OSError` when the dataset cannot be written.
    """

    def __init__(self, dataset, name, overwrite=False):
        self.dataset = str(dataset)
        self.name = name
        already = exported(self.dataset, name)
        if already and not overwrite:
            path = partition(self.dataset, already[0], name)
            raise InspectError(f"{path}: already exported; --overwrite replaces it")
        self.undecodable = 0
        self.first_time = self.last_time = None
        self._cycles = []  # (sequence, log time, publish time, _Cycle)
        self._frames = []  # (sequence, log time, publish time, camera, _Image)
        self._outputs = {}
        self._tables = {}
        self._made = []  # partition directories made here, removed again if the export fails
        self._finished = False
        try:
            for table in TABLES:
                directory = partition(self.dataset, table, name)
                self._makedirs(directory)
                self._outputs[table] = OutputFile(os.path.join(directory, PART))
                self._tables[table] = _Table(SCHEMAS[table], self._outputs[table])
        except BaseException:
            self.close()
            raise

    def _makedirs(self, directory):
        # The table's directory is shared with other exports, maybe running now.
        os.makedirs(os.path.dirname(directory), exist_ok=True)
        if not os.path.isdir(directory):
            os.mkdir(directory)
            self._made.append(directory)

    def count(self, table):
        return self._tables[table].rows

    def add_message(self, message):
        if message.topic == CYCLE_TOPIC:
            cycle = _decode(_decode_cycle, _Cycle, message.data)
            if cycle is None:
                self.undecodable += 1
                return
            self._cycles.append((message.sequence, message.log_time, message.publish_time, cycle))
            if len(self._cycles) >= BATCH_CYCLES:
                self._flush_cycles()
        else:
            image = _decode(_decode_image, _Image, message.data)
            if image is None:
                self.undecodable += 1
                return
            camera = message.topic[len(IMAGE_TOPIC_PREFIX):]
            self._frames.append((message.sequence, message.log_time, message.publish_time, camera, image))
            if len(self._frames) >= BATCH_CYCLES:
                self._flush_frames()

    def _flush_cycles(self):
        rows = self._cycles
        if not rows:
            return
        self._cycles = []
        sequences, times, published, cycles = zip(*rows)
        first, last = min(times), max(times)
        self.first_time = first if self.first_time is None else min(first, self.first_time)
        self.last_time = last if self.last_time is None else max(last, self.last_time)
        values = zip(*map(_cycle_values, cycles))
        columns = [pa.array(sequences, pa.int64()), _times(times), _times(published)]
        columns += [_column(v, t) for v, (_, t) in zip(values, CYCLE_FIELDS)]
        fallbacks = [bool(c.fallback_triggered) for c in cycles]
        columns.append(pa.array(fallbacks, pa.bool_()))
        self._tables["cycles"].add(columns)
        self._flush_guards(sequences, times, cycles)
        self._flush_latency(sequences, times, cycles)

    def _flush_guards(self, sequences, times, cycles):
        lists = [c.guard_results for c in cycles]
        counts = list(map(len, lists))
        results = list(chain.from_iterable(lists))
        if not results:
            return
        columns = [_repeat(sequences, counts, pa.int64()), _repeat(times, counts, TIME)]
        columns += [_column(list(map(attrgetter(name), results)), t) for name, t in GUARD_FIELDS]
        metadata = _metadata(list(map(attrgetter("metadata"), results)))
        columns.append(pa.ExtensionArray.from_storage(pa.json_(pa.string()), metadata))
        self._tables["guards"].add(columns)

    def _flush_latency(self, sequences, times, cycles):
        # Row by row within a kind, kind by kind within a batch.
        columns = [[], [], [], [], []]
        for kind, field in LATENCY_KINDS:
            maps = list(map(attrgetter(field), cycles))
            counts = list(map(len, maps))
            total = sum(counts)
            if not total:
                continue
            columns[0].append(_repeat(sequences, counts, pa.int64()))
            columns[1].append(_repeat(times, counts, TIME))
            columns[2].append(pa.array([kind] * total, pa.string()))
            columns[3].append(pa.array(list(chain.from_iterable(maps)), pa.string()))
            columns[4].append(_column(list(chain.from_iterable(map(dict.values, maps))), pa.float64()))
        if columns[0]:
            self._tables["latency"].add([pa.concat_arrays(c) for c in columns])

    def _flush_frames(self):
        rows = self._frames
        if not rows:
            return
        self._frames = []
        sequences, times, published, cameras, images = zip(*rows)
        columns = [pa.array(sequences, pa.int64()), _times(times), _times(published),
                   pa.array(cameras, pa.string())]
        columns += [_column(v, t) for v, (_, t) in zip(zip(*map(_image_values, images)), IMAGE_FIELDS)]
        columns.append(pa.array([None if i.data is None else i.data.nbytes for i in images], pa.int64()))
        self._tables["frames"].add(columns)

    def finish(self, recording):
        self._flush_cycles()
        self._flush_frames()
        ending = recording.ending
        self._tables["recordings"].add([
            pa.array([recording.path]), pa.array([ending.complete]),
            pa.array(["complete" if ending.complete else ending.note or "incomplete"]),
            pa.array([recording.profile]), pa.array([recording.library]),
            *(pa.array([self._tables[t].rows], pa.int64()) for t in ("cycles", "guards", "latency", "frames")),
            pa.array([self.undecodable], pa.int64()),
            _times([self.first_time]), _times([self.last_time]),
        ])
        for table in self._tables.values():
            table.close()
        # The recordings table last: where it has a file, so have all the others.
        for table in TABLES:
            self._outputs[table].commit()
        self._finished = True

    def close(self):
        if self._finished:
            return
        for table in self._tables.values():
            table.abandon()
        for output in self._outputs.values():
            output.discard()
        for path in reversed(self._made):
            try:
                os.rmdir(path)
            except OSError:
                pass  # something else is in it now
        self._made = []
