"""The Python code blocks of the README and the docs run, so the examples cannot rot.

Every fenced block tagged `python` runs, in file order and in one namespace per file (later
blocks may use names from earlier ones), in a scratch directory. A block whose fence is
preceded by the line `<!-- skip-test -->` is shown but not run. Blocks that start with `>>>`
run as doctests, with their output compared.
"""

import doctest
import importlib
import importlib.metadata
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md"] + sorted(
    p for p in (ROOT / "docs").rglob("*.md") if not {"_build", "generated"} & set(p.parts)
)
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>```+|~~~+)(?P<info>[^\n`]*)$")
SKIP = "<!-- skip-test -->"


def python_blocks(text):
    """(line number, source) of each runnable python block, in order."""
    blocks, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m["indent"], m["fence"], m["info"].strip()
        body, j = [], i + 1
        while j < len(lines) and lines[j].strip() != fence:
            body.append(lines[j][len(indent):])
            j += 1
        skipped = i > 0 and lines[i - 1].strip() == SKIP
        if info.split()[:1] == ["python"] and not skipped:
            blocks.append((i + 2, "\n".join(body) + "\n"))
        i = j + 1
    return blocks


def run_block(path, line, source, namespace):
    if source.lstrip().startswith(">>>"):
        test = doctest.DocTestParser().get_doctest(source, namespace, path.name, str(path), line)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
        runner.run(test, clear_globs=False)
        namespace.update(test.globs)  # DocTest works on a copy
        assert runner.failures == 0, f"{path.name}:{line}: doctest failed (see output above)"
        return
    # Blank lines first, so a traceback's line numbers are those of the page.
    code = compile("\n" * (line - 1) + source, str(path), "exec")
    exec(code, namespace)


def import_from(directory, name):
    """A helper module of the docs or the benchmarks, which are not packages."""
    sys.path.insert(0, str(directory))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(directory))


