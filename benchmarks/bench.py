#!/usr/bin/env python3
"""Time vorn's controllers against the best peers that compute the same law.

Controllers: vorn.native_pid's PIDController, PIDControllerXd and AdaptiveController (on CPython
3.13), and vorn.PID with one thread and with several, and with each option of its second version
switched on ("PID options"). Peers are described in peers.py: the
reference NumPy models of tests/models.py, the fastest numba loops we know (in place, no
fastmath), numba prange for vorn.PID, and simple-pid for small PID laws.

All contenders run in this one process, interleaved round by round, so that drift on the machine
hits each alike; the tables show medians over rounds. The allocator is warmed for everyone
first (freed memory stays with the process), so that no contender pays page faults for memory it
gave back a moment ago. Next to each time the run reports the page faults per call, the peak
memory traced in one call and, at the memory size, the resident memory each controller keeps
between calls (each in a fresh interpreter).

Every peer is first checked against vorn on a small random input: bit-equal for the NumPy
models, allclose for the others. A peer that disagrees stops the run.

Run it from the repository with the project's venv:  .venv/bin/python benchmarks/bench.py
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc
from importlib import metadata
from pathlib import Path
from types import SimpleNamespace

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))  # peers.py, also when this file is run through runpy

try:
    import vorn
except ImportError as exc:
    sys.exit(f"cannot import vorn ({exc}); build it with `make install`")
if not Path(vorn.__file__).resolve().parent.joinpath("py.typed").exists() or not list(
        Path(vorn.__file__).resolve().parent.glob("_pid*.so")):
    # The source tree's vorn/ shadows the installed one if cwd is on sys.path.
    sys.exit(
        f"cannot find vorn's extension modules next to {vorn.__file__}; build them with "
        "`make install` and run this script as a file (python benchmarks/bench.py), not from a "
        "path where the source tree's vorn/ directory shadows the installed package"
    )
try:
    from vorn import native_pid
except ImportError:  # CPython 3.13 only: vorn.PID's sections still run
    native_pid = None

import peers  # noqa: E402

DEFAULT_JSON = HERE / "results.json"
NATIVE = ("PIDController", "PIDControllerXd", "AdaptiveController")
# "PID options": vorn.PID with each option of its second version switched on at a value that
# changes no result (so the run still checks bit-identity), timed against its defaults.
CONTROLLERS = NATIVE + ("PID", "PID options", "RelayTuner")
OPTION_SIZES = (6, 1024, 65536, 1_000_000)
OPTIONS = {
    "rate limit": {"output_rate_limit": 1e300},
    "wrap": {"error_wrap": 1e300},
    "deadband": {"integral_deadband": 1e-300},
    "zone": {"integral_zone": 1e300},
}
SWEEP = (1, 6, 64, 1024, 8192, 65536, 262144, 1_000_000)
SWEEP_XD = ((1, 1), (1, 6), (8, 8), (32, 32), (64, 128), (256, 256), (512, 512), (1000, 1000))
QUICK_SIZES_1D = (1, 6, 64)
QUICK_SIZES_XD = ((4, 3),)
SIMPLE_PID_MAX = 1000  # a Python object per axis: beyond this it only measures the interpreter
DT = 0.01

NOTES: list[str] = []


def note(msg: str) -> None:
    NOTES.append(msg)
    print(f"note: {msg}", flush=True)


# --------------------------------------------------------------------------- allocator


def warm_allocator(mode: str) -> str:
    """Keep freed memory in the process, so that no contender page-faults on reused memory.

    Under glibc's defaults a large array is its own mmap, unmapped when freed, and the next
    call's array of the same size faults in every page again (about 2,000 faults per 8 MB).
    NumPy-by-hand laws allocate several such temporaries per call, so the defaults bill them
    for the allocator rather than for their arithmetic.
    """
    if mode == "default":
        return "glibc defaults"
    try:
        libc = ctypes.CDLL("libc.so.6")
        m_trim_threshold, m_mmap_max = -1, -4
        # mallopt takes a C int: 2 GiB - 1 is the largest threshold.
        ok = libc.mallopt(m_mmap_max, 0) == 1 and libc.mallopt(m_trim_threshold, 2**31 - 1) == 1
    except (OSError, AttributeError) as exc:
        note(f"allocator not warmed (no glibc mallopt: {exc}); large temporaries may page-fault")
        return "not warmed (no glibc)"
    if not ok:
        note("allocator not warmed (mallopt refused); large temporaries may page-fault")
        return "not warmed (mallopt refused)"
    return "glibc mallopt: M_MMAP_MAX=0, M_TRIM_THRESHOLD=2 GiB (freed memory is kept)"


def faults() -> int:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt + r.ru_majflt


# --------------------------------------------------------------------------- contenders


def load_pid_module():
    try:
        from vorn import PID
    except Exception as exc:
        note(f"vorn.PID not importable ({type(exc).__name__}: {exc}); its section is skipped")
        return None
    return PID


def load_baseline(path: Path, name: str = "native_pid", flag: str = "--baseline-so"):
    """Another build of a vorn extension module (say, of the last release), timed as `base`."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        sys.exit(f"{flag}: {path} is not an extension module")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_contenders(args):
    """{controller: {contender: factory(gains) -> object with compute(t, c, dt)}}"""
    table: dict[str, dict] = {c: {} for c in CONTROLLERS}

    class NativeVorn:
        def __init__(self, name, module=native_pid):
            self.cls = getattr(module, name)

        def __call__(self, kp, ki, kd, *rest):
            ctrl = self.cls(kp, ki, kd, *rest)
            return SimpleNamespace(compute=ctrl.compute_control, ctrl=ctrl)

    if native_pid is None:
        note("vorn.native_pid not importable (CPython 3.13 only); its sections are skipped")
    else:
        for name in NATIVE:
            table[name]["vorn"] = NativeVorn(name)
        if getattr(args, "baseline_so", None):
            base = load_baseline(args.baseline_so)
            for name in NATIVE:
                table[name]["base"] = NativeVorn(name, base)

    pid = load_pid_module()
    if pid is not None:
        class BatchVorn:
            def __init__(self, threads, cls=pid, dt_array=False, **options):
                self.threads, self.cls, self.dt_array, self.options = threads, cls, dt_array, \
                    options

            def __call__(self, kp, ki, kd):
                ctrl = self.cls(kp, ki, kd, threads=self.threads, **self.options)
                if not self.dt_array:
                    return SimpleNamespace(compute=ctrl, ctrl=ctrl)
                dts = {}  # one dt array per value, made once: the call's cost, not NumPy's

                def compute(t, c, dt):
                    key = (dt, np.shape(t))
                    if key not in dts:
                        dts[key] = np.full(np.shape(t), dt)
                    return ctrl(t, c, dts[key])
                return SimpleNamespace(compute=compute, ctrl=ctrl)

        table["PID"]["vorn"] = BatchVorn(1)
        if args.threads > 1:
            table["PID"][f"vorn x{args.threads}"] = BatchVorn(args.threads)
        if getattr(args, "baseline_pid_so", None):
            base = load_baseline(args.baseline_pid_so, "_pid", "--baseline-pid-so")
            table["PID"]["base"] = BatchVorn(1, cls=base.PID)
        options = table["PID options"]
        options["vorn"] = BatchVorn(1)
        if getattr(args, "baseline_pid_so", None):
            options["base"] = table["PID"]["base"]
        for label, opts in OPTIONS.items():
            try:
                pid(1.0, **opts)
            except TypeError:
                note(f"vorn.PID has no {', '.join(opts)}: its option row is skipped")
                continue
            options[f"vorn {label}"] = BatchVorn(1, **opts)
        try:
            pid(1.0, shape=2)(0.0, 0.0, np.full(2, DT))
        except TypeError:
            note("vorn.PID takes no dt array: its row is skipped")
        else:
            options["vorn dt array"] = BatchVorn(1, dt_array=True)

    try:
        from vorn import RelayTuner
    except ImportError as exc:
        note(f"vorn.RelayTuner not importable ({exc}); its section is skipped")
        RelayTuner = None
    if RelayTuner is not None:
        table["RelayTuner"]["vorn"] = relay_factory(RelayTuner)

    models = peers.load_models(note)
    if models is not None:
        for name, f in models.items():
            if name == "RelayTuner":
                f = relay_factory(f)
            if pid is not None or name != "PID":
                table[name]["numpy"] = f
    serial, parallel = peers.load_numba(note, args.threads)
    if serial is not None:
        for name, f in serial.items():
            if name == "RelayTuner":
                f = relay_factory(f)
            if pid is not None or name != "PID":
                table[name]["numba"] = f
        if pid is not None:
            table["PID"]["numba-prange"] = parallel["PID"]
    simple = peers.load_simple_pid(note)
    if simple is not None:
        for name, f in simple.items():
            table[name]["simple-pid"] = f
    # A section needs vorn itself: a peer alone has nothing to be compared with.
    return {c: v for c, v in table.items() if "vorn" in v}


