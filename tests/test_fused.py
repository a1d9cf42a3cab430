"""The single pass over plain float64 arrays against the operation-by-operation law.

An ndarray subclass that adds nothing makes the controller take the general path, so the
same inputs can be run both ways and compared bit for bit.
"""
import contextlib
import json
import math
import subprocess
import sys
import tracemalloc
import types
import warnings
from pathlib import Path

import numpy as np
import pytest
from helpers import run_python, set_fields
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import vorn.native_pid as native_pid

from conftest import HasFloat, IntSub, NdarraySub, exact, fields, nan_with, numpy_calls
from models import AdaptiveModel, PIDModel

Plain = NdarraySub


def state_bytes(ctrl):
    """The fields as bits; arrays by shape and bytes, whatever their class."""
    def bits(v):
        return (v.shape, v.tobytes()) if isinstance(v, np.ndarray) else exact(v)
    return {k: bits(v) for k, v in fields(ctrl).items()}


def pair(nm, kind, kp, ki, kd):
    """The same controller twice: with plain gains, and with gains that force the general path."""
    cls = {1: nm.PIDController, 2: nm.PIDControllerXd}[kind]
    fast = cls(kp.copy(), ki.copy(), kd.copy())
    slow = cls(kp.copy().view(Plain), ki.copy(), kd.copy())
    return fast, slow


def run_both(fast, slow, t, c, dt):
    outcomes = []
    for ctrl in (fast, slow):
        try:
            outcomes.append(("ok", ctrl.compute_control(t, c, dt).tobytes()))
        except Exception as e:  # compared as type and message
            outcomes.append((type(e), str(e)))
    return outcomes


floats = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True, width=64)


@st.composite
def scenarios(draw):
    rank = draw(st.sampled_from([1, 2]))
    shape = draw(hnp.array_shapes(min_dims=rank, max_dims=rank, min_side=0, max_side=7))
    arr = hnp.arrays(np.float64, shape, elements=floats)
    gains = [draw(arr) for _ in range(3)]
    steps = draw(st.lists(st.tuples(arr, arr, st.sampled_from([0.01, 1e-300, 0.5, 3.0, 1e300])),
                          min_size=1, max_size=4))
    return rank, gains, steps


@settings(max_examples=300, deadline=None)
@given(scenarios())
def test_same_bits_as_general_path(scenario):
    rank, (kp, ki, kd), steps = scenario
    fast, slow = pair(native_pid, rank, kp, ki, kd)
    with np.errstate(all="ignore"):
        for t, c, dt in steps:
            a, b = run_both(fast, slow, t, c, dt)
            assert a == b
            sa, sb = state_bytes(fast), state_bytes(slow)
            assert sa.keys() == sb.keys()
            for k in sa:
                if k != "kp":  # kp is the Plain view in the slow one
                    assert sa[k] == sb[k], k


@pytest.mark.parametrize("fault, t, c", [
    ("invalid", [np.inf, 1.0], [np.inf, 0.0]),
    ("overflow", [1e308, 1.0], [-1e308, 0.0]),
])
def test_fault_raises_like_numpy(nm, fault, t, c):
    t, c = np.array(t), np.array(c)
    fast, slow = pair(nm, 1, np.ones(2), np.ones(2), np.ones(2))
    before = state_bytes(fast)
    with np.errstate(all="raise"):
        a, b = run_both(fast, slow, t, c, 0.1)
    assert a == b and a[0] is FloatingPointError and fault in a[1]
    assert state_bytes(fast) == before


def test_underflow_raises_only_when_asked(nm):
    t, c = np.array([1e-300]), np.array([0.0])
    kp = np.array([1e-300])
    fast, slow = pair(nm, 1, kp, np.zeros(1), np.zeros(1))
    with np.errstate(under="raise"):
        a, b = run_both(fast, slow, t, c, 0.5)
    assert a == b and a[0] is FloatingPointError and "underflow" in a[1]
    assert run_both(fast, slow, t, c, 0.5)[0][0] == "ok"


def test_fault_warns_like_numpy(nm):
    fast, _ = pair(nm, 1, np.ones(2), np.ones(2), np.ones(2))
    with pytest.warns(RuntimeWarning, match="invalid value encountered in subtract"):
        fast.compute_control(np.array([np.inf, 0.0]), np.array([np.inf, 0.0]), 0.1)


