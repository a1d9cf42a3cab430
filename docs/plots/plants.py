"""Small plants behind the guide's pages on vorn.PID's options: each a few lines of explicit
Euler steps at the control period, driven by a vorn.PID in closed loop, so that every figure
shows what the installed package does.

Every function takes the controller (or a function of the measurement that returns the
command) and returns time [s] and arrays with the time axis first.
"""

from __future__ import annotations

import numpy as np

DT = 0.01  # control period [s]


def settling_time(t, x, target, band=0.02):
    """Time after which x stays within `band` of the target, relative to the step size."""
    outside = np.flatnonzero(np.abs(x - target) > band * abs(target))
    return float(t[outside[-1]] + DT) if outside.size else float(t[0])


def slow_actuator(pid, target=1.0, rate=0.5, seconds=20.0, tau=1.0):
    """A first-order process (time constant `tau`) behind an actuator that moves at most `rate`
    per second towards the command, whatever the controller asks. The controller sees only the
    process value. Returns time, process value, command and actuator position."""
    steps = round(seconds / DT)
    y, a = 0.0, 0.0
    ys, us, actuator = (np.empty(steps) for _ in range(3))
    for k in range(steps):
        u = float(pid(target, y, DT))
        a += min(max(u - a, -rate * DT), rate * DT)
        y += DT * (a - y) / tau
        ys[k], us[k], actuator[k] = y, u, a
    return np.arange(1, steps + 1) * DT, ys, us, actuator


def wrap_angle(x):
    """An angle in [-pi, pi), as an encoder of a continuous joint reports it."""
    return (x + np.pi) % (2.0 * np.pi) - np.pi


def rotating_joint(pid, targets, seconds=4.0, inertia=1.0, damping=1.0):
    """A continuous joint (inertia, viscous damping) whose encoder reports its angle in
    [-pi, pi); `targets(t)` gives the target angle. Returns time, the joint's unwrapped angle,
    the measured (wrapped) angle and the torque."""
    steps = round(seconds / DT)
    theta, omega = float(targets(0.0)), 0.0
    angle, measured, torque = (np.empty(steps) for _ in range(3))
    for k in range(steps):
        m = float(wrap_angle(theta))
        u = float(pid(targets(k * DT), m, DT))
        omega += DT * (u - damping * omega) / inertia
        theta += DT * omega
        angle[k], measured[k], torque[k] = theta, m, u
    return np.arange(1, steps + 1) * DT, angle, measured, torque


def stiction_mass(pid, target=1.0, seconds=60.0, static=1.2, coulomb=1.0, mass=1.0):
    """A mass with static friction: at rest it stays until the force exceeds `static`; moving,
    friction is `coulomb` against the motion, and the mass sticks again when its velocity
    would change sign. Returns time, position and force."""
    steps = round(seconds / DT)
    x, v = 0.0, 0.0
    xs, us = np.empty(steps), np.empty(steps)
    for k in range(steps):
        u = float(pid(target, x, DT))
        if v == 0.0 and abs(u) <= static:
            acc = 0.0
        else:
            acc = (u - coulomb * np.sign(v if v != 0.0 else u)) / mass
        nv = v + DT * acc
        v = 0.0 if v != 0.0 and np.sign(nv) != np.sign(v) else nv
        x += DT * v
        xs[k], us[k] = x, u
    return np.arange(1, steps + 1) * DT, xs, us


def loaded_axis(pid, step=2.0, seconds=10.0, hold=10.0, load=0.5, damping=1.0):
    """A damped axis against a constant load, which the integral has to carry: held at 0 for
    `hold` seconds (so that the integral has settled), then a step of the target to `step`.
    Returns time from the step, position, force and integral."""
    steps, rest = round((hold + seconds) / DT), round(hold / DT)
    x, v = 0.0, 0.0
    xs, us, integral = (np.empty(steps) for _ in range(3))
    for k in range(steps):
        u = float(pid(step if k >= rest else 0.0, x, DT))
        v += DT * (u - damping * v - load)
        x += DT * v
        xs[k], us[k], integral[k] = x, u, float(pid.integral)
    t = (np.arange(steps) - rest + 1) * DT
    return t[rest:], xs[rest:], us[rest:], integral[rest:]