def relay_factory(cls):
    """A relay tuner from the three random arrays every contender gets: the amplitude, the bias
    and a hysteresis of a hundredth of the third."""
    def make_tuner(a, b, c):
        tuner = cls(a, bias=b, hysteresis=0.01 * c)
        compute = getattr(tuner, "compute", tuner)
        return SimpleNamespace(compute=compute, ctrl=tuner)
    return make_tuner


def is_vorn(contender: str) -> bool:
    return contender.startswith("vorn")


def applies(contender: str, shape) -> bool:
    return contender != "simple-pid" or int(np.prod(shape)) <= SIMPLE_PID_MAX


def gains(shape, rng):
    return [rng.uniform(0.1, 2.0, size=shape) for _ in range(3)]


def make(factory, g, extra=()):
    """A fresh controller with its own copies of the gains (some laws update kp in place)."""
    return factory(*[a.copy() for a in g], *extra)


# --------------------------------------------------------------------------- verification


def verify(table, seed: int) -> dict:
    """Every peer against vorn, over several calls on a small random input."""
    rng = np.random.default_rng(seed)
    report = {}
    # 4100 spans two of the numba adaptive peer's column blocks, the last one partial.
    shapes = {"PIDController": (600,), "PIDControllerXd": (5, 7), "AdaptiveController": (4100,),
              "PID": (600,), "PID options": (600,), "RelayTuner": (600,)}
    for controller, contenders in table.items():
        shape = shapes[controller]
        g = gains(shape, rng)
        # A large learning rate so that some adaptive steps clip and some do not.
        extra = (0.05, 0.1) if controller == "AdaptiveController" else ()
        dts = (0.01, 0.02, 0.0, 0.005, 0.01, 0.01, 0.03)
        if controller.startswith("PID") or controller == "RelayTuner":
            dts = tuple(d for d in dts if d > 0)  # vorn.PID and the tuner refuse dt <= 0
        steps = [(rng.normal(0, 5, shape), rng.normal(0, 5, shape), dt) for dt in dts]
        for peer, factory in contenders.items():
            if peer == "vorn":
                continue
            # simple-pid rejects dt=0.
            use = [s for s in steps if s[2] > 0] if peer == "simple-pid" else steps
            ref = make(contenders["vorn"], g, extra)
            other = make(factory, g, extra)
            exact = True
            for t, c, dt in use:
                a = ref.compute(t, c, dt)
                b = other.compute(t, c, dt)
                same = a.shape == b.shape and a.dtype == b.dtype
                ok = same and (np.array_equal(a, b) if peer in ("numpy", "base") or is_vorn(peer)
                               else np.allclose(a, b, rtol=1e-9, atol=1e-12))
                if not ok:
                    sys.exit(f"verification failed: {peer} disagrees with vorn on {controller} "
                             f"{fmt_shape(shape)} at dt={dt}: {describe(a, b)}")
                exact = exact and np.array_equal(a, b)
            report[f"{controller}/{peer}"] = "bit-identical" if exact else "allclose"
    return report


