#!/usr/bin/env python3
"""Time vorn.native_pid's compute_control against peers that compute the same law.

Contenders, all timed in this one process and interleaved round by round so that
machine drift hits each of them alike:

  vorn        vorn.native_pid (the extension under test)
  numpy       the same law in Python + NumPy, operation by operation
  numba       the same law as one fused @njit loop (optional: needs numba)
  simple-pid  one simple_pid.PID per axis in a Python loop, for PID laws with at
              most 1000 elements (optional: needs simple-pid)

Every peer is first checked against vorn on a small random input: bit-equal for the
NumPy peer, allclose for the others. A peer that disagrees stops the run.

Run it from the repository with the project's venv:  .venv/bin/python benchmarks/bench.py
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import tracemalloc
from importlib import metadata
from pathlib import Path

import numpy as np

try:
    from vorn import native_pid
except ImportError as exc:
    # The source tree's vorn/ shadows the installed one if cwd is on sys.path.
    sys.exit(
        f"cannot import vorn.native_pid ({exc}); build it with `make install` and run this "
        "script as a file (python benchmarks/bench.py), not from a path where the source "
        "tree's vorn/ directory shadows the installed package"
    )

HERE = Path(__file__).resolve().parent
DEFAULT_JSON = HERE / "results.json"

CONTROLLERS = ("PIDController", "PIDControllerXd", "AdaptiveController")
CONTENDERS = ("vorn", "numpy", "numba", "simple-pid")
PEERS = CONTENDERS[1:]
DEFAULT_SIZES_1D = (1, 6, 64, 1024, 65536, 1_000_000)
DEFAULT_SIZES_XD = ((64, 6), (1000, 1000))
QUICK_SIZES_1D = (1, 6, 64)
QUICK_SIZES_XD = ((4, 3),)
SIMPLE_PID_MAX = 1000  # a Python object per axis: beyond this it only measures the interpreter
HISTORY_ROWS = 10
DT = 0.01

NOTES: list[str] = []


def note(msg: str) -> None:
    NOTES.append(msg)
    print(f"note: {msg}")


# --------------------------------------------------------------------------- peers


class NumpyPID:
    """The PID law, NumPy operation by NumPy operation (1-d and 2-d alike)."""

    def __init__(self, kp, ki, kd):
        self.kp, self.ki, self.kd = kp, ki, kd
        self.integral = np.zeros_like(kp)
        self.previous_error = np.zeros_like(kp)

    def compute_control(self, target_position, current_position, dt):
        error = target_position - current_position
        p = self.kp * error
        self.integral += error * dt
        i = self.ki * self.integral
        if dt > 0:
            derivative = (error - self.previous_error) / dt
        else:
            derivative = np.zeros_like(error)
        d = self.kd * derivative
        self.previous_error = error
        return (p + i) + d


class NumpyAdaptive:
    """The adaptive law, NumPy operation by NumPy operation."""

    def __init__(self, initial_kp, initial_ki, initial_kd, learning_rate=0.01, max_adjustment=0.1):
        self.kp, self.ki, self.kd = initial_kp, initial_ki, initial_kd
        self.learning_rate = learning_rate
        self.max_adjustment = max_adjustment
        self.integral = np.zeros_like(initial_kp)
        self.previous_error = np.zeros_like(initial_kp)
        self.error_history = np.zeros((HISTORY_ROWS,) + initial_kp.shape)

    def compute_control(self, target_position, current_position, dt):
        error = target_position - current_position
        self.error_history = np.roll(self.error_history, shift=1, axis=0)
        self.error_history[0] = error
        delta = (self.learning_rate * np.mean(self.error_history, axis=0)) * error
        delta = np.clip(delta, -self.max_adjustment, self.max_adjustment)
        self.kp += delta
        self.integral += error * dt
        if dt > 0:
            derivative = (error - self.previous_error) / dt
        else:
            derivative = np.zeros_like(error)
        signal = ((self.kp * error) + (self.ki * self.integral)) + (self.kd * derivative)
        self.previous_error = error.copy()
        return signal


def load_numba():
    """Compile-on-demand kernels, or None when numba cannot be imported."""
    try:
        from numba import njit
    except Exception as exc:  # ImportError, or numba refusing this NumPy at import
        note(f"numba not importable ({type(exc).__name__}: {exc}); numba peer skipped")
        return None

    # No fastmath: the peer must round like the law, not reassociate it.
    @njit
    def pid_1d(t, c, dt, kp, ki, kd, integral, prev, out):
        use_d = dt > 0
        for j in range(t.shape[0]):
            e = t[j] - c[j]
            p = kp[j] * e
            integral[j] += e * dt
            i = ki[j] * integral[j]
            der = (e - prev[j]) / dt if use_d else 0.0
            d = kd[j] * der
            prev[j] = e
            out[j] = (p + i) + d

    @njit
    def pid_2d(t, c, dt, kp, ki, kd, integral, prev, out):
        use_d = dt > 0
        for a in range(t.shape[0]):
            for b in range(t.shape[1]):
                e = t[a, b] - c[a, b]
                p = kp[a, b] * e
                integral[a, b] += e * dt
                i = ki[a, b] * integral[a, b]
                der = (e - prev[a, b]) / dt if use_d else 0.0
                d = kd[a, b] * der
                prev[a, b] = e
                out[a, b] = (p + i) + d

    @njit
    def adaptive_1d(t, c, dt, kp, ki, kd, lr, max_adj, integral, prev, hist, acc, out):
        use_d = dt > 0
        rows = hist.shape[0]
        n = t.shape[0]
        block = acc.shape[0]
        # One pass over the data in cache-sized column blocks, each history row touched
        # contiguously: walking a column of 10 rows whose stride is a power of two (n = 1024,
        # 65536) would hit the same cache set ten times per element. Row slices (not 2-d
        # indexing) let LLVM vectorise the copies and sums.
        for start in range(0, n, block):
            w = min(block, n - start)
            stop = start + w
            # np.roll by one row, then the new error on top
            for r in range(rows - 1, 0, -1):
                dst = hist[r, start:stop]
                src = hist[r - 1, start:stop]
                for k in range(w):
                    dst[k] = src[k]
            top = hist[0, start:stop]
            tb = t[start:stop]
            cb = c[start:stop]
            for k in range(w):
                e = tb[k] - cb[k]
                top[k] = e
                acc[k] = e
            # the same summation order as np.mean over axis 0 of a C-ordered array
            for r in range(1, rows):
                row = hist[r, start:stop]
                for k in range(w):
                    acc[k] += row[k]
            kpb = kp[start:stop]
            kib = ki[start:stop]
            kdb = kd[start:stop]
            ib = integral[start:stop]
            pb = prev[start:stop]
            ob = out[start:stop]
            for k in range(w):
                e = top[k]
                delta = (lr * (acc[k] / rows)) * e
                if delta < -max_adj:
                    delta = -max_adj
                elif delta > max_adj:
                    delta = max_adj
                kpb[k] += delta
                ib[k] += e * dt
                der = (e - pb[k]) / dt if use_d else 0.0
                ob[k] = ((kpb[k] * e) + (kib[k] * ib[k])) + (kdb[k] * der)
                pb[k] = e

    class NumbaPID:
        def __init__(self, kp, ki, kd):
            self.kp, self.ki, self.kd = kp, ki, kd
            self.integral = np.zeros_like(kp)
            self.previous_error = np.zeros_like(kp)
            self._kernel = pid_2d if kp.ndim == 2 else pid_1d

        def compute_control(self, target_position, current_position, dt):
            # The output is allocated here, through NumPy, so tracemalloc sees it like the others'.
            out = np.empty_like(target_position)
            self._kernel(target_position, current_position, float(dt), self.kp, self.ki,
                         self.kd, self.integral, self.previous_error, out)
            return out

    class NumbaAdaptive:
        def __init__(self, initial_kp, initial_ki, initial_kd, learning_rate=0.01,
                     max_adjustment=0.1):
            self.kp, self.ki, self.kd = initial_kp, initial_ki, initial_kd
            self.learning_rate = float(learning_rate)
            self.max_adjustment = float(max_adjustment)
            self.integral = np.zeros_like(initial_kp)
            self.previous_error = np.zeros_like(initial_kp)
            self.error_history = np.zeros((HISTORY_ROWS,) + initial_kp.shape)
            self._acc = np.empty(min(256, max(1, initial_kp.shape[0])))  # per-block column sums

        def compute_control(self, target_position, current_position, dt):
            out = np.empty_like(target_position)
            adaptive_1d(target_position, current_position, float(dt), self.kp, self.ki, self.kd,
                        self.learning_rate, self.max_adjustment, self.integral,
                        self.previous_error, self.error_history, self._acc, out)
            return out

    return {"PIDController": NumbaPID, "PIDControllerXd": NumbaPID,
            "AdaptiveController": NumbaAdaptive}


def load_simple_pid():
    try:
        import simple_pid
    except Exception as exc:
        note(f"simple-pid not importable ({type(exc).__name__}: {exc}); simple-pid peer skipped")
        return None

    class SimplePidBank:
        """One simple_pid.PID per axis, driven from a Python loop."""

        def __init__(self, kp, ki, kd):
            self.shape = kp.shape
            self.pids = []
            for p, i, d in zip(kp.ravel().tolist(), ki.ravel().tolist(), kd.ravel().tolist(),
                               strict=True):
                # sample_time=None: compute on every call, never wait; no output limits: no clamp;
                # derivative on the error, like vorn's law.
                pid = simple_pid.PID(p, i, d, setpoint=0.0, sample_time=None,
                                     output_limits=(None, None),
                                     differential_on_measurement=False)
                # One call at zero error leaves last_error = 0, as vorn starts; otherwise
                # simple-pid's first derivative would be 0 instead of error / dt.
                pid(0.0, dt=1.0)
                self.pids.append(pid)

        def compute_control(self, target_position, current_position, dt):
            out = []
            for pid, t, c in zip(self.pids, target_position.ravel().tolist(),
                                 current_position.ravel().tolist(), strict=True):
                pid.setpoint = t
                out.append(pid(c, dt=dt))
            return np.array(out).reshape(self.shape)

    return {"PIDController": SimplePidBank, "PIDControllerXd": SimplePidBank}


def build_factories():
    factories = {
        "vorn": {name: getattr(native_pid, name) for name in CONTROLLERS},
        "numpy": {"PIDController": NumpyPID, "PIDControllerXd": NumpyPID,
                  "AdaptiveController": NumpyAdaptive},
    }
    for name, loader in (("numba", load_numba), ("simple-pid", load_simple_pid)):
        got = loader()
        if got is not None:
            factories[name] = got
    return factories


def applies(contender: str, controller: str, shape: tuple[int, ...]) -> bool:
    if contender == "simple-pid":
        return controller != "AdaptiveController" and int(np.prod(shape)) <= SIMPLE_PID_MAX
    return True


# --------------------------------------------------------------------------- setup


def gains(shape, rng):
    return [rng.uniform(0.1, 2.0, size=shape) for _ in range(3)]


def make(factories, contender, controller, g, adaptive_kw=None):
    """A fresh controller with its own copies of the gains (some laws update kp in place)."""
    cls = factories[contender][controller]
    args = [a.copy() for a in g]
    if controller == "AdaptiveController" and adaptive_kw:
        return cls(*args, **adaptive_kw)
    return cls(*args)


def verify(factories, seed: int) -> dict:
    """Every peer against vorn, over several calls on a small random input."""
    rng = np.random.default_rng(seed)
    report = {}
    # 600 spans several of the numba adaptive kernel's column blocks, the last one partial.
    shapes = {"PIDController": (600,), "PIDControllerXd": (5, 7), "AdaptiveController": (600,)}
    for controller, shape in shapes.items():
        g = gains(shape, rng)
        # A large learning rate so that some steps clip and some do not.
        kw = {"learning_rate": 0.05, "max_adjustment": 0.1}
        steps = [(rng.normal(0, 5, shape), rng.normal(0, 5, shape), dt)
                 for dt in (0.01, 0.02, 0.0, 0.005, 0.01, 0.01, 0.03)]
        for peer in PEERS:
            if peer not in factories or not applies(peer, controller, shape):
                continue
            # simple-pid rejects dt=0.
            use = [s for s in steps if s[2] > 0] if peer == "simple-pid" else steps
            ref = make(factories, "vorn", controller, g, kw)
            other = make(factories, peer, controller, g, kw)
            exact = True
            for t, c, dt in use:
                a = ref.compute_control(t, c, dt)
                b = other.compute_control(t, c, dt)
                same = a.shape == b.shape and a.dtype == b.dtype
                if peer == "numpy":
                    ok = same and np.array_equal(a, b)
                else:
                    ok = same and np.allclose(a, b, rtol=1e-9, atol=1e-12)
                if not ok:
                    detail = f"shapes {a.shape}/{b.shape}, dtypes {a.dtype}/{b.dtype}"
                    if a.shape == b.shape:
                        bad = np.flatnonzero(~np.isclose(a, b, rtol=1e-9, atol=1e-12)
                                             if peer != "numpy" else a != b)
                        k = tuple(int(i) for i in np.unravel_index(bad[0], a.shape)) \
                            if bad.size else None
                        if k is not None:
                            detail = (f"{bad.size} elements differ, first at {k}: "
                                      f"vorn {float(a[k])!r}, {peer} {float(b[k])!r}")
                    sys.exit(f"verification failed: {peer} disagrees with vorn on {controller} "
                             f"{fmt_shape(shape)} at dt={dt}: {detail}")
                exact = exact and np.array_equal(a, b)
            report[f"{controller}/{peer}"] = "bit-identical" if exact else "allclose"
    return report


# --------------------------------------------------------------------------- timing


def time_batch(fn, t, c, calls: int, cpu: list | None = None) -> float:
    p0 = time.process_time()
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(t, c, DT)
    wall = time.perf_counter() - t0
    if cpu is not None:
        cpu.append(time.process_time() - p0)
    return wall


def calibrate(fn, t, c, min_time: float) -> int:
    """Calls per sample so that one sample lasts at least min_time."""
    calls = 1
    while True:
        elapsed = time_batch(fn, t, c, calls)
        if elapsed >= min_time or calls >= 1 << 22:
            return calls
        calls = max(calls * 2, int(calls * min_time / max(elapsed, 1e-9) * 1.2))


def bench_size(factories, controller, shape, args, rng) -> dict:
    g = gains(shape, rng)
    t = rng.normal(0.0, 1.0, shape)
    c = rng.normal(0.0, 1.0, shape)
    names = [n for n in CONTENDERS if n in factories and applies(n, controller, shape)]
    fns, calls = {}, {}
    for name in names:
        fn = make(factories, name, controller, g).compute_control
        for _ in range(2):  # warm caches and any lazy set-up (numba is compiled by verify())
            fn(t, c, DT)
        fns[name] = fn
        calls[name] = args.repeat or calibrate(fn, t, c, args.min_time)
    samples = {name: [] for name in names}
    cpu = {name: [] for name in names}  # CPU time of all threads: shows a contender using several
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(args.rounds):
            # Rotate who goes first so no contender always runs right after another one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                batch = time_batch(fns[name], t, c, calls[name], cpu[name])
                samples[name].append(batch / calls[name])
    finally:
        if gc_was:
            gc.enable()
    out = {}
    for name, s in samples.items():
        cpu_over_wall = sum(cpu[name]) / max(sum(s) * calls[name], 1e-12)
        out[name] = {"median_s": statistics.median(s), "min_s": min(s), "samples": len(s),
                     "calls_per_sample": calls[name], "cpu_over_wall": cpu_over_wall}
        # process_time ticks coarsely, so judge only samples long enough to tell
        if cpu_over_wall > 1.3 and sum(s) * calls[name] > 0.05:
            note(f"{name} {controller} {fmt_shape(shape)}: CPU time {cpu_over_wall:.2f}x wall "
                 "time, so it runs on more than one thread")
    return out


def measure_memory(factories, controller, shape, rng) -> dict:
    """Peak bytes traced (tracemalloc sees NumPy's data allocations) during one call."""
    g = gains(shape, rng)
    t = rng.normal(0.0, 1.0, shape)
    c = rng.normal(0.0, 1.0, shape)
    out = {}
    for name in CONTENDERS:
        if name not in factories or not applies(name, controller, shape):
            continue
        fn = make(factories, name, controller, g).compute_control
        fn(t, c, DT)  # the first call may set things up lazily
        gc.collect()
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            result = fn(t, c, DT)
            peak = tracemalloc.get_traced_memory()[1] - base
            del result
        finally:
            tracemalloc.stop()
        out[name] = {"peak_bytes": peak, "peak_over_output": peak / t.nbytes}
        if peak < t.nbytes:
            note(f"{name} {controller}: traced peak below the output size; its allocations "
                 "are not (all) visible to tracemalloc")
    return out


IMPORT_SNIPPET = ("import time\n{pre}t0 = time.perf_counter()\nimport {mod}\n"
                  "print(time.perf_counter() - t0)\n")
IMPORT_CASES = {
    "numpy": ("", "numpy"),
    "vorn.native_pid": ("", "vorn.native_pid"),  # NumPy's import included
    # the extension's own share, NumPy already loaded: the difference of the two above
    # is smaller than their run-to-run noise
    "vorn.native_pid after numpy": ("import numpy\n", "vorn.native_pid"),
}


def measure_imports(runs: int) -> dict:
    """Median import time, each sample in a fresh interpreter (-I: no cwd on sys.path)."""
    samples = {case: [] for case in IMPORT_CASES}
    for _ in range(runs):
        for case, (pre, mod) in IMPORT_CASES.items():  # alternate, so drift hits all
            res = subprocess.run(
                [sys.executable, "-I", "-c", IMPORT_SNIPPET.format(pre=pre, mod=mod)],
                capture_output=True, text=True, check=True, cwd=HERE)
            samples[case].append(float(res.stdout.strip()))
    return {case: {"median_s": statistics.median(s), "samples": len(s)}
            for case, s in samples.items()}


# --------------------------------------------------------------------------- output


def fmt_time(s: float | None) -> str:
    if s is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_bytes(b: float) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b:.0f} B"


