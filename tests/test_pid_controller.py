"""PIDController: construction, the control step, and what a failing step leaves behind."""
import math
import sys

import numpy as np
import pytest

from conftest import assert_released, changed_fields, f64, fields, snapshot

T = f64(1.0, 0.0)
C = f64(0.0, 2.0)


class TestConstruction:
    def test_fields(self, nm):
        kp, ki, kd = f64(1, 2, 3), f64(4, 5, 6), f64(7, 8, 9)
        c = nm.PIDController(kp, ki, kd)
        f = fields(c)
        assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
        integral, prev = f["integral"], f["previous_error"]
        assert integral is not prev and integral is not kp and prev is not kp
        for z in (integral, prev):
            assert z.dtype == np.float64 and z.shape == (3,) and not z.any()

    def test_gains_are_shared(self, nm, pid):
        fields(pid)["kp"][0] = 5.0
        out = pid.compute_control(f64(1.0, 0.0), f64(0.0, 0.0), 0.0)
        assert out[0] == 5.0

    @pytest.mark.parametrize("bad, exc, message", [
        (np.zeros(2, np.int64), ValueError,
         "Buffer dtype mismatch, expected 'float64_t' but got 'long'"),
        (np.zeros(2, np.float32), ValueError,
         "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
        (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ([1.0, 2.0], TypeError,
         "Argument 'kd' has incorrect type (expected numpy.ndarray, got list)"),
    ])
    def test_refused_gain_assigns_nothing(self, nm, pid, bad, exc, message):
        before = snapshot(pid)
        with pytest.raises(exc) as info:
            pid.__init__(f64(1, 1), f64(1, 1), bad)
        assert str(info.value) == message
        assert changed_fields(pid, before) == set()

    def test_reinit_replaces_everything(self, nm, pid):
        pid.compute_control(T, C, 0.1)
        old = fields(pid)
        kp = f64(3.0, 3.0)
        pid.__init__(kp, f64(0, 0), f64(0, 0))
        new = fields(pid)
        assert new["kp"] is kp
        assert new["integral"] is not old["integral"] and not new["integral"].any()
        assert not new["previous_error"].any()

    def test_lookup_order_through_np(self, nm, monkeypatch):
        calls = []

        class FakeNumpy:
            def __getattr__(self, name):
                calls.append(name)
                return getattr(np, name)

        monkeypatch.setattr(nm, "np", FakeNumpy())
        nm.PIDController(f64(1, 2), f64(1, 2), f64(1, 2))
        assert calls == ["zeros_like", "float64", "zeros_like", "float64"]


class TestControlStep:
    def test_worked_example(self, pid):
        np.testing.assert_allclose(pid.compute_control(T, C, 0.1), [2.05, -6.1])
        np.testing.assert_allclose(fields(pid)["integral"], [0.1, -0.2])
        np.testing.assert_allclose(pid.compute_control(T, C, 0.1), [1.1, -4.2])
        np.testing.assert_allclose(fields(pid)["integral"], [0.2, -0.4])

    def test_matches_numpy_bit_for_bit(self, nm):
        rng = np.random.default_rng(7)
        kp, ki, kd = (rng.normal(size=5) for _ in range(3))
        c = nm.PIDController(kp, ki, kd)
        integral, prev = np.zeros(5), np.zeros(5)
        for dt in (0.01, 0.02, 0.0, -0.01, 0.5):
            t, cur = rng.normal(size=5), rng.normal(size=5)
            error = t - cur
            p = kp * error
            integral += error * dt
            i = ki * integral
            d = kd * ((error - prev) / dt if dt > 0 else np.zeros_like(error))
            prev = error
            expected = (p + i) + d
            got = c.compute_control(t, cur, dt)
            assert got.tobytes() == expected.tobytes()
            assert fields(c)["integral"].tobytes() == integral.tobytes()

    def test_first_call_with_zero_dt_is_proportional_only(self, pid):
        np.testing.assert_array_equal(pid.compute_control(T, C, 0.0), [1.0, -4.0])
        assert not fields(pid)["integral"].any()

    @pytest.mark.parametrize("dt", [0.0, -0.5, math.nan])
    def test_non_positive_dt_gives_zero_derivative(self, nm, dt):
        c = nm.PIDController(f64(0.0, 0.0), f64(0.0, 0.0), f64(1.0, 1.0))
        out = c.compute_control(T, C, dt)
        assert out.dtype == np.float64 and out.shape == (2,)
        integral = fields(c)["integral"]
        if math.isnan(dt):
            # ki * NaN is NaN whatever the derivative; the integral still moved.
            assert np.isnan(integral).all()
        else:
            np.testing.assert_array_equal(out, [0.0, 0.0])
            np.testing.assert_array_equal(integral, (T - C) * dt)

    def test_dt_int_is_float(self, pid, nm):
        other = nm.PIDController(f64(1.0, 2.0), f64(0.5, 0.5), f64(0.1, 0.1))
        assert pid.compute_control(T, C, 1).tobytes() == other.compute_control(T, C, 1.0).tobytes()

    def test_dt_string_fails_before_arrays(self, pid):
        with pytest.raises(TypeError, match="must be real number, not str"):
            pid.compute_control([1], "not an array", "0.1")

    def test_object_identity_across_calls(self, pid):
        before = fields(pid)
        pid.compute_control(T, C, 0.1)
        after = fields(pid)
        assert after["integral"] is before["integral"]
        assert after["previous_error"] is not before["previous_error"]
        pid.compute_control(T, C, 0.1)
        assert fields(pid)["previous_error"] is not after["previous_error"]

    def test_result_and_inputs_not_aliased_with_state(self, pid):
        t, c = T.copy(), C.copy()
        out = pid.compute_control(t, c, 0.1)
        state = {k: v.copy() for k, v in fields(pid).items()}
        out[:] = 99.0
        t[:] = 99.0
        c[:] = -99.0
        for k, v in fields(pid).items():
            assert v.tobytes() == state[k].tobytes(), k
        assert pid.compute_control(T, C, 0.1) is not out

    def test_length_one_positions_broadcast_into_gains(self, nm):
        c = nm.PIDController(f64(1, 2, 3), f64(0, 0, 0), f64(0, 0, 0))
        out = c.compute_control(f64(1.0), f64(0.0), 0.1)
        np.testing.assert_array_equal(out, [1.0, 2.0, 3.0])
        np.testing.assert_allclose(fields(c)["integral"], [0.1, 0.1, 0.1])

    def test_length_one_gain_applies_to_all_axes(self, nm):
        c = nm.PIDController(f64(1, 1, 1), f64(2.0), f64(0.0))
        out = c.compute_control(f64(1, 2, 3), f64(0, 0, 0), 1.0)
        np.testing.assert_array_equal(out, [3.0, 6.0, 9.0])

    def test_without_np_positive_dt_still_works(self, nm, pid, monkeypatch):
        monkeypatch.delattr(nm, "np")
        pid.compute_control(T, C, 0.1)
        integral = fields(pid)["integral"].copy()
        with pytest.raises(NameError, match="^name 'np' is not defined$"):
            pid.compute_control(T, C, 0.0)
        # The integral was updated before the derivative needed NumPy.
        assert fields(pid)["integral"].tobytes() == integral.tobytes()
        with pytest.raises(NameError):
            pid.compute_control(T, C, -1.0)
        np.testing.assert_allclose(fields(pid)["integral"], integral + (T - C) * -1.0)

    def test_uninitialised_controller_raises_and_stays_empty(self, nm):
        c = nm.PIDController.__new__(nm.PIDController)
        with pytest.raises(TypeError):
            c.compute_control(T, C, 0.1)
        assert all(v is None for v in fields(c).values())


class Doubling(np.ndarray):
    """A gain whose product comes out two-dimensional, which no typed local accepts."""

    def __mul__(self, other):
        return np.outer(np.asarray(self), other)


class TestFailurePoints:
    @staticmethod
    def with_state(nm, **overrides):
        c = nm.PIDController(f64(1, 1, 1), f64(1, 1, 1), f64(1, 1, 1))
        f = fields(c)
        f.update(overrides)
        c.__setstate__(tuple(f[k] for k in ("integral", "kd", "ki", "kp", "previous_error")))
        return c

    @pytest.mark.parametrize("case, args, changes", [
        ("positions do not broadcast", (f64(1, 2, 3), f64(1, 2), 0.1), set()),
        ("None position", (None, f64(1, 2, 3), 0.1), set()),
        ("kp does not broadcast", dict(kp=f64(1, 2)), set()),
        ("kp product is 2-d", dict(kp=f64(1, 1, 1).view(Doubling)), set()),
        ("integral cannot take the error in place", dict(integral=f64(0.0)), set()),
        ("ki does not broadcast", dict(ki=f64(1, 2)), {"integral"}),
        ("kd does not broadcast", dict(kd=f64(1, 2)), {"integral"}),
        ("derivative does not broadcast", dict(previous_error=f64(1, 2)), {"integral"}),
    ])
    def test_fields_changed_before_failure(self, nm, case, args, changes):
        if isinstance(args, dict):
            c = self.with_state(nm, **args)
            args = (f64(1, 2, 3), f64(0, 0, 0), 0.1)
        else:
            c = self.with_state(nm)
        before = snapshot(c)
        with pytest.raises((ValueError, TypeError)):
            c.compute_control(*args)
        assert changed_fields(c, before) == changes, case

    def test_sum_that_does_not_broadcast(self, nm):
        # Every product succeeds, (p + i) does not: the integral and previous error moved.
        c = nm.PIDController(f64(1, 1, 1), f64(1, 1), f64(1.0))
        c.__setstate__((f64(0, 0), f64(1.0), f64(1, 1), f64(1, 1, 1), f64(0.0)))
        before = snapshot(c)
        with pytest.raises(ValueError, match="could not be broadcast"):
            c.compute_control(f64(1.0), f64(0.0), 0.1)
        assert changed_fields(c, before) == {"integral", "previous_error"}

    def test_zeros_like_failure_after_integral(self, nm, pid, monkeypatch):
        class NoZerosLike:
            pass

        monkeypatch.setattr(nm, "np", NoZerosLike())
        before = snapshot(pid)
        with pytest.raises(AttributeError):
            pid.compute_control(T, C, 0.0)
        assert changed_fields(pid, before) == set()  # dt 0 adds nothing to finite errors
        with pytest.raises(AttributeError):
            pid.compute_control(T, C, -1.0)
        assert changed_fields(pid, before) == {"integral"}

    def test_init_failure_in_zeros_like_keeps_gains(self, nm, pid, monkeypatch):
        monkeypatch.delattr(nm, "np")
        kp, ki, kd = f64(9, 9), f64(8, 8), f64(7, 7)
        old = fields(pid)
        with pytest.raises(NameError):
            pid.__init__(kp, ki, kd)
        f = fields(pid)
        assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd
        assert f["integral"] is old["integral"] and f["previous_error"] is old["previous_error"]


class TestNoLeftovers:
    """A failing or succeeding call leaves no reference or buffer export on its arguments."""

    @pytest.mark.parametrize("make_args", [
        lambda t, c: (t, c, 0.1),
        lambda t, c: (t, c, "x"),
        lambda t, c: (t, c.astype(np.float32), 0.1),
        lambda t, c: (t, np.zeros(5), 0.1),
        lambda t, c: (t, c),
    ])
    def test_arrays_released(self, pid, make_args):
        t, c = f64(1.0, 0.0), f64(0.0, 2.0)
        counts = [sys.getrefcount(t), sys.getrefcount(c)]
        args = make_args(t, c)
        try:
            pid.compute_control(*args)
        except (TypeError, ValueError):
            pass
        del args
        assert [sys.getrefcount(t), sys.getrefcount(c)] == counts
        arrays = [t, c]
        del t, c
        assert_released(arrays)
