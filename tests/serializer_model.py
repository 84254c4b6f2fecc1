"""The nine topic messages of a cycle record, built with the json module.

An independent model of SerializerBus.serialize_cycle: the tests compare the
native messages with it, and the benchmark times it as what a Python user
would write instead.
"""

import json


def topic_messages(record, ensure_ascii=True):
    """The messages of every topic, keys sorted at every depth, compact.

    With ensure_ascii=False the bytes equal the native writer's for records
    whose floats have decimal exponents from -4 to 15 (there repr() and the
    message form agree).
    """

    def dumps(message):
        return json.dumps(message, sort_keys=True, separators=(",", ":"), ensure_ascii=ensure_ascii).encode()

    stages = record["latency_stages"]
    stage = {f"{s}_ms": stages.get(s, 0.0) for s in ("source", "policy", "guards", "sink", "total")}
    cycle = dict(stage, cycle_id=record["cycle_id"], timestamp=record["obs_timestamp"],
                 active_context=record.get("active_context", "normal"), active_task=record.get("active_task"),
                 config_version=record.get("config_version", 0), context_event=record.get("context_event"),
                 context_severity=record.get("context_severity", 0))
    for key in ("active_boundaries", "has_violation", "has_clamp", "violated_layer_mask", "clamped_layer_mask"):
        cycle[key] = record[key]
    obs = {"cycle_id": record["cycle_id"], "timestamp": record["obs_timestamp"],
           "joint_positions": record["obs_joint_positions"]}
    obs.update((k, v) for k, v in record.get("obs_channels", {}).items() if v is not None)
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
        message = {k: g[k] for k in ("layer", "guard_name", "decision", "decision_name", "reason",
                                     "is_violation", "is_clamp")}
        message.update(cycle_id=record["cycle_id"], timestamp=record["obs_timestamp"],
                       event_class=g.get("event_class"), fault_source=g.get("fault_source"),
                       metadata=g.get("metadata", {}), latency_ms=latency_guards.get(g["guard_name"]))
        layers.get(g["layer"], []).append(dumps(message))
    latency = dict(stage, cycle_id=record["cycle_id"], timestamp=record["obs_timestamp"])
    latency.update((f"L{n}_ms", record["latency_layers"][f"L{n}"]) for n in range(5)
                   if f"L{n}" in record["latency_layers"])
    out = {"/kiv/cycle": dumps(cycle), "/kiv/obs": dumps(obs), "/kiv/action": dumps(action),
           "/kiv/latency": dumps(latency)}
    out.update((f"/kiv/L{n}", messages) for n, messages in layers.items())
    return out
