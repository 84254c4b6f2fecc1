"""SerializerBus: a cycle record dict to the nine topics' JSON messages."""

import collections
import copy
import enum
import gc
import json
import math
import random
import re

import pytest

import kiv_native

from realistic_record import make_record
from serializer_model import topic_messages

TOPICS = {"/kiv/cycle", "/kiv/obs", "/kiv/action", "/kiv/latency"} | {f"/kiv/L{n}" for n in range(5)}
LAYER_TOPICS = [f"/kiv/L{n}" for n in range(5)]


@pytest.fixture(scope="module")
def bus():
    return kiv_native.SerializerBus()


class Wrapped(dict):
    """The same record as a dict subclass, which takes the json.dumps road."""


def serialize(record):
    return kiv_native.SerializerBus().serialize_cycle(record)


def reference(record):
    return topic_messages(record, ensure_ascii=False)


@pytest.mark.parametrize("seed", range(6))
def test_realistic_records_match_the_reference_model(bus, seed):
    record = make_record(seed * 1000 + 17)
    if seed % 2:  # vary the optional keys too
        for key in ("active_context", "config_version", "context_severity", "active_task", "context_event",
                    "fallback_triggered", "action_velocities"):
            record.pop(key)
        record["guard_results"][3].pop("metadata")
        record["validated_velocities"] = [0.25, -0.5]
    result = bus.serialize_cycle(record)
    assert set(result) == TOPICS
    assert result == reference(record)
    for topic in TOPICS:
        assert type(result[topic]) is (list if topic in LAYER_TOPICS else bytes)


# --- message content for the cases that matter ------------------------------------

def _set(**changes):
    def apply(record):
        record.update(changes)
    return apply


def _drop(*keys):
    def apply(record):
        for key in keys:
            record.pop(key)
    return apply


def _guard(index, **changes):
    def apply(record):
        record["guard_results"][index].update(changes)
    return apply


@pytest.mark.parametrize(
    "change, topic, present, absent",
    [
        (_drop("active_context", "config_version", "context_severity", "active_task", "context_event"), "/kiv/cycle",
         ['"active_context":"normal"', '"config_version":0', '"context_severity":0', '"active_task":null',
          '"context_event":null'], []),
        (_set(active_context=None), "/kiv/cycle", ['"active_context":null'], []),
        (_set(latency_stages={"source": 1.5}), "/kiv/cycle",
         ['"source_ms":1.5', '"policy_ms":0.0', '"guards_ms":0.0', '"sink_ms":0.0', '"total_ms":0.0'], []),
        (_set(cycle_id=7), "/kiv/cycle", ['"cycle_id":7,'], []),
        (_set(obs_timestamp=1700000000.25), "/kiv/cycle", ['"timestamp":1700000000.25,'], []),
        (_set(obs_timestamp=1e-05), "/kiv/obs", ['"timestamp":0.00001}'], []),
        (_set(obs_timestamp=1e16), "/kiv/obs", ['"timestamp":1e+16}'], []),
        (_set(obs_timestamp=2.0), "/kiv/obs", ['"timestamp":2.0}'], []),
        (_set(obs_timestamp=2), "/kiv/obs", ['"timestamp":2}'], []),
        (_set(obs_channels={"gripper": [0.5], "cycle_id": 99, "empty": None}), "/kiv/obs",
         ['{"cycle_id":99,"gripper":[0.5],"joint_positions":['], ['"empty"']),
        (_set(action_velocities=None, validated_positions=[1.0]), "/kiv/action",
         ['"validated_positions":[1.0]'], ['target_velocities']),
        (_drop("fallback_triggered"), "/kiv/action", ['"fallback_triggered":null'], []),
        (_set(active_task="\u00e9\t\"/\x7f\U0001f600\x00"), "/kiv/cycle",
         ['"active_task":"\u00e9\\t\\"/\x7f\U0001f600\\u0000"'], ["\\u00e9"]),
        (_set(latency_layers={1: 0.5, "L0": 0.5, "L3": 1.25, "L9": 2.0}), "/kiv/latency",
         ['{"L0_ms":0.5,"L3_ms":1.25,"cycle_id":'], ['"1', "L9"]),
        (_set(latency_stages={}), "/kiv/latency",
         ['"source_ms":0.0', '"policy_ms":0.0', '"guards_ms":0.0', '"sink_ms":0.0', '"total_ms":0.0'], []),
        (_set(context_event={"z": {"b": 1, "a": [{"y": 2, "x": -0.0}]}}), "/kiv/cycle",
         ['"context_event":{"z":{"a":[{"x":-0.0,"y":2}],"b":1}}'], []),
        (_set(context_event={1: "int", 2.5: "float", False: "bool", None: "none"}), "/kiv/cycle",
         ['"context_event":{"1":"int","2.5":"float","false":"bool","null":"none"}'], []),
    ],
)
def test_message_content(bus, change, topic, present, absent):
    record = make_record(3)
    change(record)
    text = bus.serialize_cycle(record)[topic].decode()
    for fragment in present:
        assert fragment in text
    for fragment in absent:
        assert fragment not in text


