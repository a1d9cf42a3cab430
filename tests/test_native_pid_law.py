"""PIDController and PIDControllerXd: one PID law over float64 arrays of rank 1 and of rank 2.

Every behaviour runs at both ranks. A rank-2 case is its rank-1 case with a leading axis of 2
(`lift`), which keeps the step at which a shape mismatch fails. The cases only one rank has
(broadcasting along the first axis, matrix gains, agreement with a flattened 1-d controller)
come last.
"""
import math
import sys

import numpy as np
import pytest

import vorn.native_pid as native_pid

from conftest import (
    INT64_DESC,
    STATE_ORDER,
    assert_released,
    assert_unchanged,
    exact,
    f64,
    fields,
    snapshot,
)
from models import PIDModel

CLS = {1: native_pid.PIDController, 2: native_pid.PIDControllerXd}
NAN = float("nan")


@pytest.fixture(params=[1, 2], ids=["PIDController", "PIDControllerXd"])
def rank(request):
    return request.param


def lift(rank, *shape):
    """A rank-1 shape at `rank`: rank 2 puts a leading axis of 2 in front."""
    return shape if rank == 1 else (2, *shape)


def full(rank, value, *shape):
    return np.full(lift(rank, *shape), value)


def rank_message(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def with_state(ctrl, **overrides):
    f = fields(ctrl)
    f.update(overrides)
    ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[type(ctrl)]))
    return ctrl


def assert_same_fields(ctrl, model):
    got, want = fields(ctrl), model.fields()
    for name in want:
        assert exact(got[name]) == exact(want[name]), name


@pytest.fixture
def gains(rank):
    rng = np.random.default_rng(7)
    return tuple(rng.uniform(-2.0, 2.0, lift(rank, 3)) for _ in range(3))


@pytest.fixture
def ctrl(rank, gains):
    return CLS[rank](*gains)


WARM_TARGET = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
WARM_CURRENT = np.array([[0.5] * 3, [-1.0] * 3])


def warm_step(rank, obj):
    """The first call of `warm`, on a controller or a model."""
    pick = (lambda a: a[0].copy()) if rank == 1 else (lambda a: a.copy())
    return obj.compute_control(pick(WARM_TARGET), pick(WARM_CURRENT), 0.1)


@pytest.fixture
def warm(rank, ctrl):
    """A controller with non-zero integral and previous error."""
    warm_step(rank, ctrl)
    return ctrl


@pytest.fixture
def warm_model(rank, gains):
    """The model in the state of `warm`."""
    model = PIDModel(*gains, ndim=rank)
    warm_step(rank, model)
    return model


# --- construction ---------------------------------------------------------

def test_construction_shares_gains_and_zeroes_state(rank):
    kp, ki, kd = full(rank, 1.0, 3), full(rank, 0.5, 3), np.full((1,) * rank, 0.1)
    kp.flat[:] = np.arange(1.0, kp.size + 1)
    ctrl = CLS[rank](kp, ki, kd)
    f = fields(ctrl)
    assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
    integral, prev = f["integral"], f["previous_error"]
    assert integral is not prev
    for arr in (integral, prev):
        assert type(arr) is np.ndarray and arr.dtype == np.float64 and arr.shape == kp.shape
        assert not arr.any()
        assert not np.shares_memory(arr, kp)
    assert not np.shares_memory(integral, prev)

    # the gains are shared, so a later write by the caller is used
    kp.flat[0] = 5.0
    out = ctrl.compute_control(np.ones(kp.shape), np.zeros(kp.shape), 0.0)
    assert out.flat[0] == 5.0


def test_reinit_replaces_gains_and_resets_state(rank, warm):
    shape = (4,) if rank == 1 else (3, 1)
    kp, ki, kd = np.ones(shape), np.ones(shape), np.ones(shape)
    before = snapshot(warm)
    warm.__init__(kp, ki, kd)
    f = fields(warm)
    assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
    assert f["integral"] is not before["integral"][0]
    assert f["previous_error"] is not before["previous_error"][0]
    assert f["integral"].shape == f["previous_error"].shape == shape
    assert not f["integral"].any() and not f["previous_error"].any()