@pytest.mark.parametrize("path", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_code_blocks_run(path, tmp_path, monkeypatch):
    blocks = python_blocks(path.read_text(encoding="utf-8"))
    if not blocks:
        pytest.skip("no python blocks")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for line, source in blocks:
        run_block(path, line, source, namespace)


def test_the_pages_have_code_to_run():
    # Guards the block finder: a change of fence style must not turn these tests into skips.
    counts = {p.name: len(python_blocks(p.read_text(encoding="utf-8"))) for p in PAGES}
    assert counts["README.md"] >= 3 and counts["getting-started.md"] >= 3, counts
    assert sum(counts.values()) >= 20, counts


@pytest.mark.parametrize(
    "text, expected",
    [
        ("```python\na = 1\n```\n", [(2, "a = 1\n")]),
        ("```text\nnot python\n```\n```python\nb = 2\n```\n", [(5, "b = 2\n")]),
        (f"{SKIP}\n```python\nraise SystemExit\n```\n", []),
        ("- item\n\n  ```python\n  c = 3\n  ```\n", [(4, "c = 3\n")]),
        ("````markdown\n```python\nnested = 1\n```\n````\n", []),
    ],
    ids=["plain", "other-language", "skipped", "indented", "nested-fence"],
)
def test_block_finder(text, expected):
    assert python_blocks(text) == expected


def test_errors_point_at_the_page(tmp_path):
    page = tmp_path / "page.md"
    with pytest.raises(ZeroDivisionError) as info:
        run_block(page, 7, "x = 1\ny = x / 0\n", {})
    frame = info.traceback[-1]
    assert Path(frame.path) == page and frame.lineno + 1 == 8
    assert os.fspath(page) in str(info.getrepr())


def test_doctest_blocks_compare_their_output(tmp_path, capsys):
    page = tmp_path / "page.md"
    namespace = {}
    run_block(page, 3, ">>> x = 2\n>>> x * 21\n42\n", namespace)
    assert namespace["x"] == 2  # later blocks see the names
    with pytest.raises(AssertionError, match="doctest failed"):
        run_block(page, 9, ">>> x + 1\n4\n", namespace)
    assert "Expected:\n    4\nGot:\n    3" in capsys.readouterr().out


def test_closed_loop_section_quotes_only_measured_figures():
    # Every % and s figure of the README's closed-loop section is a parameter of the runs or
    # what closed_loop_figures.py measures (simple-pid's only for the version it names).
    import closed_loop_figures as fig

    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start = text.index("\n### Closed loop: a saturated step\n")
    section = text[start : text.index("\n### ", start + 1)]
    known = {f"{fig.DT:g} s", "2 %"}
    known |= {f"{value:.1f} %" for value in fig.unsaturated().values()}
    quoted_peer = re.search(r"\(simple-pid (\S+)\)", section)
    try:
        peer = importlib.metadata.version("simple-pid")
    except importlib.metadata.PackageNotFoundError:
        peer = None
    for target in (1.0, 2.0):
        for name, value in fig.figures(target).items():
            if value is None or (name.startswith("simple-pid") and quoted_peer[1] != peer):
                row = next(r for r in section.splitlines() if r.startswith(f"| {name} |"))
                known |= set(re.findall(r"\d+\.\d+ (?:%|s)", row))  # not measured here
                continue
            known |= {f"{value[0]:.1f} %", f"{value[1]:.2f} s"}
    quoted = re.findall(r"(?<![\w.])\d+(?:\.\d+)? (?:%|s\b)", section)
    assert len(quoted) >= 20, quoted
    assert set(quoted) <= known, sorted(set(quoted) - known)


def test_the_kick_figure_steps_after_a_call_at_rest():
    # On its first call a controller takes no derivative: a step there would show no kick.
    s = import_from(ROOT / "docs" / "plots", "scenarios")
    peaks = {name: float(u.max()) for name, (_, _, u) in s.kick_runs().items()}
    kp, kd = s.GAINS["kp"], s.GAINS["kd"]
    assert peaks == {"error": kp + kd * (1.0 / s.DT), "measurement": kp}


def test_readme_benchmark_tables_are_those_of_the_results():
    readme_table = import_from(ROOT / "benchmarks", "readme_table")
    data = json.loads((ROOT / "benchmarks" / "results.json").read_text(encoding="utf-8"))
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start = text.index(readme_table.BEGIN) + len(readme_table.BEGIN)
    tables = text[start : text.index(readme_table.END)]
    assert tables.strip() == readme_table.tables(data).strip()


REMOTE = re.compile(r"""<(?:script|link)\b[^>]*\b(?:src|href)=["']((?:https?:)?//[^"']*)""", re.I)
LOCAL = re.compile(r"""<script\b[^>]*\bsrc=["']([^"'?#]+)""", re.I)


def test_the_built_site_loads_no_remote_script(tmp_path):
    # A page with maths, built with the site's own configuration: everything it loads, MathJax
    # included, must come from the build itself, so that it renders offline.
    pytest.importorskip("sphinx")
    src, out = tmp_path / "src", tmp_path / "html"
    src.mkdir()
    (src / "index.md").write_text(
        "# Maths\n\nInline {math}`u = k_p e` and a display:\n\n$$\nv = p + I + k_d D\n$$\n",
        encoding="utf-8",
    )
    res = subprocess.run(
        [sys.executable, "-m", "sphinx", "-q", "-b", "html", "-c", str(ROOT / "docs"), src, out],
        cwd=tmp_path,  # not the checkout, whose vorn/ would shadow the installed package
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert res.returncode == 0, res.stdout + res.stderr
    html = (out / "index.html").read_text(encoding="utf-8")
    assert REMOTE.findall(html) == []
    scripts = LOCAL.findall(html)
    assert any("mathjax" in s for s in scripts), scripts
    for script in scripts:
        assert (out / script).is_file(), script


def _results():
    return json.loads((ROOT / "benchmarks" / "results.json").read_text(encoding="utf-8"))


def _ratio(data, controller, elements, key):
    return next(
        r["ratios"][key]
        for r in data["results"]
        if r["controller"] == controller and r["elements"] == elements
    )


def native(data):
    return [r for r in data["results"] if r["controller"] != "PID"]


def _mb(n):
    return f"{n / 1e6:.3g} MB"


# The README's performance text around the generated tables: each figure taken from a run, as
# the phrase that quotes it and the figure(s) from benchmarks/results.json.
RUN_FIGURES = [
    (
        "CPython {}, NumPy {}, numba {}, simple-pid {}",
        lambda d: [d["machine"][k] for k in ("python", "numpy", "numba", "simple-pid")],
    ),
    ("medians over {} rounds", lambda d: [d["settings"]["rounds"]]),
    (
        "costs {} ms once NumPy is loaded (NumPy alone takes about {} ms)",
        lambda d: [
            f"{d['import_time']['vorn.native_pid after numpy']['median_s'] * 1e3:.2f}",
            f"{round(d['import_time']['numpy']['median_s'] * 1e3, -1):.0f}",
        ],
    ),
    (
        "at {} of it with a million elements on one thread; four threads bring that to {} of the "
        "single-threaded loop and {} of the `prange` loop",
        lambda d: [
            f"{_ratio(d, 'PID', 1_000_000, key):.2f}"
            for key in ("vorn/numba", "vorn x4/numba", "vorn x4/numba-prange")
        ],
    ),
    (
        "`PIDController` and `PIDControllerXd` at {} and {} of numba, `AdaptiveController` at {}",
        lambda d: [
            f"{_ratio(d, c, 1_000_000, 'vorn/numba'):.2f}"
            for c in ("PIDController", "PIDControllerXd", "AdaptiveController")
        ],
    ),
    (
        "numba leads, up to {} times faster in this run",
        lambda d: [
            f"{max(r['ratios']['vorn/numba'] for r in native(d)):.2f}"
        ],
    ),
    (
        "keep {} where numba keeps {}",
        lambda d: [_mb(d["resident_bytes"]["PIDController"][k]) for k in ("vorn", "numba")],
    ),
    ("to {}. At small sizes", lambda d: [_mb(d["resident_bytes"]["AdaptiveController"]["vorn"])]),
]


@pytest.mark.parametrize("phrase, figures", RUN_FIGURES, ids=[p for p, _ in RUN_FIGURES])
def test_readme_performance_text_quotes_the_run(phrase, figures):
    text = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    quoted = phrase.format(*figures(_results()))
    assert quoted in text


def test_vorn_pid_is_ahead_of_numba_at_every_size_as_the_readme_says():
    text = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert "It is ahead of the numba loop at every size" in text
    pid = [r for r in _results()["results"] if r["controller"] == "PID"]
    assert pid and all(r["ratios"]["vorn/numba"] < 1.0 for r in pid)


def test_the_default_anti_windup_overshoots_least_as_the_tuning_page_says():
    s = import_from(ROOT / "docs" / "plots", "scenarios")
    page = " ".join((ROOT / "docs" / "tuning.md").read_text(encoding="utf-8").split())
    assert "conditional integration, freezes" in page and "it overshoots least here" in page
    rows = [line.split("|")[1:3] for line in s.overshoot_table().splitlines()[2:]]
    overshoot = {name.strip(): float(value) for name, value in rows if value.strip()[0].isdigit()}
    default = next(name for name in overshoot if "(the default)" in name)
    assert min(overshoot, key=overshoot.get) == default, overshoot
