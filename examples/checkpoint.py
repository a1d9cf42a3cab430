"""Checkpoint a running controller bank to disk, restore it in a new process, continue exactly.

A bank of `vorn.PID` controllers (one per axis, each with its own gains) drives unit masses
under force limits towards moving targets. Halfway through, the bank and the plant are pickled
to a file; a new Python process loads the file, runs the second half and writes its result.
This process runs the same scenario without interruption and checks that both results are
bit for bit the same.

    python examples/checkpoint.py --axes 1000 --steps 200
"""

from __future__ import annotations

import argparse
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from vorn import PID

DT = 0.01  # control period [s]
LIMIT = 2.0  # force limit [N]


def make_bank(axes: int, seed: int) -> PID:
    rng = np.random.default_rng(seed)
    return PID(
        kp=rng.uniform(2.0, 6.0, axes),
        ki=rng.uniform(0.5, 2.0, axes),
        kd=rng.uniform(1.0, 4.0, axes),
        output_limits=(-LIMIT, LIMIT),
        derivative_filter=0.03,
        anti_windup="back_calculation",
    )


def targets(axes: int, k: int) -> np.ndarray:
    # A different slow sine per axis; a function of the step number only, so a restored run
    # sees the same targets.
    phase = np.linspace(0.0, np.pi, axes)
    return np.sin(0.5 * k * DT + phase)


def run(pid: PID, plant: dict[str, np.ndarray], start: int, stop: int) -> np.ndarray:
    """Steps start..stop-1; returns the forces of the last step."""
    x, v = plant["x"], plant["v"]
    u = np.zeros_like(x)
    for k in range(start, stop):
        u = pid(targets(x.size, k), x, DT)
        v += DT * u  # 1 kg masses; u is already within the limits
        x += DT * v
    return u


def save(path: Path, pid: PID, plant: dict[str, np.ndarray], step: int) -> None:
    with path.open("wb") as f:
        pickle.dump({"pid": pid, "plant": plant, "step": step}, f, protocol=pickle.HIGHEST_PROTOCOL)


def resume(path: Path, stop: int, out: Path) -> None:
    """The second half, in whatever process calls it: load, continue, write the result."""
    with path.open("rb") as f:
        saved = pickle.load(f)
    u = run(saved["pid"], saved["plant"], saved["step"], stop)
    np.savez(out, u=u, x=saved["plant"]["x"], integral=saved["pid"].integral)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--axes", type=int, default=1000)
    p.add_argument("--steps", type=int, default=200)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--resume", metavar="CHECKPOINT", help=argparse.SUPPRESS)
    p.add_argument("--out", metavar="RESULT.npz", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.resume:  # the restoring process
        resume(Path(a.resume), a.steps, Path(a.out))
        return 0

    half = a.steps // 2
    with tempfile.TemporaryDirectory() as tmp:
        ckpt, result = Path(tmp) / "bank.pkl", Path(tmp) / "result.npz"
        pid = make_bank(a.axes, a.seed)
        plant = {"x": np.zeros(a.axes), "v": np.zeros(a.axes)}
        run(pid, plant, 0, half)
        save(ckpt, pid, plant, half)
        print(
            f"checkpoint after {half} steps: {ckpt.stat().st_size} bytes, "
            f"{a.axes} axes, integral range {pid.integral.min():.3g}..{pid.integral.max():.3g}"
        )
        subprocess.run(
            [
                sys.executable,
                __file__,
                "--resume",
                str(ckpt),
                "--steps",
                str(a.steps),
                "--out",
                str(result),
            ],
            check=True,
        )
        restored = np.load(result)

        # The same scenario without the interruption, in this process.
        pid = make_bank(a.axes, a.seed)
        plant = {"x": np.zeros(a.axes), "v": np.zeros(a.axes)}
        u = run(pid, plant, 0, a.steps)

    same = (
        np.array_equal(u, restored["u"])
        and np.array_equal(plant["x"], restored["x"])
        and np.array_equal(pid.integral, restored["integral"])
    )
    print(
        f"restored in a new process and ran to step {a.steps}: "
        f"{'bit-identical to' if same else 'DIFFERENT from'} the uninterrupted run"
    )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
