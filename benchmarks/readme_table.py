#!/usr/bin/env python3
"""Write the README's performance table and resident-memory table from one `make bench` run.

Reads benchmarks/results.json (or the file given) and replaces the text between the markers
`<!-- bench-table -->` and `<!-- /bench-table -->` in README.md, so that the README shows the
numbers of that run and no others. `--print` writes the tables to stdout instead.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from bench import bandwidth_lines, fmt_bytes, fmt_faults, fmt_time  # noqa: E402

NAMES = {"PIDController": "`PIDController`", "PIDControllerXd": "`PIDControllerXd`",
         "AdaptiveController": "`AdaptiveController`", "PID": "`vorn.PID`",
         "RelayTuner": "`vorn.RelayTuner`"}
# Threaded rows only where threads run (smaller calls run on one thread anyway).
THREADED_FROM = 262_144
BEGIN, END = "<!-- bench-table -->", "<!-- /bench-table -->"


def ratio(r: dict, key: str) -> str:
    v = r["ratios"].get(key)
    return "" if v is None else f"{v:.3g}"


def size(r: dict) -> str:
    shape = r["shape"]
    if len(shape) == 2:
        return f"{shape[0]}×{shape[1]}"
    return f"{r['elements']:,}"


def speed_table(data: dict, controllers=None) -> str:
    """Time, ratios, page faults and peak memory per call; every controller, or those given."""
    threads = data["settings"]["threads"]
    head = ("| Controller | axes | vorn | ÷ numba | ÷ numba prange | ÷ NumPy | ÷ simple-pid "
            "| page faults per call: vorn / numba / NumPy "
            "| peak memory per call: vorn / numba / NumPy |")
    lines = [head, "|---|---|---|---|---|---|---|---|---|"]
    last = None
    for r in data["results"]:
        if r["controller"] not in (controllers or NAMES):
            continue
        times = r["times"]
        contenders = ["vorn"]
        if f"vorn x{threads}" in times and r["elements"] >= THREADED_FROM:
            contenders.append(f"vorn x{threads}")
        for v in contenders:
            label = NAMES[r["controller"]] if r["controller"] != last else ""
            last = r["controller"]
            axes = size(r) + (f" ({threads} threads)" if v != "vorn" else "")

            def each(field, fmt, v=v, times=times):
                return " / ".join(fmt(times[n][field]) if n in times else "-"
                                  for n in (v, "numba", "numpy"))

            lines.append(
                f"| {label} | {axes} | {fmt_time(times[v]['median_s'])} "
                f"| {ratio(r, f'{v}/numba')} | {ratio(r, f'{v}/numba-prange')} "
                f"| {ratio(r, f'{v}/numpy')} | {ratio(r, f'{v}/simple-pid')} "
                f"| {each('faults_per_call', fmt_faults)} "
                f"| {each('peak_bytes_per_call', fmt_bytes)} |")
    return "\n".join(lines)


def options_table(data: dict) -> str:
    """What each option of vorn.PID's second version costs, against its defaults; "" if the run
    has none."""
    rows = [r for r in data["results"] if r["controller"] == "PID options"]
    if not rows:
        return ""
    options = [n for n in rows[0]["times"] if n.startswith("vorn ")]
    base = "base" in rows[0]["times"]
    head = (["axes", "defaults"] + (["defaults ÷ the build before"] if base else [])
            + [f"{n.removeprefix('vorn ')} ÷ defaults" for n in options])
    out = ("Each option of `vorn.PID`, switched on at a value that changes no result, against "
           "the defaults (one thread):\n\n| " + " | ".join(head) + " |\n|" + "---|" * len(head))
    for r in rows:
        cells = [size(r), fmt_time(r["times"]["vorn"]["median_s"])]
        cells += [ratio(r, "vorn/base")] if base else []
        cells += [ratio(r, f"{n}/vorn") for n in options]
        out += "\n| " + " | ".join(cells) + " |"
    return out


def resident_table(data: dict) -> str:
    """Resident memory kept between calls, with its heading sentence; "" if not measured."""
    resident = data.get("resident_bytes")
    if not resident:
        return ""
    n = data.get("resident_n", 1_000_000)
    out = (f"Resident memory kept between calls at {n:,} axes (each controller in a fresh "
           "interpreter, with every large block its own mapping so that only live memory "
           "counts):\n\n| Controller | vorn | numba | NumPy |\n|---|---|---|---|\n")
    return out + "\n".join(
        f"| {NAMES[c]} | " + " | ".join(fmt_bytes(m[k]) if k in m else "-"
                                        for k in ("vorn", "numba", "numpy")) + " |"
        for c, m in resident.items())


def tables(data: dict) -> str:
    parts = [speed_table(data), options_table(data), resident_table(data),
             "\n".join(bandwidth_lines(data.get("bandwidth") or {})).strip()]
    return "\n\n".join(p for p in parts if p)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("json", nargs="?", type=Path, default=HERE / "results.json")
    ap.add_argument("--readme", type=Path, default=HERE.parent / "README.md")
    ap.add_argument("--print", action="store_true", help="print the tables instead")
    args = ap.parse_args(argv)
    text = tables(json.loads(args.json.read_text()))
    if args.print:
        print(text)
        return 0
    readme = args.readme.read_text()
    pattern = re.compile(re.escape(BEGIN) + r".*?" + re.escape(END), re.S)
    if not pattern.search(readme):
        sys.exit(f"{args.readme} has no {BEGIN} ... {END} section")
    args.readme.write_text(pattern.sub(lambda _: f"{BEGIN}\n{text}\n{END}", readme))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