def describe(a, b) -> str:
    if a.shape != b.shape or a.dtype != b.dtype:
        return f"shapes {a.shape}/{b.shape}, dtypes {a.dtype}/{b.dtype}"
    bad = np.flatnonzero(~np.isclose(a, b, rtol=1e-9, atol=1e-12))
    if not bad.size:
        bad = np.flatnonzero(a != b)
    k = tuple(int(i) for i in np.unravel_index(bad[0], a.shape))
    return f"{bad.size} elements differ, first at {k}: {float(a[k])!r} against {float(b[k])!r}"


# --------------------------------------------------------------------------- timing


def time_batch(fn, t, c, calls: int) -> float:
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(t, c, DT)
    return time.perf_counter() - t0


def calibrate(fn, t, c, min_time: float) -> int:
    """Calls per sample, so that one sample lasts at least min_time."""
    calls = 1
    while True:
        elapsed = time_batch(fn, t, c, calls)
        if elapsed >= min_time or calls >= 1 << 22:
            return calls
        calls = max(calls * 2, int(calls * min_time / max(elapsed, 1e-9) * 1.2))


def traced_peak(fn, t, c) -> int:
    """Peak bytes traced (tracemalloc sees NumPy's data allocations) during one call."""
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
    return peak


def bench_size(contenders, controller, shape, args, rng) -> dict:
    g = gains(shape, rng)
    t = rng.normal(0.0, 1.0, shape)
    c = rng.normal(0.0, 1.0, shape)
    names = [n for n in contenders if applies(n, shape)]
    fns, calls = {}, {}
    for name in names:
        fn = make(contenders[name], g).compute
        for _ in range(2):  # warm caches and any lazy set-up (numba is compiled by verify())
            fn(t, c, DT)
        fns[name] = fn
        calls[name] = args.repeat or calibrate(fn, t, c, args.min_time)
    samples = {name: [] for name in names}
    cpu = {name: 0.0 for name in names}  # CPU time of all threads: shows who uses several
    flt = {name: 0 for name in names}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(args.rounds):
            # Rotate who goes first so no contender always runs right after another one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                f0, p0 = faults(), time.process_time()
                batch = time_batch(fns[name], t, c, calls[name])
                cpu[name] += time.process_time() - p0
                flt[name] += faults() - f0
                samples[name].append(batch / calls[name])
    finally:
        if gc_was:
            gc.enable()
    out = {}
    for name, s in samples.items():
        total_calls = calls[name] * len(s)
        out[name] = {"median_s": statistics.median(s), "min_s": min(s), "samples": len(s),
                     "rounds_s": s,
                     "calls_per_sample": calls[name],
                     "cpu_over_wall": cpu[name] / max(sum(s) * calls[name], 1e-12),
                     "faults_per_call": flt[name] / total_calls,
                     # process_time ticks coarsely: judged only on samples long enough to tell
                     "threaded": cpu[name] > 1.3 * sum(s) * calls[name] > 0.05 * 1.3,
                     "peak_bytes_per_call": traced_peak(fns[name], t, c)}
    return out


def same_controller_threads(shape, args, rng) -> list[float] | None:
    """Per-round ratios of one vorn.PID controller's time with `args.threads` threads to its
    time with one, the count switched between batches. One controller, so one placement of its
    memory: two controllers differ by several per cent at some sizes (4 KiB aliasing between
    their arrays and the inputs) even where both run on one thread."""
    try:
        from vorn import PID
    except ImportError:
        return None
    g = gains(shape, rng)
    t = rng.normal(0.0, 1.0, shape)
    c = rng.normal(0.0, 1.0, shape)
    pid = PID(*g, threads=1)
    fn = pid.__call__
    for _ in range(2):
        fn(t, c, DT)
    calls = args.repeat or calibrate(fn, t, c, args.min_time)
    out = []
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(args.rounds):
            pair = {}
            for k in ((1, args.threads) if r % 2 == 0 else (args.threads, 1)):
                pid.threads = k
                pair[k] = time_batch(fn, t, c, calls)
            out.append(pair[args.threads] / pair[1])
    finally:
        if gc_was:
            gc.enable()
    return out


