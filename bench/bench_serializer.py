"""SerializerBus.serialize_cycle against a plain-Python equivalent, side by side.

Targets, for the realistic record of realistic_record.py:
  - serialize_cycle at least 4x faster than the pure-Python equivalent that
    builds the nine messages with json.dumps(sort_keys=True, separators=(',', ':'));
  - on the json.dumps road (taken by records that are not plain built-in
    types), the native part after json.dumps costs at most half of that call.
Exits non-zero when a target is missed.
"""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import kiv_native  # noqa: E402
from realistic_record import make_record  # noqa: E402
from serializer_model import topic_messages  # noqa: E402

SPEEDUP_TARGET = 4.0
NATIVE_SHARE_TARGET = 0.5


python_serialize_cycle = topic_messages  # what a Python user would write instead


class Wrapped(dict):
    """A dict subclass: the same record, but it must take the json.dumps road."""


def best_per_call(functions, rounds=150, calls=100):
    """Best mean time of one call of each (fn, arg), in microseconds.

    The functions take turns in short rounds, so that a shared, noisy machine
    loads them alike; the best round of each is the least disturbed one.
    """
    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        for i, (fn, arg) in enumerate(functions):
            start = time.perf_counter()
            for _ in range(calls):
                fn(arg)
            best[i] = min(best[i], (time.perf_counter() - start) / calls)
    return [b * 1e6 for b in best]


def main():
    serializer = kiv_native.SerializerBus()
    record = make_record(1)
    wrapped = Wrapped(record)
    size = len(json.dumps(record))
    assert set(serializer.serialize_cycle(record)) == set(python_serialize_cycle(record))

    native, python, fallback, dumps = best_per_call([
        (serializer.serialize_cycle, record),
        (python_serialize_cycle, record),
        (serializer.serialize_cycle, wrapped),
        (json.dumps, wrapped),
    ])
    speedup = python / native
    native_part = max(fallback - dumps, 0.0)
    share = native_part / dumps

    print(f"serializer: record of {size} bytes of JSON")
    print(f"  serialize_cycle (direct walk)  {native:8.1f} us")
    print(f"  pure-Python equivalent         {python:8.1f} us   speedup {speedup:.1f}x (target >= {SPEEDUP_TARGET:g}x)")
    print(f"  serialize_cycle (json.dumps)   {fallback:8.1f} us")
    print(f"    of which json.dumps          {dumps:8.1f} us")
    print(f"    of which native              {native_part:8.1f} us   {share:.0%} of json.dumps "
          f"(target <= {NATIVE_SHARE_TARGET:.0%})")
    ok = speedup >= SPEEDUP_TARGET and share <= NATIVE_SHARE_TARGET
    if not ok:
        print("serializer: TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
