"""PIDControllerXd: the PID law over two-dimensional float64 arrays."""
import math
import sys

import numpy as np
import pytest

from conftest import assert_released, assert_unchanged, f64, fields, snapshot

NAN = float("nan")
INT64_DESC = {"l": "'long'", "q": "'long long'"}[np.dtype(np.int64).char]
RANK_2_GOT_1 = "Buffer has wrong number of dimensions (expected 2, got 1)"


def a2(*rows):
    return np.array(rows, dtype=np.float64)


def reference_step(state, kp, ki, kd, target, current, dt):
    """The control law in plain Python, operands in the same order as the extension."""
    error = target - current
    p_term = kp * error
    state["integral"] += error * float(dt)
    i_term = ki * state["integral"]
    if dt > 0:
        derivative = (error - state["previous_error"]) / float(dt)
    else:
        derivative = np.zeros_like(error)
    d_term = kd * derivative
    state["previous_error"] = error
    return (p_term + i_term) + d_term


@pytest.fixture
def gains():
    rng = np.random.default_rng(7)
    return tuple(rng.uniform(-2.0, 2.0, (2, 3)) for _ in range(3))


@pytest.fixture
def ctrl(nm, gains):
    return nm.PIDControllerXd(*gains)


@pytest.fixture
def warm(ctrl):
    """A controller with non-zero integral and previous error."""
    ctrl.compute_control(a2((1.0, 2.0, 3.0), (4.0, 5.0, 6.0)), a2((0.5,) * 3, (-1.0,) * 3), 0.1)
    return ctrl


# --- construction ---------------------------------------------------------

def test_construction_shares_gains_and_zeroes_state(nm):
    kp, ki, kd = a2((1.0, 2.0, 3.0), (4.0, 5.0, 6.0)), np.full((2, 3), 0.5), np.full((1, 1), 0.1)
    ctrl = nm.PIDControllerXd(kp, ki, kd)
    f = fields(ctrl)
    assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
    integral, prev = f["integral"], f["previous_error"]
    assert integral is not prev
    for arr in (integral, prev):
        assert type(arr) is np.ndarray and arr.dtype == np.float64 and arr.shape == (2, 3)
        assert not arr.any()
        assert not np.shares_memory(arr, kp)
    assert not np.shares_memory(integral, prev)

    # the gains are shared, so a later write by the caller is used
    kp[0, 0] = 5.0
    out = ctrl.compute_control(np.ones((2, 3)), np.zeros((2, 3)), 0.0)
    assert out[0, 0] == 5.0 + 0.5 * 0.0


def test_reinit_replaces_gains_and_resets_state(warm, nm):
    kp, ki, kd = np.ones((3, 1)), np.ones((3, 1)), np.ones((3, 1))
    old = fields(warm)
    warm.__init__(kp, ki, kd)
    f = fields(warm)
    assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
    assert f["integral"] is not old["integral"] and f["previous_error"] is not old["previous_error"]
    assert f["integral"].shape == f["previous_error"].shape == (3, 1)
    assert not f["integral"].any() and not f["previous_error"].any()


BAD_ARRAYS = [
    pytest.param(lambda: f64(1.0, 2.0, 3.0), ValueError, RANK_2_GOT_1, id="1d"),
    pytest.param(lambda: np.zeros((2, 3, 1)), ValueError,
                 "Buffer has wrong number of dimensions (expected 2, got 3)", id="3d"),
    pytest.param(lambda: np.zeros((2, 3), np.int64), ValueError,
                 f"Buffer dtype mismatch, expected 'float64_t' but got {INT64_DESC}", id="int64"),
    pytest.param(lambda: np.zeros((2, 3), np.float32), ValueError,
                 "Buffer dtype mismatch, expected 'float64_t' but got 'float'", id="float32"),
    pytest.param(lambda: [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], TypeError,
                 "Argument '{name}' has incorrect type (expected numpy.ndarray, got list)",
                 id="nested-list"),
]


