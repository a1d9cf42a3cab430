"""AdaptiveController: PID control whose proportional gain adapts from a 10-call error window."""
import math
from fractions import Fraction

import numpy as np
import pytest

from conftest import INT64_DESC, assert_released, assert_unchanged, exact, f64, fields, snapshot
from models import AdaptiveModel

NAN = float("nan")


class NumpyStandIn:
    """Stands in for the module global `np`: logs attribute reads and calls.

    It can also replace functions.
    """

    def __init__(self, **replacements):
        self.reads = []
        self.calls = []
        self._replacements = replacements

    def __getattr__(self, name):
        self.reads.append(name)
        target = self._replacements.get(name, getattr(np, name))
        if not callable(target) or isinstance(target, type):
            return target

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return target(*args, **kwargs)
        return call


def refuse(*args, **kwargs):
    raise RuntimeError("refused by the test")


GAINS = (f64(1.0, 2.0, 3.0), f64(0.5, 0.25, 0.125), f64(0.1, 0.2, 0.3))


@pytest.fixture
def ctrl(nm):
    return nm.AdaptiveController(*(g.copy() for g in GAINS))


def run_calls(ctrl, count, seed=5, n=3):
    """`count` successful calls with distinct errors; returns the errors, oldest first."""
    rng = np.random.default_rng(seed)
    errors = []
    for _ in range(count):
        target, current = rng.normal(size=n), rng.normal(size=n)
        ctrl.compute_control(target, current, 0.1)
        errors.append(target - current)
    return errors


# --- construction ---------------------------------------------------------

def test_construction_copies_gains_and_zeroes_state(nm):
    kp, ki, kd = (g.copy() for g in GAINS)
    f = fields(nm.AdaptiveController(kp, ki, kd))
    for name, given in (("kp", kp), ("ki", ki), ("kd", kd)):
        assert f[name] is not given and not np.shares_memory(f[name], given)
        assert f[name].tobytes() == given.tobytes()
    assert f["integral"] is not f["previous_error"]
    for name in ("integral", "previous_error"):
        assert f[name].dtype == np.float64 and f[name].shape == (3,) and not f[name].any()
    assert f["error_history"].dtype == np.float64 and f["error_history"].shape == (10, 3)
    assert not f["error_history"].any()
    assert type(f["learning_rate"]) is float and f["learning_rate"] == 0.01
    assert type(f["max_adjustment"]) is float and f["max_adjustment"] == 0.1


@pytest.mark.parametrize("extra, learning_rate, max_adjustment", [
    pytest.param((0.25, 0.5), 0.25, 0.5, id="floats"),
    pytest.param((1, 2), 1.0, 2.0, id="ints"),
    pytest.param((Fraction(1, 4), np.float32(0.1)), 0.25, float(np.float32(0.1)),
                 id="other-numbers"),
    pytest.param({"max_adjustment": 0.3}, 0.01, 0.3, id="keyword-keeps-default-rate"),
    pytest.param({"learning_rate": -0.5}, -0.5, 0.1, id="keyword-keeps-default-bound"),
])
def test_rate_and_bound_are_stored_as_exact_floats(nm, extra, learning_rate, max_adjustment):
    args, kwargs = (extra, {}) if isinstance(extra, tuple) else ((), extra)
    f = fields(nm.AdaptiveController(*GAINS, *args, **kwargs))
    assert type(f["learning_rate"]) is float and f["learning_rate"] == learning_rate
    assert type(f["max_adjustment"]) is float and f["max_adjustment"] == max_adjustment


