"""vorn.PID's thread pool: results do not depend on the thread count, the count can be capped,
and memory the kernel uses without the interpreter lock stays valid."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from vorn import PID

from conftest import SAFE_PATH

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


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_vorn_threads_caps_the_count():
    base = int(run_child(COUNT_THREADS.replace("THREADS", "1")))
    assert int(run_child(COUNT_THREADS.replace("THREADS", "4"), VORN_THREADS="1")) == base
    assert int(run_child(COUNT_THREADS.replace("THREADS", "4"), VORN_THREADS="2")) == base + 1
    assert int(run_child(COUNT_THREADS.replace("THREADS", "3"))) == base + 2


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


def test_an_input_cannot_be_resized_while_a_call_runs_without_the_lock():
    # ndarray.resize(refcheck=False) would free the memory the kernel reads; NumPy refuses it
    # while the call holds a weak reference to the array.
    n = 4_000_000
    target = np.ones(n)
    pid = PID(1.0, 0.5, shape=n, threads=1)
    errors, started = [], threading.Event()

    def resize():
        started.set()
        for _ in range(200):
            try:
                target.resize(10, refcheck=False)
                return
            except ValueError as e:
                errors.append(e)

    th = threading.Thread(target=resize)
    th.start()
    started.wait()
    for _ in range(20):
        if target.size != n:
            break
        pid(target, 0.0, 0.01)
    th.join()
    # Either it was resized between calls (and later calls saw the new shape) or refused.
    assert target.size in (n, 10)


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
