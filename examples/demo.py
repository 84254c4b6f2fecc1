"""A safety-pipeline control loop that uses every class of kiv_native.

A simulated 7-joint arm follows a policy; guards in layers L0-L4 clamp or
reject its actions (seeded, so every run is the same), two synthetic cameras
feed JPEG frames into an image hub, and every cycle is serialised for
publishing and recorded to an MCAP file under runs/ (or, with
--split-seconds, to a series of files, a new one every S seconds of log time).
Near the end the loop stalls on purpose: the watchdog raises its emergency
flag, the loop clears it and goes on. The report at the end checks the
recording with the official mcap reader.

With --live, the run is also served to MCAP viewers as it happens (kiv_live:
the nine topics and the cameras on ws://127.0.0.1:8765), and served on for
--live-linger seconds after the report.

    python examples/demo.py [--rate HZ] [--duration S] [--out FILE.mcap] [--split-seconds S]
                            [--live [--live-port N] [--live-linger S]]
"""

import argparse
import math
import os
import random
import statistics
import sys
import time
from collections import Counter
from pathlib import Path

import msgpack
import numpy as np
from mcap.reader import make_reader

import kiv_native as kiv

JOINTS = 7
LIMIT = 2.6  # rad, joint position limit
MAX_STEP = 0.04  # rad per cycle, velocity limit
CAMERAS = {"wrist": (320, 240), "overhead": (320, 240)}
CAMERA_FPS = 30.0
RISK_NAMES = ["NORMAL", "ELEVATED", "CRITICAL", "EMERGENCY"]
STAGES = ["source", "policy", "guards", "sink", "total"]


class Arm:
    """Joint positions that move toward the commanded ones, with a little noise."""

    def __init__(self, rng):
        self.rng = rng
        self.q = [0.0] * JOINTS

    def observe(self):
        return [q + self.rng.gauss(0.0, 0.002) for q in self.q]

    def apply(self, target):
        self.q = [q + 0.8 * (t - q) for q, t in zip(self.q, target)]


class Policy:
    """A sweeping reference that now and then overshoots the joint limits."""

    def __init__(self, rng):
        self.rng = rng

    def act(self, t, q):
        target = [2.4 * math.sin(0.7 * t + j) for j in range(JOINTS)]
        if self.rng.random() < 0.03:  # an occasional wild proposal
            j = self.rng.randrange(JOINTS)
            target[j] = math.copysign(3.2, target[j])
        return target


def guard_result(cycle_id, t, name, layer, verdict, reason, latency_ms, metadata):
    clamp, reject = verdict == "CLAMP", verdict == "REJECT"
    return {
        "cycle_id": cycle_id, "timestamp": t, "guard_name": name,
        "event_class": "limit" if clamp or reject else None,
        "layer": layer, "decision": {"PASS": 0, "CLAMP": 1, "REJECT": 2}[verdict],
        "decision_name": verdict, "reason": reason, "latency_ms": latency_ms,
        "is_violation": reject, "is_clamp": clamp, "fault_source": None,
        "metadata": metadata,
    }


def bump(p, centre, half_width):
    """0 outside [centre - half_width, centre + half_width], rising to 1 at the centre."""
    return max(0.0, 1.0 - abs(p - centre) / half_width)


def run_guards(rng, q, proposal, human_distance, glitch_rate):
    """The guard layers in order; returns (action, [(name, layer, verdict, reason, meta)])."""
    action = list(proposal)
    outcomes = []

    # L0: hard joint limits and per-cycle step limit (clamp).
    over = [j for j, a in enumerate(action) if abs(a) > LIMIT]
    action = [max(-LIMIT, min(LIMIT, a)) for a in action]
    outcomes.append(("joint_limits", 0, "CLAMP" if over else "PASS",
                     f"joints {over} beyond limit" if over else "within limits", {"joints": over}))
    fast = [j for j, (a, p) in enumerate(zip(action, q)) if abs(a - p) > MAX_STEP * 4]
    action = [p + max(-MAX_STEP * 4, min(MAX_STEP * 4, a - p)) for a, p in zip(action, q)]
    outcomes.append(("velocity_limits", 0, "CLAMP" if fast else "PASS",
                     "step limited" if fast else "within limits", {"joints": fast}))

    # L1: workspace box around the tool (rare sensor glitch rejects).
    glitch = rng.random() < glitch_rate
    outcomes.append(("workspace_box", 1, "REJECT" if glitch else "PASS",
                     "tool outside workspace" if glitch else "inside", {"margin_m": round(rng.uniform(0.05, 0.4), 3)}))

    # L2: speed and separation against a person walking by.
    slow = human_distance < 1.2
    if slow:
        action = [p + 0.5 * (a - p) for a, p in zip(action, q)]
    outcomes.append(("human_distance", 2, "CLAMP" if slow else "PASS",
                     f"person at {human_distance:.2f} m" if slow else "clear", {"distance_m": round(human_distance, 3)}))

    # L3: contact force estimate.
    force = abs(rng.gauss(8.0, 4.0))
    outcomes.append(("force_limit", 3, "REJECT" if force > 22.0 else "PASS",
                     f"force {force:.1f} N" if force > 22.0 else "ok", {"force_n": round(force, 2)}))

    # L4: task rules.
    outcomes.append(("task_boundary", 4, "PASS", "task allowed", {"task": "pick_and_place"}))
    return action, outcomes