@pytest.mark.parametrize("args, exc, message", [
    # the number conversion comes before the arrays, so a wrong initial_kp is not reported
    pytest.param(([1.0, 2.0], GAINS[1], GAINS[2], "0.5"), TypeError,
                 "must be real number, not str", id="string-rate-list-kp"),
    pytest.param((np.zeros(3, np.int64), GAINS[1], GAINS[2], 0.01, "0.1"), TypeError,
                 "must be real number, not str", id="string-bound-int64-kp"),
    pytest.param((np.zeros(3, np.int64), GAINS[1], GAINS[2]), ValueError,
                 f"Buffer dtype mismatch, expected 'float64_t' but got {INT64_DESC}",
                 id="int64-kp"),
    pytest.param((GAINS[0], np.zeros((3, 1)), GAINS[2]), ValueError,
                 "Buffer has wrong number of dimensions (expected 1, got 2)", id="2d-ki"),
    pytest.param((GAINS[0], GAINS[1], [0.1, 0.2, 0.3]), TypeError,
                 "Argument 'initial_kd' has incorrect type (expected numpy.ndarray, got list)",
                 id="list-kd"),
])
def test_init_refusals_assign_no_field(nm, args, exc, message):
    for ctrl in (nm.AdaptiveController.__new__(nm.AdaptiveController),
                 nm.AdaptiveController(*GAINS)):
        before = snapshot(ctrl)
        with pytest.raises(exc) as info:
            ctrl.__init__(*args)
        assert str(info.value) == message
        assert_unchanged(ctrl, before)


def test_caller_gains_never_modified(nm):
    kp, ki, kd = (g.copy() for g in GAINS)
    ctrl = nm.AdaptiveController(kp, ki, kd, 0.5, 0.2)
    run_calls(ctrl, 30)
    for given, original in zip((kp, ki, kd), GAINS, strict=True):
        assert given.tobytes() == original.tobytes()
    assert fields(ctrl)["kp"].tobytes() != GAINS[0].tobytes()


# --- the worked example ---------------------------------------------------

def test_worked_example(nm):
    ctrl = nm.AdaptiveController(f64(1.0, 1.0), f64(0.5, 0.5), f64(0.1, 0.1))
    signal = ctrl.compute_control(f64(1.0, 0.0), f64(0.0, 2.0), 0.1)
    np.testing.assert_allclose(signal, f64(2.051, -4.108), rtol=0, atol=1e-12)
    f = fields(ctrl)
    np.testing.assert_allclose(f["kp"], f64(1.001, 1.004), rtol=0, atol=1e-15)
    np.testing.assert_allclose(f["integral"], f64(0.1, -0.2), rtol=0, atol=1e-15)
    np.testing.assert_array_equal(f["previous_error"], f64(1.0, -2.0))
    np.testing.assert_array_equal(f["error_history"][0], f64(1.0, -2.0))
    assert not f["error_history"][1:].any()


# --- the gain step --------------------------------------------------------

@pytest.mark.parametrize("max_adjustment", [0.1, 0.05])
def test_large_first_steps_are_clipped_to_the_bound(nm, max_adjustment):
    ctrl = nm.AdaptiveController(f64(1.0, 1.0, 1.0), f64(0.0, 0.0, 0.0), f64(0.0, 0.0, 0.0),
                                 0.01, max_adjustment)
    # errors 50 and -50 give raw steps of 2.5 (the square of the error); 0.1 stays small
    ctrl.compute_control(f64(50.0, -50.0, 0.1), f64(0.0, 0.0, 0.0), 0.1)
    kp = fields(ctrl)["kp"]
    assert kp[0] == kp[1] == 1.0 + max_adjustment
    assert kp[2] == 1.0 + (0.01 * (0.1 / 10)) * 0.1


def test_negative_step_when_error_opposes_window_mean(nm):
    ctrl = nm.AdaptiveController(f64(1.0, 1.0), f64(0.0, 0.0), f64(0.0, 0.0))
    ctrl.compute_control(f64(100.0, 30.0), f64(0.0, 0.0), 0.1)
    ctrl.compute_control(f64(-50.0, -1.0), f64(0.0, 0.0), 0.1)
    # axis 0: mean 5.0, raw -2.5, clipped; axis 1: mean 2.9, raw -0.029
    expected_1 = (1.0 + 0.1) + (0.01 * ((30.0 - 1.0) / 10)) * -1.0
    kp = fields(ctrl)["kp"]
    assert kp[0] == (1.0 + 0.1) - 0.1
    assert kp[1] == pytest.approx(expected_1, abs=1e-15) and kp[1] < 1.0 + 0.1


def test_kp_is_not_bounded_and_goes_negative(nm):
    ctrl = nm.AdaptiveController(f64(0.5), f64(0.0), f64(0.0), 1.0, 0.1)
    ctrl.compute_control(f64(100.0), f64(0.0), 0.1)
    for _ in range(9):  # the 100 stays in the window: every step is clipped to -0.1
        ctrl.compute_control(f64(-1.0), f64(0.0), 0.1)
    expected = 0.5 + 0.1
    for _ in range(9):
        expected -= 0.1
    assert fields(ctrl)["kp"][0] == expected
    assert expected < 0


