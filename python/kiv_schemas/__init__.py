"""JSON Schemas of the JSON messages kiv gives MCAP viewers, shared by the
viewer copy of `kiv-inspect --export` and the live view of `kiv_live`.

Viewers decode channels whose schema encoding is "jsonschema" and whose
message encoding is "json". They turn the schema into the field list behind
their plots and message paths, and understand only part of JSON Schema: each
property has one "type" (no untyped values), each object lists its
"properties", and arrays hold scalars or objects. A value outside that part
makes a viewer refuse the whole channel, and a name the schema does not
declare cannot be plotted. Hence:

- a value that may be absent is left out of the message where it has no
  value (a key that is not required), or, where the message always holds the
  key and may hold null, the key is required and left undescribed (`FREE`),
  shown by viewers as it is; so are free-form JSON values (guard metadata,
  context events, failure tuples);
- a map (stage name to latency, say) is an object whose properties are the
  names of a first message (`MapOf`); names that appear only later are still
  allowed by "additionalProperties", but not offered for plotting;
- a float that may be NaN or infinite, which JSON cannot hold, is written as
  null: its type becomes ["number", "null"] (`or_null`), the one list of
  types used, and only where a recording can hold such a float. The live
  view's messages come from `SerializerBus.serialize_cycle`, which refuses
  non-finite floats, so its schemas keep "number".

Plain dicts and tuples, no dependencies: the inspector and the live view each
import this package without the other's extra.
"""

import json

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
# A float written as null where it was NaN or infinite.
NUMBER_OR_NULL = ["number", "null"]


class MapOf:
    """A map from names to values of one schema."""

    def __init__(self, values):
        self.values = values

    def schema(self, sample):
        return {"type": "object", "properties": self.named(sample), "additionalProperties": self.values}

    def named(self, sample):
        """The properties for the names of `sample` (a dict; anything else has none)."""
        # Sorted: the recorder keeps no order in its maps.
        names = sorted(name for name in sample if isinstance(name, str)) if isinstance(sample, dict) else []
        return {name: self.values for name in names}


def or_null(values):
    """The value schema with every float in it ("number") also allowed to be
    null, through objects, arrays and maps; integers and the rest stay as they are."""
    if isinstance(values, MapOf):
        return MapOf(or_null(values.values))
    if not isinstance(values, dict):
        return values
    changed = {}
    for key, value in values.items():
        if key == "type" and value == "number":
            changed[key] = NUMBER_OR_NULL
        elif key in ("items", "additionalProperties"):
            changed[key] = or_null(value)
        elif key == "properties":
            changed[key] = {name: or_null(field) for name, field in value.items()}
        else:
            changed[key] = value
    return changed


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


def encode(value):
    """A message or schema as compact UTF-8 JSON."""
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")