def test_init_failure_in_zeros_like_keeps_the_new_gains(rank, warm, nm, monkeypatch):
    # The gains are stored before NumPy is needed for the zeroed state.
    monkeypatch.delattr(nm, "np")
    kp, ki, kd = full(rank, 9.0, 2), full(rank, 8.0, 2), full(rank, 7.0, 2)
    before = snapshot(warm)
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        warm.__init__(kp, ki, kd)
    f = fields(warm)
    assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
    assert_unchanged(warm, before, except_=("kp", "ki", "kd"))


def bad_arrays(rank):
    s = lift(rank, 3)
    return [
        pytest.param(lambda: np.zeros(s[1:]), ValueError, rank_message(rank, rank - 1),
                     id="lower-rank"),
        pytest.param(lambda: np.zeros(s + (1,)), ValueError, rank_message(rank, rank + 1),
                     id="higher-rank"),
        pytest.param(lambda: np.zeros(s, np.int64), ValueError,
                     f"Buffer dtype mismatch, expected 'float64_t' but got {INT64_DESC}",
                     id="int64"),
        pytest.param(lambda: np.zeros(s, np.float32), ValueError,
                     "Buffer dtype mismatch, expected 'float64_t' but got 'float'", id="float32"),
        pytest.param(lambda: np.zeros(s).tolist(), TypeError,
                     "Argument '{name}' has incorrect type (expected numpy.ndarray, got list)",
                     id="list"),
    ]


BAD_ARRAYS = [pytest.param(r, *p.values, id=f"{r}d-{p.id}") for r in (1, 2) for p in bad_arrays(r)]


@pytest.mark.parametrize("rank, make_bad, exc, message", BAD_ARRAYS)
@pytest.mark.parametrize("position, name", [(0, "kp"), (1, "ki"), (2, "kd")])
def test_init_refuses_bad_gain_before_any_field(warm, gains, position, name, make_bad, exc,
                                                message):
    args = list(gains)
    args[position] = make_bad()
    before = snapshot(warm)
    with pytest.raises(exc) as info:
        warm.__init__(*args)
    assert str(info.value) == message.format(name=name)
    assert_unchanged(warm, before)


@pytest.mark.parametrize("rank, make_bad, exc, message", BAD_ARRAYS)
@pytest.mark.parametrize("name", ["target_position", "current_position"])
def test_compute_control_refuses_bad_position(rank, warm, name, make_bad, exc, message):
    args = {"target_position": full(rank, 1.0, 3), "current_position": full(rank, 0.0, 3)}
    args[name] = make_bad()
    before = snapshot(warm)
    with pytest.raises(exc) as info:
        warm.compute_control(args["target_position"], args["current_position"], 0.1)
    assert str(info.value) == message.format(name=name)
    assert_unchanged(warm, before)
    # no buffer export left behind on either array
    for key in list(args):
        if isinstance(args[key], np.ndarray):
            assert_released(args.pop(key))


def test_string_dt_is_refused_before_the_arrays(warm):
    before = snapshot(warm)
    with pytest.raises(TypeError, match="must be real number, not str"):
        warm.compute_control([[1.0]], f64(1.0), "0.1")
    assert_unchanged(warm, before)


# --- the worked example ---------------------------------------------------
# Row 0 is the example of the rank-1 controller; rank 2 adds row 1.

def rows(*r):
    return np.array(r, dtype=np.float64)


