"""The README's first loop runs as written, and kiv-inspect reads what it
recorded."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def section_code(heading, language):
    """The code blocks of `language` in the README section under `heading`."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def test_the_first_loop_runs_and_its_recording_inspects(tmp_path):
    (program,) = section_code("Your first loop", "python")
    (tmp_path / "first_loop.py").write_text(program)
    run = subprocess.run([sys.executable, "first_loop.py"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    (shell,) = section_code("Your first loop", "sh")
    assert shell.strip() == "python first_loop.py && kiv-inspect first.mcap"
    inspect = subprocess.run([sys.executable, "-m", "kiv_inspect", "first.mcap"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
    assert inspect.returncode == 0, inspect.stderr
    assert re.search(r"^cycles\s+100\b", inspect.stdout, re.M), inspect.stdout