def test_cycle_message_keys_are_sorted_whatever_the_dict_order(bus):
    record = make_record(4)
    reordered = dict(reversed(list(record.items())))
    text = bus.serialize_cycle(reordered)["/kiv/cycle"]
    assert text.startswith(b'{"active_boundaries":')
    assert list(json.loads(text)) == sorted(json.loads(text))
    assert text == bus.serialize_cycle(record)["/kiv/cycle"]


@pytest.mark.parametrize(
    "change, expected",
    [
        (_set(guard_results=[]), {n: [] for n in range(5)}),
        (_set(guard_results=[{**make_record(0)["guard_results"][0], "layer": layer, "guard_name": name}
                             for name, layer in [("a", 2), ("b", 2), ("c", 0), ("d", 7), ("e", -1)]]),
         {0: ["c"], 1: [], 2: ["a", "b"], 3: [], 4: []}),
    ],
)
def test_layer_topics(bus, change, expected):
    record = make_record(5)
    change(record)
    result = bus.serialize_cycle(record)
    for n, names in expected.items():
        messages = [json.loads(m) for m in result[f"/kiv/L{n}"]]
        assert [m["guard_name"] for m in messages] == names
        assert all(len(m) == 13 for m in messages)


@pytest.mark.parametrize(
    "change, fragment",
    [
        (_guard(0, guard_name="g"), '"latency_ms":null'),
        (lambda r: (_guard(0, guard_name="g")(r), r.__setitem__("latency_guards", {"g": 0.25})), '"latency_ms":0.25'),
        (lambda r: r["guard_results"][0].pop("metadata"), '"metadata":{}'),
        (_guard(0, metadata=None), '"metadata":null'),
        (_guard(0, metadata={"b": 1, "a": 2}), '"metadata":{"a":2,"b":1}'),
    ],
)
def test_guard_message(bus, change, fragment):
    record = make_record(6)
    change(record)
    text = bus.serialize_cycle(record)["/kiv/L0"][0].decode()
    assert text.startswith('{"cycle_id":6,"decision":')
    assert fragment in text


# --- errors ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "change, error, message",
    [
        (_set(cycle_id=7.0), RuntimeError, "Missing or invalid cycle_id"),
        (_set(cycle_id=-1), RuntimeError, "Missing or invalid cycle_id"),
        (_set(cycle_id=True), RuntimeError, "Missing or invalid cycle_id"),
        (_set(cycle_id="7"), RuntimeError, "Missing or invalid cycle_id"),
        (_set(cycle_id=2**64), RuntimeError, "Missing or invalid cycle_id"),
        (_drop("cycle_id"), RuntimeError, "Missing or invalid cycle_id"),
        (_set(obs_timestamp="now"), RuntimeError, "Missing or invalid obs_timestamp"),
        (_drop("latency_stages"), RuntimeError, "Missing latency_stages"),
        (_set(latency_stages=[1.0]), RuntimeError, "Missing latency_stages"),
        (_drop("has_clamp", "has_violation"), RuntimeError, "Missing has_violation"),
        (_drop("obs_joint_positions"), RuntimeError, "Missing obs_joint_positions"),
        (_drop("was_clamped"), RuntimeError, "Missing was_clamped"),
        (_set(guard_results={}), RuntimeError, "Missing or invalid guard_results"),
        (_guard(1, layer=2.0), RuntimeError, "Missing or invalid guard layer"),
        (_guard(1, layer="2"), RuntimeError, "Missing or invalid guard layer"),
        (_guard(1, layer=True), RuntimeError, "Missing or invalid guard layer"),
        (_guard(1, layer=2**63), RuntimeError, "Missing or invalid guard layer"),
        (_drop("latency_guards"), RuntimeError, "Missing latency_guards"),
        (lambda r: r["guard_results"][2].pop("decision_name"), RuntimeError, "Missing decision_name"),
        (_set(latency_layers=["L0"]), RuntimeError, "Missing latency_layers"),
        (_set(active_task=b"bytes"), TypeError, "Object of type bytes is not JSON serializable"),
        (_set(active_task=float("inf")), ValueError, None),
    ],
)
def test_errors(bus, change, error, message):
    record = make_record(8)
    change(record)
    with pytest.raises(error) as info:
        bus.serialize_cycle(record)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("Failed to parse CycleRecord dict: ")


