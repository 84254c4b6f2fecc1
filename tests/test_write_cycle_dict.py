"""McapWriter.write_cycle_dict: the record as a dict, recorded exactly as
write_cycle(json.dumps(record)) records it, errors and all.

Each comparison records the same records through both methods on two
recorders and reads both files with the official reader."""

import copy
import collections
import enum
import json
import math
import os
import random
import re

import pytest

import kiv_native
from helpers import StalledRecorder
from realistic_record import make_record
from recording import eventually, held_path, read_recording, wait_complete


def raw_messages(path):
    """(topic, sequence, log time, message bytes) of every message in the file."""
    rec = read_recording(path, decode=bytes)
    return [(m.topic, m.sequence, m.log_time, m.data) for m in rec.messages]


class Pair:
    """Two recorders fed the same records: one through write_cycle_dict,
    the other through write_cycle(json.dumps(...))."""

    def __init__(self, directory):
        self.paths = [os.path.join(directory, "dict.mcap"), os.path.join(directory, "text.mcap")]
        self.by_dict, self.by_text = kiv_native.McapWriter(), kiv_native.McapWriter()
        self.by_dict.start(self.paths[0])
        self.by_text.start(self.paths[1])

    def write(self, record, reference=None):
        """Records `record` both ways (`reference` on the text road when given);
        returns the outcome: the sequence number, or (exception type, message)."""
        outcomes = [outcome(lambda: self.by_dict.write_cycle_dict(record)),
                    outcome(lambda: self.by_text.write_cycle(json.dumps(record if reference is None else reference)))]
        return outcomes

    def files(self):
        self.by_dict.stop()
        self.by_text.stop()
        return [wait_complete(p) and raw_messages(p) for p in self.paths]


# What the readers' messages begin with, after the place: the dict road names
# the place by path before it, the text road by line and column after it.
READER_MESSAGES = ("invalid type", "invalid length", "integer", "missing field", "duplicate field",
                   "too many elements", "nesting deeper", "unpaired surrogate", "number out of range")


def reason(message):
    """A reader's message without its place, in the text road's words: both
    roads refuse a record for the same reason."""
    found = re.fullmatch(r"Failed to parse CycleRecord (?:JSON|dict): (.*?)(?: at line \d+ column \d+)?", message,
                         re.S)
    if not found:
        return message
    by_path = re.fullmatch(rf"(?:(.*?): )??((?:{'|'.join(READER_MESSAGES)}).*)", found.group(1), re.S)
    if not by_path:
        return found.group(1)
    path, what = by_path.groups()
    if what in ("missing field", "duplicate field"):  # the path's last step names the field
        what = f"{what} `{path.rsplit('.', 1)[-1]}`"
    return what


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return type(e), reason(str(e))


# --- random records in both forms ---------------------------------------------------

ALPHABET = "az\"\\/\t\n\x00\x1f\x7f\u00e9\u20ac\U0001f600"


