"""What the second version's options do, seen from outside: the rate limit, the error wrap, the
integral's deadband and zone, per-element dt and track, on small simulated plants and on large
batches (the threaded and blocked kernels) against the model."""
import math

import numpy as np
import pytest

from vorn import PID

from models import BATCH_STATE, BatchPIDModel, assert_same_bits


def test_the_rate_limit_holds_and_the_output_limits_hold_against_it():
    # A step far beyond what the rate allows, on a first-order plant, per element.
    rate, dt = np.array([0.5, 2.0, 10.0, np.inf]), 0.01
    pid = PID(4.0, 2.0, 0.2, output_limits=(-1.0, 0.8), output_rate_limit=rate, shape=4)
    x, previous = np.zeros(4), None
    for k in range(400):
        u = pid(np.where(k < 200, 5.0, -5.0), x, dt)
        assert np.all((u >= -1.0) & (u <= 0.8))
        if previous is not None:
            step = np.abs(u - previous)
            assert np.all(step[:3] <= rate[:3] * dt * (1 + 1e-12)), (k, step)
        previous = u.copy()
        assert_same_bits(pid.last_output, u)
        x += dt * (u - x)
    # The unlimited element jumps; the limited ones ramp at their rate.
    assert pid.components.p[3] != 0.0


def test_a_rate_limited_output_does_not_wind_up_the_integral():
    # The output ramps behind a slow actuator: conditional integration counts it as saturated.
    kw = {"kp": 1.0, "ki": 5.0, "output_rate_limit": 0.1}
    held, free = PID(**kw), PID(**kw, anti_windup="none")
    for _ in range(50):
        held(1.0, 0.0, 0.01)
        free(1.0, 0.0, 0.01)
    assert float(held.integral) < float(free.integral) / 10


ANGLES = pytest.mark.parametrize("period", [2 * math.pi, 360.0])


@ANGLES
def test_the_error_wraps_the_short_way_round(period):
    deg = period / 360.0
    pid = PID(1.0, error_wrap=period)
    u = pid(179 * deg, -179 * deg, 0.1)
    assert math.isclose(abs(float(pid.last_error)), 2 * deg, rel_tol=1e-9)
    assert math.isclose(float(u), float(pid.last_error), rel_tol=0, abs_tol=0)
    # Without the wrap the error goes the long way.
    assert math.isclose(float(PID(1.0)(179 * deg, -179 * deg, 0.1)), 358 * deg)


@ANGLES
@pytest.mark.parametrize("derivative", ["measurement", "error"])
def test_a_measurement_crossing_the_seam_gives_no_derivative_spike(period, derivative):
    half, dt, speed = period / 2, 0.01, period / 10  # a tenth of a turn per second
    pid = PID(0.0, 0.0, 1.0, error_wrap=period, derivative=derivative)
    angle = half - 20 * speed * dt
    for k in range(40):
        # The measurement as a sensor gives it, in [-P/2, P/2): it jumps from +P/2 to -P/2.
        wrapped = (angle + half) % period - half
        pid(0.0, wrapped, dt)
        if k > 0:  # the first call takes no derivative
            assert abs(abs(float(pid.derivative_state)) - speed) < speed * 1e-6
        angle += speed * dt


