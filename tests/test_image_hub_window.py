"""The hub's window holds whatever order frames arrive in: a frame from far in
the future (nanoseconds passed as seconds) does not keep the others."""

import kiv_native
from recording import NS, wait_complete

JPEG = b"\xff\xd8\xff\xe0 frame"
NANOSECONDS_AS_SECONDS = 1.7e18


def test_a_future_frame_does_not_keep_the_others_in_the_window(tmp_path):
    hub = kiv_native.ImageHub(0.1)
    w = kiv_native.McapWriter()
    w.attach_image_hub(hub, 0.1, True)
    w.start(str(tmp_path / "window.mcap"))
    hub.submit_jpeg("ns_camera", NANOSECONDS_AS_SECONDS, 2, 2, JPEG)
    times = [i * 0.04 for i in range(2000)]
    for t in times:
        hub.submit_jpeg("wrist", t, 2, 2, JPEG)
    # The stop takes every frame the hub still holds: the window's and the future one.
    w.stop()
    rec = wait_complete(tmp_path / "window.mcap")
    images = [(m.topic, m.log_time) for m in rec.messages if m.topic.startswith("/kiv/images/")]
    in_window = [("/kiv/images/wrist", int(t * NS)) for t in times if t >= times[-1] - 0.1]
    assert images == [("/kiv/images/ns_camera", 2**64 - 1)] + in_window
    assert len(in_window) == 3