def test_read_only_integral_refused_like_numpy(nm):
    fast, slow = pair(nm, 1, np.ones(3), np.ones(3), np.ones(3))
    for ctrl in (fast, slow):
        fields(ctrl)["integral"].flags.writeable = False
    a, b = run_both(fast, slow, np.ones(3), np.zeros(3), 0.1)
    assert a == b and a[0] is ValueError


def test_strided_and_transposed_inputs(nm):
    rng = np.random.default_rng(5)
    kp, ki, kd = rng.normal(size=(3, 4, 3))
    fast, slow = pair(nm, 2, kp, ki, kd)
    for _ in range(3):
        t = rng.normal(size=(3, 8))[:, ::2].T
        c = np.ascontiguousarray(rng.normal(size=(4, 3)))
        a, b = run_both(fast, slow, t, c, 0.2)
        assert a == b


def test_kept_error_arrays_never_change(nm):
    ctrl = nm.PIDController(np.ones(4), np.ones(4), np.ones(4))
    kept = []
    for i in range(6):
        ctrl.compute_control(np.full(4, float(i)), np.zeros(4), 0.1)
        prev = fields(ctrl)["previous_error"]
        assert all(prev is not k for k, _ in kept)
        kept.append((prev, prev.copy()))
        # Let some of them go, so that the dropped ones can be reused.
        if i % 2:
            kept.pop(0)
    for arr, copy in kept:
        assert arr.tobytes() == copy.tobytes()


@pytest.mark.parametrize("kind", [1, 2, "adaptive"])
@pytest.mark.parametrize("stale", [
    pytest.param(lambda x=1e308: x * 10.0, id="overflow"),
    pytest.param(lambda x=math.inf: x - x, id="invalid"),
    pytest.param(lambda x=5e-324: x / 3.0, id="underflow"),
])
def test_stale_float_status_is_not_blamed_on_the_single_pass(nm, kind, stale):
    # Python's float arithmetic leaves the processor's sticky fault flags set; a single pass
    # that failed to clear them first would warn or raise for a clean step.
    shape = (4, 3) if kind == 2 else (3,)
    if kind == "adaptive":
        fast = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
        slow = nm.AdaptiveController(np.ones(3).view(Plain), np.ones(3), np.ones(3))
    else:
        fast, slow = pair(nm, kind, np.ones(shape), np.ones(shape), np.ones(shape))
    t, c = np.ones(shape), np.zeros(shape)
    with np.errstate(all="raise"), warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(3):
            stale()
            a, b = run_both(fast, slow, t, c, 0.1)
            assert a == b and a[0] == "ok"
    assert state_bytes(fast) == {**state_bytes(slow), "kp": state_bytes(fast)["kp"]}


# --- AdaptiveController ----------------------------------------------------------------------

@st.composite
def adaptive_scenarios(draw):
    n = draw(st.one_of(st.integers(0, 12), st.sampled_from([31, 64, 257])))
    arr = hnp.arrays(np.float64, (n,), elements=floats)
    gains = [draw(arr) for _ in range(3)]
    rate = draw(st.one_of(st.sampled_from([0.01, 1.0, -0.5, 0.0]), floats))
    limit = draw(st.one_of(st.sampled_from([0.1, 1e-3, 5.0]), floats))
    steps = draw(st.lists(st.tuples(arr, arr, st.sampled_from([0.01, 0.5, 1e-300, 2.0])),
                          min_size=1, max_size=12))
    return gains, rate, limit, steps


@settings(max_examples=300, deadline=None)
@given(adaptive_scenarios())
def test_adaptive_same_bits_as_general_path(scenario):
    (kp, ki, kd), rate, limit, steps = scenario
    cls = native_pid.AdaptiveController
    with np.errstate(all="ignore"):
        fast = cls(kp, ki, kd, rate, limit)
        slow = cls(kp.view(Plain), ki, kd, rate, limit)
        for t, c, dt in steps:
            a, b = run_both(fast, slow, t, c, dt)
            assert a == b
            sa, sb = state_bytes(fast), state_bytes(slow)
            for k in sa:
                assert sa[k] == sb[k], k


