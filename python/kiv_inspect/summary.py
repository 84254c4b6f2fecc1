"""What a recording holds: counts, gaps, guard outcomes, latencies, frames."""

import math
from bisect import bisect_left
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone

from kiv_schemas import MapOf
from kiv_schemas.record import GUARD_RESULT_FIELDS, RECORD_FIELDS

# Sequence numbers in the file are the low 32 bits of the recorder's counter.
SEQUENCE_MODULUS = 1 << 32
PIPELINE_LAYERS = range(5)
PERCENTILES = (50, 90, 99)
# An obs_timestamp this far from zero, or not a number, is not seconds since
# the epoch (beyond the year 5000 either way): the recorder's own rule for its warning.
FAR_SECONDS = 1e11
# Frames of a camera whose median distance from the nearest cycle is beyond
# this are on another clock than the cycles: a frame is recorded with the
# cycle it precedes, and an image hub's window is a couple of seconds.
CLOCK_TOLERANCE_NS = 2_000_000_000
# Frame times kept per camera for that check, spread evenly over the recording.
FRAME_SAMPLE = 2048


def percentile(ordered, q):
    """The q-th percentile of sorted values, interpolating between ranks."""
    if not ordered:
        return math.nan
    rank = (len(ordered) - 1) * q / 100.0
    low = math.floor(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


@dataclass
class LatencyStats:
    count: int  # finite values: the percentiles are theirs
    percentiles: dict  # q -> milliseconds
    max: float
    nan: int = 0  # values recorded as NaN
    infinite: int = 0  # values recorded as an infinity, either sign

    @classmethod
    def of(cls, values):
        """Of the values recorded (None where a cycle has none)."""
        present = [v for v in values if v is not None] if None in values else values
        total = sum(present)
        # x - x is 0 for a finite x and NaN for NaN and the infinities (in a
        # sum too, unless it overflows: then the values are looked at one by one).
        ordered = sorted(present) if total - total == 0 else sorted(v for v in present if v - v == 0)
        nan = sum(v != v for v in present) if len(ordered) < len(present) else 0
        return cls(
            count=len(ordered),
            percentiles={q: percentile(ordered, q) for q in PERCENTILES},
            max=ordered[-1] if ordered else math.nan,
            nan=nan,
            infinite=len(present) - len(ordered) - nan,
        )


@dataclass
class LayerCounts:
    violated_cycles: int = 0
    clamped_cycles: int = 0
    guard_violations: int = 0
    guard_clamps: int = 0


@dataclass
class CameraFrames:
    count: int = 0
    in_cycles: int = 0
    first_time: int | None = None
    last_time: int | None = None
    width: int | None = None
    height: int | None = None
    # Median of (frame time - time of the nearest cycle), in ns, over a sample of the frames.
    clock_offset: int | None = None


@dataclass
class Summary:
    path: str
    profile: str
    library: str
    complete: bool
    note: str | None
    cycles: int
    first_time: int | None  # nanoseconds
    last_time: int | None
    first_sequence: int | None
    last_sequence: int | None
    gaps: list  # (first missing, last missing) sequence numbers
    dropped: int
    out_of_order: int
    violation_cycles: int
    clamp_cycles: int
    fallbacks: dict  # name -> cycles
    layers: dict  # layer -> LayerCounts
    stages: dict  # name -> LatencyStats
    layer_latency: dict
    guards: dict
    cameras: dict  # name -> CameraFrames
    undecodable: dict
    other_topics: dict
    # Float fields holding NaN or an infinity: field -> NonFinite.
    non_finite: dict = field(default_factory=dict)
    non_finite_cycles: int = 0
    # Cycles whose obs_timestamp is not seconds since the epoch, and the first: (cycle_id, obs_timestamp).
    far_timestamps: int = 0
    first_far_timestamp: tuple | None = None
    # Of a series: its files (a SeriesInfo), and the sequence numbers of the
    # cycles in files not given, (first, last) ranges, not counted as dropped.
    series: object = None
    unread: list = field(default_factory=list)

    def other_clocks(self):
        """The cameras whose frames lie beyond CLOCK_TOLERANCE_NS from the cycles (median): name -> offset in ns."""
        return {name: c.clock_offset for name, c in self.cameras.items()
                if c.clock_offset is not None and abs(c.clock_offset) > CLOCK_TOLERANCE_NS}


@dataclass
class NonFinite:
    """Where a float field of the record held NaN or an infinity."""

    cycles: int = 0
    first_cycle_id: object = None  # the record's cycle_id of the first such cycle


def _number(value, default=None):
    """A recorded number as a float; `default` for anything else (absent, text, a bool)."""
    # Decoded values are of the exact types: a type test is cheaper than isinstance, and bool is no int here.
    kind = type(value)
    if kind is float:
        return value
    return float(value) if kind is int else default


def _float_fields(fields, prefix=""):
    """(field, key, shape) for every float field of a field table: shape
    "one", "list", "map" (name -> float) or "map of lists"."""
    found = []
    for key, values, _ in fields:
        if isinstance(values, MapOf):
            inner = values.values
            shape = "map" if inner.get("type") == "number" else "map of lists" \
                if inner.get("items", {}).get("type") == "number" else None
        elif isinstance(values, dict):
            shape = "one" if values.get("type") == "number" else "list" \
                if values.get("items", {}).get("type") == "number" else None
        else:
            shape = None
        if shape:
            found.append((prefix + key, key, shape))
    return found


# The record's float fields, the only values that can be NaN or infinite
# (a frame's only float, its capture time, is kept by the frame table of its own).
RECORD_FLOATS = _float_fields(RECORD_FIELDS)
GUARD_FLOATS = _float_fields(GUARD_RESULT_FIELDS, "guard_results[].")
IMAGE_FLOATS = [("image_data[].timestamp", "timestamp", "one")]


def _keys(fields, shape):
    return tuple(key for _, key, s in fields if s == shape)


_ONES, _LISTS, _MAPS, _MAPS_OF_LISTS = (_keys(RECORD_FLOATS, s) for s in ("one", "list", "map", "map of lists"))
_GUARD_ONES = _keys(GUARD_FLOATS, "one")


def _all_finite(record, results, images):
    """Whether every float of the cycle is finite, told at once by their sum
    (NaN and the infinities make it non-finite; a sum that overflows sends the
    cycle to the slow look, which finds nothing). Raises TypeError where a
    value is of another type."""
    total = 0.0
    get = record.get
    for key in _ONES:
        value = get(key)
        if value is not None:
            total += value
    for key in _LISTS:
        value = get(key)
        if value:
            total += sum(value)
    for key in _MAPS:
        value = get(key)
        if value:
            total += sum(value.values())
    for key in _MAPS_OF_LISTS:
        value = get(key)
        if value:
            total += sum(map(sum, value.values()))
    # An absent value (None) counts as 0.0; NaN, being true, as itself.
    for key in _GUARD_ONES:
        total += sum([r.get(key) or 0.0 for r in results])
    if images:
        total += sum([i.get("timestamp") or 0.0 for i in images])
    return total - total == 0


def _not_finite(value, shape):
    """Whether a float field's value holds NaN or an infinity; values of other types hold none."""
    try:
        if shape == "one":
            return value - value != 0
        if shape == "list":
            total = sum(value)
        elif shape == "map":
            total = sum(value.values())
        else:
            return any(_not_finite(v, "list") for v in value.values())
        # A sum of finite floats may overflow to an infinity: look again, one by one.
        return total - total != 0 and any(v - v != 0 for v in (value.values() if shape == "map" else value))
    except (TypeError, AttributeError):
        return False


def layer_mask(value):
    """A recorded layer mask; anything but a positive integer counts as no layer."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0


def _bits(mask):
    bit = 0
    while mask:
        if mask & 1:
            yield bit
        mask >>= 1
        bit += 1


def _latency_map(value):
    return value if isinstance(value, dict) else {}


def _append(store, latencies):
    """Adds a cycle's latency map to the values kept per name."""
    for name, value in latencies.items():
        values = store.get(name)
        if values is None:
            values = store[name] = []
        values.append(_number(value))


class _Sample:
    """Up to FRAME_SAMPLE of the values offered, spread evenly over them all."""

    def __init__(self):
        self.values = []
        self._stride = 1
        self._offered = 0

    def add(self, value):
        if self._offered % self._stride == 0:
            self.values.append(value)
            if len(self.values) > FRAME_SAMPLE:
                # Every other one goes, and from now on one in twice as many is kept.
                del self.values[1::2]
                self._stride *= 2
        self._offered += 1


def _median_offset(times, ordered_cycles):
    """The median of each time's offset from the nearest of the sorted cycle times."""
    offsets = []
    for t in times:
        i = bisect_left(ordered_cycles, t)
        near = [ordered_cycles[j] for j in (i - 1, i) if 0 <= j < len(ordered_cycles)]
        offsets.append(min((t - c for c in near), key=abs))
    offsets.sort(key=abs)
    return offsets[len(offsets) // 2]


class Collector:
    """Takes cycles and frames one at a time; keeps only what the summary and plot need."""

    def __init__(self):
        self.times = []  # log time of each cycle, nanoseconds
        self.stage_series = {}  # stage -> latency per cycle (NaN where absent)
        self.violation = []  # per cycle: some layer reported a violation
        self.clamp = []
        self.fallback = []  # per cycle: name of the fallback or None
        self.gap_at = []  # (index of the cycle after the gap, cycles missing)
        self.gaps = []
        # Of a series: the index of each file's first cycle, the gaps left by
        # files not given (as gap_at), their sequence numbers (as gaps).
        self.file_starts = []
        self.unread_at = []
        self.unread = []
        self._file_begins = False
        self._files_missing = 0
        self.out_of_order = 0
        self.first_sequence = None
        self.last_sequence = None
        self.layers = {layer: LayerCounts() for layer in PIPELINE_LAYERS}
        self.fallbacks = {}
        self.layer_latency = {}
        self.guard_latency = {}
        self.cameras = {}
        self.non_finite = {}  # field -> NonFinite
        self.non_finite_cycles = 0
        self.far_timestamps = 0
        self.first_far_timestamp = None
        self.frame_times = {}  # camera -> _Sample of its frames' log times

    def add_cycle(self, cycle):
        record = cycle.record
        self._sequence(cycle)
        index = len(self.times)
        self.times.append(cycle.log_time)

        stages = _latency_map(record.get("latency_stages"))
        for name in stages:
            if name not in self.stage_series:
                self.stage_series[name] = [None] * index
        for name, series in self.stage_series.items():
            series.append(_number(stages.get(name)))
        _append(self.layer_latency, _latency_map(record.get("latency_layers")))

        results = record.get("guard_results")
        results = [r for r in results if isinstance(r, dict)] if isinstance(results, list) else []
        guards = _latency_map(record.get("latency_guards"))
        _append(self.guard_latency, guards)
        # A guard missing from the latency map still has its own measured time.
        for result in results:
            name = result.get("guard_name")
            if isinstance(name, str) and name not in guards and result.get("latency_ms") is not None:
                self.guard_latency.setdefault(name, []).append(_number(result.get("latency_ms")))

        violated = layer_mask(record.get("violated_layer_mask"))
        clamped = layer_mask(record.get("clamped_layer_mask"))
        for layer in _bits(violated):
            self._layer(layer).violated_cycles += 1
        for layer in _bits(clamped):
            self._layer(layer).clamped_cycles += 1
        for result in results:
            violation, clamp = result.get("is_violation") is True, result.get("is_clamp") is True
            layer = result.get("layer")
            if not (violation or clamp) or not isinstance(layer, int) or isinstance(layer, bool):
                continue
            if violation:
                self._layer(layer).guard_violations += 1
            if clamp:
                self._layer(layer).guard_clamps += 1
        self.violation.append(bool(violated) or record.get("has_violation") is True)
        obs_timestamp = record.get("obs_timestamp")
        if type(obs_timestamp) in (float, int) and not abs(obs_timestamp) < FAR_SECONDS:
            self.far_timestamps += 1
            if self.first_far_timestamp is None:
                self.first_far_timestamp = (record.get("cycle_id"), obs_timestamp)
        self.clamp.append(bool(clamped) or record.get("has_clamp") is True)

        fallback = record.get("fallback_triggered")
        fallback = fallback if isinstance(fallback, str) and fallback else None
        self.fallback.append(fallback)
        if fallback:
            self.fallbacks[fallback] = self.fallbacks.get(fallback, 0) + 1

        images = record.get("image_data")
        images = [i for i in images if isinstance(i, dict)] if isinstance(images, list) else []
        for image in images:
            if isinstance(image.get("camera_name"), str):
                self._camera(image["camera_name"]).in_cycles += 1
        self._floats(record, results, images)

    def _floats(self, record, results, images):
        """Counts the cycle under each float field that holds NaN or an infinity."""
        try:
            if _all_finite(record, results, images):
                return
        except (TypeError, AttributeError):
            pass  # a value of another type somewhere: look field by field
        found = [name for name, key, shape in RECORD_FLOATS if _not_finite(record.get(key), shape)]
        for items, fields in ((results, GUARD_FLOATS), (images, IMAGE_FLOATS)):
            for name, key, shape in fields:
                if any(_not_finite(item.get(key), shape) for item in items):
                    found.append(name)
        if not found:
            return
        self.non_finite_cycles += 1
        for name in found:
            entry = self.non_finite.get(name)
            if entry is None:
                entry = self.non_finite[name] = NonFinite(first_cycle_id=record.get("cycle_id"))
            entry.cycles += 1

    def add_frame(self, frame):
        camera = self._camera(frame.camera)
        camera.count += 1
        if camera.first_time is None or frame.log_time < camera.first_time:
            camera.first_time = frame.log_time
        if camera.last_time is None or frame.log_time > camera.last_time:
            camera.last_time = frame.log_time
        width, height = frame.image.get("width"), frame.image.get("height")
        if isinstance(width, int) and isinstance(height, int):
            camera.width, camera.height = width, height
        sample = self.frame_times.get(frame.camera)
        if sample is None:
            sample = self.frame_times[frame.camera] = _Sample()
        sample.add(frame.log_time)

    def begin_file(self, part):
        """A file of a series begins (its `Part`): sequence numbers go on from
        the file before, over the cycles of any files not given or not read to their end."""
        self._file_begins = True
        self._files_missing += part.missing_before + part.after_incomplete

    def _sequence(self, cycle):
        sequence = cycle.sequence
        if self._file_begins:
            self._file_begins, missing = False, self._files_missing
            self._files_missing = 0
            self.file_starts.append(len(self.times))
            if self.last_sequence is not None and self._file_start(sequence, missing):
                return
        if self.last_sequence is None:
            self.first_sequence = sequence
        else:
            step = (sequence - self.last_sequence) % SEQUENCE_MODULUS
            if step == 0 or step > SEQUENCE_MODULUS // 2:
                # Repeated or going backwards: not a gap, and not the new reference.
                self.out_of_order += 1
                return
            if step > 1:
                first = (self.last_sequence + 1) % SEQUENCE_MODULUS
                last = (sequence - 1) % SEQUENCE_MODULUS
                self.gaps.append((first, last))
                self.gap_at.append((len(self.times), step - 1))
        self.last_sequence = sequence

    def _file_start(self, sequence, missing):
        """Takes the first cycle of a file after the first; True where it is
        not to be judged as the next cycle of the same file."""
        step = (sequence - self.last_sequence) % SEQUENCE_MODULUS
        if step == 0 or step > SEQUENCE_MODULUS // 2:
            # The file does not go on from the one before (the series says so): a new reference, not disorder.
            self.last_sequence = sequence
            return True
        if missing and step > 1:
            # The cycles in between are in files not given or not read to their end, not dropped.
            self.unread.append(((self.last_sequence + 1) % SEQUENCE_MODULUS, (sequence - 1) % SEQUENCE_MODULUS))
            self.unread_at.append((len(self.times), step - 1))
            self.last_sequence = sequence
            return True
        return False

    def _layer(self, layer):
        return self.layers.setdefault(layer, LayerCounts())

    def _camera(self, name):
        return self.cameras.setdefault(name, CameraFrames())

    def _clock_offsets(self):
        """Each camera's median offset from the cycles, where both have times."""
        if not self.times:
            return
        ordered = sorted(self.times)
        for name, sample in self.frame_times.items():
            if sample.values:
                self.cameras[name].clock_offset = _median_offset(sample.values, ordered)

    def summary(self, recording):
        self._clock_offsets()
        return Summary(
            path=recording.path,
            profile=recording.profile,
            library=recording.library,
            complete=recording.ending.complete,
            note=recording.ending.note,
            cycles=len(self.times),
            first_time=min(self.times) if self.times else None,
            last_time=max(self.times) if self.times else None,
            first_sequence=self.first_sequence,
            last_sequence=self.last_sequence,
            gaps=list(self.gaps),
            dropped=sum(n for _, n in self.gap_at),
            out_of_order=self.out_of_order,
            violation_cycles=sum(self.violation),
            clamp_cycles=sum(self.clamp),
            fallbacks=dict(sorted(self.fallbacks.items())),
            layers=dict(sorted(self.layers.items())),
            stages={name: LatencyStats.of(v) for name, v in self.stage_series.items()},
            layer_latency={name: LatencyStats.of(v) for name, v in sorted(self.layer_latency.items())},
            guards={name: LatencyStats.of(v) for name, v in self.guard_latency.items()},
            cameras=dict(sorted(self.cameras.items())),
            undecodable=dict(recording.undecodable),
            other_topics=dict(recording.other_topics),
            non_finite=dict(self.non_finite),
            non_finite_cycles=self.non_finite_cycles,
            far_timestamps=self.far_timestamps,
            first_far_timestamp=self.first_far_timestamp,
            series=recording.info() if hasattr(recording, "info") else None,
            unread=list(self.unread),
        )


def _table(headers, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    lines = []
    for row in (headers, *rows):
        cells = [str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def _utc(ns):
    # Date arithmetic rather than fromtimestamp(), which goes through the
    # platform's time_t: a 32-bit one ends in 2038, and a log time (64-bit
    # nanoseconds) reaches 2554.
    stamp = _EPOCH + timedelta(seconds=ns // 1_000_000_000)
    return f"{stamp:%Y-%m-%d %H:%M:%S}.{ns % 1_000_000_000 // 1_000_000:03d} UTC"


def _ms(value):
    return "-" if math.isnan(value) else f"{value:.3f}"


def _count(s):
    """How many values a row's percentiles are of, and beside it those left out."""
    left_out = [f"{n} {what}" for n, what in ((s.nan, "NaN"), (s.infinite, "inf")) if n]
    return f"{s.count} ({', '.join(left_out)})" if left_out else s.count


def _latency_table(title, stats):
    if not stats:
        return []
    headers = [title, "n"] + [f"p{q}" for q in PERCENTILES] + ["max"]
    rows = [
        [name, _count(s)] + [_ms(s.percentiles[q]) for q in PERCENTILES] + [_ms(s.max)]
        for name, s in stats.items()
    ]
    return ["", *_table(headers, rows)]


def _ranges(gaps, limit=8):
    shown = [f"{a}" if a == b else f"{a}-{b}" for a, b in gaps[:limit]]
    if len(gaps) > limit:
        shown.append(f"... ({len(gaps) - limit} more)")
    return ", ".join(shown)


def _series_lines(s):
    """The head of a series' summary: its files, how reading each ended,
    those missing, and what says some may be of another run."""
    info = s.series
    parts = info.parts
    first, last = parts[0].index, parts[-1].index
    span = f"file {first:04d}" if first == last else f"files {first:04d}-{last:04d}"
    count = f"{len(parts)} file{'s' if len(parts) != 1 else ''}"
    before = f"; files before {first:04d} not given" if first else ""
    lines = [f"recording    {s.path}: a series, {span} ({count}{before}), {info.split}"]
    for part in parts:
        if not part.complete:
            where = " (the last file)" if part is parts[-1] and len(parts) > 1 else ""
            lines.append(f"status       {part.name}{where}: {part.note}")
    if len(lines) == 1:
        lines.append(f"status       {'complete' if not info.missing else 'every file given is complete'}")
    if info.missing:
        missing = sum(b - a + 1 for a, b in info.missing)
        shown = ", ".join(f"{a:04d}" if a == b else f"{a:04d}-{b:04d}" for a, b in info.missing)
        lines.append(f"files        {missing} missing: {shown}")
    if s.unread:
        unread = sum((b - a) % SEQUENCE_MODULUS + 1 for a, b in s.unread)
        lines.append(f"not read     {unread} cycles (sequence numbers {_ranges(s.unread)}) in files missing or not "
                     "complete; not counted as dropped")
    lines += [f"series       {note}" for note in info.notes]
    return lines


def format_summary(s):
    """The summary as printable lines."""
    if s.series is not None:
        lines = _series_lines(s)
    else:
        lines = [f"recording    {s.path}", f"status       {'complete' if s.complete else s.note}"]
    lines.append(f"writer       profile {s.profile}, library {s.library or '-'}")
    if s.cycles:
        span = (s.last_time - s.first_time) / 1e9
        rate = f" ({(s.cycles - 1) / span:.1f} per second)" if span > 0 else ""
        lines.append(f"time span    {_utc(s.first_time)} .. {_utc(s.last_time)} ({span:.3f} s)")
        lines.append(f"cycles       {s.cycles}{rate}, sequence numbers {s.first_sequence} .. {s.last_sequence}")
    else:
        lines.append("cycles       0")
    if s.gaps:
        lines.append(f"dropped      {s.dropped} cycles in {len(s.gaps)} gaps: {_ranges(s.gaps)}")
    else:
        lines.append("dropped      none (no gaps in sequence numbers)")
    if s.out_of_order:
        lines.append(f"out of order {s.out_of_order} cycles with a repeated or earlier sequence number")
    fallbacks = ", ".join(f"{name} {n}" for name, n in s.fallbacks.items())
    lines.append(
        f"outcomes     {s.violation_cycles} cycles with a violation, {s.clamp_cycles} with a clamp, "
        f"{sum(s.fallbacks.values())} fallbacks" + (f" ({fallbacks})" if fallbacks else "")
    )
    if s.far_timestamps:
        cycle_id, seconds = s.first_far_timestamp
        lines.append(f"clock        {s.far_timestamps} cycles have an obs_timestamp far from seconds since the epoch "
                     f"(cycle {cycle_id}: {seconds:.6g}): milliseconds or nanoseconds passed as seconds? "
                     "Their times are not those of the run")
    for name, offset in s.other_clocks().items():
        lines.append(f"clock        camera {name}: its frames lie {offset / 1e9:+,.3f} s from the nearest cycle "
                     f"(median; more than {CLOCK_TOLERANCE_NS / 1e9:g} s): the frames' clock is not the cycles'")
    if s.non_finite:
        fields = ", ".join(f"{name} {n.cycles} (first in cycle {n.first_cycle_id})" for name, n in s.non_finite.items())
        lines.append(f"non-finite   {s.non_finite_cycles} cycles hold NaN or an infinity: {fields}")
    for topic, n in sorted(s.undecodable.items()):
        lines.append(f"undecodable  {n} messages on {topic}")
    for topic, n in sorted(s.other_topics.items()):
        lines.append(f"other topic  {n} messages on {topic}")

    lines.append("")
    lines += _table(
        ["layer", "violated cycles", "clamped cycles", "guard violations", "guard clamps"],
        [
            [f"L{layer}", c.violated_cycles, c.clamped_cycles, c.guard_violations, c.guard_clamps]
            for layer, c in s.layers.items()
        ],
    )
    lines += _latency_table("stage latency (ms)", s.stages)
    lines += _latency_table("layer latency (ms)", s.layer_latency)
    lines += _latency_table("guard latency (ms)", s.guards)
    lines.append("")
    if s.cameras:
        # Frame times are shown in seconds from the first cycle (or first frame).
        origin = s.first_time
        if origin is None:
            origin = min((c.first_time for c in s.cameras.values() if c.first_time is not None), default=0)

        def offset(ns):
            return "-" if ns is None else f"{(ns - origin) / 1e9:+.3f}"

        lines += _table(
            ["camera", "frames", "in cycles", "first (s)", "last (s)", "size"],
            [
                [
                    name,
                    c.count,
                    c.in_cycles,
                    offset(c.first_time),
                    offset(c.last_time),
                    f"{c.width}x{c.height}" if c.width is not None else "-",
                ]
                for name, c in s.cameras.items()
            ],
        )
    else:
        lines.append("frames       none")
    return lines
