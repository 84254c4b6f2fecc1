"""Camera frames in the compressed-image form that viewers show as pictures."""

import base64

from . import UINT

# Viewers show a channel as pictures by this schema name.
IMAGE_SCHEMA_NAME = "foxglove.CompressedImage"
IMAGE_TOPIC_PREFIX = "/kiv/images/"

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


def image_message(camera, nanoseconds, jpeg):
    """A JPEG frame of `camera` captured at `nanoseconds` (since the epoch)."""
    sec, nsec = divmod(nanoseconds, 1_000_000_000)
    return {
        "timestamp": {"sec": sec, "nsec": nsec},
        "frame_id": camera,
        "data": base64.b64encode(jpeg).decode("ascii"),
        "format": "jpeg",
    }