def random_value(rng, depth=0):
    """A free-form value of exact built-in types, all of which the walk reads."""
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, -1, 2**63 - 1, 2**63, -(2**63), 2**64 - 1, rng.randrange(-10**6, 10**6)])
    if kind == 2:
        return rng.choice([0.0, -0.0, 5e-324, 1e-05, 1e16, 1.7976931348623157e308, 0.1, 2.0,
                           rng.uniform(-1, 1) * 10.0 ** rng.randrange(-300, 300)])
    if kind in (3, 4, 5):
        return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(6)))
    if kind in (6, 7):
        return {rng.choice(["a", "b", "\u00e9", "A", "", "\U0001f600"]) + str(i): random_value(rng, depth + 1)
                for i in range(rng.randrange(4))}
    items = [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return tuple(items) if rng.random() < 0.3 else items


def random_frame(rng, t):
    data = [rng.randrange(256) for _ in range(rng.randrange(1, 40))]
    return {"camera_name": rng.choice(["wrist", "top", "\u00e9"]), "timestamp": t - rng.random(),
            "width": rng.randrange(2**32), "height": rng.randrange(100),
            "data": rng.choice([data, "jpeg\u00e9", ""])}


def shuffled(rng, record):
    items = list(record.items())
    rng.shuffle(items)
    return dict(items)


def either_form(rng, record, trailing_defaults=0):
    """The record as a dict with its keys in any order, or as a list of its
    values in declared order (the defaulted fields at the end may be left out)."""
    if rng.random() < 0.5:
        return shuffled(rng, record)
    return list(record.values())[:len(record) - rng.randrange(trailing_defaults + 1)]


def random_record(rng, cycle_id):
    """A realistic record with random free-form values, numbers of every
    kind, tuples, frames of its own, unknown keys and left-out optional
    fields, in the object or the array form at each level."""
    r = make_record(cycle_id, seed=rng.randrange(2**30))
    r["context_event"] = random_value(rng)
    r["failure_tuple"] = random_value(rng) if rng.random() < 0.5 else None
    r["obs_timestamp"] = rng.choice([r["obs_timestamp"], 0, -1, 2**53 + 1, 2**64 - 1, -(2**63), 5e-324, -0.0])
    r["cycle_id"] = rng.choice([cycle_id, 0, 2**64 - 1])
    r["config_version"] = rng.choice([0, 2**63, 2**64 - 1])
    r["context_severity"] = rng.choice([0, 2**32 - 1])
    r["obs_joint_positions"][0] = rng.choice([-3, 2**63 + 1, -(2**63), 1e16, -0.0])
    if rng.random() < 0.3:
        r["action_positions"] = tuple(r["action_positions"])
    if rng.random() < 0.3:
        r["active_task"] = "".join(rng.choice(ALPHABET) for _ in range(8))
    if rng.random() < 0.2:
        r["image_data"] = [random_frame(rng, r["obs_timestamp"]) for _ in range(rng.randrange(1, 3))]
    r["latency_guards"] = shuffled(rng, r["latency_guards"])
    guards = []
    for g in r["guard_results"][:rng.randrange(13)]:
        g["metadata"] = random_value(rng)
        guards.append(either_form(rng, g))
    r["guard_results"] = guards
    r["image_data"] = [either_form(rng, f) for f in r["image_data"]]
    if rng.random() < 0.5:
        return either_form(rng, r, trailing_defaults=7)
    for key in ("active_task", "action_velocities", "validated_positions", "fallback_triggered", "active_cameras",
                "failure_reasons", "context_event"):
        if rng.random() < 0.3:
            del r[key]
    if rng.random() < 0.3:
        r["unknown" + str(rng.randrange(5))] = random_value(rng)
    return shuffled(rng, r)


def test_surface():
    method = kiv_native.McapWriter.write_cycle_dict
    assert method.__text_signature__ == "($self, record_dict)"
    assert "json.dumps(record_dict)" in method.__doc__
    assert kiv_native.McapWriter.write_cycle.__text_signature__ == "($self, record_json)"
    w = kiv_native.McapWriter()
    with pytest.raises(TypeError, match=r"missing 1 required positional"):
        w.write_cycle_dict()


@pytest.mark.parametrize("seed", range(4))
def test_random_records_give_the_same_bytes_as_the_text_road(tmp_path, seed, dumps_calls):
    rng = random.Random(seed)
    pair = Pair(tmp_path)
    records = [random_record(rng, i) for i in range(150)]
    before = copy.deepcopy(records)
    dumps_calls.clear()
    for i, record in enumerate(records):
        assert pair.by_dict.write_cycle_dict(record) == i
    assert dumps_calls == [], "every one of these records is read without json.dumps"
    for record in records:
        pair.by_text.write_cycle(json.dumps(record))
    assert records == before, "the records are not changed"
    by_dict, by_text = pair.files()
    assert len(by_dict) >= len(records)
    assert by_dict == by_text


# --- what only the json.dumps road takes -------------------------------------------


class Decision(enum.IntEnum):
    CLAMP = 1


class Name(str):
    pass


class Ratio(float):
    pass


class Wrapped(dict):
    pass


class Items(list):
    pass


def set_field(path, value):
    """A change to a realistic record: the field at `path` becomes `value`."""
    def change(r):
        at = r
        for key in path[:-1]:
            at = at[key]
        at[path[-1]] = value
    return change


GUARD = ("guard_results", 0)

# Values that only the json.dumps road reads (or converts), and records the
# walk takes on for the reader to refuse: all go that road and record or
# fail just as it does.
ROAD_CASES = {
    "int_enum_in_an_int_field": set_field(GUARD + ("decision",), Decision.CLAMP),
    "int_enum_free_form": set_field(GUARD + ("metadata",), {"d": Decision.CLAMP}),
    "bool_is_not_an_int": set_field(("violated_layer_mask",), True),
    "int_is_not_a_bool": set_field(("has_violation",), 1),
    "str_subclass": set_field(GUARD + ("guard_name",), Name("joint_limits")),
    "str_subclass_key": set_field(("latency_stages",), {Name("total"): 1.0}),
    "float_subclass": set_field(("obs_timestamp",), Ratio(12.5)),
    "float_subclass_in_a_list": set_field(("obs_joint_positions",), [Ratio(0.5), 1.0]),
    "dict_subclass_record": lambda r: Wrapped(r),
    "ordered_dict_map": set_field(("obs_channels",), collections.OrderedDict(b=[1.0], a=[2.0])),
    "list_subclass": set_field(("active_boundaries",), Items(["table"])),
    "non_str_keys": set_field(GUARD + ("metadata",), {1: "a", None: "b", 2.5: "c", True: "d"}),
    "int_above_64_bits_free_form": set_field(("context_event",), 2**64),
    "int_below_64_bits_free_form": set_field(("context_event",), -(2**63) - 1),
    "int_above_64_bits_in_a_float_field": set_field(("obs_timestamp",), 2**70 + 1),
    "surrogate_pair": set_field(("active_task",), "\ud83d\ude00"),
    # refused by the reader
    "too_deep": set_field(("context_event",), json.loads("[" * 130 + "]" * 130)),
    "lone_surrogate": set_field(("active_task",), "x\udc00"),
    "lone_surrogate_key": set_field(("latency_stages",), {"\udc00": 1.0}),
    "negative_id": set_field(("cycle_id",), -1),
    "id_above_64_bits": set_field(("cycle_id",), 2**64),
    "float_id": set_field(("cycle_id",), 1.0),
    "mask_above_32_bits": set_field(("violated_layer_mask",), 2**32),
    "bool_for_a_number": set_field(("obs_joint_positions", 0), True),
    "missing_field": lambda r: {k: v for k, v in r.items() if k != "obs_timestamp"},
    "null_required_field": set_field(("guard_results",), None),
    "array_form_too_short": lambda r: list(r.values())[:24],
    "array_form_too_long": lambda r: list(r.values()) + [None],
    "guard_in_array_form_too_short": set_field(GUARD, [0, 1.0]),
    "byte_out_of_range": set_field(("image_data",), [
        {"camera_name": "c", "timestamp": 1.0, "width": 1, "height": 1, "data": [1, 256]}]),
    "not_a_record": lambda r: 5,
    "an_empty_list": lambda r: [],
    "a_string": lambda r: json.dumps(r),
}


@pytest.mark.parametrize("name", sorted(ROAD_CASES))
def test_what_the_walk_declines_takes_the_json_road_with_its_result(tmp_path, name, dumps_calls):
    pair = Pair(tmp_path)
    good = make_record(1)
    assert pair.write(good) == [0, 0]
    record = make_record(2)
    changed = ROAD_CASES[name](record)
    record = record if changed is None else changed
    dumps_calls.clear()
    ours, theirs = pair.write(record)
    assert len(dumps_calls) == 2, "one json.dumps on each road: the dict went the json road"
    assert ours == theirs
    if isinstance(ours, tuple):
        assert ours[0] is ValueError, ours
    numbers_used = pair.by_dict.current_sequence()
    assert numbers_used == pair.by_text.current_sequence() == (1 if isinstance(ours, tuple) else 2)
    assert pair.write(make_record(3)) == [numbers_used] * 2
    by_dict, by_text = pair.files()
    assert by_dict == by_text


def nested(levels):
    return json.loads("[" * levels + "]" * levels)


def test_nesting_up_to_the_readers_limit_is_walked_and_one_more_level_is_refused(tmp_path, dumps_calls):
    pair = Pair(tmp_path)
    deepest = make_record(1)
    deepest["context_event"] = nested(126)  # the record is level 1: its innermost list is at 127
    dumps_calls.clear()
    assert pair.write(deepest) == [0, 0]
    assert len(dumps_calls) == 1, "the walk took the deepest record the reader takes"
    too_deep = make_record(2)
    too_deep["context_event"] = nested(127)
    ours, theirs = pair.write(too_deep)
    assert ours == theirs and ours[0] is ValueError, ours
    by_dict, by_text = pair.files()
    assert by_dict == by_text and len(by_dict) == 1


# Exceptions of json.dumps itself reach the caller unchanged; nothing is queued.
class Exploding(dict):
    def items(self):
        raise KeyError("from items")


def circular(r):
    r["context_event"] = {"self": r}


DUMPS_ERRORS = {
    "object": (set_field(GUARD + ("metadata",), {"when": object()}),
               TypeError, "Object of type object is not JSON serializable"),
    "circular": (circular, ValueError, "Circular reference detected"),
    "tuple_key": (set_field(GUARD + ("metadata",), {(1, 2): 3}),
                  TypeError, "keys must be str, int, float, bool or None, not tuple"),
    "exploding_items": (set_field(("context_event",), Exploding(a=1)), KeyError, "'from items'"),
    "bytes_outside_frame_data": (set_field(("active_task",), b"task"),
                                 TypeError, "Object of type bytes is not JSON serializable"),
    "bytearray_frame_data": (set_field(("image_data",), [
        {"camera_name": "c", "timestamp": 1.0, "width": 1, "height": 1, "data": bytearray(b"\xff")}]),
        TypeError, "Object of type bytearray is not JSON serializable"),
}


@pytest.mark.parametrize("name", sorted(DUMPS_ERRORS))
def test_exceptions_of_json_dumps_reach_the_caller_unchanged(tmp_path, name):
    change, error, message = DUMPS_ERRORS[name]
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "r.mcap"))
    record = make_record(1)
    change(record)
    with pytest.raises(error) as theirs:
        json.dumps(record)
    with pytest.raises(error) as ours:
        w.write_cycle_dict(record)
    assert str(ours.value) == str(theirs.value) == message
    assert w.current_sequence() == 0
    w.stop()
    assert wait_complete(tmp_path / "r.mcap").messages == []


