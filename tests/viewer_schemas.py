"""What the JSON Schemas given to MCAP viewers must keep to, for the tests of
the viewer export and of the live view."""

import jsonschema

SCALARS = {"boolean", "string", "number", "integer"}
# The one list of types: a float written as null where it was NaN or infinite.
NUMBER_OR_NULL = ["number", "null"]


def _scalar(kind):
    return kind in SCALARS if isinstance(kind, str) else kind == NUMBER_OR_NULL


def assert_viewer_reads(schema, where):
    """The part of JSON Schema that viewers turn into plottable fields: one
    scalar, object or array type per property (a float may also be null),
    objects with their properties listed, arrays of scalars or objects;
    anything else makes them refuse the channel."""
    assert schema.get("type") == "object" and isinstance(schema.get("properties"), dict), where
    for name, field in schema["properties"].items():
        kind, at = field.get("type"), f"{where}.{name}"
        if kind == "object":
            assert_viewer_reads(field, at)
        elif kind == "array":
            items = field.get("items", {})
            if items.get("type") == "object":
                assert_viewer_reads(items, at)
            else:
                assert _scalar(items.get("type")) and "contentEncoding" not in items, at
        else:
            assert _scalar(kind), f"{at}: type {kind!r}"
            assert field.get("contentEncoding") in (None, "base64"), at


def checked_validator(schema, where):
    """A validator of the schema, once the schema is found valid JSON Schema that viewers read."""
    jsonschema.Draft202012Validator.check_schema(schema)
    assert_viewer_reads(schema, where)
    return jsonschema.Draft202012Validator(schema)
