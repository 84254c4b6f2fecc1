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

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kiv_native  # noqa: E402
from realistic_record import make_record  # noqa: E402

SPEEDUP_TARGET = 4.0
NATIVE_SHARE_TARGET = 0.5


def python_serialize_cycle(record):
    """The nine topic messages, built the straightforward way in Python."""

    def dumps(message):
        return json.dumps(message, sort_keys=True, separators=(",", ":")).encode()

    stages = record["latency_stages"]
    stage_keys = {f"{s}_ms": stages.get(s, 0.0) for s in ("source", "policy", "guards", "sink", "total")}
    cycle = {
        "active_boundaries": record["active_boundaries"],
        "active_context": record.get("active_context", "normal"),
        "active_task": record.get("active_task"),
        "clamped_layer_mask": record["clamped_layer_mask"],
        "config_version": record.get("config_version", 0),
        "context_event": record.get("context_event"),
        "context_severity": record.get("context_severity", 0),
        "cycle_id": record["cycle_id"],
        "has_clamp": record["has_clamp"],
        "has_violation": record["has_violation"],
        "timestamp": record["obs_timestamp"],
        "violated_layer_mask": record["violated_layer_mask"],
        **stage_keys,
    }
    obs = {"cycle_id": record["cycle_id"], "timestamp": record["obs_timestamp"],
           "joint_positions": record["obs_joint_positions"]}
    channels = record.get("obs_channels")
    if isinstance(channels, dict):
        obs.update((k, v) for k, v in channels.items() if v is not None)
    action = {"cycle_id": record["cycle_id"], "timestamp": record["obs_timestamp"],
              "fallback_triggered": record.get("fallback_triggered"),
              "target_positions": record["action_positions"], "was_clamped": record["was_clamped"]}
    for source, key in (("action_velocities", "target_velocities"), ("validated_positions", "validated_positions"),
                        ("validated_velocities", "validated_velocities")):
        if record.get(source) is not None:
            action[key] = record[source]
    layers = {n: [] for n in range(5)}
    latency_guards = record["latency_guards"]
    for g in record["guard_results"]:
        message = {
            "cycle_id": record["cycle_id"], "timestamp": record["obs_timestamp"], "layer": g["layer"],
            "guard_name": g["guard_name"], "decision": g["decision"], "decision_name": g["decision_name"],
            "reason": g["reason"], "is_violation": g["is_violation"], "is_clamp": g["is_clamp"],
            "event_class": g.get("event_class"), "fault_source": g.get("fault_source"),
            "metadata": g.get("metadata", {}), "latency_ms": latency_guards.get(g["guard_name"]),
        }
        if g["layer"] in layers:
            layers[g["layer"]].append(message)
    latency = {"cycle_id": record["cycle_id"], "timestamp": record["obs_timestamp"], **stage_keys}
    for n in range(5):
        if f"L{n}" in record["latency_layers"]:
            latency[f"L{n}_ms"] = record["latency_layers"][f"L{n}"]
    topics = {"/kiv/cycle": dumps(cycle), "/kiv/obs": dumps(obs), "/kiv/action": dumps(action),
              "/kiv/latency": dumps(latency)}
    for n, messages in layers.items():
        topics[f"/kiv/L{n}"] = [dumps(m) for m in messages]
    return topics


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
