"""The JSON Schemas of the serializer's nine topics (kiv_schemas.topics), which
the live view gives viewers: every message serialize_cycle makes of a record
the recorder takes fits its topic's schema, and the schemas keep to what
viewers read."""

import copy
import json
import math

import jsonschema
import pytest

import kiv_native
from kiv_schemas.topics import LAYER_TOPICS, OBS_TOPIC, TOPICS, topic_schemas

from realistic_record import make_record
from recording import minimal_record
from viewer_schemas import checked_validator


def _without_optionals(record):
    for key in ("active_task", "active_context", "context_severity", "context_event", "config_version",
                "fallback_triggered", "action_velocities", "validated_positions", "validated_velocities"):
        record.pop(key, None)
    for result in record["guard_results"]:
        for key in ("event_class", "latency_ms", "fault_source", "metadata"):
            result.pop(key, None)
    record["latency_guards"] = {}


def _all_set(record):
    record.update(active_task="stack", fallback_triggered="safe_stop", validated_velocities=[0.5, -0.5],
                  context_event={"kind": "person", "at": [1, 2]}, failure_type="guard")
    for result in record["guard_results"]:
        result.update(event_class="limit", fault_source="sensor", metadata=None)


def _layers_and_channels(record):
    record["latency_layers"] = {"L1": 0.5, "L4": 1.0, "L9": 2.0}
    record["latency_stages"] = {"total": 3.0}
    record["obs_channels"] = {"gripper": [0.25], "force": []}
    record["obs_timestamp"] = 1_700_000_000  # an integer time is a number too
    record["guard_results"][0]["layer"] = 7  # published nowhere


RECORDS = {
    "realistic": lambda: make_record(5),
    "another realistic": lambda: make_record(1234),
    "optional values absent": lambda: _edit(make_record(8), _without_optionals),
    "optional values set": lambda: _edit(make_record(9), _all_set),
    "some layers and channels": lambda: _edit(make_record(10), _layers_and_channels),
    "minimal, no guard results": minimal_record,
}


def _edit(record, change):
    change(record)
    return record


def _decoded(messages):
    """(topic, message) for every message, decoded."""
    for topic in TOPICS:
        value = messages[topic]
        for data in value if topic in LAYER_TOPICS else [value]:
            yield topic, json.loads(data)


@pytest.fixture(scope="module")
def serializer():
    return kiv_native.SerializerBus()


@pytest.mark.parametrize("case", RECORDS)
def test_every_message_fits_its_topics_schema(serializer, case):
    record = RECORDS[case]()
    messages = serializer.serialize_cycle(record)
    schemas = topic_schemas(json.loads(messages[OBS_TOPIC]))
    assert list(schemas) == list(TOPICS)
    validators = {topic: checked_validator(schema, topic) for topic, (_, schema) in schemas.items()}
    for topic, message in _decoded(messages):
        validators[topic].validate(message)
        # Every key is one the schema names: none passes unnoticed as an extra.
        schema = schemas[topic][1]
        assert set(message) <= set(schema["properties"]) | set(schema["required"]), (topic, message)
        assert set(schema["required"]) <= set(message), topic


def test_names_and_the_observation_channels_of_the_first_message(serializer):
    first = serializer.serialize_cycle(make_record(3))
    schemas = topic_schemas(json.loads(first[OBS_TOPIC]))
    assert {topic: name for topic, (name, _) in schemas.items()} == {
        "/kiv/cycle": "kiv.live.Cycle", "/kiv/obs": "kiv.live.Observation", "/kiv/action": "kiv.live.Action",
        **{topic: "kiv.live.GuardResult" for topic in LAYER_TOPICS}, "/kiv/latency": "kiv.live.Latency"}
    obs = schemas[OBS_TOPIC][1]
    # The channels of the first message are offered for plotting; a later one is still valid.
    assert {"joint_velocities", "joint_torques", "ee_pose"} <= set(obs["properties"])
    jsonschema.validate({**json.loads(first[OBS_TOPIC]), "wrench": [1.0, 2.0]}, obs)
    assert set(topic_schemas()[OBS_TOPIC][1]["properties"]) == {"cycle_id", "joint_positions", "timestamp"}


def _types(value):
    """Every "type" given anywhere in a schema."""
    if isinstance(value, dict):
        if "type" in value:
            yield value["type"]
        for item in value.values():
            yield from _types(item)
    elif isinstance(value, list):
        for item in value:
            yield from _types(item)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_floats_stay_numbers_as_the_serializer_refuses_what_json_cannot_hold(serializer, value):
    # The viewer export writes such floats as null; the live view is never given one.
    record = make_record(6)
    record["latency_stages"]["total"] = value
    with pytest.raises(ValueError, match="^Failed to parse CycleRecord dict: "):
        serializer.serialize_cycle(record)
    schemas = topic_schemas(json.loads(serializer.serialize_cycle(make_record(6))[OBS_TOPIC]))
    kinds = [kind for _, schema in schemas.values() for kind in _types(schema)]
    assert "number" in kinds and all(isinstance(kind, str) for kind in kinds)


def _set(topic, key, value, index=0):
    def change(messages):
        messages[topic][index][key] = value
    return change


def _drop(topic, key):
    def change(messages):
        del messages[topic][0][key]
    return change


# Messages the schemas refuse: each describes the messages, not anything at all.
WRONG = {
    "negative cycle id": _set("/kiv/cycle", "cycle_id", -1),
    "time as text": _set("/kiv/obs", "timestamp", "noon"),
    "a flag as text": _set("/kiv/cycle", "has_clamp", "yes"),
    "a mask beyond 32 bits": _set("/kiv/cycle", "violated_layer_mask", 1 << 32),
    "a stage latency missing": _drop("/kiv/latency", "total_ms"),
    "a layer latency as text": _set("/kiv/latency", "L2_ms", "fast"),
    "joint positions as a number": _set("/kiv/obs", "joint_positions", 1.0),
    "a channel of text": _set("/kiv/obs", "joint_torques", ["a"]),
    "was_clamped missing": _drop("/kiv/action", "was_clamped"),
    "velocities null": _set("/kiv/action", "target_velocities", None),
    "a guard layer as text": _set("/kiv/L1", "layer", "1"),
    "a guard without metadata": _drop("/kiv/L0", "metadata"),
    "a decision name as a number": _set("/kiv/L3", "decision_name", 2),
}


@pytest.mark.parametrize("case", WRONG)
def test_schemas_refuse_wrong_messages(serializer, case):
    messages = {topic: [] for topic in TOPICS}
    for topic, message in _decoded(serializer.serialize_cycle(make_record(4))):
        messages[topic].append(message)
    schemas = topic_schemas(messages[OBS_TOPIC][0])
    wrong = copy.deepcopy(messages)
    WRONG[case](wrong)
    topic = next(t for t in TOPICS if wrong[t] != messages[t])
    jsonschema.validate(messages[topic][0], schemas[topic][1])
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(wrong[topic][0], schemas[topic][1])
