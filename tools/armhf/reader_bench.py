"""The fast JSON readers against the exact ones on armhf, under qemu-arm.

Builds kiv_record_parse_bench twice with the armhf toolchain, with
KIV_FAST_JSON_READERS on and off, and runs the two in turns on the realistic
record: parse_cycle_record (the typed record) and encode_cycle_text (what
McapWriter.write_cycle does). Prints the best time of each and the ratio.
Emulated times are not those of an Arm board; the ratio is what counts.

Usage: python tools/armhf/reader_bench.py OUT_DIR CMAKE NINJA JOBS [TURNS]
(OUT_DIR set up by tools/armhf/deps.sh)
"""

import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests"))
from realistic_record import make_record, record_json  # noqa: E402

ITERATIONS = 500


def build(out, cmake, ninja, jobs, fast):
    build_dir = os.path.join(out, "reader-bench-" + ("fast" if fast else "exact"))
    subprocess.run([cmake, "-S", REPO, "-B", build_dir, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                    f"-DCMAKE_TOOLCHAIN_FILE={REPO}/cmake/toolchain-armhf.cmake",
                    f"-DKIV_ARMHF_SYSROOT={out}/sysroot", "-DKIV_BUILD_PYTHON=OFF", "-DKIV_BUILD_TESTS=ON",
                    f"-DKIV_FAST_JSON_READERS={'ON' if fast else 'OFF'}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build_dir, "-j", jobs, "--target", "kiv_record_parse_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "core", "cycle-record", "kiv_record_parse_bench")


def run(exe, path, mode):
    args = ["qemu-arm", exe, path, str(ITERATIONS)] + (["encode"] if mode == "encode" else [])
    return float(subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()[0])


def main():
    out, cmake, ninja, jobs = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    turns = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    exes = {"fast": build(out, cmake, ninja, jobs, True), "exact": build(out, cmake, ninja, jobs, False)}
    text = record_json(make_record(1))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    times = {(reader, mode): [] for reader in exes for mode in ("parse", "encode")}
    try:
        for _ in range(turns):
            for mode in ("parse", "encode"):
                for reader, exe in exes.items():
                    times[reader, mode].append(run(exe, path, mode))
    finally:
        os.unlink(path)
    print(f"armhf under qemu-arm, realistic record ({len(text)} bytes), best of {turns} turns:")
    for mode, what in (("parse", "parse_cycle_record"), ("encode", "encode_cycle_text")):
        fast, exact = min(times["fast", mode]), min(times["exact", mode])
        print(f"  {what:20} fast {fast:8.1f} us   exact {exact:8.1f} us   fast/exact {fast / exact:.2f}")


if __name__ == "__main__":
    main()
