"""Closed loops that show what vorn.PID adds over a plain PID: anti-windup under actuator limits,
no derivative kick at a setpoint step, and faster recovery from saturation.

The plant and the figures are those of closed_loop_figures.py, which the README quotes.
"""
import importlib.metadata
import re
from pathlib import Path

import closed_loop_figures as fig
import numpy as np
import pytest

from vorn import PID

from conftest import needs_native_pid

README = Path(__file__).resolve().parent.parent / "README.md"


@needs_native_pid
def test_default_anti_windup_overshoots_less_than_clipping():
    clipped_x, clipped_u = fig.simulate(fig.clipped_native_pid())
    default_x, default_u = fig.simulate(fig.vorn_pid())
    # Both runs really saturate, and for a while.
    assert np.count_nonzero(np.abs(clipped_u) == fig.U_MAX) > 50
    assert np.count_nonzero(np.abs(default_u) == fig.U_MAX) > 50
    clipped, default = fig.overshoot(clipped_x), fig.overshoot(default_x)
    assert default < clipped - 15.0, (default, clipped)
    # Both settle on the target in the end.
    assert abs(clipped_x[-1] - 1.0) < 0.02 and abs(default_x[-1] - 1.0) < 0.02


@needs_native_pid
def test_simple_pid_on_the_same_plant():
    control = fig.simple_pid_controller()
    if control is None:
        pytest.skip("simple-pid is not installed (pip install simple-pid) so its figure is not "
                    "measured")
    xs, us = fig.simulate(control)
    assert np.count_nonzero(np.abs(us) == fig.U_MAX) > 50
    figure = fig.overshoot(xs)
    # simple-pid clamps its integral term to the output limits: less windup than clipping alone,
    # more overshoot than the conditional integration of vorn.PID on this plant.
    assert fig.overshoot(fig.simulate(fig.vorn_pid())[0]) < figure
    assert figure < fig.overshoot(fig.simulate(fig.clipped_native_pid())[0])


def simple_pid_version():
    try:
        return importlib.metadata.version("simple-pid")
    except importlib.metadata.PackageNotFoundError:
        return None


@needs_native_pid
def test_readme_quotes_the_measured_figures():
    text = README.read_text()
    rows = {line.split("|")[1].strip(): line for line in text.splitlines()
            if line.startswith("| ")}
    # simple-pid's row holds for the version the README names.
    quoted = re.search(r"\(simple-pid (\S+)\)", text)
    same_peer = quoted is not None and quoted.group(1) == simple_pid_version()
    for target in (1.0, 2.0):
        for name, value in fig.figures(target).items():
            if value is None or (name.startswith("simple-pid") and not same_peer):
                continue
            row = rows.get(name)
            assert row is not None, f"the README has no row for {name!r}"
            for text in (f"{value[0]:.1f} %", f"{value[1]:.2f} s"):
                assert re.search(rf"\| {re.escape(text)} ", row), f"{row!r} should quote {text}"


def step_at_rest(derivative, kd=fig.KD, dt=fig.DT):
    """The loop held at 0 for 1 s, then a step of the target to 1: forces and the step's d term."""
    pid = PID(fig.KP, fig.KI, kd, derivative=derivative)
    x, v, us = 0.0, 0.0, []
    d_at_step = None
    for k in range(300):
        target = 0.0 if k < 100 else 1.0
        u = float(pid(target, x, dt))
        if k == 100:
            d_at_step = float(pid.components.d)
        v += u * dt
        x += v * dt
        us.append(u)
    return np.array(us), d_at_step


def test_derivative_on_measurement_gives_no_kick():
    us, d = step_at_rest("measurement")
    # The plant was at rest: the derivative of the measurement is zero, the force is kp * step.
    assert d == 0.0
    assert us[100] == fig.KP * 1.0
    assert np.max(np.abs(us)) == fig.KP
    kicked, d_error = step_at_rest("error")
    # On the error the step is differentiated: kd * 1 / dt.
    assert d_error == fig.KD * (1.0 / fig.DT)
    assert kicked[100] == fig.KP + fig.KD / fig.DT
    assert np.max(np.abs(kicked)) > 50 * np.max(np.abs(us))


def test_back_calculation_recovers_from_saturation_faster_than_no_anti_windup():
    # A larger step keeps the force saturated for long: without anti-windup the integral winds
    # up all the while and must unwind past the target.
    target = 2.0
    plain_x, _ = fig.simulate(fig.vorn_pid(anti_windup="none"), target=target, seconds=40)
    back_x, back_u = fig.simulate(fig.vorn_pid(anti_windup="back_calculation"),
                                  target=target, seconds=40)
    assert np.count_nonzero(back_u == fig.U_MAX) > 100
    plain_t, back_t = fig.settling_time(plain_x, target), fig.settling_time(back_x, target)
    assert back_t < 0.6 * plain_t, (back_t, plain_t)
    assert fig.overshoot(back_x, target) < 0.5 * fig.overshoot(plain_x, target)


def test_a_batch_is_independent_loops():
    # One controller over three bodies, each with its own limit and target, gives each body the
    # forces that a controller of its own gives it.
    limits = np.array([0.5, 1.0, 2.0])
    targets = np.array([1.0, -2.0, 0.5])
    batch = PID(fig.KP, fig.KI, fig.KD, output_limits=(-limits, limits))
    singles = [PID(fig.KP, fig.KI, fig.KD, output_limits=(-m, m)) for m in limits]
    x, v = np.zeros(3), np.zeros(3)
    for _ in range(500):
        u = batch(targets, x, fig.DT)
        one = np.array([float(p(t, xi, fig.DT)) for p, t, xi in zip(singles, targets, x,
                                                                     strict=True)])
        assert np.array_equal(u, one)
        v += u * fig.DT
        x += v * fig.DT
    assert np.all(np.abs(x - targets) < 0.1 * np.abs(targets))