def render(camera, t, size):
    """A moving disc and bar on a gradient: cheap, but real image content."""
    w, h = size
    y, x = np.mgrid[0:h, 0:w]
    frame = np.empty((h, w, 3), np.uint8)
    frame[..., 0] = (x * 255 // w).astype(np.uint8)
    frame[..., 1] = (y * 255 // h).astype(np.uint8)
    frame[..., 2] = 90 if camera == "wrist" else 160
    cx = w / 2 + w / 3 * math.cos(t * 1.3)
    cy = h / 2 + h / 3 * math.sin(t * 1.9)
    frame[(x - cx) ** 2 + (y - cy) ** 2 < (h / 8) ** 2] = (250, 240, 40)
    bar = int((t * 60) % w)
    frame[:, max(0, bar - 4):bar + 4] = (20, 20, 20)
    return frame


class Clock:
    """Adds up the time spent inside kiv_native calls in one cycle."""

    def __init__(self):
        self.spent = 0.0

    def __call__(self, fn, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            self.spent += time.perf_counter() - t0


def progress(done, total, level, width=30):
    if not sys.stderr.isatty():
        return
    filled = int(width * done / total)
    bar = "#" * filled + "-" * (width - filled)
    sys.stderr.write(f"\r[{bar}] {done}/{total} cycles  risk {RISK_NAMES[level]:<9}")
    sys.stderr.flush()


def series_files(out):
    """The files of the series that `out` names: <stem>_<index><suffix>, in order."""
    stem, suffix = out.stem, out.suffix
    named = [p for p in out.parent.glob(f"{stem}_*{suffix}") if p.name[len(stem) + 1:len(p.name) - len(suffix)].isdigit()]
    return sorted(named, key=lambda p: int(p.name[len(stem) + 1:len(p.name) - len(suffix)]))


def is_complete(path):
    try:
        with open(path, "rb") as f:
            f.seek(-8, os.SEEK_END)
            return f.read(8) == b"\x89MCAP0\r\n" and os.path.getsize(path) > 16
    except OSError:
        return False


def wait_complete(out, series, cycles, timeout=15.0):
    """The recorder completes the files on its own thread: waits until every
    file is complete and, for a series, the files hold every cycle (the last
    file is completed only at the stop). Returns the files, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        files = series_files(out) if series else [out]
        if files and all(map(is_complete, files)):
            if not series or sum(cycles_in(f) for f in files) == cycles:
                return files
        time.sleep(0.02)
    return None


def cycles_in(path):
    with open(path, "rb") as f:
        summary = make_reader(f).get_summary()
    return sum(n for id_, n in summary.statistics.channel_message_counts.items()
               if summary.channels[id_].topic == "/kiv/cycle")


def check_recording(files):
    """Reads the files back with the official reader, CRCs validated."""
    counts = Counter()
    sequences = []
    cycle_frames = chunks = 0
    header = None
    for path in files:
        with open(path, "rb") as f:
            reader = make_reader(f, validate_crcs=True)
            header = header or reader.get_header()
            for schema, channel, message in reader.iter_messages():
                counts[channel.topic] += 1
                if channel.topic == "/kiv/cycle":
                    sequences.append(message.sequence)
                    record = msgpack.unpackb(message.data)
                    cycle_frames += len(record["image_data"])
            chunks += len(reader.get_summary().chunk_indexes)
    return header, counts, sequences, cycle_frames, chunks


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=100.0, help="control rate in Hz (default 100)")
    parser.add_argument("--duration", type=float, default=5.0, help="seconds to run (default 5)")
    parser.add_argument("--out", type=Path, default=None, help="recording path (default runs/demo-<time>.mcap)")
    parser.add_argument("--split-seconds", type=float, default=None, metavar="S",
                        help="record a series of files, a new one every S seconds of log time "
                             "(<out stem>_0000<suffix>, _0001, ...)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--live", action="store_true", help="serve the run to MCAP viewers over WebSocket")
    parser.add_argument("--live-port", type=int, default=8765, help="the live view's port (default 8765; 0: any free)")
    parser.add_argument("--live-linger", type=float, default=10.0,
                        help="seconds the live view serves on after the run (default 10)")
    args = parser.parse_args(argv)

    period = 1.0 / args.rate
    window = max(10, int(args.rate))  # one second of outcomes
    cycles = max(1, int(round(args.duration * args.rate)))
    out = args.out or Path("runs") / time.strftime("demo-%Y%m%d-%H%M%S.mcap")
    out.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(args.seed)

    observations = kiv.ObservationBus(64)
    actions = kiv.ActionBus(1)
    metrics = kiv.MetricBus()
    watchdog = kiv.WatchdogTimer(5.0 * period * 1000.0)
    risk = kiv.RiskController(window, 20, 2)
    encoder = kiv.ImageWriter()
    hub = kiv.ImageHub(2.0)
    serializer = kiv.SerializerBus()
    recorder = kiv.McapWriter()
    recorder.attach_image_hub(hub, 2.0, True)
    live = None
    if args.live:
        import kiv_live  # the live extra: pip install "kiv-native[live]"

        try:
            live = kiv_live.LiveView(port=args.live_port, name="kiv demo")
        except OSError as e:
            print(f"demo: --live: {e}", file=sys.stderr)
            return 2
    series = args.split_seconds is not None
    recorder.start(str(out), **({"split_seconds": args.split_seconds} if series else {}))

    arm, policy = Arm(rng), Policy(rng)
    clock = Clock()
    costs, encode_costs, live_costs, published, levels = [], [], [], 0, []
    frames_sent = Counter()
    next_frame = {name: 0.0 for name in CAMERAS}
    level = 0
    stall_at = int(cycles * 0.8) if cycles >= 20 else -1
    watchdog_events = []
    safe_stop_until = -1
    t_start = time.time()
    next_tick = loop_start = time.perf_counter()
    last_ping, longest_gap = None, 0.0  # between pings, the deliberate stall apart

    target = f"a series beside {out}, a file every {args.split_seconds:g} s" if series else out
    print(f"kiv_native {kiv.__version__}: {cycles} cycles at {args.rate:g} Hz, recording to {target}")
    if live is not None:
        print(f"  live: connect an MCAP viewer to ws://127.0.0.1:{live.port}", flush=True)
    for cycle_id in range(cycles):
        clock.spent = 0.0
        now = t_start + cycle_id * period
        sim_t = cycle_id * period

        # cameras (their own pipeline, outside the loop's stages): render,
        # encode and hand the frames to the hub at the camera rate.
        for name, size in CAMERAS.items():
            if sim_t >= next_frame[name]:
                next_frame[name] += 1.0 / CAMERA_FPS
                rgb = render(name, sim_t, size)
                t0 = time.perf_counter()
                jpeg = encoder.encode_jpeg_bytes(rgb, size[0], size[1], 80)  # the array as it is
                encode_costs.append(time.perf_counter() - t0)
                clock(hub.submit_jpeg, name, now, size[0], size[1], jpeg)
                frames_sent[name] += 1
                if live is not None:
                    live.publish_frame(name, now, jpeg, log_time=int(now * 1e9))

        t_cycle = time.perf_counter()

        # source: observe, publish the observation on the bus.
        t0 = time.perf_counter()
        q = arm.observe()
        progress_ = cycle_id / cycles
        human_distance = 3.0 - 2.4 * bump(progress_, 0.3, 0.12)  # a person walks by
        glitch = 0 <= cycle_id - cycles // 2 < max(15, cycles // 16)  # a flaky workspace sensor
        glitch_rate = 0.6 if glitch else 0.002
        obs = {"t": now, "q": q, "human_distance": human_distance}
        clock(observations.write, obs)
        # The deadline counts from the first stage on, not from the cameras'
        # first (cold) frames before it.
        clock(watchdog.arm if cycle_id == 0 else watchdog.ping)
        pinged = time.perf_counter()
        if last_ping is not None and cycle_id - 1 != stall_at:
            longest_gap = max(longest_gap, pinged - last_ping)
        last_ping = pinged
        stage = {"source": time.perf_counter() - t0}

        # policy
        t0 = time.perf_counter()
        latest = clock(observations.read_latest)
        proposal = policy.act(sim_t, latest["q"])
        stage["policy"] = time.perf_counter() - t0

        # guards, each one timed into the metric bus.
        t0 = time.perf_counter()
        g0 = time.perf_counter()
        action, outcomes = run_guards(rng, q, proposal, human_distance, glitch_rate)
        guard_ms = (time.perf_counter() - g0) * 1000.0 / len(outcomes)
        results = []
        layer_ms = Counter()
        violated = clamped = 0
        for name, layer, verdict, reason, meta in outcomes:
            ms = guard_ms * (0.5 + rng.random())
            clock(metrics.push_guard, name, layer, ms)
            layer_ms[f"L{layer}"] += ms
            if verdict == "REJECT":
                violated |= 1 << layer
            elif verdict == "CLAMP":
                clamped |= 1 << layer
            results.append(guard_result(cycle_id, now, name, layer, verdict, reason, ms, meta))
        rejected = violated != 0
        fallback = "hold_position" if rejected else None
        if cycle_id <= safe_stop_until:
            fallback = "safe_stop"
        if fallback:
            action = list(q)  # the fallback holds the current position
        stage["guards"] = time.perf_counter() - t0

        # sink: the validated action goes over the action bus to the arm.
        t0 = time.perf_counter()
        clock(actions.write, action)
        sent = clock(actions.read)
        arm.apply(sent)
        stage["sink"] = time.perf_counter() - t0
        stage["total"] = time.perf_counter() - t_cycle
        for name in STAGES:
            clock(metrics.push_stage, name, stage[name] * 1000.0)
        clock(metrics.commit_cycle)
        telemetry = clock(metrics.snapshot)

        clock(risk.record, clamped != 0, rejected)
        new_level = clock(risk.risk_level)
        if new_level != level:
            levels.append((sim_t, level, new_level))
            sys.stderr.write("\n" if sys.stderr.isatty() else "")
            print(f"  t={sim_t:6.2f}s  risk {RISK_NAMES[level]} -> {RISK_NAMES[new_level]}")
            level = new_level

        record = {
            "cycle_id": cycle_id, "obs_timestamp": now,
            "has_violation": rejected, "has_clamp": clamped != 0,
            "violated_layer_mask": violated, "clamped_layer_mask": clamped,
            "active_task": "pick_and_place", "active_boundaries": ["table", "shelf"],
            "active_cameras": list(CAMERAS),
            "obs_joint_positions": q,
            "obs_channels": {"human_distance": [human_distance]},
            "action_positions": proposal, "action_velocities": None,
            "validated_positions": sent, "validated_velocities": None,
            "was_clamped": clamped != 0, "fallback_triggered": fallback,
            "active_context": "normal", "context_severity": 0, "context_event": None,
            "guard_results": results,
            "latency_stages": telemetry["stages"],
            "latency_layers": dict(layer_ms),
            "latency_guards": telemetry["guards"],
            "image_data": [],
        }
        messages = clock(serializer.serialize_cycle, record)
        published += sum(len(m) if isinstance(m, list) else 1 for m in messages.values())
        if live is not None:
            t0 = time.perf_counter()
            live.publish_cycle(messages, log_time=int(now * 1e9))  # the time the recording files it at
            live_costs.append(time.perf_counter() - t0)
        clock(recorder.write_cycle_dict, record)
        costs.append(clock.spent)

        # A deliberate stall: the loop misses its deadline once.
        if cycle_id == stall_at:
            time.sleep(10 * period)
        if watchdog.is_emergency():
            late = watchdog.elapsed_since_ping_ms()
            watchdog_events.append(sim_t)
            sys.stderr.write("\n" if sys.stderr.isatty() else "")
            print(f"  t={sim_t:6.2f}s  watchdog: deadline missed ({late:.1f} ms since ping); safe stop")
            clock(risk.trigger_emergency)
            clock(watchdog.clear_emergency)
            clock(watchdog.arm)
            safe_stop_until = cycle_id + max(1, int(0.2 * args.rate))
        elif cycle_id == safe_stop_until:
            clock(risk.clear_emergency)
            print(f"  t={sim_t:6.2f}s  safe stop done, emergency cleared")

        progress(cycle_id + 1, cycles, level)
        next_tick += period
        delay = next_tick - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        else:
            next_tick = time.perf_counter()  # do not try to catch up after a stall

    loop_s = time.perf_counter() - loop_start
    if sys.stderr.isatty():
        sys.stderr.write("\n")
    watchdog.disarm()
    recorder.stop()
    files = wait_complete(out, series, cycles)

    cost_us = sorted(c * 1e6 for c in costs)
    p99 = cost_us[min(len(cost_us) - 1, int(0.99 * len(cost_us)))]
    print()
    print("Report")
    print(f"  cycles                 {cycles} ({published} topic messages serialised)")
    # A loop slower than its rate misses deadlines that the stall did not cause.
    print(f"  loop time              {loop_s:.2f} s for {cycles * period:.2f} s of cycles")
    print(f"  module cost per cycle  median {statistics.median(cost_us):.0f} us, p99 {p99:.0f} us"
          f" (of a {period * 1e3:.1f} ms period)")
    if encode_costs:
        enc_us = statistics.median(encode_costs) * 1e6
        print(f"  JPEG encoding          median {enc_us:.0f} us per {'x'.join(map(str, next(iter(CAMERAS.values()))))} frame"
              " (camera side, not counted above)")
    if live_costs:
        live_us = sorted(c * 1e6 for c in live_costs)
        print(f"  live view              ws://127.0.0.1:{live.port}: publish_cycle median "
              f"{statistics.median(live_us):.0f} us, p99 {live_us[min(len(live_us) - 1, int(0.99 * len(live_us)))]:.0f} us"
              f" (not counted above)")
    print(f"  watchdog emergencies   {len(watchdog_events)}"
          + (f" at t={', '.join(f'{t:.2f}s' for t in watchdog_events)}" if watchdog_events else ""))
    # A machine that holds the loop off the processor past the deadline trips
    # the watchdog besides the deliberate stall.
    print(f"  longest ping gap       {longest_gap * 1e3:.1f} ms outside the stall"
          f" (deadline {watchdog.deadline_ms:.0f} ms)")
    timeline = " -> ".join([RISK_NAMES[0]] + [f"{RISK_NAMES[new]} (t={t:.2f}s)" for t, _, new in levels])
    print(f"  risk level time line   {timeline}")
    print(f"  risk stats             {risk.stats()}")
    print(f"  metrics                {metrics!r}; stage total latest {metrics.snapshot()['stages'].get('total', 0.0):.3f} ms")
    if files is None:
        print(f"  recording              {out}: NOT COMPLETE (no footer after 15 s)")
        return 1
    header, counts, sequences, cycle_frames, chunks = check_recording(files)
    frames = {topic.rsplit("/", 1)[1]: n for topic, n in sorted(counts.items()) if topic.startswith("/kiv/images/")}
    print(f"  frames per camera      sent {dict(frames_sent)}, recorded {frames} ({cycle_frames} inside cycle records)")
    ok = counts["/kiv/cycle"] == cycles and sequences == sorted(sequences)
    size = sum(os.path.getsize(f) for f in files) / 1e6
    where = f"{files[0]} .. {files[-1].name} ({len(files)} files, {size:.1f} MB)" if series else f"{out} ({size:.1f} MB)"
    print(f"  recording              {where}, profile {header.profile!r}, "
          f"{counts['/kiv/cycle']} cycles, {chunks} chunks, CRCs valid: "
          + ("OK" if ok else "MISMATCH"))
    inspect = Path(sys.executable).parent / "kiv-inspect"
    inspect = inspect if inspect.exists() else "kiv-inspect"
    one = " (a file of the series at a time)" if series else ""
    print(f"  look at it             {inspect} {files[0]} --plot run.png{one}")
    print(f"  in an MCAP viewer      {inspect} {files[0]} --export run-viewer.mcap   (JSON copy for viewers)")
    if live is None:
        print("  live in a viewer       make demo DEMO_ARGS=--live   (then connect a viewer to ws://localhost:8765)")
    else:
        print(f"  live view              serving ws://127.0.0.1:{live.port} for {args.live_linger:g} s more", flush=True)
        time.sleep(max(0.0, args.live_linger))
        live.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
