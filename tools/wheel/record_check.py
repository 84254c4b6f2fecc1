"""Records a short MCAP file with the installed kiv_native and makes sure that
libzstd, libjpeg and libsimdjson were loaded from the wheel's own copies: every
mapped file of theirs lies beside the module, none elsewhere. Then, unless
told not to, checks the file with the official mcap reader (CRCs validated).

Usage: python record_check.py OUT.mcap [--no-read]
       python record_check.py --read OUT.mcap   (the reader's check alone)
"""

import json
import os
import sys
import time

import kiv_native

LIBRARIES = ("libzstd", "libjpeg", "libsimdjson")


def record(path):
    recorder = kiv_native.McapWriter()
    hub = kiv_native.ImageHub(10.0)
    recorder.attach_image_hub(hub, 10.0, True)
    recorder.start(path)
    jpeg = bytes(kiv_native.ImageWriter().encode_jpeg(bytes(range(48)) * 16, 16, 16, 85))
    for i in range(5):
        hub.submit_jpeg("cam", 1.0 + i, 16, 16, jpeg)
        recorder.write_cycle(json.dumps({
            "cycle_id": i, "obs_timestamp": 1.0 + i, "has_violation": False, "has_clamp": False,
            "violated_layer_mask": 0, "clamped_layer_mask": 0, "active_boundaries": [],
            "obs_joint_positions": [0.5] * 7, "obs_channels": {}, "action_positions": [0.25] * 7,
            "was_clamped": False, "guard_results": [], "latency_stages": {"total": 1.5},
            "latency_layers": {}, "latency_guards": {}, "image_data": [],
        }))
    recorder.stop()


def wait_complete(path, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:  # the recorder's worker creates the file when it gets to it
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                if f.tell() > 8:
                    f.seek(-8, os.SEEK_END)
                    if f.read() == b"\x89MCAP0\r\n":
                        return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"{path}: not completed in {timeout} s")


def check(path):
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        topics = [channel.topic for _, channel, _ in reader.iter_messages()]
    cycles, frames = topics.count("/kiv/cycle"), topics.count("/kiv/images/cam")
    if cycles != 5 or frames != 5:
        raise SystemExit(f"{path}: {cycles} cycles and {frames} frames, expected 5 and 5")
    return cycles, frames


def loaded_from():
    """Library name -> set of the directories its mapped files are in."""
    seen = {}
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            name = os.path.basename(path)
            for lib in LIBRARIES:
                if name.startswith(lib + "-") or name.startswith(lib + "."):
                    seen.setdefault(lib, set()).add(os.path.dirname(path))
    return seen


def main():
    if sys.argv[1] == "--read":
        cycles, frames = check(sys.argv[2])
        print(f"{sys.argv[2]}: {cycles} cycles and {frames} frames, CRCs valid")
        return
    path = sys.argv[1]
    record(path)
    wait_complete(path)
    module_dir = os.path.dirname(os.path.realpath(kiv_native.__file__))
    seen = loaded_from()
    print(f"kiv_native {kiv_native.__version__} from {kiv_native.__file__} recorded {path}")
    if "--no-read" not in sys.argv:
        cycles, frames = check(path)
        print(f"  {cycles} cycles and {frames} frames, CRCs valid")
    for lib in LIBRARIES:
        dirs = seen.get(lib)
        if not dirs:
            # qemu-user shows the guest's mappings too; anything else must show them.
            raise SystemExit(f"{lib} is not mapped into this process")
        outside = [d for d in dirs if not d.startswith(module_dir + os.sep)]
        if outside:
            raise SystemExit(f"{lib} was loaded from {outside}, not from the wheel")
        print(f"  {lib}: {', '.join(sorted(dirs))}")


if __name__ == "__main__":
    main()