# --- frame data as bytes ------------------------------------------------------------

def frames(data_of):
    return [{"camera_name": "wrist", "timestamp": 0.5, "width": 2, "height": 1, "data": data_of(b"\xff\xd8\x00\xd9")},
            ["top", 0.75, 4, 3, data_of(bytes(range(256)))]]


@pytest.mark.parametrize("with_road_value", [False, True])
def test_bytes_in_frame_data_record_as_the_list_of_their_ints(tmp_path, with_road_value, dumps_calls):
    """Bytes, which json.dumps refuses, are taken in byte-string fields, in
    both forms, on the walk and, when something else in the record takes the
    json road, on that road too."""
    pair = Pair(tmp_path)
    for i, form in enumerate([dict, lambda r: list(r.values())]):
        with_bytes, with_lists = make_record(i, images=frames(bytes)), make_record(i, images=frames(list))
        if with_road_value:
            with_bytes["guard_results"][0]["decision"] = Decision.CLAMP
            with_lists["guard_results"][0]["decision"] = 1
        with_bytes, with_lists = form(with_bytes), form(with_lists)
        before = copy.deepcopy(with_bytes)
        dumps_calls.clear()
        assert pair.write(with_bytes, reference=with_lists) == [i, i]
        assert len(dumps_calls) == (2 if with_road_value else 1)
        assert with_bytes == before, "the caller's record is not changed"
    by_dict, by_text = pair.files()
    assert by_dict == by_text
    top = [data for topic, _, _, data in by_dict if topic == "/kiv/images/top"]
    assert len(top) == 2 and all(bytes(range(256)) in data for data in top)