@pytest.mark.parametrize("n", [2, 3, 5, 8, 9, 16, 33, 100, 1000, 4097])
def test_adaptive_window_mean_over_many_sizes(nm, n):
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.normal(size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.3, 1e9)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.3, 1e9)
    for i in range(14):
        t = rng.normal(size=n) * 10.0 ** rng.integers(-6, 6, size=n)
        t[rng.random(n) < 0.3] = -0.0
        c = np.zeros(n) if i % 3 else np.full(n, -0.0)
        a, b = run_both(fast, slow, t, c, 0.01)
        assert a == b
        assert state_bytes(fast) == {**state_bytes(slow), "kp": state_bytes(fast)["kp"]}
        assert fields(fast)["kp"].tobytes() == np.asarray(fields(slow)["kp"]).tobytes()


@pytest.mark.parametrize("patch", ["roll", "mean", "clip", "np"])
def test_adaptive_follows_a_patched_numpy(nm, monkeypatch, patch):
    calls = []

    def spy(fn):
        def wrapper(*args, **kwargs):
            calls.append(fn.__name__)
            return fn(*args, **kwargs)
        return wrapper

    if patch == "np":
        class Shim:
            def __getattr__(self, name):
                attr = getattr(np, name)
                return spy(attr) if name in ("roll", "mean", "clip") else attr
        monkeypatch.setattr(nm, "np", Shim())
    else:
        monkeypatch.setattr(np, patch, spy(getattr(np, patch)))
    ctrl = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)
    # the step-by-step law runs, and calls what is patched once
    assert calls == (["roll", "mean", "clip"] if patch == "np" else [patch])


@pytest.mark.parametrize("kind", ["pid", "adaptive"])
@pytest.mark.parametrize("a, b", [(nan_with(0), nan_with(1)), (nan_with(1), nan_with(0)),
                                  (nan_with(0, 1), nan_with(0)), (nan_with(5), nan_with(7, 1))])
def test_meeting_nans_keep_numpys_payload(nm, kind, a, b):
    # Where two NaNs meet, NumPy keeps the left operand's: the gain's, not the error's.
    kp = np.array([a, 1.0])
    t, c = np.zeros(2), np.array([b, 0.0])
    if kind == "pid":
        fast, slow = pair(nm, 1, kp, np.zeros(2), np.zeros(2))
    else:
        fast = nm.AdaptiveController(kp, np.zeros(2), np.zeros(2), 0.0, 1.0)
        slow = nm.AdaptiveController(kp.view(Plain), np.zeros(2), np.zeros(2), 0.0, 1.0)
    with np.errstate(all="ignore"):
        out_a, out_b = run_both(fast, slow, t, c, 1.0)
    assert out_a == out_b
    assert state_bytes(fast)["integral"] == state_bytes(slow)["integral"]


# --- where the single pass is taken -----------------------------------------------------------

def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("kind", [1, 2])
def test_plain_arrays_take_the_single_pass(nm, kind):
    # The step-by-step law holds several temporaries of the full size at once; the single pass
    # allocates no more than what it returns and keeps.
    shape = (100_000,) if kind == 1 else (400, 250)
    fast, slow = pair(nm, kind, np.ones(shape), np.ones(shape), np.ones(shape))
    t, c = np.ones(shape), np.zeros(shape)
    size = t.nbytes
    for ctrl in (fast, slow):
        ctrl.compute_control(t, c, 0.1)
    assert peak_bytes(lambda: fast.compute_control(t, c, 0.1)) < 2.5 * size
    assert peak_bytes(lambda: slow.compute_control(t, c, 0.1)) > 2.5 * size


@pytest.mark.parametrize("n", [1, 2, 6, 300])
def test_adaptive_single_pass_calls_no_numpy_function(nm, n):
    ctrl = nm.AdaptiveController(np.ones(n), np.ones(n), np.ones(n))
    t, c = np.ones(n), np.zeros(n)
    ctrl.compute_control(t, c, 0.1)
    assert numpy_calls(lambda: ctrl.compute_control(t, c, 0.1)) == []
    # dt 0 needs the zeros of NumPy's law: the step-by-step path runs and calls them.
    assert "roll" in numpy_calls(lambda: ctrl.compute_control(t, c, 0.0))


