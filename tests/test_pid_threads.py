"""One vorn.PID used from several threads at once.

Calls, resets, setters, reads, copies and pickles of one controller are serialised: no update is
lost, and no thread ever sees an array in which some elements are from before a step and others
from after it. Large calls run without the interpreter lock, so other Python threads run
meanwhile.
"""
import copy
import pickle
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest
from test_concurrency import tiny_switch_interval  # noqa: F401  (autouse: forced switches)

from vorn import PID

from conftest import SAFE_PATH

THREADS = 4
CALLS = 50
N = 200_000  # large enough for a call to run long without the interpreter lock


def run_threads(*targets):
    errors = []

    def guarded(fn):
        def body():
            try:
                fn()
            except BaseException as e:  # reported by the main thread
                errors.append(e)
        return body

    threads = [threading.Thread(target=guarded(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
        assert not t.is_alive(), "a thread is stuck"
    if errors:
        raise errors[0]


def uniform(a):
    return a.size == 0 or bool(np.all(a == a.flat[0]))


def counting_controller():
    # Each call adds exactly 1.0 to the integral of every element (small integers are exact).
    return PID(0.0, 1.0, shape=N, anti_windup="none")


def test_no_call_is_lost():
    pid = counting_controller()
    target, current = np.ones(N), np.zeros(N)

    def caller():
        for _ in range(CALLS):
            u = pid(target, current, 1.0)
            assert uniform(u)

    run_threads(*[caller] * THREADS)
    assert np.all(pid.integral == THREADS * CALLS)
    assert np.all(pid.components.i == THREADS * CALLS - 1)


def test_readers_never_see_a_torn_state():
    pid = counting_controller()
    target, current = np.ones(N), np.zeros(N)
    done = threading.Event()

    def caller():
        for _ in range(CALLS):
            pid(target, current, 1.0)
        done.set()

    def reader():
        seen = []
        while not done.is_set():
            for name in ("integral", "last_error", "has_last"):
                a = getattr(pid, name)
                assert uniform(a), f"{name} is torn"
            comps = pid.components
            assert uniform(comps.i) and uniform(comps.p)
            seen.append(float(pid.integral[0]))
        assert seen == sorted(seen), "the integral went backwards"

    def copier():
        while not done.is_set():
            for other in (copy.copy(pid), copy.deepcopy(pid), pickle.loads(pickle.dumps(pid))):
                assert uniform(other.integral) and uniform(other.has_last)

    run_threads(caller, reader, reader, copier)
    assert np.all(pid.integral == CALLS)


def test_resets_and_setters_between_calls_are_whole():
    pid = PID(1.0, 1.0, shape=N, anti_windup="none")
    target, current = np.ones(N), np.zeros(N)
    done = threading.Event()

    def caller():
        for _ in range(CALLS):
            u = pid(target, current, 1.0)
            # One kp and one integral for the whole call.
            assert uniform(u)
            assert uniform(pid.components.p)
        done.set()

    def retuner():
        k = 0
        while not done.is_set():
            pid.kp = np.full(N, 1.0 + k % 2)
            pid.output_limits = (None, 1e9 + k % 2)
            k += 1

    def resetter():
        while not done.is_set():
            pid.reset()
            pid.reset(np.ones(N, bool), integral=np.full(N, 2.0))

    run_threads(caller, retuner, resetter)
    for name in ("integral", "has_last", "kp"):
        assert uniform(getattr(pid, name)), name


@pytest.mark.parametrize("n", [1000, 300_000])
def test_threads_on_separate_controllers_match_a_sequential_run(n):
    # Large controllers share the worker pool: whichever thread gets it, the bits are the same.
    rng = np.random.default_rng(0)
    inputs = rng.normal(size=(6 if n > 1000 else CALLS, 2, n))
    kw = {"kp": 2.0, "ki": 1.0, "kd": 0.1, "output_limits": (-1.0, 1.0),
          "derivative_filter": 0.05, "anti_windup": "back_calculation"}

    def run(pid):
        return [pid(t, c, 0.01) for t, c in inputs]

    want = run(PID(**kw, shape=n))
    got = {}

    def worker(k):
        return lambda: got.__setitem__(k, run(PID(**kw, shape=n)))

    run_threads(*[worker(k) for k in range(THREADS)])
    for k in range(THREADS):
        for a, b in zip(got[k], want, strict=True):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("threads", [1, 4])
def test_a_long_call_releases_the_interpreter_lock(threads):
    # While the kernel runs, the call holds a weak reference to its input (it keeps the array
    # from being resized). Another Python thread can see one only if the call let go of the
    # interpreter lock: with it held throughout, it never could, however the threads switch.
    pid = PID(1.0, 1.0, 1.0, shape=1_000_000, derivative_filter=0.1, threads=threads)
    target, current = np.ones(pid.shape), np.zeros(pid.shape)
    pid(target, current, 0.1)
    inside = [0]
    stop = threading.Event()
    started = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            if weakref.getweakrefcount(target):
                inside[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    started.wait()
    try:
        for _ in range(5):
            pid(target, current, 0.1)
    finally:
        stop.set()
        t.join()
    assert weakref.getweakrefcount(target) == 0
    assert inside[0] > 0, "no other thread ran during a call over a million elements"


@pytest.mark.parametrize(("value", "exc"), [(0, ValueError), (-1, ValueError), (1.5, TypeError),
                                            ("2", TypeError), (True, TypeError)])
def test_the_threads_setting_is_validated(value, exc):
    with pytest.raises(exc, match="threads"):
        PID(1.0, threads=value)
    pid = PID(1.0, threads=3)
    with pytest.raises(exc, match="threads"):
        pid.threads = value
    assert pid.threads == 3


@pytest.mark.parametrize("count", [1024, 1025, 5000, 2**40])
def test_any_positive_thread_count_reads_back_as_given(count):
    # What a call really uses is capped (see test_pid_thread_count.py), not the setting.
    pid = PID(1.0, shape=4, threads=count)
    assert pid.threads == count
    pid.threads = 2
    pid.threads = count
    assert copy.copy(pid).threads == copy.deepcopy(pid).threads == count
    assert pickle.loads(pickle.dumps(pid)).threads is None


def test_copies_keep_the_threads_setting_and_pickles_leave_it():
    pid = PID(1.0, shape=4, threads=2)
    assert copy.copy(pid).threads == copy.deepcopy(pid).threads == 2
    assert pickle.loads(pickle.dumps(pid)).threads is None
    pid.threads = None
    assert pid.threads is None and "threads" not in repr(pid)


@pytest.mark.parametrize("layout", ["strided", "contiguous"])
def test_an_out_made_read_only_while_the_call_waits(layout):
    # One thread holds the controller with long calls; another call waits for it with an out
    # that was writeable when it was checked and is made read-only meanwhile. That call must
    # either finish into a writeable out or raise having changed nothing.
    n = 2_000_000
    pid = PID(0.0, 1.0, shape=n, anti_windup="none", threads=1)
    target, current = np.ones(n), np.zeros(n)
    out = np.empty(2 * n)[::2] if layout == "strided" else np.empty(n)
    started = threading.Event()
    outcome = {}

    def holder():
        started.set()
        for _ in range(3):
            pid(target, current, 1.0)

    def waiter():
        started.wait()
        try:
            pid(target, current, 1.0, out=out)
            outcome["waiter"] = "ok"
        except ValueError:
            outcome["waiter"] = "raised"

    threads = [threading.Thread(target=holder), threading.Thread(target=waiter)]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.002)
    out.flags.writeable = False
    for t in threads:
        t.join()
    calls = 3 + (outcome["waiter"] == "ok")
    assert np.all(pid.integral == calls), (outcome, pid.integral[0])


FORK = """
import os, signal, warnings
import numpy as np
from vorn import PID

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
n = 1_000_000
pid = PID(1.0, 1.0, shape=n)
for _ in range(2):
    pid(np.ones(n), np.zeros(n), 0.1)          # the worker pool is running now
child = os.fork()
if child == 0:
    signal.alarm(30)
    u = pid(np.ones(n), np.zeros(n), 0.1)
    v = PID(2.0, shape=n)(np.ones(n), np.zeros(n), 0.1)
    os._exit(0 if (np.all(u == u[0]) and np.all(v == 2.0)) else 5)
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def test_a_forked_child_runs_large_calls(tmp_path):
    # The pool's threads do not exist in a forked child: its calls must not wait for them.
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", FORK], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0", "the child hung or computed wrong results"


RESIZE = """
import sys, threading, time
import numpy as np
from vorn import PID

sys.setswitchinterval(1e-6)
n = 1_000_000
pid = PID(1.0, shape=n)
target, out = np.ones(n), np.empty(n)
done = threading.Event()


def caller():
    for _ in range(30):
        pid(target, 0.0, 0.1, out=out)
    done.set()


def resizer():
    # Only the controller touches the arrays meanwhile: NumPy's own operations would race.
    while not done.is_set():
        for a in (target, out):
            try:
                a.resize(10, refcheck=False)
            except ValueError:
                continue
            a.resize(n, refcheck=False)
            a[...] = 1.0
            time.sleep(0.001)  # let the caller start its next call: the point is the race


threads = [threading.Thread(target=caller), threading.Thread(target=resizer)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(bool(np.all(pid(target, 0.0, 0.1, out=out) == 1.0)))
"""


def test_inputs_and_out_cannot_be_freed_under_a_running_call(tmp_path):
    # While a call runs without the interpreter lock, another thread tries to resize the memory
    # it reads and writes: NumPy must refuse while the call runs. In a child: a fault crashes.
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", RESIZE],
                          capture_output=True, text=True,
                          cwd=tmp_path, timeout=600, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "True"
