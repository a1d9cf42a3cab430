"""Every joint of the MuJoCo arms example tuned in one relay experiment, then tracking with the
tuned `vorn.PID`.

The model is `mujoco_arms.py`'s: N two-link arms under gravity, a torque motor per joint with
its torque limit. One `vorn.RelayTuner` of shape (N, 2) holds each joint about a pose with a
relay of torque `bias ± amplitude`, where the bias is the gravity torque of the pose (MuJoCo's
`qfrc_bias` there) and the amplitude a fraction of the headroom to the torque limit. A little
hysteresis gives each joint a clean limit cycle. Once every joint has measured its cycles, the
rule's gains go into one `vorn.PID` of shape (N, 2), which then tracks the example's trajectory
with gravity compensation as feed-forward, next to the example's hand-picked gains.

The relay finds each joint's ultimate point where the motor's torque, the joint's inertia and
the control period meet: a fast loop (periods of tens of milliseconds). The textbook rules then
give a lot of integral action, and for the example's fast trajectory the hand-picked gains,
tuned for it, track better: the experiment's worth is that it needs no model and tunes every
joint at once.

    python examples/autotune.py --arms 16 --rule some_overshoot
"""

from __future__ import annotations

import argparse
import sys

import mujoco
import numpy as np
from mujoco_arms import GAINS, TORQUE_LIMIT, mjcf, trajectory

from vorn import PID, RelayTuner

POSE = (-1.2, 0.4)  # shoulder, elbow [rad]: the arms hang forward, bent at the elbow
HYSTERESIS = 0.001  # [rad]


def gravity(model: mujoco.MjModel, data: mujoco.MjData, q: np.ndarray) -> np.ndarray:
    """The joint torques that hold the arms still at q, shape (arms, 2)."""
    data.qpos[:] = q.ravel()
    data.qvel[:] = 0.0
    mujoco.mj_forward(model, data)
    return data.qfrc_bias.reshape(q.shape).copy()


def tune(arms: int, rule: str, timestep: float = 0.002, cycles: int = 3, seconds: float = 30.0):
    """The relay experiment on every joint at once; returns the tuner and the simulated time."""
    model = mujoco.MjModel.from_xml_string(mjcf(arms, timestep))
    data = mujoco.MjData(model)
    pose = np.broadcast_to(np.array(POSE), (arms, 2)).copy()
    # Each arm its own relay amplitude: a third to two thirds of the headroom left by gravity.
    bias = gravity(model, data, pose)
    headroom = np.array(TORQUE_LIMIT) - np.abs(bias)
    amplitude = headroom * np.linspace(1 / 3, 2 / 3, arms)[:, None]
    tuner = RelayTuner(amplitude, bias=bias, hysteresis=HYSTERESIS, cycles=cycles)
    q = data.qpos.reshape(arms, 2)
    ctrl = data.ctrl.reshape(arms, 2)
    steps = 0
    while not tuner.done.all() and steps * timestep < seconds:
        tuner(pose, q, timestep, out=ctrl)
        mujoco.mj_step(model, data)
        steps += 1
    return tuner, steps * timestep


def track(arms: int, gains, seconds: float, timestep: float = 0.002):
    """mujoco_arms.py's tracking run with the given gains and gravity feed-forward; returns the
    joint errors over time, shape (steps, arms, 2)."""
    model = mujoco.MjModel.from_xml_string(mjcf(arms, timestep))
    data = mujoco.MjData(model)
    low, high = model.actuator_ctrlrange.T.reshape(2, arms, 2)
    pid = PID(*gains, output_limits=(low, high))
    data.qpos[:] = trajectory(0.0, arms)[0].ravel()
    mujoco.mj_forward(model, data)
    q, qd = data.qpos.reshape(arms, 2), data.qvel.reshape(arms, 2)
    ctrl = data.ctrl.reshape(arms, 2)
    steps = int(round(seconds / timestep))
    error = np.empty((steps, arms, 2))
    for k in range(steps):
        ref, ref_rate = trajectory(data.time, arms)
        # MuJoCo's bias force at the present state: gravity and the velocity terms.
        feedforward = data.qfrc_bias.reshape(arms, 2) + pid.kd * ref_rate
        pid(ref, q, timestep, velocity=qd, feedforward=feedforward, out=ctrl)
        mujoco.mj_step(model, data)
        error[k] = trajectory(data.time, arms)[0] - q
    return error


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arms", type=int, default=16)
    p.add_argument("--rule", default="ziegler_nichols",
                   choices=["ziegler_nichols", "tyreus_luyben", "some_overshoot",
                            "no_overshoot", "pi"])
    p.add_argument("--seconds", type=float, default=3.0, help="simulated tracking time [s]")
    a = p.parse_args(argv)
    tuner, spent = tune(a.arms, a.rule)
    if not tuner.done.all():
        print(f"the relay experiment did not finish in {spent:.1f} s of simulated time")
        return 1
    print(f"{a.arms} arms, {2 * a.arms} joints tuned in one relay experiment of {spent:.2f} s")
    ku, tu = tuner.ultimate_gain, tuner.period
    for j, joint in enumerate(("shoulder", "elbow")):
        print(f"  {joint}: ultimate gain {ku[:, j].min():.3g} to {ku[:, j].max():.3g} N m/rad, "
              f"period {tu[:, j].min():.3g} to {tu[:, j].max():.3g} s")
    gains = tuner.gains(a.rule)
    by_hand = [np.broadcast_to(GAINS[k], (a.arms, 2)) for k in ("kp", "ki", "kd")]
    errors = {}
    for name, g in ((a.rule, gains), ("mujoco_arms.py's hand-picked gains", by_hand)):
        error = track(a.arms, g, a.seconds)
        settled = np.arange(len(error)) * 0.002 >= 1.0
        errors[name] = error
        rms = np.degrees(np.sqrt(np.mean(error[settled] ** 2, axis=(0, 1))))
        print(f"  {name}: RMS tracking error after 1 s: shoulder {rms[0]:.3f} deg, "
              f"elbow {rms[1]:.3f} deg")
    for j, joint in enumerate(("shoulder", "elbow")):
        kp, ki, kd = (g[:, j].mean() for g in gains)
        print(f"  {joint} ({a.rule}): mean kp {kp:.3g}, ki {ki:.3g}, kd {kd:.3g}")
    return 0 if all(np.isfinite(e).all() for e in errors.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
