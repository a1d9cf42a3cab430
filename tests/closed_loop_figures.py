"""Closed-loop figures of vorn.PID on a saturated plant, against clipping and simple-pid.

The plant is a unit mass driven by a force limited to +-1 (x'' = u, semi-implicit Euler at
dt = 0.01 s), started at rest at 0 with a step of the target to 1 or to 2 (40 s). Every controller
uses kp = 4, ki = 2, kd = 3; `unsaturated()` measures them without the force limit. Run

    python tests/closed_loop_figures.py

to print the figures that the README quotes; the closed-loop tests check the same runs.
"""
import numpy as np

KP, KI, KD = 4.0, 2.0, 3.0
U_MAX = 1.0
DT = 0.01
SECONDS = 20.0


def simulate(control, target=1.0, seconds=SECONDS, dt=DT, x0=0.0):
    """Positions and forces of the unit mass under `control(target, x, dt) -> force`."""
    x, v = x0, 0.0
    xs, us = [], []
    for _ in range(round(seconds / dt)):
        u = float(control(target, x, dt))
        v += u * dt
        x += v * dt
        xs.append(x)
        us.append(u)
    return np.array(xs), np.array(us)


def overshoot(xs, target=1.0, start=0.0):
    """Peak beyond the target, in percent of the step."""
    return float((xs.max() - target) / (target - start) * 100.0)


def settling_time(xs, target, dt=DT, band=0.02):
    """Time after which the position stays within `band` of the step around the target."""
    outside = np.nonzero(np.abs(xs - target) > band * abs(target))[0]
    return float((outside[-1] + 1) * dt) if outside.size else 0.0


def clipped_native_pid():
    """The recipe for vorn.native_pid: a plain PID whose output is clipped afterwards."""
    from vorn.native_pid import PIDController

    pid = PIDController(np.array([KP]), np.array([KI]), np.array([KD]))

    def control(target, x, dt):
        u = pid.compute_control(np.array([target]), np.array([x]), dt)
        return np.clip(u, -U_MAX, U_MAX)[0]
    return control


def vorn_pid(**options):
    from vorn import PID

    return PID(KP, KI, KD, output_limits=(-U_MAX, U_MAX), **options)


def simple_pid_controller(target=1.0):
    """simple-pid with output_limits, fed the same dt; None when simple-pid is not installed."""
    try:
        import simple_pid
    except ImportError:
        return None
    pid = simple_pid.PID(KP, KI, KD, setpoint=target, sample_time=None,
                         output_limits=(-U_MAX, U_MAX))
    return lambda target, x, dt: pid(x, dt=dt)


def figures(target=1.0):
    """{controller: (overshoot in %, 2 % settling time in s)} for a step to `target`.

    simple-pid's entry is None when it is not installed.
    """
    runs = {
        "np.clip around vorn.native_pid": clipped_native_pid(),
        'vorn.PID, anti_windup="none"': vorn_pid(anti_windup="none"),
        'vorn.PID, anti_windup="conditional" (default)': vorn_pid(),
        'vorn.PID, anti_windup="back_calculation"': vorn_pid(anti_windup="back_calculation"),
        "simple-pid with output_limits": simple_pid_controller(target),
    }
    out = {}
    for name, control in runs.items():
        if control is None:
            out[name] = None
            continue
        xs, _ = simulate(control, target=target, seconds=2 * SECONDS)
        out[name] = (overshoot(xs, target), settling_time(xs, target))
    return out


def unsaturated():
    """{controller: overshoot in %} of the step to 1 with no force limit.

    vorn.native_pid differentiates the error from its first call on, so the step itself kicks;
    vorn.PID takes no derivative on its first call.
    """
    from vorn import PID
    from vorn.native_pid import PIDController

    native = PIDController(np.array([KP]), np.array([KI]), np.array([KD]))
    runs = {
        "vorn.native_pid": lambda target, x, dt: native.compute_control(
            np.array([target]), np.array([x]), dt
        )[0],
        "vorn.PID": PID(KP, KI, KD),
    }
    return {
        name: overshoot(simulate(control, seconds=2 * SECONDS)[0]) for name, control in runs.items()
    }


if __name__ == "__main__":
    for name, value in unsaturated().items():
        print(f"unsaturated, {name}: {value:.1f} %")
    for target in (1.0, 2.0):
        print(f"step to {target}:")
        for name, value in figures(target).items():
            text = "not installed" if value is None else f"{value[0]:6.1f} %  {value[1]:6.2f} s"
            print(f"  {name:48} {text}")