def ratios(times: dict) -> dict:
    """vorn contender / peer for every pair, and between vorn's thread counts."""
    out = {}
    for v in (n for n in times if is_vorn(n)):
        for p in times:
            if p != v and (not is_vorn(p) or p == "vorn"):
                out[f"{v}/{p}"] = times[v]["median_s"] / times[p]["median_s"]
    return out


# --------------------------------------------------------------------------- resident memory


RESIDENT_MMAP_THRESHOLD = 1 << 16


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_child(spec: str) -> int:
    """In a fresh interpreter: the resident memory a controller keeps between calls."""
    controller, contender, n, threads = spec.split(":")
    n = int(n)
    # Every large block its own mapping, returned when freed: RSS then counts live memory only.
    libc = ctypes.CDLL("libc.so.6")
    libc.mallopt(-3, RESIDENT_MMAP_THRESHOLD)  # M_MMAP_THRESHOLD
    args = argparse.Namespace(threads=int(threads))
    factory = build_contenders(args)[controller][contender]
    rng = np.random.default_rng(1)
    # Compile and set up lazily created state on a small instance first.
    shape = (n,) if controller != "PIDControllerXd" else (int(round(n ** 0.5)),) * 2
    tiny = (8,) if len(shape) == 1 else (2, 4)
    small = make(factory, gains(tiny, rng))
    small.compute(np.ones(tiny), np.zeros(tiny), DT)
    del small
    g = gains(shape, rng)
    t, c = rng.normal(size=shape), rng.normal(size=shape)
    gc.collect()
    before = rss_bytes()
    ctrl = make(factory, g)
    for _ in range(3):
        ctrl.compute(t, c, DT)
    gc.collect()
    kept = rss_bytes() - before
    print(json.dumps({"kept_bytes": kept, "shape": list(shape)}))
    return 0


def measure_resident(table, n: int, threads: int) -> dict:
    out = {}
    for controller, contenders in table.items():
        if controller in ("PID options", "RelayTuner"):
            continue  # the state is vorn.PID's, whatever the options; the tuner's is small
        for contender in contenders:
            if contender in ("simple-pid", "base") or contender.startswith("vorn x"):
                continue
            spec = f"{controller}:{contender}:{n}:{threads}"
            res = subprocess.run([sys.executable, "-P", str(Path(__file__).resolve()),
                                  "--resident-child", spec],
                                 capture_output=True, text=True, cwd=HERE)
            if res.returncode != 0:
                note(f"resident memory of {contender} {controller} not measured: "
                     f"{res.stderr.strip().splitlines()[-1] if res.stderr.strip() else '?'}")
                continue
            doc = json.loads(res.stdout.strip().splitlines()[-1])
            out.setdefault(controller, {})[contender] = doc["kept_bytes"]
            print(f"  {controller} {contender}: {fmt_bytes(doc['kept_bytes'])}", flush=True)
    return out


# --------------------------------------------------------------------------- bandwidth


# The bytes a call must move per element: every array the law reads or writes, once each, in
# the bench's setting (per-element gains). PIDController(Xd): target, current, the three gains,
# integral and previous error read; output, integral, previous error written. Adaptive: the
# same plus the window of 10 errors, read and written, and kp written. vorn.PID: target,
# current, three gains, integral and last measurement read; the new integral, last measurement,
# last error, derivative state and output written.
BYTES_PER_ELEMENT = {"PIDController": 80, "PIDControllerXd": 80, "AdaptiveController": 248,
                     "PID": 96, "RelayTuner": 112}
TRIAD_SOURCE = HERE / "triad.c"


def load_triad(tmp: Path):
    """benchmarks/triad.c built by the system's C compiler, or None with a note."""
    import shlex
    import sysconfig

    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    lib = tmp / "triad.so"
    cmd = [*cc, "-O2", "-fPIC", "-shared", "-pthread", str(TRIAD_SOURCE), "-o", str(lib)]
    try:
        subprocess.run(cmd, check=True, capture_output=True, text=True)
        triad = ctypes.CDLL(str(lib))
    except (OSError, subprocess.CalledProcessError) as exc:
        note(f"the triad was not built ({exc}); no bandwidth reference")
        return None
    triad.triad.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_double, ctypes.c_size_t,
                                                    ctypes.c_int, ctypes.c_int]
    triad.triad.restype = ctypes.c_int
    return triad