@pytest.mark.parametrize("make_bad, exc, message", BAD_ARRAYS)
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


@pytest.mark.parametrize("make_bad, exc, message", BAD_ARRAYS)
@pytest.mark.parametrize("position, name", [(0, "target_position"), (1, "current_position")])
def test_compute_control_refuses_bad_position(warm, position, name, make_bad, exc, message):
    args = {"target_position": np.ones((2, 3)), "current_position": np.zeros((2, 3))}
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

EXAMPLE_GAINS = (a2((1.0, 2.0), (0.5, 1.0)), a2((0.5, 0.5), (0.5, 0.5)), a2((0.1, 0.1), (0.1, 0.1)))
EXAMPLE_TARGET = a2((1.0, 0.0), (2.0, 1.0))
EXAMPLE_CURRENT = a2((0.0, 2.0), (1.0, 1.0))


def test_worked_example_two_calls(nm):
    ctrl = nm.PIDControllerXd(*EXAMPLE_GAINS)
    first = ctrl.compute_control(EXAMPLE_TARGET, EXAMPLE_CURRENT, 0.1)
    np.testing.assert_allclose(first, a2((2.05, -6.1), (1.55, 0.0)), rtol=0, atol=1e-12)
    f = fields(ctrl)
    np.testing.assert_allclose(f["integral"], a2((0.1, -0.2), (0.1, 0.0)), rtol=0, atol=1e-15)
    np.testing.assert_array_equal(f["previous_error"], a2((1.0, -2.0), (1.0, 0.0)))

    second = ctrl.compute_control(EXAMPLE_TARGET, EXAMPLE_CURRENT, 0.1)
    np.testing.assert_allclose(second, a2((1.1, -4.2), (0.6, 0.0)), rtol=0, atol=1e-12)
    np.testing.assert_allclose(fields(ctrl)["integral"], a2((0.2, -0.4), (0.2, 0.0)),
                               rtol=0, atol=1e-15)


def test_worked_example_with_zero_dt_is_the_proportional_term(nm):
    ctrl = nm.PIDControllerXd(*EXAMPLE_GAINS)
    out = ctrl.compute_control(EXAMPLE_TARGET, EXAMPLE_CURRENT, 0.0)
    np.testing.assert_array_equal(out, a2((1.0, -4.0), (0.5, 0.0)))
    assert not fields(ctrl)["integral"].any()


def test_keyword_call_binds_like_positional(nm):
    a = nm.PIDControllerXd(*EXAMPLE_GAINS)
    b = nm.PIDControllerXd(kd=EXAMPLE_GAINS[2], kp=EXAMPLE_GAINS[0], ki=EXAMPLE_GAINS[1])
    out_a = a.compute_control(EXAMPLE_TARGET, EXAMPLE_CURRENT, 0.1)
    out_b = b.compute_control(dt=0.1, current_position=EXAMPLE_CURRENT,
                              target_position=EXAMPLE_TARGET)
    assert out_a.tobytes() == out_b.tobytes()


# --- accepted layouts -----------------------------------------------------

def transposed(x):
    return np.ascontiguousarray(x.T).T


def strided(x):
    big = np.full((x.shape[0] * 2, x.shape[1] * 3), 99.0)
    view = big[::2, ::3]
    view[...] = x
    return view


def reversed_(x):
    return np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]


def readonly(x):
    y = x.copy()
    y.flags.writeable = False
    return y


@pytest.mark.parametrize("layout", [transposed, strided, reversed_, readonly])
def test_non_contiguous_and_readonly_arrays_are_accepted(nm, layout):
    rng = np.random.default_rng(11)
    plain = [rng.normal(size=(3, 4)) for _ in range(3)]
    ctrl = nm.PIDControllerXd(*(layout(g) for g in plain))
    state = {"integral": np.zeros((3, 4)), "previous_error": np.zeros((3, 4))}
    for dt in (0.1, 0.05):
        target, current = rng.normal(size=(3, 4)), rng.normal(size=(3, 4))
        out = ctrl.compute_control(layout(target), layout(current), dt)
        expected = reference_step(state, *plain, target, current, dt)
        np.testing.assert_array_equal(out, expected)
    f = fields(ctrl)
    np.testing.assert_array_equal(f["integral"], state["integral"])
    np.testing.assert_array_equal(f["previous_error"], state["previous_error"])


