"""Closed-loop demo: vorn.PID and the vorn.native_pid controllers drive a simulated plant.

The plant is m bodies with n axes each; every axis is an independent mass-spring-damper
(mass, stiffness and damping drawn from the seed) integrated with semi-implicit Euler. Its
actuators deliver at most ±force_limit newtons, with Gaussian noise on the delivered force.
Each controller in turn takes the plant from rest through a step in the target:

- `vorn.PID` three times, side by side: plain clipping (``anti_windup="none"``) against the
  default anti-windup, and derivative on error against derivative on measurement (the
  default). Its output limits are the actuator limits, so where the step saturates them anyway
  they clip the kick, the last two runs match, and the demo says so.
- the three controllers of `vorn.native_pid`, which have no limits: the actuator clips them.

The step response is summarised per body, and ``--plot`` draws every run.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TextIO

import numpy as np
import numpy.typing as npt

from vorn import PID
from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

F64 = npt.NDArray[np.float64]

AntiWindup = Literal["conditional", "back_calculation", "none"]
Derivative = Literal["measurement", "error"]
# vorn.PID runs, one variable changed at a time from the defaults.
PID_RUNS: dict[str, tuple[AntiWindup, Derivative]] = {
    "PID, plain clipping": ("none", "measurement"),
    "PID, anti-windup": ("conditional", "measurement"),
    "PID, derivative on error": ("conditional", "error"),
}
NATIVE_RUNS = ("PIDControllerXd", "PIDController", "AdaptiveController")
CONTROLLERS = (*PID_RUNS, *NATIVE_RUNS)
SETTLE_BAND = 0.02
# Above this many bodies the per-body rows would drown the summary, so only it is printed.
MAX_BODY_ROWS = 8
# Runs with more control-loop updates than this (steps x axes, all runs) report progress.
PROGRESS_WORK = 5_000_000
PLOT_HINT = "pip install matplotlib  (or install the extra: pip install 'vorn[plot]')"


@dataclass(frozen=True)
class Config:
    bodies: int = 3
    axes: int = 3
    steps: int = 1000
    dt: float = 0.01
    kp: float = 60.0
    ki: float = 30.0
    kd: float = 30.0
    # Low enough that the step saturates every actuator for a while, so windup shows.
    force_limit: float = 5.0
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
    position: F64  # (steps, m, n) [m]
    target: F64  # (steps, m, n) [m]
    effort: F64  # (steps, m, n): force the actuator delivered, before noise [N]
    call_ns: list[int]
    # Per step, (steps, m, n): the integral and derivative terms of vorn.PID [N], and the
    # proportional gains of AdaptiveController [N/m]; None for the other controllers.
    integral: F64 | None = None
    derivative: F64 | None = None
    kp: F64 | None = None

    @property
    def final_kp(self) -> F64 | None:
        return None if self.kp is None else self.kp[-1]

    @property
    def diverged(self) -> bool:
        return not bool(np.isfinite(self.position).all())


Compute = Callable[[F64, F64, float], F64]
Native = PIDController | PIDControllerXd | AdaptiveController


def make_native(name: str, cfg: Config) -> tuple[Native, tuple[int, ...]]:
    """A new vorn.native_pid controller with the configured gains and the shape it takes."""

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


def make_pid(name: str, cfg: Config) -> PID:
    limit = cfg.force_limit
    anti_windup, derivative = PID_RUNS[name]
    return PID(cfg.kp, cfg.ki, cfg.kd, shape=(cfg.bodies, cfg.axes),
               output_limits=(-limit, limit), anti_windup=anti_windup, derivative=derivative)


class Progress:
    """Progress of the whole demo on stderr: rewritten in place on a terminal, else a line
    at every quarter of each run."""

    def __init__(self, runs: int, steps: int, stream: TextIO | None) -> None:
        self.runs, self.steps, self.stream = runs, steps, stream
        self.index = 0
        self.tty = stream is not None and stream.isatty()
        self.every = max(1, steps // (100 if self.tty else 4))

    def start(self, name: str) -> None:
        self.index += 1
        self.name = name

    def update(self, k: int) -> None:
        done = k + 1
        if self.stream is None or (done % self.every and done != self.steps):
            return
        text = (f"[{self.index}/{self.runs}] {self.name}: {done * 100 // self.steps:3d}% "
                f"({done}/{self.steps} steps)")
        if self.tty:
            end = "\n" if done == self.steps else ""
            self.stream.write(f"\r{text}{end}")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


def simulate(name: str, cfg: Config, plant: Plant, progress: Progress | None = None) -> Run:
    shape = (cfg.bodies, cfg.axes)
    # Same noise sequence for every controller, so differences come from the control law.
    rng = np.random.default_rng(cfg.seed + 1)
    pid: PID | None = None
    native: Native | None = None
    if name in PID_RUNS:
        pid = make_pid(name, cfg)
        compute: Compute = pid
        ctrl_shape: tuple[int, ...] = shape
    else:
        native, ctrl_shape = make_native(name, cfg)
        compute = native.compute_control
    x = np.zeros(shape)
    v = np.zeros(shape)
    # Views in the controller's shape: x is only ever updated in place, so they stay current
    # and the timed call below is the controller's call alone.
    x_view = x.reshape(ctrl_shape)
    before = np.zeros(ctrl_shape)
    after = plant.amplitude.reshape(ctrl_shape)
    positions = np.empty((cfg.steps, *shape))
    targets = np.empty((cfg.steps, *shape))
    efforts = np.empty((cfg.steps, *shape))
    # The integral and derivative terms of vorn.PID, the adaptive gain of AdaptiveController.
    terms = np.empty((2, cfg.steps, *shape)) if pid is not None else None
    kp = np.empty((cfg.steps, *shape)) if isinstance(native, AdaptiveController) else None
    call_ns: list[int] = []
    if progress is not None:
        progress.start(name)
    # Gains that make the loop unstable overflow to inf/NaN; the report says DIVERGED instead
    # of NumPy warning on every step.
    with np.errstate(over="ignore", invalid="ignore"):
        for k in range(cfg.steps):
            target = after if k >= cfg.step_at else before
            t0 = time.perf_counter_ns()
            u = compute(target, x_view, cfg.dt)
            call_ns.append(time.perf_counter_ns() - t0)
            # The actuator delivers at most ±force_limit, whatever it is asked for.
            delivered = np.clip(u.reshape(shape), -cfg.force_limit, cfg.force_limit)
            force = delivered + rng.normal(0.0, cfg.noise, shape)
            # Semi-implicit Euler: the new velocity moves the position in the same step.
            v += cfg.dt * (force - plant.stiffness * x - plant.damping * v) / plant.mass
            x += cfg.dt * v
            positions[k], targets[k], efforts[k] = x, target.reshape(shape), delivered
            if pid is not None and terms is not None:
                parts = pid.components
                terms[0, k], terms[1, k] = parts.i, parts.d
            elif kp is not None and isinstance(native, AdaptiveController):
                kp[k] = adapted_kp(native).reshape(shape)
            if progress is not None:
                progress.update(k)
    integral, derivative = (None, None) if terms is None else (terms[0], terms[1])
    return Run(name, positions, targets, efforts, call_ns, integral, derivative, kp)


def adapted_kp(ctrl: AdaptiveController) -> F64:
    # The gains are not attributes; the pickled state (sorted field names) is the one view.
    reduced = ctrl.__reduce__()
    state = reduced[2] if len(reduced) == 3 else reduced[1][2]
    kp: F64 = state[4]
    return kp.copy()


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
    units = f"{'':>6}  {'[s]':>9}  {'[s]':>9}  {'max [%]':>10}  {'[s]':>10}  {'max [m]':>11}"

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
    lines = [f"== {run.name} ({shape} axes) ==", header, units]
    if cfg.bodies <= MAX_BODY_ROWS:
        lines += [row(str(b), np.s_[b]) for b in range(cfg.bodies)]
    lines.append(row("all", np.s_[...]))
    call = "pid(...)" if run.name in PID_RUNS else "compute_control"
    lines.append(
        f"{call}: median {statistics.median(calls.tolist()):.1f} µs/call over {calls.size} calls"
    )
    saturated = np.abs(run.effort[cfg.step_at:]) >= cfg.force_limit
    lines.append(f"actuators at their ±{cfg.force_limit:g} N limit "
                 f"{np.count_nonzero(saturated) / max(saturated.size, 1):.0%} of the time "
                 "after the step")
    if run.derivative is not None:
        peak = float(np.abs(run.derivative[cfg.step_at]).max())
        lines.append(f"derivative term at the step: up to {peak:.4g} N"
                     + (" (a derivative kick)" if peak > cfg.force_limit else ""))
    if run.final_kp is not None:
        lines.append(
            f"kp adapted from {cfg.kp:g} to median {np.median(run.final_kp):.4g} "
            f"(range {run.final_kp.min():.4g} .. {run.final_kp.max():.4g}) N/m"
        )
    if run.diverged:
        verdict = "DIVERGED"
    else:
        verdict = "converged" if settled == total else "NOT converged"
    lines.append(f"{verdict}: {settled}/{total} axes inside the {SETTLE_BAND:.0%} band at the end")
    return "\n".join(lines)


def clipped_kick_note(by_name: dict[str, Run], cfg: Config) -> str | None:
    """Why "derivative on error" can show the figures of "anti-windup": None where it cannot."""
    kicked, default = by_name["PID, derivative on error"], by_name["PID, anti-windup"]
    if kicked.derivative is None:
        return None
    kick = float(np.abs(kicked.derivative[cfg.step_at]).max())
    # The kick lasts one step: where the actuators saturate at the step anyway, it is lost.
    saturated = bool(np.all(np.abs(default.effort[cfg.step_at]) >= cfg.force_limit))
    if not (kick > cfg.force_limit and saturated):
        return None
    apart = float(np.abs(kicked.position - default.position).max())
    return (
        f"derivative on error and anti-windup: positions at most {apart:.2g} m apart. The kick "
        f"(up to {kick:.4g} N, for one step) is clipped to the ±{cfg.force_limit:g} N the "
        "actuators deliver, which the step saturates at that moment anyway "
        "(--force-limit inf lets it through)"
    )


def plot(runs: Sequence[Run], cfg: Config, plant: Plant, path: str, fmt: str) -> None:
    import matplotlib.pyplot as plt

    fig = figure(runs, cfg, plant)
    try:
        fig.savefig(path, dpi=110, format=fmt)
    finally:
        plt.close(fig)


def figure(runs: Sequence[Run], cfg: Config, plant: Plant) -> Any:
    """Columns: the vorn.PID runs, then vorn.native_pid. Rows: the response, the force the
    actuators delivered, and what sets the runs apart (PID terms; the adaptive gain)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    pid_runs = [r for r in runs if r.name in PID_RUNS]
    native = [r for r in runs if r.name in ("PIDControllerXd", "AdaptiveController")]
    columns: list[tuple[str, list[Run]]] = [(r.name, [r]) for r in pid_runs]
    if native:
        columns.append(("vorn.native_pid (clipped by the actuators)", native))
    t = (np.arange(cfg.steps) - cfg.step_at) * cfg.dt
    fig, axs = plt.subplots(3, len(columns), figsize=(4.6 * len(columns), 9.5),
                            sharex=True, squeeze=False)
    bodies = [f"C{b % 10}" for b in range(cfg.bodies)]
    styles = {"PIDControllerXd": "-", "AdaptiveController": "--"}
    for col, (title, group) in enumerate(columns):
        top, mid, low = axs[0][col], axs[1][col], axs[2][col]
        for run in group:
            ls = styles.get(run.name, "-")
            for b in range(cfg.bodies):
                y = run.position[:, b, :] / plant.amplitude[b]
                top.plot(t, y, color=bodies[b], ls=ls, lw=0.8)
                mid.plot(t, run.effort[:, b, :], color=bodies[b], ls=ls, lw=0.8)
                if run.integral is not None and run.derivative is not None:
                    low.plot(t, run.integral[:, b, :], color=bodies[b], lw=0.8)
                    low.plot(t, run.derivative[:, b, :], color=bodies[b], ls=":", lw=0.8)
                elif run.kp is not None:
                    low.plot(t, run.kp[:, b, :], color=bodies[b], ls=ls, lw=0.8)
        top.axhspan(1 - SETTLE_BAND, 1 + SETTLE_BAND, color="grey", alpha=0.3, lw=0)
        top.axhline(1.0, color="k", lw=0.6, ls="--")
        for sign in (-1, 1):
            mid.axhline(sign * cfg.force_limit, color="k", lw=0.6, ls="--")
        top.set_title(title, fontsize=10)
        top.set_ylabel("position / target (1 = target)")
        mid.set_ylabel("actuator force [N]")
        low.set_xlabel("time since step [s]")
        body_handles = [Line2D([], [], color=c, lw=1.2, label=f"body {b}")
                        for b, c in enumerate(bodies[:MAX_BODY_ROWS])]
        top.legend(handles=[*body_handles,
                            Line2D([], [], color="k", lw=0.6, ls="--", label="target"),
                            Line2D([], [], color="grey", alpha=0.5, lw=6,
                                   label=f"±{SETTLE_BAND:.0%} band")],
                   fontsize=7, loc="lower right")
        handles = [Line2D([], [], color="k", lw=0.6, ls="--", label="force limit")]
        if group[0].name in PID_RUNS:
            terms = [Line2D([], [], color="grey", ls=s, label=n)
                     for n, s in (("integral term", "-"), ("derivative term", ":"))]
            low.set_ylabel("PID terms [N]")
            low.legend(handles=terms, fontsize=7, loc="upper right")
            # A derivative kick is kd*A/dt for one sample: symlog keeps it and the rest
            # readable, with a whole decade of linear part so its tick labels stay apart.
            run = group[0]
            if run.integral is not None and run.derivative is not None:
                steady = float(np.percentile(np.abs(run.integral), 90))
                linthresh = 10.0 ** np.ceil(np.log10(max(1.0, 2 * steady)))
                if float(np.abs(run.derivative).max()) > 10 * linthresh:
                    low.set_yscale("symlog", linthresh=linthresh)
        else:
            names = [Line2D([], [], color="grey", ls=styles[r.name], label=r.name)
                     for r in group]
            low.set_ylabel("AdaptiveController kp [N/m]")
            low.legend(handles=[Line2D([], [], color="grey", ls="--",
                                       label="kp per axis over time")], fontsize=7)
            handles = [*handles, *names]
        mid.legend(handles=handles, fontsize=7, loc="upper right")
    fig.suptitle(f"{cfg.bodies} bodies x {cfg.axes} axes, actuator limit ±{cfg.force_limit:g} N, "
                 f"kp={cfg.kp:g} N/m, ki={cfg.ki:g} N/(m s), kd={cfg.kd:g} N s/m, "
                 f"dt={cfg.dt:g} s, seed={cfg.seed}")
    fig.tight_layout()
    return fig