class Frames(list):
    """image_data as a list subclass, as json.dumps reads it: by iterating."""


class Touchy(str):
    """A key whose comparison runs code of the caller's: json.dumps never
    compares keys, and neither may write_cycle_dict."""
    calls = 0

    def __eq__(self, other):
        Touchy.calls += 1
        raise RuntimeError("compared")

    __hash__ = str.__hash__


class Meddling(str):
    """A key whose comparison changes the record it is in."""
    record = None

    def __eq__(self, other):
        if Meddling.record is not None:
            Meddling.record.clear()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def with_key(record, key_type, name):
    """The record with its `name` key replaced by one of `key_type`, in place."""
    out = collections.OrderedDict()
    for k, v in record.items():
        out[key_type(k) if k == name else k] = v
    return dict(out)


CONTAINERS = {
    "ordered_record": lambda r: collections.OrderedDict(r),
    "ordered_frame": lambda r: dict(r, image_data=[collections.OrderedDict(f) if isinstance(f, dict) else f
                                                   for f in r["image_data"]]),
    "list_subclass_frames": lambda r: dict(r, image_data=Frames(r["image_data"])),
    "tuple_subclass_frame": lambda r: dict(r, image_data=[type("Frame", (tuple,), {})(f) if isinstance(f, list) else f
                                                          for f in r["image_data"]]),
    "touchy_key": lambda r: with_key(r, Touchy, "image_data"),
    "touchy_frame_key": lambda r: dict(r, image_data=[with_key(f, Touchy, "data") if isinstance(f, dict) else f
                                                      for f in r["image_data"]]),
    "meddling_key": lambda r: with_key(r, Meddling, "image_data"),
}


