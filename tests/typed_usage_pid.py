"""Typed usage of vorn.PID, checked with `mypy --strict` (and run) by test_pid_typing.py.

Not a test module itself. Lines marked `# type: ignore[...]` must stay errors: under --strict an
ignore that is no longer needed is reported, so they pin what the stubs refuse.
"""

from __future__ import annotations

import copy
import pickle
from typing import Literal

import numpy as np
import numpy.typing as npt

from vorn import PID, Components

Vec = npt.NDArray[np.float64]


def settle(pid: PID, target: npt.ArrayLike, steps: int, dt: float) -> Vec:
    """A unit mass per element driven to `target` under the controller's limits."""
    x = np.zeros(pid.shape)
    v = np.zeros(pid.shape)
    u = np.empty(pid.shape)
    for _ in range(steps):
        pid(target, x, dt, velocity=v, out=u)
        v += u * dt
        x += v * dt
    return x


def main() -> None:
    pid = PID([4.0, 8.0], 2.0, 3.0, output_limits=(-1.0, 1.0), anti_windup="back_calculation",
              derivative_filter=0.0, setpoint_weight=1.0, tracking_time=None, threads=None)
    shape: tuple[int, ...] = pid.shape
    assert shape == (2,)
    x = settle(pid, [1.0, -1.0], 4000, 0.01)
    assert np.all(np.abs(x - [1.0, -1.0]) < 1e-3), x

    low, high = pid.output_limits
    bounds: tuple[Vec, Vec] = (low, high)
    assert float(bounds[1][0]) == 1.0
    pid.integral_limits = (None, 0.5)
    pid.kp = np.array([1.0, 2.0])
    pid.tracking_time = 0.5
    pid.tracking_time = None

    terms_of_last_call: Components = pid.components
    p, i, d = terms_of_last_call
    terms: Vec = p + i + d
    assert terms.shape == (2,)
    flags: npt.NDArray[np.bool_] = pid.has_last
    assert flags.all()
    pid.reset(np.array([True, False]), integral=0.0)
    pid.reset()

    same: PID = pickle.loads(pickle.dumps(pid))
    other: PID = copy.deepcopy(pid)
    assert same.anti_windup == other.anti_windup == "back_calculation"
    mode: Literal["measurement", "error"] = same.derivative
    assert mode == "measurement"
    scalar: Vec = PID(1.0)(1.0, 0.0, 0.1)
    assert scalar.shape == ()

    print("ok")


def refused(pid: PID) -> None:
    """What the stubs refuse (never called)."""
    pid.integral = np.zeros(2)  # type: ignore[misc]
    pid(1.0, 0.0)  # type: ignore[call-arg]
    pid(1.0, 0.0, 0.1, np.zeros(2))  # type: ignore[call-arg]
    PID(1.0, 0.0, 0.0, (None, None))  # type: ignore[call-arg, arg-type]
    PID(1.0, anti_windup="conditonal")  # type: ignore[arg-type]
    PID(1.0, derivative="measurment")  # type: ignore[arg-type]


if __name__ == "__main__":
    main()