EXAMPLE = {
    "kp": rows((1.0, 2.0), (0.5, 1.0)), "ki": rows((0.5, 0.5), (0.5, 0.5)),
    "kd": rows((0.1, 0.1), (0.1, 0.1)),
    "target": rows((1.0, 0.0), (2.0, 1.0)), "current": rows((0.0, 2.0), (1.0, 1.0)),
    "first": rows((2.05, -6.1), (1.55, 0.0)), "integral_1": rows((0.1, -0.2), (0.1, 0.0)),
    "error": rows((1.0, -2.0), (1.0, 0.0)),
    "second": rows((1.1, -4.2), (0.6, 0.0)), "integral_2": rows((0.2, -0.4), (0.2, 0.0)),
    "proportional": rows((1.0, -4.0), (0.5, 0.0)),
}


def example(rank, key):
    return EXAMPLE[key][0].copy() if rank == 1 else EXAMPLE[key].copy()


def example_controller(rank):
    return CLS[rank](*(example(rank, k) for k in ("kp", "ki", "kd")))


def test_worked_example_two_calls(rank):
    ctrl = example_controller(rank)
    t, c = example(rank, "target"), example(rank, "current")
    np.testing.assert_allclose(ctrl.compute_control(t, c, 0.1), example(rank, "first"),
                               rtol=0, atol=1e-12)
    f = fields(ctrl)
    np.testing.assert_allclose(f["integral"], example(rank, "integral_1"), rtol=0, atol=1e-15)
    np.testing.assert_array_equal(f["previous_error"], example(rank, "error"))
    np.testing.assert_allclose(ctrl.compute_control(t, c, 0.1), example(rank, "second"),
                               rtol=0, atol=1e-12)
    np.testing.assert_allclose(fields(ctrl)["integral"], example(rank, "integral_2"),
                               rtol=0, atol=1e-15)


def test_worked_example_with_zero_dt_is_the_proportional_term(rank):
    ctrl = example_controller(rank)
    out = ctrl.compute_control(example(rank, "target"), example(rank, "current"), 0.0)
    np.testing.assert_array_equal(out, example(rank, "proportional"))
    assert not fields(ctrl)["integral"].any()


def test_matches_the_model_bit_for_bit(rank):
    rng = np.random.default_rng(7)
    s = lift(rank, 5)
    kp, ki, kd = (rng.normal(size=s) for _ in range(3))
    ctrl, model = CLS[rank](kp, ki, kd), PIDModel(kp, ki, kd, ndim=rank)
    for dt in (0.01, 0.02, 0.0, -0.01, 0.5, 1, 0.1):
        t, c = rng.normal(size=s), rng.normal(size=s)
        assert exact(ctrl.compute_control(t, c, dt)) == exact(model.compute_control(t, c, dt))
        assert_same_fields(ctrl, model)


# --- accepted layouts -----------------------------------------------------

def strided(x):
    big = np.full(tuple(2 * n for n in x.shape), 99.0)
    view = big[(slice(None, None, 2),) * x.ndim]
    view[...] = x
    return view


def reversed_(x):
    flip = (slice(None, None, -1),) * x.ndim
    return np.ascontiguousarray(x[flip])[flip]


def readonly(x):
    y = x.copy()
    y.flags.writeable = False
    return y


def transposed(x):
    return np.ascontiguousarray(x.T).T


@pytest.mark.parametrize("rank, layout", [
    *[(r, f) for r in (1, 2) for f in (strided, reversed_, readonly)], (2, transposed)])
def test_non_contiguous_and_readonly_arrays_are_accepted(rank, layout):
    # Gains and positions alike; the state the controller makes for itself stays plain.
    rng = np.random.default_rng(11)
    s = (4,) if rank == 1 else (3, 4)
    plain = [rng.normal(size=s) for _ in range(3)]
    ctrl = CLS[rank](*(layout(g) for g in plain))
    model = PIDModel(*plain, ndim=rank)
    for dt in (0.1, 0.05):
        target, current = rng.normal(size=s), rng.normal(size=s)
        out = ctrl.compute_control(layout(target), layout(current), dt)
        assert exact(out) == exact(model.compute_control(target, current, dt))
    f = fields(ctrl)
    for name in ("integral", "previous_error"):
        assert exact(f[name]) == exact(getattr(model, name)), name


# --- broadcasting ---------------------------------------------------------