@pytest.mark.parametrize("name", sorted(CONTAINERS))
def test_bytes_frame_data_in_subclassed_containers_and_keys_records_as_json_dumps_would(tmp_path, name):
    """Bytes frame data is taken wherever json.dumps would take a list of
    ints, and the record's objects are read as json.dumps reads them: no key
    is compared, nothing is changed."""
    pair = Pair(tmp_path)
    with_bytes = CONTAINERS[name](make_record(1, images=frames(bytes)))
    with_lists = CONTAINERS[name](make_record(1, images=frames(list)))
    Touchy.calls, Meddling.record = 0, with_bytes
    before = json.dumps(with_lists)
    assert pair.write(with_bytes, reference=with_lists) == [0, 0]
    Meddling.record = None
    assert Touchy.calls == 0
    assert with_bytes and json.dumps(CONTAINERS[name](make_record(1, images=frames(list)))) == before
    by_dict, by_text = pair.files()
    assert by_dict == by_text and len(by_dict) == 3


# --- refusals named by path -----------------------------------------------------------

def without(*path):
    def change(r):
        at = r
        for key in path[:-1]:
            at = at[key]
        del at[path[-1]]
    return change


PATH_ERRORS = {
    "missing_top_field": (without("cycle_id"), "cycle_id: missing field"),
    "missing_guard_field": (without("guard_results", 0, "cycle_id"), "guard_results[0].cycle_id: missing field"),
    "wrong_type": (set_field(("has_clamp",), "yes"), "has_clamp: invalid type: string, expected a boolean"),
    "wrong_type_in_a_list": (set_field(("obs_joint_positions", 2), "x"),
                             "obs_joint_positions[2]: invalid type: string, expected a number"),
    "wrong_type_in_a_map": (set_field(("latency_stages", "total"), [1.0]),
                            "latency_stages.total: invalid type: array, expected a number"),
    "key_that_is_no_step": (set_field(("latency_guards",), {"a.b": "slow"}),
                            'latency_guards["a.b"]: invalid type: string, expected a number'),
    "guard_out_of_range": (set_field(GUARD + ("layer",), 2**32),
                           "guard_results[0].layer: integer 4294967296 out of range, expected an unsigned 32-bit integer"),
    "frame_byte_out_of_range": (set_field(("image_data",), [{"camera_name": "c", "timestamp": 1.0, "width": 1,
                                                             "height": 1, "data": [1, 256]}]),
                                "image_data[0].data[1]: integer 256 out of range, expected a byte (integer 0 to 255)"),
    "guard_as_a_short_array": (set_field(GUARD, [0, 1.0]),
                               "guard_results[0]: invalid length 2, expected struct GuardResultData with 13 elements"),
    "record_as_a_long_array": (lambda r: list(r.values()) + [None],
                               "[32]: too many elements, expected struct CycleRecordData with 32 elements"),
    "not_a_record": (lambda r: 5, "invalid type: integer 5, expected struct CycleRecordData"),
    "nan_in_an_int_field": (set_field(("config_version",), math.nan),
                            "config_version: invalid type: number NaN, expected an unsigned 64-bit integer"),
    # taken by the json.dumps road (an IntEnum elsewhere), refused by path all the same
    "on_the_json_road": (lambda r: set_field(GUARD + ("decision",), Decision.CLAMP)(r) or without("obs_timestamp")(r),
                         "obs_timestamp: missing field"),
}