@pytest.mark.parametrize("argument", [[make_record(1)], "record", None, 7])
def test_an_argument_that_is_not_a_dict_has_no_cycle_id(bus, argument):
    with pytest.raises(RuntimeError, match="^Missing or invalid cycle_id$"):
        bus.serialize_cycle(argument)


def test_nan_fails_in_the_reader_with_line_and_column(bus):
    record = make_record(1)
    record["obs_channels"]["joint_torques"][2] = math.nan
    with pytest.raises(ValueError) as info:
        bus.serialize_cycle(record)
    assert re.fullmatch(r"Failed to parse CycleRecord dict: expected value at line 1 column \d+", str(info.value))


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.mark.parametrize("wrap", [dict, Wrapped])
def test_nesting_limit_counts_the_record_as_level_one(bus, wrap):
    record = make_record(2)
    record["context_event"] = nested(126)
    assert bus.serialize_cycle(wrap(record))["/kiv/cycle"].count(b"[") == 126 + 1  # and active_boundaries
    record["context_event"] = {"deep": nested(126)}
    with pytest.raises(ValueError, match=r"^Failed to parse CycleRecord dict: .* at line 1 column \d+$"):
        bus.serialize_cycle(wrap(record))


def test_argument_conventions(bus):
    assert repr(bus) == "SerializerBus()"
    assert kiv_native.SerializerBus.__text_signature__ == "()"
    assert kiv_native.SerializerBus.__doc__ == (
        "High-performance JSON serializer for KIV cycle records.\n\n"
        "Serializes a CycleRecord dict to pre-serialized JSON messages (as bytes).\n"
        "No state; each call is independent.\n\n"
        "Constructor: ``SerializerBus()``\n\n"
        "Methods:\n"
        "  - serialize_cycle(record_dict: dict) -> dict  (returns topic -> bytes mapping)\n\n"
        "Example (Python):\n```python\n"
        "from kiv_native import SerializerBus\n"
        "serializer = SerializerBus()\n"
        "messages = serializer.serialize_cycle(record_dict)\n"
        "# messages = {\n"
        "#     \"/kiv/cycle\": b'{\"cycle_id\": ...}',\n"
        "#     \"/kiv/obs\": b'{\"cycle_id\": ...}',\n"
        "#     \"/kiv/action\": b'{\"cycle_id\": ...}',\n"
        "#     \"/kiv/L0\": [b'...', ...],\n"
        "#     ...\n"
        "# }\n```"
    )
    assert kiv_native.SerializerBus.serialize_cycle.__text_signature__ == "($self, record_dict)"
    assert kiv_native.SerializerBus.serialize_cycle.__doc__ == (
        "Serialize a CycleRecord dict to pre-serialized JSON messages.\n\n"
        "Args:\n  record_dict: Dict representation of CycleRecord (from dataclasses.asdict())\n\n"
        "Returns:\n  Dict mapping topic name -> bytes (or list of bytes for /kiv/L0-L4)"
    )
    assert set(bus.serialize_cycle(record_dict=make_record(1))) == TOPICS
    with pytest.raises(TypeError, match=r"^SerializerBus.serialize_cycle\(\) missing 1 required positional"):
        bus.serialize_cycle()
    with pytest.raises(TypeError, match=r"^SerializerBus.__new__\(\) takes 0 positional arguments but 1 was given$"):
        kiv_native.SerializerBus(1)


# --- the direct walk and the json.dumps road agree ----------------------------------

def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), 2**64 - 1, 2**63, rng.randrange(-10**6, 10**6)])
    if kind == 2:
        return rng.choice([0.0, -0.0, 1e-05, 1e16, 5e-324, 1.7976931348623157e308, 0.1, 2.0,
                           rng.uniform(-1e6, 1e6), rng.expovariate(1.0) * 10.0 ** rng.randrange(-30, 30)])
    if kind in (3, 4, 5):
        alphabet = "az\"\\/\t\n\x00\x1f\x7f\u00e9\u20ac\U0001f600"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
    if kind in (6, 7):
        return {rng.choice(["a", "b", "\u00e9", "A", "", "key"]) + str(i): random_value(rng, depth + 1)
                for i in range(rng.randrange(4))}
    return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]


def random_record(seed):
    rng = random.Random(seed)
    record = make_record(seed)
    for key in ("active_task", "context_event", "active_boundaries", "fallback_triggered", "config_version",
                "validated_velocities"):
        record[key] = random_value(rng)
    record["obs_channels"] = {str(i) + rng.choice("xy\u00e9"): random_value(rng) for i in range(3)}
    for g in record["guard_results"]:
        g["metadata"] = random_value(rng)
        g["event_class"] = random_value(rng)
    record["cycle_id"] = rng.choice([0, seed, 2**64 - 1])
    record["obs_timestamp"] = rng.choice([seed, -seed, 1e16, 1e-05, rng.uniform(0, 2e9)])
    return record


