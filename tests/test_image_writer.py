"""ImageWriter: raw RGB frames to baseline JFIF streams, synchronously or in the background."""

import io
import struct

import numpy as np
import pytest
from PIL import Image

import kiv_native
from conftest import run_python
from kiv_native import ImageWriter

# Quantisation tables of ITU-T T.81 Annex K (K.1 luminance, K.2 chrominance), natural order.
LUMA_QUANT = [
    16, 11, 10, 16, 24, 40, 51, 61,
    12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77,
    24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA_QUANT = [
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
] + [99] * 32


def zigzag_order():
    """Natural-order index of each position of the zigzag scan."""
    cells = [(r, c) for r in range(8) for c in range(8)]
    cells.sort(key=lambda rc: (rc[0] + rc[1], rc[0] if (rc[0] + rc[1]) % 2 else rc[1]))
    return [r * 8 + c for r, c in cells]


def scaled(table, quality):
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    natural = [1 if e * scale < 50 else min(255, (e * scale + 50) // 100) for e in table]
    return [natural[i] for i in zigzag_order()]


# Huffman tables of Annex K (K.3 to K.6): code counts per length, then symbols.
# The AC symbol lists are a fixed head followed by every other run/size symbol in ascending order.
AC_SYMBOLS = {0x00, 0xF0} | {run << 4 | size for run in range(16) for size in range(1, 11)}


def ac_symbols(head):
    return head + sorted(AC_SYMBOLS - set(head))


DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = (
    [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D],
    ac_symbols([
        0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
        0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42,
        0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82,
    ]),
)
AC_CHROMA = (
    [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77],
    ac_symbols([
        0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51,
        0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1,
        0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24,
        0x34, 0xE1, 0x25, 0xF1,
    ]),
)

SOI, EOI, APP0, DQT, DHT, SOF0, SOS = 0xD8, 0xD9, 0xE0, 0xDB, 0xC4, 0xC0, 0xDA


def segments(stream):
    """(marker, payload) of every segment from SOI up to and including SOS."""
    assert stream[:2] == b"\xff\xd8" and stream[-2:] == b"\xff\xd9"
    found, pos = [], 2
    while True:
        assert stream[pos] == 0xFF, f"no marker at {pos}"
        marker = stream[pos + 1]
        (length,) = struct.unpack(">H", stream[pos + 2 : pos + 4])
        found.append((marker, stream[pos + 4 : pos + 2 + length]))
        pos += 2 + length
        if marker == SOS:
            return found


def quant_tables(found):
    tables = {}
    for marker, payload in found:
        if marker == DQT:
            while payload:
                assert payload[0] >> 4 == 0, "8-bit tables only"
                tables[payload[0] & 15] = list(payload[1:65])
                payload = payload[65:]
    return tables


def huffman_tables(found):
    tables = {}
    for marker, payload in found:
        if marker == DHT:
            while payload:
                counts = list(payload[1:17])
                n = sum(counts)
                tables[(payload[0] >> 4, payload[0] & 15)] = (counts, list(payload[17 : 17 + n]))
                payload = payload[17 + n :]
    return tables


def gradient(width, height):
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                    (x + y) * 255 // max(width + height - 2, 1)], axis=-1)
    return rgb.astype(np.uint8)


def encode(rgb, quality):
    height, width = rgb.shape[:2]
    return bytes(ImageWriter().encode_jpeg(rgb.tobytes(), width, height, quality))


@pytest.mark.parametrize("quality", [1, 10, 49, 50, 75, 85, 100])
def test_stream_is_baseline_jfif_with_the_standard_tables(quality):
    found = segments(encode(gradient(48, 32), quality))
    markers = [m for m, _ in found]
    assert markers[0] == APP0, "APP0 directly after SOI"
    assert found[0][1] == b"JFIF\x00" + bytes([1, 2, 0]) + struct.pack(">HH", 1, 1) + b"\x00\x00"
    assert markers.count(APP0) == 1
    assert [m for m in markers if 0xC0 <= m <= 0xCF and m not in (DHT, 0xC8, 0xCC)] == [SOF0]
    sof = dict(found)[SOF0]
    assert sof == bytes([8]) + struct.pack(">HH", 32, 48) + bytes([3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1])
    assert quant_tables(found) == {0: scaled(LUMA_QUANT, quality), 1: scaled(CHROMA_QUANT, quality)}
    assert huffman_tables(found) == {(0, 0): DC_LUMA, (1, 0): AC_LUMA, (0, 1): DC_CHROMA, (1, 1): AC_CHROMA}
    sos = dict(found)[SOS]
    assert sos == bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0])


@pytest.mark.parametrize("width, height", [(1, 1), (2, 2), (17, 9), (64, 48), (203, 5)])
def test_stream_decodes_to_the_frame(width, height):
    rgb = gradient(width, height)
    decoded = Image.open(io.BytesIO(encode(rgb, 95)))
    assert decoded.size == (width, height) and decoded.mode == "RGB"
    diff = np.abs(np.asarray(decoded, dtype=np.int16) - rgb.astype(np.int16))
    assert diff.max() <= 12 and diff.mean() < 2.5


def test_pixels_match_the_reference_encoder_at_the_same_settings():
    rgb = np.random.default_rng(7).integers(0, 256, (40, 56, 3), dtype=np.uint8)
    reference = io.BytesIO()
    Image.fromarray(rgb).save(reference, "JPEG", quality=85, subsampling=0)
    ours = np.asarray(Image.open(io.BytesIO(encode(rgb, 85))))
    theirs = np.asarray(Image.open(io.BytesIO(reference.getvalue())))
    assert np.array_equal(ours, theirs)


def test_two_by_two_frame_gives_a_list_of_ints():
    result = ImageWriter().encode_jpeg(bytes(range(12)), 2, 2, 85)
    assert type(result) is list and all(type(b) is int and 0 <= b <= 255 for b in result)
    assert result[:4] == [255, 216, 255, 224]
    assert Image.open(io.BytesIO(bytes(result))).size == (2, 2)


@pytest.mark.parametrize("given, same_as", [(0, 1), (101, 100), (200, 100), (255, 100)])
def test_quality_is_clamped(given, same_as):
    rgb = gradient(24, 16)
    assert encode(rgb, given) == encode(rgb, same_as)


SIZE_RULE = "width and height must be >= 1 and <= 65535"


@pytest.mark.parametrize(
    "data, width, height, message",
    [
        (bytes(11), 2, 2, "Invalid image data: expected 12 bytes for 2x2 RGB, got 11"),
        (bytes(13), 2, 2, "Invalid image data: expected 12 bytes for 2x2 RGB, got 13"),
        (b"", 0, 10, f"JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size (0 x 10) to encode as JPEG: {SIZE_RULE}"),
        (bytes(210000), 70000, 1, f"JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size (70000 x 1) to encode as JPEG: {SIZE_RULE}"),
        (bytes(196503), 65501, 1, "JPEG encoding failed: Maximum supported image dimension is 65500 pixels"),
        (bytes(196605), 1, 65535, "JPEG encoding failed: Maximum supported image dimension is 65500 pixels"),
        (b"", 2**32 - 1, 2**32 - 1, "Failed to create image buffer"),
    ],
)
def test_encode_errors_are_value_errors(data, width, height, message):
    with pytest.raises(ValueError) as info:
        ImageWriter().encode_jpeg(data, width, height, 85)
    assert str(info.value) == message


class BytesSubclass(bytes):
    pass


def test_encode_reads_bytes_and_subclasses_only():
    writer = ImageWriter()
    assert writer.encode_jpeg(BytesSubclass(12), 2, 2, 85) == writer.encode_jpeg(bytes(12), 2, 2, 85)
    assert writer.encode_jpeg(data=bytes(12), width=2, height=2, quality=85)[:2] == [255, 216]
    for other in (bytearray(12), memoryview(bytes(12)), list(bytes(12))):
        with pytest.raises(TypeError) as info:
            writer.encode_jpeg(other, 2, 2, 85)
        assert str(info.value) == f"argument 'data': '{type(other).__name__}' object cannot be converted to 'PyBytes'"


@pytest.mark.parametrize("method", ["encode_jpeg", "submit_async"])
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((bytes(12), 2, 2), TypeError, "ImageWriter.{}() missing 1 required positional argument: 'quality'"),
        ((bytes(12), 2, 2, 256), OverflowError, "out of range integral type conversion attempted"),
        ((bytes(12), 2, 2, -1), OverflowError, None),
        ((bytes(12), 2.0, 2, 85), TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
        ((bytes(12), 2, 2**32, 85), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_argument_errors(method, args, error, message):
    with pytest.raises(error) as info:
        getattr(ImageWriter(), method)(*args)
    if message is not None:
        assert str(info.value) == message.format(method)


@pytest.mark.parametrize("data", [bytes(12), bytearray(12), [0] * 12, (255,) * 12, bytes(5), b""])
def test_submit_async_accepts_any_byte_sequence_and_returns_none(data):
    assert ImageWriter().submit_async(data, 2, 2, 85) is None


@pytest.mark.parametrize(
    "data, error, message",
    [
        ("abc", TypeError, None),
        (5, TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        ([1, 256], OverflowError, "out of range integral type conversion attempted"),
        ([1, -1], OverflowError, None),
        ([1.0], TypeError, "argument 'data': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_submit_async_refuses_what_is_not_a_byte_sequence(data, error, message):
    with pytest.raises(error) as info:
        ImageWriter().submit_async(data, 2, 2, 85)
    if message is not None:
        assert str(info.value) == message


def test_a_thread_that_cannot_start_is_an_internal_fault(address_space_limit):
    # With the address space capped just above its current size, no thread stack fits.
    proc = run_python(
        """
        import resource, kiv_native
        writer = kiv_native.ImageWriter()
        frame = bytes(12)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]  # a new thread's stack size
        stack = 2 << 20 if stack == resource.RLIM_INFINITY else stack
        resource.setrlimit(resource.RLIMIT_AS, (size + stack // 2, resource.RLIM_INFINITY))
        try:
            writer.submit_async(frame, 2, 2, 85)
        except Exception as e:
            print("ordinary", type(e).__name__, e)
        except BaseException as e:
            print("fault", type(e).__name__, e)
        """
    )
    kind, _, message = proc.stdout.strip().partition(" ")
    assert kind == "fault", proc.stdout + proc.stderr
    assert message.split(" ", 1)[1].startswith("failed to spawn thread: ")
    assert len(message.split(" ", 1)[1]) > len("failed to spawn thread: ")


def test_class_text_and_docstrings():
    assert repr(ImageWriter()) == "ImageWriter()"
    assert ImageWriter.__text_signature__ == "()"
    assert ImageWriter.__doc__.startswith("Async JPEG encoder for fire-and-forget image encoding (no GIL).\n\n")
    assert ImageWriter.__doc__.endswith('writer.submit_async(frame.tobytes(), 640, 480, 85)\n```')
    assert ImageWriter.encode_jpeg.__text_signature__ == "($self, data, width, height, quality)"
    assert ImageWriter.encode_jpeg.__doc__.endswith("Returns:\n  JPEG bytes encoded from the input image")
    assert ImageWriter.submit_async.__doc__.startswith(
        "Submit image for async JPEG encoding (fire-and-forget).\n\nReturns immediately. "
        "Encoding happens on a background thread.\nNo callback or return value \u2014 designed"
    )
    with pytest.raises(TypeError):
        ImageWriter(1)
    assert kiv_native.ImageWriter is ImageWriter
