"""The JSON messages of the viewer export and the JSON Schemas that describe them.

The schemas keep to the part of JSON Schema that viewers read (see
kiv_schemas) and describe the records as the recorder writes them: an
optional value that is absent is left out of the message, not written as
null; the names of a map (stage name to latency, say) are those of the first
exported cycle. NaN and the infinities, which `write_cycle_dict` records in
float fields, have no JSON form: they are written as null, and every float of
these schemas is a number or null (`or_null`).
"""

from kiv_schemas import BOOL, NUMBER, SECONDS, STRING, UINT, UINT32, MapOf, object_schema, or_null
from kiv_schemas.image import IMAGE_TOPIC_PREFIX
from kiv_schemas.image import image_message as _image_message
from kiv_schemas.record import GUARD_RESULT_FIELDS, RECORD_FIELDS

from .export import to_json
from .summary import PIPELINE_LAYERS, layer_mask

LATENCY_TOPIC = "/kiv/latency"
OUTCOMES_TOPIC = "/kiv/outcomes"

CYCLE_SCHEMA_NAME = "kiv.viewer.Cycle"
LATENCY_SCHEMA_NAME = "kiv.viewer.Latency"
OUTCOMES_SCHEMA_NAME = "kiv.viewer.Outcomes"

# The guard layers with a per-layer entry in the outcome messages, as in the
# serializer's layer topics.
OUTCOME_LAYERS = PIPELINE_LAYERS

# What stands in the cycle message for a camera frame: where to find it, not its bytes.
FRAME_REFERENCE_FIELDS = (
    ("camera_name", STRING, True),
    ("topic", STRING, True),
    ("timestamp", or_null(SECONDS), True),
    ("width", UINT32, True),
    ("height", UINT32, True),
    ("data_size", {**UINT, "description": "bytes of the JPEG image"}, True),
)

# The record's fields, its frames by reference; a float may be null (NaN or infinite).
CYCLE_FIELDS = tuple(
    (key, {"type": "array", "items": object_schema(FRAME_REFERENCE_FIELDS)} if key == "image_data" else or_null(values),
     required)
    for key, values, required in RECORD_FIELDS
)

LATENCY_FIELDS = (
    ("cycle_id", UINT, True),
    ("timestamp", or_null(SECONDS), True),
    ("stage_ms", MapOf(or_null(NUMBER)), True),
    ("layer_ms", MapOf(or_null(NUMBER)), True),
    ("guard_ms", MapOf(or_null(NUMBER)), True),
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
    ("timestamp", or_null(SECONDS), True),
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


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _milliseconds(value):
    """A latency map's numbers, NaN and the infinities as null; values of other types are left out."""
    if not isinstance(value, dict):
        return {}
    return {name: to_json(ms) for name, ms in value.items() if isinstance(name, str) and _number(ms)}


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
    # Absent optional values are left out; a time that is not finite stays, as null.
    return {key: value for key, value in message.items() if value is not None or key == "timestamp"}


def image_message(frame):
    """A camera frame in the compressed-image form, or None for a frame without image bytes."""
    data = frame.image.get("data")
    if not isinstance(data, (bytes, bytearray)):
        return None
    # The recorder files each frame at its capture time.
    return _image_message(frame.camera, frame.log_time, data)