# --- broadcasting ---------------------------------------------------------

def test_row_gains_with_full_positions_fail_at_the_integral(nm):
    kp, ki, kd = a2((1.0, 2.0, 3.0)), a2((0.5, 0.5, 0.5)), a2((0.1, 0.1, 0.1))
    ctrl = nm.PIDControllerXd(kp, ki, kd)
    ctrl.compute_control(a2((1.0, 1.0, 1.0)), a2((0.0, 0.5, 2.0)), 0.1)  # (1, n) positions fit
    before = snapshot(ctrl)
    with pytest.raises(ValueError):
        ctrl.compute_control(np.ones((4, 3)), np.zeros((4, 3)), 0.1)
    assert_unchanged(ctrl, before)


def test_full_gains_with_row_positions_broadcast(nm):
    kp, ki, kd = a2((1.0, 2.0), (3.0, 4.0), (5.0, 6.0)), np.full((3, 2), 0.5), np.full((3, 2), 0.25)
    ctrl = nm.PIDControllerXd(kp, ki, kd)
    target, current = a2((1.0, -2.0)), a2((0.0, 0.0))
    out = ctrl.compute_control(target, current, 0.5)
    state = {"integral": np.zeros((3, 2)), "previous_error": np.zeros((3, 2))}
    expected = reference_step(state, kp, ki, kd, target, current, 0.5)
    assert out.shape == (3, 2)
    assert out.tobytes() == expected.tobytes()
    f = fields(ctrl)
    assert f["integral"].shape == (3, 2)
    assert f["integral"].tobytes() == state["integral"].tobytes()
    assert f["previous_error"].shape == (1, 2)
    np.testing.assert_array_equal(f["previous_error"], a2((1.0, -2.0)))


# --- failures midway ------------------------------------------------------

class FlatProduct(np.ndarray):
    """A gain whose products come back one-dimensional."""

    def __mul__(self, other):
        return np.multiply(np.asarray(self), other).ravel()


class ScalarProduct(np.ndarray):
    """A gain whose products are NumPy scalars, not arrays."""

    def __mul__(self, other):
        return np.float64(1.0)


class Float32Difference(np.ndarray):
    """A position whose difference is single precision."""

    def __sub__(self, other):
        return np.subtract(np.asarray(self), other).astype(np.float32)


def full(value, shape=(2, 3)):
    return np.full(shape, value)