@pytest.mark.parametrize("calls", [1, 3])
def test_window_mean_divides_by_ten_before_ten_calls(nm, calls):
    ctrl = nm.AdaptiveController(f64(1.0), f64(0.0), f64(0.0))
    expected = 1.0
    for k in range(1, calls + 1):
        ctrl.compute_control(f64(2.0), f64(0.0), 0.1)
        expected += (0.01 * (2.0 * k / 10)) * 2.0
    assert fields(ctrl)["kp"][0] == expected


# --- the error window -----------------------------------------------------

@pytest.mark.parametrize("calls", [10, 11])
def test_window_holds_last_ten_errors_newest_first(nm, calls):
    ctrl = nm.AdaptiveController(f64(1.0, 1.0), f64(0.1, 0.1), f64(0.1, 0.1))
    for k in range(1, calls + 1):
        ctrl.compute_control(f64(k, -10.0 * k), f64(0.0, 0.0), 0.1)
    expected = np.array([(k, -10.0 * k) for k in range(calls, calls - 10, -1)])
    np.testing.assert_array_equal(fields(ctrl)["error_history"], expected)


def test_error_history_is_replaced_every_call(ctrl):
    seen = [fields(ctrl)["error_history"]]
    for _ in range(3):
        run_calls(ctrl, 1)
        history = fields(ctrl)["error_history"]
        assert all(history is not old for old in seen)
        seen.append(history)


# --- time step ------------------------------------------------------------

@pytest.mark.parametrize("dt", [0.0, -0.5, NAN, 0])
def test_non_positive_or_nan_dt_gives_zero_derivative(nm, dt):
    ctrl = nm.AdaptiveController(*GAINS)
    ref = AdaptiveModel(*GAINS)
    first = (f64(1.0, -2.0, 3.0), f64(0.0, 0.5, -1.0))
    ctrl.compute_control(*first, 0.1)
    ref.compute_control(*first, 0.1)
    second = (f64(2.0, 2.0, -4.0), f64(1.0, -1.0, 0.0))
    out = ctrl.compute_control(*second, dt)
    np.testing.assert_array_equal(out, ref.compute_control(*second, dt))
    integral = fields(ctrl)["integral"]
    np.testing.assert_array_equal(integral, ref.integral)
    if isinstance(dt, float) and math.isnan(dt):
        assert np.isnan(integral).all()
    elif dt < 0:
        # moved against the error: (1, 3, -4) * -0.5 added to (0.1, -0.25, 0.4)
        np.testing.assert_allclose(integral, f64(0.1 - 0.5, -0.25 - 1.5, 0.4 + 2.0),
                                   rtol=0, atol=1e-15)


@pytest.mark.parametrize("dt, uses_zeros", [
    (0.1, False), (1e-300, False), (0.0, True), (-0.1, True), (NAN, True),
])
def test_derivative_branch_follows_strict_positive_dt(ctrl, nm, monkeypatch, dt, uses_zeros):
    # a NaN signal hides the derivative, so look at which branch ran
    stand_in = NumpyStandIn()
    monkeypatch.setattr(nm, "np", stand_in)
    ctrl.compute_control(f64(1.0, 2.0, 3.0), f64(0.0, 0.0, 0.0), dt)
    assert ("zeros_like" in stand_in.reads) is uses_zeros


# --- failures midway ------------------------------------------------------

def rotated(old):
    return np.roll(old, 1, axis=0)


def written(old, error):
    new = np.roll(old, 1, axis=0)
    new[0] = error
    return new


