"""Controllers used from several threads, with forced thread switches.

The module takes no locks of its own; every step runs under the interpreter's global lock. So
threads on separate controllers must not disturb each other, a shared controller must survive
any interleaving (and lose no in-place integral update), and a racing __setstate__ or garbage
collection may make a call fail with an ordinary exception but never crash or corrupt the object.
"""
import gc
import pickle
import sys
import threading
from functools import partial

import numpy as np
import pytest
from helpers import run_threads

from conftest import KINDS, STATE_ORDER, fields, make, shape

THREADS = 4
CALLS = 200

@pytest.fixture(autouse=True)
def tiny_switch_interval():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def inputs(kind, i, k):
    s = shape(kind)
    rng = np.random.default_rng(1000 * i + k)
    return rng.normal(size=s), rng.normal(size=s), float(rng.choice([0.01, 0.0, -0.01, 0.1]))


def sequence(kind, i):
    ctrl = make(kind, scale=1.0 + i)
    return [ctrl.compute_control(*inputs(kind, i, k)) for k in range(CALLS)], fields(ctrl)


def assert_well_formed(ctrl, kind):
    """Right shapes and dtypes, picklable, and still computing."""
    cls, s = KINDS[kind].cls, shape(kind)
    f = fields(ctrl)
    for name in ("kp", "ki", "kd", "integral", "previous_error"):
        assert isinstance(f[name], np.ndarray)
        assert f[name].dtype == np.float64 and f[name].shape == s
    if kind == "AdaptiveController":
        assert f["error_history"].shape == (10,) + s
        assert type(f["learning_rate"]) is float and type(f["max_adjustment"]) is float
    copy = pickle.loads(pickle.dumps(ctrl))
    assert type(copy) is cls
    t, c = np.ones(s), np.zeros(s)
    np.testing.assert_array_equal(copy.compute_control(t, c, 0.1), ctrl.compute_control(t, c, 0.1))


@pytest.mark.parametrize("kind", KINDS)
def test_separate_controllers_match_a_serial_run(kind):
    serial = [sequence(kind, i) for i in range(THREADS)]
    threaded = [None] * THREADS

    def work(i):
        threaded[i] = sequence(kind, i)

    with np.errstate(all="ignore"):
        run_threads(*[partial(work, i) for i in range(THREADS)])
    for (res_a, f_a), (res_b, f_b) in zip(serial, threaded, strict=False):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(res_a, res_b, strict=False))
        assert all(type(f_a[k]) is type(f_b[k]) for k in f_a)
        assert all(np.asarray(f_a[k]).tobytes() == np.asarray(f_b[k]).tobytes() for k in f_a)


@pytest.mark.parametrize("kind", KINDS)
def test_shared_controller_loses_no_integral_update(kind):
    ctrl = make(kind)
    s = shape(kind)
    t, c = np.full(s, 2.0), np.zeros(s)

    def work(i):
        for _ in range(CALLS):
            # Each call adds exactly 1.0 per element: error 2.0 times dt 0.5.
            ctrl.compute_control(t, c, 0.5)

    run_threads(*[partial(work, i) for i in range(THREADS)])
    f = fields(ctrl)
    np.testing.assert_array_equal(f["integral"], np.full(s, float(THREADS * CALLS)))
    np.testing.assert_array_equal(f["previous_error"], t - c)
    assert_well_formed(ctrl, kind)


def states(kind):
    """Valid states, and states that make the law fail part-way or at once."""
    cls, s = KINDS[kind].cls, shape(kind)
    good = fields(make(kind))
    names = STATE_ORDER[cls]
    wrong_shape = dict(good, integral=np.zeros(s[:-1] + (5,)))
    nones = dict.fromkeys(names)
    return [tuple(d[k] for k in names) for d in (good, wrong_shape, nones, good)]


@pytest.mark.parametrize("kind", KINDS)
def test_setstate_and_collection_race_with_computing(kind):
    ctrl = make(kind)
    s = shape(kind)
    t, c = np.ones(s), np.zeros(s)
    choices = states(kind)
    stop = threading.Event()
    failures = []

    def compute():
        # Until the racing state changes are over (bounded, should a thread starve).
        for _ in range(100 * CALLS):
            if stop.is_set():
                break
            try:
                ctrl.compute_control(t, c, 0.1)
            except (ValueError, TypeError) as e:  # inconsistent fields met part-way
                failures.append(type(e))

    def restore():
        try:
            for k in range(10 * CALLS):
                ctrl.__setstate__(choices[k % len(choices)])
        finally:
            stop.set()

    def collect():
        while not stop.is_set():
            # Controllers that only a cycle keeps alive are cleared by the collector.
            junk = make(kind)
            junk.__setstate__(tuple([junk] for _ in STATE_ORDER[KINDS[kind].cls]))
            del junk
            gc.collect()

    def work(i):
        if i == 0:
            restore()
        elif i == 1:
            collect()
        else:
            compute()

    with np.errstate(all="ignore"):
        run_threads(*[partial(work, i) for i in range(THREADS + 1)])
    # How often the computing threads met an inconsistent state depends on scheduling, so it is
    # not asserted; what must hold is that nothing crashed and the object is consistent.
    # Whatever state the race left, restoring a valid one gives a working controller.
    fields(ctrl)
    pickle.dumps(ctrl)
    ctrl.__setstate__(choices[0])
    assert_well_formed(ctrl, kind)
    ctrl.__init__(*[np.full(s, 1.0), np.full(s, 0.5), np.full(s, 0.1)])
    assert_well_formed(ctrl, kind)