def stiction_plant(band, steps=8000, dt=0.01):
    """A damped mass with static friction 1.0 and kinetic friction 0.3, under PID control to
    position 1.0: the positions of the last half of the run."""
    pid = PID(3.0, 2.0, 1.0, integral_deadband=band)
    x = v = 0.0
    xs = []
    for _ in range(steps):
        u = float(pid(1.0, x, dt))
        if v != 0.0 or abs(u) > 1.0:
            sign = np.sign(v) if v != 0.0 else np.sign(u)
            nv = v + dt * (u - 0.3 * sign - v)
            v = 0.0 if v != 0.0 and np.sign(nv) != np.sign(v) else nv  # sticks when it stops
            x += dt * v
        xs.append(x)
    return np.array(xs[steps // 2:])


def test_the_deadband_stops_a_stiction_limit_cycle():
    # Without it the integral winds up while the mass sticks, breaks it free, overshoots: it
    # hunts forever. With it the mass stops within the band.
    hunting = stiction_plant(0.0)
    assert np.ptp(hunting) > 0.1 and np.count_nonzero(np.diff(hunting)) > 100
    still = stiction_plant(0.1)
    assert np.ptp(still) == 0.0 and abs(1.0 - still[-1]) <= 0.1


def test_the_deadband_only_acts_where_it_is_positive():
    pid = PID(1.0, 1.0, integral_deadband=[0.0, 0.5], shape=2)
    pid([0.2, 0.2], 0.0, 0.1)
    assert_same_bits(pid.integral, np.array([(1.0 * 0.2) * 0.1, 0.0]))


def test_the_zone_resets_the_integral_far_from_the_target():
    pid = PID(2.0, 2.0, integral_zone=0.5)
    free = PID(2.0, 2.0)
    x = 0.0
    for _ in range(600):
        u = float(pid(2.0, x, 0.01))
        free(2.0, x, 0.01)
        if abs(2.0 - x) > 0.5:
            assert float(pid.integral) == 0.0
        x += 0.01 * (u - 0.2 * x)
    assert float(free.integral) != 0.0
    # Near the target it integrates as without the zone.
    assert abs(2.0 - x) < 0.5 and float(pid.integral) > 0.0


def moving_plant():
    """A ramp: the measurement and its rate at each step."""
    dt, rate = 0.01, 3.0
    return dt, [(k * rate * dt, rate) for k in range(30)]


def bump(recipe):
    """The jump of the output at the switch from manual (u = 0.7) to automatic."""
    dt, ramp = moving_plant()
    pid = PID(2.0, 1.0, 0.5, derivative_filter=0.02)
    u_manual, target = 0.7, 1.0
    for current, _ in ramp[:20]:
        if recipe == "track":
            assert float(pid.track(u_manual, target, current, dt)) == u_manual
        else:
            pid(target, current, dt)  # running, its output ignored
    if recipe == "reset":
        # The first version's recipe: the integral that gives u_manual with the last p and d.
        p, _, d = (float(x) for x in pid.components)
        pid.reset(integral=u_manual - p - d)
    switched = [float(pid(target, current, dt)) for current, _ in ramp[20:23]]
    return abs(switched[0] - u_manual), switched


def test_track_returns_to_automatic_without_a_bump_on_a_moving_plant():
    smooth, after = bump("track")
    # One step of the plant changes p by kp * rate * dt = 0.06; nothing else moves.
    assert smooth < 0.1
    assert abs(after[1] - after[0]) < 0.1
    # Resetting the history drops the derivative of the moving plant: a bump of kd * rate.
    bumped, _ = bump("reset")
    assert bumped > 1.0 > 10 * smooth


def test_track_follows_the_mask_and_clips_the_manual_output():
    kw = {"kp": 1.0, "ki": 1.0, "kd": 0.1, "output_limits": (-1.0, 1.0),
          "integral_limits": (-0.5, 0.5), "shape": 3}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    mask = [True, False, True]
    for k in range(4):
        args = ([3.0, 3.0, 0.1], [0.0, 0.1 * k, 0.2], 0.05)
        got = pid.track([5.0, 5.0, -0.3], *args, mask=mask)
        assert_same_bits(got, model.track([5.0, 5.0, -0.3], *args, mask=mask))
        assert got[0] == 1.0 and got[2] == -0.3  # clipped, and as given
        for name in BATCH_STATE:
            assert_same_bits(getattr(pid, name), getattr(model, name), name)
    assert_same_bits(pid.components.i, model.components[1])


def test_a_dt_array_equals_one_run_per_element():
    dts = np.array([0.001, 0.01, 0.05, 0.2])
    kw = {"kp": 1.5, "ki": 0.8, "kd": 0.2, "derivative_filter": 0.03,
          "output_limits": (-2.0, 2.0), "output_rate_limit": 5.0, "error_wrap": 4.0}
    batch = PID(**kw, shape=4)
    singles = [PID(**kw) for _ in dts]
    rng = np.random.default_rng(3)
    for _ in range(10):
        target, current = rng.normal(size=4), rng.normal(size=4)
        got = batch(target, current, dts)
        for k, pid in enumerate(singles):
            assert_same_bits(np.asarray(got[k]), pid(target[k], current[k], dts[k]),
                             f"element {k}")


def test_a_uniform_dt_array_gives_the_bits_of_its_number():
    kw = {"kp": 1.5, "ki": 0.8, "kd": 0.2, "shape": (2, 3)}
    a, b = PID(**kw), PID(**kw)
    for k in range(3):
        target = np.arange(6.0).reshape(2, 3) * k
        assert_same_bits(a(target, 0.5, 0.01), b(target, 0.5, np.full((2, 3), 0.01)))
        assert_same_bits(a(target, 0.5, 0.01), b(target, 0.5, [0.01, 0.01, 0.01]))


@pytest.mark.parametrize("dt", [[0.1, 0.0], [0.1, -1.0], [0.1, np.nan], [0.1, np.inf]])
def test_a_bad_dt_element_is_a_value_error_naming_dt(dt):
    pid = PID(1.0, shape=2)
    before = pid.last_output
    with pytest.raises(ValueError, match=r"dt must be a finite number > 0, got"):
        pid(1.0, 0.0, dt)
    assert_same_bits(pid.last_output, before)
    assert not pid.has_last.any()


def test_a_dt_of_another_shape_is_refused_with_both_shapes():
    with pytest.raises(ValueError, match=r"dt has shape \(3,\).*\(2,\)"):
        PID(1.0, shape=2)(1.0, 0.0, [0.1, 0.2, 0.3])


# Large batches: the threaded split and the blocked kernels of the options, per element and
# uniform, against the model; the thread count changes no bit.

LARGE = 300_007


def options(rng, n, per_element):
    if not per_element:
        return {"output_rate_limit": 40.0, "error_wrap": 2 * math.pi, "integral_deadband": 0.05,
                "integral_zone": 1.5}
    return {"output_rate_limit": rng.choice([10.0, 80.0, np.inf], n),
            "error_wrap": rng.choice([2 * math.pi, 3.0, np.inf], n),
            "integral_deadband": rng.choice([0.0, 0.05], n),
            "integral_zone": rng.choice([0.5, 2.0, np.inf], n)}


@pytest.mark.parametrize("anti_windup", ["conditional", "back_calculation", "none"])
@pytest.mark.parametrize("source", ["measurement", "error", "velocity"])
@pytest.mark.parametrize("per_element", [False, True])
def test_large_batches_with_the_options_match_the_model(anti_windup, source, per_element):
    rng = np.random.default_rng([len(anti_windup), len(source), per_element])
    n = LARGE
    kw = {"kp": rng.uniform(0, 5, n) if per_element else 3.0, "ki": 1.5, "kd": 0.5,
          "derivative_filter": 0.02, "output_limits": (-2.0, 2.0),
          "integral_limits": (-1.0, 1.0), "anti_windup": anti_windup, "shape": n,
          "derivative": "error" if source == "error" else "measurement",
          "setpoint_weight": 0.5 if per_element else 1.0, **options(rng, n, per_element)}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    for step in range(4):
        extra = {"feedforward": rng.normal(size=n)}
        if source == "velocity":
            extra["velocity"] = rng.normal(size=n)
        target, current = rng.normal(scale=3, size=n), rng.normal(scale=3, size=n)
        dt = rng.uniform(0.005, 0.02, n) if step % 2 else 0.01
        if step == 2:
            mask = rng.random(n) < 0.3
            got = pid.track(0.4, target, current, dt, mask=mask, **extra)
            want = model.track(0.4, target, current, dt, mask=mask, **extra)
        else:
            got, want = pid(target, current, dt, **extra), model(target, current, dt, **extra)
        assert_same_bits(got, want, f"step {step}")
        for name in BATCH_STATE:
            assert_same_bits(getattr(pid, name), getattr(model, name), name)
        for got_c, want_c in zip(pid.components, model.components, strict=True):
            assert_same_bits(got_c, want_c, "components")
