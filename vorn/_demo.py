"""Closed-loop demo: the three controllers of vorn.native_pid drive a simulated plant.

The plant is m bodies with n axes each; every axis is an independent mass-spring-damper
(mass, stiffness and damping drawn from the seed) integrated with semi-implicit Euler, with
Gaussian noise added to the actuator force. Each controller in turn takes the plant from rest
through a step in the target, and the step response is summarised per body.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

F64 = npt.NDArray[np.float64]

CONTROLLERS = ("PIDControllerXd", "PIDController", "AdaptiveController")
SETTLE_BAND = 0.02
# Above this many bodies the per-body rows would drown the summary, so only it is printed.
MAX_BODY_ROWS = 8
PLOT_HINT = "pip install matplotlib  (or install the extra: pip install 'vorn[plot]')"


@dataclass(frozen=True)
class Config:
    bodies: int = 3
    axes: int = 3
    steps: int = 600
    dt: float = 0.01
    kp: float = 60.0
    ki: float = 30.0
    kd: float = 30.0
    learning_rate: float = 0.01
    max_adjustment: float = 0.1
    seed: int = 7
    noise: float = 0.05

    @property
    def step_at(self) -> int:
        # A short quiet stretch before the step shows the loops holding still under noise.
        return self.steps // 10


@dataclass(frozen=True)
class Plant:
    mass: F64
    stiffness: F64
    damping: F64
    amplitude: F64  # target after the step, per axis

    @classmethod
    def draw(cls, cfg: Config) -> Plant:
        rng = np.random.default_rng(cfg.seed)
        shape = (cfg.bodies, cfg.axes)
        return cls(
            mass=rng.uniform(0.5, 2.0, shape),
            stiffness=rng.uniform(0.5, 2.0, shape),
            damping=rng.uniform(0.2, 1.0, shape),
            amplitude=rng.uniform(0.5, 2.0, shape) * rng.choice([-1.0, 1.0], shape),
        )


@dataclass
class Run:
    name: str
    position: F64  # (steps, m, n)
    target: F64  # (steps, m, n)
    effort: F64  # (steps, m, n)
    call_ns: list[int]
    final_kp: F64 | None = None  # AdaptiveController only: its proportional gains at the end


Compute = Callable[[F64, F64, float], F64]


Controller = PIDController | PIDControllerXd | AdaptiveController


def make_controller(name: str, cfg: Config) -> tuple[Controller, tuple[int, ...]]:
    """A new controller with the configured gains and the array shape it takes."""

    def gains(shape: tuple[int, ...]) -> tuple[F64, F64, F64]:
        kp, ki, kd = (np.full(shape, g, dtype=np.float64) for g in (cfg.kp, cfg.ki, cfg.kd))
        return kp, ki, kd

    if name == "PIDControllerXd":
        shape = (cfg.bodies, cfg.axes)
        return PIDControllerXd(*gains(shape)), shape
    # The 1-d controllers see the m*n axes flattened.
    flat = (cfg.bodies * cfg.axes,)
    if name == "PIDController":
        return PIDController(*gains(flat)), flat
    adaptive = AdaptiveController(
        *gains(flat), learning_rate=cfg.learning_rate, max_adjustment=cfg.max_adjustment
    )
    return adaptive, flat


def simulate(name: str, cfg: Config, plant: Plant) -> Run:
    shape = (cfg.bodies, cfg.axes)
    # Same noise sequence for every controller, so differences come from the control law.
    rng = np.random.default_rng(cfg.seed + 1)
    ctrl, ctrl_shape = make_controller(name, cfg)
    compute: Compute = ctrl.compute_control
    x = np.zeros(shape)
    v = np.zeros(shape)
    # Views in the controller's shape: x is only ever updated in place, so they stay current
    # and the timed call below is compute_control alone.
    x_view = x.reshape(ctrl_shape)
    before = np.zeros(ctrl_shape)
    after = plant.amplitude.reshape(ctrl_shape)
    positions = np.empty((cfg.steps, *shape))
    targets = np.empty((cfg.steps, *shape))
    efforts = np.empty((cfg.steps, *shape))
    call_ns: list[int] = []
    # Gains that make the loop unstable overflow to inf/NaN; the report says DIVERGED instead
    # of NumPy warning on every step.
    with np.errstate(over="ignore", invalid="ignore"):
        for k in range(cfg.steps):
            target = after if k >= cfg.step_at else before
            t0 = time.perf_counter_ns()
            u = compute(target, x_view, cfg.dt)
            call_ns.append(time.perf_counter_ns() - t0)
            force = u.reshape(shape) + rng.normal(0.0, cfg.noise, shape)
            # Semi-implicit Euler: the new velocity moves the position in the same step.
            v += cfg.dt * (force - plant.stiffness * x - plant.damping * v) / plant.mass
            x += cfg.dt * v
            positions[k], targets[k], efforts[k] = x, target.reshape(shape), u.reshape(shape)
    run = Run(name, positions, targets, efforts, call_ns)
    if isinstance(ctrl, AdaptiveController):
        run.final_kp = adapted_kp(ctrl)
    return run


def adapted_kp(ctrl: AdaptiveController) -> F64:
    # The gains are not attributes; the pickled state (sorted field names) is the one view.
    reduced = ctrl.__reduce__()
    state = reduced[2] if len(reduced) == 3 else reduced[1][2]
    kp: F64 = state[4]
    return kp


@dataclass(frozen=True)
class Metrics:
    """Step-response figures per axis, shape (m, n); NaN where the figure is undefined."""

    rise: F64
    overshoot: F64
    settle: F64
    final_error: F64


def step_metrics(run: Run, cfg: Config, plant: Plant) -> Metrics:
    k0 = cfg.step_at
    # Normalised response: 0 before the step, 1 at the target, whatever the sign and size.
    y = run.position[k0:] / plant.amplitude
    n = y.shape[0]

    def first_at_least(level: float) -> F64:
        hit = y >= level
        return np.where(hit.any(axis=0), hit.argmax(axis=0), np.nan)

    rise = (first_at_least(0.9) - first_at_least(0.1)) * cfg.dt
    overshoot = np.maximum(y.max(axis=0) - 1.0, 0.0) * 100.0
    outside = ~(np.abs(y - 1.0) <= SETTLE_BAND)  # NaN of a diverged loop counts as outside
    last_out = np.where(outside.any(axis=0), n - 1 - outside[::-1].argmax(axis=0), -1)
    # Still outside the band on the last sample means it never settled.
    settle = np.where(last_out == n - 1, np.nan, (last_out + 1) * cfg.dt)
    final_error = np.abs(run.target[-1] - run.position[-1])
    return Metrics(rise, overshoot, settle, final_error)


def _fmt(value: float, width: int, decimals: int) -> str:
    if np.isnan(value):
        return "—".rjust(width)
    # A diverging loop gives huge figures; keep the columns aligned all the same.
    spec = f"{width}.2e" if abs(value) >= 1e5 else f"{width}.{decimals}f"
    return format(value, spec)


def _worst(a: F64) -> float:
    # NaN (never reached / never settled) counts as the worst case.
    return float("nan") if np.isnan(a).any() else float(a.max())


def report(run: Run, metrics: Metrics, cfg: Config) -> str:
    header = (
        f"{'body':>6}  {'rise med':>9}  {'rise max':>9}  {'overshoot':>10}  "
        f"{'settle max':>10}  {'|final err|':>11}"
    )
    units = f"{'':>6}  {'[s]':>9}  {'[s]':>9}  {'max [%]':>10}  {'[s]':>10}  {'max':>11}"

    def row(label: str, sel: Any) -> str:
        rise = metrics.rise[sel]
        return (
            f"{label:>6}  {_fmt(float(np.median(rise)), 9, 3)}  {_fmt(_worst(rise), 9, 3)}  "
            f"{_fmt(_worst(metrics.overshoot[sel]), 10, 1)}  "
            f"{_fmt(_worst(metrics.settle[sel]), 10, 3)}  "
            f"{_worst(metrics.final_error[sel]):11.2e}"
        )

    shape = "x".join(map(str, metrics.rise.shape))
    calls = np.array(run.call_ns, dtype=np.float64) / 1000.0
    settled = int(np.count_nonzero(~np.isnan(metrics.settle)))
    total = metrics.settle.size
    lines = [
        f"== {run.name} ({shape} axes) ==",
        header,
        units,
    ]
    if cfg.bodies <= MAX_BODY_ROWS:
        lines += [row(str(b), np.s_[b]) for b in range(cfg.bodies)]
    lines.append(row("all", np.s_[...]))
    lines.append(
        f"compute_control: median {statistics.median(calls.tolist()):.1f} µs/call "
        f"over {calls.size} calls"
    )
    if run.final_kp is not None:
        lines.append(
            f"kp adapted from {cfg.kp:g} to median {np.median(run.final_kp):.4g} "
            f"(range {run.final_kp.min():.4g} .. {run.final_kp.max():.4g})"
        )
    if not np.isfinite(run.position).all():
        verdict = "DIVERGED"
    else:
        verdict = "converged" if settled == total else "NOT converged"
    lines.append(f"{verdict}: {settled}/{total} axes inside the {SETTLE_BAND:.0%} band at the end")
    return "\n".join(lines)


def plot(runs: Sequence[Run], cfg: Config, plant: Plant, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = (np.arange(cfg.steps) - cfg.step_at) * cfg.dt
    fig, axs = plt.subplots(2, len(runs), figsize=(5 * len(runs), 7), sharex=True, squeeze=False)
    for col, run in enumerate(runs):
        top, bottom = axs[0][col], axs[1][col]
        y = (run.position / plant.amplitude).reshape(cfg.steps, -1)
        top.plot(t, y, lw=0.8, alpha=0.8)
        top.axhspan(1 - SETTLE_BAND, 1 + SETTLE_BAND, color="grey", alpha=0.3, lw=0)
        top.axhline(1.0, color="k", lw=0.6, ls="--")
        top.set_title(run.name)
        top.set_ylabel("position / target")
        bottom.plot(t, run.effort.reshape(cfg.steps, -1), lw=0.8, alpha=0.8)
        # The derivative acts on the error, so the step gives a one-sample kick of kd*A/dt;
        # symlog keeps both it and the steady effort readable.
        steady = float(np.percentile(np.abs(run.effort), 90))
        # A whole decade keeps the tick labels of the linear part from overlapping.
        linthresh = 10.0 ** np.ceil(np.log10(max(1.0, 2.0 * steady)))
        bottom.set_yscale("symlog", linthresh=linthresh)
        bottom.set_ylabel("control effort")
        bottom.set_xlabel("time since step [s]")
    fig.suptitle(f"{cfg.bodies} bodies x {cfg.axes} axes, dt={cfg.dt}, seed={cfg.seed}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _positive_int(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive integer, got {text}")
    return value


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:  # also refuses NaN
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def _nonnegative_float(text: str) -> float:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative number, got {text}")
    return value


def parse_args(argv: Sequence[str] | None) -> tuple[Config, str | None]:
    d = Config()
    p = argparse.ArgumentParser(
        prog="python -m vorn",
        description="Closed-loop step response of the vorn.native_pid controllers on a "
        "simulated mass-spring-damper plant.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    p.add_argument("--bodies", type=_positive_int, default=d.bodies, help="bodies (m)")
    p.add_argument("--axes", type=_positive_int, default=d.axes, help="axes per body (n)")
    p.add_argument("--steps", type=_positive_int, default=d.steps, help="control periods")
    p.add_argument("--dt", type=_positive_float, default=d.dt, help="control period [s]")
    p.add_argument("--kp", type=float, default=d.kp, help="proportional gain")
    p.add_argument("--ki", type=float, default=d.ki, help="integral gain")
    p.add_argument("--kd", type=float, default=d.kd, help="derivative gain")
    p.add_argument("--learning-rate", type=float, default=d.learning_rate,
                   help="AdaptiveController learning rate")
    p.add_argument("--max-adjustment", type=_nonnegative_float, default=d.max_adjustment,
                   help="AdaptiveController bound on the kp change per call")
    p.add_argument("--seed", type=int, default=d.seed, help="seed of plant and noise")
    p.add_argument("--plot", metavar="OUT.png", help="write step responses and effort here")
    a = p.parse_args(argv)
    if a.steps < 20:
        p.error("--steps must be at least 20 to leave room for the step")
    cfg = Config(
        bodies=a.bodies, axes=a.axes, steps=a.steps, dt=a.dt, kp=a.kp, ki=a.ki, kd=a.kd,
        learning_rate=a.learning_rate, max_adjustment=a.max_adjustment, seed=a.seed,
    )
    return cfg, a.plot


def main(argv: Sequence[str] | None = None) -> int:
    cfg, plot_path = parse_args(argv)
    if plot_path is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print(f"error: --plot needs matplotlib, which is not installed: {PLOT_HINT}",
                  file=sys.stderr)
            return 2
    plant = Plant.draw(cfg)
    print(
        f"plant: {cfg.bodies} bodies x {cfg.axes} axes of mass-spring-damper, "
        f"dt={cfg.dt} s, {cfg.steps} steps, step in the target at t={cfg.step_at * cfg.dt:g} s, "
        f"actuator noise sd={cfg.noise}, seed={cfg.seed}"
    )
    print(f"gains: kp={cfg.kp} ki={cfg.ki} kd={cfg.kd}; adaptive: learning_rate="
          f"{cfg.learning_rate} max_adjustment={cfg.max_adjustment}")
    print("times are measured from the step; rise 10%->90%, settling into the 2% band\n")
    runs = []
    for name in CONTROLLERS:
        run = simulate(name, cfg, plant)
        runs.append(run)
        print(report(run, step_metrics(run, cfg, plant), cfg))
        print()
    if plot_path is not None:
        plot(runs, cfg, plant, plot_path)
        print(f"plot written to {plot_path}")
    return 0