class FloatSub(float):
    pass


# dt reaches the single pass however it is given: read as it is where that runs no code (a float
# or float subclass, a small exact int), else converted first; positional or by keyword.
@pytest.mark.parametrize("dt", [0.1, np.float64(0.1), FloatSub(0.1), np.float32(0.25), 3,
                                IntSub(3), True, 2**80, HasFloat(0.1)], ids=repr)
@pytest.mark.parametrize("keyword", [False, True])
def test_adaptive_single_pass_for_every_form_of_dt(nm, dt, keyword):
    rng = np.random.default_rng(5)
    kp, ki, kd = rng.normal(size=(3, 6))
    ctrl, model = nm.AdaptiveController(kp, ki, kd), AdaptiveModel(kp, ki, kd)
    t, c = rng.normal(size=6), rng.normal(size=6)
    ctrl.compute_control(t, c, 0.1)
    model.compute_control(t, c, 0.1)
    got = []
    call = (lambda: ctrl.compute_control(t, c, dt=dt)) if keyword else (
        lambda: ctrl.compute_control(t, c, dt))
    assert numpy_calls(lambda: got.append(call())) == []
    assert exact(got[0]) == exact(model.compute_control(t, c, float(dt)))
    assert exact(ctrl.__reduce__()[2][4]) == exact(model.kp)


# NumPy's window mean is patched before the import, so the probe at the first adaptive step
# sees a mean that sums the window in another order and must turn the single pass off.
OTHER_ORDER_MEAN = r"""
import json, sys
import numpy as np

sys.path.insert(0, sys.argv[1])
real_mean = np.mean
calls = []

def mean(a, axis=None, **kwargs):
    calls.append(1)
    a = np.asarray(a)
    if axis != 0 or a.ndim != 2:
        return real_mean(a, axis=axis, **kwargs)
    total = a[-1].copy()
    for row in a[-2::-1]:  # newest row last: the reverse of NumPy's order
        total = total + row
    return total / a.shape[0]

np.mean = mean
import vorn.native_pid as nm
from models import AdaptiveModel

rng = np.random.default_rng(17)
n = 300
kp, ki, kd = rng.normal(size=(3, n))
ctrl = nm.AdaptiveController(kp, ki, kd, 0.3, 1e9)
model = AdaptiveModel(kp, ki, kd, 0.3, 1e9)
out = {"same": True, "mean_called_every_step": True, "orders_differ": False}
for _ in range(14):
    t = rng.normal(size=n) * 10.0 ** rng.integers(-6, 6, size=n)
    c = np.zeros(n)
    before = len(calls)
    got = ctrl.compute_control(t, c, 0.01)
    out["mean_called_every_step"] &= len(calls) > before
    want = model.compute_control(t, c, 0.01)
    h = model.error_history
    out["orders_differ"] |= real_mean(h, axis=0).tobytes() != mean(h, axis=0).tobytes()
    state = dict(zip(("error_history", "integral", "kd", "ki", "kp", "learning_rate",
                      "max_adjustment", "previous_error"), ctrl.__reduce__()[2]))
    out["same"] &= got.tobytes() == want.tobytes() and all(
        (v.tobytes() == getattr(model, k).tobytes()) if isinstance(v, np.ndarray)
        else v == getattr(model, k) for k, v in state.items())
print(json.dumps(out))
"""


def test_adaptive_falls_back_when_numpys_mean_sums_in_another_order(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-P", "-c", OTHER_ORDER_MEAN, str(Path(__file__).parent)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "same": True, "mean_called_every_step": True, "orders_differ": True}


# Where nothing but the controller references kp and the integral, the adaptive single pass
# writes them into new arrays; wherever anything else can reach them it must update them in
# place, as the step-by-step law does, so that the holder sees every change.
def adaptive_pair(nm, n, rng):
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.05, 0.1)
    return fast, slow


def step_both(fast, slow, n, rng, calls):
    for _ in range(calls):
        t, c = rng.normal(size=(2, n))
        assert fast.compute_control(t, c, 0.01).tobytes() == \
            slow.compute_control(t, c, 0.01).tobytes()


