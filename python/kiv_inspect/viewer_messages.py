"""The JSON messages of the viewer export and the JSON Schemas that describe them.

MCAP viewers decode channels whose schema encoding is "jsonschema" and whose
message encoding is "json". They turn the schema into the field list behind
their plots and message paths, and understand only part of JSON Schema: each
property has one "type" (no lists of types, no null, no untyped values), each
object lists its "properties", and arrays hold scalars or objects. A value
outside that part makes a viewer refuse the whole channel, and a name the
schema does not declare cannot be plotted. Hence:

- an optional value that is absent is left out of the message, not written as null;
- free-form JSON values (guard metadata, context events, failure tuples) are
  required keys without a description, shown by viewers as they are;
- a map (stage name to latency, say) is an object whose properties are the
  names of the first exported cycle; names that appear only later are still in
  the messages, allowed by "additionalProperties", but not offered for plotting.

The schemas describe the records as the recorder writes them. Non-finite
floats have no JSON form; the recorder reads strict JSON and never stores one,
and a recording that holds one anyway gets null in the cycle message and no
entry in the latency message.
"""

import base64
import json
import math

from .export import to_json
from .recording import CYCLE_TOPIC, IMAGE_TOPIC_PREFIX
from .summary import PIPELINE_LAYERS, layer_mask

LATENCY_TOPIC = "/kiv/latency"
OUTCOMES_TOPIC = "/kiv/outcomes"

CYCLE_SCHEMA_NAME = "kiv.viewer.Cycle"
LATENCY_SCHEMA_NAME = "kiv.viewer.Latency"
OUTCOMES_SCHEMA_NAME = "kiv.viewer.Outcomes"
# Viewers show a channel as pictures by this schema name.
IMAGE_SCHEMA_NAME = "foxglove.CompressedImage"

# The guard layers with a per-layer entry in the outcome messages, as in the
# serializer's layer topics.
OUTCOME_LAYERS = PIPELINE_LAYERS

UINT = {"type": "integer", "minimum": 0}
UINT32 = {"type": "integer", "minimum": 0, "maximum": 0xFFFFFFFF}
NUMBER = {"type": "number"}
SECONDS = {"type": "number", "description": "seconds"}
BOOL = {"type": "boolean"}
STRING = {"type": "string"}
STRINGS = {"type": "array", "items": STRING}
NUMBERS = {"type": "array", "items": NUMBER}
# Any JSON value: a required key that the schema leaves undescribed.
FREE = None


class MapOf:
    """A map from names to values of one schema."""

    def __init__(self, values):
        self.values = values

    def schema(self, sample):
        # Sorted: the recorder keeps no order in its maps.
        names = sorted(name for name in sample if isinstance(name, str)) if isinstance(sample, dict) else []
        return {
            "type": "object",
            "properties": {name: self.values for name in names},
            "additionalProperties": self.values,
        }


def object_schema(fields, sample=None, **about):
    """The schema of an object from its field table: (key, value schema,
    required) rows. A `MapOf` takes its names from the same key of `sample`."""
    sample = sample if isinstance(sample, dict) else {}
    properties = {}
    for key, values, _ in fields:
        if isinstance(values, MapOf):
            properties[key] = values.schema(sample.get(key))
        elif values is not FREE:
            properties[key] = values
    return {**about, "type": "object", "properties": properties,
            "required": [key for key, _, required in fields if required]}


GUARD_RESULT_FIELDS = (
    ("cycle_id", UINT, True),
    ("timestamp", SECONDS, True),
    ("guard_name", STRING, True),
    ("event_class", STRING, False),
    ("layer", UINT32, True),
    ("decision", UINT32, True),
    ("decision_name", STRING, True),
    ("reason", STRING, True),
    ("latency_ms", NUMBER, False),
    ("is_violation", BOOL, True),
    ("is_clamp", BOOL, True),
    ("fault_source", STRING, False),
    ("metadata", FREE, True),
)

# What stands in the cycle message for a camera frame: where to find it, not its bytes.
FRAME_REFERENCE_FIELDS = (
    ("camera_name", STRING, True),
    ("topic", STRING, True),
    ("timestamp", SECONDS, True),
    ("width", UINT32, True),
    ("height", UINT32, True),
    ("data_size", {**UINT, "description": "bytes of the JPEG image"}, True),
)

