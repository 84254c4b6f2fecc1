"""The records of an MCAP file, read front to back with every checksum checked.

The inspector reads recordings in file order: a recording whose process was
killed has no summary and no footer. Chunks are opened as they come and their
records given one by one; the records the inspector has no use for are
skipped unparsed. Parsing is a few `struct` calls a record, so that reading
costs little beside decoding the messages themselves. After the data section
only the footer is read, and the summary's CRC checked over its bytes.
"""

import struct
import zlib

try:
    import lz4.frame as lz4_frame
except ImportError:  # only recordings with lz4 chunks need it
    lz4_frame = None
import zstandard

MAGIC = b"\x89MCAP0\r\n"

HEADER = 0x01
FOOTER = 0x02
CHANNEL = 0x04
MESSAGE = 0x05
CHUNK = 0x06
METADATA = 0x0C
DATA_END = 0x0F

_RECORD = struct.Struct("<BQ")
_MESSAGE = struct.Struct("<HIQQ")
_CHANNEL = struct.Struct("<HHI")
_CHUNK = struct.Struct("<QQQII")
_U32 = struct.Struct("<I")
_FOOTER = struct.Struct("<QQI")  # summary start, summary offset start, summary CRC
_FOOTER_SIZE = 9 + _FOOTER.size
_U64 = struct.Struct("<Q")


class StreamError(Exception):
    """The file cannot be read on from here; the message says why."""


class PastTheEnd(StreamError):
    """A record's length runs past the end of the file: a cut, or a damaged length field."""


class CutShort(StreamError):
    """The file ends inside a record."""


def _string(body, offset):
    (length,) = _U32.unpack_from(body, offset)
    end = offset + 4 + length
    if end > len(body):
        raise StreamError("a string runs past the end of its record")
    return body[offset + 4:end].decode("utf-8"), end


def parse_map(data):
    """A metadata record's map (what METADATA gives after the name): {key: value}."""
    try:
        (length,) = _U32.unpack_from(data, 0)
        if 4 + length > len(data):
            raise StreamError("a metadata map runs past the end of its record")
        entries, offset = {}, 4
        while offset < 4 + length:
            key, offset = _string(data, offset)
            value, offset = _string(data, offset)
            entries[key] = value
        return entries
    except (struct.error, UnicodeDecodeError) as exc:
        raise StreamError(f"malformed metadata: {exc}") from None


def _decompress(zstd, compression, data, size):
    if compression == "zstd":
        return zstd.decompress(data, max_output_size=size)
    if compression == "lz4":
        if lz4_frame is None:
            raise StreamError("lz4 chunk, and the lz4 module is not installed")
        return lz4_frame.decompress(data)
    if compression == "":
        return data
    raise StreamError(f"unsupported chunk compression {compression!r}")


def _chunk_records(zstd, body):
    """The records inside a chunk record, its CRC checked."""
    _, _, size, crc, length = _CHUNK.unpack_from(body, 0)
    compression = body[32:32 + length].decode("utf-8")
    offset = 32 + length
    (records_length,) = _U64.unpack_from(body, offset)
    start = offset + 8
    if start + records_length > len(body):
        raise StreamError("chunk data runs past the end of its record")
    data = _decompress(zstd, compression, body[start:start + records_length], size)
    if crc and zlib.crc32(data) != crc:
        raise StreamError(f"chunk CRC mismatch (expected {crc}, calculated {zlib.crc32(data)})")
    position, end = 0, len(data)
    while position < end:
        if position + 9 > end:
            raise StreamError("a record runs past the end of its chunk")
        opcode, length = _RECORD.unpack_from(data, position)
        position += 9
        if position + length > end:
            raise StreamError("a record runs past the end of its chunk")
        if opcode == MESSAGE:
            if length < _MESSAGE.size:
                raise StreamError("malformed record 0x05: shorter than its fields")
            # Parsed in place: the payload is the one copy made of a message.
            yield MESSAGE, _MESSAGE.unpack_from(data, position) + (data[position + _MESSAGE.size:position + length],)
        elif opcode == CHANNEL:
            yield CHANNEL, McapStream._parse(CHANNEL, data[position:position + length])
        position += length