FAILURES = [
    # (gains, target, current, exception, message or None, fields changed)
    pytest.param((full(1.0), full(0.5), full(0.1)), full(1.0), full(0.0, (2, 2)),
                 ValueError, None, (), id="step1-positions-do-not-broadcast"),
    pytest.param((full(1.0), full(0.5), full(0.1)), None, full(0.0),
                 TypeError, None, (), id="step1-none-target"),
    pytest.param((full(1.0), full(0.5), full(0.1)), full(1.0).view(Float32Difference), full(0.0),
                 ValueError, "Buffer dtype mismatch, expected 'float64_t' but got 'float'", (),
                 id="step1-difference-not-float64"),
    pytest.param((full(1.0), full(0.5), full(0.1)), full(1.0, (2, 2)), full(0.0, (2, 2)),
                 ValueError, None, (), id="step2-kp-does-not-broadcast"),
    pytest.param((full(1.0).view(FlatProduct), full(0.5), full(0.1)), full(1.0), full(0.0),
                 ValueError, RANK_2_GOT_1, (), id="step2-product-not-2d"),
    pytest.param((full(1.0, (1, 3)), full(0.5, (1, 3)), full(0.1, (1, 3))), full(1.0), full(0.0),
                 ValueError, None, (), id="step3-error-does-not-fit-integral"),
    pytest.param((full(1.0), full(0.5, (2, 2)), full(0.1)), full(1.0), full(0.0),
                 ValueError, None, ("integral",), id="step4-ki-does-not-broadcast"),
    pytest.param((full(1.0), full(0.5).view(FlatProduct), full(0.1)), full(1.0), full(0.0),
                 ValueError, RANK_2_GOT_1, ("integral",), id="step4-product-not-2d"),
    pytest.param((full(1.0), full(0.5), full(0.1, (3, 3))), full(1.0), full(0.0),
                 ValueError, None, ("integral",), id="step6-kd-does-not-broadcast"),
    pytest.param((full(1.0), full(0.5), full(0.1).view(ScalarProduct)), full(1.0), full(0.0),
                 TypeError, "Cannot convert numpy.float64 to numpy.ndarray", ("integral",),
                 id="step6-product-not-an-array"),
    # p_term (1, 3) + i_term (2, 3) + d_term (3, 3): only the final sum fails
    pytest.param((full(1.0, (1, 3)), full(0.5, (2, 1)), full(0.1, (3, 1))),
                 full(1.0, (1, 3)), full(0.0, (1, 3)),
                 ValueError, None, ("integral", "previous_error"),
                 id="step8-sum-does-not-broadcast"),
]


@pytest.mark.parametrize("gains, target, current, exc, message, changed", FAILURES)
def test_failing_call_keeps_the_changes_made_before_it(nm, gains, target, current, exc, message,
                                                       changed):
    ctrl = nm.PIDControllerXd(*gains)
    before = snapshot(ctrl)
    dt = 0.25
    with pytest.raises(exc) as info:
        ctrl.compute_control(target, current, dt)
    if message is not None:
        assert str(info.value) == message
    assert_unchanged(ctrl, before, except_=changed)
    f = fields(ctrl)
    if changed:
        error = np.asarray(target) - np.asarray(current)
    if "integral" in changed:
        old_obj, old = before["integral"]
        assert f["integral"] is old_obj
        expected = old + error * dt
        assert f["integral"].tobytes() == expected.tobytes()
    if "previous_error" in changed:
        assert f["previous_error"] is not before["previous_error"][0]
        np.testing.assert_array_equal(f["previous_error"], error)


def test_compute_control_on_uninitialised_object_changes_nothing(nm):
    ctrl = nm.PIDControllerXd.__new__(nm.PIDControllerXd)
    with pytest.raises(TypeError, match="unsupported operand"):
        ctrl.compute_control(np.ones((2, 2)), np.zeros((2, 2)), 0.1)
    assert all(v is None for v in fields(ctrl).values())


# --- time step ------------------------------------------------------------

@pytest.mark.parametrize("dt", [0.0, -0.25, NAN, 0, -3])
def test_non_positive_or_nan_dt_gives_zero_derivative(warm, gains, dt):
    f = fields(warm)
    state = {"integral": f["integral"].copy(), "previous_error": f["previous_error"].copy()}
    target, current = a2((2.0, -1.0, 0.5), (3.0, 0.0, -4.0)), a2((0.0, 1.0, 1.0), (1.0, 2.0, 3.0))
    out = warm.compute_control(target, current, dt)
    expected = reference_step(state, *gains, target, current, dt)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(fields(warm)["integral"], state["integral"])
    if isinstance(dt, float) and math.isnan(dt):
        assert np.isnan(fields(warm)["integral"]).all()


def test_integer_dt_is_used_as_float(nm, gains):
    a, b = nm.PIDControllerXd(*gains), nm.PIDControllerXd(*gains)
    target, current = np.full((2, 3), 3.0), np.full((2, 3), 1.0)
    assert (a.compute_control(target, current, 2).tobytes()
            == b.compute_control(target, current, 2.0).tobytes())


