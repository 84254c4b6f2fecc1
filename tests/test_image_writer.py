"""ImageWriter: raw RGB frames to baseline JFIF streams, synchronously or in the background."""

import array
import ctypes
import inspect
import io
import struct
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import kiv_native
from helpers import run_python
from recording import eventually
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


# --- encode_jpeg_bytes: any C-contiguous byte buffer in, bytes out --------------------------------

def rgb_frame(width=6, height=4):
    return gradient(width, height)


def ctypes_bytes(data):
    return (ctypes.c_ubyte * len(data)).from_buffer_copy(data)


@pytest.mark.parametrize(
    "make",
    [
        bytes,
        BytesSubclass,
        bytearray,
        lambda b: memoryview(b),
        lambda b: memoryview(bytearray(b)),
        lambda b: memoryview(b).cast("c"),
        lambda b: np.frombuffer(b, np.uint8).reshape(4, 6, 3),  # (height, width, 3), read-only
        lambda b: np.frombuffer(b, np.uint8).copy(),
        lambda b: array.array("B", b),
        ctypes_bytes,
    ],
    ids=["bytes", "bytes-subclass", "bytearray", "memoryview", "memoryview-bytearray",
         "memoryview-char", "ndarray-hw3", "ndarray-flat", "array-B", "ctypes-ubyte"],
)
def test_encode_jpeg_bytes_reads_any_contiguous_byte_buffer(make):
    rgb = rgb_frame()
    expected = bytes(ImageWriter().encode_jpeg(rgb.tobytes(), 6, 4, 85))
    stream = ImageWriter().encode_jpeg_bytes(make(rgb.tobytes()), 6, 4, 85)
    assert type(stream) is bytes and stream == expected


def test_encode_jpeg_bytes_quality_defaults_to_85_and_is_clamped():
    writer = ImageWriter()
    data = rgb_frame(24, 16).tobytes()
    default = writer.encode_jpeg_bytes(data, 24, 16)
    assert default == writer.encode_jpeg_bytes(data, 24, 16, 85) == bytes(writer.encode_jpeg(data, 24, 16, 85))
    assert default != writer.encode_jpeg_bytes(data, 24, 16, 50)
    assert writer.encode_jpeg_bytes(data=data, width=24, height=16, quality=0) == writer.encode_jpeg_bytes(data, 24, 16, 1)
    assert writer.encode_jpeg_bytes(data, 24, 16, quality=200) == writer.encode_jpeg_bytes(data, 24, 16, 100)


def test_encode_jpeg_bytes_signature_and_docstring():
    signature = inspect.signature(ImageWriter().encode_jpeg_bytes)
    assert str(signature) == "(data, width, height, quality=85)"
    assert signature.parameters["quality"].default == 85
    assert ImageWriter.encode_jpeg_bytes.__text_signature__ == "($self, data, width, height, quality=85)"
    doc = ImageWriter.encode_jpeg_bytes.__doc__
    assert doc.startswith("Encode raw RGB pixels to JPEG synchronously and return the stream as bytes.")
    assert "interpreter lock is released" in doc and "torn image" in doc


def strided():
    return np.zeros((4, 12, 3), np.uint8)[:, ::2]  # 4x6 pixels, every other column