def hold_by_state(ctrl, name):
    return fields(ctrl)[name]


def hold_by_view(ctrl, name):
    return fields(ctrl)[name][:]


def hold_by_buffer(ctrl, name):
    return memoryview(fields(ctrl)[name])


@pytest.mark.parametrize("n", [6, 3000])
@pytest.mark.parametrize("name", ["kp", "integral"])
@pytest.mark.parametrize("hold", [hold_by_state, hold_by_view, hold_by_buffer])
def test_adaptive_gain_and_integral_held_elsewhere_change_in_place(nm, n, name, hold):
    rng = np.random.default_rng(n)
    fast, slow = adaptive_pair(nm, n, rng)
    step_both(fast, slow, n, rng, 2)
    field = fields(fast)[name]
    held = hold(fast, name)
    del field
    for _ in range(3):
        t, c = rng.normal(size=(2, n))
        assert fast.compute_control(t, c, 0.01).tobytes() == \
            slow.compute_control(t, c, 0.01).tobytes()
        assert np.asarray(held).tobytes() == fields(slow)[name].tobytes()
    assert state_bytes(fast) == state_bytes(slow)


def test_adaptive_weakly_referenced_integral_changes_in_place(nm):
    import weakref
    rng = np.random.default_rng(3)
    fast, slow = adaptive_pair(nm, 500, rng)
    ref = weakref.ref(fields(fast)["integral"])
    for _ in range(3):
        t, c = rng.normal(size=(2, 500))
        fast.compute_control(t, c, 0.01)
        slow.compute_control(t, c, 0.01)
        assert ref() is fields(fast)["integral"]
    assert state_bytes(fast) == state_bytes(slow)


@pytest.mark.parametrize("share", ["copy", "setstate"])
def test_adaptive_controllers_sharing_state_see_each_others_updates(nm, share):
    # copy.copy and __setstate__ share the field arrays: each call updates them for both.
    import copy
    rng = np.random.default_rng(5)
    fast, slow = adaptive_pair(nm, 700, rng)
    if share == "copy":
        twin = copy.copy(fast)
    else:
        twin = nm.AdaptiveController(np.ones(700), np.ones(700), np.ones(700))
        twin.__setstate__(fast.__reduce__()[2])
    for _ in range(3):
        t, c = rng.normal(size=(2, 700))
        fast.compute_control(t, c, 0.01)
        slow.compute_control(t, c, 0.01)
        for name in ("kp", "integral"):
            assert fields(twin)[name] is fields(fast)[name]
    assert state_bytes(fast) == state_bytes(slow)


@pytest.mark.parametrize("n", [1, 6, 2049])
def test_adaptive_state_pickles_alike_after_passes_with_new_arrays(nm, n):
    import pickle
    rng = np.random.default_rng(n)
    fast, slow = adaptive_pair(nm, n, rng)
    step_both(fast, slow, n, rng, 4)
    again = pickle.loads(pickle.dumps(fast))
    assert state_bytes(again) == state_bytes(fast) == state_bytes(slow)
    t, c = rng.normal(size=(2, n))
    assert again.compute_control(t, c, 0.01).tobytes() == \
        fast.compute_control(t, c, 0.01).tobytes()
    assert state_bytes(again) == state_bytes(fast)


def test_pid_held_integral_changes_in_place(nm):
    ctrl = nm.PIDController(np.ones(3), np.ones(3), np.ones(3))
    integral = fields(ctrl)["integral"]
    for _ in range(2):
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.5)
    assert fields(ctrl)["integral"] is integral
    assert integral.tolist() == [1.0, 1.0, 1.0]


# --- operands sharing memory ------------------------------------------------------------------

# One buffer behind two operands: the whole of it ("same"), or the second starting one element
# inside the first ("partial"). Only operands that the law reads after its in-place updates can
# tell, so each case names one of those. Each native type runs three ways: its single pass, its
# general path (the targets are an ndarray subclass) and the reference model.
PID_OVERLAPS = [("integral", "ki"), ("kd", "integral"), ("integral", "previous_error")]
ADAPTIVE_OVERLAPS = [("integral", "ki"), ("kd", "integral"), ("kp", "ki"), ("kd", "kp"),
                     ("kp", "integral"), ("integral", "kp")]