def fmt_shape(shape) -> str:
    return "x".join(str(d) for d in shape)


def print_table(results: list[dict], present: list[str]) -> None:
    peers = [p for p in PEERS if p in present]
    for controller in CONTROLLERS:
        rows = [r for r in results if r["controller"] == controller]
        if not rows:
            continue
        head = ["size"] + present + [f"vorn/{p}" for p in peers]
        table = [head]
        for r in rows:
            times = r["times"]
            line = [fmt_shape(r["shape"])]
            line += [fmt_time(times[n]["median_s"]) if n in times else "-" for n in present]
            line += [f"{r['ratios'][p]:.3g}" if p in r["ratios"] else "-" for p in peers]
            table.append(line)
        widths = [max(len(row[i]) for row in table) for i in range(len(head))]
        print(f"\n{controller}  (median time per compute_control call; ratio < 1: vorn faster)")
        for row in table:
            print("  " + "  ".join(cell.rjust(w) for cell, w in zip(row, widths, strict=True)))


def plot(results: list[dict], present: list[str], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [c for c in CONTROLLERS if any(r["controller"] == c for r in results)]
    fig, axes = plt.subplots(1, len(shown), figsize=(5.2 * len(shown), 4.4), squeeze=False)
    for ax, controller in zip(axes[0], shown, strict=True):
        rows = [r for r in results if r["controller"] == controller]
        for name in present:
            pts = [(r["elements"], r["times"][name]["median_s"])
                   for r in rows if name in r["times"]]
            if pts:
                xs, ys = zip(*pts, strict=True)
                ax.plot(xs, ys, marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(controller)
        ax.set_xlabel("elements per call (n, or m*n)")
        ax.set_ylabel("median time per call [s]")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --------------------------------------------------------------------------- main


def parse_sizes(text: str):
    """'1,64,64x6' -> ([1, 64], [(64, 6)]): plain numbers are 1-d, AxB are 2-d (PIDControllerXd)."""
    one, two = [], []
    for item in filter(None, (s.strip() for s in text.split(","))):
        try:
            if "x" in item:
                m, n = (int(v) for v in item.lower().split("x"))
                two.append((m, n))
            else:
                one.append(int(item.replace("_", "")))
        except ValueError:
            raise argparse.ArgumentTypeError(f"bad size {item!r}: use N or MxN") from None
    return one, two


def parse_args(argv=None):
    ap = argparse.ArgumentParser(
        description="Time vorn.native_pid compute_control against a NumPy-by-hand, a numba and "
                    "a simple-pid version of the same law, interleaved round by round.",
    )
    ap.add_argument("--sizes", type=parse_sizes, default=None,
                    help="comma list; N is a 1-d size for PIDController and AdaptiveController, "
                         "MxN a 2-d size for PIDControllerXd (default: 1,6,64,1024,65536,1000000,"
                         "64x6,1000x1000)")
    ap.add_argument("--controllers", default=",".join(CONTROLLERS),
                    help="comma list of controllers to time (default: all three)")
    ap.add_argument("--rounds", type=int, default=11,
                    help="interleaved rounds; each gives every contender one sample "
                         "(default %(default)s)")
    ap.add_argument("--repeat", type=int, default=0,
                    help="calls per sample (0: calibrate each contender to --min-time)")
    ap.add_argument("--min-time", type=float, default=0.02,
                    help="seconds one sample lasts at least when --repeat is 0 "
                         "(default %(default)s)")
    ap.add_argument("--quick", action="store_true",
                    help="tiny sizes, 1 round of 1 call, few import runs: a smoke run")
    ap.add_argument("--memory-n", type=int, default=1_000_000,
                    help="elements for the peak-memory measurement (0: skip; default %(default)s)")
    ap.add_argument("--import-runs", type=int, default=15,
                    help="fresh interpreters per module for the import time (0: skip; default "
                         "%(default)s)")
    ap.add_argument("--seed", type=int, default=12345, help="seed of the random inputs")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON,
                    help="where to write the results (default benchmarks/results.json)")
    ap.add_argument("--plot", type=Path, default=None, metavar="FILE.png",
                    help="also draw a log-log chart of time per call against size (matplotlib)")
    args = ap.parse_args(argv)
    if args.quick:
        args.rounds, args.repeat, args.import_runs = 1, 1, 1
        args.memory_n = min(args.memory_n, 1000)
        if args.sizes is None:
            args.sizes = (list(QUICK_SIZES_1D), list(QUICK_SIZES_XD))
    if args.sizes is None:
        args.sizes = (list(DEFAULT_SIZES_1D), list(DEFAULT_SIZES_XD))
    args.controllers = [c.strip() for c in args.controllers.split(",") if c.strip()]
    bad = [c for c in args.controllers if c not in CONTROLLERS]
    if bad:
        ap.error(f"unknown controller(s) {bad}; choose from {list(CONTROLLERS)}")
    if args.rounds < 1 or args.repeat < 0:
        ap.error("--rounds must be >= 1 and --repeat >= 0")
    return args


def version_of(dist: str) -> str | None:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError as exc:
            print(f"error: --plot needs matplotlib, which is not importable ({exc}); "
                  "install it (pip install matplotlib) or drop --plot", file=sys.stderr)
            return 2

    machine = {
        "cpu_count": os.cpu_count(),
        "platform": platform.platform(),
        "processor": platform.processor() or platform.machine(),
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "vorn": version_of("vorn"),
        "numba": version_of("numba"),
        "simple-pid": version_of("simple-pid"),
        # Recorded only: element-wise ops do not go through OpenBLAS.
        "OPENBLAS_CORETYPE": os.environ.get("OPENBLAS_CORETYPE"),
    }
    print(f"machine: {machine['cpu_count']} cores, {machine['platform']}, Python "
          f"{machine['python']}, NumPy {machine['numpy']}")

    factories = build_factories()
    present = [n for n in CONTENDERS if n in factories]
    print("verifying peers against vorn ...")
    verification = verify(factories, args.seed)
    for key, verdict in verification.items():
        print(f"  {key}: {verdict}")

    rng = np.random.default_rng(args.seed + 1)
    sizes_1d, sizes_xd = args.sizes
    plan = []
    for controller in args.controllers:
        if controller == "PIDControllerXd":
            plan += [(controller, tuple(s)) for s in sizes_xd]
        else:
            plan += [(controller, (n,)) for n in sizes_1d]
    if "simple-pid" in factories and any(int(np.prod(s)) > SIMPLE_PID_MAX for _, s in plan):
        note(f"simple-pid is timed only up to {SIMPLE_PID_MAX} elements and has no adaptive law")

    results = []
    for controller, shape in plan:
        print(f"timing {controller} {fmt_shape(shape)} ...", flush=True)
        times = bench_size(factories, controller, shape, args, rng)
        ratios = {p: times["vorn"]["median_s"] / times[p]["median_s"] for p in PEERS if p in times}
        results.append({"controller": controller, "shape": list(shape),
                        "elements": int(np.prod(shape)), "times": times, "ratios": ratios})
    print_table(results, present)

    memory = {}
    if args.memory_n > 0:
        side = max(1, int(round(args.memory_n ** 0.5)))
        mem_shapes = {"PIDController": (args.memory_n,), "AdaptiveController": (args.memory_n,),
                      "PIDControllerXd": (side, side)}
        print("\npeak traced memory in one call (tracemalloc), output array = 1.0x:")
        for controller in args.controllers:
            shape = mem_shapes[controller]
            memory[controller] = {"shape": list(shape),
                                  "contenders": measure_memory(factories, controller, shape, rng)}
            cells = [f"{name} {fmt_bytes(m['peak_bytes'])} ({m['peak_over_output']:.1f}x)"
                     for name, m in memory[controller]["contenders"].items()]
            print(f"  {controller} {fmt_shape(shape)}: " + ", ".join(cells))

    imports = {}
    if args.import_runs > 0:
        imports = measure_imports(args.import_runs)
        print(f"\nimport time (fresh interpreter, median of {args.import_runs}): "
              f"import numpy {fmt_time(imports['numpy']['median_s'])}, import vorn.native_pid "
              f"(NumPy included) {fmt_time(imports['vorn.native_pid']['median_s'])}, "
              f"vorn.native_pid with NumPy already imported "
              f"{fmt_time(imports['vorn.native_pid after numpy']['median_s'])}")

    doc = {"machine": machine, "settings": {"rounds": args.rounds, "repeat": args.repeat,
                                             "min_time_s": args.min_time, "dt": DT,
                                             "quick": args.quick, "seed": args.seed},
           "verification": verification, "results": results, "memory": memory,
           "import_time": imports, "notes": NOTES}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(doc, indent=2) + "\n")
    print(f"\nwrote {args.json}")
    if args.plot is not None:
        plot(results, present, args.plot)
        print(f"wrote {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
