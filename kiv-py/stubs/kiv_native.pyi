# Type information of the kiv_native extension module. Checked against the
# built module by mypy.stubtest in `make test`.
#
# Every parameter is positional-or-keyword, except those of McapWriter.start
# after its `*`. Float parameters take what float() takes; integer parameters
# take int or an object with __index__ (not float). The options of
# McapWriter.start refuse a bool.

import sys
from collections.abc import Sequence
from typing import Any, Final, NotRequired, Protocol, Self, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, final, type_check_only

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Pixels
else:
    from typing_extensions import Buffer

    # Before 3.12 NumPy's stubs give arrays no __buffer__: the array interface
    # stands for them.
    class _ArrayInterface(Protocol):
        @property
        def __array_interface__(self) -> dict[str, Any]: ...

    _Pixels: TypeAlias = Buffer | _ArrayInterface

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Int: TypeAlias = SupportsIndex
# (camera_name, timestamp, width, height, data)
_Frame: TypeAlias = tuple[str, float, int, int, bytes]

__version__: Final[str]
__all__ = [
    "__version__",
    "ObservationBus",
    "WatchdogTimer",
    "RiskController",
    "MetricBus",
    "ActionBus",
    "ImageWriter",
    "ImageHub",
    "McapWriter",
    "SerializerBus",
]

# A violated internal assumption in native code, raised from any method. It
# derives from BaseException, so `except Exception` does not catch it. The
# class is created on the first fault and is not a module attribute: catch it
# as BaseException and tell it by its name; this declaration is for typing only.
@type_check_only
class InternalFault(BaseException): ...

@type_check_only
class RiskStats(TypedDict):
    window_size: int
    clamp_count: int
    reject_count: int
    clamp_threshold: int
    reject_threshold: int
    risk_level: int
    is_emergency: bool

# The cycle record, field by field, as docs/record.md lists it (a test holds
# the two together). Times in seconds since the epoch, latencies in
# milliseconds. For type checkers only: import them under TYPE_CHECKING.
@type_check_only
class ImageData(TypedDict):
    camera_name: str
    timestamp: float
    width: int
    height: int
    data: bytes | list[int] | str

@type_check_only
class GuardResult(TypedDict):
    cycle_id: int
    timestamp: float
    guard_name: str
    event_class: NotRequired[str | None]
    layer: int
    decision: int
    decision_name: str
    reason: str
    latency_ms: NotRequired[float | None]
    is_violation: bool
    is_clamp: bool
    fault_source: NotRequired[str | None]
    metadata: NotRequired[Any]

@type_check_only
class CycleRecord(TypedDict):
    cycle_id: int
    obs_timestamp: float
    has_violation: bool
    has_clamp: bool
    violated_layer_mask: int
    clamped_layer_mask: int
    active_task: NotRequired[str | None]
    active_boundaries: list[str]
    active_cameras: NotRequired[list[str]]
    obs_joint_positions: list[float]
    obs_channels: dict[str, list[float]]
    action_positions: list[float]
    action_velocities: NotRequired[list[float] | None]
    validated_positions: NotRequired[list[float] | None]
    validated_velocities: NotRequired[list[float] | None]
    was_clamped: bool
    fallback_triggered: NotRequired[str | None]
    active_context: NotRequired[str]
    context_severity: NotRequired[int]
    context_event: NotRequired[Any]
    guard_results: list[GuardResult]
    latency_stages: dict[str, float]
    latency_layers: dict[str, float]
    latency_guards: dict[str, float]
    image_data: list[ImageData]
    config_version: NotRequired[int]
    failure_type: NotRequired[str | None]
    failure_guard_names: NotRequired[list[str]]
    failure_layers: NotRequired[list[str]]
    failure_decisions: NotRequired[list[str]]
    failure_reasons: NotRequired[list[str]]
    failure_tuple: NotRequired[Any]

@type_check_only
class MetricSnapshot(TypedDict):
    stages: dict[str, float]
    layers: dict[str, float]  # "L0".."L255", only layers with data
    guards: dict[str, float]