SHARED = (
    [(t, "integral", other, "same") for t in ("PIDController", "PIDControllerXd",
                                              "AdaptiveController")
     for other in ("kp", "ki", "previous_error")]
    + [(t, a, b, "partial") for t in ("PIDController", "PIDControllerXd") for a, b in PID_OVERLAPS]
    + [("AdaptiveController", a, b, "partial") for a, b in ADAPTIVE_OVERLAPS]
)


def sharing(first, second, how, shape, seed):
    rng = np.random.default_rng(seed)
    if how == "same":
        buf = rng.normal(size=shape)
        return {first: buf, second: buf.view()}
    buf = rng.normal(size=shape[:-1] + (shape[-1] + 1,))
    return {first: buf[..., :-1], second: buf[..., 1:]}


@pytest.mark.parametrize("type_name, first, second, how", SHARED)
def test_operands_sharing_memory_follow_the_law(type_name, first, second, how):
    rng = np.random.default_rng(7)
    shape = (2, 3) if type_name == "PIDControllerXd" else (3,)
    gains = rng.normal(size=(3, *shape))
    cls = getattr(native_pid, type_name)
    if type_name == "AdaptiveController":
        fast, slow = cls(*gains, 0.5, 10.0), cls(*gains, 0.5, 10.0)
        model = AdaptiveModel(*gains, 0.5, 10.0)
    else:
        fast, slow = cls(*gains), cls(*(g.copy() for g in gains))
        model = PIDModel(*(g.copy() for g in gains), ndim=len(shape))

    def step(t, c):
        a = fast.compute_control(t, c, 0.1)
        b = slow.compute_control(t.view(Plain), c, 0.1)
        assert exact(a) == exact(model.compute_control(t, c, 0.1))
        assert a.tobytes() == b.tobytes()
        assert {k: exact(v) for k, v in fields(fast).items()} == \
            {k: exact(v) for k, v in model.fields().items()}
        assert state_bytes(slow) == state_bytes(fast)

    for _ in range(2):
        step(*rng.normal(size=(2, *shape)))
    seed = rng.integers(1 << 30)
    for ctrl in (fast, slow):
        set_fields(ctrl, **sharing(first, second, how, shape, seed))
    model.__dict__.update(sharing(first, second, how, shape, seed))
    for _ in range(3):
        step(*rng.normal(size=(2, *shape)))


# --- what a single pass allocates -------------------------------------------------------------

@pytest.mark.parametrize("t, shape", [(native_pid.PIDController, (100_000,)),
                                      (native_pid.PIDControllerXd, (400, 250)),
                                      (native_pid.AdaptiveController, (100_000,))],
                         ids=["PIDController", "PIDControllerXd", "AdaptiveController"])
def test_single_pass_allocates_only_what_it_returns(t, shape):
    # The previous error and the old window are recycled: a call allocates its signal alone.
    ctrl = t(np.ones(shape), np.ones(shape), np.ones(shape))
    target, current = np.ones(shape), np.zeros(shape)
    for _ in range(3):
        ctrl.compute_control(target, current, 0.1)
    tracemalloc.start()
    try:
        for _ in range(3):
            ctrl.compute_control(target, current, 0.1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * target.nbytes


# --- exceptions inside NumPy's window mean ---------------------------------------------------

@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "MemoryError"])
def test_exception_in_the_window_mean_probe_propagates(tmp_path, exc):
    out = run_python(rf"""
        import json, sys
        import numpy as np
        import numpy._core._methods as methods
        import vorn.native_pid as nm

        real = methods._mean
        def failing(*args, **kwargs):
            methods._mean = real
            raise {exc}("inside numpy")
        methods._mean = failing

        ctrl = nm.AdaptiveController(np.ones(4), np.ones(4), np.ones(4))
        t, c = np.ones(4), np.zeros(4)
        out = {{}}
        try:
            ctrl.compute_control(t, c, 0.1)
            out["first"] = "returned"
        except BaseException as e:
            out["first"] = [type(e).__name__, str(e)]
        ctrl.compute_control(t, c, 0.1)  # probes again, with NumPy's own mean

        seen = []
        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_name in ("roll", "mean", "_mean", "clip"):
                seen.append(frame.f_code.co_name)
        sys.setprofile(profile)
        ctrl.compute_control(t, c, 0.1)
        sys.setprofile(None)
        out["numpy_calls"] = seen
        print(json.dumps(out))
    """, tmp_path)
    assert out == {"first": [exc, "inside numpy"], "numpy_calls": []}