BROADCASTS = [
    # (rank, kp, ki, kd, positions: shapes; the result's shape, or the exception)
    pytest.param(1, (3,), (1,), (1,), (3,), (3,), id="1d-length-one-gains"),
    pytest.param(1, (3,), (3,), (3,), (1,), (3,), id="1d-length-one-positions"),
    pytest.param(1, (1,), (1,), (1,), (3,), ValueError, id="1d-positions-longer-than-integral"),
    pytest.param(2, (3, 2), (3, 2), (3, 2), (1, 2), (3, 2), id="2d-row-positions"),
    pytest.param(2, (2, 3), (1, 3), (2, 1), (2, 3), (2, 3), id="2d-row-and-column-gains"),
    pytest.param(2, (1, 3), (1, 3), (1, 3), (1, 3), (1, 3), id="2d-row-gains-row-positions"),
    pytest.param(2, (1, 3), (1, 3), (1, 3), (4, 3), ValueError, id="2d-more-rows-than-integral"),
    pytest.param(2, (2, 1), (2, 1), (2, 1), (2, 3), ValueError, id="2d-more-columns-than-integral"),
]


@pytest.mark.parametrize("rank, kp, ki, kd, positions, outcome", BROADCASTS)
def test_broadcasting(rank, kp, ki, kd, positions, outcome):
    # Gains and positions broadcast like NumPy's operators; the state keeps the shape of kp, so
    # an error larger than kp fails at the integral's in-place update and changes nothing.
    rng = np.random.default_rng(5)
    g = [rng.normal(size=s) for s in (kp, ki, kd)]
    ctrl, model = CLS[rank](*g), PIDModel(*g, ndim=rank)
    for dt in (0.5, 0.25):
        t, c = rng.normal(size=positions), rng.normal(size=positions)
        before = snapshot(ctrl)
        if outcome is ValueError:
            with pytest.raises(ValueError, match="non-broadcastable output operand"):
                ctrl.compute_control(t, c, dt)
            assert_unchanged(ctrl, before)
            return
        out = ctrl.compute_control(t, c, dt)
        assert out.shape == outcome
        assert exact(out) == exact(model.compute_control(t, c, dt))
        assert_same_fields(ctrl, model)


# --- failures midway ------------------------------------------------------

class WrongRankProduct(np.ndarray):
    """A gain whose products come back with a rank its controller refuses."""

    def __mul__(self, other):
        out = np.multiply(np.asarray(self), other)
        return out.ravel() if out.ndim == 2 else out[np.newaxis]


class ScalarProduct(np.ndarray):
    """A gain whose products are NumPy scalars, not arrays."""

    def __mul__(self, other):
        return np.float64(1.0)


class Float32Difference(np.ndarray):
    """A position whose difference is single precision."""

    def __sub__(self, other):
        return np.subtract(np.asarray(self), other).astype(np.float32)


def spec(*shape, view=None):
    return shape, view


def build(rank, s, value, lifted=True):
    shape, view = s
    arr = np.full(lift(rank, *shape) if lifted else shape, value)
    return arr if view is None else arr.view(view)


