"""The shipped type stubs as a user's type checker sees them: a typed loop
over every class passes mypy on Python 3.11 and on a later version, and the
misuses it marks are reported; the record's TypedDicts list the fields of
docs/record.md."""

import ast
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAM = os.path.join(HERE, "typing", "loop.py")


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_a_typed_loop_passes_mypy_and_its_misuses_are_reported(tmp_path, version):
    # The stubs are the same on every platform; the cross-built test run has no type checker.
    pytest.importorskip("mypy")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-version", version, "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path), "--allow-any-generics", PROGRAM],
        capture_output=True, text=True, cwd=tmp_path, timeout=600)
    with open(PROGRAM) as f:
        refused = {n for n, line in enumerate(f, 1) if line.rstrip().endswith("# refused")}
    reported = {int(m.group(1)) for m in re.finditer(rf"{re.escape(PROGRAM)}:(\d+): error", proc.stdout)}
    assert proc.returncode in (0, 1) and not proc.stderr, proc.stderr
    assert reported == refused, proc.stdout


def record_page_tables():
    """{heading: [(field, need)]} of docs/record.md."""
    tables, heading = {}, None
    with open(os.path.join(ROOT, "docs", "record.md")) as f:
        for line in f:
            if line.startswith("## "):
                heading = line[3:].strip()
            elif line.startswith("| `"):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                tables.setdefault(heading, []).append((cells[0].strip("`"), cells[2]))
    return tables


def stub_typed_dicts():
    """{class: [(field, required)]} of the stub's TypedDicts."""
    with open(os.path.join(ROOT, "kiv-py", "stubs", "kiv_native.pyi")) as f:
        tree = ast.parse(f.read())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "TypedDict" for b in node.bases):
            out[node.name] = [
                (item.target.id, not (isinstance(item.annotation, ast.Subscript)
                                      and getattr(item.annotation.value, "id", "") == "NotRequired"))
                for item in node.body if isinstance(item, ast.AnnAssign)]
    return out


@pytest.mark.parametrize("name", ["CycleRecord", "GuardResult", "ImageData"])
def test_the_record_typed_dicts_list_the_fields_of_the_record_page(name):
    page = record_page_tables()[name]
    stub = stub_typed_dicts()[name]
    assert [field for field, _ in stub] == [field for field, _ in page]
    assert [required for _, required in stub] == [need == "required" for _, need in page]
