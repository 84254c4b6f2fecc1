"""Writing what a recording holds to plain files: camera frames and JSON lines.

Both are written as every output of the inspector is (outputs.py).
"""

import json
import math
import os
import re

from .outputs import OutputFile

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")


def to_json(value):
    """A decoded MessagePack value as JSON types.

    Byte strings become arrays of integers 0-255, the form the recorder itself
    accepts for image data, so a line can be fed back to it unchanged.
    Non-finite floats become null, since strict JSON has no token for them;
    MessagePack extension values, which no record holds, become their repr.
    """
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if value is None or isinstance(value, (str, int, bool)):
        return value
    # MessagePack extension values have no JSON form; keep them readable.
    return repr(value)


class JsonLinesWriter:
    """Writes each cycle record as one line of JSON; `finish` completes the file."""

    def __init__(self, path):
        self.path = path
        self._output = OutputFile(path)
        self.count = 0

    def add_cycle(self, cycle):
        line = json.dumps(to_json(cycle.record), ensure_ascii=False, allow_nan=False) + "\n"
        self._output.file.write(line.encode("utf-8"))
        self.count += 1

    def finish(self, recording):
        self._output.commit()

    def close(self):
        self._output.discard()


class FrameWriter:
    """Writes each camera frame to DIR/<camera>_<seconds>.<nanoseconds>.jpg.

    The time is the frame's log time. Characters other than letters, digits,
    '.', '_' and '-' in camera names become '_'. A name already used in this
    export gets a numbered suffix, so no frame overwrites another; files of an
    earlier export into the same directory are replaced.
    """

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self._taken = set()
        self.count = 0

    def add_frame(self, frame):
        data = frame.image.get("data")
        if not isinstance(data, (bytes, bytearray)):
            return
        seconds, nanos = divmod(frame.log_time, 1_000_000_000)
        stem = f"{_UNSAFE.sub('_', frame.camera) or '_'}_{seconds}.{nanos:09d}"
        name, n = f"{stem}.jpg", 1
        while name in self._taken:
            name, n = f"{stem}-{n}.jpg", n + 1
        self._taken.add(name)
        output = OutputFile(os.path.join(self.directory, name))
        try:
            output.file.write(data)
            output.commit()
        finally:
            output.discard()
        self.count += 1

    def finish(self, recording):
        pass

    def close(self):
        pass