RANK_MISMATCH = object()  # the rank message, which depends on the controller's rank
FAILURES = [
    # (id, gains and state replacing the defaults, target, current, exception, message,
    #  fields changed); shapes are rank-1 ones, lifted for rank 2
    ("step1-positions-do-not-broadcast", {}, spec(3), spec(2), ValueError, None, ()),
    ("step1-none-target", {}, None, spec(3), TypeError, None, ()),
    ("step1-difference-not-float64", {}, spec(3, view=Float32Difference), spec(3), ValueError,
     "Buffer dtype mismatch, expected 'float64_t' but got 'float'", ()),
    ("step2-kp-does-not-broadcast", {"kp": spec(2)}, spec(3), spec(3), ValueError, None, ()),
    ("step2-product-of-another-rank", {"kp": spec(3, view=WrongRankProduct)}, spec(3), spec(3),
     ValueError, RANK_MISMATCH, ()),
    ("step3-error-does-not-fit-the-integral", {"integral": spec(1)}, spec(3), spec(3),
     ValueError, None, ()),
    ("step4-ki-does-not-broadcast", {"ki": spec(2)}, spec(3), spec(3), ValueError, None,
     ("integral",)),
    ("step4-product-of-another-rank", {"ki": spec(3, view=WrongRankProduct)}, spec(3), spec(3),
     ValueError, RANK_MISMATCH, ("integral",)),
    ("step5-derivative-does-not-broadcast", {"previous_error": spec(2)}, spec(3), spec(3),
     ValueError, None, ("integral",)),
    ("step6-kd-does-not-broadcast", {"kd": spec(2)}, spec(3), spec(3), ValueError, None,
     ("integral",)),
    ("step6-product-not-an-array", {"kd": spec(3, view=ScalarProduct)}, spec(3), spec(3),
     TypeError, "Cannot convert numpy.float64 to numpy.ndarray", ("integral",)),
    # every product succeeds, (p + i) does not
    ("step8-sum-does-not-broadcast",
     {"ki": spec(2), "kd": spec(1), "integral": spec(2), "previous_error": spec(1)},
     spec(1), spec(1), ValueError, None, ("integral", "previous_error")),
]
XD_FAILURES = [  # rank-2 shapes as they are
    ("2d-step3-error-has-more-rows-than-the-integral",
     {"kp": spec(1, 3), "ki": spec(1, 3), "kd": spec(1, 3)}, spec(2, 3), spec(2, 3),
     ValueError, None, ()),
    # p_term (1, 3) + i_term (2, 3) + d_term (3, 3): only the final sum fails
    ("2d-step8-sum-does-not-broadcast", {"kp": spec(1, 3), "ki": spec(2, 1), "kd": spec(3, 1)},
     spec(1, 3), spec(1, 3), ValueError, None, ("integral", "previous_error")),
]


def failure_params():
    for r in (1, 2):
        for id_, *rest in FAILURES:
            yield pytest.param(r, True, *rest, id=f"{r}d-{id_}")
    for id_, *rest in XD_FAILURES:
        yield pytest.param(2, False, *rest, id=id_)


@pytest.mark.parametrize("rank, lifted, replaced, target, current, exc, message, changed",
                         list(failure_params()))
def test_failing_call_keeps_the_changes_made_before_it(rank, lifted, replaced, target, current,
                                                       exc, message, changed):
    state = {name: build(rank, replaced.get(name, spec(3)), value, lifted)
             for name, value in (("kp", 1.0), ("ki", 0.5), ("kd", 0.1))}
    ctrl = CLS[rank](state["kp"], state["ki"], state["kd"])
    with_state(ctrl, **{k: build(rank, s, 0.0, lifted) for k, s in replaced.items()
                        if k in ("integral", "previous_error")})
    target = None if target is None else build(rank, target, 1.0, lifted)
    current = build(rank, current, 0.0, lifted)
    before = snapshot(ctrl)
    dt = 0.25
    with pytest.raises(exc) as info:
        ctrl.compute_control(target, current, dt)
    if message is RANK_MISMATCH:
        assert str(info.value) == rank_message(rank, 3 - rank)
    elif message is not None:
        assert str(info.value) == message
    assert_unchanged(ctrl, before, except_=changed)
    f = fields(ctrl)
    if changed:
        error = np.asarray(target) - np.asarray(current)
    if "integral" in changed:
        old_obj, old = before["integral"]
        assert f["integral"] is old_obj
        assert f["integral"].tobytes() == (old + error * dt).tobytes()
    if "previous_error" in changed:
        assert f["previous_error"] is not before["previous_error"][0]
        np.testing.assert_array_equal(f["previous_error"], error)


# --- time step ------------------------------------------------------------

