"""Each controller against a plain-Python model of its law, bit for bit, over random call sequences.

Shapes include gains of length 1, empty arrays and shapes that do not broadcast (both sides must
then fail at the same step and leave the same fields); values include NaN, infinities, subnormals
and -0.0; dt is positive, zero, negative, NaN or an int.
"""
import math
import pickle
import struct

import numpy as np
import pytest
from helpers import TESTS, run_python
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import vorn.native_pid as native_pid

from conftest import exact, fields
from models import AdaptiveModel, PIDModel

EXAMPLES = settings(max_examples=200, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

DT = st.one_of(
    st.floats(),
    st.floats(1e-3, 10),
    st.sampled_from([0.0, -0.0, -1.0, 0.1, 1e-300, 5e-324, math.inf, -math.inf, math.nan]),
    st.integers(-2, 2),
)


def same(a, b):
    """Identical type, shape, dtype and bytes (floats by their bit pattern)."""
    return exact(a) == exact(b)


def assert_same_fields(ctrl, model):
    got, want = fields(ctrl), model.fields()
    assert got.keys() == want.keys()
    for name in want:
        assert same(got[name], want[name]), f"field {name}: {got[name]!r} != {want[name]!r}"


def outcome(fn, *args):
    """The result of a call, or its exception's type and message."""
    try:
        return "ok", fn(*args)
    except Exception as e:  # both sides must fail the same way
        return "raised", (type(e), str(e))


def assert_same_outcome(a, b):
    assert a[0] == b[0], f"{a} != {b}"
    if a[0] == "ok":
        assert same(a[1], b[1]), f"result {a[1]!r} != {b[1]!r}"
    else:
        assert a[1] == b[1]


def _nan(sign, mantissa):
    return struct.unpack("<d", struct.pack("<Q", sign << 63 | 0x7FF << 52 | mantissa))[0]


# NaNs with distinct payloads make the operand order of array operations visible in the bits.
# Moderate values make the association of sums visible through rounding.
FLOATS = st.one_of(st.floats(-100, 100), st.floats(),
                   st.builds(_nan, st.integers(0, 1), st.integers(1, 2**52 - 1)))


def vectors(n, bias=6):
    """Rank-1 arrays of mostly length n, sometimes a broadcasting 1, sometimes anything."""
    lengths = st.sampled_from([n] * bias + [1, 0, 2, 3, 5])
    return hnp.arrays(np.float64, lengths.map(lambda k: (k,)), elements=FLOATS)


def matrices(s, bias=6):
    """Rank-2 arrays of mostly shape s, sometimes broadcasting shapes, sometimes anything."""
    m, n = s
    shapes = st.sampled_from([s] * bias + [(1, n), (m, 1), (1, 1), (0, 2), (2, 3), (3, 1)])
    return hnp.arrays(np.float64, shapes, elements=FLOATS)


def maybe_reversed(draw, a):
    # Reversed views have negative strides, which the buffer check accepts.
    return a[::-1] if a.ndim == 1 and a.size > 1 and draw(st.booleans()) else a


def run_sequence(draw, ctrl, model, make_positions, make_gains, reinit):
    with np.errstate(all="ignore"):
        for _ in range(draw(st.integers(1, 5))):
            op = draw(st.sampled_from(["call"] * 6 + ["reinit", "pickle"]))
            if op == "call":
                t, c = make_positions()
                dt = draw(DT)
                assert_same_outcome(outcome(ctrl.compute_control, t, c, dt),
                                    outcome(model.compute_control, t, c, dt))
            elif op == "reinit":
                model = reinit(ctrl, make_gains())
            else:
                ctrl = pickle.loads(pickle.dumps(ctrl))
            assert_same_fields(ctrl, model)


@pytest.mark.parametrize("rank", [1, 2], ids=["PIDController", "PIDControllerXd"])
@EXAMPLES
@given(st.data())
def test_pid_controllers(rank, data):
    draw = data.draw
    if rank == 1:
        s = (draw(st.integers(0, 4)),)
        any_, gain = vectors(s[0]), vectors(s[0], 20)
    else:
        s = (draw(st.integers(0, 3)), draw(st.integers(0, 3)))
        any_, gain = matrices(s), matrices(s, 20)
    exact_shape = hnp.arrays(np.float64, s, elements=FLOATS)

    def gains():
        return [draw(exact_shape), draw(gain), draw(gain)]

    def positions():
        return maybe_reversed(draw, draw(any_)), maybe_reversed(draw, draw(any_))

    def reinit(ctrl, g):
        ctrl.__init__(*g)
        return PIDModel(*[a.copy() for a in g], ndim=rank)

    cls = native_pid.PIDController if rank == 1 else native_pid.PIDControllerXd
    ctrl = cls.__new__(cls)
    model = reinit(ctrl, gains())
    assert_same_fields(ctrl, model)
    run_sequence(draw, ctrl, model, positions, gains, reinit)


@EXAMPLES
@given(st.data())
def test_adaptive_controller(data):
    draw = data.draw
    n = draw(st.integers(0, 4))
    rates = st.one_of(st.floats(), st.sampled_from([0.01, 0.5, 1.0]), st.integers(-1, 2))

    exact, any_, gain = hnp.arrays(np.float64, (n,), elements=FLOATS), vectors(n), vectors(n, 20)
    settings_ = st.lists(rates, max_size=2).map(tuple)

    def gains():
        return [draw(exact), draw(gain), draw(gain)], draw(settings_)

    def positions():
        return maybe_reversed(draw, draw(any_)), maybe_reversed(draw, draw(any_))

    def reinit(ctrl, g):
        arrays, rest = g
        ctrl.__init__(*arrays, *rest)
        return AdaptiveModel(*arrays, *rest)

    ctrl = native_pid.AdaptiveController.__new__(native_pid.AdaptiveController)
    g = gains()
    copies = [a.copy() for a in g[0]]
    model = reinit(ctrl, g)
    assert_same_fields(ctrl, model)
    run_sequence(draw, ctrl, model, positions, gains, reinit)
    # The controller owns copies: the caller's gain arrays are never written.
    assert all(same(a, b) for a, b in zip(g[0], copies, strict=False))


def test_models_reproduce_worked_examples():
    # Anchors the models to the documented numbers, so that a mistake shared with the
    # extension cannot pass the differential tests.
    t, c = np.array([1.0, 0.0]), np.array([0.0, 2.0])
    pid = PIDModel(np.array([1.0, 2.0]), np.array([0.5, 0.5]), np.array([0.1, 0.1]))
    np.testing.assert_allclose(pid.compute_control(t, c, 0.1), [2.05, -6.1])
    np.testing.assert_allclose(pid.compute_control(t, c, 0.1), [1.1, -4.2])
    xd = PIDModel(np.array([[1.0, 2.0], [0.5, 1.0]]), np.full((2, 2), 0.5), np.full((2, 2), 0.1),
                  ndim=2)
    t2, c2 = np.array([[1.0, 0.0], [2.0, 1.0]]), np.array([[0.0, 2.0], [1.0, 1.0]])
    np.testing.assert_allclose(xd.compute_control(t2, c2, 0.1), [[2.05, -6.1], [1.55, 0.0]])
    np.testing.assert_allclose(xd.compute_control(t2, c2, 0.1), [[1.1, -4.2], [0.6, 0.0]])
    ada = AdaptiveModel(np.array([1.0, 1.0]), np.array([0.5, 0.5]), np.array([0.1, 0.1]))
    np.testing.assert_allclose(ada.compute_control(t, c, 0.1), [2.051, -4.108])
    np.testing.assert_allclose(ada.kp, [1.001, 1.004])


# --- zero-size axes --------------------------------------------------------------------------

# Each in a fresh process: with a null data pointer the first single pass of a process met
# undefined behaviour, which the sanitizer build aborts on.
ZERO_SHAPES = {"AdaptiveController": [(0,)], "PIDController": [(0,)],
               "PIDControllerXd": [(3, 0), (0, 3)]}


@pytest.mark.parametrize("first", ZERO_SHAPES)
def test_zero_size_axes_follow_the_law(tmp_path, first):
    out = run_python(rf"""
        import json, struct, sys
        sys.path.insert(0, {TESTS!r})
        import numpy as np
        import vorn.native_pid as nm
        from models import AdaptiveModel, PIDModel

        def exact(v):
            return [list(v.shape), v.tobytes().hex()] if isinstance(v, np.ndarray) else repr(v)

        def fields(c):
            return [exact(v) for v in type(c).__reduce__(c)[2]]

        def model_fields(m):
            return [exact(v) for v in m.fields().values()]

        out = []
        for shape in {ZERO_SHAPES[first]!r}:
            g = [np.zeros(shape), np.ones(shape), np.ones(shape)]
            ctrl = getattr(nm, {first!r})(*g)
            model = (AdaptiveModel(*g) if {first!r} == "AdaptiveController"
                     else PIDModel(*(a.copy() for a in g), ndim=len(shape)))
            for dt in (0.1, 0.1, 0.0, 0.5):
                t, c = np.zeros(shape), np.zeros(shape)
                a, b = ctrl.compute_control(t, c, dt), model.compute_control(t, c, dt)
                out.append([list(shape), dt, exact(a) == exact(b),
                            fields(ctrl) == model_fields(model)])
        print(json.dumps(out))
    """, tmp_path)
    assert len(out) == 4 * len(ZERO_SHAPES[first])
    assert all(same_signal and same_fields for _, _, same_signal, same_fields in out), out