# --- the single-pass guard runs no code of its own ---------------------------------------------

LAW_NAMES = ("roll", "mean", "clip", "zeros_like", "zeros", "float64")


class Recording(types.ModuleType):
    """NumPy's own module, with its lookups of the law's names recorded; zeros_like raises."""

    seen = []

    def __getattribute__(self, name):
        if name in LAW_NAMES:
            Recording.seen.append(name)
        if name == "zeros_like":
            raise RuntimeError("zeros_like looked up")
        return super().__getattribute__(name)


@contextlib.contextmanager
def recorded_numpy():
    saved = np.__class__
    Recording.seen = []
    np.__class__ = Recording
    try:
        yield Recording.seen
    finally:
        np.__class__ = saved


def test_guard_looks_up_nothing_the_law_does_not():
    ctrl = native_pid.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    model = AdaptiveModel(np.ones(3), np.ones(3), np.ones(3))
    t, c = np.array([1.0, -2.0, 0.5]), np.zeros(3)
    expected = model.compute_control(t, c, 0.1)
    with recorded_numpy() as recorded:
        got = ctrl.compute_control(t, c, 0.1)
        assert recorded == ["roll", "mean", "clip"]
        # dt 0: the law's own lookup of zeros_like, after the other three
        recorded.clear()
        with pytest.raises(RuntimeError, match="zeros_like looked up"):
            ctrl.compute_control(t, c, 0.0)
        assert recorded == ["roll", "mean", "clip", "zeros_like"]
    assert exact(got) == exact(expected)


@pytest.mark.parametrize("where", ["numpy", "module"])
def test_single_pass_returns_once_numpy_is_restored(monkeypatch, where):
    ctrl = native_pid.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    calls = []

    def spy_roll(*args, **kwargs):
        calls.append("roll")
        return np.roll(*args, **kwargs)

    def step():
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)

    assert numpy_calls(step) == []
    with monkeypatch.context() as m:
        if where == "numpy":
            real = np.roll
            m.setattr(np, "roll", lambda *a, **k: calls.append("roll") or real(*a, **k))
        else:
            shim = types.ModuleType("shim")
            shim.__dict__.update(vars(np))
            shim.roll = spy_roll
            m.setattr(native_pid, "np", shim)
        step()
        assert calls == ["roll"]
    assert numpy_calls(step) == []


def test_guard_calls_no_eq_of_a_foreign_key():
    # A key whose hash is that of "np", placed before it in the probe order: the law's lookup
    # of np calls its __eq__, at step 2; the guard must not call it before step 1.
    events = []
    # The window-mean probe (NumPy's mean) runs at a process's first single pass: settled here,
    # so that the last check below sees the single pass alone, whatever ran before.
    native_pid.AdaptiveController(np.ones(3), np.ones(3), np.ones(3)).compute_control(
        np.ones(3), np.zeros(3), 0.1)

    class Collider:
        def __hash__(self):
            return hash("np")

        def __eq__(self, other):
            events.append("eq")
            return NotImplemented

    class Target(np.ndarray):
        def __sub__(self, other):
            events.append("sub")
            return np.ndarray.__sub__(self, other)

    d = native_pid.__dict__
    saved = d.pop("np")
    key = Collider()
    d[key] = None
    native_pid.np = saved
    try:
        events.clear()
        d.get("np")
        if events != ["eq"]:
            pytest.skip("the colliding key does not precede np in this dict's probe order")
        ctrl = native_pid.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
        events.clear()
        ctrl.compute_control(np.ones(3).view(Target), np.zeros(3), 0.1)
        assert events[0] == "sub"
        # exact arrays: the law runs (it cannot be told that the lookup is free of code)
        events.clear()
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)
        assert "eq" in events
    finally:
        del d[key]
    ctrl = native_pid.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    assert numpy_calls(lambda: ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)) == []
