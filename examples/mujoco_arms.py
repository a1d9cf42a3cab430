"""A batch of N two-link arms in one MuJoCo model, all joints driven by one `vorn.PID`.

The example writes the MJCF itself: N planar arms side by side, each a shoulder and an elbow
hinge under gravity, each joint with a torque motor whose `ctrlrange` is the actuator's torque
limit. The model is stepped headless (no rendering). One `vorn.PID` of shape (N, 2) tracks a
smooth joint trajectory with those torque limits as `output_limits`, takes the simulator's
joint velocities (`qvel`) as `velocity=` and the reference velocity as feed-forward through
kd, and the tracking error is plotted.

    python examples/mujoco_arms.py --arms 64 --seconds 4 --plot arms.png
"""

from __future__ import annotations

import argparse
import sys

import mujoco
import numpy as np

from vorn import PID

TORQUE_LIMIT = (3.5, 1.0)  # shoulder, elbow [N m]
GAINS = {"kp": (150.0, 40.0), "ki": (40.0, 10.0), "kd": (4.0, 0.6)}


def mjcf(arms: int, timestep: float) -> str:
    """One model, `arms` two-link arms 0.6 m apart along x, swinging in the x-z plane."""
    bodies, motors = [], []
    for i in range(arms):
        bodies.append(f"""
    <body name="upper{i}" pos="{0.6 * i:.3f} 0 1">
      <joint name="shoulder{i}" type="hinge" axis="0 1 0" damping="0.05"/>
      <geom type="capsule" fromto="0 0 0 0.25 0 0" size="0.03" mass="1.0"/>
      <body name="fore{i}" pos="0.25 0 0">
        <joint name="elbow{i}" type="hinge" axis="0 1 0" damping="0.05"/>
        <geom type="capsule" fromto="0 0 0 0.2 0 0" size="0.025" mass="0.5"/>
      </body>
    </body>""")
        for joint, limit in zip(("shoulder", "elbow"), TORQUE_LIMIT, strict=True):
            motors.append(
                f'    <motor joint="{joint}{i}" ctrllimited="true" '
                f'ctrlrange="{-limit} {limit}" gear="1"/>'
            )
    return f"""<mujoco model="arms">
  <option timestep="{timestep}" gravity="0 0 -9.81" integrator="implicitfast"/>
  <default><geom contype="0" conaffinity="0"/></default>
  <worldbody>{"".join(bodies)}
  </worldbody>
  <actuator>
{chr(10).join(motors)}
  </actuator>
</mujoco>
"""


def trajectory(t: float, arms: int) -> tuple[np.ndarray, np.ndarray]:
    """Joint targets [rad] and their rates [rad/s], shape (arms, 2); each arm its own phase."""
    phase = np.linspace(0.0, np.pi, arms)[:, None]
    amplitude = np.array([0.8, 1.2])
    w = np.array([2.0, 3.0])
    return amplitude * np.sin(w * t + phase), amplitude * w * np.cos(w * t + phase)


def simulate(arms: int, seconds: float, timestep: float = 0.002):
    model = mujoco.MjModel.from_xml_string(mjcf(arms, timestep))
    data = mujoco.MjData(model)
    assert model.nq == model.nv == model.nu == 2 * arms
    low, high = model.actuator_ctrlrange.T.reshape(2, arms, 2)
    pid = PID(GAINS["kp"], GAINS["ki"], GAINS["kd"], shape=(arms, 2), output_limits=(low, high))
    # Start on the trajectory's first point, at rest: the controller must take up the speed.
    data.qpos[:] = trajectory(0.0, arms)[0].ravel()
    mujoco.mj_forward(model, data)
    steps = int(round(seconds / timestep))
    time = np.empty(steps)
    error = np.empty((steps, arms, 2))
    saturated = np.zeros(2)
    q, qd = data.qpos.reshape(arms, 2), data.qvel.reshape(arms, 2)  # views: updated by MuJoCo
    ctrl = data.ctrl.reshape(arms, 2)
    kd = pid.kd
    for k in range(steps):
        ref, ref_rate = trajectory(data.time, arms)
        # The derivative acts on the measured velocity; kd * ref_rate as feed-forward makes it
        # act on the velocity error instead. The result goes straight into MuJoCo's controls.
        pid(ref, q, timestep, velocity=qd, feedforward=kd * ref_rate, out=ctrl)
        saturated += np.count_nonzero((ctrl <= low) | (ctrl >= high), axis=0)
        mujoco.mj_step(model, data)
        time[k] = data.time
        error[k] = trajectory(data.time, arms)[0] - q
    return time, error, saturated / (steps * arms)


def plot(time: np.ndarray, error: np.ndarray, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    for j, (joint, color) in enumerate((("shoulder", "C0"), ("elbow", "C1"))):
        e = np.degrees(np.abs(error[:, :, j]))
        ax.plot(time, np.sqrt(np.mean(e**2, axis=1)), color=color, label=f"{joint}: RMS over arms")
        ax.plot(time, e.max(axis=1), color=color, ls="--", lw=0.8, label=f"{joint}: worst arm")
    ax.set_yscale("log")
    ax.set_xlabel("simulated time [s]")
    ax.set_ylabel("|tracking error| [deg]")
    ax.set_title(
        f"{error.shape[1]} two-link arms in one MuJoCo model, one vorn.PID "
        f"of shape {error.shape[1:]}"
    )
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arms", type=int, default=64)
    p.add_argument("--seconds", type=float, default=4.0, help="simulated time [s]")
    p.add_argument("--plot", metavar="OUT.png", help="write the tracking error plot here")
    a = p.parse_args(argv)
    time, error, saturated = simulate(a.arms, a.seconds)
    settled = time >= 1.0
    rms = np.degrees(np.sqrt(np.mean(error[settled] ** 2, axis=(0, 1))))
    print(f"{a.arms} arms, {time.size} steps of {time[0]:.3g} s, MuJoCo {mujoco.__version__}")
    for j, joint in enumerate(("shoulder", "elbow")):
        print(
            f"  {joint}: torque limit ±{TORQUE_LIMIT[j]:g} N m, saturated "
            f"{saturated[j]:.0%} of the time, RMS tracking error after 1 s {rms[j]:.3f} deg"
        )
    if a.plot:
        plot(time, error, a.plot)
        print(f"plot written to {a.plot}")
    return 0 if np.isfinite(error).all() else 1


if __name__ == "__main__":
    sys.exit(main())
