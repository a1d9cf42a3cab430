#!/usr/bin/env python3
"""vorn.PID's call against another build of vorn._pid, interleaved in one process.

The other build (say main's, before a change to the law) is loaded from its .so next to the
installed one; both run the same calls round by round, so that drift on the machine hits each
alike, and the table shows the median time per call. With --options, the installed build also
runs with each option of the second version, and with per-element dt, to show what each costs.

    .venv/bin/python -P benchmarks/pid_versions.py other/_pid.cpython-313-x86_64-linux-gnu.so
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import statistics
import time

import numpy as np

import vorn._pid as installed


def load(path):
    # The module's init function is PyInit__pid: the name's last part must stay _pid.
    spec = importlib.util.spec_from_file_location("other._pid", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def contenders(other, n, options):
    rng = np.random.default_rng(n)
    kw = {"kp": 2.0, "ki": 0.5, "kd": 0.1, "output_limits": (-1.0, 1.0),
          "derivative_filter": 0.02, "shape": n}
    target, current = rng.normal(size=n), rng.normal(size=n)
    dt = 0.01
    made = {}
    if other is not None:
        made["other build"] = (other.PID(**kw), dt)
    made["this build"] = (installed.PID(**kw), dt)
    if options:
        extra = {"output_rate_limit": {"output_rate_limit": 50.0},
                 "error_wrap": {"error_wrap": 2 * math.pi},
                 "integral_deadband": {"integral_deadband": 1e-3},
                 "integral_zone": {"integral_zone": 0.5},
                 "all four": {"output_rate_limit": 50.0, "error_wrap": 2 * math.pi,
                              "integral_deadband": 1e-3, "integral_zone": 0.5}}
        for name, options_kw in extra.items():
            made[name] = (installed.PID(**kw, **options_kw), dt)
        made["dt per element"] = (installed.PID(**kw), rng.uniform(0.005, 0.015, n))
    out = np.empty(n)
    for pid, step in made.values():
        pid(target, current, step, out=out)  # past the first call: the steady path
    return made, target, current, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", nargs="?", help="the other build's _pid .so")
    parser.add_argument("--sizes", default="6,1024,65536,1000000")
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--options", action="store_true")
    args = parser.parse_args()
    other = load(args.other) if args.other else None
    print(f"{'n':>8} {'contender':>18} {'median/call':>12} {'vs other':>9}")
    for n in (int(s) for s in args.sizes.split(",")):
        made, target, current, out = contenders(other, n, args.options)
        reps = max(1, int(2e6 // (n + 200)))
        times = {name: [] for name in made}
        for _ in range(args.rounds):
            for name, (pid, step) in made.items():
                t0 = time.perf_counter()
                for _ in range(reps):
                    pid(target, current, step, out=out)
                times[name].append((time.perf_counter() - t0) / reps)
        base = statistics.median(times["other build"]) if other is not None else None
        for name, ts in times.items():
            med = statistics.median(ts)
            ratio = f"{med / base:9.3f}" if base else ""
            print(f"{n:>8} {name:>18} {med * 1e6:10.3f}us {ratio}")


if __name__ == "__main__":
    main()
