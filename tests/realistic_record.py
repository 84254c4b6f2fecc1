"""A realistic cycle record, shared by the benchmarks and tests.

7 joints, 3 observation channels of 7 floats, 12 guard results over layers
0-4 with small metadata, 5 stages and 5 layers: about 7 KB of JSON.
"""

import json
import random

STAGES = ["source", "policy", "guards", "sink", "total"]
GUARDS = [
    ("joint_limits", 0), ("velocity_limits", 0), ("workspace_box", 1),
    ("self_collision", 1), ("human_distance", 2), ("force_limit", 2),
    ("tool_orientation", 3), ("payload_check", 3), ("speed_separation", 3),
    ("task_boundary", 4), ("context_rules", 4), ("heartbeat", 4),
]


def make_record(cycle_id=0, seed=None, images=()):
    """Returns one cycle record as a dict (JSON types only)."""
    rng = random.Random(cycle_id if seed is None else seed)
    t = 1_700_000_000.0 + cycle_id * 0.01
    joints = [rng.uniform(-3.0, 3.0) for _ in range(7)]
    action = [j + rng.uniform(-0.01, 0.01) for j in joints]
    results = []
    violated = clamped = 0
    for name, layer in GUARDS:
        clamp = rng.random() < 0.05
        violation = rng.random() < 0.02
        if clamp:
            clamped |= 1 << layer
        if violation:
            violated |= 1 << layer
        results.append({
            "cycle_id": cycle_id,
            "timestamp": t,
            "guard_name": name,
            "event_class": "limit" if clamp or violation else None,
            "layer": layer,
            "decision": 2 if violation else (1 if clamp else 0),
            "decision_name": "REJECT" if violation else ("CLAMP" if clamp else "PASS"),
            "reason": "within limits" if not (clamp or violation) else "limit exceeded",
            "latency_ms": rng.uniform(0.01, 0.4),
            "is_violation": violation,
            "is_clamp": clamp,
            "fault_source": None,
            "metadata": {"margin": rng.uniform(0.0, 1.0), "checked": 7, "unit": "rad"},
        })
    return {
        "cycle_id": cycle_id,
        "obs_timestamp": t,
        "has_violation": violated != 0,
        "has_clamp": clamped != 0,
        "violated_layer_mask": violated,
        "clamped_layer_mask": clamped,
        "active_task": "pick_and_place",
        "active_boundaries": ["table", "shelf"],
        "active_cameras": ["wrist", "overhead"],
        "obs_joint_positions": joints,
        "obs_channels": {
            name: [rng.uniform(-1.0, 1.0) for _ in range(7)]
            for name in ("joint_velocities", "joint_torques", "ee_pose")
        },
        "action_positions": action,
        "action_velocities": [rng.uniform(-0.5, 0.5) for _ in range(7)],
        "validated_positions": action,
        "validated_velocities": None,
        "was_clamped": clamped != 0,
        "fallback_triggered": "hold_position" if violated else None,
        "active_context": "normal",
        "context_severity": 0,
        "context_event": None,
        "guard_results": results,
        "latency_stages": {s: rng.uniform(0.05, 2.0) for s in STAGES},
        "latency_layers": {f"L{i}": rng.uniform(0.02, 0.8) for i in range(5)},
        "latency_guards": {name: r["latency_ms"] for (name, _), r in zip(GUARDS, results)},
        "image_data": list(images),
        "config_version": 3,
        "failure_type": None,
        "failure_guard_names": [],
        "failure_layers": [],
        "failure_decisions": [],
        "failure_reasons": [],
        "failure_tuple": None,
    }


def record_json(record):
    return json.dumps(record)


if __name__ == "__main__":
    print(len(record_json(make_record(1))), "bytes of JSON")
