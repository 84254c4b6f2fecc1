"""The cycle record's fields as the recorder reads them, in declared order:
(key, schema, required) rows, where a row that is not required is an
optional value (absent, or null in the record's text). Every message built
from a record takes its value schemas from here."""

from . import BOOL, FREE, NUMBER, NUMBERS, SECONDS, STRING, STRINGS, UINT, UINT32, MapOf, object_schema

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

RECORD_FIELDS = (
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
    # Frames carry their JPEG bytes, which have no JSON form: each kind of
    # message describes them in its own way.
    ("image_data", FREE, True),
    ("config_version", UINT, True),
    ("failure_type", STRING, False),
    ("failure_guard_names", STRINGS, True),
    ("failure_layers", STRINGS, True),
    ("failure_decisions", STRINGS, True),
    ("failure_reasons", STRINGS, True),
    ("failure_tuple", FREE, True),
)

# Value schemas by key.
RECORD = {key: values for key, values, _ in RECORD_FIELDS}
GUARD_RESULT = {key: values for key, values, _ in GUARD_RESULT_FIELDS}