@final
class ObservationBus:
    def __new__(cls, capacity: _Int) -> Self: ...
    def write(self, data: object) -> None: ...
    def read_latest(self) -> Any: ...
    def read_window(self, n: _Int) -> list[Any]: ...
    def len(self) -> int: ...
    def is_empty(self) -> bool: ...
    @property
    def capacity(self) -> int: ...
    def __len__(self) -> int: ...

@final
class WatchdogTimer:
    def __new__(cls, deadline_ms: _Float) -> Self: ...
    def arm(self) -> None: ...
    def ping(self) -> None: ...
    def disarm(self) -> None: ...
    def is_emergency(self) -> bool: ...
    def clear_emergency(self) -> None: ...
    def elapsed_since_ping_ms(self) -> float: ...
    @property
    def deadline_ms(self) -> float: ...

@final
class RiskController:
    def __new__(cls, window_samples: _Int, clamp_threshold: _Int, reject_threshold: _Int) -> Self: ...
    def record(self, was_clamped: bool, was_rejected: bool) -> None: ...
    def risk_level(self) -> int: ...
    def is_emergency(self) -> bool: ...
    def trigger_emergency(self) -> None: ...
    def clear_emergency(self) -> None: ...
    def stats(self) -> RiskStats: ...

@final
class MetricBus:
    def __new__(cls) -> Self: ...
    def push(self, guard_name: str, value: _Float) -> None: ...
    def push_guard(self, guard_name: str, layer: _Int, value_ms: _Float) -> None: ...
    def push_stage(self, stage: str, value_ms: _Float) -> None: ...
    def commit_cycle(self) -> None: ...
    def snapshot(self) -> MetricSnapshot: ...
    def latest(self, guard_name: str) -> float | None: ...
    def mean(self, guard_name: str) -> float | None: ...
    def max(self, guard_name: str) -> float | None: ...
    def all_latest(self) -> dict[str, float]: ...
    def guard_names(self) -> list[str]: ...
    def clear(self) -> None: ...

@final
class ActionBus:
    def __new__(cls, capacity: _Int) -> Self: ...
    def write(self, data: object) -> None: ...
    def read(self) -> Any: ...
    def is_empty(self) -> bool: ...

@final
class ImageWriter:
    def __new__(cls) -> Self: ...
    # The JPEG stream as a list of byte values.
    def encode_jpeg(self, data: bytes, width: _Int, height: _Int, quality: _Int) -> list[int]: ...
    # Any C-contiguous buffer of width * height * 3 bytes; the JPEG stream as bytes.
    def encode_jpeg_bytes(self, data: _Pixels, width: _Int, height: _Int, quality: _Int = 85) -> bytes: ...
    # `data` is copied: bytes, bytearray or any sequence of integers 0-255.
    def submit_async(self, data: Sequence[SupportsIndex], width: _Int, height: _Int, quality: _Int) -> None: ...

@final
class ImageHub:
    def __new__(cls, window_sec: _Float) -> Self: ...
    def submit_jpeg(self, camera_name: str, timestamp: _Float, width: _Int, height: _Int, data: bytes) -> None: ...
    def latest_jpeg(self, camera_name: str) -> _Frame | None: ...
    def latest_all(self) -> list[_Frame]: ...
    def current_sequence(self) -> int: ...

@final
class McapWriter:
    def __new__(cls) -> Self: ...
    def start(
        self,
        path: str,
        *,
        split_seconds: _Float | None = None,
        split_bytes: _Int | None = None,
        keep_files: _Int | None = None,
        chunk_seconds: _Float | None = None,
    ) -> None: ...
    def write_cycle(self, record_json: str) -> int: ...
    # The record as a dict, or as a list or tuple of its values in declared order.
    def write_cycle_dict(self, record_dict: CycleRecord | list[Any] | tuple[Any, ...]) -> int: ...
    def attach_image_hub(
        self, image_hub: ImageHub, window_sec: _Float, capture_images_on_clamp: bool, cursor: _Int | None = None
    ) -> None: ...
    def stop(self, stop_timestamp: _Float | None = None) -> None: ...
    def current_sequence(self) -> int: ...

@final
class SerializerBus:
    def __new__(cls) -> Self: ...
    # Topic -> message; "/kiv/L0" to "/kiv/L4" map to lists of messages.
    def serialize_cycle(self, record_dict: CycleRecord) -> dict[str, bytes | list[bytes]]: ...