@pytest.mark.parametrize("seed", range(40))
def test_direct_walk_and_json_road_give_the_same_messages(bus, seed, dumps_calls):
    record = random_record(seed)
    direct = bus.serialize_cycle(record)
    assert dumps_calls == []
    assert direct == bus.serialize_cycle(Wrapped(record))
    assert len(dumps_calls) == 1
    # the text is what the json module reads back to the same data
    assert json.loads(direct["/kiv/cycle"])["context_event"] == json.loads(json.dumps(record["context_event"]))


class Color(enum.IntEnum):
    RED = 1


class Ratio(float):
    pass


@pytest.mark.parametrize(
    "odd, plain",
    [
        ({1: "a", None: "b"}, {"1": "a", "null": "b"}),
        (collections.OrderedDict(b=1, a=2), {"a": 2, "b": 1}),
        (Color.RED, 1),
        (Ratio(0.5), 0.5),
        (2**64, 1.8446744073709552e19),
        (-(2**63) - 1, -9.223372036854775808e18),
        ("\ud83d\ude00", "\U0001f600"),  # a surrogate pair in a str, paired up by the reader
        ([{"k": Wrapped(x=1)}], [{"k": {"x": 1}}]),
    ],
)
def test_values_only_the_json_road_reads_come_out_as_their_plain_equivalent(bus, odd, plain, dumps_calls):
    record, expected = make_record(9), make_record(9)
    record["context_event"], expected["context_event"] = odd, plain
    assert bus.serialize_cycle(record) == bus.serialize_cycle(expected)
    assert len(dumps_calls) == 1


def test_tuples_are_read_as_the_arrays_json_dumps_makes_of_them(bus, dumps_calls):
    record, expected = make_record(9), make_record(9)
    record["context_event"], expected["context_event"] = (1.5, [2], ()), [1.5, [2], []]
    record["obs_joint_positions"] = tuple(record["obs_joint_positions"])
    assert bus.serialize_cycle(record) == bus.serialize_cycle(expected)
    assert dumps_calls == [], "tuples are read by the direct walk"


def test_json_road_exceptions_are_those_of_json_dumps(bus):
    record = make_record(10)
    record["context_event"] = {"self": record}
    with pytest.raises(ValueError) as ours:
        bus.serialize_cycle(record)
    with pytest.raises(ValueError) as theirs:
        json.dumps(record)
    assert str(ours.value) == str(theirs.value) == "Circular reference detected"

    record = make_record(10)
    record["guard_results"][0]["metadata"] = {"when": object()}
    with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
        bus.serialize_cycle(record)
    record["guard_results"][0]["metadata"] = {(1, 2): 3}
    with pytest.raises(TypeError, match="^keys must be str, int, float, bool or None, not tuple$"):
        bus.serialize_cycle(record)

    class Exploding(dict):
        def items(self):
            raise KeyError("from items")

    record = make_record(10)
    record["context_event"] = Exploding(a=1)
    with pytest.raises(KeyError, match="from items"):
        bus.serialize_cycle(record)


def test_lone_surrogate_is_refused_by_the_reader(bus):
    record = make_record(11)
    record["active_task"] = "x\udc00"
    with pytest.raises(ValueError, match=r"^Failed to parse CycleRecord dict: .* at line 1 column \d+$"):
        bus.serialize_cycle(record)


def test_the_record_is_not_changed_and_calls_are_independent(bus):
    record = make_record(12)
    before = copy.deepcopy(record)
    first = bus.serialize_cycle(record)
    broken = dict(record, guard_results=None)
    with pytest.raises(RuntimeError):
        bus.serialize_cycle(broken)
    assert record == before
    assert bus.serialize_cycle(record) == first


def test_a_collection_that_serializes_while_the_result_is_made(bus):
    # Making the result's dict and lists may start a collection, and with it
    # Python code that serializes another record meanwhile.
    first, second = make_record(13), make_record(14)
    expected_first, expected_second = bus.serialize_cycle(first), bus.serialize_cycle(second)
    inner, armed = [], []

    def serialize_another(phase, info):
        if phase == "start" and armed and not inner:
            inner.append(bus.serialize_cycle(second))

    threshold = gc.get_threshold()
    gc.callbacks.append(serialize_another)
    try:
        for wrap in (dict, Wrapped):
            record = wrap(first)
            inner.clear()
            # Empty free lists make the result's dict and lists new objects,
            # each of which starts a collection.
            gc.set_threshold(1)
            drained = [[] for _ in range(200)], [{} for _ in range(200)]
            armed.append(True)
            result = bus.serialize_cycle(record)
            armed.clear()
            gc.set_threshold(*threshold)
            del drained
            assert result == expected_first
            assert inner == [expected_second], "a collection serialized during the call"
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(serialize_another)
