"""The nine topics of `SerializerBus.serialize_cycle` and the JSON Schemas of
their messages.

The serializer copies the record's values as they are, so each value schema
is the record's own (record.py). Where a message always holds a key whose
record value is optional, the serializer writes null for an absent value
(`active_task`, `context_event`, `fallback_triggered`; a guard's
`event_class`, `fault_source`, `latency_ms`): such keys are required and left
undescribed. The action's velocities and validated values, left out when
null, and the layer latencies, written only for the layers the record
holds, are optional keys.
"""

from . import FREE, object_schema
from .record import GUARD_RESULT_FIELDS, RECORD

CYCLE_TOPIC = "/kiv/cycle"
OBS_TOPIC = "/kiv/obs"
ACTION_TOPIC = "/kiv/action"
LATENCY_TOPIC = "/kiv/latency"
# One message per guard result of the layer.
LAYER_TOPICS = tuple(f"/kiv/L{n}" for n in range(5))
TOPICS = (CYCLE_TOPIC, OBS_TOPIC, ACTION_TOPIC, *LAYER_TOPICS, LATENCY_TOPIC)

STAGES = ("source", "policy", "guards", "sink", "total")
_STAGE_MS = RECORD["latency_stages"].values
_LAYER_MS = RECORD["latency_layers"].values
_STAGE_FIELDS = tuple((f"{stage}_ms", _STAGE_MS, True) for stage in STAGES)

CYCLE_FIELDS = (
    ("active_boundaries", RECORD["active_boundaries"], True),
    ("active_context", RECORD["active_context"], True),
    ("active_task", FREE, True),
    ("clamped_layer_mask", RECORD["clamped_layer_mask"], True),
    ("config_version", RECORD["config_version"], True),
    ("context_event", RECORD["context_event"], True),
    ("context_severity", RECORD["context_severity"], True),
    ("cycle_id", RECORD["cycle_id"], True),
    ("has_clamp", RECORD["has_clamp"], True),
    ("has_violation", RECORD["has_violation"], True),
    ("timestamp", RECORD["obs_timestamp"], True),
    ("violated_layer_mask", RECORD["violated_layer_mask"], True),
    *_STAGE_FIELDS,
)

# Besides these, one key per observation channel of the record.
OBS_FIELDS = (
    ("cycle_id", RECORD["cycle_id"], True),
    ("joint_positions", RECORD["obs_joint_positions"], True),
    ("timestamp", RECORD["obs_timestamp"], True),
)
_OBS_CHANNELS = RECORD["obs_channels"]

ACTION_FIELDS = (
    ("cycle_id", RECORD["cycle_id"], True),
    ("fallback_triggered", FREE, True),
    ("target_positions", RECORD["action_positions"], True),
    ("target_velocities", RECORD["action_velocities"], False),
    ("timestamp", RECORD["obs_timestamp"], True),
    ("validated_positions", RECORD["validated_positions"], False),
    ("validated_velocities", RECORD["validated_velocities"], False),
    ("was_clamped", RECORD["was_clamped"], True),
)

# Every key of a guard result, the optional ones null when absent (the
# serializer takes the cycle and time from the record, of the same types).
GUARD_FIELDS = tuple((key, values if required else FREE, True) for key, values, required in GUARD_RESULT_FIELDS)

LATENCY_FIELDS = (
    *((f"L{n}_ms", _LAYER_MS, False) for n in range(5)),
    ("cycle_id", RECORD["cycle_id"], True),
    ("timestamp", RECORD["obs_timestamp"], True),
    *_STAGE_FIELDS,
)

CYCLE_SCHEMA_NAME = "kiv.live.Cycle"
OBS_SCHEMA_NAME = "kiv.live.Observation"
ACTION_SCHEMA_NAME = "kiv.live.Action"
GUARD_SCHEMA_NAME = "kiv.live.GuardResult"
LATENCY_SCHEMA_NAME = "kiv.live.Latency"


def _obs_schema(first):
    schema = object_schema(OBS_FIELDS, title=OBS_SCHEMA_NAME,
                           description="The observation of a cycle: joint positions and one key per channel")
    schema["properties"] = {**_OBS_CHANNELS.named(first), **schema["properties"]}
    schema["additionalProperties"] = _OBS_CHANNELS.values
    return schema


def topic_schemas(first_obs=None):
    """Each topic's (schema name, JSON Schema). `first_obs`, a first
    observation message (decoded), names the channels offered for plotting."""
    guard = object_schema(GUARD_FIELDS, title=GUARD_SCHEMA_NAME,
                          description="The result of one guard in a cycle; latency in milliseconds")
    schemas = {
        CYCLE_TOPIC: (CYCLE_SCHEMA_NAME, object_schema(
            CYCLE_FIELDS, title=CYCLE_SCHEMA_NAME,
            description="A cycle: outcome flags, context and stage latencies in milliseconds")),
        OBS_TOPIC: (OBS_SCHEMA_NAME, _obs_schema(first_obs)),
        ACTION_TOPIC: (ACTION_SCHEMA_NAME, object_schema(
            ACTION_FIELDS, title=ACTION_SCHEMA_NAME,
            description="The action of a cycle: proposed and validated positions and velocities")),
        LATENCY_TOPIC: (LATENCY_SCHEMA_NAME, object_schema(
            LATENCY_FIELDS, title=LATENCY_SCHEMA_NAME,
            description="Latencies of a cycle in milliseconds: per stage and guard layer")),
    }
    schemas.update((topic, (GUARD_SCHEMA_NAME, guard)) for topic in LAYER_TOPICS)
    return {topic: schemas[topic] for topic in TOPICS}