def measure_bandwidth(results, n: int, args) -> dict:
    """A STREAM-like triad (24 bytes per element: two reads, one write; a plain store's
    write-allocate read not counted) with plain and non-temporal stores on 1 and T threads, and
    each vorn contender's bytes per second at n elements, from its median time."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        lib = load_triad(Path(tmp))
        if lib is None:
            return {}
        a, b, c = np.zeros(n), np.ones(n), np.full(n, 2.0)
        ptrs = [x.ctypes.data for x in (a, b, c)]
        cases = {(streamed, threads): f"triad {'non-temporal' if streamed else 'plain'} "
                 f"x{threads}" for streamed in (0, 1) for threads in sorted({1, args.threads})}
        if not lib.triad_streams():
            cases = {k: v for k, v in cases.items() if k[0] == 0}
            note("no non-temporal stores on this processor's build of the triad")
        samples = {k: [] for k in cases}
        for (streamed, threads) in cases:  # warm: pages touched, threads started once
            lib.triad(*ptrs, 3.0, n, streamed, threads)
        for _ in range(args.rounds):
            for (streamed, threads) in cases:
                t0 = time.perf_counter()
                for _ in range(10):
                    lib.triad(*ptrs, 3.0, n, streamed, threads)
                samples[(streamed, threads)].append((time.perf_counter() - t0) / 10)
    out = {"n": n, "triad_bytes_per_s": {cases[k]: 24 * n / statistics.median(v)
                                         for k, v in samples.items()},
           "vorn_bytes_per_s": {}}
    for r in results:
        if r["elements"] != n or r["controller"] not in BYTES_PER_ELEMENT:
            continue
        for name, t in r["times"].items():
            if is_vorn(name):
                out["vorn_bytes_per_s"][f"{r['controller']} {name}"] = (
                    BYTES_PER_ELEMENT[r["controller"]] * n / t["median_s"])
    return out


# --------------------------------------------------------------------------- imports


IMPORT_SNIPPET = ("import time\n{pre}t0 = time.perf_counter()\nimport {mod}\n"
                  "print(time.perf_counter() - t0)\n")
IMPORT_CASES = {
    "numpy": ("", "numpy"),
    "vorn.native_pid": ("", "vorn.native_pid"),  # NumPy's import included
    # the extension's own share, NumPy already loaded: the difference of the two above
    # is smaller than their run-to-run noise
    "vorn.native_pid after numpy": ("import numpy\n", "vorn.native_pid"),
    "vorn._pid after numpy": ("import numpy\n", "vorn._pid"),
}


def measure_imports(runs: int) -> dict:
    """Median import time, each sample in a fresh interpreter (-P: no cwd on sys.path)."""
    cases = {case: v for case, v in IMPORT_CASES.items()
             if native_pid is not None or "native_pid" not in v[1]}
    samples = {case: [] for case in cases}
    for _ in range(runs):
        for case, (pre, mod) in cases.items():  # alternate, so drift hits all
            res = subprocess.run(
                [sys.executable, "-P", "-c", IMPORT_SNIPPET.format(pre=pre, mod=mod)],
                capture_output=True, text=True, check=True, cwd=HERE)
            samples[case].append(float(res.stdout.strip()))
    return {case: {"median_s": statistics.median(s), "samples": len(s)}
            for case, s in samples.items()}


# --------------------------------------------------------------------------- output


def fmt_time(s: float | None) -> str:
    if s is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_bytes(b: float) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b:.0f} B"


def fmt_faults(f: float) -> str:
    return f"{f:.0f}" if f >= 10 or f == 0 else f"{f:.2g}"


def fmt_shape(shape) -> str:
    return "x".join(str(d) for d in shape)


def main_ratios(controller: str, present: list[str]) -> list[tuple[str, str]]:
    """The ratios shown in the tables: each vorn contender against numba, NumPy and the rest."""
    vorns = [p for p in present if is_vorn(p)]
    others = [p for p in present if not is_vorn(p)]
    pairs = [(v, p) for v in vorns for p in others
             if not (v == "vorn" and p == "numba-prange")]
    pairs += [(v, "vorn") for v in vorns if v != "vorn"]
    return pairs


def tables(results: list[dict]) -> dict[str, dict]:
    """Per controller: the contenders present and the rows, for the terminal and markdown."""
    out = {}
    for controller in CONTROLLERS:
        rows = [r for r in results if r["controller"] == controller]
        if not rows:
            continue
        present = []
        for r in rows:
            present += [n for n in r["times"] if n not in present]
        out[controller] = {"rows": rows, "present": present,
                           "pairs": main_ratios(controller, present)}
    return out


def table_lines(controller: str, spec: dict, markdown: bool) -> list[str]:
    present, pairs = spec["present"], spec["pairs"]
    who = " / ".join(present)
    head = (["size"] + list(present) + [f"{v} ÷ {p}" for v, p in pairs]
            + [f"faults/call ({who})", f"peak/call ({who})"])
    body = []
    for r in spec["rows"]:
        times, rat = r["times"], r["ratios"]
        line = [fmt_shape(r["shape"])]
        line += [fmt_time(times[n]["median_s"]) if n in times else "" for n in present]
        line += [f"{rat[f'{v}/{p}']:.3g}" if f"{v}/{p}" in rat else "" for v, p in pairs]
        line.append(" / ".join(fmt_faults(times[n]["faults_per_call"]) if n in times else "-"
                               for n in present))
        line.append(" / ".join(fmt_bytes(times[n]["peak_bytes_per_call"]) if n in times
                               else "-" for n in present))
        body.append(line)
    if markdown:
        return (["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
                + ["| " + " | ".join(line) + " |" for line in body])
    widths = [max(len(row[i]) for row in [head] + body) for i in range(len(head))]
    return ["  " + "  ".join(cell.rjust(w) for cell, w in zip(row, widths, strict=True))
            for row in [head] + body]


def print_tables(results: list[dict]) -> None:
    for controller, spec in tables(results).items():
        print(f"\n{controller}  (median time per call; ratio < 1: vorn faster; faults and "
              "traced peak memory per call)")
        for line in table_lines(controller, spec, markdown=False):
            print(line)


# The goals of the performance work, checked on every run: (controller, elements, ratio, at most).
GOALS = (
    ("PIDController", 6, "vorn/numba", 0.25),
    ("AdaptiveController", 6, "vorn/numba", 0.3),
    ("PIDController", 1_000_000, "vorn/numba", 0.95),
    ("PIDControllerXd", 1_000_000, "vorn/numba", 0.95),
    ("AdaptiveController", 1_000_000, "vorn/numba", 1.0),
    ("PID", 6, "vorn/numba", 0.3),
    ("PID", 1_000_000, "vorn/numba", 1.0),
    ("PID", 1_000_000, "vorn xT/numba", 0.35),
    ("PID", 1_000_000, "vorn xT/numba-prange", 1.0),
) + tuple(("RelayTuner", n, "vorn/numba", 1.0) for n in SWEEP)


def check_goals(results: list[dict], threads: int) -> list[dict]:
    out = []
    by = {(r["controller"], r["elements"]): r for r in results}
    for controller, n, key, limit in GOALS:
        key = key.replace("xT", f"x{threads}")
        r = by.get((controller, n))
        if r is None or key not in r["ratios"]:
            continue
        got = r["ratios"][key]
        out.append({"controller": controller, "elements": n, "ratio": key, "at_most": limit,
                    "measured": got, "met": got <= limit})
    # "Never slower than one thread", judged on one controller with its thread count switched
    # between batches (same_controller_threads). Below the size from which threads start both
    # counts run the same code and the ratio is 1 give or take the machine's noise, so slower
    # means slower in most rounds: the lower quartile of the per-round ratios above 1.
    # The tuner costs no more per call than vorn.PID (both on one thread, same sizes).
    for r in results:
        if r["controller"] == "RelayTuner" and (("PID", r["elements"]) in by):
            got = r["times"]["vorn"]["median_s"] / by[("PID", r["elements"])]["times"]["vorn"][
                "median_s"]
            out.append({"controller": "RelayTuner", "elements": r["elements"],
                        "ratio": "vorn/vorn.PID", "at_most": 1.0, "measured": got,
                        "met": got <= 1.0})
    vt = f"vorn x{threads}/vorn"
    worst = []
    for r in results:
        paired = r.get("same_controller_thread_ratios")
        if r["controller"] == "PID" and paired:
            low = statistics.quantiles(paired, n=4)[0] if len(paired) > 1 else paired[0]
            worst.append((low, statistics.median(paired), r["elements"]))
    if worst:
        low, got, n = max(worst)
        out.append({"controller": "PID", "elements": n,
                    "ratio": vt + " (worst size, one controller; lower quartile of the rounds)",
                    "at_most": 1.0, "measured": round(low, 3), "median": round(got, 3),
                    "met": low <= 1.0})
    return out


def machine_info(threads: int) -> dict:
    cpu = platform.processor() or platform.machine()
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                info.setdefault(key.strip(), value.strip())
                if not line.strip():
                    break  # the first processor is enough
    except OSError:
        pass
    if info.get("model name"):
        cpu = info["model name"]
        if info.get("cpu family") and info.get("model"):  # virtual machines often say little
            cpu += f" (family {info['cpu family']}, model {info['model']})"
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return {
        "cpu_model": cpu,
        "cpu_count": os.cpu_count(),
        "usable_cores": usable,
        "threads": threads,
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "vorn": version_of("vorn"),
        "numba": version_of("numba"),
        "simple-pid": version_of("simple-pid"),
    }


def machine_line(m: dict) -> str:
    versions = ", ".join(f"{k} {m[k]}" for k in ("python", "numpy", "numba", "simple-pid", "vorn")
                         if m.get(k))
    return (f"{m['cpu_model']}, {m['usable_cores']} of {m['cpu_count']} cores usable, "
            f"threads={m['threads']}; {versions}")


def draw(controller: str, spec: dict, ax_time, ax_ratio) -> None:
    """One controller's times per call and its ratios to numba, against the size."""
    rows = spec["rows"]
    for name in spec["present"]:
        pts = [(r["elements"], r["times"][name]["median_s"]) for r in rows if name in r["times"]]
        if pts:
            xs, ys = zip(*pts, strict=True)
            ax_time.plot(xs, ys, marker="o", label=name)
    ax_time.set_xscale("log")
    ax_time.set_yscale("log")
    ax_time.set_title(controller)
    ax_time.set_xlabel("elements per call")
    ax_time.set_ylabel("median time per call [s]")
    ax_time.grid(True, which="both", alpha=0.3)
    ax_time.legend(fontsize=8)
    for v, p in spec["pairs"]:
        if p in ("numpy", "simple-pid"):
            continue  # far off the scale of the others
        key = f"{v}/{p}"
        pts = [(r["elements"], r["ratios"][key]) for r in rows if key in r["ratios"]]
        if pts:
            xs, ys = zip(*pts, strict=True)
            ax_ratio.plot(xs, ys, marker="o", label=f"{v} ÷ {p}")
    ax_ratio.axhline(1.0, color="grey", lw=0.8)
    ax_ratio.set_xscale("log")
    ax_ratio.set_xlabel("elements per call")
    ax_ratio.set_ylabel("time ratio (< 1: vorn faster)")
    ax_ratio.grid(True, which="both", alpha=0.3)
    ax_ratio.legend(fontsize=8)


