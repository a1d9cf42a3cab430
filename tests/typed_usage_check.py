"""Typed usage of vorn.native_pid, checked with `mypy --strict` by `make typecheck` and run by
test_typed_usage.py.

Not a test module itself. Lines marked `# type: ignore[...]` must stay errors: under
--strict an ignore that is no longer needed is reported, so they pin what the stubs refuse.
"""

from __future__ import annotations

import copy
import pickle

import numpy as np
import numpy.typing as npt

from vorn import native_pid
from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

Vec = npt.NDArray[np.float64]


class LoggingPID(PIDController):
    """Subclasses are allowed; they pickle through the base type's reconstructor."""

    calls: int = 0

    def step(self, target: Vec, position: Vec, dt: float) -> Vec:
        self.calls += 1
        return self.compute_control(target, position, dt)


def track(ctrl: PIDController | AdaptiveController, target: Vec, steps: int, dt: float) -> Vec:
    """Drives a unit mass per axis towards target; returns the final position."""
    x = np.zeros_like(target)
    v = np.zeros_like(target)
    for _ in range(steps):
        u: Vec = ctrl.compute_control(target_position=target, current_position=x, dt=dt)
        v += u * dt
        x += v * dt
    return x


def grid(bodies: int, axes: int) -> Vec:
    xd = PIDControllerXd(
        np.full((bodies, axes), 4.0), np.full((bodies, axes), 1.0), np.full((bodies, axes), 3.0)
    )
    target = np.ones((bodies, axes))
    signal = xd.compute_control(target, np.zeros((bodies, axes)), 0.01)
    restored: PIDControllerXd = pickle.loads(pickle.dumps(xd))
    assert np.array_equal(restored.compute_control(target, target, 0.01).shape, signal.shape)
    return signal


def main() -> None:
    target = np.array([1.0, -0.5, 2.0])
    gains = (np.full(3, 4.0), np.full(3, 1.0), np.full(3, 3.0))

    pid = LoggingPID(*gains)
    pid.step(target, np.zeros(3), 0.01)
    assert pid.calls == 1

    adaptive = AdaptiveController(*gains, learning_rate=0.02, max_adjustment=0.05)
    final = track(adaptive, target, steps=2000, dt=0.01)
    assert np.allclose(final, target, atol=1e-2), final

    clone = copy.deepcopy(adaptive)
    twin: LoggingPID = native_pid.__pyx_unpickle_PIDController(LoggingPID, 53187086, None)
    twin.__setstate__(pid.__reduce__()[2])
    assert isinstance(clone, AdaptiveController) and isinstance(twin, LoggingPID)

    assert grid(2, 3).shape == (2, 3)
    assert native_pid.np is np


def refused() -> None:  # never called: only its type errors matter
    pid = PIDController(np.ones(2), np.ones(2), np.ones(2))
    pid.compute_control([1.0, 2.0], np.zeros(2), 0.1)  # type: ignore[arg-type]
    pid.compute_control(np.ones(2), np.zeros(2), "0.1")  # type: ignore[arg-type]
    AdaptiveController(np.ones(2), np.ones(2), np.ones(2), rate=0.1)  # type: ignore[call-arg]
    fast: int = pid.compute_control(np.ones(2), np.zeros(2), 0.1)  # type: ignore[assignment]
    del fast


if __name__ == "__main__":
    main()
    print("ok")
