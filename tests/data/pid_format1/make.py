"""Writes the format-1 pickles of this directory (run once, by the vorn that wrote format 1).

Each controller ran a few calls, so that every array of its state is non-trivial; the
attributes each pickle must read back as are kept next to it in expected.json.
"""

import json
import pickle
from pathlib import Path

import numpy as np

from vorn import PID

HERE = Path(__file__).parent


def controllers():
    a = PID(2.0, 0.5, 0.1, output_limits=(-1.0, 1.5), derivative_filter=0.02)
    b = PID(
        np.array([1.0, 2.0, 3.0]),
        np.array([0.0, 0.3, 0.6]),
        0.05,
        integral_limits=(-0.4, np.array([0.2, 0.3, 0.4])),
        anti_windup="back_calculation",
        derivative="error",
        setpoint_weight=0.5,
    )
    c = PID(1.0, 2.0, shape=(2, 2), anti_windup="none", tracking_time=0.7)
    d = PID(1.0, shape=(0, 3))
    runs = {"scalar": (a, 0.0, 1.0), "vector": (b, np.zeros(3), np.ones(3)),
            "grid": (c, np.zeros((2, 2)), np.full((2, 2), 0.5)), "empty": (d, 0.0, 0.0)}
    for name, (pid, current, target) in runs.items():
        for k in range(5):
            pid(target, current + 0.1 * k, 0.01, feedforward=0.05 * k)
        if name == "vector":
            pid.reset(np.array([False, True, False]))
        yield name, pid


ATTRIBUTES = ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time",
              "integral", "last_measurement", "last_error", "derivative_state", "has_last")


def main():
    expected = {}
    for name, pid in controllers():
        for protocol in (2, 5):
            (HERE / f"{name}-p{protocol}.pickle").write_bytes(pickle.dumps(pid, protocol))
        row = {k: np.asarray(getattr(pid, k)).tolist() for k in ATTRIBUTES}
        row["output_limits"] = [np.asarray(x).tolist() for x in pid.output_limits]
        row["integral_limits"] = [np.asarray(x).tolist() for x in pid.integral_limits]
        row["components"] = [np.asarray(x).tolist() for x in pid.components]
        row["shape"] = list(pid.shape)
        row["anti_windup"], row["derivative"] = pid.anti_windup, pid.derivative
        row["repr"] = repr(pid)
        expected[name] = row
    (HERE / "expected.json").write_text(json.dumps(expected, indent=1) + "\n")


if __name__ == "__main__":
    main()
