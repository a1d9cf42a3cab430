"""vorn.RelayTuner on simulated plants: the ultimate gain and period of known plants, a batch of
different plants tuned in one experiment, and PID(*tuner.gains(rule)) closing loops that settle.

The plants are exact zero-order-hold discretisations, simulated in NumPy for the whole batch at
once: third-order lags 1/(tau*s + 1)**3 and first-order lags with dead time K*exp(-L*s)/(T*s + 1).
"""
import math

import numpy as np
import pytest

from vorn import PID, RelayTuner

from models import TUNER_RULES


class Lag3:
    """1/(tau*s + 1)**3 per element: three equal first-order lags in a row, output the last."""

    def __init__(self, tau, dt):
        tau = np.asarray(tau, dtype=np.float64)
        r = dt / tau
        n = tau.size
        phi = np.zeros((n, 3, 3))
        phi[:, [0, 1, 2], [0, 1, 2]] = 1.0
        phi[:, [1, 2], [0, 1]] = r[:, None]
        phi[:, 2, 0] = r * r / 2.0
        self.phi = phi * np.exp(-r)[:, None, None]  # exp(A dt), A = (N - I) / tau
        a = np.zeros((n, 3, 3))
        a[:, [0, 1, 2], [0, 1, 2]] = -1.0
        a[:, [1, 2], [0, 1]] = 1.0
        a /= tau[:, None, None]
        b = np.zeros((n, 3, 1))
        b[:, 0, 0] = 1.0 / tau
        self.gamma = np.linalg.solve(a, (self.phi - np.eye(3)) @ b)[:, :, 0]
        self.x = np.zeros((n, 3))

    @property
    def output(self):
        return self.x[:, 2].copy()

    def step(self, u):
        self.x = (self.phi @ self.x[:, :, None])[:, :, 0] + self.gamma * u[:, None]


class DeadTime:
    """K*exp(-L*s)/(T*s + 1) per element, L a whole number of steps."""

    def __init__(self, gain, time_constant, delay, dt):
        self.gain = np.asarray(gain, dtype=np.float64)
        self.a = np.exp(-dt / np.asarray(time_constant, dtype=np.float64))
        self.delay = np.rint(np.asarray(delay) / dt).astype(int)
        self.queue = np.zeros((self.delay.max() + 1, self.gain.size))
        self.k = 0
        self.x = np.zeros(self.gain.size)

    @property
    def output(self):
        return self.x.copy()

    def step(self, u):
        size = len(self.queue)
        self.queue[self.k % size] = u
        late = self.queue[(self.k - self.delay) % size, np.arange(self.gain.size)]
        self.x = self.a * self.x + (1.0 - self.a) * self.gain * late
        self.k += 1


def dead_time_ultimate(gain, time_constant, delay):
    """The exact ultimate gain and period: the phase w*L + atan(w*T) reaches pi at w."""
    lo, hi = 1e-9, math.pi / delay
    for _ in range(100):
        w = (lo + hi) / 2
        lo, hi = (w, hi) if w * delay + math.atan(w * time_constant) < math.pi else (lo, w)
    return math.sqrt(1.0 + (w * time_constant) ** 2) / gain, 2.0 * math.pi / w


def relay_experiment(plant, tuner, target, dt, limit=200_000):
    steps = 0
    while not tuner.done.all():
        plant.step(tuner(target, plant.output, dt))
        steps += 1
        assert steps < limit, "the relay experiment never ended"
    return steps


LAG3_KU, LAG3_TU = 8.0, 2.0 * math.pi / math.sqrt(3.0)


def test_a_third_order_lag():
    # The describing function assumes a sinusoidal output; the lag's output is close to one
    # but has harmonics, so Ku = 4d/(pi a) from the peak comes out about 3 % low, and the
    # oscillation settles onto its limit cycle over a few periods, so the averaged period is
    # about 2 % long. With dt = tau/1000 the sampling adds well under 1 %. Tolerances: Ku within
    # 6 %, Tu within 3 %.
    dt = 0.001
    plant = Lag3([1.0], dt)
    tuner = RelayTuner(1.0, shape=1, bias=1.0)  # oscillates about the operating point 1.0
    relay_experiment(plant, tuner, 1.0, dt)
    assert tuner.ultimate_gain[0] == pytest.approx(LAG3_KU, rel=0.06)
    assert tuner.period[0] == pytest.approx(LAG3_TU, rel=0.03)
    # The oscillation of current about the operating point.
    assert tuner.oscillation[0] == pytest.approx(4.0 / (math.pi * LAG3_KU), rel=0.06)


