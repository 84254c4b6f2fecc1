"""Reading a kiv recording front to back, as far as it goes.

The reader never seeks: a recording whose process was killed has no summary
section and no footer, and its last chunk may be incomplete, so everything is
taken from the data section in file order and reading stops at the first
record that cannot be read.
"""

import os
from dataclasses import dataclass
from itertools import chain
from pathlib import Path

import msgpack

from kiv_schemas.image import IMAGE_TOPIC_PREFIX

from .mcap_stream import CHANNEL, HEADER, MAGIC, MESSAGE, METADATA, McapStream, PastTheEnd, StreamError, parse_map

PROFILE = "kiv"
SUFFIX = ".mcap"
CYCLE_TOPIC = "/kiv/cycle"
# The metadata record by which each file of a series names its series and index.
SERIES_METADATA = "kiv.series"


class InspectError(Exception):
    """A file that cannot be inspected; the message is meant for the user.

    `detail` is the message without the file's name; `cut` tells a file that
    ends before its header: maybe the start of a recording, not yet written.
    """

    def __init__(self, message, detail=None, cut=False):
        super().__init__(message)
        self.detail = detail or message
        self.cut = cut


def _refused(path, detail, cut=False):
    return InspectError(f"{path}: {detail}", detail, cut)


def recording_name(path, series=None):
    """The name a recording goes by where many are gathered (a dataset's
    partitions): its file name without ".mcap"; for the files of a series,
    `series` (the name its "kiv.series" record gives, "day.mcap") without it."""
    name = series if series is not None else Path(path).name
    stem = name[:-len(SUFFIX)] if name.endswith(SUFFIX) else name
    return stem or name


@dataclass(slots=True)
class Message:
    """One message of a cycle or camera channel, its data not yet decoded."""

    topic: str
    sequence: int
    log_time: int
    publish_time: int
    data: bytes


@dataclass
class Cycle:
    """One message of the cycle channel with its decoded record."""

    sequence: int
    log_time: int
    record: dict
    publish_time: int | None = None  # None where it is not known: taken as the log time


@dataclass
class Frame:
    """One message of a camera channel with its decoded image map."""

    camera: str
    sequence: int
    log_time: int
    image: dict
    publish_time: int | None = None


@dataclass
class Ending:
    """How reading ended."""

    complete: bool = False
    # None when the whole file was read; otherwise what stopped the reading.
    note: str | None = None


class _Decoding:
    """Decoding messages into `Cycle` and `Frame` objects, counting those that are no record."""

    def __iter__(self):
        for message in self.messages():
            item = self.decode(message)
            if item is not None:
                yield item

    def undecodable_message(self, topic):
        """Counts a message whose data is not a record."""
        self.undecodable[topic] = self.undecodable.get(topic, 0) + 1

    def decode(self, message):
        """The `Cycle` or `Frame` of a message, or None (counted) where its data is not a record."""
        topic = message.topic
        try:
            value = msgpack.unpackb(message.data, raw=False, strict_map_key=False)
        except Exception:  # any malformed payload is counted, not fatal
            value = None
        if not isinstance(value, dict):
            self.undecodable_message(topic)
            return None
        if topic == CYCLE_TOPIC:
            return Cycle(message.sequence, message.log_time, value, message.publish_time)
        return Frame(topic[len(IMAGE_TOPIC_PREFIX):], message.sequence, message.log_time, value,
                     message.publish_time)


def _raising(exc):
    raise exc
    yield  # a generator that raises when first asked


