"""Sphinx configuration of the vorn documentation (`make docs`)."""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
sys.path.insert(0, str(HERE / "plots"))

import vorn  # noqa: E402 - the installed package, with its compiled modules

if not hasattr(vorn, "native_pid"):
    raise RuntimeError(f"{vorn.__file__} is not an installed vorn; run `make install` first")

project = "vorn"
author = "The vorn developers"
copyright = "2026, The vorn developers"  # noqa: A001 - the name Sphinx reads
release = vorn.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "sphinx-mathjax-offline",  # MathJax from the build itself, so the maths renders offline
    "matplotlib.sphinxext.plot_directive",
    "stubdoc",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "plots/*.md"]
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "special-members": "__call__", "undoc-members": True}
# Types of the stubs that live in NumPy and typing, which this site does not document.
nitpick_ignore_regex = [("py:class", r"numpy\..*|float64|T|Any|typing\..*")]

# Figures are drawn at build time from real runs of the installed package.
plot_formats = [("png", 110)]
plot_html_show_formats = False
plot_html_show_source_link = False
plot_include_source = False
plot_rcparams = {"figure.figsize": (8.0, 4.2), "savefig.bbox": "tight"}

html_theme = "pydata_sphinx_theme"
html_title = f"vorn {release}"
html_static_path: list[str] = []
html_theme_options = {
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars: dict[str, list[str]] = {"**": []}  # the top bar holds the navigation


def _generate(app) -> None:  # noqa: ANN001 - Sphinx passes the application
    """Pages whose content comes from runs or files: written before the sources are read."""
    import scenarios

    out = HERE / "generated"
    out.mkdir(exist_ok=True)
    (out / "overshoot.md").write_text(scenarios.overshoot_table(), encoding="utf-8")
    (out / "benchmark-results.md").write_text(_benchmark_results(out), encoding="utf-8")


def _benchmark_results(out: Path) -> str:
    """The last `make bench` run: per controller a figure and the README's table, from the
    same benchmarks/results.json, then the resident memory."""
    results = ROOT / "benchmarks" / "results.json"
    if not results.exists():
        return "No run in this checkout yet: `make bench` writes `benchmarks/results.json`.\n"
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import bench
    import readme_table

    data = json.loads(results.read_text(encoding="utf-8"))
    text = [f"Measured on {bench.machine_line(data['machine'])}.", ""]
    for controller in bench.tables(data["results"]):
        name = readme_table.NAMES[controller]
        figure = f"bench-{controller}.png"
        bench.plot(data["results"], data["machine"], out / figure, controller=controller)
        text += [
            f"# {name}",
            "",
            f"```{{image}} /generated/{figure}",
            f":alt: {controller}: time per call and ratio to numba against the size",
            "```",
            "",
            readme_table.speed_table(data, controllers={controller}),
            "",
        ]
    resident = readme_table.resident_table(data)
    if resident:
        text += ["# Memory kept between calls", "", resident, ""]
    return "\n".join(text)


# vorn.PID's and vorn.RelayTuner's docstrings are written for help(): "name: text" lines with
# indented continuations, and indented blocks for formulas. Rendered here as definition lists and
# literal blocks, so that the text needs no markup of its own.
FIELD = re.compile(r"^(?P<names>[A-Za-z_]\w*(?:, [A-Za-z_]\w*)*): (?P<text>\S.*)$")


def plain_to_rst(lines: list[str]) -> list[str]:
    out: list[str] = []
    i = 0

    def indented(k: int) -> bool:
        return k < len(lines) and lines[k].startswith(" ")

    while i < len(lines):
        line = lines[i]
        field = FIELD.match(line)
        if field:
            out.append(", ".join(f"``{n}``" for n in field["names"].split(", ")))
            out.append("   " + field["text"])
            i += 1
            while indented(i):
                out.append("   " + lines[i].strip())
                i += 1
            out.append("")
        elif line.strip() and indented(i + 1):
            out += [line.rstrip() + (":" if line.rstrip().endswith(":") else "::"), ""]
            i += 1
            while indented(i):
                out.append(lines[i])
                i += 1
            out.append("")
        else:
            out.append(line)
            i += 1
    return out


def _docstring(app, what, name, obj, options, lines) -> None:  # noqa: ANN001
    if name.split(".")[:2] in (["vorn", "PID"], ["vorn", "RelayTuner"]):
        lines[:] = plain_to_rst(lines)


def setup(app):  # noqa: ANN001, ANN201
    app.connect("builder-inited", _generate)
    app.connect("autodoc-process-docstring", _docstring)
