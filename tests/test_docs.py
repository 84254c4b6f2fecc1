"""Every code block of the README, docs/ and kiv-py/README.md runs, or names only
what exists, so that the docs cannot drift from the code; every relative link
of the pages leads to a file (and a heading) that exists.

Python blocks are whole programs, each run as a script in a directory shared by
the blocks of its page, in page order. Shell blocks are checked line by line:
make targets, pip extras, CMake options and scripts must exist; kiv-inspect
lines name only its options and are run once their inputs exist. Blocks marked
`text` are output and are not run. The fleet examples of docs/inspect.md need
recordings and a dataset and are run by test_parquet.py instead."""

import glob
import importlib.util
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = ["README.md", "CHANGELOG.md", "kiv-py/README.md"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
# (page, section): run elsewhere, with the data they need.
RUN_ELSEWHERE = {("docs/inspect.md", "Many runs"): "tests/test_parquet.py"}
# Python modules of the extras, and the package that brings each.
OPTIONAL = {"pyarrow": "pyarrow", "duckdb": "duckdb", "polars": "polars", "kiv_live": "foxglove",
            "foxglove": "foxglove", "matplotlib": "matplotlib"}


def text(page):
    return (ROOT / page).read_text(encoding="utf-8")


def blocks(page):
    """(index, language, code, section heading) of each fenced block of a page."""
    out, page_text = [], text(page)
    for i, m in enumerate(FENCE.finditer(page_text)):
        headings = re.findall(r"^#+ (.*)$", FENCE.sub("", page_text[:m.start()]), re.M)
        out.append((i, m.group(1), m.group(2), headings[-1] if headings else ""))
    return out


CASES = [pytest.param(page, i, language, code, id=f"{page}:{i}:{language}")
         for page in PAGES for i, language, code, section in blocks(page)
         if (page, section) not in RUN_ELSEWHERE]


@pytest.fixture(scope="module")
def page_dirs(tmp_path_factory):
    made = {}

    def dir_of(page):
        if page not in made:
            made[page] = tmp_path_factory.mktemp(page.replace("/", "_").replace(".", "_"))
        return made[page]
    return dir_of


def environment():
    path = os.pathsep.join([str(ROOT / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    return dict(os.environ, PYTHONPATH=path,
                PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")


def makefile_targets():
    makefile = text("Makefile")
    return set(re.findall(r"^([A-Za-z][\w-]*):", makefile, re.M))


def extras():
    pyproject = text("pyproject.toml")
    section = pyproject.split("[project.optional-dependencies]", 1)[1].split("\n[", 1)[0]
    return set(re.findall(r"^(\w+) = \[", section, re.M))


def cmake_options():
    sources = [text("CMakeLists.txt")] + [p.read_text() for p in (ROOT / "cmake").glob("*.cmake")]
    return set(re.findall(r"\b(KIV_[A-Z0-9_]+|CMAKE_[A-Z_]+)\b", "\n".join(sources))) | {
        "CMAKE_TOOLCHAIN_FILE", "CMAKE_BUILD_TYPE"}


def inspect_options():
    done = subprocess.run([sys.executable, "-m", "kiv_inspect", "--help"], capture_output=True, text=True,
                          env=environment(), timeout=120)
    assert done.returncode == 0, done.stderr
    return set(re.findall(r"(--[a-z][a-z-]*)", done.stdout))


def commands(code):
    """The commands of a shell block: continuation lines joined, comments dropped,
    `&&` chains split; each a list of words."""
    joined = re.sub(r"\\\n\s*", " ", code)
    out = []
    for line in joined.splitlines():
        words = shlex.split(line, comments=True)
        while words:
            cut = words.index("&&") if "&&" in words else len(words)
            out.append(words[:cut])
            words = words[cut + 1:]
    return out


def check_command(words, cwd, ran):
    program = os.path.basename(words[0])
    args = words[1:]
    if program == "make":
        unknown = {a for a in args if "=" not in a} - makefile_targets()
        assert not unknown, f"no such make target: {unknown}"
    elif program == "pip":
        assert args[0] == "install", words
        for spec in args[1:]:
            name, _, rest = spec.partition("[")
            assert name in ("kiv-native", "."), spec
            asked = set(rest.rstrip("]").split(",")) if rest else set()
            assert asked <= extras(), f"no such extra: {asked - extras()}"
    elif program == "cmake":
        for a in args:
            if a.startswith("-D"):
                name, _, value = a[2:].partition("=")
                assert name in cmake_options(), f"no such CMake option: {name}"
                if name.endswith("_FILE"):
                    assert (ROOT / value).is_file(), value
    elif program in ("python", "python3"):
        script = args[0]
        assert (cwd / script).is_file() or (ROOT / script).is_file(), f"no such script: {script}"
        if (cwd / script).is_file():
            ran.append(subprocess.run([sys.executable, *args], cwd=cwd, env=environment(), capture_output=True,
                                      text=True, timeout=120))
    elif program == "kiv-inspect":
        given = {a.split("=")[0] for a in args if a.startswith("--")}
        assert given <= inspect_options(), f"kiv-inspect has no option {given - inspect_options()}"
        inputs = [a for a in args if not a.startswith("-") and a.endswith(".mcap")]
        outputs = [args[i + 1] for i, a in enumerate(args) if a in ("--plot", "--export", "--jsonl", "--frames")]
        inputs = [a for a in inputs if a not in outputs]
        if all(glob.glob(str(cwd / a)) for a in inputs):
            expanded = [p for a in args for p in (sorted(glob.glob(str(cwd / a))) if "*" in a else [a])]
            ran.append(subprocess.run([sys.executable, "-m", "kiv_inspect", *expanded], cwd=cwd,
                                      env=environment(), capture_output=True, text=True, timeout=120))
        else:
            pytest.skip(f"{inputs} are made by the page's earlier blocks, not run here")
    else:
        pytest.fail(f"a shell command the docs test does not know: {words}")


@pytest.mark.parametrize("page,index,language,code", CASES)
def test_the_block_runs(page, index, language, code, page_dirs):
    cwd = page_dirs(page)
    if language == "text":
        return
    if language == "python":
        for module in set(re.findall(r"^\s*(?:import|from) (\w+)", code, re.M)):
            if module in OPTIONAL:
                pytest.importorskip(OPTIONAL[module])
        # A program the page asks to save under a name is saved under it.
        after = text(page)[text(page).index(code) + len(code):][:200]
        named = re.search(r"Save it as `([\w.]+\.py)`", after)
        script = cwd / (named.group(1) if named else f"block{index}.py")
        script.write_text(code)
        done = subprocess.run([sys.executable, script.name], cwd=cwd, env=environment(), capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return
    assert language == "sh", f"mark a block of output `text`, a program `python` or `sh`: {language!r}"
    ran = []
    for words in commands(code):
        check_command(words, cwd, ran)
    for done in ran:
        assert done.returncode == 0, (done.args, done.stderr)


def anchors(page):
    """GitHub's anchors of a page's headings."""
    out = set()
    for heading in re.findall(r"^#+ (.*)$", FENCE.sub("", text(page)), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        out.add(slug)
    return out


@pytest.mark.parametrize("page", PAGES)
def test_every_relative_link_leads_somewhere(page):
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", FENCE.sub("", text(page))):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not (ROOT / linked).exists():
            broken.append(target)
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            broken.append(target)
    assert not broken, broken


def test_the_readme_is_a_front_page():
    readme = text("README.md")
    cells = [c.strip() for line in readme.splitlines() if line.startswith("|") for c in line.strip("|").split("|")]
    assert max(len(c) for c in cells) <= 200, max(cells, key=len)
    for heading in ("Install", "Two commands", "Your first loop", "API", "Repository layout"):
        assert f"\n## {heading}\n" in readme, heading


def test_the_fleet_examples_are_run_elsewhere():
    for (page, section), test in RUN_ELSEWHERE.items():
        assert any(s == section for _, _, _, s in blocks(page)), (page, section)
        assert page in text(test), f"{test} does not read {page}"
