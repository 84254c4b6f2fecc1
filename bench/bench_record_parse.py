"""Reading a realistic cycle record: the native reader against json.loads.

The control loop pays this on its own thread for every McapWriter.write_cycle,
so the native reader must be at least 3x faster than Python's json.loads of
the same text. The native side is timed by a small C++ program built with the
core tests (kiv_record_parse_bench); both sides run here, taking turns, and
the best time of each side counts, so that load from elsewhere on the machine
skews the ratio as little as possible.
"""

import json
import os
import subprocess
import sys
import tempfile
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record, record_json  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_EXE = os.path.join(ROOT, "build", "core", "core", "cycle-record", "kiv_record_parse_bench")
TARGET = 3.0
ITERATIONS = 5000
TURNS = 3


def native_us(path):
    out = subprocess.run([BENCH_EXE, path, str(ITERATIONS)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[0])


def python_us(text):
    loads = json.loads
    number = ITERATIONS // 5
    rounds = timeit.repeat(lambda: loads(text), number=number, repeat=7)
    return min(rounds) / number * 1e6


def main():
    if not os.path.exists(BENCH_EXE):
        subprocess.run(["make", "-s", "core"], cwd=ROOT, check=True)
    text = record_json(make_record(1))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
        path = f.name
    natives, pythons = [], []
    try:
        for _ in range(TURNS):
            natives.append(native_us(path))
            pythons.append(python_us(text))
    finally:
        os.unlink(path)
    native, python = min(natives), min(pythons)
    speedup = python / native
    print(f"record parse ({len(text)} bytes of JSON): native {native:.2f} us, "
          f"json.loads {python:.2f} us, {speedup:.1f}x (target >= {TARGET:.0f}x)")
    if speedup < TARGET:
        print("record parse: below target", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