@pytest.mark.parametrize("dt", [0.0, -0.25, NAN, 0, -3])
def test_non_positive_or_nan_dt_gives_zero_derivative(rank, warm, warm_model, dt):
    t, c = full(rank, 2.0, 3), full(rank, -1.0, 3)
    t.flat[::2] = 0.5
    out = warm.compute_control(t, c, dt)
    assert exact(out) == exact(warm_model.compute_control(t, c, dt))
    assert_same_fields(warm, warm_model)
    # With only kd the signal is the derivative alone: exactly zero, while the integral moves
    # (by NaN for a NaN dt).
    kd_only = CLS[rank](full(rank, 0.0, 3), full(rank, 0.0, 3), full(rank, 1.0, 3))
    out = kd_only.compute_control(t, c, dt)
    integral = fields(kd_only)["integral"]
    if isinstance(dt, float) and math.isnan(dt):
        assert np.isnan(integral).all()
    else:
        assert exact(out) == exact(np.zeros(t.shape))
        np.testing.assert_array_equal(integral, (t - c) * dt)


def test_integer_dt_is_used_as_float(rank, gains):
    a, b = CLS[rank](*gains), CLS[rank](*gains)
    target, current = full(rank, 3.0, 3), full(rank, 1.0, 3)
    assert (a.compute_control(target, current, 2).tobytes()
            == b.compute_control(target, current, 2.0).tobytes())


def test_positive_dt_does_not_use_numpy(rank, warm, warm_model, nm, monkeypatch):
    monkeypatch.delattr(nm, "np")
    before = snapshot(warm)
    t, c = full(rank, 1.0, 3), full(rank, 0.0, 3)
    assert exact(warm.compute_control(t, c, 0.1)) == exact(warm_model.compute_control(t, c, 0.1))
    assert fields(warm)["integral"] is before["integral"][0]
    assert_same_fields(warm, warm_model)


class NoZerosLike:
    pass


@pytest.mark.parametrize("breakage, exc, message", [
    ("deleted", NameError, "name 'np' is not defined"),
    ("no-zeros-like", AttributeError, "'NoZerosLike' object has no attribute 'zeros_like'"),
])
@pytest.mark.parametrize("dt", [0.0, -0.1, NAN])
def test_broken_numpy_fails_at_the_derivative_after_the_integral(rank, warm, nm, monkeypatch,
                                                                 breakage, exc, message, dt):
    if breakage == "deleted":
        monkeypatch.delattr(nm, "np")
    else:
        monkeypatch.setattr(nm, "np", NoZerosLike())
    before = snapshot(warm)
    target, current = full(rank, 2.0, 3), full(rank, 0.5, 3)
    with pytest.raises(exc) as info:
        warm.compute_control(target, current, dt)
    assert str(info.value) == message
    assert_unchanged(warm, before, except_=("integral",))
    integral_obj, old = before["integral"]
    assert fields(warm)["integral"] is integral_obj
    assert exact(fields(warm)["integral"]) == exact(old + (target - current) * dt)


# --- object identity and ownership ----------------------------------------

def test_integral_kept_and_previous_error_replaced_every_call(rank, ctrl):
    integral = fields(ctrl)["integral"]
    seen = [fields(ctrl)["previous_error"]]  # kept alive, so no address is reused
    rng = np.random.default_rng(3)
    for _ in range(4):
        target, current = rng.normal(size=lift(rank, 3)), rng.normal(size=lift(rank, 3))
        ctrl.compute_control(target, current, 0.1)
        f = fields(ctrl)
        assert f["integral"] is integral
        assert all(f["previous_error"] is not old for old in seen)
        np.testing.assert_array_equal(f["previous_error"], target - current)
        seen.append(f["previous_error"])


def test_result_is_new_and_not_aliased_with_state(rank, ctrl):
    target, current = full(rank, 1.5, 3), full(rank, -0.5, 3)
    outs = [ctrl.compute_control(target, current, 0.1) for _ in range(2)]
    assert outs[0] is not outs[1]
    before = snapshot(ctrl)
    for out in outs:
        for name, (obj, _) in before.items():
            assert out is not obj
            assert not np.shares_memory(out, obj), name
    # scribbling over everything the caller holds leaves the state alone
    for arr in (*outs, target, current):
        arr[...] = 1e6
    assert_unchanged(ctrl, before)


