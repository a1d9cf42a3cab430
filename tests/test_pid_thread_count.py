"""vorn.PID's thread pool: results do not depend on the thread count, the count can be capped,
and memory the kernel uses without the interpreter lock stays valid."""
import ctypes
import os
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

from vorn import PID

from conftest import SAFE_PATH
from models import assert_same_bits

# Sizes around the pool's 8192-element chunks, the 256-element kernel blocks and the sizes
# from which two and three threads run.
SIZES = [1, 255, 257, 8191, 8193, 196607, 196608, 300_001]
OPTIONS = [
    {},
    {"anti_windup": "back_calculation", "derivative_filter": 0.05, "setpoint_weight": 0.5},
    {"anti_windup": "none", "derivative": "error", "integral_limits": (-0.1, 0.2)},
]


def inputs(n, seed=1):
    rng = np.random.default_rng(seed)
    t, c = rng.normal(size=n), rng.normal(size=n)
    # NaN, inf and signed zeros travel through every chunk.
    specials = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e308, 5e-324]
    for k, v in zip(range(0, n, max(1, n // 7)), specials, strict=False):
        t[k] = v
    return t, c


def run(n, threads, options, steps=3):
    pid = PID(2.0, 0.5, 0.1, shape=n, output_limits=(-1.5, 1.5), threads=threads, **options)
    outs = []
    for k in range(steps):
        t, c = inputs(n, seed=k)
        outs.append(pid(t, c, 0.01))
    state = [pid.integral, pid.last_measurement, pid.last_error, pid.derivative_state,
             *pid.components]
    return outs, state


@pytest.mark.parametrize("options", OPTIONS, ids=["default", "back-weighted", "none-error"])
@pytest.mark.parametrize("n", SIZES)
def test_results_are_bit_identical_for_every_thread_count(n, options):
    want = run(n, 1, options)
    for threads in (2, 3, 4, 8):
        got = run(n, threads, options)
        for a, b in zip(want[0] + want[1], got[0] + got[1], strict=True):
            assert a.tobytes() == b.tobytes(), f"threads={threads}"


def test_per_element_gains_and_broadcast_inputs_too():
    n = 200_000
    kp = np.linspace(0.5, 2.0, n)
    got = []
    for threads in (1, 4):
        pid = PID(kp, 0.5, 0.1, output_limits=(-1.0, 1.0), threads=threads)
        t, c = inputs(n)
        got.append([pid(1.0, c, 0.01), pid(t, 0.25, 0.02), pid.integral])
    for a, b in zip(*got, strict=True):
        assert a.tobytes() == b.tobytes()


# <fenv.h> on x86-64 and aarch64 glibc.
ROUNDING = {"downward": (0x400, 0x800000), "upward": (0x800, 0x400000),
            "toward_zero": (0xC00, 0xC00000)}


@pytest.fixture
def fesetround():
    """Sets the calling thread's rounding mode by name; None puts the test's initial one back."""
    libc = ctypes.CDLL(None)
    x86 = os.uname().machine in ("x86_64", "AMD64")
    old = libc.fegetround()

    def set_mode(name):
        assert libc.fesetround(old if name is None else ROUNDING[name][0 if x86 else 1]) == 0

    yield set_mode
    libc.fesetround(old)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="threads need two processors")
@pytest.mark.parametrize("mode", list(ROUNDING))
def test_workers_compute_in_the_callers_rounding_mode(fesetround, mode):
    # Under fesetround every thread count gives the bits of one thread in that mode; a worker
    # that kept its own mode (round to nearest) would differ in the chunks it ran.
    n = 300_000
    kw = {"kp": 1.3, "ki": 0.7, "kd": 0.11, "shape": n, "derivative_filter": 0.03,
          "anti_windup": "back_calculation", "output_limits": (-1.5, 1.5)}
    rng = np.random.default_rng(5)
    steps = [rng.normal(size=(2, n)) for _ in range(3)]

    def run(threads):
        pid = PID(**kw, threads=threads)
        return [pid(t, c, 0.01) for t, c in steps] + [pid.integral, pid.derivative_state]

    # Made in round to nearest first: a new thread would inherit the mode of the one making it.
    nearest = run(4)
    fesetround(mode)
    got = {threads: run(threads) for threads in (1, 2, 4)}
    fesetround(None)
    for threads in (2, 4):
        for a, b in zip(got[threads], got[1], strict=True):
            assert_same_bits(a, b, f"threads={threads}")
    # The mode matters for these inputs, so the comparison above can tell.
    assert any(a.tobytes() != b.tobytes() for a, b in zip(got[1], nearest, strict=True))


def run_child(code, **env):
    out = subprocess.run([sys.executable, *SAFE_PATH, "-c", textwrap.dedent(code)],
                         capture_output=True,
                         text=True, timeout=120, env={**os.environ, **env})
    assert out.returncode == 0, out.stderr
    return out.stdout


# The threads a call starts show up as the process's thread count while it runs.
COUNT_THREADS = """
    import os, numpy as np
    from vorn import PID
    pid = PID(1.0, 0.5, shape=2_000_000, threads=THREADS)
    t = np.ones(2_000_000)
    for _ in range(3):
        pid(t, 0.0, 0.01)
    print(len(os.listdir("/proc/self/task")))
"""


def pool_cap():
    """The pool's cap as the docstrings quote it (from the constant), and the guide too."""
    cap = int(re.search(r"the pool's cap of (\d+)", PID.__doc__)[1])
    assert f"the pool's cap of {cap}," in PID.threads.__doc__
    guide = (Path(__file__).parents[1] / "docs" / "guide" / "pid.md").read_text()
    assert f"smallest of that count, {cap} (the size of the worker pool)" in guide
    return cap


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_vorn_threads_caps_the_count():
    base = int(run_child(COUNT_THREADS.replace("THREADS", "1")))
    assert int(run_child(COUNT_THREADS.replace("THREADS", "4"), VORN_THREADS="1")) == base
    assert int(run_child(COUNT_THREADS.replace("THREADS", "4"), VORN_THREADS="2")) == base + 1
    assert int(run_child(COUNT_THREADS.replace("THREADS", "3"))) == base + 2
    # Any count: at most the pool's cap, the processors and 2e6 / 65536 elements per thread.
    cap = pool_cap()
    used = min(cap, len(os.sched_getaffinity(0)), 2_000_000 // 65536)
    assert int(run_child(COUNT_THREADS.replace("THREADS", "5000"))) == base + used - 1
    assert int(run_child(COUNT_THREADS.replace("THREADS", "5000"), VORN_THREADS="5000")) == (
        base + used - 1)


def test_a_forked_child_gets_a_working_pool():
    code = """
        import os, numpy as np
        from vorn import PID
        n = 1_000_000
        pid = PID(1.0, 0.5, shape=n, threads=4)
        want = pid(np.ones(n), 0.0, 0.01)
        pid.reset()
        pid2 = PID(1.0, 0.5, shape=n, threads=4)
        pid_ = os.fork()
        if pid_ == 0:
            got = pid2(np.ones(n), 0.0, 0.01)
            os._exit(0 if got.tobytes() == want.tobytes() else 3)
        _, status = os.waitpid(pid_, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    assert run_child(code).strip() == "0"


def test_the_kernel_raises_no_floating_point_warnings():
    pid = PID(1.0, 1.0, 1.0, shape=300_000, threads=4, output_limits=(-1.0, 1.0))
    t = np.full(300_000, np.inf)
    t[::3] = np.nan
    with np.errstate(all="raise"):
        u = pid(t, np.full(300_000, 1e308), 5e-324)
        u = pid(t, -t, 1e-300)
    assert np.isnan(u).any()


def test_controllers_sharing_the_pool_at_once_match_a_sequential_run():
    # One call has the pool; the others run their chunks on their own thread meanwhile.
    n, steps = 400_000, 4
    t, c = inputs(n)

    def drive(pid, outs):
        for k in range(steps):
            outs.append(pid(t, c * k, 0.01))

    want = []
    drive(PID(1.5, 0.5, 0.05, shape=n, threads=4), want)
    results = [[] for _ in range(3)]
    workers = [threading.Thread(target=drive, args=(PID(1.5, 0.5, 0.05, shape=n, threads=4), r))
               for r in results]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for got in results:
        assert [a.tobytes() for a in got] == [a.tobytes() for a in want]
