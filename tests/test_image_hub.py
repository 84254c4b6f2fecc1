"""ImageHub: the newest JPEG frame of each camera, numbered in submission order."""

import math

import pytest

from kiv_native import ImageHub

JPEG = b"\xff\xd8\xff\xe0 frame"


def test_class_text():
    assert repr(ImageHub(1.0)) == "ImageHub(native)"
    assert ImageHub.__doc__ is None
    assert ImageHub.__text_signature__ == "(window_sec)"
    assert ImageHub.submit_jpeg.__text_signature__ == "($self, camera_name, timestamp, width, height, data)"
    assert ImageHub.latest_jpeg.__doc__ is None and ImageHub.latest_all.__text_signature__ == "($self)"


@pytest.mark.parametrize("window", [0.0, -5.0, math.nan, 2.0, math.inf, 3])
def test_any_float_window_is_accepted(window):
    assert ImageHub(window).current_sequence() == 0


def test_submissions_are_numbered_and_the_latest_frame_comes_back_whole():
    hub = ImageHub(1.0)
    assert hub.latest_jpeg("front") is None and hub.latest_all() == []
    hub.submit_jpeg("front", 1.5, 640, 480, JPEG)
    hub.submit_jpeg(camera_name="rear", timestamp=2, width=320, height=240, data=b"\x01")
    hub.submit_jpeg("front", 1.75, 641, 481, JPEG + b"!")
    assert hub.current_sequence() == 3
    latest = hub.latest_jpeg("front")
    assert latest == ("front", 1.75, 641, 481, JPEG + b"!")
    assert [type(v) for v in latest] == [str, float, int, int, bytes]
    assert sorted(hub.latest_all()) == [("front", 1.75, 641, 481, JPEG + b"!"), ("rear", 2.0, 320, 240, b"\x01")]


def test_empty_data_is_ignored():
    hub = ImageHub(1.0)
    hub.submit_jpeg("front", 1.0, 2, 2, JPEG)
    hub.submit_jpeg("front", 2.0, 2, 2, b"")
    assert hub.current_sequence() == 1
    assert hub.latest_jpeg("front")[1] == 1.0


@pytest.mark.parametrize(
    "timestamps, latest",
    [
        ([10.0, 5.0], 10.0),  # an older frame never replaces a newer one
        ([10.0, 10.0], 10.0),
        ([1.0, math.nan], 1.0),  # NaN never replaces
    ],
)
def test_latest_is_the_newest_by_timestamp(timestamps, latest):
    hub = ImageHub(1.0)
    for i, t in enumerate(timestamps):
        hub.submit_jpeg("cam", t, i, 1, JPEG)
    assert hub.latest_jpeg("cam")[1] == latest
    assert hub.current_sequence() == len(timestamps)


def test_equal_timestamp_replaces_with_the_later_submission():
    hub = ImageHub(1.0)
    hub.submit_jpeg("cam", 10.0, 1, 1, JPEG)
    hub.submit_jpeg("cam", 10.0, 2, 1, JPEG)
    assert hub.latest_jpeg("cam")[2] == 2


class BytesSubclass(bytes):
    pass


def test_data_must_be_bytes():
    hub = ImageHub(1.0)
    hub.submit_jpeg("cam", 1.0, 1, 1, BytesSubclass(JPEG))
    assert hub.latest_jpeg("cam")[4] == JPEG and type(hub.latest_jpeg("cam")[4]) is bytes
    for other in (bytearray(JPEG), memoryview(JPEG), list(JPEG)):
        with pytest.raises(TypeError, match="^argument 'data': "):
            hub.submit_jpeg("cam", 2.0, 1, 1, other)
    with pytest.raises(TypeError, match="^argument 'camera_name': "):
        hub.submit_jpeg(b"cam", 2.0, 1, 1, JPEG)
    with pytest.raises(TypeError, match="^argument 'timestamp': "):
        hub.submit_jpeg("cam", "2.0", 1, 1, JPEG)
    with pytest.raises(OverflowError):
        hub.submit_jpeg("cam", 2.0, -1, 1, JPEG)
    assert hub.current_sequence() == 1