class Recording(_Decoding):
    """An open recording: its header, then its messages by iteration.

    Iterating yields `Cycle` and `Frame` objects in file order; `messages()`
    yields the same messages undecoded. Once the iteration is over, `ending` tells whether the file was complete, and
    `undecodable` and `other_topics` count, by topic, what was skipped.
    `position` and `size` tell how far through the file reading has come.

    Opening reads on to the first message: `series` is then the file's
    "kiv.series" record (a dict) where it is a file of a series, else None,
    and `cut_early` tells a file that ends before its first message.
    """

    def __init__(self, path):
        self.path = str(path)
        self.size = 0
        self.profile = ""
        self.library = ""
        self.series = None
        self.cut_early = False
        self.ending = Ending()
        self.undecodable = {}
        self.other_topics = {}
        self._topics = {}  # channel id -> topic
        try:
            self._file = open(self.path, "rb")
        except FileNotFoundError:
            raise _refused(self.path, "no such file") from None
        except IsADirectoryError:
            raise _refused(self.path, "is a directory, not a recording") from None
        except OSError as exc:
            raise _refused(self.path, f"cannot open: {exc.strerror or exc}") from None
        try:
            self._open()
        except BaseException:
            self._file.close()
            raise

    def _open(self):
        start = self._file.read(len(MAGIC))
        if start != MAGIC:
            if not start:
                raise _refused(self.path, "empty, not an MCAP file", cut=True)
            # The first bytes of the magic: a file whose writing had just begun.
            raise _refused(self.path, "not an MCAP file", cut=MAGIC.startswith(start))
        # No record can be longer than the file: a larger length is a cut or a
        # damaged length field, and must not turn into a huge allocation.
        self.size = os.fstat(self._file.fileno()).st_size
        self._stream = McapStream(self._file, self.size)
        self._records = self._stream.records()
        try:
            opcode, fields = next(self._records)
        except Exception:
            raise _refused(self.path, "cut short before its header; nothing to read", cut=True) from None
        if opcode != HEADER:
            raise _refused(self.path, "damaged: the MCAP header is missing")
        profile, library = fields
        if profile != PROFILE:
            raise _refused(self.path, f"not a kiv recording (profile {profile!r}, expected {PROFILE!r})")
        self.profile = profile
        self.library = library
        self._read_ahead()

    def _read_ahead(self):
        """Reads on to the first message, keeping what it passes for
        `messages()`: a file of a series gives its "kiv.series" record right
        after the header."""
        self._ahead, self._ahead_error = [], None
        while True:
            try:
                record = next(self._records)
            except StopIteration:
                return
            except Exception as exc:  # the file ends or is damaged here: told when the messages are read
                self._ahead_error = exc
                self.cut_early = True
                return
            opcode, fields = record
            if opcode == METADATA:
                name, data = fields
                if name == SERIES_METADATA and self.series is None:
                    try:
                        self.series = parse_map(data)
                    except StreamError:
                        pass  # no series can be told from it
                continue
            self._ahead.append(record)
            if opcode not in (CHANNEL, HEADER):
                return

    @property
    def position(self):
        """How many bytes of the file have been read so far."""
        return self._file.tell()

    def stat(self):
        """The `os.stat_result` of the open file."""
        return os.fstat(self._file.fileno())

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def messages(self):
        """Yields a `Message` for each message on the cycle and camera
        channels, in file order; counts the others in `other_topics`."""
        topics = {}  # channel id -> topic, or None for a channel of no interest
        error = self._ahead_error
        records = chain(self._ahead, _raising(error) if error else self._records)
        self._ahead, self._ahead_error = [], None
        while True:
            try:
                opcode, fields = next(records)
            except StopIteration:
                # The stream ends only after the footer and the closing magic.
                self.ending = Ending(complete=True)
                return
            except Exception as exc:  # decompressors and parsers raise many kinds on a cut file
                self.ending = Ending(note=self._stopped_by(exc, self._stream.data_end_seen))
                return
            if opcode == MESSAGE:
                channel, sequence, log_time, publish_time, data = fields
                topic = topics.get(channel)
                if topic is not None:
                    yield Message(topic, sequence, log_time, publish_time, data)
                else:
                    self._other(channel)
            elif opcode == CHANNEL:
                channel, topic = fields
                wanted = topic == CYCLE_TOPIC or topic.startswith(IMAGE_TOPIC_PREFIX)
                topics[channel] = topic if wanted else None
                self._topics[channel] = topic

    def _other(self, channel):
        topic = self._topics.get(channel)
        key = topic if topic is not None else f"(unknown channel {channel})"
        self.other_topics[key] = self.other_topics.get(key, 0) + 1

    def _stopped_by(self, exc, data_end_seen):
        size = self.size
        if isinstance(exc, PastTheEnd):
            return (f"cut short or damaged near byte {self.position} of {size}: "
                    "a record runs past the end of the file; read up to there")
        at_end = self.position >= size
        if at_end and data_end_seen:
            return "cut short after its data section: every message was read, the summary is missing"
        if at_end:
            return f"cut short at byte {size} (no summary, no footer): read up to the last complete chunk"
        detail = str(exc) or type(exc).__name__
        return f"damaged near byte {self.position} of {size} ({detail}): read up to there"