def plot(results: list[dict], machine: dict, path: Path, controller: str | None = None) -> None:
    """Every controller side by side, or the one given, readable at a page's width."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    specs = tables(results)
    if controller is not None:
        specs = {controller: specs[controller]}
        fig, axes = plt.subplots(1, 2, figsize=(10.0, 4.0), squeeze=False)
        draw(controller, specs[controller], axes[0][0], axes[0][1])
    else:
        fig, axes = plt.subplots(2, len(specs), figsize=(5.0 * len(specs), 8.0), squeeze=False)
        for col, (name, spec) in enumerate(specs.items()):
            draw(name, spec, axes[0][col], axes[1][col])
        fig.suptitle(machine_line(machine), fontsize=9)  # a lone controller's page says it
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def bandwidth_lines(bandwidth: dict) -> list[str]:
    if not bandwidth:
        return []
    rows = {**bandwidth["triad_bytes_per_s"], **bandwidth["vorn_bytes_per_s"]}
    best = max(bandwidth["triad_bytes_per_s"].values())
    lines = [f"Memory bandwidth at {bandwidth['n']:,} elements: the bytes each call must move "
             "per second, against a STREAM-like triad in the same run:", "",
             "| | GB/s | ÷ the best triad |", "|---|---|---|"]
    lines += [f"| {k} | {v / 1e9:.3g} | {v / best:.2f} |" for k, v in rows.items()]
    return lines + [""]


def write_markdown(path: Path, results, machine, allocator, resident, goals,
                   bandwidth=None) -> None:
    lines = [f"Machine: {machine_line(machine)}. Allocator: {allocator}.", ""]
    for controller, spec in tables(results).items():
        lines += [f"`{controller}`", ""] + table_lines(controller, spec, markdown=True) + [""]
    if resident:
        lines += ["Resident memory kept between calls:", "",
                  "| controller | " + " | ".join(sorted({k for v in resident.values()
                                                           for k in v})) + " |"]
        names = sorted({k for v in resident.values() for k in v})
        lines += ["|---|" + "---|" * len(names)]
        for controller, per in resident.items():
            lines.append(f"| `{controller}` | " + " | ".join(
                fmt_bytes(per[n]) if n in per else "" for n in names) + " |")
        lines.append("")
    lines += bandwidth_lines(bandwidth or {})
    if goals:
        lines += ["| goal | at most | measured | met |", "|---|---|---|---|"]
        lines += [f"| `{g['controller']}` n={g['elements']}: {g['ratio']} | {g['at_most']} | "
                  f"{g['measured']:.3g} | {'yes' if g['met'] else 'no'} |" for g in goals]
        lines.append("")
    path.write_text("\n".join(lines))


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
                one.append(int(float(item.replace("_", ""))))
        except ValueError:
            raise argparse.ArgumentTypeError(f"bad size {item!r}: use N or MxN") from None
    return one, two


def parse_args(argv=None):
    ap = argparse.ArgumentParser(
        description="Time vorn's controllers against NumPy-by-hand, numba and simple-pid "
                    "versions of the same laws, interleaved round by round in one process.",
    )
    ap.add_argument("--sizes", type=parse_sizes, default=None,
                    help="comma list; N is a 1-d size, MxN a 2-d size for PIDControllerXd "
                         "(default: 1,6,64,1024,8192,65536,262144,1e6 and 2-d shapes of about "
                         "those sizes)")
    ap.add_argument("--controllers", default=",".join(CONTROLLERS),
                    help="comma list of controllers to time (default: all)")
    ap.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                    help="threads of vorn.PID's threaded contender and of numba's prange "
                         "(default: min(4, cores) = %(default)s)")
    ap.add_argument("--rounds", type=int, default=21,
                    help="interleaved rounds; each gives every contender one sample "
                         "(default %(default)s)")
    ap.add_argument("--repeat", type=int, default=0,
                    help="calls per sample (0: calibrate each contender to --min-time)")
    ap.add_argument("--min-time", type=float, default=0.02,
                    help="seconds one sample lasts at least when --repeat is 0 "
                         "(default %(default)s)")
    ap.add_argument("--allocator", choices=("warm", "default"), default="warm",
                    help="warm: keep freed memory in the process for every contender (default); "
                         "default: glibc's own thresholds")
    ap.add_argument("--quick", action="store_true",
                    help="tiny sizes, 1 round of 1 call, few import runs: a smoke run")
    ap.add_argument("--memory-n", type=int, default=1_000_000,
                    help="elements for the resident-memory measurement (0: skip; default "
                         "%(default)s)")
    ap.add_argument("--import-runs", type=int, default=15,
                    help="fresh interpreters per module for the import time (0: skip; default "
                         "%(default)s)")
    ap.add_argument("--seed", type=int, default=12345, help="seed of the random inputs")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON,
                    help="where to write the results (default benchmarks/results.json)")
    ap.add_argument("--markdown", type=Path, default=None, metavar="FILE.md",
                    help="also write the tables as markdown (for the README)")
    ap.add_argument("--plot", type=Path, default=None, metavar="FILE.png",
                    help="also draw log-log charts of time and ratio against size (matplotlib)")
    ap.add_argument("--baseline-so", type=Path, default=None, metavar="FILE.so",
                    help="another build of vorn.native_pid, timed as the peer `base` (to compare "
                         "a change with the build before it in one interleaved run)")
    ap.add_argument("--baseline-pid-so", type=Path, default=None, metavar="FILE.so",
                    help="another build of vorn._pid, timed as vorn.PID's peer `base`")
    ap.add_argument("--resident-child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.quick:
        args.rounds, args.repeat, args.import_runs = 1, 1, 1
        args.memory_n = min(args.memory_n, 1000)
        if args.sizes is None:
            args.sizes = (list(QUICK_SIZES_1D), list(QUICK_SIZES_XD))
    if args.sizes is None:
        args.sizes = (list(SWEEP), list(SWEEP_XD))
    args.controllers = [c.strip() for c in args.controllers.split(",") if c.strip()]
    bad = [c for c in args.controllers if c not in CONTROLLERS]
    if bad:
        ap.error(f"unknown controller(s) {bad}; choose from {list(CONTROLLERS)}")
    if args.rounds < 1 or args.repeat < 0 or args.threads < 1:
        ap.error("--rounds and --threads must be >= 1 and --repeat >= 0")
    return args


def version_of(dist: str) -> str | None:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.resident_child:
        return resident_child(args.resident_child)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError as exc:
            print(f"error: --plot needs matplotlib, which is not importable ({exc}); "
                  "install it (pip install matplotlib) or drop --plot", file=sys.stderr)
            return 2
    started = time.perf_counter()
    allocator = warm_allocator(args.allocator)
    machine = machine_info(args.threads)
    print(f"machine: {machine_line(machine)}\nallocator: {allocator}", flush=True)

    table = {c: v for c, v in build_contenders(args).items() if c in args.controllers}
    print("verifying peers against vorn ...", flush=True)
    verification = verify(table, args.seed)
    for key, verdict in verification.items():
        print(f"  {key}: {verdict}")

    rng = np.random.default_rng(args.seed + 1)
    sizes_1d, sizes_xd = args.sizes
    plan = []
    for controller in table:
        sizes = sizes_xd if controller == "PIDControllerXd" else [(n,) for n in sizes_1d]
        if controller == "PID options":
            sizes = [s for s in sizes if s[0] in OPTION_SIZES] or sizes
        plan += [(controller, tuple(s)) for s in sizes]
    if "simple-pid" in {c for v in table.values() for c in v} and any(
            int(np.prod(s)) > SIMPLE_PID_MAX for _, s in plan):
        note(f"simple-pid is timed only up to {SIMPLE_PID_MAX} elements and has no adaptive law")

    results = []
    for i, (controller, shape) in enumerate(plan, 1):
        t0 = time.perf_counter()
        print(f"[{i}/{len(plan)}] {controller} {fmt_shape(shape)} ...", end=" ", flush=True)
        times = bench_size(table[controller], controller, shape, args, rng)
        results.append({"controller": controller, "shape": list(shape),
                        "elements": int(np.prod(shape)), "times": times,
                        "ratios": ratios(times)})
        if controller == "PID" and f"vorn x{args.threads}" in times:
            paired = same_controller_threads(shape, args, rng)
            if paired:
                results[-1]["same_controller_thread_ratios"] = paired
        elapsed = time.perf_counter() - started
        print(f"{time.perf_counter() - t0:.1f} s (total {elapsed:.0f} s)", flush=True)
    print_tables(results)

    resident = {}
    if args.memory_n > 0:
        print(f"\nresident memory kept between calls at n = {args.memory_n} (fresh interpreters):",
              flush=True)
        resident = measure_resident(table, args.memory_n, args.threads)

    bandwidth = {}
    if any(r["elements"] == 1_000_000 for r in results):
        bandwidth = measure_bandwidth(results, 1_000_000, args)
    elif args.quick and results:
        bandwidth = measure_bandwidth(results, results[-1]["elements"], args)
    if bandwidth:
        print(f"\nmemory bandwidth at n = {bandwidth['n']} (bytes moved per second):")
        for k, v in {**bandwidth["triad_bytes_per_s"], **bandwidth["vorn_bytes_per_s"]}.items():
            print(f"  {k}: {v / 1e9:.3g} GB/s")

    goals = check_goals(results, args.threads)
    if goals:
        print("\ngoals (ratio of median times, at most):")
        for g in goals:
            print(f"  {g['controller']} n={g['elements']}: {g['ratio']} = {g['measured']:.3g} "
                  f"(at most {g['at_most']}): {'met' if g['met'] else 'NOT met'}")

    imports = {}
    if args.import_runs > 0:
        imports = measure_imports(args.import_runs)
        print(f"\nimport time (fresh interpreter, median of {args.import_runs}): "
              + ", ".join(f"import {case} {fmt_time(v['median_s'])}"
                          for case, v in imports.items()))

    doc = {"machine": machine, "allocator": allocator,
           "settings": {"rounds": args.rounds, "repeat": args.repeat, "min_time_s": args.min_time,
                        "dt": DT, "quick": args.quick, "seed": args.seed,
                        "threads": args.threads},
           "verification": verification, "results": results, "resident_bytes": resident,
           "resident_n": args.memory_n, "bandwidth": bandwidth, "goals": goals,
           "import_time": imports, "notes": NOTES,
           "duration_s": time.perf_counter() - started}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(doc, indent=2) + "\n")
    print(f"\nwrote {args.json}")
    if args.markdown is not None:
        write_markdown(args.markdown, results, machine, allocator, resident, goals, bandwidth)
        print(f"wrote {args.markdown}")
    if args.plot is not None:
        plot(results, machine, args.plot)
        print(f"wrote {args.plot}")
    print(f"done in {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