FAILURES = [
    # (target, current, dt, np replacements, exception, history after, other fields changed)
    pytest.param(None, f64(0.0, 0.0, 0.0), 0.1, {}, TypeError, None, (), id="step1-none-target"),
    pytest.param(f64(1.0, 2.0, 3.0), f64(0.0, 0.0), 0.1, {}, ValueError, None, (),
                 id="step1-lengths-do-not-broadcast"),
    pytest.param(f64(1.0, 2.0), f64(0.0, 0.0), 0.1, {}, ValueError, "rotated", (),
                 id="step3-error-does-not-fit-row"),
    pytest.param(f64(1.0, 2.0, 3.0), f64(0.5, 0.5, 0.5), 0.1, {"mean": refuse}, RuntimeError,
                 "written", (), id="step4-mean-fails"),
    pytest.param(f64(1.0, 2.0, 3.0), f64(0.5, 0.5, 0.5), 0.1, {"clip": refuse}, RuntimeError,
                 "written", (), id="step5-clip-fails"),
    pytest.param(f64(1.0, 2.0, 3.0), f64(0.5, 0.5, 0.5), 0.1,
                 {"clip": lambda *a, **k: np.zeros(5)}, ValueError, "written", (),
                 id="step6-step-does-not-fit-kp"),
    pytest.param(f64(1.0, 2.0, 3.0), f64(0.5, 0.5, 0.5), -0.1, {"zeros_like": refuse}, RuntimeError,
                 "written", ("kp", "integral"), id="step8-zeros-like-fails"),
]


@pytest.mark.parametrize("target, current, dt, replacements, exc, history, changed", FAILURES)
def test_failing_call_keeps_the_changes_made_before_it(
        ctrl, nm, monkeypatch, target, current, dt, replacements, exc, history, changed):
    run_calls(ctrl, 10)  # a full window: its oldest row differs from the newest
    before = snapshot(ctrl)
    monkeypatch.setattr(nm, "np", NumpyStandIn(**replacements))
    with pytest.raises(exc):
        ctrl.compute_control(target, current, dt)
    monkeypatch.undo()

    touched = set(changed) | ({"error_history"} if history else set())
    assert_unchanged(ctrl, before, except_=touched)
    f = fields(ctrl)
    old_history = before["error_history"][1]
    if history == "rotated":
        # the newest row was never written: row 0 is still the oldest error
        np.testing.assert_array_equal(f["error_history"], rotated(old_history))
        np.testing.assert_array_equal(f["error_history"][0], old_history[9])
    elif history == "written":
        error = target - current
        new_history = written(old_history, error)
        np.testing.assert_array_equal(f["error_history"], new_history)
    if history:
        assert f["error_history"] is not before["error_history"][0]
    if "kp" in changed:
        step = np.clip((f["learning_rate"] * np.mean(new_history, axis=0)) * error,
                       -f["max_adjustment"], f["max_adjustment"])
        assert f["kp"] is before["kp"][0]
        assert f["kp"].tobytes() == (before["kp"][1] + step).tobytes()
    if "integral" in changed:
        assert f["integral"] is before["integral"][0]
        assert f["integral"].tobytes() == (before["integral"][1] + error * dt).tobytes()


def test_short_ki_fails_at_the_signal_after_updating_the_state(nm):
    ctrl = nm.AdaptiveController(f64(1.0, 1.0, 1.0), f64(0.5, 0.5), f64(0.1, 0.1, 0.1))
    ref = AdaptiveModel(f64(1.0, 1.0, 1.0), f64(0.5, 0.5), f64(0.1, 0.1, 0.1))
    before = snapshot(ctrl)
    target, current = f64(1.0, -2.0, 3.0), f64(0.0, 0.0, 0.0)
    with pytest.raises(ValueError):
        ctrl.compute_control(target, current, 0.1)
    with pytest.raises(ValueError):
        ref.compute_control(target, current, 0.1)
    f = fields(ctrl)
    np.testing.assert_array_equal(f["error_history"], ref.error_history)
    for name in ("kp", "integral"):
        assert f[name] is before[name][0]
        assert f[name].tobytes() == getattr(ref, name).tobytes()
    assert f["previous_error"] is before["previous_error"][0]
    assert not f["previous_error"].any()