def check_plot_path(path: str) -> tuple[str | None, str]:
    """(error message or None, format): the path is used exactly as given, so it must name a
    file with an extension matplotlib can write, in a directory that exists."""
    directory = os.path.dirname(path) or os.curdir
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if not os.path.basename(path) or os.path.isdir(path):
        return f"--plot {path!r} is a directory; give a file name such as step.png", ""
    if not os.path.isdir(directory):
        return f"--plot {path!r}: directory {directory!r} does not exist", ""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    supported = FigureCanvasAgg(Figure()).get_supported_filetypes()
    if not ext:
        return (f"--plot {path!r} has no file extension; give one of "
                f"{', '.join('.' + e for e in sorted(supported))}", "")
    if ext not in supported:
        return (f"--plot {path!r}: matplotlib cannot write '.{ext}' files; give one of "
                f"{', '.join('.' + e for e in sorted(supported))}", "")
    if not os.access(directory, os.W_OK):
        return f"--plot {path!r}: directory {directory!r} is not writable", ""
    return None, ext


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


def _finite_float(text: str) -> float:
    value = float(text)
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def parse_args(argv: Sequence[str] | None) -> tuple[Config, str | None, bool | None]:
    d = Config()
    p = argparse.ArgumentParser(
        prog="python -m vorn",
        description="Closed-loop step response of vorn.PID (plain clipping, anti-windup, "
        "derivative on error) and of the vorn.native_pid controllers on a simulated "
        "mass-spring-damper plant with force-limited actuators.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    p.add_argument("--bodies", type=_positive_int, default=d.bodies, help="bodies (m)")
    p.add_argument("--axes", type=_positive_int, default=d.axes, help="axes per body (n)")
    p.add_argument("--steps", type=_positive_int, default=d.steps, help="control periods")
    p.add_argument("--dt", type=_positive_float, default=d.dt, help="control period [s]")
    p.add_argument("--kp", type=_finite_float, default=d.kp, help="proportional gain [N/m]")
    p.add_argument("--ki", type=_finite_float, default=d.ki, help="integral gain [N/(m s)]")
    p.add_argument("--kd", type=_finite_float, default=d.kd, help="derivative gain [N s/m]")
    p.add_argument("--force-limit", type=_positive_float, default=d.force_limit,
                   help="actuator force limit [N]; also vorn.PID's output limits")
    p.add_argument("--learning-rate", type=float, default=d.learning_rate,
                   help="AdaptiveController learning rate")
    p.add_argument("--max-adjustment", type=_nonnegative_float, default=d.max_adjustment,
                   help="AdaptiveController bound on the kp change per call [N/m]")
    p.add_argument("--seed", type=int, default=d.seed, help="seed of plant and noise")
    p.add_argument("--plot", metavar="OUT.png",
                   help="write the responses here (exactly this path; the extension picks "
                   "the format)")
    progress = p.add_mutually_exclusive_group()
    progress.add_argument("--progress", action="store_true", default=None,
                          help="report progress on stderr (default: only for long runs)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    a = p.parse_args(argv)
    if a.steps < 20:
        p.error("--steps must be at least 20 to leave room for the step")
    cfg = Config(
        bodies=a.bodies, axes=a.axes, steps=a.steps, dt=a.dt, kp=a.kp, ki=a.ki, kd=a.kd,
        force_limit=a.force_limit, learning_rate=a.learning_rate,
        max_adjustment=a.max_adjustment, seed=a.seed,
    )
    return cfg, a.plot, a.progress


def main(argv: Sequence[str] | None = None) -> int:
    cfg, plot_path, show_progress = parse_args(argv)
    fmt = ""
    if plot_path is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print(f"error: --plot needs matplotlib, which is not installed: {PLOT_HINT}",
                  file=sys.stderr)
            return 2
        # Refused before the runs, so a long demo does not end in a lost plot.
        problem, fmt = check_plot_path(plot_path)
        if problem is not None:
            print(f"error: {problem}", file=sys.stderr)
            return 2
    if show_progress is None:
        show_progress = cfg.steps * cfg.bodies * cfg.axes * len(CONTROLLERS) > PROGRESS_WORK
    progress = Progress(len(CONTROLLERS), cfg.steps, sys.stderr) if show_progress else None
    plant = Plant.draw(cfg)
    print(
        f"plant: {cfg.bodies} bodies x {cfg.axes} axes of mass-spring-damper, "
        f"dt={cfg.dt} s, {cfg.steps} steps, step in the target at t={cfg.step_at * cfg.dt:g} s, "
        f"actuators limited to ±{cfg.force_limit:g} N with noise sd={cfg.noise} N, "
        f"seed={cfg.seed}"
    )
    print(f"gains: kp={cfg.kp} ki={cfg.ki} kd={cfg.kd}; adaptive: learning_rate="
          f"{cfg.learning_rate} max_adjustment={cfg.max_adjustment}")
    print("vorn.PID: output limits = actuator limits; plain clipping is anti_windup='none', "
          "the others use the default 'conditional'; the derivative acts on the measurement "
          "except in 'derivative on error'")
    print("times are measured from the step; rise 10%->90%, settling into the 2% band\n")
    runs = []
    for name in CONTROLLERS:
        run = simulate(name, cfg, plant, progress)
        runs.append(run)
        print(report(run, step_metrics(run, cfg, plant), cfg))
        print()
    by_name = {r.name: r for r in runs}
    same = np.array_equal(by_name["PIDController"].position, by_name["PIDControllerXd"].position,
                          equal_nan=True)
    print(f"PIDController and PIDControllerXd: {'bit-identical' if same else 'DIFFERENT'} "
          "trajectories")
    note = clipped_kick_note(by_name, cfg)
    if note is not None:
        print(note)
    if plot_path is not None:
        try:
            plot(runs, cfg, plant, plot_path, fmt)
        except OSError as exc:
            print(f"error: --plot {plot_path!r}: {exc.strerror or exc}", file=sys.stderr)
            return 2
        print(f"plot written to {plot_path}")
    diverged = [r.name for r in runs if r.diverged]
    if diverged:
        print(f"error: diverged: {', '.join(diverged)} (try smaller gains or a smaller --dt)",
              file=sys.stderr)
        return 1
    return 0
