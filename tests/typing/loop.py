"""A small typed loop over every class of the module, checked with mypy
against the shipped stubs (tests/test_typing.py). Lines marked `# refused`
must be reported; every other line must pass."""

from __future__ import annotations

import time
from typing import TYPE_CHECKING

import numpy as np

import kiv_native as kiv

if TYPE_CHECKING:
    from kiv_native import CycleRecord, GuardResult, ImageData


def guard(cycle_id: int, t: float) -> GuardResult:
    return {"cycle_id": cycle_id, "timestamp": t, "guard_name": "joint_limits", "layer": 0, "decision": 0,
            "decision_name": "PASS", "reason": "", "latency_ms": 0.05, "is_violation": False, "is_clamp": False}


def record(cycle_id: int, t: float, frames: list[ImageData]) -> CycleRecord:
    return {
        "cycle_id": cycle_id, "obs_timestamp": t, "has_violation": False, "has_clamp": False,
        "violated_layer_mask": 0, "clamped_layer_mask": 0, "active_boundaries": [],
        "obs_joint_positions": [0.1, 0.2], "obs_channels": {"force": [1.0]}, "action_positions": [0.1, 0.2],
        "was_clamped": False, "guard_results": [guard(cycle_id, t)],
        "latency_stages": {"total": 1.0}, "latency_layers": {"L0": 0.05}, "latency_guards": {"joint_limits": 0.05},
        "image_data": frames,
    }


def loop() -> None:
    observations, actions = kiv.ObservationBus(64), kiv.ActionBus(1)
    metrics, risk = kiv.MetricBus(), kiv.RiskController(100, 20, 2)
    watchdog = kiv.WatchdogTimer(50.0)
    hub, encoder = kiv.ImageHub(2.0), kiv.ImageWriter()
    serializer, recorder = kiv.SerializerBus(), kiv.McapWriter()
    recorder.attach_image_hub(hub, 2.0, True)
    recorder.start("typed.mcap")
    watchdog.arm()
    rgb = np.zeros((240, 320, 3), dtype=np.uint8)
    for cycle_id in range(3):
        t = time.time()
        observations.write({"joints": [0.1, 0.2]})
        window: list[object] = observations.read_window(8)
        watchdog.ping()
        jpeg: bytes = encoder.encode_jpeg_bytes(rgb, 320, 240, 80)
        hub.submit_jpeg("wrist", t, 320, 240, jpeg)
        metrics.push_guard("joint_limits", 0, 0.05)
        metrics.push_stage("total", 1.0)
        metrics.commit_cycle()
        snapshot = metrics.snapshot()
        total: float = snapshot["stages"]["total"]
        risk.record(False, False)
        level: int = risk.risk_level()
        actions.write([0.1, 0.2])
        action = actions.read()
        rec = record(cycle_id, t, [])
        messages = serializer.serialize_cycle(rec)
        sequence: int = recorder.write_cycle_dict(rec)
        if watchdog.is_emergency():
            break
        del window, total, level, action, messages, sequence
    recorder.stop()
    watchdog.disarm()


def misuse(recorder: kiv.McapWriter, encoder: kiv.ImageWriter) -> None:
    recorder.write_cycle_dict("{}")  # refused
    recorder.write_cycle_dict({"cycle_id": 1})  # refused
    encoder.encode_jpeg_bytes("not pixels", 2, 2)  # refused