def hand_back(pid, how, manual=3.0, seconds=8.0, switch=3.0, target=10.0, damping=1.0):
    """A mass with viscous damping pushed by hand with a constant force `manual` for `switch`
    seconds, then handed to the controller with the target `target`. `how` is "track" (manual
    mode through `pid.track`), "reset" (the integral set by `reset` to what is left of the
    manual force after p, on the first automatic call) or "none" (the controller takes over as
    it is). Returns time, position and force."""
    steps, first = round(seconds / DT), round(switch / DT)
    x, v = 0.0, 0.0
    xs, us = np.empty(steps), np.empty(steps)
    for k in range(steps):
        if k < first and how == "track":
            u = float(pid.track(manual, target, x, DT))
        elif k < first:
            u = manual
        else:
            if k == first and how == "reset":
                p = float(np.asarray(pid.kp)) * (target - x)
                pid.reset(integral=manual - p)
            u = float(pid(target, x, DT))
        v += DT * (u - damping * v)
        x += DT * v
        xs[k], us[k] = x, u
    return np.arange(1, steps + 1) * DT, xs, us


RULES = ("ziegler_nichols", "tyreus_luyben", "some_overshoot", "no_overshoot", "pi")


class LagBatch:
    """A batch of plants K e^(-L s) / ((T1 s + 1)(T2 s + 1)(T3 s + 1)), one per element, stepped
    together by explicit Euler at the control period; a lag of 0 passes its input through."""

    def __init__(self, names, gain, lags, delay):
        self.names = list(names)
        self.gain = np.asarray(gain, dtype=np.float64)
        self.lags = np.asarray(lags, dtype=np.float64)  # (3, n)
        self.shape = self.gain.shape
        self.states = np.zeros_like(self.lags)
        self.delay_steps = np.round(np.asarray(delay) / DT).astype(int)
        self.queue = np.zeros((int(self.delay_steps.max()) + 1, *self.shape))
        self.k = 0

    @classmethod
    def examples(cls):
        return cls(["1/(s+1)^3", "2/(2s+1)^3", "e^-0.1s/((s+1)(0.5s+1))", "e^-0.5s/(s+1)",
                    "3e^-0.2s/(2s+1)", "1/(0.3s+1)^3"],
                   gain=[1.0, 2.0, 1.0, 1.0, 3.0, 1.0],
                   lags=[[1.0, 2.0, 1.0, 1.0, 2.0, 0.3], [1.0, 2.0, 0.5, 0.0, 0.0, 0.3],
                         [1.0, 2.0, 0.0, 0.0, 0.0, 0.3]],
                   delay=[0.0, 0.0, 0.1, 0.5, 0.2, 0.0])

    def step(self, u):
        """Applies the input u for one period and returns the output after it."""
        self.queue[self.k % len(self.queue)] = u
        delayed = self.queue[(self.k - self.delay_steps) % len(self.queue),
                             np.arange(self.shape[0])]
        self.k += 1
        x = self.gain * delayed
        for i in range(3):
            tau = self.lags[i]
            lagged = self.states[i] + DT * (x - self.states[i]) / np.where(tau > 0, tau, 1.0)
            self.states[i] = np.where(tau > 0, lagged, x)
            x = self.states[i]
        return x.copy()


def relay_experiment(tuner, plant, target=0.0, seconds=200.0):
    """Runs the relay on every plant of the batch until each is done. Returns time and the
    plants' outputs."""
    y = np.zeros(plant.shape)
    ys = []
    for _ in range(round(seconds / DT)):
        if tuner.done.all():
            break
        y = plant.step(tuner(target, y, DT))
        ys.append(y)
    return np.arange(1, len(ys) + 1) * DT, np.array(ys)


def closed_loop(pid, plant, target=1.0, seconds=30.0):
    """A unit step of the target on every plant of the batch, under `pid`."""
    y = np.zeros(plant.shape)
    ys = np.empty((round(seconds / DT), *plant.shape))
    for k in range(len(ys)):
        y = plant.step(pid(target, y, DT))
        ys[k] = y
    return np.arange(1, len(ys) + 1) * DT, ys