@pytest.mark.parametrize(("gain", "time_constant", "delay"), [(2.0, 1.0, 0.5), (1.0, 1.0, 1.0),
                                                               (0.5, 2.0, 0.2)])
def test_a_first_order_lag_with_dead_time(gain, time_constant, delay):
    # Here the relay's output is a series of exponential arcs, far from a sine: the describing
    # function puts Ku 10-20 % below the true value (Astrom and Hagglund give errors of that
    # size for dead-time plants) while the period stays within a few percent. Tolerances: Ku
    # 25 % below to 5 % above, Tu within 6 %.
    dt = 0.001
    plant = DeadTime([gain], [time_constant], [delay], dt)
    tuner = RelayTuner(1.0, shape=1, bias=0.5 / gain)
    relay_experiment(plant, tuner, 0.5, dt)
    ku, tu = dead_time_ultimate(gain, time_constant, delay)
    assert 0.75 * ku < tuner.ultimate_gain[0] < 1.05 * ku
    assert tuner.period[0] == pytest.approx(tu, rel=0.06)


def test_a_batch_of_different_plants_in_one_experiment():
    # Lags of ten time constants with relays of different amplitudes, every other one with
    # hysteresis. Without it Ku does not depend on tau and Tu scales with it. With hysteresis
    # eps the relay oscillates where the plant's phase lag is short of 180 degrees by
    # asin(eps / a): its Ku is the gain there, lower, and its period longer (eps / a is up to
    # 0.1 here, which takes about 15 % off Ku).
    dt = 0.002
    tau = np.geomspace(1.0, 4.0, 10)
    plant = Lag3(tau, dt)
    hysteretic = np.arange(10) % 2 == 1
    eps = np.where(hysteretic, 0.01, 0.0)
    tuner = RelayTuner(np.linspace(0.5, 2.0, 10), bias=1.0, hysteresis=eps)
    relay_experiment(plant, tuner, 1.0, dt)
    ku, tu = tuner.ultimate_gain, tuner.period / tau
    np.testing.assert_allclose(ku[~hysteretic], LAG3_KU, rtol=0.06)
    np.testing.assert_allclose(tu[~hysteretic], LAG3_TU, rtol=0.03)
    assert (0.8 * LAG3_KU < ku[hysteretic]).all() and (ku[hysteretic] < ku[~hysteretic]).all()
    assert (tu[hysteretic] > tu[~hysteretic]).all() and (tu[hysteretic] < 1.15 * LAG3_TU).all()


def closed_loop(plant, pid, target, dt, seconds):
    steps = int(round(seconds / dt))
    out = np.empty((steps, pid.shape[0]))
    for k in range(steps):
        y = plant.output
        out[k] = y
        plant.step(pid(target, y, dt))
    return out


PLANTS = {
    # name: (a new batch of plants for a dt, their static gains)
    "lags": (lambda dt: Lag3([0.5, 1.0, 2.0], dt), 1.0),
    "dead-time": (lambda dt: DeadTime([2.0, 1.0, 0.5], [1.0, 1.0, 2.0], [0.5, 1.0, 0.2], dt),
                  np.array([2.0, 1.0, 0.5])),
}


@pytest.mark.parametrize("plants", list(PLANTS))
@pytest.mark.parametrize("rule", list(TUNER_RULES))
def test_the_gains_of_every_rule_close_loops_that_settle(rule, plants):
    # Three plants tuned in one experiment about the operating point 0.5, then the tuned PIDs
    # take a step of the target to 1.0 from rest: every rule gives stable loops that settle
    # within 2 % of the target (the slowest, Tyreus-Luyben, within 60 ultimate periods).
    dt = 0.005
    make, gain = PLANTS[plants]
    tuner = RelayTuner(1.0, shape=3, bias=0.5 / gain)
    relay_experiment(make(dt), tuner, 0.5, dt)
    kp, ki, kd = tuner.gains(rule)
    assert (kp > 0).all() and (ki > 0).all() and (kd >= 0).all()
    y = closed_loop(make(dt), PID(kp, ki, kd), 1.0, dt, 60 * tuner.period.max())
    tail = y[-len(y) // 4:]
    assert np.isfinite(y).all()
    assert (np.abs(tail - 1.0) < 0.02).all(), tail[-1]