CYCLE_FIELDS = (
    ("cycle_id", UINT, True),
    ("obs_timestamp", SECONDS, True),
    ("has_violation", BOOL, True),
    ("has_clamp", BOOL, True),
    ("violated_layer_mask", UINT32, True),
    ("clamped_layer_mask", UINT32, True),
    ("active_task", STRING, False),
    ("active_boundaries", STRINGS, True),
    ("active_cameras", STRINGS, True),
    ("obs_joint_positions", NUMBERS, True),
    ("obs_channels", MapOf(NUMBERS), True),
    ("action_positions", NUMBERS, True),
    ("action_velocities", NUMBERS, False),
    ("validated_positions", NUMBERS, False),
    ("validated_velocities", NUMBERS, False),
    ("was_clamped", BOOL, True),
    ("fallback_triggered", STRING, False),
    ("active_context", STRING, True),
    ("context_severity", UINT32, True),
    ("context_event", FREE, True),
    ("guard_results", {"type": "array", "items": object_schema(GUARD_RESULT_FIELDS)}, True),
    ("latency_stages", MapOf(NUMBER), True),
    ("latency_layers", MapOf(NUMBER), True),
    ("latency_guards", MapOf(NUMBER), True),
    ("image_data", {"type": "array", "items": object_schema(FRAME_REFERENCE_FIELDS)}, True),
    ("config_version", UINT, True),
    ("failure_type", STRING, False),
    ("failure_guard_names", STRINGS, True),
    ("failure_layers", STRINGS, True),
    ("failure_decisions", STRINGS, True),
    ("failure_reasons", STRINGS, True),
    ("failure_tuple", FREE, True),
)

LATENCY_FIELDS = (
    ("cycle_id", UINT, True),
    ("timestamp", SECONDS, True),
    ("stage_ms", MapOf(NUMBER), True),
    ("layer_ms", MapOf(NUMBER), True),
    ("guard_ms", MapOf(NUMBER), True),
)

OUTCOME_LAYER_FIELDS = (
    ("violated", BOOL, True),
    ("clamped", BOOL, True),
    ("guard_violations", UINT, True),
    ("guard_clamps", UINT, True),
)
_LAYER = object_schema(OUTCOME_LAYER_FIELDS)

OUTCOMES_FIELDS = (
    ("cycle_id", UINT, True),
    ("timestamp", SECONDS, True),
    ("has_violation", BOOL, True),
    ("has_clamp", BOOL, True),
    ("was_clamped", BOOL, True),
    ("violated_layer_mask", UINT32, True),
    ("clamped_layer_mask", UINT32, True),
    ("layers", object_schema([(f"L{n}", _LAYER, True) for n in OUTCOME_LAYERS]), True),
    ("fallback", BOOL, True),
    ("fallback_triggered", STRING, False),
    ("failure_type", STRING, False),
    ("active_context", STRING, False),
    ("context_severity", UINT32, False),
)

IMAGE_SCHEMA = {
    "title": IMAGE_SCHEMA_NAME,
    "description": "A camera frame",
    "type": "object",
    "properties": {
        "timestamp": {
            "type": "object",
            "title": "time",
            "description": "capture time",
            "properties": {"sec": UINT, "nsec": {"type": "integer", "minimum": 0, "maximum": 999_999_999}},
            "required": ["sec", "nsec"],
        },
        "frame_id": {"type": "string", "description": "camera name"},
        "data": {"type": "string", "contentEncoding": "base64", "description": "the JPEG image"},
        "format": {"type": "string", "description": "image format"},
    },
    "required": ["timestamp", "frame_id", "data", "format"],
}


def cycle_schema(first):
    """The cycle channel's schema; `first` is the first cycle message."""
    return object_schema(CYCLE_FIELDS, first, title=CYCLE_SCHEMA_NAME,
                         description="A cycle record; camera frames by reference")


def latency_schema(first):
    return object_schema(LATENCY_FIELDS, first, title=LATENCY_SCHEMA_NAME,
                         description="Latencies of a cycle in milliseconds: per stage, guard layer and guard")


