"""Closed-loop runs behind the tuning guide's figures and tables.

Every figure of the guide is drawn by the docs build from these runs of `vorn.PID`, so the
pictures always show what the installed package does.
"""

from __future__ import annotations

import numpy as np

from vorn import PID, PIDController

DT = 0.01  # control period [s]
FORCE_LIMIT = 1.0  # actuator limit [N]
GAINS = {"kp": 4.0, "ki": 2.0, "kd": 3.0}


def saturated_mass(
    control,
    steps=1000,
    target=1.0,
    mass=1.0,
    shape=(),
    limit=FORCE_LIMIT,
    noise=0.0,
    seed=0,
    rest=0,
):
    """Masses of 1 kg on frictionless rails, force limited to ±`limit`, from rest at 0 m to a step
    in the target at t = 0; `shape` is the batch of masses. The first `rest` of the `steps` calls
    hold the target at 0 m, before t = 0. `control(target, x, v)` returns the commanded force [N];
    the rail applies it clipped. `noise` is the standard deviation of the position sensor [m].
    Returns time [s], position [m], commanded and applied force [N], each with the batch shape
    after the time axis."""
    rng = np.random.default_rng(seed)
    x, v = np.zeros(shape), np.zeros(shape)
    xs, us, fs = (np.empty((steps, *np.shape(x))) for _ in range(3))
    for k in range(steps):
        measured = x + rng.normal(0.0, noise, np.shape(x)) if noise else x
        u = np.asarray(control(target if k >= rest else 0.0, measured, v), dtype=np.float64)
        f = np.clip(u, -limit, limit)
        v = v + DT * f / mass  # semi-implicit Euler: the new velocity moves the mass this step
        x = x + DT * v
        xs[k], us[k], fs[k] = x, u, f
    return (np.arange(steps) + (1 - rest)) * DT, xs, us, fs


def drive(pid):
    """The control function of `saturated_mass` for a vorn.PID: position feedback only."""
    return lambda target, x, v: pid(target, x, DT)


def vorn_pid(**options):
    return drive(PID(**{**GAINS, "output_limits": (-FORCE_LIMIT, FORCE_LIMIT), **options}))


def clipped_native():
    # The plain recipe: an unlimited PID law whose output is clipped afterwards.
    pid = PIDController(*(np.array([g], dtype=np.float64) for g in GAINS.values()))
    return lambda target, x, v: float(
        np.clip(
            pid.compute_control(np.array([target]), np.array([x]), DT)[0], -FORCE_LIMIT, FORCE_LIMIT
        )
    )


def simple_pid():
    from simple_pid import PID as SimplePID  # the single-loop peer

    pid = SimplePID(
        GAINS["kp"],
        GAINS["ki"],
        GAINS["kd"],
        setpoint=1.0,
        sample_time=None,
        output_limits=(-FORCE_LIMIT, FORCE_LIMIT),
        differential_on_measurement=True,
    )
    return lambda target, x, v: pid(x, dt=DT)


# Calls at rest before the step of the kick figure: on its first call a controller has no last
# measurement or error, so it takes no derivative and a step there could not kick.
KICK_REST = 20


def kick_runs(steps=400):
    """The setpoint step with an unlimited actuator, for each `derivative` option of vorn.PID:
    {option: (time, position, commanded force)}."""
    runs = {}
    for derivative in ("error", "measurement"):
        pid = PID(**GAINS, derivative=derivative)
        t, x, u, _ = saturated_mass(drive(pid), steps=steps, limit=np.inf, rest=KICK_REST)
        runs[derivative] = (t, x, u)
    return runs


def overshoot(position, target=1.0):
    """Largest excursion past the target, in percent of the step."""
    return max(0.0, float(position.max()) - target) / target * 100.0


def settling_time(t, position, target=1.0, band=0.02):
    outside = np.nonzero(np.abs(position - target) > band * abs(target))[0]
    if outside.size == 0:
        return 0.0
    return float(t[outside[-1]]) if outside[-1] + 1 < t.size else float("nan")


CONTENDERS = {
    "`np.clip` around `vorn.native_pid.PIDController`": clipped_native,
    '`vorn.PID`, `anti_windup="none"` (plain clipping)': lambda: vorn_pid(anti_windup="none"),
    "simple-pid 2, `output_limits`": simple_pid,
    '`vorn.PID`, `anti_windup="back_calculation"`': lambda: vorn_pid(
        anti_windup="back_calculation"
    ),
    '`vorn.PID`, `anti_windup="conditional"` (the default)': vorn_pid,
}


def overshoot_table(steps=1500):
    """The saturated step as a Markdown table: overshoot and settling time per contender."""
    rows = ["| controller | overshoot [%] | settling time, 2 % band [s] |", "|---|---|---|"]
    for name, make in CONTENDERS.items():
        try:
            control = make()
        except ImportError:  # simple-pid is optional
            rows.append(f"| {name} | not installed | |")
            continue
        t, x, _, _ = saturated_mass(control, steps=steps)
        rows.append(f"| {name} | {overshoot(x):.1f} | {settling_time(t, x):.2f} |")
    return "\n".join(rows) + "\n"


def label_panels(top, bottom, force_label, title, force_legend="lower right"):
    """Position over force, both against time: the target, units, legends and the title."""
    top.axhline(1.0, color="k", lw=0.6, ls=":", label="target")
    top.set_ylabel("position [m]")
    top.legend(loc="lower right", fontsize=8)
    bottom.set_ylabel(force_label)
    bottom.set_xlabel("time [s]")
    bottom.legend(loc=force_legend, fontsize=8)
    top.set_title(title)
