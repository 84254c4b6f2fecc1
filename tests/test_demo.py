"""The demo control loop, shortened, and the inspector on what it recorded."""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from mcap.reader import make_reader

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo") / "run.mcap"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py"), "--duration", "1.5", "--rate", "100", "--out", str(out)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return out, proc.stdout


def test_demo_reports_its_run(demo_run):
    out, stdout = demo_run
    assert re.search(r"cycles\s+150 \(1500 topic messages serialised\)", stdout)
    assert re.search(r"module cost per cycle\s+median \d+ us, p99 \d+ us", stdout)
    # The watchdog trips at least at the deliberate stall, and the loop takes
    # a safe stop.
    assert re.search(r"watchdog emergencies\s+[1-9]\d* at", stdout)
    assert "EMERGENCY" in re.search(r"risk level time line\s+(.*)", stdout).group(1)
    assert "CRCs valid: OK" in stdout
    assert re.search(r"in an MCAP viewer\s+\S*kiv-inspect \S+\.mcap --export \S+\.mcap", stdout)


def test_demo_tells_its_story_at_its_rate(demo_run):
    _, stdout = demo_run
    loop = re.search(r"loop time\s+([\d.]+) s for ([\d.]+) s of cycles", stdout)
    took, nominal = float(loop.group(1)), float(loop.group(2))
    # Every cycle that overruns the 50 ms deadline trips the watchdog, and the
    # safe stop that follows hides the clamps and rejects: only a loop that
    # keeps about its rate tells the demo's story.
    if took > 2 * nominal:
        pytest.skip(f"the demo loop took {took:.1f} s for {nominal:.1f} s of cycles here: "
                    "its deadline misses depend on this machine's speed")
    # The deliberate stall trips the watchdog, and nothing else does unless
    # the machine itself held the loop past the deadline somewhere; the risk
    # level goes through every state and back.
    trips = re.search(r"watchdog emergencies\s+(\d+) at t=(.*)", stdout)
    assert trips and "1.20s" in trips.group(2), stdout
    gap, deadline = map(float, re.search(r"longest ping gap\s+([\d.]+) ms outside the stall \(deadline ([\d.]+) ms\)",
                                         stdout).groups())
    if int(trips.group(1)) != 1:
        assert gap >= deadline, f"a trip the stall did not cause, with pings at most {gap} ms apart: {stdout}"
        pytest.skip(f"the machine held the loop {gap:.0f} ms between pings, past the {deadline:.0f} ms deadline")
    timeline = re.search(r"risk level time line\s+(.*)", stdout).group(1)
    for level in ("ELEVATED", "CRITICAL", "EMERGENCY"):
        assert level in timeline


def _message_counts(path):
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        return {c.topic: summary.statistics.channel_message_counts.get(c.id, 0) for c in summary.channels.values()}


def test_demo_recording_holds_cycles_and_frames(demo_run):
    out, _ = demo_run
    topics = _message_counts(out)
    assert topics["/kiv/cycle"] == 150
    assert topics.get("/kiv/images/wrist", 0) > 0 and topics.get("/kiv/images/overhead", 0) > 0


def test_inspector_reads_the_demo_recording(demo_run, tmp_path):
    out, _ = demo_run
    plot, view = tmp_path / "run.png", tmp_path / "view.mcap"
    proc = subprocess.run([sys.executable, "-m", "kiv_inspect", str(out), "--plot", str(plot), "--export", str(view)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"^cycles\s+150\b", proc.stdout, re.M) and "wrist" in proc.stdout and "overhead" in proc.stdout
    assert plot.stat().st_size > 10_000
    # Every channel keeps all its messages; the demo's frames come from the image hub.
    source = _message_counts(out)
    assert _message_counts(view) == {**source, "/kiv/latency": 150, "/kiv/outcomes": 150}


def test_demo_records_a_series_with_split_seconds(tmp_path):
    out = tmp_path / "split.mcap"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py"), "--duration", "1.5", "--rate", "100", "--out", str(out),
         "--split-seconds", "0.5"],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"recording\s+\S+split_0000\.mcap \.\. split_0002\.mcap \(3 files, [\d.]+ MB\), .*"
                     r"150 cycles, .*CRCs valid: OK", proc.stdout), proc.stdout
    assert not out.exists()
    # Cycle i is logged 10 ms after cycle i - 1: about 50 cycles a file (the
    # wall-clock log times round a nanosecond either way).
    counts = [_message_counts(tmp_path / f"split_{i:04d}.mcap")["/kiv/cycle"] for i in range(3)]
    assert sum(counts) == 150 and all(49 <= n <= 51 for n in counts), counts