@pytest.mark.parametrize("make_args, exc", [
    pytest.param(lambda t, c: (t, c, 0.1), None, id="positive-dt"),
    pytest.param(lambda t, c: (t, c, 0.0), None, id="zero-dt"),
    pytest.param(lambda t, c: (t, c, "x"), TypeError, id="dt-refused"),
    pytest.param(lambda t, c: (t, c.astype(np.float32), 0.1), ValueError, id="float32-position"),
    pytest.param(lambda t, c: (t, np.zeros(t.shape[:-1] + (5,)), 0.1), ValueError,
                 id="positions-do-not-broadcast"),
    pytest.param(lambda t, c: (t, c), TypeError, id="dt-missing"),
])
def test_positions_are_not_retained(rank, ctrl, make_args, exc):
    # Neither a reference nor a buffer export is left on the positions, whatever the outcome.
    t, c = full(rank, 1.0, 3), full(rank, 0.0, 3)
    counts = [sys.getrefcount(t), sys.getrefcount(c)]
    args = make_args(t, c)
    if exc is None:
        assert ctrl.compute_control(*args).shape == t.shape
    else:
        with pytest.raises(exc):
            ctrl.compute_control(*args)
    del args
    assert [sys.getrefcount(t), sys.getrefcount(c)] == counts
    arrays = [t, c]
    del t, c
    assert_released(arrays)


# --- rank 2 only: a gain's own multiplication ------------------------------

ERROR = rows((1.0, -1.0), (0.5, 2.0))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("which, dt, operand", [
    pytest.param("kp", 0.0, lambda e, dt: e, id="kp"),
    pytest.param("ki", 0.5, lambda e, dt: e * dt, id="ki"),
    pytest.param("kd", 0.5, lambda e, dt: e / dt, id="kd"),
])
def test_matrix_gain_uses_its_matrix_product(which, dt, operand):
    # numpy.matrix's `*` is a matrix product; the other two gains are zero,
    # so the result is that one term alone
    matrix = np.matrix([[1.0, 2.0], [3.0, 4.0]])
    gains = {"kp": np.zeros((2, 2)), "ki": np.zeros((2, 2)), "kd": np.zeros((2, 2))}
    gains[which] = matrix
    ctrl = native_pid.PIDControllerXd(**gains)
    out = ctrl.compute_control(ERROR, np.zeros((2, 2)), dt)
    expected = np.asarray(matrix) @ operand(ERROR, dt)
    assert not np.array_equal(expected, np.asarray(matrix) * operand(ERROR, dt))
    np.testing.assert_array_equal(np.asarray(out), expected)


# --- rank 2 only: agreement with the one-dimensional controller ------------

def test_agrees_bit_for_bit_with_pid_controller_on_flattened_data():
    rng = np.random.default_rng(2024)
    shape = (3, 4)
    kp, ki, kd = (rng.normal(size=shape) for _ in range(3))
    xd = native_pid.PIDControllerXd(kp, ki, kd)
    flat = native_pid.PIDController(kp.ravel(), ki.ravel(), kd.ravel())
    for dt in (0.1, 0.03, 0.0, -0.02, 0.7, 1, 0.1):
        target, current = rng.normal(size=shape) * 5, rng.normal(size=shape) * 5
        out_xd = xd.compute_control(target, current, dt)
        out_flat = flat.compute_control(target.ravel(), current.ravel(), dt)
        assert out_xd.shape == shape
        assert out_xd.tobytes() == out_flat.tobytes()
        f_xd, f_flat = fields(xd), fields(flat)
        for name in ("integral", "previous_error"):
            assert f_xd[name].shape == shape
            assert f_xd[name].tobytes() == f_flat[name].tobytes(), name