OUTCOMES_SCHEMA = object_schema(
    OUTCOMES_FIELDS, title=OUTCOMES_SCHEMA_NAME,
    description="Guard outcomes of a cycle: violations and clamps per layer (L0-L4), fallback, flags",
)


def _fields(value, fields, convert=None):
    """The entries of a record in the order of its field table, an absent
    optional value left out."""
    message = {}
    for key, _, required in fields:
        item = value.get(key)
        if item is None and not required:
            continue
        message[key] = (convert or {}).get(key, to_json)(item)
    return message


def _guard_results(results):
    if not isinstance(results, list):
        return to_json(results)
    return [_fields(r, GUARD_RESULT_FIELDS) if isinstance(r, dict) else to_json(r) for r in results]


def _frame_references(images):
    if not isinstance(images, list):
        return to_json(images)
    references = []
    for image in images:
        if not isinstance(image, dict):
            references.append(to_json(image))
            continue
        data = image.get("data")
        derived = {
            "topic": f"{IMAGE_TOPIC_PREFIX}{image.get('camera_name')}",
            "data_size": len(data) if isinstance(data, (bytes, bytearray)) else 0,
        }
        references.append({key: derived[key] if key in derived else to_json(image.get(key))
                           for key, _, _ in FRAME_REFERENCE_FIELDS})
    return references


def cycle_message(record):
    """A cycle record as JSON types, frames by reference."""
    return _fields(record, CYCLE_FIELDS, {"guard_results": _guard_results, "image_data": _frame_references})


def _finite(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _milliseconds(value):
    if not isinstance(value, dict):
        return {}
    return {name: ms for name, ms in value.items() if isinstance(name, str) and _finite(ms)}


def latency_message(record):
    return {
        "cycle_id": to_json(record.get("cycle_id")),
        "timestamp": to_json(record.get("obs_timestamp")),
        "stage_ms": _milliseconds(record.get("latency_stages")),
        "layer_ms": _milliseconds(record.get("latency_layers")),
        "guard_ms": _milliseconds(record.get("latency_guards")),
    }


def _text(value):
    return value if isinstance(value, str) else None


def _uint(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def outcomes_message(record):
    violated = layer_mask(record.get("violated_layer_mask"))
    clamped = layer_mask(record.get("clamped_layer_mask"))
    layers = {}
    for n in OUTCOME_LAYERS:
        layers[f"L{n}"] = {"violated": bool(violated >> n & 1), "clamped": bool(clamped >> n & 1),
                           "guard_violations": 0, "guard_clamps": 0}
    results = record.get("guard_results")
    for result in results if isinstance(results, list) else ():
        layer = layers.get(f"L{result.get('layer')}") if isinstance(result, dict) else None
        if layer is not None:
            layer["guard_violations"] += result.get("is_violation") is True
            layer["guard_clamps"] += result.get("is_clamp") is True
    fallback = _text(record.get("fallback_triggered")) or None
    message = {
        "cycle_id": to_json(record.get("cycle_id")),
        "timestamp": to_json(record.get("obs_timestamp")),
        "has_violation": record.get("has_violation") is True,
        "has_clamp": record.get("has_clamp") is True,
        "was_clamped": record.get("was_clamped") is True,
        "violated_layer_mask": violated,
        "clamped_layer_mask": clamped,
        "layers": layers,
        "fallback": fallback is not None,
        "fallback_triggered": fallback,
        "failure_type": _text(record.get("failure_type")),
        "active_context": _text(record.get("active_context")),
        "context_severity": _uint(record.get("context_severity")),
    }
    return {key: value for key, value in message.items() if value is not None}


def image_message(frame):
    """A camera frame in the compressed-image form, or None for a frame without image bytes."""
    data = frame.image.get("data")
    if not isinstance(data, (bytes, bytearray)):
        return None
    # The recorder files each frame at its capture time.
    sec, nsec = divmod(frame.log_time, 1_000_000_000)
    return {
        "timestamp": {"sec": sec, "nsec": nsec},
        "frame_id": frame.camera,
        "data": base64.b64encode(data).decode("ascii"),
        "format": "jpeg",
    }


def encode(value):
    """A message or schema as compact UTF-8 JSON."""
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")