class McapStream:
    """Reads an open binary file of `size` bytes, the magic already checked.

    `records()` yields (opcode, fields) for the records a reader of the data
    needs: HEADER (profile, library), CHANNEL (id, topic), MESSAGE (channel id,
    sequence, log time, publish time, data), METADATA (name, body), DATA_END
    and FOOTER (None); chunks are opened in place. It returns once the footer
    and the closing magic are read, and raises `StreamError` where the file
    cannot be read on. `data_end_seen` tells whether the data section ended.
    """

    def __init__(self, file, size):
        self._file = file
        self._size = size
        # One decompression context for the whole file: making one per chunk
        # would cost more than the decompression of a cycle's chunk itself.
        self._zstd = zstandard.ZstdDecompressor()
        self.data_end_seen = False

    def _read(self, n):
        data = self._file.read(n)
        if len(data) < n:
            raise CutShort(f"the file ends {n - len(data)} bytes into a record")
        return data

    def _check_summary(self):
        """The end of a complete file: the footer and the closing magic, and
        the summary's CRC, checked in blocks; its records (a chunk index for
        each cycle) are of no use to a reader of the data, so none is parsed."""
        start = self._file.tell()
        footer = self._size - len(MAGIC) - _FOOTER_SIZE
        tail = b""
        if footer >= start:
            self._file.seek(footer)
            tail = self._file.read(_FOOTER_SIZE + len(MAGIC))
        if len(tail) < _FOOTER_SIZE + len(MAGIC) or _RECORD.unpack_from(tail, 0) != (FOOTER, _FOOTER_SIZE - 9) \
                or tail[_FOOTER_SIZE:] != MAGIC:
            self._file.seek(self._size)
            raise CutShort("no footer and closing magic at the end of the file")
        summary_start, _, expected = _FOOTER.unpack_from(tail, 9)
        if summary_start and expected:
            if not start <= summary_start <= footer:
                raise StreamError(f"the summary start {summary_start} lies outside the summary section")
            self._file.seek(summary_start)
            crc, left = 0, footer + _FOOTER_SIZE - 4 - summary_start
            while left:
                block = self._file.read(min(left, 1 << 20))
                if not block:
                    raise CutShort("the file ends inside its summary")
                crc = zlib.crc32(block, crc)
                left -= len(block)
            if crc != expected:
                self._file.seek(summary_start)
                raise StreamError(f"summary CRC mismatch (expected {expected}, calculated {crc})")
        self._file.seek(self._size)

    def records(self):
        read = self._read  # a cycle comes as a chunk of its own: every call here counts
        # The data section's CRC covers every byte before the DataEnd record.
        crc = zlib.crc32(MAGIC)
        while True:
            head = read(9)
            opcode, length = _RECORD.unpack(head)
            if length > self._size:
                raise PastTheEnd(f"a record of {length} bytes in a file of {self._size}")
            body = read(length)
            if opcode == DATA_END:
                (expected,) = _U32.unpack_from(body, 0) if length >= 4 else (0,)
                if expected and expected != crc:
                    raise StreamError(f"data section CRC mismatch (expected {expected}, calculated {crc})")
                self.data_end_seen = True
                yield DATA_END, None
                self._check_summary()
                yield FOOTER, None
                return
            if not self.data_end_seen:
                crc = zlib.crc32(body, zlib.crc32(head, crc))
            if opcode == CHUNK:
                yield from _chunk_records(self._zstd, body)
            elif opcode in (MESSAGE, CHANNEL, HEADER, METADATA):
                yield opcode, self._parse(opcode, body)
            elif opcode == FOOTER:
                yield FOOTER, None
                if read(len(MAGIC)) != MAGIC:
                    raise StreamError("the closing magic is missing")
                return

    @staticmethod
    def _parse(opcode, body):
        try:
            if opcode == MESSAGE:
                channel, sequence, log_time, publish_time = _MESSAGE.unpack_from(body, 0)
                return channel, sequence, log_time, publish_time, body[_MESSAGE.size:]
            if opcode == CHANNEL:
                channel, _, _ = _CHANNEL.unpack_from(body, 0)
                topic, _ = _string(body, 4)
                return channel, topic
            if opcode == HEADER:
                profile, offset = _string(body, 0)
                library, _ = _string(body, offset)
                return profile, library
            name, offset = _string(body, 0)
            return name, body[offset:]
        except (struct.error, UnicodeDecodeError) as exc:
            raise StreamError(f"malformed record 0x{opcode:02x}: {exc}") from None
