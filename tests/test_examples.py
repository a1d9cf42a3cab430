"""The scripts in examples/ run on small sizes and reach their own verdicts.

Each runs as a user would run it, `python examples/NAME.py`, from a scratch directory, so the
installed package is the one imported. MuJoCo and Dask come with the `examples` extra, which
`make test` installs; in an environment without them (the sanitizer's) those tests skip.
"""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def needs(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (pip install '.[examples]' from a checkout)")


def run(name, *args, cwd, timeout=240):
    res = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd,
                         capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout


def test_mujoco_arms(tmp_path):
    needs("mujoco")
    plot = tmp_path / "arms.png"
    out = run("mujoco_arms.py", "--arms", "3", "--seconds", "1.5", "--plot", str(plot),
              cwd=tmp_path)
    assert "3 arms, 750 steps" in out
    assert out.count("torque limit") == 2 and "RMS tracking error" in out
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_mujoco_arms_respects_the_torque_limits():
    needs("mujoco")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import mujoco_arms
    finally:
        sys.path.remove(str(EXAMPLES))
    time, error, saturated = mujoco_arms.simulate(arms=2, seconds=1.0)
    assert error.shape == (time.size, 2, 2)
    # The start at rest behind a moving target saturates the shoulder for a while.
    assert saturated[0] > 0
    # Tracking settles to well under a degree once the arms have taken up the speed.
    late = abs(error[time >= 0.8]).max()
    assert late < 0.05, late


def test_autotune(tmp_path):
    needs("mujoco")
    out = run("autotune.py", "--arms", "2", "--seconds", "1.2", "--rule", "some_overshoot",
              cwd=tmp_path)
    assert "2 arms, 4 joints tuned in one relay experiment" in out
    assert out.count("ultimate gain") == 2 and out.count("RMS tracking error") == 2


def test_autotune_measures_every_joint():
    needs("mujoco")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import autotune
    finally:
        sys.path.remove(str(EXAMPLES))
    tuner, seconds = autotune.tune(arms=3, rule="pi")
    assert tuner.done.all() and seconds < 5.0
    kp, ki, kd = tuner.gains("pi")
    assert (kp > 0).all() and (ki > 0).all() and (kd == 0).all()
    # The shoulders carry both links: their ultimate gains are the larger.
    assert (tuner.ultimate_gain[:, 0] > tuner.ultimate_gain[:, 1]).all()
    error = autotune.track(3, tuner.gains("ziegler_nichols"), seconds=1.0)
    assert np.isfinite(error).all() and abs(error[-100:]).max() < 0.5


def test_dask_sharding_equals_one_process(tmp_path):
    needs("dask")
    needs("distributed")
    out = run("dask_sharding.py", "--axes", "5000", "--shards", "3", "--workers", "2",
              "--steps", "6", "--checkpoint", str(tmp_path), cwd=tmp_path)
    assert "sharded over 2 workers" in out and "checkpointed 3 shards" in out
    assert sorted(p.name for p in tmp_path.glob("shard-*.pkl")) == [
        "shard-0.pkl", "shard-1.pkl", "shard-2.pkl"]
    assert "bit-identical to the single-process run" in out


def test_checkpoint_continues_exactly_in_a_new_process(tmp_path):
    out = run("checkpoint.py", "--axes", "50", "--steps", "40", cwd=tmp_path)
    assert "checkpoint after 20 steps" in out
    assert "bit-identical to the uninterrupted run" in out
