"""The single pass over plain float64 arrays against the operation-by-operation law.

An ndarray subclass that adds nothing makes the controller take the general path, so the
same inputs can be run both ways and compared bit for bit.
"""
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vorn.native_pid as native_pid
from conftest import STATE_ORDER, fields


class Plain(np.ndarray):
    pass


def state_bytes(ctrl):
    return {k: (v.shape, v.tobytes()) if isinstance(v, np.ndarray) else v
            for k, v in fields(ctrl).items()}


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


@pytest.mark.parametrize("alias", ["kp", "ki", "previous_error"])
def test_integral_sharing_memory_with_an_operand(nm, alias):
    rng = np.random.default_rng(3)
    kp, ki, kd = rng.normal(size=(3, 4))
    fast, slow = pair(nm, 1, kp, ki, kd)
    for ctrl in (fast, slow):
        f = fields(ctrl)
        f["integral"] = np.asarray(f[alias]).view(type(f[alias]))
        ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[type(ctrl)]))
    for _ in range(3):
        t, c = rng.normal(size=(2, 4))
        a, b = run_both(fast, slow, t, c, 0.1)
        assert a == b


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


def test_no_warnings_on_the_fast_path(nm):
    ctrl = nm.PIDController(np.ones(3), np.ones(3), np.ones(3))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)
