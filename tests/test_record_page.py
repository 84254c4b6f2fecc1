"""A newcomer's first try: records built from nothing but the field tables of
docs/record.md, every field given or only the required ones, are accepted
by write_cycle_dict and read back with the values given."""

import os
import time

import pytest

import kiv_native
from recording import wait_complete

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "record.md")


def tables():
    """{heading: [(field, type, need)]} of the page."""
    out, heading = {}, None
    with open(PAGE) as f:
        for line in f:
            if line.startswith("## "):
                heading = line[3:].strip()
            elif line.startswith("| `"):
                name, kind, need = [c.strip() for c in line.strip().strip("|").split("|")][:3]
                out.setdefault(heading, []).append((name.strip("`"), kind, need))
    return out


def example(kind, t, only_required):
    """A value of the type the page names."""
    values = {
        "int, 0 to 2^64-1": 2**64 - 1, "int, 0 to 2^32-1": 2**32 - 1, "float": t, "bool": True, "str": "x",
        "list[str]": ["a"], "list[float]": [0.5], "dict[str, list[float]]": {"k": [0.5]},
        "dict[str, float]": {"k": 0.5}, "any JSON value": {"free": [1, "form"]}, "bytes, list[int] or str": b"\xff\xd8",
    }
    if kind == "list[GuardResult]":
        return [build("GuardResult", t, only_required)]
    if kind == "list[ImageData]":
        return [build("ImageData", t, only_required)]
    return values[kind]


def build(name, t, only_required):
    return {field: example(kind, t, only_required) for field, kind, need in tables()[name]
            if need == "required" or not only_required}


@pytest.mark.parametrize("only_required", [False, True], ids=["every_field", "required_fields"])
def test_a_record_built_from_the_field_tables_is_accepted_on_the_first_try(tmp_path, only_required):
    record = build("CycleRecord", time.time(), only_required)
    w = kiv_native.McapWriter()
    w.start(str(tmp_path / "first.mcap"))
    assert w.write_cycle_dict(record) == 0
    w.stop()
    messages = wait_complete(tmp_path / "first.mcap").messages
    cycle = next(m.data for m in messages if m.topic == "/kiv/cycle")
    for field, value in record.items():
        if field in ("guard_results", "image_data"):
            continue
        assert cycle[field] == value, field
    assert cycle["guard_results"][0]["guard_name"] == "x"
    assert cycle["image_data"][0]["data"] == b"\xff\xd8"