def test_refused_positions_leave_no_export(ctrl):
    args = {"t": f64(1.0, 2.0, 3.0), "c": np.zeros((3, 1))}
    before = snapshot(ctrl)
    with pytest.raises(ValueError,
                       match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
        ctrl.compute_control(args["t"], args["c"], 0.1)
    assert_unchanged(ctrl, before)
    assert_released(args.pop("t"))
    assert_released(args.pop("c"))


# --- how NumPy is called --------------------------------------------------

def test_numpy_functions_and_their_arguments(nm, monkeypatch):
    ctrl = nm.AdaptiveController(*GAINS, 0.02, 0.3)
    stand_in = NumpyStandIn()
    monkeypatch.setattr(nm, "np", stand_in)
    old_history = fields(ctrl)["error_history"]
    target, current = f64(3.0, -1.0, 0.5), f64(0.0, 1.0, 0.0)
    ctrl.compute_control(target, current, 0.1)
    f = fields(ctrl)

    assert stand_in.reads == ["roll", "mean", "clip"]  # no zeros_like for a positive dt
    (_, roll_args, roll_kw), (_, mean_args, mean_kw), (_, clip_args, clip_kw) = stand_in.calls
    assert len(roll_args) == 1 and roll_args[0] is old_history
    assert roll_kw == {"shift": 1, "axis": 0}
    assert len(mean_args) == 1 and mean_args[0] is f["error_history"] and mean_kw == {"axis": 0}
    assert len(clip_args) == 3 and clip_kw == {}
    delta, low, high = clip_args
    error = target - current
    expected_delta = (0.02 * np.mean(f["error_history"], axis=0)) * error
    assert delta.tobytes() == expected_delta.tobytes()
    assert type(low) is float and low == -0.3
    assert high is f["max_adjustment"]

    stand_in.reads.clear()
    stand_in.calls.clear()
    target2 = f64(1.0, 1.0, 1.0)
    ctrl.compute_control(target2, current, 0.0)
    assert stand_in.reads == ["roll", "mean", "clip", "zeros_like"]
    _, zl_args, zl_kw = stand_in.calls[-1]
    assert len(zl_args) == 1 and zl_kw == {}
    np.testing.assert_array_equal(zl_args[0], target2 - current)


# --- ownership ------------------------------------------------------------

def test_result_and_arguments_are_not_part_of_the_state(ctrl):
    target, current = f64(1.0, 2.0, 3.0), f64(0.5, 0.5, 0.5)
    outs = [ctrl.compute_control(target, current, 0.1) for _ in range(2)]
    assert outs[0] is not outs[1]
    before = snapshot(ctrl)
    for out in outs:
        for name, (obj, _) in before.items():
            if isinstance(obj, np.ndarray):
                assert not np.shares_memory(out, obj), name
    assert not np.shares_memory(before["previous_error"][0], before["error_history"][0])
    for arr in (*outs, target, current):
        arr[...] = -7.0
    assert_unchanged(ctrl, before)


# --- the whole law against the reference model ----------------------------

def test_matches_reference_model_bit_for_bit(nm):
    rng = np.random.default_rng(99)
    n = 4
    kp, ki, kd = rng.uniform(0.5, 2.0, n), rng.uniform(0.0, 1.0, n), rng.uniform(0.0, 0.5, n)
    ctrl = nm.AdaptiveController(kp, ki, kd, 0.3, 0.05)
    ref = AdaptiveModel(kp, ki, kd, 0.3, 0.05)
    deltas = []
    for _ in range(40):
        target, current = rng.normal(size=n) * 2, rng.normal(size=n) * 2
        dt = float(rng.choice([0.1, 0.02, 0.0, -0.05, 0.5]))
        out = ctrl.compute_control(target, current, dt)
        assert exact(out) == exact(ref.compute_control(target, current, dt))
        deltas.append(ref.last_delta)
        for name, value in fields(ctrl).items():
            assert exact(value) == exact(ref.fields()[name]), name
    # the sequence exercised both clipped and unclipped steps of either sign
    deltas = np.concatenate(deltas)
    assert (deltas == 0.05).any() and (deltas == -0.05).any()
    assert ((np.abs(deltas) < 0.05) & (deltas != 0)).any()


# --- the adaptive window width -----------------------------------------------------------------

class Lying(np.ndarray):
    """An ndarray whose buffer describes another array."""

    def __buffer__(self, flags):
        return memoryview(np.zeros(7))


def test_window_width_is_read_from_the_array(nm):
    kp = np.ones(3).view(Lying)
    ctrl = nm.AdaptiveController(kp, np.ones(3), np.ones(3))
    assert fields(ctrl)["error_history"].shape == (10, 3)


def test_window_width_of_a_zero_dimensional_array(nm):
    kp = np.array(1.0).view(Lying)
    with pytest.raises(IndexError, match="tuple index out of range"):
        nm.AdaptiveController(kp, np.ones(3), np.ones(3))