def test_positive_dt_does_not_use_numpy(warm, nm, monkeypatch):
    monkeypatch.delattr(nm, "np")
    before = snapshot(warm)
    warm.compute_control(np.ones((2, 3)), np.zeros((2, 3)), 0.1)
    assert fields(warm)["integral"] is before["integral"][0]


@pytest.mark.parametrize("dt", [0.0, -0.1, NAN])
def test_missing_numpy_fails_at_derivative_after_the_integral(warm, nm, monkeypatch, dt):
    monkeypatch.delattr(nm, "np")
    before = snapshot(warm)
    target, current = np.full((2, 3), 2.0), np.full((2, 3), 0.5)
    with pytest.raises(NameError) as info:
        warm.compute_control(target, current, dt)
    assert str(info.value) == "name 'np' is not defined"
    assert_unchanged(warm, before, except_=("integral",))
    integral_obj, old = before["integral"]
    assert fields(warm)["integral"] is integral_obj
    np.testing.assert_array_equal(fields(warm)["integral"], old + (target - current) * dt)


# --- object identity and ownership ----------------------------------------

def test_integral_kept_and_previous_error_replaced_every_call(ctrl):
    integral = fields(ctrl)["integral"]
    seen = [fields(ctrl)["previous_error"]]
    rng = np.random.default_rng(3)
    for _ in range(4):
        target, current = rng.normal(size=(2, 3)), rng.normal(size=(2, 3))
        ctrl.compute_control(target, current, 0.1)
        f = fields(ctrl)
        assert f["integral"] is integral
        assert all(f["previous_error"] is not old for old in seen)
        np.testing.assert_array_equal(f["previous_error"], target - current)
        seen.append(f["previous_error"])


def test_result_is_new_and_not_aliased_with_state(ctrl, gains):
    target, current = np.full((2, 3), 1.5), np.full((2, 3), -0.5)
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


def test_positions_are_not_retained(ctrl):
    target, current = np.full((2, 3), 1.5), np.full((2, 3), -0.5)
    counts = sys.getrefcount(target), sys.getrefcount(current)
    for dt in (0.1, 0.0):
        ctrl.compute_control(target, current, dt)
    assert (sys.getrefcount(target), sys.getrefcount(current)) == counts
    args = {"t": target, "c": current}
    del target, current
    assert_released(args.pop("t"))
    assert_released(args.pop("c"))


# --- operands' own multiplication -----------------------------------------

ERROR = a2((1.0, -1.0), (0.5, 2.0))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("which, dt, operand", [
    pytest.param("kp", 0.0, lambda e, dt: e, id="kp"),
    pytest.param("ki", 0.5, lambda e, dt: e * dt, id="ki"),
    pytest.param("kd", 0.5, lambda e, dt: e / dt, id="kd"),
])
def test_matrix_gain_uses_its_matrix_product(nm, which, dt, operand):
    # numpy.matrix's `*` is a matrix product; the other two gains are zero,
    # so the result is that one term alone
    matrix = np.matrix([[1.0, 2.0], [3.0, 4.0]])
    gains = {"kp": np.zeros((2, 2)), "ki": np.zeros((2, 2)), "kd": np.zeros((2, 2))}
    gains[which] = matrix
    ctrl = nm.PIDControllerXd(**gains)
    out = ctrl.compute_control(ERROR, np.zeros((2, 2)), dt)
    expected = np.asarray(matrix) @ operand(ERROR, dt)
    assert not np.array_equal(expected, np.asarray(matrix) * operand(ERROR, dt))
    np.testing.assert_array_equal(np.asarray(out), expected)


# --- agreement with the one-dimensional controller ------------------------

def test_agrees_bit_for_bit_with_pid_controller_on_flattened_data(nm):
    rng = np.random.default_rng(2024)
    shape = (3, 4)
    kp, ki, kd = (rng.normal(size=shape) for _ in range(3))
    xd = nm.PIDControllerXd(kp, ki, kd)
    flat = nm.PIDController(kp.ravel(), ki.ravel(), kd.ravel())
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