@pytest.mark.parametrize("name", sorted(PATH_ERRORS))
def test_a_refused_dict_is_named_by_the_path_of_what_is_wrong(tmp_path, name):
    change, message = PATH_ERRORS[name]
    record = make_record(1)
    changed = change(record)
    record = record if changed is None else changed
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "r.mcap"))
    with pytest.raises(ValueError) as refused:
        w.write_cycle_dict(record)
    assert str(refused.value) == "Failed to parse CycleRecord dict: " + message
    with pytest.raises(ValueError, match=r"^Failed to parse CycleRecord JSON: .* at line 1 column \d+$"):
        w.write_cycle(json.dumps(record))  # the text road keeps its place by line and column
    assert w.current_sequence() == 0
    w.stop()


# --- NaN and the infinities ----------------------------------------------------------

NON_FINITE = {
    "obs_timestamp": set_field(("obs_timestamp",), math.nan),
    "joint_position": set_field(("obs_joint_positions", 0), math.inf),
    "channel": set_field(("obs_channels",), {"torque": [1.0, -math.inf, math.nan]}),
    "latency": set_field(("latency_stages", "total"), math.nan),
    "guard_latency": set_field(GUARD + ("latency_ms",), math.inf),
    "free_form": set_field(("failure_tuple",), [-math.inf, {"x": math.nan}]),
    "on_the_json_road": lambda r: set_field(GUARD + ("decision",), Decision.CLAMP)(r) or
    set_field(("latency_guards",), {"a": math.nan})(r),
}


@pytest.mark.parametrize("name", sorted(NON_FINITE))
def test_nan_and_infinities_are_recorded_on_the_dict_road(tmp_path, name):
    """A flaky sensor's NaN does not lose the cycle: the float is recorded as
    it is, while the text road refuses it as JSON has no such number."""
    record = make_record(1)
    NON_FINITE[name](record)
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "r.mcap"))
    assert w.write_cycle_dict(record) == 0
    with pytest.raises(ValueError):
        w.write_cycle(json.dumps(record))
    w.stop()
    (message,) = wait_complete(tmp_path / "r.mcap").messages
    decoded = comparable(message.data)
    expected = comparable(json.loads(json.dumps(record)))  # NaN and the infinities survive json's round trip
    for key in ("obs_timestamp", "obs_joint_positions", "obs_channels", "latency_stages", "latency_guards",
                "failure_tuple"):
        assert decoded[key] == expected[key], key
    assert decoded["guard_results"][0]["latency_ms"] == expected["guard_results"][0]["latency_ms"]