@pytest.mark.parametrize(
    "data, width, height, quality, error, message",
    [
        # No buffer at all: the wrong type.
        ([0] * 12, 2, 2, 85, TypeError, "argument 'data': a bytes-like object is required, not 'list'"),
        ("abcdefghijkl", 2, 2, 85, TypeError, "argument 'data': a bytes-like object is required, not 'str'"),
        (None, 2, 2, 85, TypeError, "argument 'data': a bytes-like object is required, not 'NoneType'"),
        # A buffer whose items or layout cannot be read as RGB bytes.
        (np.zeros((2, 2, 3), np.float32), 2, 2, 85, ValueError, "a buffer of unsigned bytes is required, not of format 'f'"),
        (np.zeros(12, np.int8), 2, 2, 85, ValueError, "a buffer of unsigned bytes is required, not of format 'b'"),
        (np.zeros(12, np.bool_), 2, 2, 85, ValueError, "a buffer of unsigned bytes is required, not of format '?'"),
        (array.array("H", bytes(12)), 2, 2, 85, ValueError, "a buffer of unsigned bytes is required, not of format 'H'"),
        (strided(), 6, 4, 85, ValueError, "a C-contiguous buffer is required"),
        (np.asfortranarray(np.zeros((4, 6, 3), np.uint8)), 6, 4, 85, ValueError, "a C-contiguous buffer is required"),
        (memoryview(bytes(24))[::2], 2, 2, 85, ValueError, "a C-contiguous buffer is required"),
        # The same checks and texts as encode_jpeg.
        (bytes(11), 2, 2, 85, ValueError, "Invalid image data: expected 12 bytes for 2x2 RGB, got 11"),
        (np.zeros((2, 2, 4), np.uint8), 2, 2, 85, ValueError, "Invalid image data: expected 12 bytes for 2x2 RGB, got 16"),
        (bytearray(), 0, 10, 85, ValueError, f"JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size (0 x 10) to encode as JPEG: {SIZE_RULE}"),
        (b"", 2**32 - 1, 2**32 - 1, 85, ValueError, "Failed to create image buffer"),
        (bytes(12), 2, 2, 256, OverflowError, "out of range integral type conversion attempted"),
        (bytes(12), 2, 2, -1, OverflowError, None),
        (bytes(12), 2, 2, None, TypeError, "argument 'quality': 'NoneType' object cannot be interpreted as an integer"),
        (bytes(12), 2.0, 2, 85, TypeError, "argument 'width': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_encode_jpeg_bytes_refusals(data, width, height, quality, error, message):
    with pytest.raises(error) as info:
        ImageWriter().encode_jpeg_bytes(data, width, height, quality)
    if message is not None:
        assert str(info.value) == message


def test_encode_jpeg_bytes_argument_matching():
    writer = ImageWriter()
    with pytest.raises(TypeError, match=r"^ImageWriter\.encode_jpeg_bytes\(\) missing 1 required positional argument: 'height'$"):
        writer.encode_jpeg_bytes(bytes(12), 2)
    with pytest.raises(TypeError, match=r"^ImageWriter\.encode_jpeg_bytes\(\) takes from 3 to 4 positional arguments but 5 were given$"):
        writer.encode_jpeg_bytes(bytes(12), 2, 2, 85, 1)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'quality'$"):
        writer.encode_jpeg_bytes(bytes(12), 2, 2, 85, quality=85)


def test_the_buffer_is_held_for_the_call_only():
    frame = bytearray(rgb_frame().tobytes())
    view = memoryview(frame)
    ImageWriter().encode_jpeg_bytes(view, 6, 4)
    view.release()
    frame.append(0)  # no export left: the bytearray can be resized again
    with pytest.raises(ValueError):
        ImageWriter().encode_jpeg_bytes(frame, 6, 4)


# --- the encoding runs without the interpreter lock -----------------------------------------------

LIBC = ctypes.PyDLL(None)  # PyDLL keeps the interpreter lock through the call


def ticks_inside(call):
    """Runs call() while another Python thread records the times at which it runs;
    returns how many of its ticks fell in the middle third of the call."""
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0002)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        assert eventually(lambda: len(ticks) > 0)
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    third = (end - start) / 3
    return sum(start + third < t < end - third for t in list(ticks))


@pytest.fixture
def short_switch_interval():
    # With the lock held, the other thread can only run within a switch interval
    # of either end of the call: far from its middle third.
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    yield
    sys.setswitchinterval(before)


@pytest.fixture(scope="module")
def big_frame():
    # Noise: the costliest content to encode, about a few hundred milliseconds.
    return np.random.default_rng(1).integers(0, 256, (2000, 3000, 3), dtype=np.uint8)


@pytest.mark.parametrize("method", ["encode_jpeg", "encode_jpeg_bytes"])
def test_other_threads_run_while_a_frame_encodes(short_switch_interval, big_frame, method):
    data = big_frame.tobytes() if method == "encode_jpeg" else big_frame
    encode = getattr(ImageWriter(), method)
    # The machine is shared: a few tries for the other thread to be scheduled.
    assert eventually(lambda: ticks_inside(lambda: encode(data, 3000, 2000, 85)) > 0, timeout=60.0)


def test_a_call_that_keeps_the_lock_shows_no_ticks_inside(short_switch_interval):
    # The measure itself: a native call that holds the lock lets nothing run.
    assert ticks_inside(lambda: LIBC.usleep(150_000)) == 0


def test_concurrent_encodes_give_the_same_streams():
    frames = [rgb_frame(320 + 16 * i, 240) for i in range(4)]
    expected = [bytes(ImageWriter().encode_jpeg(f.tobytes(), f.shape[1], f.shape[0], 80)) for f in frames]
    writer = ImageWriter()
    results, errors = {}, []

    def work(i):
        try:
            for round_ in range(10):
                f = frames[(i + round_) % 4]
                stream = writer.encode_jpeg_bytes(f, f.shape[1], f.shape[0], 80) if i % 2 else bytes(
                    writer.encode_jpeg(f.tobytes(), f.shape[1], f.shape[0], 80))
                results[(i, round_)] = (stream, (i + round_) % 4)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 40
    assert all(stream == expected[k] for stream, k in results.values())


def test_a_buffer_changed_during_the_encode_gives_a_valid_stream():
    # Another thread rewrites the frame in place and tries to resize it while it
    # is encoded: the export pins it, so the worst outcome is a mixed image.
    width, height = 640, 480
    frame = bytearray(rgb_frame(width, height).tobytes())
    stop = threading.Event()
    refused_resizes = []

    def scribble():
        value = 0
        while not stop.is_set():
            value = (value + 37) % 256
            frame[: width * 3 * 8] = bytes([value]) * (width * 3 * 8)
            try:
                frame.extend(b"\0" * 3)
            except BufferError:  # exported to an encoding in progress
                refused_resizes.append(1)
            else:
                del frame[-3:]
            time.sleep(0)  # lets the encoder in with the frame at its size

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        streams = []
        for _ in range(40):
            try:
                streams.append(ImageWriter().encode_jpeg_bytes(frame, width, height))
            except ValueError as e:  # taken while the scribbler had it resized
                assert str(e).startswith("Invalid image data: expected 921600 bytes")
    finally:
        stop.set()
        thread.join()
    assert len(streams) >= 20 and refused_resizes
    for stream in streams:
        assert Image.open(io.BytesIO(stream)).size == (width, height)


def test_interpreter_exit_during_encodes_on_daemon_threads_is_clean():
    # Daemon camera threads are in the middle of encodings when the program ends.
    # A thread that took the lock back during finalisation would be ended from
    # inside the native call and abort the process.
    proc = run_python(
        """
        import threading, time
        import numpy as np
        from kiv_native import ImageWriter

        frame = np.random.default_rng(1).integers(0, 256, (1000, 1500, 3), dtype=np.uint8)

        def camera(as_buffer):
            writer = ImageWriter()
            while True:
                if as_buffer:
                    writer.encode_jpeg_bytes(frame, 1500, 1000)
                else:
                    writer.encode_jpeg(frame.tobytes(), 1500, 1000, 85)

        for i in range(4):
            threading.Thread(target=camera, args=(i % 2 == 0,), daemon=True).start()
        # Objects for the interpreter to free at exit: finalisation lasts long
        # enough for every camera thread to finish an encoding meanwhile.
        garbage = [(i, str(i)) for i in range(2_000_000)]
        time.sleep(0.3)
        print("exiting")
        """,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "exiting\n"
