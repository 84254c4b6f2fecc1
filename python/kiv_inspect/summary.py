"""What a recording holds: counts, gaps, guard outcomes, latencies, frames."""

import math
from dataclasses import dataclass, field
from datetime import datetime, timezone

# Sequence numbers in the file are the low 32 bits of the recorder's counter.
SEQUENCE_MODULUS = 1 << 32
PIPELINE_LAYERS = range(5)
PERCENTILES = (50, 90, 99)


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
    count: int
    percentiles: dict  # q -> milliseconds
    max: float

    @classmethod
    def of(cls, values):
        ordered = sorted(v for v in values if not math.isnan(v))
        return cls(
            count=len(ordered),
            percentiles={q: percentile(ordered, q) for q in PERCENTILES},
            max=ordered[-1] if ordered else math.nan,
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


def _number(value, default=math.nan):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else default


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
        self.out_of_order = 0
        self.first_sequence = None
        self.last_sequence = None
        self.layers = {layer: LayerCounts() for layer in PIPELINE_LAYERS}
        self.fallbacks = {}
        self.layer_latency = {}
        self.guard_latency = {}
        self.cameras = {}

    def add_cycle(self, cycle):
        record = cycle.record
        self._sequence(cycle)
        index = len(self.times)
        self.times.append(cycle.log_time)

        stages = _latency_map(record.get("latency_stages"))
        for name in stages:
            if name not in self.stage_series:
                self.stage_series[name] = [math.nan] * index
        for name, series in self.stage_series.items():
            series.append(_number(stages.get(name)))
        for name, value in _latency_map(record.get("latency_layers")).items():
            self.layer_latency.setdefault(name, []).append(_number(value))

        results = record.get("guard_results")
        results = [r for r in results if isinstance(r, dict)] if isinstance(results, list) else []
        guards = _latency_map(record.get("latency_guards"))
        for name, value in guards.items():
            self.guard_latency.setdefault(name, []).append(_number(value))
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
            layer = result.get("layer")
            if not isinstance(layer, int) or isinstance(layer, bool):
                continue
            if result.get("is_violation") is True:
                self._layer(layer).guard_violations += 1
            if result.get("is_clamp") is True:
                self._layer(layer).guard_clamps += 1
        self.violation.append(bool(violated) or record.get("has_violation") is True)
        self.clamp.append(bool(clamped) or record.get("has_clamp") is True)

        fallback = record.get("fallback_triggered")
        fallback = fallback if isinstance(fallback, str) and fallback else None
        self.fallback.append(fallback)
        if fallback:
            self.fallbacks[fallback] = self.fallbacks.get(fallback, 0) + 1

        images = record.get("image_data")
        for image in images if isinstance(images, list) else ():
            if isinstance(image, dict) and isinstance(image.get("camera_name"), str):
                self._camera(image["camera_name"]).in_cycles += 1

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

    def _sequence(self, cycle):
        sequence = cycle.sequence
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

    def _layer(self, layer):
        return self.layers.setdefault(layer, LayerCounts())

    def _camera(self, name):
        return self.cameras.setdefault(name, CameraFrames())

    def summary(self, recording):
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
        )


def _table(headers, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    lines = []
    for row in (headers, *rows):
        cells = [str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


def _utc(ns):
    stamp = datetime.fromtimestamp(ns // 1_000_000_000, tz=timezone.utc)
    return f"{stamp:%Y-%m-%d %H:%M:%S}.{ns % 1_000_000_000 // 1_000_000:03d} UTC"


def _ms(value):
    return "-" if math.isnan(value) else f"{value:.3f}"


def _latency_table(title, stats):
    if not stats:
        return []
    headers = [title, "n"] + [f"p{q}" for q in PERCENTILES] + ["max"]
    rows = [
        [name, s.count] + [_ms(s.percentiles[q]) for q in PERCENTILES] + [_ms(s.max)]
        for name, s in stats.items()
    ]
    return ["", *_table(headers, rows)]


def _ranges(gaps, limit=8):
    shown = [f"{a}" if a == b else f"{a}-{b}" for a, b in gaps[:limit]]
    if len(gaps) > limit:
        shown.append(f"... ({len(gaps) - limit} more)")
    return ", ".join(shown)


def format_summary(s):
    """The summary as printable lines."""
    status = "complete" if s.complete else s.note
    lines = [
        f"recording    {s.path}",
        f"status       {status}",
        f"writer       profile {s.profile}, library {s.library or '-'}",
    ]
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