def comparable(value):
    """The value with NaN as a string, so that == compares it."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    return value


# --- the recorder's own errors --------------------------------------------------------

def test_recorder_errors_are_those_of_write_cycle(tmp_path):
    w = kiv_native.McapWriter()
    with pytest.raises(RuntimeError, match=r"^McapWriter not started$"):
        w.write_cycle_dict(make_record(1))
    # The record is read first, as write_cycle reads its text first.
    with pytest.raises(ValueError, match=r"^Failed to parse CycleRecord dict: obs_timestamp: missing field$"):
        w.write_cycle_dict({"cycle_id": 1})
    assert w.current_sequence() == 0

    holder, path = held_path(tmp_path)
    w.start(path)

    def closed():
        try:
            w.write_cycle_dict(make_record(1))
        except RuntimeError as e:
            assert str(e) == "Channel closed"
            return True
        return False

    eventually(closed)
    numbers_used = w.current_sequence()
    with pytest.raises(RuntimeError, match=r"^Channel closed$"):
        w.write_cycle_dict(make_record(2))
    assert w.current_sequence() == numbers_used + 1, "as with write_cycle, a refused cycle uses its number"


def test_a_full_queue_refuses_at_once_as_write_cycle_does(tmp_path):
    stalled = StalledRecorder(tmp_path, method="write_cycle_dict")  # refuses at once once full
    w, accepted = stalled.writer, stalled.accepted
    assert accepted == 1024
    assert w.current_sequence() == accepted + 1
    w.stop()
    out = tmp_path / "copy.mcap"
    out.write_bytes(stalled.read_all())
    assert [m.sequence for m in read_recording(out).messages] == list(range(accepted))


# --- seeded random mutations, both roads ----------------------------------------------

MUTATIONS = [
    lambda rng: rng.choice([None, True, False, 0, -1, 2**64, 1.5, "", "x\udc00", bytearray(b"b"),
                            [], (), {}, {1: 2}, Decision.CLAMP, Ratio(2.0), Name("n"), object()]),
    lambda rng: random_value(rng),
]


def mutate(rng, value, depth=0):
    """`value` with one random spot replaced by something odd."""
    if isinstance(value, dict) and value and depth < 4 and rng.random() < 0.8:
        key = rng.choice(list(value))
        if rng.random() < 0.1:
            return {k: v for k, v in value.items() if k != key}
        return {**value, key: mutate(rng, value[key], depth + 1)}
    if isinstance(value, (list, tuple)) and value and depth < 4 and rng.random() < 0.8:
        i = rng.randrange(len(value))
        if rng.random() < 0.1:
            return list(value[:i]) + list(value[i + 1:])
        return [*value[:i], mutate(rng, value[i], depth + 1), *value[i + 1:]]
    return rng.choice(MUTATIONS)(rng)


def test_randomly_broken_records_fare_alike_on_both_roads(tmp_path):
    """A differential test standing in for fuzzing, which would need an
    interpreter: records with a random spot broken are recorded, or refused
    with the same exception, by both roads."""
    rng = random.Random(1234)
    pair = Pair(tmp_path)
    kinds = collections.Counter()
    for i in range(600):
        record = mutate(rng, random_record(rng, i))
        ours, theirs = pair.write(record)
        assert ours == theirs, (i, record)
        kinds[ours[0].__name__ if isinstance(ours, tuple) else "recorded"] += 1
        assert pair.by_dict.current_sequence() == pair.by_text.current_sequence()
    by_dict, by_text = pair.files()
    assert by_dict == by_text
    # the mutations reach every outcome
    assert kinds["recorded"] > 100 and kinds["ValueError"] > 100 and kinds["TypeError"] > 10, kinds
